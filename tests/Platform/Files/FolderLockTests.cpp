/*
 * Exercises an exclusive hold on a folder through the real file system. A second hold is refused
 * while the first lives, whether the same process or another one has it, and a folder that does
 * not exist throws instead of reading as busy.
 */
#include "Platform/Files/FolderLock.h"

#include "Platform/Files/FileSystemError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>


namespace fs = std::filesystem;
using namespace pelorin;

namespace {

TEST(FolderLock, ASecondHoldIsRefusedUntilTheFirstEnds) {
    test::TempDir dir;
    FileSystem& files = test::systemFiles();
    auto first = FolderLock::tryAcquire(files, dir.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->folder(), dir.path());
    EXPECT_FALSE(FolderLock::tryAcquire(files, dir.path()).has_value());

    test::TempDir other;
    EXPECT_TRUE(FolderLock::tryAcquire(files, other.path()).has_value()) << "other folders are free";

    first.reset();
    EXPECT_TRUE(FolderLock::tryAcquire(files, dir.path()).has_value());
}

TEST(FolderLock, AHoldOfAnotherProcessEndsWhenThatProcessIsKilled) {
    test::TempDir dir;
    FileSystem& files = test::systemFiles();
    test::ChildHolding other([&] {
        // Static, so that the hold outlives this lambda; a local would be released on return,
        // before the parent could run into it.
        static auto held = FolderLock::tryAcquire(files, dir.path());
        return held.has_value();
    });
    // Recorded while the child still holds the folder and checked after the child has been ended.
    const bool refusedWhileHeld = !FolderLock::tryAcquire(files, dir.path()).has_value();
    other.end();

    EXPECT_TRUE(other.holds());
    EXPECT_TRUE(refusedWhileHeld);
    EXPECT_TRUE(FolderLock::tryAcquire(files, dir.path()).has_value()) << "a killed holder leaves no lock";
}

TEST(FolderLock, AMissingFolderIsAnError) {
    test::TempDir dir;
    EXPECT_THROW(FolderLock::tryAcquire(test::systemFiles(), dir.path() / "missing"), FileSystemError);
}

} // namespace
