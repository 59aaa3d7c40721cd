#pragma once
// One running program per app folder. Two copies on one app folder would
// both sweep the hub's staging folder and write its catalog, so a second
// launch must stop before it touches anything: it takes a FolderLock on the
// app folder and is refused while another process holds it. The kernel
// lets go when the holder ends, however it ends, so a crash never leaves a
// stale lock. Test and preview launches use an app folder of their own and
// never contend with the user's running copy.
//
// Moved, never copied; keep it alive for the life of the process. Not
// thread-safe as an object.

#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FolderLock.h"
#include "Platform/Foundation/BaseError.h"

#include <filesystem>

namespace pelorin {

/// Another running copy of the program holds the app folder.
class AnotherInstanceError : public BaseError {
public:
    static constexpr const char* kSentence =
        "Pelorin Photos is already running. Switch to the open window, or quit it before starting another copy.";
    AnotherInstanceError() : BaseError(kSentence) {}
};

class InstanceLock {
public:
    /// Creates the app folder (mode 0700, with missing parents) when it is
    /// missing and holds it. Throws AnotherInstanceError while another
    /// process (or another InstanceLock of this one) holds it, and
    /// FileSystemError when the folder cannot be made or opened.
    static InstanceLock acquire(FileSystem& files, const std::filesystem::path& appFolder);

    const std::filesystem::path& appFolder() const { return lock_.folder(); }

private:
    explicit InstanceLock(FolderLock lock) : lock_(std::move(lock)) {}
    FolderLock lock_;
};

} // namespace pelorin
