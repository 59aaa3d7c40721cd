/*
 * Presents a folder tree as a photo library: it scans the files, groups those that belong together
 * into items and answers fetches from the result. A scan compares the tree with the index kept on
 * disk, settles each item's identifier, then publishes an immutable snapshot; fetches copy out of
 * that snapshot, so they never wait for a running scan. Deleting and creating move or copy files
 * first and then scan again, so the folder stays the source of truth. Scans and changes hold
 * changeMutex_, while snapshotMutex_ guards only the pointer to the current snapshot.
 * Authorization is read from a file on every call.
 */
#include "FolderPhotoLibrary/FolderPhotoLibrary.h"

#include "FolderPhotoLibrary/FileTypes.h"
#include "FolderPhotoLibrary/FolderFiles.h"
#include "FolderPhotoLibrary/FolderPairing.h"
#include "FolderPhotoLibrary/LibraryIndex.h"
#include "PelorinCore/Crypto.h"
#include "PelorinCore/Date.h"
#include "PelorinCore/UUID.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace pelorin {

using photos::PhotoLibraryError;
using Code = photos::PhotoLibraryError::Code;
namespace RT = photos::ResourceType;

namespace {

const std::string kState = FolderPhotoLibrary::stateFolderName;
// Files below this folder become cloudOnly resources, which locate hands out only when the request
// allows network access.
const std::string kCloud = kState + "/cloud";
// createAsset makes one folder per new item here. A scan honours restore.json only in this area.
const std::string kRestored = kState + "/Restored";
// deleteAssets moves files here. No scan walks this folder, which is what takes a deleted item out
// of the library.
const std::string kDeleted = kState + "/Recently Deleted";
const std::string kRestoreFile = "restore.json";
// 16 << 20 is 16,777,216 bytes. readSmallFile accepts a file of exactly this size and treats one
// byte more as absent.
constexpr size_t kMaxJsonBytes = 16 << 20;

// A text shorter than the prefix never matches, because substr stops at its end. Callers testing
// for a folder append "/" to the prefix, so that "Trip/" does not match "Trip2/a.jpg".
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    // "Trip/a.jpg" gives "a.jpg"; a path without a slash is returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// A stable identifier in local-identifier form for a folder or album path.
std::string collectionID(const char* kind, const std::vector<std::string>& path, const char* suffix) {
    // The separator before each part keeps different paths apart: {"ab", "c"} and {"a", "bc"}
    // would otherwise hash the same text. The kind goes in too, so a folder and an album with one
    // path get different identifiers. Only the path counts, hence a renamed album becomes a new
    // collection.
    std::string text = kind;
    for (const auto& p : path) text += '\x1f' + p;
    // The first 32 of the 64 hex digits are kept, set in upper case and cut into groups of 8, 4,
    // 4, 4 and 12 to look like a UUID.
    std::string h = crypto::sha256Hex(text).substr(0, 32);
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12) + suffix;
}

// Keeps cancellation apart from real file errors: ECANCELED becomes userCancelled, and any other
// errno travels along in a fileSystem error.
PhotoLibraryError fileError(const std::system_error& e) {
    if (e.code().value() == ECANCELED) return PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
    return PhotoLibraryError(Code::fileSystem, e.what(), e.code().value());
}

/// Reads a small JSON file beneath the root; nothing when it is absent or unreadable.
/// The bytes of a small regular file beneath the root; nothing when it is
/// absent, too large or unreadable.
std::optional<std::string> readSmallFile(int rootFd, const std::string& relative) {
    try {
        FileDescriptor fd = openBeneath(rootFd, relative, O_RDONLY);
        struct stat st {};
        // The file type and size are checked on the open descriptor, not on the path, so they
        // describe the very file that is read next.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxJsonBytes)
            return std::nullopt;
        std::string text(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        // One read may return fewer bytes than asked for, so reading goes on until the size from
        // fstat is reached. If the file ends sooner, the text is cut to what arrived.
        while (done < text.size()) {
            const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        return text;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> parseJson(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The last argument turns exceptions off; bad JSON then comes back as a discarded value, which
    // is reported as nothing, just like missing text.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

/// Reads a small JSON file beneath the root; nothing when it is absent or unreadable.
std::optional<nlohmann::json> readJson(int rootFd, const std::string& relative) {
    return parseJson(readSmallFile(rootFd, relative));
}

// Tolerant by design of its checks: a missing key or a value that is no array gives an empty list,
// and elements that are not strings are left out while the rest are kept.
std::vector<std::string> stringList(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;
    for (const auto& v : j[key])
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

using AlbumPath = std::vector<std::string>;

/// What "library.json" says, keyed by root-relative file path.
struct Manifest {
    struct Flags {
        // Optional, so that "not mentioned" differs from false: rescanLocked changes an asset's
        // flag only when library.json holds a value for it.
        std::optional<bool> favorite, hidden;
        std::optional<uint64_t> sourceType;
    };
    struct BurstRef {
        std::string id;
        // A bit set of BurstSelectionType values; 0 means the frame belongs to the burst but
        // nobody picked it.
        uint64_t selection = 0;
    };
    std::unordered_map<std::string, Flags> flags;
    std::unordered_map<std::string, BurstRef> bursts;
    // The reverse of the JSON layout: there an album lists its files, here a file lists its
    // albums, which is what the scan needs when it builds one item at a time.
    std::unordered_map<std::string, std::vector<AlbumPath>> albums;
    // Albums as the file lists them, including those without files, so that empty albums still
    // become collections and the order is kept.
    std::vector<AlbumPath> albumOrder;

    // Entries of the wrong type are skipped one by one, so a single bad entry costs only itself.
    // Missing or unparsable text gives an empty manifest.
    static Manifest parse(const std::optional<std::string>& text) {
        Manifest m;
        const auto j = parseJson(text);
        if (!j || !j->is_object()) return m;
        if (j->contains("items") && (*j)["items"].is_object()) {
            for (const auto& [path, v] : (*j)["items"].items()) {
                if (!v.is_object()) continue;
                Flags f;
                if (v.contains("favorite") && v["favorite"].is_boolean()) f.favorite = v["favorite"].get<bool>();
                if (v.contains("hidden") && v["hidden"].is_boolean()) f.hidden = v["hidden"].get<bool>();
                // Negative numbers are not unsigned in the parsed JSON and are therefore ignored.
                if (v.contains("sourceType") && v["sourceType"].is_number_unsigned())
                    f.sourceType = v["sourceType"].get<uint64_t>();
                m.flags[path] = f;
            }
        }
        if (j->contains("bursts") && (*j)["bursts"].is_array()) {
            for (const auto& b : (*j)["bursts"]) {
                if (!b.is_object() || !b.contains("id") || !b["id"].is_string()) continue;
                const std::string id = b["id"].get<std::string>();
                // The three lists are read in this order because "files" sets the selection to 0
                // and the pick lists then add their bits. A file in all three ends with both
                // autoPick and userPick set. A file named only in a pick list joins the burst as
                // well.
                for (const auto& f : stringList(b, "files")) m.bursts[f] = BurstRef{id, 0};
                for (const auto& f : stringList(b, "autoPicks")) m.bursts[f] = BurstRef{id, m.bursts[f].selection | photos::BurstSelectionType::autoPick};
                for (const auto& f : stringList(b, "userPicks")) m.bursts[f] = BurstRef{id, m.bursts[f].selection | photos::BurstSelectionType::userPick};
            }
        }
        if (j->contains("albums") && (*j)["albums"].is_array()) {
            for (const auto& a : (*j)["albums"]) {
                if (!a.is_object() || !a.contains("title") || !a["title"].is_string()) continue;
                // An album's path is its folders followed by its title: folders ["Family"] and
                // title "Trip" give {"Family", "Trip"}. The path is thus never empty.
                AlbumPath path = stringList(a, "folders");
                path.push_back(a["title"].get<std::string>());
                m.albumOrder.push_back(path);
                for (const auto& f : stringList(a, "files")) m.albums[f].push_back(path);
            }
        }
        return m;
    }
};

/// What a restore wrote beside the files it copied.
struct RestoreInfo {
    std::optional<std::string> id;
    std::optional<double> creationDate;
    std::optional<MediaFacts::Location> location;
    bool favorite = false, hidden = false;
    std::vector<AlbumPath> albums;
    // Maps the file name in the restored folder to the original name that the resource should
    // report.
    std::map<std::string, std::string> names;

    // Stricter than Manifest::parse in places: a wrongly typed id or date is only ignored, but a
    // location without numeric coordinates, a flag that is not a boolean or an album path holding
    // something other than strings throws, and the whole record is then dropped.
    static std::optional<RestoreInfo> read(int rootFd, const std::string& relative) {
        const auto j = readJson(rootFd, relative);
        if (!j || !j->is_object()) return std::nullopt;
        RestoreInfo r;
        try {
            if (j->contains("id") && (*j)["id"].is_string()) r.id = (*j)["id"].get<std::string>();
            if (j->contains("creationDate") && (*j)["creationDate"].is_number())
                r.creationDate = (*j)["creationDate"].get<double>();
            if (j->contains("location") && (*j)["location"].is_object()) {
                const auto& l = (*j)["location"];
                // at() throws when a coordinate is missing, so half a location is never accepted.
                // The altitude may be absent and then stays empty.
                r.location = MediaFacts::Location{l.at("latitude").get<double>(), l.at("longitude").get<double>(),
                                                  std::nullopt};
                if (l.contains("altitude") && l["altitude"].is_number()) r.location->altitude = l["altitude"].get<double>();
            }
            r.favorite = j->value("favorite", false);
            r.hidden = j->value("hidden", false);
            if (j->contains("albums") && (*j)["albums"].is_array())
                for (const auto& a : (*j)["albums"])
                    if (a.is_array()) r.albums.push_back(a.get<AlbumPath>());
            if (j->contains("names") && (*j)["names"].is_object())
                for (const auto& [k, v] : (*j)["names"].items())
                    if (v.is_string()) r.names[k] = v.get<std::string>();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
        return r;
    }
};

// One file found by a scan. Size, mtime and inode together decide whether the index entry for the
// file still holds.
struct Walked {
    // Relative to the library root; dir and name are its two parts, with dir empty for files
    // directly in the root.
    std::string path;
    std::string dir;
    std::string name;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
};

/// Lists the library files below `dirFd`. Folders that exist but cannot be
/// read go to `unreadable`: their files are not gone, only out of sight.
void walkFolder(int dirFd, const std::string& rel, std::vector<Walked>& out, std::vector<std::string>& unreadable,
                bool restoredArea) {
    // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
    // caller's dirFd stays open for fstatat and openat.
    const int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) throwErrno(errno, "dup");
    DIR* dir = ::fdopendir(dupFd);
    if (!dir) {
        // The errno is saved before close, which could overwrite it.
        const int e = errno;
        ::close(dupFd);
        throwErrno(e, "opendir " + rel);
    }
    // The duplicate shares its offset with the root descriptor, which earlier
    // scans left at the end.
    ::rewinddir(dir);
    std::vector<std::string> subfolders;
    // readdir returns null both at the end of a folder and on an error, and only errno tells the
    // two apart, so it is cleared beforehand.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // This also drops "." and "..", without which the recursion would never end.
        if (name.empty() || name[0] == '.') continue;
        // Some file systems report no entry type here. A link then slips past this test but is
        // still ignored, because fstatat does not follow it and it is neither a folder nor a
        // regular file.
        if (entry->d_type == DT_LNK) continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0) continue;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            // Subfolders are only noted here and entered after closedir, so an outer level does
            // not keep its directory stream open while deeper levels run.
            subfolders.push_back(name);
        } else if (S_ISREG(st.st_mode) && (libraryFileType(name) || (restoredArea && name == kRestoreFile))) {
            out.push_back(Walked{path, rel, name, static_cast<int64_t>(st.st_size),
                                 static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                 static_cast<uint64_t>(st.st_ino)});
        }
        errno = 0;
    }
    if (errno != 0) unreadable.push_back(rel);
    ::closedir(dir);
    for (const auto& name : subfolders) {
        const std::string childRel = rel.empty() ? name : rel + "/" + name;
        // Opened by name from the parent's descriptor without following links. If the entry
        // vanished or was replaced by a file or link since it was listed, it counts as gone; other
        // failures, such as a denied permission, mark the folder as unreadable.
        const int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) unreadable.push_back(childRel);
            continue;
        }
        FileDescriptor owned(child);
        // walkFolder throws only before it has listed anything, so a failing subfolder adds no
        // partial list. It is marked unreadable and its siblings are still walked.
        try {
            walkFolder(child, childRel, out, unreadable, restoredArea);
        } catch (const std::system_error&) {
            unreadable.push_back(childRel);
        }
    }
}

// Walks one of the fixed areas inside the state folder. A missing area is normal, since it is
// created on demand; an area that exists but cannot be opened is reported, so that its files are
// kept as last seen.
void walkArea(int rootFd, const std::string& rel, std::vector<Walked>& out, std::vector<std::string>& unreadable,
              bool restoredArea) {
    FileDescriptor fd;
    try {
        fd = openBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error& e) {
        if (e.code().value() != ENOENT) unreadable.push_back(rel);
        return; // the area does not exist (yet)
    }
    walkFolder(fd.get(), rel, out, unreadable, restoredArea);
}

/// Appends fields unambiguously (numbers in shortest form, texts with their
/// length), so that two items' texts are equal exactly when their fields are.
class Fingerprint {
public:
    // to_chars writes the shortest text that reads back as the same double, so different values
    // never share a text, and the result does not depend on the locale.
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
    // The conversion maps each unsigned value to its own signed one, so two different values still
    // give different texts even above the signed range.
    Fingerprint& operator<<(uint64_t v) { return *this << static_cast<int64_t>(v); }
    Fingerprint& operator<<(int v) { return *this << static_cast<int64_t>(v); }
    Fingerprint& operator<<(bool v) { return *this << static_cast<int64_t>(v ? 1 : 0); }
    // The length in front marks where the text ends: "ab" then "c" gives "2;ab1;c", while "a" then
    // "bc" gives "1;a2;bc".
    Fingerprint& operator<<(const std::string& v) {
        *this << static_cast<int64_t>(v.size());
        text_ += v;
        return *this;
    }
    template <class T>
    Fingerprint& operator<<(const std::optional<T>& v) {
        // A missing value is "-;" and a present one starts with "+", so an absent number cannot be
        // mistaken for 0, which gives "+0;".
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
    // Moves the text out, so the object is used up afterwards.
    std::string take() { return std::move(text_); }

private:
    std::string text_;
};

// Condenses what the index stores about an item into one text that rescanLocked compares with the
// previous scan. It includes representsBurst, so it must run after the burst step. A field newly
// added to the row or the asset has to be added here as well, or a change to it alone would not
// reach the index.
std::string fingerprintOf(const photos::PhotoAsset& a, const std::vector<photos::PhotoAssetResource>& resources,
                          const IndexRow& row, const std::vector<std::string>& files) {
    Fingerprint f;
    f << static_cast<int>(a.mediaType) << a.mediaSubtypes << a.sourceType << a.playbackStyle << a.burstIdentifier
      << a.burstSelectionTypes << a.representsBurst << a.hasAdjustments << a.creationDate << a.modificationDate
      << a.location.has_value();
    if (a.location)
        f << a.location->latitude << a.location->longitude << a.location->altitude << a.location->verticalAccuracy
          << a.location->timestamp;
    f << a.pixelWidth << a.pixelHeight << a.duration << a.isFavorite << a.isHidden << a.canDelete;
    // The count in front separates the resource list from the fields that follow it.
    f << static_cast<int64_t>(resources.size());
    for (const auto& r : resources) f << r.type << r.originalFilename << r.uniformTypeIdentifier << r.fileSize;
    f << files << row.title << row.caption << row.timeZoneOffsetSeconds << row.keywords << row.people;
    return f.take();
}

} // namespace

// One complete, finished view of the library. It is filled by a scan and handed out only as a
// pointer to const, so readers can keep using an old snapshot while a newer one takes its place.
struct FolderPhotoLibrary::Snapshot {
    struct Resource {
        photos::PhotoAssetResource resource;
        std::string path;
        // True for files below the cloud area; locate then applies the network check, the delay
        // and the failure hook.
        bool cloudOnly = false;
    };
    struct Item {
        photos::PhotoAsset asset;
        // The bare identifier. The asset's localIdentifier is this text followed by "/L0/001"; the
        // index and the names of deleted folders use the bare form.
        std::string uuid;
        std::vector<Resource> resources;
        /// Every file of the item: resources, sidecars and a restore record.
        std::vector<std::string> files;
    };
    struct Collection {
        photos::PhotoCollection collection;
        // Local identifier of the enclosing folder, or empty at the top level.
        std::string parent;
        AlbumPath path;
        // Local identifiers of the album's items, in the order of items. Folders have no members.
        std::vector<std::string> members;
    };
    std::vector<Item> items;
    // Maps a localIdentifier to the position in items, so items must not be reordered once this is
    // filled.
    std::unordered_map<std::string, size_t> byID;
    std::vector<Collection> collections;
};

// What the last scan learned, needed to compare with the next one. After construction it is read
// and changed under changeMutex_, except rootFd, which is set once and then used without the lock.
struct FolderPhotoLibrary::State {
    /// The snapshot reflects a scan of this process (not only the loaded index).
    bool scanned = false;
    /// The "library.json" bytes of the last scan.
    std::optional<std::string> manifestText;
    FileDescriptor rootFd;
    std::unique_ptr<LibraryIndex> index;
    // Keyed by root-relative path. Together with items it mirrors the index on disk, so a scan can
    // work out its changes without querying the database.
    std::unordered_map<std::string, IndexedFile> files;
    // Keyed by the bare identifier.
    std::unordered_map<std::string, IndexedItem> items;
};

FolderPhotoLibrary::FolderPhotoLibrary(const std::filesystem::path& root, const WallClock& clock,
                                       IdentifierSource& identifiers, Options options)
    : root_(root), clock_(clock), identifiers_(identifiers), options_(std::move(options)),
      state_(std::make_unique<State>()), snapshot_(std::make_shared<Snapshot>()) {
    // A caller may supply its own reader; the default is filled in before the first scan, which
    // calls it without a check.
    if (!options_.factsReader) options_.factsReader = makeDefaultMediaFactsReader();
    state_->rootFd = openRootDirectory(root_.string());
    // The state folder must exist before the index is opened, because the database file lies
    // inside it.
    makeDirectoriesBeneath(state_->rootFd.get(), kState);
    state_->index = std::make_unique<LibraryIndex>(root_ / kState / "Photos.sqlite");
    // Loading the previous files and items before the first scan is what lets items keep their
    // identifiers and dates across restarts.
    state_->files = state_->index->loadFiles();
    state_->items = state_->index->loadItems();
    std::lock_guard lock(changeMutex_);
    // The first scan runs here, so a constructed library already has a usable snapshot, and a
    // failing scan makes construction fail.
    rescanLocked();
}

FolderPhotoLibrary::~FolderPhotoLibrary() = default;

// Copies the pointer under a short lock. The caller's copy keeps that snapshot alive even when a
// scan publishes the next one meanwhile, so a method should take it once and use it throughout.
std::shared_ptr<const FolderPhotoLibrary::Snapshot> FolderPhotoLibrary::snapshot() const {
    std::lock_guard lock(snapshotMutex_);
    return snapshot_;
}

void FolderPhotoLibrary::rescan() {
    std::lock_guard lock(changeMutex_);
    rescanLocked();
}

// The caller must hold changeMutex_. The steps build on each other: find files, reuse or read
// their facts, pair them, assign identifiers, build items, then bursts and collections, and
// finally write the differences. Until the index has accepted the changes, st and the published
// snapshot are left as they were, so a scan that throws earlier can simply be repeated.
void FolderPhotoLibrary::rescanLocked() {
    State& st = *state_;
    const int rootFd = st.rootFd.get();
    const double now = Date::now(clock_).secondsSince1970;

    std::vector<Walked> walked;
    walked.reserve(st.files.size() + 64);
    std::vector<std::string> unreadable;
    // The same vector collects the normal tree and both areas. Only the last call passes true, so
    // a file named restore.json elsewhere is not taken as a restore record on account of its name.
    walkFolder(rootFd, "", walked, unreadable, false);
    walkArea(rootFd, kCloud, walked, unreadable, false);
    walkArea(rootFd, kRestored, walked, unreadable, true);
    // A folder that cannot be read now (permissions, a failing disk) keeps its
    // files as last seen, so its items keep their identifiers.
    if (!unreadable.empty()) {
        std::unordered_set<std::string> seen;
        for (const auto& w : walked) seen.insert(w.path);
        for (const auto& [path, f] : st.files) {
            if (seen.contains(path)) continue;
            for (const auto& folder : unreadable) {
                // An empty folder name means the root itself could not be listed, so every known
                // file not seen is kept. Otherwise an unreadable "Trip" keeps "Trip/a.jpg" but not
                // "Trip2/a.jpg".
                if (folder.empty() || startsWith(path, folder + "/")) {
                    // The entry repeats the size, time and inode from the index, so the comparison
                    // below finds it unchanged and does not try to read it.
                    walked.push_back(Walked{path, parentOf(path), baseName(path), f.size, f.mtimeNs, f.inode});
                    break;
                }
            }
        }
    }
    // The raw bytes are kept because comparing them with the last scan's shows any edit to the
    // file without parsing it.
    std::optional<std::string> manifestText = readSmallFile(rootFd, "library.json");

    // Facts: reuse what the index knows for files whose size, mtime and inode
    // are unchanged; a file that vanished and reappears elsewhere with the same
    // inode and size is a rename and carries its item along.
    std::unordered_set<std::string> present;
    // Built after the kept files were added, so files in unreadable folders count neither as
    // vanished nor, further down, as removed from the index.
    present.reserve(walked.size());
    for (const auto& w : walked) present.insert(w.path);
    // Keyed by "inode:size"; a vanished file with inode 812 and 4096 bytes is found under
    // "812:4096".
    std::unordered_map<std::string, std::string> vanishedByIdentity;
    bool vanishedBuilt = false;
    // facts, carried and fileChanged run parallel to walked: index i refers to the same file in
    // all four.
    std::vector<MediaFacts> facts(walked.size());
    std::vector<std::string> carried(walked.size());
    std::vector<bool> fileChanged(walked.size(), false);
    for (size_t i = 0; i < walked.size(); ++i) {
        const Walked& w = walked[i];
        const auto it = st.files.find(w.path);
        if (it != st.files.end() && it->second.size == w.size && it->second.mtimeNs == w.mtimeNs &&
            it->second.inode == w.inode) {
            facts[i] = it->second.facts;
            carried[i] = it->second.item;
            continue;
        }
        fileChanged[i] = true;
        const IndexedFile* prior = it != st.files.end() ? &it->second : nullptr;
        if (!prior) {
            // The table is built when the first unknown path turns up, so a scan without new files
            // does not pay for it.
            if (!vanishedBuilt) {
                for (const auto& [path, f] : st.files)
                    if (!present.contains(path))
                        vanishedByIdentity[std::to_string(f.inode) + ":" + std::to_string(f.size)] = path;
                vanishedBuilt = true;
            }
            const auto v = vanishedByIdentity.find(std::to_string(w.inode) + ":" + std::to_string(w.size));
            if (v != vanishedByIdentity.end()) prior = &st.files.at(v->second);
        }
        // The file's former item is remembered even when its content changed; the identifier step
        // decides whether to use it.
        if (prior) carried[i] = prior->item;
        // A file known under this path has already failed the same test above, so this holds only
        // for a renamed file. Its facts are then reused without reading it; with a new mtime the
        // file is read again.
        if (prior && prior->size == w.size && prior->mtimeNs == w.mtimeNs && prior->inode == w.inode)
            facts[i] = prior->facts;
        else if (w.name != kRestoreFile)
            facts[i] = options_.factsReader->read(root_ / w.path);
    }

    // Nothing changed: same files with the same sizes, times and inodes, and
    // the same library.json. The current snapshot and index stand as they are.
    if (st.scanned && walked.size() == st.files.size() && manifestText == st.manifestText &&
        std::none_of(fileChanged.begin(), fileChanged.end(), [](bool b) { return b; }))
        return;
    // Reached also when only library.json changed; flags, bursts and albums are then rebuilt while
    // all file facts come from the index.
    const Manifest manifest = Manifest::parse(manifestText);

    // Pair folder by folder.
    std::map<std::string, std::vector<size_t>> byDir;
    for (size_t i = 0; i < walked.size(); ++i) byDir[walked[i].dir].push_back(i);
    // An item on its way to the snapshot: paired from files, but perhaps without an identifier
    // yet. Its file numbers refer to walked.
    struct Pending {
        // pairFolder must give every item at least one resource, the primary file first, because
        // resources.front() is read below without a check.
        PairedItem paired;
        std::string dir;
        std::string key;
        std::string uuid;
        // The restore record belongs to the folder, so each item paired in that folder carries it.
        std::optional<size_t> restoreFile;
        std::optional<RestoreInfo> restore;
    };
    std::vector<Pending> pending;
    for (auto& [dir, indices] : byDir) {
        std::vector<std::string> names;
        names.reserve(indices.size());
        std::optional<size_t> restoreFile;
        for (size_t i : indices) {
            // The record's name is passed on too, since names must match indices position by
            // position for the translation below.
            names.push_back(walked[i].name);
            if (walked[i].name == kRestoreFile) restoreFile = i;
        }
        std::optional<RestoreInfo> restore;
        if (restoreFile) restore = RestoreInfo::read(rootFd, walked[*restoreFile].path);
        for (auto& p : pairFolder(names)) {
            // pairFolder numbers files within its own list; this turns those numbers into
            // positions in walked. If indices is {4, 9}, file 1 becomes 9.
            for (auto& r : p.resources) r.file = indices[r.file];
            for (auto& s : p.sidecars) s = indices[s];
            // The key is made unique across the library by putting the folder in front, so equal
            // names in two folders remain two items.
            std::string key = dir.empty() ? p.key : dir + "/" + p.key;
            pending.push_back(Pending{std::move(p), dir, std::move(key), "", restoreFile, restore});
        }
    }

    // Identifiers: the same key keeps its identifier; otherwise a renamed file
    // brings its item's identifier; a restored folder uses the one it was given.
    std::unordered_map<std::string, std::string> oldByKey;
    for (const auto& [uuid, item] : st.items) oldByKey[item.key] = uuid;
    std::unordered_set<std::string> taken;
    // All key matches are settled before any renamed file is considered. Otherwise an item that
    // was merely renamed could take an identifier that another item still holds by its key.
    for (auto& p : pending) {
        const auto it = oldByKey.find(p.key);
        if (it != oldByKey.end() && taken.insert(it->second).second) p.uuid = it->second;
    }
    for (auto& p : pending) {
        if (!p.uuid.empty()) continue;
        for (const auto& r : p.paired.resources) {
            const std::string& c = carried[r.file];
            // A carried identifier counts only if the index still knows it and no other item has
            // it. If the files of one item were split into two, the first to ask keeps the
            // identifier and the other continues to the next choices.
            if (!c.empty() && st.items.contains(c) && !taken.contains(c)) {
                p.uuid = c;
                taken.insert(c);
                break;
            }
        }
        if (!p.uuid.empty()) continue;
        if (p.restore && p.restore->id) {
            // The text is parsed and written out again, so different spellings of one identifier
            // compare equal. The check against taken lets only one item use it, even when the
            // folder holds several.
            if (const auto given = UUID::parse(*p.restore->id); given && taken.insert(given->uuidString()).second) {
                p.uuid = given->uuidString();
                continue;
            }
        }
        // Repeats until the identifier is new among the items of this scan.
        do {
            p.uuid = UUID::newFrom(identifiers_).uuidString();
        } while (!taken.insert(p.uuid).second);
    }

    // Build the items.
    auto snap = std::make_shared<Snapshot>();
    // snap->items, rows and itemAlbums grow together, one entry per pending item. The loops
    // further down rely on equal positions meaning the same item.
    snap->items.reserve(pending.size());
    LibraryIndex::Changes changes;
    std::unordered_map<std::string, IndexedItem> newItems;
    newItems.reserve(pending.size());
    std::vector<IndexRow> rows;
    rows.reserve(pending.size());
    std::unordered_map<std::string, std::string> itemOfFile;
    // Albums from library.json come first and in its order; those known only from restore records
    // or keywords are appended as they turn up.
    std::vector<AlbumPath> albumOrder = manifest.albumOrder;
    std::vector<std::vector<AlbumPath>> itemAlbums;
    itemAlbums.reserve(pending.size());

    for (auto& p : pending) {
        Snapshot::Item item;
        item.uuid = p.uuid;
        auto& a = item.asset;
        a.localIdentifier = p.uuid + "/L0/001";
        a.mediaType = p.paired.mediaType;
        a.mediaSubtypes = p.paired.mediaSubtypes;
        a.playbackStyle = p.paired.playbackStyle;
        a.hasAdjustments = p.paired.hasAdjustments;

        std::vector<size_t> fileIndices;
        for (const auto& r : p.paired.resources) {
            const Walked& w = walked[r.file];
            std::string original = w.name;
            // Files in a restored folder have plain names chosen by createAsset, so the record
            // supplies the name to report. locate compares with this reported name, not with the
            // one on disk.
            if (p.restore) {
                const auto n = p.restore->names.find(w.name);
                if (n != p.restore->names.end()) original = n->second;
            }
            const auto type = libraryFileType(w.name);
            item.resources.push_back(Snapshot::Resource{
                photos::PhotoAssetResource{a.localIdentifier, r.type, original, type ? type->typeIdentifier : "", w.size},
                w.path, startsWith(w.path, kCloud + "/")});
            fileIndices.push_back(r.file);
        }
        for (size_t s : p.paired.sidecars) fileIndices.push_back(s);
        if (p.restoreFile) fileIndices.push_back(*p.restoreFile);
        // The files gathered here are also what deleteAssets moves, so sidecars and the restore
        // record travel with the item.
        for (size_t f : fileIndices) {
            item.files.push_back(walked[f].path);
            itemOfFile[walked[f].path] = p.uuid;
        }

        // Facts of the primary file, with sidecar XMP taking precedence.
        MediaFacts f = facts[p.paired.resources.front().file];
        for (size_t s : p.paired.sidecars) {
            const MediaFacts& x = facts[s];
            if (x.title) f.title = x.title;
            if (x.caption) f.caption = x.caption;
            if (!x.keywords.empty()) f.keywords = x.keywords;
            if (!x.people.empty()) f.people = x.people;
            // Title, caption, keywords and people of a sidecar replace those of the primary file,
            // but date and location only fill a gap. The offset is taken together with the date,
            // since it belongs to it.
            if (!f.creationDate && x.creationDate) {
                f.creationDate = x.creationDate;
                f.timeZoneOffsetSeconds = x.timeZoneOffsetSeconds;
            }
            if (!f.location && x.location) f.location = x.location;
        }
        std::optional<double> created;
        if (f.creationDate) created = f.creationDate->secondsSince1970;
        std::optional<MediaFacts::Location> location = f.location;
        if (p.restore) {
            // The date and location in a restore record win over both the file and its sidecars.
            if (p.restore->creationDate) created = p.restore->creationDate;
            if (p.restore->location) location = p.restore->location;
        }
        a.creationDate = created;
        if (location) {
            photos::PhotoLocation l;
            l.latitude = location->latitude;
            l.longitude = location->longitude;
            l.altitude = location->altitude.value_or(0);
            // Accuracy -1 marks an altitude that is not known and was set to 0 above. createAsset
            // reads the sign the same way and then leaves the altitude out of its record.
            l.verticalAccuracy = location->altitude ? 0 : -1;
            l.timestamp = created.value_or(0);
            a.location = l;
        }
        a.pixelWidth = f.pixelWidth;
        a.pixelHeight = f.pixelHeight;
        // Only videos report a duration; a photo with a paired video gets 0 whatever its facts
        // say.
        a.duration = a.mediaType == photos::MediaType::video ? f.duration.value_or(0) : 0;

        // Flags, burst and albums from library.json (any file of the item names it).
        std::vector<AlbumPath> albums;
        // If several files of one item carry the same flag, the last one in the list wins, whereas
        // burst selection bits add up and albums are merged without duplicates.
        for (size_t fi : fileIndices) {
            const std::string& path = walked[fi].path;
            if (const auto fl = manifest.flags.find(path); fl != manifest.flags.end()) {
                if (fl->second.favorite) a.isFavorite = *fl->second.favorite;
                if (fl->second.hidden) a.isHidden = *fl->second.hidden;
                if (fl->second.sourceType) a.sourceType = *fl->second.sourceType;
            }
            if (const auto b = manifest.bursts.find(path); b != manifest.bursts.end()) {
                a.burstIdentifier = b->second.id;
                a.burstSelectionTypes |= b->second.selection;
            }
            if (const auto al = manifest.albums.find(path); al != manifest.albums.end())
                for (const auto& ap : al->second)
                    if (std::find(albums.begin(), albums.end(), ap) == albums.end()) albums.push_back(ap);
        }
        if (p.restore) {
            // The record replaces both flags from library.json, also when its value is false. Its
            // albums are added to those already found.
            a.isFavorite = p.restore->favorite;
            a.isHidden = p.restore->hidden;
            for (const auto& ap : p.restore->albums)
                if (!ap.empty() && std::find(albums.begin(), albums.end(), ap) == albums.end()) albums.push_back(ap);
        }
        // "Family|Trip" keywords are album paths, not keywords.
        std::vector<std::string> keywords;
        for (const auto& k : f.keywords) {
            if (k.find('|') == std::string::npos) {
                keywords.push_back(k);
                continue;
            }
            AlbumPath ap;
            size_t start = 0;
            // Splits at each bar and drops empty pieces: "Family|Trip" and "Family||Trip" both
            // give {"Family", "Trip"}, and a lone "|" gives no album at all.
            for (;;) {
                const size_t bar = k.find('|', start);
                std::string piece = k.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
                if (!piece.empty()) ap.push_back(piece);
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
            if (!ap.empty() && std::find(albums.begin(), albums.end(), ap) == albums.end()) albums.push_back(ap);
        }
        // Every album of every item must be in albumOrder, because the member step later looks
        // each one up with at(), which throws if it is missing.
        for (const auto& ap : albums)
            if (std::find(albumOrder.begin(), albumOrder.end(), ap) == albumOrder.end()) albumOrder.push_back(ap);
        a.canDelete = a.sourceType == photos::SourceType::userLibrary;

        // Modification date: kept while the item's files are the same files.
        std::vector<std::string> identity;
        int64_t newestNs = 0;
        for (size_t fi : fileIndices) {
            const Walked& w = walked[fi];
            // Made without the path, so moving or renaming files leaves the signature as it was,
            // while new content normally changes the size or mtime.
            identity.push_back(std::to_string(w.inode) + ":" + std::to_string(w.size) + ":" + std::to_string(w.mtimeNs));
            newestNs = std::max(newestNs, w.mtimeNs);
        }
        // Sorting makes the signature independent of the order in which the files were paired.
        std::sort(identity.begin(), identity.end());
        std::string signature;
        for (const auto& s : identity) signature += s + "|";
        const auto old = st.items.find(p.uuid);
        double modified;
        // Three cases: same signature keeps the date; a known item with other files gets the
        // current time; a new item takes its newest file time. With a stored date of 500 and a
        // clock set back to 400 the result stays 500, so the date never runs backwards. An edit to
        // library.json alone does not change it.
        if (old != st.items.end() && old->second.signature == signature) modified = old->second.modificationDate;
        else if (old != st.items.end()) modified = std::max(now, old->second.modificationDate);
        else modified = static_cast<double>(newestNs) / 1e9;
        a.modificationDate = modified;

        IndexRow row;
        row.uuid = p.uuid;
        row.modificationDate = modified;
        row.creationDate = created;
        row.kind = a.mediaType == photos::MediaType::video ? 1 : 0;
        row.kindSubtype = (a.mediaSubtypes & photos::MediaSubtype::photoLive) ? 2 : 0;
        row.favorite = a.isFavorite;
        row.hidden = a.isHidden;
        if (a.location) {
            row.latitude = a.location->latitude;
            row.longitude = a.location->longitude;
        }
        row.width = a.pixelWidth;
        row.height = a.pixelHeight;
        row.duration = a.duration;
        row.burstIdentifier = a.burstIdentifier;
        row.directory = p.dir;
        row.filename = baseName(item.resources.front().path);
        row.title = f.title;
        row.caption = f.caption;
        row.timeZoneOffsetSeconds = f.timeZoneOffsetSeconds;
        row.keywords = keywords;
        row.people = f.people;
        itemAlbums.push_back(albums);
        snap->items.push_back(std::move(item));
        rows.push_back(std::move(row));
        // The fingerprint stays empty for now, because representsBurst is decided only after all
        // items exist.
        newItems.emplace(p.uuid, IndexedItem{p.key, modified, signature, ""});
    }

    // Bursts: the frame that stands for the burst is the first user pick, else
    // the first automatic pick, else the earliest frame.
    std::map<std::string, std::vector<size_t>> bursts;
    for (size_t i = 0; i < snap->items.size(); ++i)
        if (snap->items[i].asset.burstIdentifier) bursts[*snap->items[i].asset.burstIdentifier].push_back(i);
    for (auto& [id, members] : bursts) {
        // Frames are ordered by date, with undated ones last; the stable sort keeps the scan order
        // among equals.
        std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
            const auto& a = snap->items[x].asset.creationDate;
            const auto& b = snap->items[y].asset.creationDate;
            if (!a || !b) return a.has_value() && !b.has_value();
            return *a < *b;
        });
        std::optional<size_t> chosen;
        // User picks are tried over the whole burst before automatic ones. With an automatic pick
        // at 10:00 and a user pick at 10:01, the later frame is chosen.
        for (uint64_t bit : {photos::BurstSelectionType::userPick, photos::BurstSelectionType::autoPick}) {
            for (size_t m : members)
                if (!chosen && (snap->items[m].asset.burstSelectionTypes & bit)) chosen = m;
        }
        snap->items[chosen.value_or(members.front())].asset.representsBurst = true;
    }

    // Collections: folders and albums in first-appearance order.
    std::map<AlbumPath, size_t> collectionIndex;
    for (const auto& path : albumOrder) {
        std::string parent;
        // Creates the folders above an album from the outside in. For {"Family", "Trip"} the loop
        // runs once, for the folder {"Family"}, whose identifier becomes the parent of the album
        // "Trip". A path of one part skips the loop and leaves the parent empty.
        for (size_t depth = 1; depth < path.size(); ++depth) {
            AlbumPath folderPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
            // Folders and albums share one map; the extra first element keeps a folder "Family"
            // apart from an album of the same path.
            const AlbumPath key = [&] { auto k = folderPath; k.insert(k.begin(), "\x01folder"); return k; }();
            if (!collectionIndex.contains(key)) {
                collectionIndex[key] = snap->collections.size();
                snap->collections.push_back(Snapshot::Collection{
                    photos::PhotoCollection{collectionID("folder", folderPath, "/L0/020"),
                                            photos::PhotoCollection::Kind::folder, folderPath.back()},
                    parent, folderPath, {}});
            }
            parent = snap->collections[collectionIndex[key]].collection.localIdentifier;
        }
        // albumOrder may name a path twice, for instance when library.json repeats an album; only
        // the first occurrence creates a collection.
        if (!collectionIndex.contains(path)) {
            collectionIndex[path] = snap->collections.size();
            snap->collections.push_back(Snapshot::Collection{
                photos::PhotoCollection{collectionID("album", path, "/L0/040"), photos::PhotoCollection::Kind::album,
                                        path.back()},
                parent, path, {}});
        }
    }
    for (size_t i = 0; i < snap->items.size(); ++i)
        for (const auto& ap : itemAlbums[i])
            snap->collections[collectionIndex.at(ap)].members.push_back(snap->items[i].asset.localIdentifier);

    // Index changes: only rows whose content differs are rewritten.
    for (size_t i = 0; i < snap->items.size(); ++i) {
        const auto& item = snap->items[i];
        std::vector<photos::PhotoAssetResource> res;
        for (const auto& r : item.resources) res.push_back(r.resource);
        IndexedItem& indexed = newItems.at(item.uuid);
        indexed.fingerprint = fingerprintOf(item.asset, res, rows[i], item.files);
        // Key and signature are compared separately, as the fingerprint does not contain them: the
        // row must also be rewritten when only a file's mtime changed.
        const auto old = st.items.find(item.uuid);
        if (old == st.items.end() || old->second.fingerprint != indexed.fingerprint ||
            old->second.key != indexed.key || old->second.signature != indexed.signature)
            changes.upsertItems.emplace_back(indexed, rows[i]);
        snap->byID.emplace(item.asset.localIdentifier, i);
    }
    for (const auto& [uuid, item] : st.items)
        if (!newItems.contains(uuid)) changes.removeItems.push_back(uuid);
    std::unordered_map<std::string, IndexedFile> newFiles;
    newFiles.reserve(walked.size());
    for (size_t i = 0; i < walked.size(); ++i) {
        const Walked& w = walked[i];
        const auto owner = itemOfFile.find(w.path);
        // A file that ended up in no item is stored with an empty owner. It still needs its entry,
        // or the next scan would take it for a new file.
        IndexedFile f{w.size, w.mtimeNs, w.inode, owner == itemOfFile.end() ? std::string() : owner->second,
                      std::move(facts[i])};
        const auto old = st.files.find(w.path);
        // An unchanged file is written again only if it now belongs to another item.
        if (fileChanged[i] || old == st.files.end() || old->second.item != f.item) changes.upsertFiles.emplace_back(w.path, f);
        newFiles.emplace(w.path, std::move(f));
    }
    for (const auto& [path, f] : st.files)
        if (!present.contains(path)) changes.removeFiles.push_back(path);

    // The index is written before anything in memory changes. If this throws, st still describes
    // the previous scan, and the next one works out the same differences again.
    st.index->apply(changes);
    st.scanned = true;
    st.manifestText = std::move(manifestText);
    st.files = std::move(newFiles);
    st.items = std::move(newItems);
    // Held only for the swap, after all slow work, so readers are hardly ever kept waiting.
    std::lock_guard lock(snapshotMutex_);
    snapshot_ = std::move(snap);
}

// MARK: - Authorization

namespace {

struct Authorization {
    // The current state of access, returned by authorizationStatus.
    photos::AuthorizationStatus status = photos::AuthorizationStatus::authorized;
    // The state that requestAuthorization stores and returns while status is notDetermined.
    photos::AuthorizationStatus answer = photos::AuthorizationStatus::authorized;
};

// Accepts whole numbers from 0 to 4. A missing key, another type or a number outside the range
// gives nothing, and the caller decides what that means.
std::optional<photos::AuthorizationStatus> statusFrom(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
    const int v = j[key].get<int>();
    if (v < 0 || v > 4) return std::nullopt;
    return static_cast<photos::AuthorizationStatus>(v);
}

Authorization readAuthorization(int rootFd) {
    Authorization a;
    try {
        // readJson gives nothing both for a missing and for an unreadable file, yet the first
        // means authorized and the second denied. Opening the file beforehand tells them apart.
        FileDescriptor probe = openBeneath(rootFd, kState + "/authorization.json", O_RDONLY);
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT) return a; // no file: authorized
        a.status = photos::AuthorizationStatus::denied;
        return a;
    }
    const auto j = readJson(rootFd, kState + "/authorization.json");
    if (!j || !j->is_object() || !statusFrom(*j, "status")) {
        // An unreadable answer never grants access.
        a.status = photos::AuthorizationStatus::denied;
        return a;
    }
    a.status = *statusFrom(*j, "status");
    // Without a usable "requestAnswer", a request is answered with authorized.
    a.answer = statusFrom(*j, "requestAnswer").value_or(photos::AuthorizationStatus::authorized);
    return a;
}

} // namespace

photos::AuthorizationStatus FolderPhotoLibrary::authorizationStatus() {
    // The file is read on each call, so an edit to it takes effect with the next fetch, without a
    // new scan.
    return readAuthorization(state_->rootFd.get()).status;
}

photos::AuthorizationStatus FolderPhotoLibrary::requestAuthorization() {
    std::lock_guard lock(changeMutex_);
    const int rootFd = state_->rootFd.get();
    const Authorization a = readAuthorization(rootFd);
    // Only an undecided state is changed. The read happens under the lock, so of two simultaneous
    // requests the second sees the answer stored by the first.
    if (a.status != photos::AuthorizationStatus::notDetermined) return a.status;
    nlohmann::json j{{"status", static_cast<int>(a.answer)}, {"requestAnswer", static_cast<int>(a.answer)}};
    // The temporary file lies in the same folder as its target, so the rename swaps the answer in
    // one step and a reader sees either the old text or the whole new one.
    const std::string temp = kState + "/.authorization-" + UUID::newFrom(identifiers_).uuidString() + ".json";
    try {
        writeNewFile(rootFd, temp, j.dump());
        FileDescriptor stateDir = openBeneath(rootFd, kState, O_RDONLY | O_DIRECTORY);
        // Our own state file: replacing the previous answer is the point.
        if (::renameat(stateDir.get(), baseName(temp).c_str(), stateDir.get(), "authorization.json") != 0)
            throwErrno(errno, "rename authorization.json");
    } catch (const std::system_error& e) {
        ::unlinkat(rootFd, temp.c_str(), 0);
        throw fileError(e);
    }
    return a.answer;
}

// MARK: - Fetches

namespace {

// Limited access is enough to fetch and read; deleteAssets and createAsset demand full
// authorization.
bool canRead(photos::AuthorizationStatus s) {
    return s == photos::AuthorizationStatus::authorized || s == photos::AuthorizationStatus::limited;
}

} // namespace

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssets(const photos::FetchOptions& options) {
    // Without access a fetch returns an empty list instead of throwing, so callers cannot tell it
    // from an empty library. locate throws accessDenied in the same situation.
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAsset> all;
    all.reserve(snap->items.size());
    for (const auto& item : snap->items) all.push_back(item.asset);
    return photos::applyFetchOptions(std::move(all), options);
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssets(photos::MediaType mediaType,
                                                                const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAsset> out;
    for (const auto& item : snap->items)
        if (item.asset.mediaType == mediaType) out.push_back(item.asset);
    return photos::applyFetchOptions(std::move(out), options);
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssets(const std::vector<std::string>& localIdentifiers,
                                                                const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    // The set removes repeated identifiers and puts the results in library order, not in the order
    // asked for. Unknown identifiers are skipped.
    std::set<size_t> positions;
    for (const auto& id : localIdentifiers)
        if (const auto it = snap->byID.find(id); it != snap->byID.end()) positions.insert(it->second);
    std::vector<photos::PhotoAsset> out;
    for (size_t i : positions) out.push_back(snap->items[i].asset);
    return photos::applyFetchOptions(std::move(out), options);
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchBurstAssets(const std::string& burstIdentifier,
                                                                     const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAsset> out;
    // An item outside any burst has no identifier and matches nothing, not even an empty text.
    for (const auto& item : snap->items)
        if (item.asset.burstIdentifier == burstIdentifier) out.push_back(item.asset);
    return photos::applyFetchOptions(std::move(out), options, false);
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssetsInCollection(const std::string& collectionIdentifier,
                                                                            const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAsset> out;
    for (const auto& c : snap->collections) {
        // An unknown identifier gives an empty list, and so does a folder, because only albums
        // have members.
        if (c.collection.localIdentifier != collectionIdentifier) continue;
        for (const auto& id : c.members) out.push_back(snap->items[snap->byID.at(id)].asset);
    }
    return photos::applyFetchOptions(std::move(out), options);
}

std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchAlbums() {
    if (!canRead(authorizationStatus())) return {};
    std::vector<photos::PhotoCollection> out;
    for (const auto& c : snapshot()->collections)
        if (c.collection.kind == photos::PhotoCollection::Kind::album) out.push_back(c.collection);
    return out;
}

std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchTopLevelUserCollections() {
    // Top-level collections are those with an empty parent, so the empty identifier selects them.
    return fetchCollectionsInFolder("");
}

std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchCollectionsInFolder(const std::string& folderIdentifier) {
    if (!canRead(authorizationStatus())) return {};
    std::vector<photos::PhotoCollection> out;
    for (const auto& c : snapshot()->collections)
        if (c.parent == folderIdentifier) out.push_back(c.collection);
    return out;
}

std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchAlbumsWithIdentifiers(const std::vector<std::string>& ids) {
    if (!canRead(authorizationStatus())) return {};
    std::vector<photos::PhotoCollection> out;
    for (const auto& c : snapshot()->collections)
        if (c.collection.kind == photos::PhotoCollection::Kind::album &&
            std::find(ids.begin(), ids.end(), c.collection.localIdentifier) != ids.end())
            out.push_back(c.collection);
    return out;
}

std::vector<photos::PhotoAssetResource> FolderPhotoLibrary::resources(const std::string& assetLocalIdentifier) {
    if (!canRead(authorizationStatus())) return {};
    // An unknown item gives an empty list, not an error.
    const auto snap = snapshot();
    std::vector<photos::PhotoAssetResource> out;
    if (const auto it = snap->byID.find(assetLocalIdentifier); it != snap->byID.end())
        for (const auto& r : snap->items[it->second].resources) out.push_back(r.resource);
    return out;
}

// MARK: - Data

struct FolderPhotoLibrary::Located {
    // Relative to the root, to be opened with openBeneath.
    std::string path;
    int64_t size = 0;
};

// Finds the file behind a resource and, for cloud files, acts out the download first. It may
// therefore block for cloudDelay and should not be called with a lock held. It throws when access
// is missing, the item or resource is unknown, the network is not allowed or the request is
// stopped.
FolderPhotoLibrary::Located FolderPhotoLibrary::locate(const photos::PhotoAssetResource& resource,
                                                       const photos::ResourceRequestOptions& options,
                                                       std::stop_token stop) {
    if (!canRead(authorizationStatus()))
        throw PhotoLibraryError(Code::accessDenied, "Access to the photo library is not granted.");
    const auto snap = snapshot();
    const auto it = snap->byID.find(resource.assetLocalIdentifier);
    if (it == snap->byID.end()) throw PhotoLibraryError(Code::notFound, "The item is not in the library.");
    for (const auto& r : snap->items[it->second].resources) {
        // Type and reported file name must both match, since an item can hold several resources of
        // different types under one name.
        if (r.resource.type != resource.type || r.resource.originalFilename != resource.originalFilename) continue;
        if (r.cloudOnly) {
            // Checked before the delay, so a request without network permission fails at once.
            if (!options.networkAccessAllowed)
                throw PhotoLibraryError(Code::networkAccessRequired, "Network access is required to get this resource.");
            if (options_.cloudDelay.count() > 0) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                // Nothing ever signals this condition and the predicate is always false, so the
                // wait ends in just two ways: the delay has passed or a stop was requested. The
                // next check finds out which.
                cv.wait_for(lock, stop, options_.cloudDelay, [] { return false; });
            }
            if (stop.stop_requested()) throw PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
            if (options_.cloudFailure)
                if (auto failure = options_.cloudFailure(r.resource)) throw *failure;
        }
        return Located{r.path, r.resource.fileSize.value_or(0)};
    }
    throw PhotoLibraryError(Code::notFound, "The resource is not in the library.");
}

void FolderPhotoLibrary::writeData(const photos::PhotoAssetResource& resource, const std::filesystem::path& file,
                                   const photos::ResourceRequestOptions& options, std::stop_token stop) {
    // The destination is claimed first, so an existing file fails before any
    // download and is never touched.
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int e = errno;
        // EEXIST gets its own code because O_EXCL reports an existing destination this way.
        if (e == EEXIST) throw PhotoLibraryError(Code::fileExists, "The file " + file.string() + " already exists.", e);
        throw PhotoLibraryError(Code::fileSystem, "The file " + file.string() + " could not be created.", e);
    }
    FileDescriptor owned(out);
    // From here on the new file belongs to this call, so each failure, including one thrown by
    // locate or a callback, removes it again before the error is passed on.
    try {
        const Located loc = locate(resource, options, stop);
        FileDescriptor in = openBeneath(state_->rootFd.get(), loc.path, O_RDONLY);
        // At least 1, so an empty file or one of unknown size does not cause a division by zero.
        const double total = static_cast<double>(std::max<int64_t>(loc.size, 1));
        copyAll(in.get(), out, [&](int64_t done) {
            // Returning false asks copyAll to stop; a resulting ECANCELED is turned into
            // userCancelled by fileError.
            if (stop.stop_requested()) return false;
            // Capped because the size dates from the last scan and the file may have grown: 150
            // bytes done of 100 known would otherwise report 1.5.
            if (options.progress) options.progress(std::min(1.0, static_cast<double>(done) / total));
            return true;
        });
        // Success is reported only after the data has been synced, and a failed sync counts as a
        // failed copy.
        if (::fsync(out) != 0) throwErrno(errno, "fsync " + file.string());
    } catch (const std::system_error& e) {
        ::unlink(file.c_str());
        throw fileError(e);
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
    // Sent after the sync, so a caller hears 1.0 at the end even if the file was smaller than the
    // scan recorded.
    if (options.progress) options.progress(1.0);
}

void FolderPhotoLibrary::requestData(const photos::PhotoAssetResource& resource,
                                     const photos::ResourceRequestOptions& options,
                                     const std::function<bool(std::span<const uint8_t>)>& onData,
                                     std::stop_token stop) {
    // Same search and cloud handling as writeData, but the bytes go to the callback instead of a
    // file. What onData has already received is not taken back when a later read fails.
    const Located loc = locate(resource, options, stop);
    try {
        FileDescriptor in = openBeneath(state_->rootFd.get(), loc.path, O_RDONLY);
        // One buffer of 1,048,576 bytes serves all chunks, so the span given to onData is valid
        // only during that call.
        std::vector<uint8_t> buffer(1 << 20);
        int64_t done = 0;
        for (;;) {
            if (stop.stop_requested()) throw PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno(errno, "read " + loc.path);
            }
            if (n == 0) break;
            done += n;
            // A false result from onData ends the request as cancelled, just like a stop request.
            if (!onData(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n))))
                throw PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
            // Progress follows a chunk that onData has accepted. With a size of 0 there is no
            // fraction to compute, so none is reported.
            if (options.progress && loc.size > 0)
                options.progress(std::min(1.0, static_cast<double>(done) / static_cast<double>(loc.size)));
        }
    } catch (const std::system_error& e) {
        throw fileError(e);
    }
}

// MARK: - Changes

void FolderPhotoLibrary::deleteAssets(const std::vector<std::string>& localIdentifiers) {
    if (localIdentifiers.empty()) return;
    // Limited access is not enough for a change.
    if (authorizationStatus() != photos::AuthorizationStatus::authorized)
        throw PhotoLibraryError(Code::accessDenied, "Access to the photo library is not granted.");
    // Repeated identifiers are dropped, keeping the order. A duplicate would otherwise try to move
    // the same files twice, and that failure would undo the whole deletion.
    std::vector<std::string> ids;
    for (const auto& id : localIdentifiers)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    {
        // A first check, so the user is not asked about items that are already gone.
        const auto snap = snapshot();
        for (const auto& id : ids)
            if (!snap->byID.contains(id)) throw PhotoLibraryError(Code::notFound, "An item is no longer in the library.");
    }
    // The user's answer is asked for without holding any lock.
    if (options_.confirmDelete && !options_.confirmDelete(ids))
        throw PhotoLibraryError(Code::userCancelled, "The change was declined.");

    std::lock_guard lock(changeMutex_);
    const int rootFd = state_->rootFd.get();
    // The snapshot is taken anew under the lock, because the library may have changed while the
    // user was deciding. The pointers collected below point into it, so it must stay in scope
    // until the files have moved.
    const auto snap = snapshot();
    std::vector<const Snapshot::Item*> items;
    for (const auto& id : ids) {
        const auto it = snap->byID.find(id);
        if (it == snap->byID.end()) throw PhotoLibraryError(Code::notFound, "An item is no longer in the library.");
        items.push_back(&snap->items[it->second]);
    }

    // Every file of every item moves, or none does.
    std::vector<std::pair<std::string, std::string>> moved;
    std::vector<std::string> createdFolders, createdFiles;
    try {
        makeDirectoriesBeneath(rootFd, kDeleted);
        for (const auto* item : items) {
            std::string folder = kDeleted + "/" + item->uuid;
            {
                FileDescriptor deletedDir = openBeneath(rootFd, kDeleted, O_RDONLY | O_DIRECTORY);
                // mkdirat fails if the folder exists, so an earlier deletion of the same item is
                // never mixed with this one.
                if (::mkdirat(deletedDir.get(), item->uuid.c_str(), 0755) != 0) {
                    if (errno != EEXIST) throwErrno(errno, "mkdir " + folder);
                    // The same item deleted before (and restored under its name): a fresh folder.
                    folder = kDeleted + "/" + item->uuid + "-" + UUID::newFrom(identifiers_).uuidString();
                    if (::mkdirat(deletedDir.get(), baseName(folder).c_str(), 0755) != 0)
                        throwErrno(errno, "mkdir " + folder);
                }
            }
            createdFolders.push_back(folder);
            // The record notes where each file came from and is written before the first file
            // moves.
            nlohmann::json record{{"id", item->asset.localIdentifier}, {"paths", item->files}};
            writeNewFile(rootFd, folder + "/item.json", record.dump(2));
            createdFiles.push_back(folder + "/item.json");
            for (const auto& path : item->files) {
                // An item's files all come from one folder, so their base names cannot clash when
                // they are put side by side.
                const std::string target = folder + "/" + baseName(path);
                renameNoReplace(rootFd, path, target);
                // Noted only after the rename succeeded, so undoing touches just the files that
                // really moved.
                moved.emplace_back(path, target);
            }
        }
    } catch (const std::system_error& e) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            try {
                renameNoReplace(rootFd, it->second, it->first);
            } catch (const std::system_error&) {
                // Left in Recently Deleted with its record; nothing more can be done here.
            }
        }
        for (const auto& f : createdFiles) ::unlinkat(rootFd, f.c_str(), 0);
        for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it)
            ::unlinkat(rootFd, it->c_str(), AT_REMOVEDIR);
        throw PhotoLibraryError(Code::changeFailed, std::string("Nothing was deleted: ") + e.what(), e.code().value());
    }
    rescanLocked();
}

bool FolderPhotoLibrary::supportsAssetResourceTypes(const std::vector<int>& types) {
    // The first entry is the primary resource and must be a photo or a video; its kind decides
    // what may accompany it.
    if (types.empty() || (types[0] != RT::photo && types[0] != RT::video)) return false;
    const bool photo = types[0] == RT::photo;
    std::set<int> seen{types[0]};
    for (size_t i = 1; i < types.size(); ++i) {
        const int t = types[i];
        // Each type may occur once. {photo, pairedVideo} passes, while {photo, photo} and {video,
        // pairedVideo} are refused.
        if (!seen.insert(t).second) return false;
        const bool allowed = photo ? (t == RT::pairedVideo || t == RT::alternatePhoto || t == RT::fullSizePhoto ||
                                      t == RT::adjustmentData || t == RT::fullSizePairedVideo)
                                   : (t == RT::fullSizeVideo || t == RT::adjustmentData);
        if (!allowed) return false;
    }
    // An edited paired video needs the paired video it edits.
    if (seen.contains(RT::fullSizePairedVideo) && !seen.contains(RT::pairedVideo)) return false;
    return true;
}

// Stores the resources as a new folder with a restore record and lets the scan turn it into an
// item. The work that needs no lock, such as checking types, choosing names and building the
// record, comes first, so a refused request leaves nothing on disk.
std::string FolderPhotoLibrary::createAsset(const photos::AssetCreationRequest& request) {
    if (authorizationStatus() != photos::AuthorizationStatus::authorized)
        throw PhotoLibraryError(Code::accessDenied, "Access to the photo library is not granted.");
    std::vector<int> types;
    for (const auto& r : request.resources) types.push_back(r.type);
    if (!supportsAssetResourceTypes(types))
        throw PhotoLibraryError(Code::invalidResource, "The library cannot store these resources together.");

    // Names under which the files pair again into the same item.
    const auto extensionFor = [](const photos::ResourceCreation& r, LibraryFileKind a, std::optional<LibraryFileKind> b,
                                 const char* fallback) -> std::optional<std::string> {
        // An extension is usable only if libraryFileType gives it a wanted kind; otherwise the
        // scan would skip the file or pair it differently.
        const auto fits = [&](const std::string& name) {
            const auto t = libraryFileType(name);
            return t && (t->kind == a || (b && t->kind == *b));
        };
        // The choice goes from the original name's extension to one derived from the type
        // identifier and then to the fallback. The length test excludes names that end in a dot.
        // With no fallback the result is empty, and the caller refuses the resource.
        const auto dot = r.originalFilename.rfind('.');
        if (dot != std::string::npos && dot + 1 < r.originalFilename.size() && fits(r.originalFilename))
            return r.originalFilename.substr(dot + 1);
        if (r.uniformTypeIdentifier)
            if (auto ext = preferredExtension(*r.uniformTypeIdentifier); ext && fits("x." + *ext)) return ext;
        if (!fallback) return std::nullopt;
        return std::string(fallback);
    };
    // A primary whose name is not recognised counts as a still.
    const auto primaryKind = [&] {
        const auto t = libraryFileType(request.resources[0].originalFilename);
        return t ? t->kind : LibraryFileKind::still;
    }();
    std::vector<std::string> names;
    for (const auto& r : request.resources) {
        std::optional<std::string> ext;
        // All unedited files share one stem and edited ones use IMG_E0001, so the scan can pair
        // them by name. A photo with its video becomes, for example, IMG_0001.JPG and
        // IMG_0001.MOV.
        std::string stem = "IMG_0001";
        switch (r.type) {
        case RT::photo:
            ext = extensionFor(r, LibraryFileKind::still, LibraryFileKind::raw, "JPG");
            break;
        case RT::alternatePhoto:
            // The alternate pairs only as the RAW beside a non-RAW still.
            ext = primaryKind == LibraryFileKind::raw ? std::nullopt : extensionFor(r, LibraryFileKind::raw, std::nullopt, nullptr);
            break;
        case RT::fullSizePhoto:
            stem = "IMG_E0001";
            ext = extensionFor(r, LibraryFileKind::still, std::nullopt, "JPG");
            break;
        case RT::video:
        case RT::pairedVideo:
            ext = extensionFor(r, LibraryFileKind::movie, std::nullopt, "MOV");
            break;
        case RT::fullSizeVideo:
        case RT::fullSizePairedVideo:
            stem = "IMG_E0001";
            ext = extensionFor(r, LibraryFileKind::movie, std::nullopt, "MOV");
            break;
        case RT::adjustmentData:
            ext = "AAE";
            break;
        default:
            break;
        }
        if (!ext) throw PhotoLibraryError(Code::invalidResource, "A resource of this kind cannot be stored.");
        names.push_back(stem + "." + *ext);
    }
    if (types[0] == RT::photo && primaryKind == LibraryFileKind::raw &&
        libraryFileType(names[0])->kind != LibraryFileKind::raw)
        throw PhotoLibraryError(Code::invalidResource, "A resource of this kind cannot be stored.");

    // Albums are recorded by their path, so the item rejoins them by name.
    const auto snap = snapshot();
    nlohmann::json albums = nlohmann::json::array();
    // An identifier that matches no album is dropped without an error, so the item is still
    // created.
    for (const auto& id : request.albumIdentifiers)
        for (const auto& c : snap->collections)
            if (c.collection.kind == photos::PhotoCollection::Kind::album && c.collection.localIdentifier == id)
                albums.push_back(c.path);

    // The identifier is chosen here and written to the record. The scan reads it back as the
    // item's identifier, which is how the returned value can be known before the item exists.
    const std::string uuid = UUID::newFrom(identifiers_).uuidString();
    const std::string folder = kRestored + "/" + uuid;
    nlohmann::json record{{"id", uuid}, {"favorite", request.isFavorite}, {"hidden", request.isHidden}, {"albums", albums}};
    if (request.creationDate) record["creationDate"] = *request.creationDate;
    if (request.location) {
        record["location"] = {{"latitude", request.location->latitude}, {"longitude", request.location->longitude}};
        // A negative accuracy means the altitude is unknown. Leaving it out lets the scan restore
        // that state instead of a real altitude of 0.
        if (request.location->verticalAccuracy >= 0) record["location"]["altitude"] = request.location->altitude;
    }
    // Maps each stored name to the caller's file name, so "IMG_0001.JPG" is later reported under
    // its original name.
    for (size_t i = 0; i < names.size(); ++i) record["names"][names[i]] = request.resources[i].originalFilename;

    // Held from the first folder to the end of the scan, so no other scan through this object
    // picks up a half-copied item.
    std::lock_guard lock(changeMutex_);
    const int rootFd = state_->rootFd.get();
    std::vector<std::string> created;
    bool folderCreated = false;
    try {
        makeDirectoriesBeneath(rootFd, kRestored);
        {
            FileDescriptor restoredDir = openBeneath(rootFd, kRestored, O_RDONLY | O_DIRECTORY);
            if (::mkdirat(restoredDir.get(), uuid.c_str(), 0755) != 0) throwErrno(errno, "mkdir " + folder);
            // Remembered so that the cleanup removes the folder only if this call made it.
            folderCreated = true;
        }
        // The library copies; the caller's files stay where they are.
        for (size_t i = 0; i < names.size(); ++i) {
            const int in = ::open(request.resources[i].file.c_str(), O_RDONLY | O_CLOEXEC);
            if (in < 0) throwErrno(errno, "open " + request.resources[i].file.string());
            FileDescriptor source(in);
            const std::string target = folder + "/" + names[i];
            FileDescriptor out = openBeneath(rootFd, target, O_WRONLY | O_CREAT | O_EXCL, 0644);
            // Noted before the copy starts, so a partly written file is removed as well when
            // copying fails.
            created.push_back(target);
            copyAll(source.get(), out.get(), {});
            if (::fsync(out.get()) != 0) throwErrno(errno, "fsync " + target);
        }
        // Written after the copies, so a folder that has its record also has all its files, each
        // one synced.
        writeNewFile(rootFd, folder + "/" + kRestoreFile, record.dump(2));
        created.push_back(folder + "/" + kRestoreFile);
        // Syncing the folder itself makes the new directory entries durable, not just the contents
        // of the files.
        FileDescriptor dir = openBeneath(rootFd, folder, O_RDONLY | O_DIRECTORY);
        ::fsync(dir.get());
    } catch (const std::system_error& e) {
        // The files go first, because a folder can be removed only when it is empty.
        for (const auto& f : created) ::unlinkat(rootFd, f.c_str(), 0);
        if (folderCreated) ::unlinkat(rootFd, folder.c_str(), AT_REMOVEDIR);
        throw PhotoLibraryError(Code::changeFailed, std::string("The item could not be created: ") + e.what(),
                                e.code().value());
    }
    // The variant that expects the lock is called, since this method already holds it.
    rescanLocked();
    const std::string id = uuid + "/L0/001";
    // Confirms that the scan paired the files and accepted the recorded identifier before the
    // caller is told about the item.
    if (!snapshot()->byID.contains(id))
        throw PhotoLibraryError(Code::changeFailed, "The created item could not be read back.");
    return id;
}

} // namespace pelorin
