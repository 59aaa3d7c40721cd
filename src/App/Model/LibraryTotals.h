#pragma once
// What the photo library holds and how much of it is backed up: the Backup
// page's tiles and the tray's "N of M backed up" read these, so they speak of
// the library the user keeps, not of the newest plan or of the hub's copies.
//
// Counted over the items a backup takes (hidden items and every burst frame
// included, the same query the backups fetch with). An item counts as backed
// up when a verified copy of it as it is now lies on any destination
// registered for the library: a completed chunk there lists the item as the
// library reports it now and has a replica of each of its files, the test a
// backup plans by. An edited item so counts as not backed up until its new
// version is copied.
//
// Thread-safety: `count` is a pure read of the library and the catalog, for a
// worker: it lists every item and reads each item's resources, so it is
// never called on the window's thread. The value is a plain value.

#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <stop_token>

namespace pelorin {

class Catalog;
namespace photos {
class PhotoLibrary;
}

struct LibraryTotals {
    int64_t photos = 0; ///< items that are not videos
    int64_t videos = 0;
    int64_t bytes = 0;  ///< the sum of every resource's size
    int64_t undated = 0; ///< items without a capture date
    /// Items of the library with a verified copy of their current version on
    /// a registered destination.
    int64_t backedUp = 0;
    /// Items that the selection of a stored plan takes in and that are not
    /// backed up: what "Selected dates are backed up" would leave out.
    int64_t selectedNotBackedUp = 0;

    int64_t items() const { return photos + videos; }

    /// Counts `library` and, with `hub` (the hub catalog of the library
    /// `sourceLibraryID`), its backed-up items. The library's or catalog's
    /// read error passes on; CancellationError when `stop` is requested.
    static LibraryTotals count(photos::PhotoLibrary& library, Catalog* hub, const UUID& sourceLibraryID,
                               std::stop_token stop = {});

    friend bool operator==(const LibraryTotals&, const LibraryTotals&) = default;
};

} // namespace pelorin
