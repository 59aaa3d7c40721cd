// The archive writer against real folders on fake volumes: what a publish
// leaves, which paths and leases are refused, and what changes a read notices.

#include "ArchiveTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/TemporaryNames.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using Kind = ArchiveIdentityError::Kind;
using Policy = ArchiveWriter::ExistingFilePolicy;
using test::FakeVolumes;

std::span<const uint8_t> bytesOf(const std::string& text) { return crypto::bytesOf(text); }
std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// The kind of the ArchiveIdentityError `call` throws, or nothing.
std::optional<Kind> archiveError(const std::function<void()>& call) {
    try {
        call();
    } catch (const ArchiveIdentityError& e) {
        return e.kind();
    }
    return std::nullopt;
}

/// The errno of the FileSystemError `call` throws, or 0.
int fileError(const std::function<void()>& call) {
    try {
        call();
    } catch (const FileSystemError& e) {
        return e.code();
    }
    return 0;
}

/// Every entry beneath `folder` whose name marks a temporary file.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (TemporaryNames::isTemporary(e.path().filename().string())) found.push_back(e.path().string());
    return found;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ArchiveWriterTest : public ::testing::Test {
protected:
    FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    fs::path folder = volumes.mountPoint("A") / "Backups";
    ArchiveRoot root;

    void SetUp() override {
        fs::create_directories(folder);
        root = ArchiveRoot::registerFolder(folder, {test::randomUUID(), test::randomUUID()}, access);
    }

    ArchiveWriter lease(bool shared, ArchiveWriter::Options options = {}) {
        options.destinationName = "Drive";
        return ArchiveWriter(root, shared, access, options);
    }
    ResourceFile resource(const std::string& path, const std::string& content) const {
        ResourceFile r;
        r.relativePath = path;
        r.byteSize = static_cast<int64_t>(content.size());
        r.sha256 = crypto::sha256Hex(content);
        return r;
    }
};

TEST_F(ArchiveWriterTest, PublishedBytesReadBackTheSameThroughEveryPath) {
    const std::string content = "the only other copy of a photo";
    ArchiveWriter writer(root, false, access);
    const auto published = writer.write(bytesOf(content), "a/b/c.bin", Policy::refuse);
    EXPECT_EQ(published, (ArchiveWriter::Published{static_cast<int64_t>(content.size()), crypto::sha256Hex(content)}));
    writer.write(bytesOf(""), "empty");  // an empty file has the empty input's digest
    EXPECT_EQ(writer.digest("empty").sha256, crypto::sha256Hex(std::string()));

    EXPECT_EQ(modeOf(folder / "a"), 0700u);
    EXPECT_EQ(modeOf(folder / "a/b"), 0700u);
    EXPECT_EQ(modeOf(folder / "a/b/c.bin"), 0600u);
    EXPECT_TRUE(temporaries(folder).empty());
    EXPECT_EQ(test::readFile(folder / "a/b/c.bin"), content);

    EXPECT_EQ(textOf(writer.read("a/b/c.bin", 1024)), content);
    EXPECT_EQ(writer.fileSize("a/b/c.bin"), static_cast<int64_t>(content.size()));
    EXPECT_EQ(writer.digest("a/b/c.bin"), published);
    const std::string viaHandle = writer.withVerifiedResource(resource("a/b/c.bin", content), [](auto& handle) {
        return textOf(handle.read(0, handle.byteSize()));
    });
    EXPECT_EQ(viaHandle, content);
    writer.end();

    // A reader lease sees the same, and the root's own exclusive use works
    // with the folder it proves.
    ArchiveWriter reader(root, true, access);
    EXPECT_EQ(reader.digest("a/b/c.bin"), published);
    reader.end();
    fs::path seen;
    root.withWriter(access, [&](const fs::path& at) { seen = at; });
    EXPECT_EQ(seen, folder);
}

TEST_F(ArchiveWriterTest, RefusedPathsTouchNothing) {
    struct Case {
        std::string path;
        bool refusedForReading;  // the private folder is readable, never writable
    };
    const Case cases[] = {
        {"", true},           {"/a", true},         {"a/", true},
        {"a//b", true},       {"./a", true},        {"a/../b", true},
        {"..", true},         {"a\\b", true},       {std::string("a\0b", 3), true},
        {".pelorin-archive.json", true},           {"x/.pelorin-write-1", true},
        {".pelorin/archive.sqlite", false},        {".pelorin", false},
    };
    ArchiveWriter writer(root, false, access);
    for (const Case& c : cases) {
        EXPECT_EQ(archiveError([&] { writer.write(bytesOf("x"), c.path); }), Kind::invalidIdentity) << c.path;
        const auto onRead = archiveError([&] {
            try {
                writer.read(c.path, 16);
            } catch (const FileSystemError& e) {
                EXPECT_EQ(e.code(), ENOENT);
            }
        });
        EXPECT_EQ(onRead, c.refusedForReading ? std::optional(Kind::invalidIdentity) : std::nullopt) << c.path;
    }
    // Names that merely contain the reserved prefix later on are fine.
    writer.write(bytesOf("x"), "a.pelorin-x/b.pelorin-");
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".pelorin-archive.json", "a.pelorin-x"}));

    // A reader lease refuses every write first, whatever the path.
    writer.end();
    ArchiveWriter reader(root, true, access);
    EXPECT_EQ(archiveError([&] { reader.write(bytesOf("x"), "../escape"); }), Kind::readOnlyLease);
    // A copy checks its source before the lease.
    EXPECT_EQ(archiveError([&] { reader.copyFile("relative/source", "x", Policy::refuse); }), Kind::invalidIdentity);
}

TEST_F(ArchiveWriterTest, ExistingFilePolicies) {
    struct Case {
        const char* label;
        std::string existing;
        std::string incoming;
        Policy policy;
        bool accepted;
    };
    const Case cases[] = {
        {"refuse, same bytes", "photo", "photo", Policy::refuse, false},
        {"reuse, same bytes", "photo", "photo", Policy::reuseIfIdentical, true},
        {"reuse, same length", "photo", "phot0", Policy::reuseIfIdentical, false},
        {"reuse, one byte more", "photo", "photo!", Policy::reuseIfIdentical, false},
    };
    ArchiveWriter writer(root, false, access);
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = "p/" + std::to_string(n++);
        writer.write(bytesOf(c.existing), path);
        struct stat was {};
        ::stat((folder / path).c_str(), &was);
        if (c.accepted) {
            EXPECT_EQ(writer.write(bytesOf(c.incoming), path, c.policy).sha256, crypto::sha256Hex(c.existing))
                << c.label;
        } else {
            EXPECT_EQ(fileError([&] { writer.write(bytesOf(c.incoming), path, c.policy); }), EEXIST) << c.label;
        }
        struct stat now {};
        ::stat((folder / path).c_str(), &now);
        EXPECT_EQ(now.st_ino, was.st_ino) << c.label;
        EXPECT_EQ(test::readFile(folder / path), c.existing) << c.label;
    }
    // A link under the name is the digest's link error, not "taken".
    fs::create_symlink(folder / "p/0", folder / "p/link");
    EXPECT_EQ(fileError([&] { writer.write(bytesOf("photo"), "p/link", Policy::reuseIfIdentical); }), ELOOP);
    EXPECT_TRUE(temporaries(folder).empty());
}

TEST_F(ArchiveWriterTest, ReadLimits) {
    struct Case {
        int64_t fileBytes;
        int64_t maximumBytes;
        bool read;
    };
    const Case cases[] = {
        {1, 0, false},
        {1, 1, true},
        {2, 1, false},
        {ArchiveWriter::maxReadBytes, ArchiveWriter::maxReadBytes, true},
        {ArchiveWriter::maxReadBytes + 1, ArchiveWriter::maxReadBytes, false},
        {1, ArchiveWriter::maxReadBytes + 1, false},
    };
    ArchiveWriter writer(root, false, access);
    for (const Case& c : cases) {
        const std::string name = "limits/" + std::to_string(c.fileBytes);
        if (!fs::exists(folder / name)) writer.write(bytesOf(std::string(static_cast<size_t>(c.fileBytes), 'x')), name);
        if (c.read)
            EXPECT_EQ(writer.read(name, c.maximumBytes).size(), static_cast<size_t>(c.fileBytes)) << c.maximumBytes;
        else
            EXPECT_EQ(archiveError([&] { writer.read(name, c.maximumBytes); }), Kind::invalidIdentity)
                << c.fileBytes << " within " << c.maximumBytes;
    }
}

TEST_F(ArchiveWriterTest, LinksAtAnyLevelAndFifosAreRefusedWithoutBlocking) {
    const std::string content = "bytes";
    {
        ArchiveWriter writer(root, false, access);
        writer.write(bytesOf(content), "a/b/c.bin");
    }
    fs::create_directories(folder / "real/b");
    std::ofstream(folder / "real/b/c.bin") << content;
    // Each level in turn becomes a link to an identical copy.
    for (const std::string level : {"a", "a/b", "a/b/c.bin"}) {
        fs::remove_all(folder / "a");
        fs::create_directories(folder / "a/b");
        std::ofstream(folder / "a/b/c.bin") << content;
        fs::remove_all(folder / level);
        fs::create_symlink(folder / "real" / level.substr(std::min<size_t>(2, level.size())), folder / level);
        ArchiveWriter reader(root, true, access);
        for (const auto& [what, call] : std::vector<std::pair<std::string, std::function<void()>>>{
                 {"read", [&] { reader.read("a/b/c.bin", 64); }},
                 {"digest", [&] { reader.digest("a/b/c.bin"); }},
                 {"handle", [&] { reader.withVerifiedResource(resource("a/b/c.bin", content), [](auto&) {}); }}}) {
            const int error = fileError(call);
            EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << what << " through a link at " << level << ": " << error;
        }
        if (level == "a/b/c.bin")
            EXPECT_EQ(archiveError([&] { reader.fileSize("a/b/c.bin"); }), Kind::invalidIdentity);
        else
            EXPECT_NE(fileError([&] { reader.fileSize("a/b/c.bin"); }), 0) << level;
    }
    // A named pipe opens without blocking and is not a regular file.
    fs::create_directories(folder / "pipe");
    ASSERT_EQ(::mkfifo((folder / "pipe/c.bin").c_str(), 0600), 0);
    ArchiveWriter reader(root, true, access);
    EXPECT_EQ(archiveError([&] { reader.read("pipe/c.bin", 64); }), Kind::invalidIdentity);
    EXPECT_EQ(archiveError([&] { reader.digest("pipe/c.bin"); }), Kind::invalidIdentity);
    EXPECT_EQ(archiveError([&] { reader.fileSize("pipe/c.bin"); }), Kind::invalidIdentity);
    EXPECT_THROW(reader.withVerifiedResource(resource("pipe/c.bin", "x"), [](auto&) {}), BackupChunkError);
}

} // namespace
} // namespace pelorin
