/*
 * Compares the last scan's bookkeeping with the scan just assembled and collects the rows to write
 * or delete. Each item is reduced to a fingerprint text, on several threads if asked, and those
 * texts are then compared on the calling thread; files are compared by the scan's change flag,
 * their item and their facts version. Call `indexChanges` before `updateKnownFiles`: the second
 * overwrites the known files that the first compares against, and moves the facts out of the scan
 * that the first copies from.
 */
#include "FolderPhotoLibrary/Index/IndexChanges.h"

#include "PelorinCore/Foundation/Crypto.h"

#include <charconv>
#include <optional>
#include <vector>

namespace pelorin {

namespace {

/// Raised with any change to what an item's rows or fingerprint hold for the
/// same files (the assembly, the rows, `fingerprintOf`), so that an index
/// written before is compared row by row once more.
constexpr int kIndexRowsVersion = 1;

/// Appends fields unambiguously (numbers in shortest form, texts with their
/// length), so that two items' texts are equal exactly when their fields are.
class Fingerprint {
public:
    // The shortest form that reads back to the same double takes at most 24 characters, so the
    // buffer cannot be too small and `r.ec` needs no check.
    Fingerprint& operator<<(double v) {
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        text_.append(buf, r.ptr);
        text_ += ';';
        return *this;
    }
    Fingerprint& operator<<(int64_t v) {
        char buf[24];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        text_.append(buf, r.ptr);
        text_ += ';';
        return *this;
    }
    // Values above the signed range wrap to negative numbers, one to one, so two different values
    // still give different texts.
    Fingerprint& operator<<(uint64_t v) { return *this << static_cast<int64_t>(v); }
    Fingerprint& operator<<(int v) { return *this << static_cast<int64_t>(v); }
    Fingerprint& operator<<(bool v) { return *this << static_cast<int64_t>(v ? 1 : 0); }
    // The length comes first, so a ';' inside the text cannot pass for a separator: the list
    // {"ab", "c"} becomes "2;2;ab1;c", while {"a", "bc"} becomes "2;1;a2;bc".
    Fingerprint& operator<<(const std::string& v) {
        *this << static_cast<int64_t>(v.size());
        text_ += v;
        return *this;
    }
    // An absent value gives "-;" and a present 0 gives "+0;", so none and zero stay apart.
    template <class T>
    Fingerprint& operator<<(const std::optional<T>& v) {
        if (!v) {
            text_ += "-;";
            return *this;
        }
        text_ += '+';
        return *this << *v;
    }
    Fingerprint& operator<<(const std::vector<std::string>& v) {
        *this << static_cast<int64_t>(v.size());
        for (const auto& s : v) *this << s;
        return *this;
    }
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Counts and presence flags go in ahead of what they announce (`has_value()` before the
// coordinates, the number of resources before their fields), so that items with differing shapes
// cannot run together into the same text.
std::string fingerprintOf(const LibrarySnapshot::Item& item, const IndexRow& row) {
    const photos::PhotoAsset& a = item.asset;
    Fingerprint f;
    f << static_cast<int>(a.mediaType) << a.mediaSubtypes << a.sourceType << a.playbackStyle << a.burstIdentifier
      << a.burstSelectionTypes << a.representsBurst << a.hasAdjustments << a.creationDate << a.modificationDate
      << a.location.has_value();
    if (a.location)
        f << a.location->latitude << a.location->longitude << a.location->altitude << a.location->verticalAccuracy
          << a.location->timestamp;
    f << a.pixelWidth << a.pixelHeight << a.duration << a.isFavorite << a.isHidden << a.canDelete;
    f << static_cast<int64_t>(item.resources.size());
    for (const auto& res : item.resources) {
        const auto& r = res.resource;
        f << r.type << r.originalFilename << r.uniformTypeIdentifier << r.fileSize;
    }
    f << item.files << row.title << row.caption << row.timeZoneOffsetSeconds << row.keywords << row.people;
    return f.take();
}

void addItemChanges(AssembledItems& assembled, const std::unordered_map<std::string, IndexedItem>& knownItems,
                    LibraryIndex::Changes& changes, unsigned workers) {
    const auto& items = assembled.snapshot->items;
    std::vector<std::string> fingerprints(items.size());
    // Each call writes only its own slot of a vector sized beforehand, so the threads need no
    // lock. The map of items is touched only in the loop below.
    forEachInParallel(items.size(), workers,
                      [&](size_t i) { fingerprints[i] = fingerprintOf(items[i], assembled.rows[i]); });
    for (size_t i = 0; i < items.size(); ++i) {
        IndexedItem& indexed = assembled.items.at(items[i].uuid);
        // Must be stored before the comparison and the upsert, which copies `indexed` with its
        // fingerprint into the changes.
        indexed.fingerprint = std::move(fingerprints[i]);
        const auto old = knownItems.find(items[i].uuid);
        // Key and signature are compared on their own because they are stored in the bookkeeping
        // row but are not part of the fingerprint.
        if (old == knownItems.end() || old->second.fingerprint != indexed.fingerprint ||
            old->second.key != indexed.key || old->second.signature != indexed.signature)
            changes.upsertItems.emplace_back(indexed, assembled.rows[i]);
    }
    for (const auto& [uuid, item] : knownItems)
        if (!assembled.items.contains(uuid)) changes.removeItems.push_back(uuid);
}

/// The item that `path` joined in this scan; "" for none.
const std::string& ownerOf(const AssembledItems& assembled, const std::string& path) {
    // Static, so that the reference returned for a file without an item stays valid after the
    // call.
    static const std::string none;
    const auto owner = assembled.itemOfFile.find(path);
    return owner == assembled.itemOfFile.end() ? none : owner->second;
}

void addFileChanges(const FolderScan& scan, const AssembledItems& assembled,
                    const std::unordered_map<std::string, IndexedFile>& knownFiles, LibraryIndex::Changes& changes) {
    for (size_t i = 0; i < scan.files.size(); ++i) {
        const ScannedFile& s = scan.files[i];
        const std::string& item = ownerOf(assembled, s.path);
        const auto old = knownFiles.find(s.path);
        // A file untouched on disk still needs its row rewritten when it moved to another item or
        // its facts were read with another version.
        if (scan.changed[i] || old == knownFiles.end() || old->second.item != item ||
            old->second.factsVersion != scan.factsVersion[i])
            changes.upsertFiles.emplace_back(
                s.path, IndexedFile{s.size, s.mtimeNs, s.inode, item, scan.facts[i], scan.factsVersion[i]});
    }
    for (const auto& [path, f] : knownFiles)
        if (!scan.present.contains(path)) changes.removeFiles.push_back(path);
}

} // namespace

// Gives "1:none" without a manifest, otherwise "1:" and the hash of the raw text, so even a change
// of whitespace gives a new stamp. Raising `kIndexRowsVersion` changes every stamp.
std::string scanStamp(const std::optional<std::string>& manifestText) {
    return std::to_string(kIndexRowsVersion) + ":" + (manifestText ? crypto::sha256Hex(*manifestText) : "none");
}

// Leaves `changes.scanStamp` unset; it is stored only if the caller fills it in.
LibraryIndex::Changes indexChanges(const FolderScan& scan, AssembledItems& assembled,
                                   const std::unordered_map<std::string, IndexedFile>& knownFiles,
                                   const std::unordered_map<std::string, IndexedItem>& knownItems, unsigned workers) {
    LibraryIndex::Changes changes;
    addItemChanges(assembled, knownItems, changes, workers);
    addFileChanges(scan, assembled, knownFiles, changes);
    return changes;
}

void updateKnownFiles(std::unordered_map<std::string, IndexedFile>& files, FolderScan& scan,
                      const AssembledItems& assembled) {
    // In place: a file already known keeps its entry (and its path's
    // memory), which in a large library is nearly every file.
    std::erase_if(files, [&](const auto& entry) { return !scan.present.contains(entry.first); });
    files.reserve(scan.files.size());
    for (size_t i = 0; i < scan.files.size(); ++i) {
        const ScannedFile& s = scan.files[i];
        // Creates the entry for a file that is new in this scan; every field is then assigned, so
        // nothing of an older scan is left in a kept one.
        IndexedFile& f = files[s.path];
        f.size = s.size;
        f.mtimeNs = s.mtimeNs;
        f.inode = s.inode;
        f.item = ownerOf(assembled, s.path);
        f.facts = std::move(scan.facts[i]);
        f.factsVersion = scan.factsVersion[i];
    }
}

} // namespace pelorin
