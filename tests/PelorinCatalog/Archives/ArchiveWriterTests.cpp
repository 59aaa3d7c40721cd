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

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using test::archiveError;

using Kind = ArchiveIdentityError::Kind;
using Policy = ArchiveWriter::ExistingFilePolicy;
using test::FakeVolumes;

std::span<const uint8_t> bytesOf(const std::string& text) { return crypto::bytesOf(text); }
std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

/// The kind of the ArchiveIdentityError `call` throws, or nothing.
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

TEST_F(ArchiveWriterTest, FilesAroundTheReadBuffersSizeCopyAndDigestWhole) {
    // Each file is read through a buffer fitted to its size, at most the
    // copy buffer: the sizes at its edges.
    test::TempDir staging;
    constexpr int64_t buffer = ArchiveWriter::copyBufferBytes;
    ArchiveWriter writer(root, false, access);
    for (const int64_t size : {int64_t(1), int64_t(2), buffer - 1, buffer, buffer + 1, 2 * buffer + 3}) {
        SCOPED_TRACE(size);
        std::string content(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
        const fs::path source = staging.path() / ("file-" + std::to_string(size));
        std::ofstream(source, std::ios::binary) << content;
        const ArchiveWriter::Published expected{size, crypto::sha256Hex(content)};
        const std::string path = "sizes/" + std::to_string(size) + ".bin";
        EXPECT_EQ(writer.copyFile(source, path, Policy::refuse), expected);
        EXPECT_EQ(test::readFile(folder / path), content);
        EXPECT_EQ(writer.digest(path), expected);
    }
}

// Reads that rely on one proof still end in a full one: a root renamed or
// swapped meanwhile is refused there, and only reads were relieved of the
// proof, never a publish.
TEST_F(ArchiveWriterTest, ProvenReadsEndInAProofThatRefusesAMovedOrSwappedRoot) {
    const std::string content = "stored copy";
    {
        ArchiveWriter writer(root, false, access);
        writer.write(bytesOf(content), "a/photo.jpg");
    }
    const fs::path moved = volumes.mountPoint("A") / "Moved";
    const std::string marker = test::readFile(folder / ArchiveRoot::markerName);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"renamed", [&] { fs::rename(folder, moved); }, [&] { fs::rename(moved, folder); }},
        {"swapped for a copy with the same marker",
         [&] {
             fs::rename(folder, moved);
             fs::create_directory(folder);
             std::ofstream(folder / ArchiveRoot::markerName) << marker;
         },
         [&] {
             fs::remove_all(folder);
             fs::rename(moved, folder);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveWriter reader = lease(true);
        reader.beginProvenReads();
        EXPECT_EQ(reader.fileSize("a/photo.jpg"), static_cast<int64_t>(content.size()));
        c.change();
        // The held folder still answers; the closing proof does not pass.
        EXPECT_EQ(reader.digest("a/photo.jpg").sha256, crypto::sha256Hex(content));
        // (Renamed, the bookmark finds no folder; swapped, the folder found
        // is another.)
        EXPECT_ANY_THROW(reader.endProvenReads());
        // Every read proves in full again.
        EXPECT_ANY_THROW(reader.fileSize("a/photo.jpg"));
        c.undo();
    }

    // Unchanged, the closing proof passes; a publish meanwhile proves in full.
    ArchiveWriter writer = lease(false);
    writer.beginProvenReads();
    EXPECT_EQ(textOf(writer.read("a/photo.jpg", 1024)), content);
    fs::rename(folder, moved);
    EXPECT_ANY_THROW(writer.write(bytesOf("x"), "b/new.bin"));
    fs::rename(moved, folder);
    EXPECT_NO_THROW(writer.endProvenReads());
    EXPECT_FALSE(fs::exists(folder / "b/new.bin"));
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

// Sizing many files walks to each folder once and holds it; what a held
// folder answered is trusted only if it is still the folder at its path when
// the proven reads end.
TEST_F(ArchiveWriterTest, ReadsFromHeldFoldersAreRefusedOnceAFolderMovedOrBecameALink) {
    constexpr int folders = 70; // more than are held at once
    {
        ArchiveWriter writer(root, false, access);
        for (int i = 0; i < folders; ++i)
            writer.write(bytesOf(std::string(static_cast<size_t>(i + 1), 'x')), "f" + std::to_string(i) + "/p.bin");
        writer.write(bytesOf("abc"), "a/b/c.bin");
    }
    ArchiveWriter reader = lease(true);
    reader.beginProvenReads();
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < folders; ++i) EXPECT_EQ(reader.fileSize("f" + std::to_string(i) + "/p.bin"), i + 1);
    EXPECT_NO_THROW(reader.endProvenReads());

    fs::create_directories(folder / "real/b");
    std::ofstream(folder / "real/b/c.bin") << "abc";
    const fs::path outside = volumes.mountPoint("A") / "outside";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"moved out of the drive", [&] { fs::rename(folder / "a", outside); }, [&] { fs::rename(outside, folder / "a"); }},
        {"replaced by a link to a copy",
         [&] {
             fs::rename(folder / "a/b", folder / "a/old");
             fs::create_directory_symlink(folder / "real/b", folder / "a/b");
         },
         [&] {
             fs::remove(folder / "a/b");
             fs::rename(folder / "a/old", folder / "a/b");
         }},
    };
    // A digest reads from the same held folders as a size.
    const std::pair<const char*, std::function<int64_t()>> reads[] = {
        {"size", [&] { return reader.fileSize("a/b/c.bin"); }},
        {"digest", [&] { return reader.digest("a/b/c.bin").byteSize; }},
    };
    for (const auto& [kind, readC] : reads)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind) + ", " + c.what);
            reader.beginProvenReads();
            EXPECT_EQ(readC(), 3);
            c.change();
            bool refused = false;
            try {
                readC();
            } catch (const std::exception&) {
                refused = true;
            }
            try {
                reader.endProvenReads();
            } catch (const std::exception&) {
                refused = true;
            }
            EXPECT_TRUE(refused);
            c.undo();
            // Nothing held is left over: the next proven reads pass.
            reader.beginProvenReads();
            EXPECT_EQ(readC(), 3);
            EXPECT_NO_THROW(reader.endProvenReads());
        }
}

// A check sizes or hashes one drive's files on several threads at once: each
// gets its own file's answer while folders are held, proven and let go
// around it.
TEST_F(ArchiveWriterTest, FilesReadOnSeveralThreadsAtOnceGetTheirOwnAnswers) {
    constexpr int folders = 150; // the held folders are let go twice over
    {
        ArchiveWriter writer(root, false, access);
        for (int i = 0; i < folders; ++i)
            writer.write(bytesOf(std::string(static_cast<size_t>(i + 1), 'x')), "f" + std::to_string(i) + "/p.bin");
    }
    ArchiveWriter reader = lease(true);
    reader.beginProvenReads();
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round)
                    for (int k = 0; k < folders; ++k) {
                        const int i = (k * 7 + t * 37) % folders;
                        const std::string name = "f" + std::to_string(i) + "/p.bin";
                        // Half the threads hash what the others size.
                        if (t % 2 == 0 ? reader.fileSize(name) != i + 1
                                       : reader.digest(name) !=
                                             ArchiveWriter::Published{
                                                 i + 1, crypto::sha256Hex(std::string(static_cast<size_t>(i + 1), 'x'))})
                            ++wrong;
                    }
            });
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_NO_THROW(reader.endProvenReads());
    // A folder moved after it was sized is still caught by the closing proof.
    reader.beginProvenReads();
    EXPECT_EQ(reader.fileSize("f3/p.bin"), 4);
    fs::rename(folder / "f3", folder / "g3");
    EXPECT_THROW(reader.endProvenReads(), ArchiveIdentityError);
}

// Held folders are proven a few dozen at a time while sizing goes on; a
// folder found moved then must still fail the closing proof, whichever call
// the failure reached first, or its sizes would count as proven.
TEST_F(ArchiveWriterTest, AFolderFoundMovedBetweenProofsFailsTheClosingProof) {
    constexpr int folders = 70; // more than are held at once
    {
        ArchiveWriter writer(root, false, access);
        for (int i = 0; i < folders; ++i) writer.write(bytesOf("x"), "f" + std::to_string(i) + "/p.bin");
    }
    ArchiveWriter reader = lease(true);
    reader.beginProvenReads();
    EXPECT_EQ(reader.fileSize("f0/p.bin"), 1);
    fs::rename(folder / "f0", volumes.mountPoint("A") / "outside");
    int refused = 0;
    for (int i = 1; i < folders; ++i) try {
            reader.fileSize("f" + std::to_string(i) + "/p.bin");
        } catch (const ArchiveIdentityError&) {
            ++refused;
        }
    EXPECT_LE(refused, 1);
    EXPECT_THROW(reader.endProvenReads(), ArchiveIdentityError);
    // The next proven reads start afresh.
    fs::rename(volumes.mountPoint("A") / "outside", folder / "f0");
    reader.beginProvenReads();
    EXPECT_EQ(reader.fileSize("f0/p.bin"), 1);
    EXPECT_NO_THROW(reader.endProvenReads());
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

/// A lease opened by a child process and held until the parent lets it go.
class LeaseInChild {
public:
    explicit LeaseInChild(const std::function<std::unique_ptr<ArchiveWriter>()>& open) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            std::unique_ptr<ArchiveWriter> lease;
            try {
                lease = open();
            } catch (...) {
            }
            const char status = lease ? 'y' : 'n';
            if (::write(ready[1], &status, 1) != 1) ::_exit(2);
            char go = 0;
            if (::read(release[0], &go, 1) < 0) ::_exit(3);  // returns when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char status = 0;
        EXPECT_EQ(::read(ready[0], &status, 1), 1);
        ::close(ready[0]);
        held_ = status == 'y';
    }
    ~LeaseInChild() { letGo(); }
    bool held() const { return held_; }
    void letGo() {
        if (pid_ <= 0) return;
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST_F(ArchiveWriterTest, LeaseMatrixWithinOneProcessAndAcrossTwo) {
    struct Case {
        bool firstShared;
        bool secondShared;
        bool conflict;
    };
    const Case cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
    enum class Lock { flock, networkShare };
    for (const Lock lock : {Lock::flock, Lock::networkShare}) {
        test::FaultInjectingFileSystem files(test::systemFiles());
        if (lock == Lock::networkShare) files.reportFileSystemType(0x6969);  // NFS
        const ArchiveRoot::Access leaseAccess{files, test::systemIdentifiers(), folders};
        auto open = [&](bool shared) { return std::make_unique<ArchiveWriter>(root, shared, leaseAccess); };
        for (const bool acrossProcesses : {false, true}) {
            for (const Case& c : cases) {
                const std::string label = std::string(lock == Lock::flock ? "flock" : "network share") +
                                          (acrossProcesses ? ", two processes, " : ", one process, ") +
                                          (c.firstShared ? "shared" : "exclusive") + " then " +
                                          (c.secondShared ? "shared" : "exclusive");
                auto second = [&] { open(c.secondShared)->validate(); };
                std::unique_ptr<ArchiveWriter> mine;
                std::optional<LeaseInChild> theirs;
                if (acrossProcesses) {
                    theirs.emplace([&] { return open(c.firstShared); });
                    ASSERT_TRUE(theirs->held()) << label;
                } else {
                    mine = open(c.firstShared);
                }
                EXPECT_EQ(archiveError(second), c.conflict ? std::optional(Kind::writerBusy) : std::nullopt) << label;
                if (theirs) theirs->letGo();
                mine.reset();
                EXPECT_EQ(archiveError(second), std::nullopt) << label << ", after the first ended";
            }
        }
        EXPECT_EQ(fs::is_regular_file(folder / ArchiveWriter::networkLockPath), lock == Lock::networkShare);
    }
    // A lease kept past its scope is ended: every use is `rootChanged`.
    ArchiveWriter ended(root, false, access);
    ended.end();
    EXPECT_EQ(archiveError([&] { ended.write(bytesOf("x"), "x"); }), Kind::rootChanged);
    EXPECT_EQ(archiveError([&] { ended.read("x", 1); }), Kind::rootChanged);
    EXPECT_EQ(archiveError([&] { ended.validate(); }), Kind::rootChanged);
    ended.end();
    // The root's own exclusive use and a reader lease exclude each other.
    ArchiveWriter reader(root, true, access);
    EXPECT_EQ(archiveError([&] { root.withWriter(access, [](const fs::path&) { ADD_FAILURE(); }); }),
              Kind::writerBusy);
}

TEST_F(ArchiveWriterTest, AReaderOnANetworkShareNeedsNoWriteAndARefusedLockFileIsItsOwnError) {
    withArchiveWriter(root, access, {}, [](ArchiveWriter& w) { w.write(bytesOf("kept"), "kept.txt"); });
    struct Case {
        const char* name;
        bool lockFileMade;      // a writer leased the share before
        bool readOnly;          // mounted read-only
        int refusal;            // errno of opening the lock file, or 0
        bool shared;
        std::optional<Kind> kind;
        int error;
    };
    const Case cases[] = {
        {"reader, read-only share with a lock file", true, true, 0, true, std::nullopt, 0},
        {"reader, read-only share never leased", false, true, 0, true, std::nullopt, 0},
        {"writer, read-only share", true, true, 0, false, std::nullopt, EROFS},
        {"reader, lock file refused", true, false, EACCES, true, std::nullopt, EACCES},
        {"writer, lock file refused", true, false, EACCES, false, std::nullopt, EACCES},
        {"reader, lock file unreadable", true, false, EIO, true, std::nullopt, EIO},
    };
    for (const Case& c : cases) {
        fs::remove_all(folder / ".pelorin" / "lease.lock");
        test::FaultInjectingFileSystem files(test::systemFiles());
        files.reportFileSystemType(0x6969);  // NFS
        const ArchiveRoot::Access share{files, test::systemIdentifiers(), folders};
        if (c.lockFileMade) ArchiveWriter(root, false, share).end();
        files.readOnlyVolume(c.readOnly);
        if (c.refusal)
            files.failCallOn(test::FaultInjectingFileSystem::Call::open, ArchiveWriter::networkLockPath, c.refusal);
        std::optional<Kind> kind;
        int error = 0;
        try {
            ArchiveWriter lease(root, c.shared, share);
            if (c.shared) {
                EXPECT_EQ(textOf(lease.read("kept.txt", 100)), "kept") << c.name;
            }
        } catch (const ArchiveIdentityError& e) {
            kind = e.kind();
        } catch (const FileSystemError& e) {
            error = e.code();
        }
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // Two readers of a read-only share, one in another process, still shut a
    // writer out of a share that becomes writable again.
    test::FaultInjectingFileSystem files(test::systemFiles());
    files.reportFileSystemType(0x6969);
    const ArchiveRoot::Access share{files, test::systemIdentifiers(), folders};
    files.readOnlyVolume(true);
    LeaseInChild theirs([&] { return std::make_unique<ArchiveWriter>(root, true, share); });
    ASSERT_TRUE(theirs.held());
    ArchiveWriter mine(root, true, share);
    files.readOnlyVolume(false);
    mine.end();
    EXPECT_EQ(archiveError([&] { ArchiveWriter(root, false, share).validate(); }), Kind::writerBusy);
}

/// Ways a file on the drive changes under a reader.
enum class Change { append, touch, chmod, replace };

void change(const fs::path& file, Change how) {
    switch (how) {
    case Change::append: std::ofstream(file, std::ios::app) << "more"; break;
    case Change::touch: {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        break;
    }
    case Change::chmod: fs::permissions(file, fs::perms::owner_read); break;
    case Change::replace: {
        const fs::path other = file.string() + ".new";
        std::ofstream(other) << test::readFile(file);
        fs::rename(other, file);
        break;
    }
    }
}

const char* name(Change how) {
    switch (how) {
    case Change::append: return "appended";
    case Change::touch: return "touched";
    case Change::chmod: return "chmodded";
    case Change::replace: return "replaced";
    }
    return "?";
}

TEST_F(ArchiveWriterTest, AFileChangedBetweenTwoReadsIsRefused) {
    const std::string content(300 * 1024, 'p');
    {
        ArchiveWriter writer(root, false, access);
        for (const Change how : {Change::append, Change::touch, Change::chmod, Change::replace})
            writer.write(bytesOf(content), std::string("handle/") + name(how));
    }
    // Through the verified handle: proven once, then every change is noticed
    // at the next read, even though the old descriptor still reads old bytes.
    for (const Change how : {Change::append, Change::touch, Change::chmod, Change::replace}) {
        const std::string path = std::string("handle/") + name(how);
        withArchiveReader(root, access, {}, [&](ArchiveWriter& reader) {
            EXPECT_EQ(archiveError([&] {
                          reader.withVerifiedResource(resource(path, content), [&](VerifiedArchiveResource& handle) {
                              EXPECT_EQ(handle.read(0, 16).size(), 16u);
                              change(folder / path, how);
                              handle.read(16, 16);
                          });
                      }),
                      Kind::rootChanged)
                << name(how);
        });
    }
    // Through the lease's whole-file reads: a change between two read calls.
    for (const Change how : {Change::append, Change::touch, Change::replace}) {
        for (const bool digest : {false, true}) {
            const std::string path = std::string("whole/") + name(how) + (digest ? "-digest" : "-read");
            withArchiveWriter(root, access, {}, [&](ArchiveWriter& w) { w.write(bytesOf(content), path); });
            test::FaultInjectingFileSystem files(test::systemFiles());
            ArchiveWriter reader(root, true, {files, test::systemIdentifiers(), folders});
            // The first read of the operation is the root proof's marker; the
            // second is of the file, opened by then.
            bool changed = false;
            int reads = 0;
            files.beforeEachCall([&](test::FaultInjectingFileSystem::Call call, int) {
                if (call == test::FaultInjectingFileSystem::Call::read && ++reads == 2) {
                    changed = true;
                    change(folder / path, how);
                }
            });
            const auto error = archiveError([&] {
                if (digest) reader.digest(path);
                else reader.read(path, ArchiveWriter::maxReadBytes);
            });
            EXPECT_TRUE(changed);
            EXPECT_EQ(error, Kind::rootChanged) << path;
        }
    }
}

TEST_F(ArchiveWriterTest, TheVerifiedHandleProvesItsRecordAndItsRanges) {
    const std::string content = "0123456789";
    withArchiveWriter(root, access, {}, [&](ArchiveWriter& w) {
        w.write(bytesOf(content), "r/file");
        w.write(bytesOf(""), "r/empty");
    });
    ArchiveWriter reader(root, true, access);
    auto open = [&](ResourceFile r) { reader.withVerifiedResource(r, [](auto&) {}); };
    auto upper = resource("r/file", content);
    std::transform(upper.sha256->begin(), upper.sha256->end(), upper.sha256->begin(), ::toupper);
    auto wrongSize = resource("r/file", content);
    wrongSize.byteSize = 9;
    auto wrongDigest = resource("r/file", content);
    wrongDigest.sha256 = crypto::sha256Hex(std::string("9876543210"));
    auto absolute = resource("/r/file", content);
    for (const auto& [label, record] : std::vector<std::pair<std::string, ResourceFile>>{
             {"empty file", resource("r/empty", "")},
             {"upper-case digest", upper},
             {"other size", wrongSize},
             {"other digest", wrongDigest},
             {"absolute path", absolute},
             {"no path", ResourceFile{}}})
        EXPECT_THROW(open(record), BackupChunkError) << label;
    EXPECT_EQ(archiveError([&] { open(resource("r/../r/file", content)); }), Kind::invalidIdentity);

    // The body finishes the handle early: the check after it fails the call.
    EXPECT_EQ(archiveError([&] { reader.withVerifiedResource(resource("r/file", content), [&](VerifiedArchiveResource& handle) {
        EXPECT_TRUE(handle.read(10, 0).empty());
        EXPECT_EQ(textOf(handle.read(3, 7)), "3456789");
        for (const auto& [offset, count] : std::vector<std::pair<int64_t, int64_t>>{
                 {10, 1}, {0, 11}, {-1, 1}, {0, -1}, {0, VerifiedArchiveResource::maxReadBytes + 1}})
            EXPECT_THROW(handle.read(offset, count), CatalogQueryError) << offset << "+" << count;
        handle.finish();
        handle.finish();
        EXPECT_EQ(archiveError([&] { handle.read(0, 1); }), Kind::rootChanged);
    }); }), Kind::rootChanged);
}

TEST_F(ArchiveWriterTest, AFullDriveAtAnyWriteOrSyncLeavesNothingAndSaysDriveFull) {
    const std::string content(3 * 1024 * 1024, 'f');
    using Call = test::FaultInjectingFileSystem::Call;
    int n = 0;
    // Each publish makes one new folder, whose name is synced into "full".
    fs::create_directories(folder / "full");
    for (const int error : {ENOSPC, EDQUOT}) {
        for (const Call call : {Call::write, Call::sync, Call::makeFolder}) {
            for (int nth = 1;; ++nth) {
                test::FaultInjectingFileSystem files(test::systemFiles());
                ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", {}});
                const int before = files.callCount(call);
                files.failCall(call, nth, error);
                const std::string path = "full/" + std::to_string(n++) + "/file";
                // The new folder's sync into its parent, three chunks (three
                // write calls), then the file's and the folder's syncs.
                int chunks = 0;
                try {
                    writer.publish(path, Policy::refuse, [&]() -> std::optional<std::span<const uint8_t>> {
                        if (chunks == 3) return std::nullopt;
                        return bytesOf(content).subspan(static_cast<size_t>(chunks++) * 1024 * 1024, 1024 * 1024);
                    });
                    EXPECT_EQ(files.callCount(call) - before, nth - 1) << "the fault was never reached";
                    break;  // past the last call of this kind
                } catch (const NativeStorageError& e) {
                    EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive"));
                } catch (const std::exception& e) {
                    ADD_FAILURE() << test::FaultInjectingFileSystem::name(call) << " " << nth << ": " << e.what();
                }
                const std::string label = std::string(test::FaultInjectingFileSystem::name(call)) + " " +
                                          std::to_string(nth) + ", errno " + std::to_string(error);
                // The folder's sync comes after the link: the whole file then
                // stands, and a later publish of the same bytes accepts it.
                const bool afterTheLink = call == Call::sync && nth == 3;
                EXPECT_EQ(fs::exists(folder / path), afterTheLink) << label;
                if (afterTheLink) {
                    EXPECT_EQ(test::readFile(folder / path), content.substr(0, 3 * 1024 * 1024)) << label;
                    EXPECT_EQ(writer.write(bytesOf(content), path, Policy::reuseIfIdentical).byteSize,
                              static_cast<int64_t>(content.size()));
                }
                EXPECT_TRUE(temporaries(folder).empty()) << label;
            }
        }
    }
}

TEST_F(ArchiveWriterTest, ACrashThatDropsUnsyncedDataLeavesTheWholeFileOrNone) {
    const std::string content(2 * 1024 * 1024 + 5, 'c');
    int calls = 0;
    // Every publish below makes one new folder beneath this one, so each
    // makes the same calls.
    fs::create_directories(folder / "crash");
    {
        test::FaultInjectingFileSystem files(test::systemFiles());
        ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders});
        const int before = files.callCount();
        writer.write(bytesOf(content), "crash/0/file");
        calls = files.callCount() - before;
    }
    for (int nth = 1; nth <= calls; ++nth) {
        const std::string path = "crash/" + std::to_string(nth) + "/file";
        test::FaultInjectingFileSystem files(test::systemFiles());
        {
            ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders});
            files.crashAtCall(nth);
            EXPECT_THROW(writer.write(bytesOf(content), path), test::SimulatedCrash) << nth;
        }
        files.dropUnsyncedData();
        if (fs::exists(folder / path)) {
            EXPECT_EQ(test::readFile(folder / path), content) << "crash at call " << nth;
        }
        // Whatever the crash left beside it is swept by the next publish there.
        ArchiveWriter writer(root, false, access);
        writer.write(bytesOf(content), path, Policy::reuseIfIdentical);
        EXPECT_TRUE(temporaries(folder).empty()) << nth;
    }
}

TEST_F(ArchiveWriterTest, FoldersMadeDurableSurviveAPowerCutWithTheFilesInThem) {
    test::FaultInjectingFileSystem files(test::systemFiles());
    files.skipRealSyncs(true);
    {
        ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders});
        fs::create_directories(folder / "kept");
        EXPECT_EQ(writer.makeFolderDurable("kept/x/y"), 2u);
        const int syncs = files.callCount(test::FaultInjectingFileSystem::Call::sync);
        EXPECT_EQ(writer.makeFolderDurable("kept/x/y"), 0u);
        EXPECT_EQ(files.callCount(test::FaultInjectingFileSystem::Call::sync), syncs) << "nothing new, nothing synced";
        writer.write(bytesOf("ledger"), "kept/x/y/file.json");
    }
    files.dropUnsyncedData();
    EXPECT_EQ(test::readFile(folder / "kept/x/y/file.json"), "ledger");

    // A link on the way is never followed, and a reader makes nothing.
    const fs::path elsewhere = volumes.mountPoint("A") / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_symlink(elsewhere, folder / "linked");
    {
        ArchiveWriter writer(root, false, access);
        EXPECT_EQ(fileError([&] { writer.makeFolderDurable("linked/x"); }), ENOTDIR);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    ArchiveWriter reader(root, true, access);
    EXPECT_EQ(archiveError([&] { reader.makeFolderDurable("new"); }), Kind::readOnlyLease);
    EXPECT_FALSE(fs::exists(folder / "new"));
}

TEST_F(ArchiveWriterTest, AFileOnlyCountsOnceTheFoldersMadeForItSurviveAPowerCut) {
    // Where each file and folder is synced on its own (a share, an unknown
    // file system), a folder made for a file is only there after a power cut
    // once the folder above it is synced too: without that, a receipt could
    // name a file whose folder is gone.
    for (const bool inBatch : {false, true}) {
        const std::string base = inBatch ? "batch" : "single";
        test::FaultInjectingFileSystem files(test::systemFiles());
        files.skipRealSyncs(true);
        files.reportFileSystemType(0x6969);  // NFS
        fs::create_directories(folder / base / "kept");
        {
            ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders});
            if (inBatch) writer.beginBatch();
            writer.write(bytesOf("deep"), base + "/kept/new/deeper/file");
            writer.write(bytesOf("beside"), base + "/kept/new/other/file");
            writer.write(bytesOf("shallow"), base + "/top/file");
            if (inBatch) {
                const ArchiveWriter::Committed committed = writer.commitBatch();
                EXPECT_FALSE(committed.error);
                EXPECT_EQ(committed.named, 3u);
                writer.endBatch();
            }
        }
        files.dropUnsyncedData();
        EXPECT_EQ(test::readFile(folder / base / "kept/new/deeper/file"), "deep") << base;
        EXPECT_EQ(test::readFile(folder / base / "kept/new/other/file"), "beside") << base;
        EXPECT_EQ(test::readFile(folder / base / "top/file"), "shallow") << base;
    }
}

TEST_F(ArchiveWriterTest, WithoutHardLinksAPublishStillNeverReplaces) {
    test::FaultInjectingFileSystem files(test::systemFiles());
    files.refuseLinks(true);
    ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders});
    const auto first = writer.write(bytesOf("first"), "fat/file", Policy::refuse);
    EXPECT_EQ(test::readFile(folder / "fat/file"), "first");
    EXPECT_EQ(fileError([&] { writer.write(bytesOf("other"), "fat/file", Policy::refuse); }), EEXIST);
    EXPECT_EQ(fileError([&] { writer.write(bytesOf("other"), "fat/file", Policy::reuseIfIdentical); }), EEXIST);
    EXPECT_EQ(writer.write(bytesOf("first"), "fat/file", Policy::reuseIfIdentical), first);
    EXPECT_EQ(test::readFile(folder / "fat/file"), "first");
    EXPECT_TRUE(temporaries(folder).empty());
}

TEST_F(ArchiveWriterTest, AChildKilledMidPublishNeverLeavesTheFinalNameAndItsLeftoverIsSwept) {
    const std::string chunk(256 * 1024, 'k');
    struct Case {
        const char* name;
        std::string path;
        int chunksBeforeKill;
        /// What comes next, with a lease of its own; afterwards no temporary file may be left.
        std::function<void(const std::string& path)> next;
    };
    const std::vector<Case> cases{
        {"a publish into the same folder", "killed/0/file", 1,
         [&](const std::string& path) {
             withArchiveWriter(root, access, {}, [&](ArchiveWriter& w) { w.write(bytesOf("after"), path); });
         }},
        {"in the root: any writer lease", "root-file", 1,
         [&](const std::string&) { ArchiveWriter(root, false, access).end(); }},
        {"a folder never published into again: its sweep", "killed/1/deep/file", 2,
         [&](const std::string&) {
             withArchiveWriter(root, access, {}, [&](ArchiveWriter& w) { EXPECT_EQ(w.sweepLeftovers("killed"), 1u); });
         }},
    };
    for (const Case& c : cases) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            try {
                ArchiveWriter writer(root, false, access);
                int given = 0;
                writer.publish(c.path, Policy::refuse, [&]() -> std::optional<std::span<const uint8_t>> {
                    // After some chunks are written, report and wait for the
                    // kill in the middle of the publish.
                    if (given == c.chunksBeforeKill) {
                        const char go = 'g';
                        if (::write(ready[1], &go, 1) != 1) ::_exit(2);
                        ::pause();
                    }
                    ++given;
                    return bytesOf(chunk);
                });
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char go = 0;
        ASSERT_EQ(::read(ready[0], &go, 1), 1) << c.name;
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << c.name;
        EXPECT_FALSE(fs::exists(folder / c.path)) << c.name;
        EXPECT_EQ(temporaries(folder).size(), 1u) << c.name;  // the killed publish's own
        // The lease died with the child.
        c.next(c.path);
        EXPECT_TRUE(temporaries(folder).empty()) << c.name;
    }
    // Readers sweep nothing, and a sweep stays beneath the root.
    ArchiveWriter reader(root, true, access);
    EXPECT_EQ(archiveError([&] { reader.sweepLeftovers("killed"); }), Kind::readOnlyLease);
    reader.end();
    ArchiveWriter writer(root, false, access);
    EXPECT_EQ(archiveError([&] { writer.sweepLeftovers("../outside"); }), Kind::invalidIdentity);
    EXPECT_EQ(writer.sweepLeftovers("never/made"), 0u);
}

TEST_F(ArchiveWriterTest, CopiesStreamAStableSourceAndRefuseAChangingOne) {
    test::TempDir staging;
    const fs::path source = staging.path() / "resource.jpg";
    const std::string content(3 * 1024 * 1024 + 17, 's');
    std::ofstream(source, std::ios::binary) << content;
    ArchiveWriter writer(root, false, access);
    EXPECT_EQ(writer.copyFile(source, "copies/ok.jpg", Policy::refuse),
              (ArchiveWriter::Published{static_cast<int64_t>(content.size()), crypto::sha256Hex(content)}));
    EXPECT_EQ(test::readFile(folder / "copies/ok.jpg"), content);

    fs::create_symlink(source, staging.path() / "link.jpg");
    EXPECT_EQ(fileError([&] { writer.copyFile(staging.path() / "link.jpg", "copies/link.jpg", Policy::refuse); }),
              ELOOP);
    EXPECT_EQ(archiveError([&] { writer.copyFile(staging.path(), "copies/dir.jpg", Policy::refuse); }),
              Kind::invalidIdentity);

    // Prepared from a folder the caller holds open, by the name in it: the
    // same checks, no path walked again.
    {
        const FileDescriptor held = test::systemFiles().openFolder(staging.path());
        writer.beginBatch();
        ArchiveWriter::Prepared prepared = writer.prepareCopy(held, "resource.jpg", "copies/held.jpg");
        EXPECT_EQ(writer.publishPrepared(std::move(prepared), Policy::refuse),
                  (ArchiveWriter::Published{static_cast<int64_t>(content.size()), crypto::sha256Hex(content)}));
        EXPECT_EQ(writer.commitBatch().named, 1u);
        EXPECT_EQ(fileError([&] { writer.prepareCopy(held, "link.jpg", "copies/held-link.jpg"); }), ELOOP);
        for (const char* refused : {"sub/resource.jpg", "..", ".", ""})
            EXPECT_EQ(archiveError([&] { writer.prepareCopy(held, refused, "copies/refused.jpg"); }),
                      Kind::invalidIdentity)
                << refused;
        // Read through the file the caller already opened: the same copy;
        // refused when the name no longer names that file at its end, or
        // when what was opened is no file.
        FileSystem& files = test::systemFiles();
        prepared = writer.prepareCopy(held, "resource.jpg", files.openBeneath(held.get(), "resource.jpg", O_RDONLY),
                                      "copies/opened.jpg");
        EXPECT_EQ(writer.publishPrepared(std::move(prepared), Policy::refuse),
                  (ArchiveWriter::Published{static_cast<int64_t>(content.size()), crypto::sha256Hex(content)}));
        EXPECT_EQ(writer.commitBatch().named, 1u);
        FileDescriptor replaced = files.openBeneath(held.get(), "resource.jpg", O_RDONLY);
        fs::rename(source, staging.path() / "before.jpg");
        std::ofstream(source, std::ios::binary) << content;
        EXPECT_EQ(archiveError([&] {
                      writer.prepareCopy(held, "resource.jpg", std::move(replaced), "copies/replaced.jpg");
                  }),
                  Kind::rootChanged);
        EXPECT_EQ(archiveError([&] {
                      writer.prepareCopy(held, "resource.jpg", files.openFolder(staging.path()), "copies/folder.jpg");
                  }),
                  Kind::invalidIdentity);
        writer.endBatch();
        EXPECT_EQ(test::readFile(folder / "copies/held.jpg"), content);
        EXPECT_EQ(test::readFile(folder / "copies/opened.jpg"), content);
        EXPECT_FALSE(fs::exists(folder / "copies/replaced.jpg"));
    }

    writer.end();
    // The source grows or is touched between two reads of the copy.
    for (const Change how : {Change::append, Change::touch}) {
        const std::string path = std::string("copies/") + name(how);
        test::FaultInjectingFileSystem files(test::systemFiles());
        ArchiveWriter faulty(root, false, {files, test::systemIdentifiers(), folders});
        int reads = 0;
        files.beforeEachCall([&](test::FaultInjectingFileSystem::Call call, int) {
            if (call == test::FaultInjectingFileSystem::Call::read && ++reads == 3) change(source, how);
        });
        EXPECT_EQ(archiveError([&] { faulty.copyFile(source, path, Policy::refuse); }), Kind::rootChanged)
            << name(how);
        EXPECT_FALSE(fs::exists(folder / path));
    }
    EXPECT_TRUE(temporaries(folder).empty());

    // Cancelled in the middle: stopped before the next write, nothing left.
    std::stop_source stop;
    test::FaultInjectingFileSystem files(test::systemFiles());
    files.beforeEachCall([&](test::FaultInjectingFileSystem::Call call, int) {
        if (call == test::FaultInjectingFileSystem::Call::write) stop.request_stop();
    });
    ArchiveWriter cancellable(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", stop.get_token()});
    EXPECT_THROW(cancellable.copyFile(source, "copies/cancelled.jpg", Policy::refuse), CancellationError);
    EXPECT_EQ(files.callCount(test::FaultInjectingFileSystem::Call::write), 1);
    EXPECT_FALSE(fs::exists(folder / "copies/cancelled.jpg"));
    EXPECT_TRUE(temporaries(folder).empty());
}


/// `text` as a one-piece source of bytes for `prepare`.
ArchiveWriter::NextBytes onePiece(const std::string& text) {
    return [&text, given = false]() mutable -> std::optional<std::span<const uint8_t>> {
        if (given) return std::nullopt;
        given = true;
        return crypto::bytesOf(text);
    };
}

TEST_F(ArchiveWriterTest, FilesPreparedOnManyThreadsArePublishedInTheOrderTheyAreHandedIn) {
    ArchiveWriter writer(root, false, access, {"Drive", {}});
    EXPECT_THROW(writer.prepare("outside/a", onePiece("x")), std::logic_error);
    writer.beginBatch();
    // Copied on threads of their own while the lease publishes one file the
    // usual way; nothing is named before the commit.
    constexpr int files = 8;
    std::vector<std::string> contents;
    for (int i = 0; i < files; ++i) contents.push_back("photo " + std::to_string(i) + std::string(100u * i, 'p'));
    std::vector<std::optional<ArchiveWriter::Prepared>> prepared(files);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < files; ++i)
            threads.emplace_back([&, i] {
                prepared[i] = writer.prepare("items/" + std::to_string(i) + "/photo.jpg", onePiece(contents[i]));
            });
        writer.write(bytesOf("beside them"), "items/plain.bin", Policy::refuse);
    }
    EXPECT_FALSE(fs::exists(folder / "items/0/photo.jpg"));
    EXPECT_EQ(temporaries(folder).size(), static_cast<size_t>(files + 1));
    for (int i = files - 1; i >= 1; --i) {  // handed in last first
        const ArchiveWriter::Published published = writer.publishPrepared(std::move(*prepared[i]), Policy::refuse);
        EXPECT_EQ(published.sha256, crypto::sha256Hex(contents[i]));
    }
    EXPECT_EQ(writer.uncommitted(), static_cast<size_t>(files));
    // One more copy is made but never handed in: it leaves nothing.
    prepared[0].reset();
    const ArchiveWriter::Committed committed = writer.commitBatch();
    EXPECT_FALSE(committed.error);
    EXPECT_EQ(committed.named, static_cast<size_t>(files));
    for (int i = 1; i < files; ++i)
        EXPECT_EQ(test::readFile(folder / ("items/" + std::to_string(i) + "/photo.jpg")), contents[i]);
    EXPECT_FALSE(fs::exists(folder / "items/0/photo.jpg"));
    EXPECT_TRUE(temporaries(folder).empty());

    // A taken name is decided when the copy is handed in, as a publish
    // decides it; no copy stays behind either way.
    struct Case {
        std::string name;
        std::string content;
        Policy policy;
        bool reused;
    };
    const std::vector<Case> cases{
        {"same bytes, reuse", contents[1], Policy::reuseIfIdentical, true},
        {"same bytes, refuse", contents[1], Policy::refuse, false},
        {"other bytes, reuse", "other", Policy::reuseIfIdentical, false},
    };
    for (const Case& c : cases) {
        ArchiveWriter::Prepared again = writer.prepare("items/1/photo.jpg", onePiece(c.content));
        if (c.reused)
            EXPECT_EQ(writer.publishPrepared(std::move(again), c.policy).sha256, crypto::sha256Hex(contents[1]))
                << c.name;
        else
            EXPECT_EQ(fileError([&] { writer.publishPrepared(std::move(again), c.policy); }), EEXIST) << c.name;
        EXPECT_EQ(test::readFile(folder / "items/1/photo.jpg"), contents[1]) << c.name;
        EXPECT_TRUE(temporaries(folder).empty()) << c.name;
    }

    // A name free when the copy was made but taken before it is handed in
    // (a commit of the batch named another copy there) is decided by the
    // next commit, under the same policy; no copy stays behind either way.
    int late = 0;
    for (const Case& c : cases) {
        const std::string path = "late/" + std::to_string(late++) + "/photo.jpg";
        ArchiveWriter::Prepared early = writer.prepare(path, onePiece(c.content));
        writer.publishPrepared(writer.prepare(path, onePiece(contents[1])), Policy::refuse);
        ASSERT_EQ(writer.commitBatch().named, 1u) << c.name;
        EXPECT_EQ(writer.publishPrepared(std::move(early), c.policy).sha256, crypto::sha256Hex(c.content)) << c.name;
        const ArchiveWriter::Committed committed = writer.commitBatch();
        if (c.reused) {
            EXPECT_FALSE(committed.error) << c.name;
            EXPECT_EQ(committed.named, 1u) << c.name;
        } else {
            EXPECT_EQ(fileError([&] { std::rethrow_exception(committed.error); }), EEXIST) << c.name;
            EXPECT_EQ(committed.named, 0u) << c.name;
        }
        EXPECT_EQ(test::readFile(folder / path), contents[1]) << c.name;
        EXPECT_TRUE(temporaries(folder).empty()) << c.name;
    }

    // A copy belongs to its batch.
    ArchiveWriter::Prepared stale = writer.prepare("items/9/photo.jpg", onePiece(contents[2]));
    writer.endBatch();
    writer.beginBatch();
    EXPECT_THROW(writer.publishPrepared(std::move(stale), Policy::refuse), std::logic_error);
    writer.endBatch();
    EXPECT_TRUE(temporaries(folder).empty());
}

// Each file of a chunk lies in folders of its own beneath folders they all
// share: the shared ones are made and looked at once per batch, and a folder
// of the way that moves meanwhile, or a link in its place, never takes a
// file outside the root.
TEST_F(ArchiveWriterTest, FoldersABatchSharesAreMadeOnceAndNeverLeadOutsideTheRoot) {
    using Call = test::FaultInjectingFileSystem::Call;
    test::FaultInjectingFileSystem files(test::systemFiles());
    ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", {}});
    const auto pathOf = [](int i, const std::string& name) {
        return "resources/chunk/" + std::to_string(i) + "/0/Library/2023/2023-01-0" + std::to_string(i) + "/" + name;
    };
    constexpr int n = 6;
    const auto publishAll = [&](const std::string& name) {
        writer.beginBatch();
        files.resetCounts();
        for (int i = 0; i < n; ++i)
            writer.publishPrepared(writer.prepare(pathOf(i, name), onePiece(name + std::to_string(i))),
                                   Policy::refuse);
        const int made = files.callCount(Call::makeFolder);
        EXPECT_FALSE(writer.commitBatch().error);
        writer.endBatch();
        return made;
    };
    // "resources" and "chunk" once, then five folders of each file's own.
    EXPECT_EQ(publishAll("photo.jpg"), 2 + 5 * n);
    // Beside files already there: one look at the way, then one open.
    EXPECT_EQ(publishAll("photo.xmp"), n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(test::readFile(folder / pathOf(i, "photo.jpg")), "photo.jpg" + std::to_string(i));
        EXPECT_EQ(test::readFile(folder / pathOf(i, "photo.xmp")), "photo.xmp" + std::to_string(i));
    }

    test::TempDir outside;
    writer.beginBatch();
    writer.publishPrepared(writer.prepare("links/a/1/photo.jpg", onePiece("one")), Policy::refuse);
    fs::rename(folder / "links/a", folder / "links/moved");
    fs::create_symlink(outside.path(), folder / "links/a");
    try {
        writer.publishPrepared(writer.prepare("links/a/2/photo.jpg", onePiece("two")), Policy::refuse);
    } catch (const std::exception&) {
        // Refused at once is as good as refused by the commit.
    }
    const ArchiveWriter::Committed committed = writer.commitBatch();
    EXPECT_EQ(committed.named, 0u);
    // The moved folder is not at its path any more (the link there is no folder).
    ASSERT_TRUE(committed.error);
    EXPECT_EQ(fileError([&] { std::rethrow_exception(committed.error); }), ENOTDIR);
    EXPECT_FALSE(fs::exists(folder / "links/moved/1/photo.jpg"));
    writer.endBatch();
    // A batch that finds the link on its way refuses it as a folder.
    writer.beginBatch();
    EXPECT_EQ(fileError([&] { writer.prepare("links/a/3/photo.jpg", onePiece("three")); }), ENOTDIR);
    writer.endBatch();
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_TRUE(temporaries(folder).empty());
}

/// Every entry beneath `folder` that is not a folder.
std::vector<std::string> filesBeneath(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (!e.is_directory() || e.is_symlink()) found.push_back(e.path().string());
    return found;
}

// Sidecars go beside files an earlier batch left, each in a way of folders
// that is all there already: the batch keeps the folders it found on the
// way and walks on from them. One of them replaced under the run must not
// take the files of the members after it to where it went, or to where a
// link leads.
TEST_F(ArchiveWriterTest, AFolderFoundOnTheWayAndReplacedMidBatchTakesNoFileAway) {
    const auto pathOf = [](int i) { return "resources/chunk/" + std::to_string(i) + "/0/Library/photo.xmp"; };
    test::TempDir outside;
    const struct {
        const char* name;
        std::function<void()> replace;
        std::function<void()> restore;
    } cases[] = {
        {"a new folder in its place",
         [&] {
             fs::rename(folder / "resources/chunk", folder / "resources/moved");
             fs::create_directories(folder / "resources/chunk/3/0/Library");
         },
         [&] {
             fs::remove_all(folder / "resources/chunk");
             fs::rename(folder / "resources/moved", folder / "resources/chunk");
         }},
        {"a link in its place",
         [&] {
             fs::rename(folder / "resources/chunk", folder / "resources/moved");
             fs::create_directories(outside.path() / "3/0/Library");
             fs::create_directory_symlink(outside.path(), folder / "resources/chunk");
         },
         [&] {
             fs::remove(folder / "resources/chunk");
             fs::remove_all(outside.path() / "3");
             fs::rename(folder / "resources/moved", folder / "resources/chunk");
         }},
    };
    for (int i = 0; i < 4; ++i) fs::create_directories((folder / pathOf(i)).parent_path());
    ArchiveWriter writer(root, false, access, {"Drive", {}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writer.beginBatch();
        for (int i = 0; i < 3; ++i)
            writer.publishPrepared(writer.prepare(pathOf(i), onePiece("early")), Policy::refuse);
        c.replace();
        try {
            writer.publishPrepared(writer.prepare(pathOf(3), onePiece("late")), Policy::refuse);
        } catch (const std::exception&) {
            // Refused at once is as good as refused by the commit.
        }
        const ArchiveWriter::Committed committed = writer.commitBatch();
        EXPECT_TRUE(committed.error);
        EXPECT_EQ(committed.named, 0u);
        writer.endBatch();
        // Not a file anywhere, where the folders went included (a folder
        // made on the way may stay, empty, as a crash would leave it).
        EXPECT_EQ(filesBeneath(outside.path()), std::vector<std::string>{});
        c.restore();
        EXPECT_EQ(filesBeneath(folder / "resources"), std::vector<std::string>{});
    }
    // The next batch walks the way afresh.
    writer.beginBatch();
    for (int i = 0; i < 4; ++i) writer.publishPrepared(writer.prepare(pathOf(i), onePiece("again")), Policy::refuse);
    EXPECT_FALSE(writer.commitBatch().error);
    writer.endBatch();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(test::readFile(folder / pathOf(i)), "again") << i;
}

// A commit's syncs do not hold up the copies of the next files.
TEST_F(ArchiveWriterTest, FilesArePreparedWhileACommitSyncs) {
    using Call = test::FaultInjectingFileSystem::Call;
    test::FaultInjectingFileSystem files(test::systemFiles());
    ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", {}});
    writer.beginBatch();
    writer.publishPrepared(writer.prepare("slow/1/photo.jpg", onePiece("one")), Policy::refuse);
    std::promise<void> prepared;
    std::shared_future<void> preparedMeanwhile = prepared.get_future().share();
    const std::thread::id committer = std::this_thread::get_id();
    std::atomic<bool> waited{false};
    std::atomic<bool> overlapped{false};
    files.beforeEachCall([&, preparedMeanwhile](Call call, int) {
        if (call != Call::sync || std::this_thread::get_id() != committer || waited.exchange(true)) return;
        overlapped = preparedMeanwhile.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    std::optional<ArchiveWriter::Prepared> next;
    std::thread other([&] {
        while (!waited) std::this_thread::yield();
        next = writer.prepare("slow/2/photo.jpg", onePiece("two"));
        prepared.set_value();
    });
    const ArchiveWriter::Committed committed = writer.commitBatch();
    other.join();
    files.beforeEachCall({});
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(committed.named, 1u);
    writer.publishPrepared(std::move(*next), Policy::refuse);
    EXPECT_EQ(writer.commitBatch().named, 1u);
    writer.endBatch();
    EXPECT_EQ(test::readFile(folder / "slow/2/photo.jpg"), "two");
}

// One thread goes on publishing while another commits the publishes cut off
// before: the commit names exactly the cut's files, and those published
// meanwhile wait for a later commit.
TEST_F(ArchiveWriterTest, ACommitNamesExactlyItsCutWhileTheBatchGoesOnPublishing) {
    using Call = test::FaultInjectingFileSystem::Call;
    test::FaultInjectingFileSystem files(test::systemFiles());
    ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", {}});
    writer.beginBatch();
    const auto publish = [&](const std::string& path) {
        writer.publishPrepared(writer.prepare(path, onePiece(path)), Policy::refuse);
    };
    publish("cut/1/photo.jpg");
    publish("cut/2/photo.jpg");
    ArchiveWriter::Cut cut = writer.cutBatch();
    EXPECT_EQ(cut.size(), 2u);
    EXPECT_EQ(writer.uncommitted(), 0u);
    publish("after/1/photo.jpg");

    const std::thread::id publisher = std::this_thread::get_id();
    std::promise<void> published;
    std::shared_future<void> publishedMeanwhile = published.get_future().share();
    std::atomic<bool> syncing{false};
    std::atomic<bool> overlapped{false};
    files.beforeEachCall([&, publishedMeanwhile](Call call, int) {
        if (call != Call::sync || std::this_thread::get_id() == publisher || syncing.exchange(true)) return;
        overlapped = publishedMeanwhile.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    std::future<ArchiveWriter::Committed> committing =
        std::async(std::launch::async, [&] { return writer.commit(std::move(cut)); });
    while (!syncing) std::this_thread::yield();
    publish("after/2/photo.jpg");
    published.set_value();
    const ArchiveWriter::Committed committed = committing.get();
    files.beforeEachCall({});
    EXPECT_TRUE(overlapped);
    EXPECT_FALSE(committed.error);
    EXPECT_EQ(committed.named, 2u);
    for (const char* path : {"cut/1/photo.jpg", "cut/2/photo.jpg"}) EXPECT_EQ(test::readFile(folder / path), path);
    for (const char* path : {"after/1/photo.jpg", "after/2/photo.jpg"}) EXPECT_FALSE(fs::exists(folder / path));
    EXPECT_EQ(writer.uncommitted(), 2u);
    EXPECT_EQ(writer.commitBatch().named, 2u);
    writer.endBatch();
    for (const char* path : {"after/1/photo.jpg", "after/2/photo.jpg"}) EXPECT_EQ(test::readFile(folder / path), path);
    EXPECT_TRUE(temporaries(folder).empty());
}

// A cut is committed in its turn, in its batch, or not at all: whatever
// else becomes of it names none of its files and leaves none of them behind.
TEST_F(ArchiveWriterTest, ACutNotCommittedInItsTurnNamesNothingAndLeavesNothing) {
    struct Case {
        const char* name;
        /// What becomes of the cut of "late/photo.jpg", and what its
        /// commit, if any, meets.
        std::function<void(ArchiveWriter&, ArchiveWriter::Cut)> fate;
    };
    const auto committedAfter = [](const std::function<void(ArchiveWriter&)>& meanwhile) {
        return [meanwhile](ArchiveWriter& writer, ArchiveWriter::Cut cut) {
            meanwhile(writer);
            EXPECT_THROW(writer.commit(std::move(cut)), std::logic_error);
        };
    };
    const std::vector<Case> cases{
        {"let go", [](ArchiveWriter&, ArchiveWriter::Cut) {}},
        {"committed after its batch ended", committedAfter([](ArchiveWriter& writer) { writer.endBatch(); })},
        {"committed in the next batch", committedAfter([](ArchiveWriter& writer) {
             writer.endBatch();
             writer.beginBatch();
         })},
        {"committed after a later cut", committedAfter([](ArchiveWriter& writer) {
             writer.publishPrepared(writer.prepare("later/photo.jpg", onePiece(std::string("later"))),
                                    Policy::refuse);
             EXPECT_EQ(writer.commit(writer.cutBatch()).named, 1u);
         })},
        {"committed after a commit of the whole batch", committedAfter([](ArchiveWriter& writer) {
             EXPECT_EQ(writer.commitBatch().named, 0u);
         })},
        {"committed after the lease ended",
         [](ArchiveWriter& writer, ArchiveWriter::Cut cut) {
             writer.end();
             EXPECT_EQ(archiveError([&] { writer.commit(std::move(cut)); }), Kind::rootChanged);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder / "late");
        fs::remove_all(folder / "later");
        ArchiveWriter writer(root, false, access, {"Drive", {}});
        writer.beginBatch();
        const std::string content = "late";
        writer.publishPrepared(writer.prepare("late/photo.jpg", onePiece(content)), Policy::refuse);
        c.fate(writer, writer.cutBatch());
        EXPECT_FALSE(fs::exists(folder / "late/photo.jpg"));
        EXPECT_TRUE(temporaries(folder).empty());
        writer.end();
    }

    // Outside a batch a cut holds nothing, and its commit does nothing.
    ArchiveWriter writer(root, false, access, {"Drive", {}});
    ArchiveWriter::Cut empty = writer.cutBatch();
    EXPECT_EQ(empty.size(), 0u);
    const ArchiveWriter::Committed committed = writer.commit(std::move(empty));
    EXPECT_EQ(committed.named, 0u);
    EXPECT_FALSE(committed.error);
}

// Workers on paths that share new folders make each of them once, and where
// each folder is synced on its own (a share) a file only counts once every
// folder made on its way survives a power cut, whichever worker made it.
TEST_F(ArchiveWriterTest, WorkersSharingNewFoldersMakeEachOnceAndEveryOneSurvivesAPowerCut) {
    using Call = test::FaultInjectingFileSystem::Call;
    for (const bool wholeDrive : {false, true}) {
        const std::string base = wholeDrive ? "local" : "share";
        test::FaultInjectingFileSystem files(test::systemFiles());
        files.skipRealSyncs(true);
        if (!wholeDrive) files.reportFileSystemType(0x6969);  // NFS
        constexpr int workers = 8;
        constexpr int each = 6;
        // Every file shares its first folders with all the others, its
        // middle ones with a third of them, and a few share their last one.
        const auto pathOf = [&](int w, int i) {
            return base + "/chunk/" + std::to_string((w * each + i) % 3) + "/Library/" +
                   std::to_string((w * each + i) % 5) + "/photo-" + std::to_string(w) + "-" + std::to_string(i);
        };
        std::set<std::string> made{base, base + "/chunk"};
        for (int w = 0; w < workers; ++w)
            for (int i = 0; i < each; ++i) {
                const std::string path = pathOf(w, i);
                for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
                    made.insert(path.substr(0, slash));
            }
        {
            ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", {}});
            writer.beginBatch();
            files.resetCounts();
            std::vector<std::vector<std::optional<ArchiveWriter::Prepared>>> prepared(workers);
            for (auto& mine : prepared) mine.resize(each);
            {
                std::vector<std::jthread> threads;
                for (int w = 0; w < workers; ++w)
                    threads.emplace_back([&, w] {
                        for (int i = 0; i < each; ++i)
                            prepared[w][i] = writer.prepare(pathOf(w, i), onePiece(pathOf(w, i)));
                    });
            }
            EXPECT_EQ(files.callCount(Call::makeFolder), static_cast<int>(made.size())) << base;
            for (auto& mine : prepared)
                for (auto& one : mine) writer.publishPrepared(std::move(*one), Policy::refuse);
            const ArchiveWriter::Committed committed = writer.commitBatch();
            EXPECT_FALSE(committed.error) << base;
            EXPECT_EQ(committed.named, static_cast<std::size_t>(workers * each)) << base;
            writer.endBatch();
        }
        files.dropUnsyncedData();
        for (int w = 0; w < workers; ++w)
            for (int i = 0; i < each; ++i) EXPECT_EQ(test::readFile(folder / pathOf(w, i)), pathOf(w, i)) << base;
    }
    EXPECT_TRUE(temporaries(folder).empty());
}

// A worker whose folder is slow to make (a sync on a slow drive) does not
// hold up the workers on other paths, nor is a worker on the same path let
// in before the folder is there.
TEST_F(ArchiveWriterTest, AFolderSlowToMakeHoldsUpOnlyTheWorkersThatNeedIt) {
    using Call = test::FaultInjectingFileSystem::Call;
    test::FaultInjectingFileSystem files(test::systemFiles());
    files.reportFileSystemType(0x6969);  // NFS: each made folder synced into the one above
    ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", {}});
    writer.beginBatch();
    std::promise<void> otherDone;
    std::shared_future<void> otherPrepared = otherDone.get_future().share();
    std::atomic<std::thread::id> slowThread{};
    std::atomic<bool> slowWaiting{false};
    std::atomic<bool> overlapped{false};
    files.beforeEachCall([&, otherPrepared](Call call, int) {
        if (call != Call::sync || std::this_thread::get_id() != slowThread.load() || slowWaiting.exchange(true)) return;
        overlapped = otherPrepared.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    std::optional<ArchiveWriter::Prepared> slow;
    std::optional<ArchiveWriter::Prepared> sameWay;
    std::thread slowWorker([&] {
        slowThread = std::this_thread::get_id();
        slow = writer.prepare("slow/new/photo.jpg", onePiece("slow"));
    });
    while (!slowWaiting) std::this_thread::yield();
    // Waits for the slow worker's folders, then finds them there.
    std::thread sameWayWorker([&] { sameWay = writer.prepare("slow/new/photo.xmp", onePiece("same way")); });
    std::optional<ArchiveWriter::Prepared> other = writer.prepare("other/photo.jpg", onePiece("other"));
    otherDone.set_value();
    slowWorker.join();
    sameWayWorker.join();
    files.beforeEachCall({});
    EXPECT_TRUE(overlapped);
    writer.publishPrepared(std::move(*slow), Policy::refuse);
    writer.publishPrepared(std::move(*sameWay), Policy::refuse);
    writer.publishPrepared(std::move(*other), Policy::refuse);
    EXPECT_EQ(writer.commitBatch().named, 3u);
    writer.endBatch();
    EXPECT_EQ(test::readFile(folder / "slow/new/photo.xmp"), "same way");
    EXPECT_EQ(test::readFile(folder / "other/photo.jpg"), "other");
}

// A batch over a chunk of thousands of items, each in folders of its own,
// keeps a bounded number of folders open.
TEST_F(ArchiveWriterTest, ALongBatchOfFoldersOfTheirOwnKeepsFewFoldersOpen) {
    const auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    ArchiveWriter writer(root, false, access, {"Drive", {}});
    writer.beginBatch();
    const auto before = openDescriptors();
    auto most = before;
    constexpr int items = 600;
    for (int i = 0; i < items; ++i) {
        const std::string path = "resources/chunk/" + std::to_string(i) + "/0/photo.jpg";
        writer.publishPrepared(writer.prepare(path, onePiece(path)), Policy::refuse);
        if (i % 50 == 49) {
            EXPECT_FALSE(writer.commitBatch().error);
            most = std::max(most, openDescriptors());
        }
    }
    writer.endBatch();
    EXPECT_LT(most - before, 400) << "folders held open at once";
    EXPECT_EQ(test::readFile(folder / "resources/chunk/599/0/photo.jpg"), "resources/chunk/599/0/photo.jpg");
}

TEST_F(ArchiveWriterTest, APreparedCopyOnAFullDriveSaysDriveFullAndLeavesNothing) {
    test::FaultInjectingFileSystem files(test::systemFiles());
    ArchiveWriter writer(root, false, {files, test::systemIdentifiers(), folders}, {"Drive", {}});
    writer.beginBatch();
    files.failCall(test::FaultInjectingFileSystem::Call::write, 1, ENOSPC);
    try {
        writer.prepare("full/photo.jpg", onePiece("bytes"));
        ADD_FAILURE() << "the full drive was not met";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive"));
    }
    writer.endBatch();
    EXPECT_TRUE(temporaries(folder).empty());
    EXPECT_FALSE(fs::exists(folder / "full/photo.jpg"));
}

} // namespace
} // namespace pelorin
