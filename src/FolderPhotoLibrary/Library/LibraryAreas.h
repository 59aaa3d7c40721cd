#pragma once
// Where the library keeps its own things beneath the root, as root-relative
// paths. Constants only.

#include <string>

namespace pelorin {

/// The state folder; never scanned as part of the user's photos.
inline const std::string kStateArea = ".pelorin-photo-library";
/// Items whose bytes count as only in the cloud.
inline const std::string kCloudArea = kStateArea + "/cloud";
/// Items put back from a backup, one folder each.
inline const std::string kRestoredArea = kStateArea + "/Restored";
/// Items the user deleted, one folder each with a record of their paths.
inline const std::string kDeletedArea = kStateArea + "/Recently Deleted";
/// The list of "Recently Deleted" folders a move is filling; present only
/// while the move runs, so one found when the library opens was cut off.
inline const std::string kDeleteJournal = kStateArea + "/delete-in-progress.json";
/// The record a move writes beside each item's files.
inline const std::string kDeletedRecordName = "item.json";
/// The record a restore writes beside the files it copied.
inline const std::string kRestoreRecordName = "restore.json";
/// Where a restored item's folder is filled before it moves into "Restored"
/// in one step; whatever is left here was cut off and is removed at opening.
inline const std::string kCreatingArea = kStateArea + "/creating";

} // namespace pelorin
