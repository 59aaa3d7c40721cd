/*
 * Checks that publishing a file creates it complete under a free name and refuses a name already
 * in use. Each test works in its own temporary folder through an open folder descriptor, then
 * reads the folder by path to see what is really there.
 */
#include "Platform/PublishNewFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

// A view, not a copy: the string must live as long as the span. A temporary made within the call
// lasts until that call's statement ends.
std::span<const uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class PublishNewFileTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Members initialise in order of declaration, so this must stay below `dir`, whose folder it
    // opens.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    void TearDown() override { ::close(fd); }

    size_t entries() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++n;
        return n;
    }
};

TEST_F(PublishNewFileTest, PublishesOnceAndNeverReplaces) {
    publishNewFile(fd, "marker.json", bytes("first"));
    EXPECT_EQ(test::readFile(dir.path() / "marker.json"), "first");
    EXPECT_EQ(fs::status(dir.path() / "marker.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    try {
        publishNewFile(fd, "marker.json", bytes("second"));
        ADD_FAILURE() << "replaced";
    } catch (const std::system_error& e) {
        // The name being taken must surface as EEXIST, not just as some failure.
        EXPECT_EQ(e.code().value(), EEXIST);
    }
    EXPECT_EQ(test::readFile(dir.path() / "marker.json"), "first");
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(PublishNewFileTest, ALinkOrFolderUnderTheNameIsNeverWrittenThrough) {
    const fs::path target = dir.path() / "target";
    std::ofstream(target) << "kept";
    fs::create_symlink(target, dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    for (const char* name : {"link", "folder"}) EXPECT_THROW(publishNewFile(fd, name, bytes("x")), std::system_error);
    EXPECT_EQ(test::readFile(target), "kept");
    for (const char* name : {"", ".", "..", "a/b"}) EXPECT_THROW(publishNewFile(fd, name, bytes("x")), std::system_error);
    // Just the target, the link and the folder remain, so the refused calls left no temporary
    // files.
    EXPECT_EQ(entries(), 3u);
}

} // namespace
