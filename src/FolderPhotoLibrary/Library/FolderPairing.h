#pragma once
// The pairing rules: which files of one folder make up one library item and
// what resource type each file gets. Base names compare case-insensitively.
//   still alone → photo (type 1); movie alone → video (type 2);
//   still + movie of one base → live photo (still 1, movie 9, subtype live);
//   "IMG_E<n>" still → 5, movie → 6 (10 for the movie of a live photo);
//   ".AAE" → 7; RAW + still of one base → still 1, RAW 4 (alternate);
//   an ".xmp" sidecar of the item → 7 too, after the ".AAE" (a raw
//   developer's edit recipe lives there), besides being read for its facts.
// Files that cannot join their base's item become items of their own.
// Pure functions, safe from any thread.

#include "Platform/Photos/PhotoLibrary.h"

#include <string>
#include <vector>

namespace pelorin {

struct PairedResource {
    /// Index into the names given to `pairFolder`.
    size_t file = 0;
    int type = 0;
    friend bool operator==(const PairedResource&, const PairedResource&) = default;
};

struct PairedItem {
    /// Stable key within the folder: the folded base name (plus the folded file
    /// name after "//" for a file that stands on its own).
    std::string key;
    photos::MediaType mediaType = photos::MediaType::unknown;
    uint64_t mediaSubtypes = 0;
    int playbackStyle = photos::PlaybackStyle::unsupported;
    bool hasAdjustments = false;
    /// The primary resource first.
    std::vector<PairedResource> resources;
    /// XMP sidecars that describe the item (also among `resources`).
    std::vector<size_t> sidecars;
};

/// Pairs the file names of one folder. Names the library ignores (unknown
/// types, hidden files) take part in nothing.
std::vector<PairedItem> pairFolder(const std::vector<std::string>& names);

} // namespace pelorin
