/*
 * Runs the POSIX file layer against real temporary folders. Names are resolved relative to an open
 * folder descriptor, and the tests settle which paths are refused and which errno a failure
 * carries. They also check that creating, renaming, linking and making a folder do not replace an
 * existing name, and how locks act between separately opened and duplicated descriptors.
 */
#include "Platform/Files/PosixFileSystem.h"

#include "Platform/Files/FileSystemError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

TEST(PosixFileSystem, BothWalksRefuseLinksDotDotAndEmptyPieces) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "root/a");
    std::ofstream(dir.path() / "root/a/file") << "x";
    // This file really exists one level above root, so a walk that let ../outside through would
    // open it and land in ADD_FAILURE.
    std::ofstream(dir.path() / "outside") << "secret";
    fs::create_symlink(dir.path() / "root/a", dir.path() / "root/linkedFolder");
    fs::create_symlink(dir.path() / "root/a/file", dir.path() / "root/linkedFile");
    struct Case {
        const char* path;
        std::vector<int> errors; // any of these
    };
    // Malformed paths give EINVAL before it matters what lies on disk. A link in the middle of a
    // path may show as ELOOP, or as ENOTDIR when it is opened as a folder without being followed,
    // so both are accepted.
    const std::vector<Case> refused = {
        {"../outside", {EINVAL}},          {"a/../../outside", {EINVAL}}, {"", {EINVAL}},
        {"a//file", {EINVAL}},             {"./a/file", {EINVAL}},        {"/etc/passwd", {EINVAL}},
        {"linkedFolder/file", {ELOOP, ENOTDIR}}, {"linkedFile", {ELOOP}},
        {"a/missing", {ENOENT}},
    };
    for (const auto walk : {PosixFileSystem::Walk::kernel, PosixFileSystem::Walk::perComponent}) {
        PosixFileSystem files(walk);
        const FileDescriptor root = files.openFolder(dir.path() / "root");
        EXPECT_TRUE(files.openBeneath(root.get(), "a/file", O_RDONLY));
        for (const Case& c : refused) {
            try {
                files.openBeneath(root.get(), c.path, O_RDONLY);
                ADD_FAILURE() << c.path << " was opened";
            } catch (const FileSystemError& e) {
                EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), e.code()), c.errors.end())
                    << c.path << ": " << e.what();
            }
        }
        // linkedFolder points at root/a, so a create that followed the link would leave its file
        // there. The next check therefore looks in the target folder itself.
        EXPECT_THROW(files.createExclusive(root.get(), "linkedFolder/new", 0600), FileSystemError);
        EXPECT_FALSE(fs::exists(dir.path() / "root/a/new"));
    }
}

TEST(PosixFileSystem, ErrorsReadAsSentencesAndKeepTheirErrno) {
    const FileSystemError rename("rename", "a", ENOSPC, "b");
    EXPECT_STREQ(rename.what(), "Could not rename \"a\" to \"b\": No space left on device");
    EXPECT_EQ(rename.code(), ENOSPC);
    EXPECT_EQ(rename.path(), "a");
    EXPECT_EQ(rename.otherPath(), "b");
    struct Case {
        int error;
        bool full;
    };
    // A spent quota counts as a full drive just like ENOSPC, while other write errors do not. The
    // second path is left out here, as only operations on two names have one.
    for (const Case c : {Case{ENOSPC, true}, Case{EDQUOT, true}, Case{EIO, false}, Case{EEXIST, false}})
        EXPECT_EQ(FileSystemError("write", "x", c.error).isDriveFull(), c.full) << c.error;

    test::TempDir dir;
    PosixFileSystem files;
    const FileDescriptor root = files.openFolder(dir.path());
    files.createExclusive(root.get(), "taken", 0600);
    try {
        files.renameNoReplace(root.get(), "missing", "other");
        ADD_FAILURE();
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "Could not rename \"missing\" to \"other\": No such file or directory");
    }
    // A real source, so that the rename and the link below can fail only because their target is
    // taken.
    files.createExclusive(root.get(), "second", 0600);
    // Each step aims at a name that exists and must report EEXIST, makeFolder too, although a file
    // and not a folder stands there.
    for (auto step : std::vector<std::function<void()>>{
             [&] { files.createExclusive(root.get(), "taken", 0600); },
             [&] { files.renameNoReplace(root.get(), "second", "taken"); },
             [&] { files.link(root.get(), "second", "taken"); },
             [&] { files.makeFolder(root.get(), "taken", 0700); }}) {
        try {
            step();
            ADD_FAILURE() << "replaced";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.code(), EEXIST) << e.what();
        }
    }
    // A missing name gives an empty result and no exception, so callers can ask whether something
    // exists without a catch.
    EXPECT_FALSE(files.statAt(root.get(), "missing"));
    EXPECT_THROW(files.statAt(root.get(), "taken/below"), FileSystemError); // ENOTDIR is not "absent"
}

TEST(PosixFileSystem, LocksNeverWaitAndConflictAcrossOpenFiles) {
    test::TempDir dir;
    PosixFileSystem files;
    const FileDescriptor root = files.openFolder(dir.path());
    files.createExclusive(root.get(), "lease.lock", 0600);
    // Two separate opens give two open file descriptions, which is why their locks conflict
    // although one process owns both.
    const FileDescriptor a = files.openBeneath(root.get(), "lease.lock", O_RDWR);
    const FileDescriptor b = files.openBeneath(root.get(), "lease.lock", O_RDWR);
    EXPECT_TRUE(files.tryLock(a, LockKind::exclusive));
    EXPECT_FALSE(files.tryLock(b, LockKind::shared));
    // The lock already held through a does not stop it from taking a record lock. That b is
    // refused shows the record lock belongs to the open file; classic fcntl locks belong to the
    // process and would let b succeed.
    EXPECT_TRUE(files.tryLockRecord(a, LockKind::exclusive));
    EXPECT_FALSE(files.tryLockRecord(b, LockKind::exclusive));
}

TEST(PosixFileSystem, ADuplicateSharesTheLockAndOutlivesTheOriginal) {
    test::TempDir dir;
    PosixFileSystem files;
    FileDescriptor root = files.openFolder(dir.path());
    const FileDescriptor copy = files.duplicate(root);
    EXPECT_NE(copy.get(), root.get());
    EXPECT_EQ(copy.path(), root.path());
    // One open file description: the lock taken through one is the other's.
    EXPECT_TRUE(files.tryLock(root, LockKind::exclusive));
    EXPECT_TRUE(files.tryLock(copy, LockKind::exclusive));
    // A fresh open of the same folder has a description of its own, so it is refused even a shared
    // lock.
    const FileDescriptor other = files.openFolder(dir.path());
    EXPECT_FALSE(files.tryLock(other, LockKind::shared));
    root.close();
    EXPECT_FALSE(files.tryLock(other, LockKind::shared));  // the copy still holds it
    EXPECT_EQ(files.status(copy).st_ino, files.status(other).st_ino);
    // A temporary folder is never a network share or a FAT drive.
    const uint64_t kind = files.fileSystemType(copy);
    EXPECT_NE(kind, 0u);
    EXPECT_NE(kind, 0x6969u);
    EXPECT_NE(kind, 0x4d44u);
    EXPECT_THROW(files.duplicate(FileDescriptor()), FileSystemError);
    EXPECT_THROW(files.fileSystemType(FileDescriptor()), FileSystemError);
}

} // namespace
