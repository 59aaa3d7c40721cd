#include "PelorinCore/Layout/BackupMerge.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Foundation/Unicode.h"

#include <algorithm>

namespace pelorin {

namespace {

/// Roles whose files belong to one edit of the item and are replaced when the
/// item is edited again.
bool isEditDependent(ResourceRole role) {
    switch (role) {
    case ResourceRole::edited:
    case ResourceRole::editedPairedVideo:
    case ResourceRole::adjustmentData:
    case ResourceRole::adjustmentBasePhoto:
    case ResourceRole::adjustmentBaseVideo:
    case ResourceRole::adjustmentBasePairedVideo:
    case ResourceRole::photoProxy:
        return true;
    case ResourceRole::original:
    case ResourceRole::pairedVideo:
    case ResourceRole::alternate:
    case ResourceRole::audio:
    case ResourceRole::other:
        return false;
    }
    return false;
}

/// Whether the stored entry already stands for the scanned file. A stored
/// entry without a library resource type matches any type.
bool represents(const ResourceFile& stored, const ResourceFile& fresh) {
    return stored.role == fresh.role && unicode::canonicallyEqual(stored.originalFilename, fresh.originalFilename) &&
           (!stored.photoKitResourceType ||
            (fresh.photoKitResourceType && *fresh.photoKitResourceType == *stored.photoKitResourceType));
}

/// Gives a renamed file's stored copy its new name in `result` (see
/// `mergeCopyingChanges`) and drops the entry appended for the new name.
void followRenames(const AssetRecord& fresh, const AssetRecord& stored, AssetRecord& result) {
    const auto listed = [&](const ResourceFile& entry) {
        return std::any_of(fresh.resources.begin(), fresh.resources.end(),
                           [&](const ResourceFile& f) { return represents(entry, f); });
    };
    const std::size_t storedCount = std::min(stored.resources.size(), result.resources.size());
    for (const ResourceFile& f : fresh.resources) {
        if (!f.byteSize) continue;
        const bool known = std::any_of(stored.resources.begin(), stored.resources.end(),
                                       [&](const ResourceFile& s) { return represents(s, f); });
        if (known) continue;
        ResourceFile* renamed = nullptr;
        int candidates = 0;
        for (std::size_t i = 0; i < storedCount; ++i) {
            ResourceFile& s = result.resources[i];
            if (s.role != f.role || !s.sha256 || s.byteSize != f.byteSize || listed(s)) continue;
            ++candidates;
            renamed = &s;
        }
        if (candidates != 1) continue;
        // The entry merged in for the new name goes; the stored copy is it.
        const auto appended = std::find_if(result.resources.begin() + static_cast<std::ptrdiff_t>(storedCount),
                                           result.resources.end(),
                                           [&](const ResourceFile& r) { return !r.sha256 && represents(r, f); });
        if (appended == result.resources.end()) continue;
        renamed->originalFilename = f.originalFilename;
        renamed->uti = f.uti;
        renamed->photoKitResourceType = f.photoKitResourceType;
        result.resources.erase(appended);
    }
}

} // namespace

AssetRecord BackupMerge::merge(const AssetRecord& fresh, const std::optional<AssetRecord>& existing) {
    if (!existing) return fresh;
    const AssetRecord& stored = *existing;
    AssetRecord result = stored;

    result.isFavorite = fresh.isFavorite;
    result.isHidden = fresh.isHidden;
    result.albums = fresh.albums;
    if (fresh.photoKitMetadata) result.photoKitMetadata = fresh.photoKitMetadata;
    result.kind = fresh.kind;
    result.creationDate = fresh.creationDate;
    result.pixelWidth = fresh.pixelWidth;
    result.pixelHeight = fresh.pixelHeight;
    result.duration = fresh.duration;
    result.burstIdentifier = fresh.burstIdentifier;
    result.location = fresh.location;
    if (fresh.timeZoneIdentifier) result.timeZoneIdentifier = fresh.timeZoneIdentifier;
    if (fresh.title) result.title = fresh.title;
    if (fresh.caption) result.caption = fresh.caption;
    if (!fresh.keywords.empty()) result.keywords = fresh.keywords;
    if (!fresh.people.empty()) result.people = fresh.people;

    if (fresh.photosDetails && fresh.photosDetails->isCaptured()) {
        result.apply(fresh.photosDetails);
    } else if (!stored.photosDetails) {
        result.photosDetails = fresh.photosDetails;
    }
    // Otherwise the stored details stay: an unavailable reading never
    // replaces what an earlier run read.

    if (fresh.placeName) result.placeName = fresh.placeName;
    result.modificationDate = fresh.modificationDate;

    const bool sameVersion = fresh.modificationDate == stored.modificationDate;
    // Stored entries first, in their stored order, so that every file keeps
    // the index that reserved paths and replica rows name it by; an entry of
    // a previous edit that was never copied is dropped once the item changed.
    std::vector<ResourceFile> resources;
    resources.reserve(stored.resources.size() + fresh.resources.size());
    for (const ResourceFile& s : stored.resources) {
        if (sameVersion || !isEditDependent(s.role) || s.sha256) resources.push_back(s);
    }
    for (const ResourceFile& f : fresh.resources) {
        const bool replacesEdit = !sameVersion && isEditDependent(f.role);
        const bool known = std::any_of(stored.resources.begin(), stored.resources.end(),
                                       [&](const ResourceFile& s) { return represents(s, f); });
        if (replacesEdit || !known) resources.push_back(f);
    }
    result.resources = std::move(resources);
    // The hash marks an item as analysed; once the picture it was taken from
    // is no longer the one shown, the item must be analysed again.
    const auto storedDisplay = stored.displayResource();
    const auto mergedDisplay = result.displayResource();
    if ((storedDisplay ? storedDisplay->sha256 : std::nullopt) != (mergedDisplay ? mergedDisplay->sha256 : std::nullopt))
        result.perceptualHash.reset();
    return result;
}

AssetRecord BackupMerge::mergeCopyingChanges(const AssetRecord& fresh, const std::optional<AssetRecord>& existing) {
    AssetRecord result = merge(fresh, existing);
    if (!existing) return result;
    const bool newVersion = fresh.modificationDate != existing->modificationDate;
    // Only an unchanged item's file can be taken for the same bytes.
    if (!newVersion) followRenames(fresh, *existing, result);
    for (const ResourceFile& f : fresh.resources) {
        ResourceFile* copy = nullptr;
        int standingFor = 0;
        for (ResourceFile& r : result.resources) {
            if (!represents(r, f)) continue;
            ++standingFor;
            copy = &r;
        }
        // Two entries for one file: the older edit stays as it was copied.
        if (standingFor != 1 || !copy->sha256) continue;
        const bool otherSize = f.byteSize && copy->byteSize && *f.byteSize != *copy->byteSize;
        if (!newVersion && !otherSize) continue;
        copy->sha256.reset();
        copy->embeddedMetadata.reset();
        copy->byteSize = f.byteSize;
        // The picture shown may be the one that changed.
        result.perceptualHash.reset();
    }
    return result;
}

} // namespace pelorin
