#pragma once
// The spatial stores write into folders that several writers of ours may use
// at once, with no lease to say when a sweep is safe: two memory adds into
// one view, a draft save beside a log append. A killed write leaves its
// temporary file behind; the next write into the folder removes such files,
// but only when no other write of ours is under way there.
//
// The folder's own flock says so: every write holds it shared for as long as
// its temporary file exists, and the sweep runs only under an exclusive lock
// taken without waiting. The caller passes a descriptor of the folder that
// it opened itself and keeps open until its write is done (flock belongs to
// the open file description). A file system that refuses flock on folders
// gets no sweep and no lock: its writes go on as before.
//
// Stateless; any thread.

#include "Platform/Files/FileSystem.h"

namespace pelorin::spatial {

/// Sweeps the temporary files of killed writes from `folder` when no other
/// write holds it, then holds it shared until `folder` is closed.
void sweepAndHoldForWriting(FileSystem& files, const FileDescriptor& folder);

} // namespace pelorin::spatial
