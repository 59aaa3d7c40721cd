/*
 * Checks that file writes are all or nothing, and that publishing and moving never overwrite what
 * holds a name. The basic tests run on the system's file calls. The fault tests put a wrapper in
 * front of them that fails a chosen call, simulates a crash or refuses hard links, while setup and
 * checks bypass it. For the writers, a clean run is counted first and then repeated with the fault
 * at each call in turn.
 */
#include "Platform/Files/FileWrites.h"

#include "FaultInjectingFileSystem.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/TemporaryNames.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace pelorin;
using Call = test::FaultInjectingFileSystem::Call;

namespace {

std::span<const uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Directory iteration has no fixed order; sorting lets the tests compare whole lists.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FileWritesTest : public ::testing::Test {
protected:
    test::TempDir dir;
    FileSystem& files = test::systemFiles();
    IdentifierSource& ids = test::systemIdentifiers();
    // Must stay last, since opening the folder needs both `files` and `dir` to be initialised.
    FileDescriptor folder = files.openFolder(dir.path());
};

TEST_F(FileWritesTest, PublishesOnceAndNeverReplaces) {
    publishNewFile(files, ids, folder.get(), "marker.json", bytes("first"));
    EXPECT_EQ(test::readFile(dir.path() / "marker.json"), "first");
    EXPECT_EQ(fs::status(dir.path() / "marker.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    try {
        publishNewFile(files, ids, folder.get(), "marker.json", bytes("second"));
        ADD_FAILURE() << "replaced";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(dir.path() / "marker.json"), "first");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"marker.json"}); // no temporary file left behind
}

TEST_F(FileWritesTest, TheStepBeforeNamingSeesTheSyncedFileAndCanStillCallItOff) {
    // It runs once the bytes are durable and before the name exists; a
    // refusal there leaves neither the name nor the temporary file.
    bool ran = false;
    auto check = [&](bool refuse) {
        // `refuse` is captured by value because the parameter is gone by the time the returned
        // function runs; the other captures outlive the call.
        return [&, refuse] {
            ran = true;
            EXPECT_FALSE(fs::exists(dir.path() / "record.json"));
            EXPECT_EQ(entries(dir.path()).size(), 1u);  // the temporary file, filled
            if (refuse) throw std::runtime_error("the folder moved");
        };
    };
    auto fill = [&](const FileDescriptor& file) { files.write(file, bytes("whole")); };
    // The step's own exception must come through unchanged, not wrapped as a FileSystemError.
    EXPECT_THROW(publishNewFile(files, ids, folder.get(), "record.json", fill, check(true)), std::runtime_error);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(entries(dir.path()).empty());
    // Cleared so that the second publication has to prove by itself that the step ran.
    ran = false;
    publishNewFile(files, ids, folder.get(), "record.json", fill, check(false));
    EXPECT_TRUE(ran);
    EXPECT_EQ(test::readFile(dir.path() / "record.json"), "whole");
}

TEST_F(FileWritesTest, ALinkOrFolderUnderTheNameIsNeverWrittenThrough) {
    const fs::path target = dir.path() / "target";
    std::ofstream(target) << "kept";
    fs::create_symlink(target, dir.path() / "link");
    fs::create_directory(dir.path() / "folder");
    // Besides names already taken, this covers names that are not a single plain entry: empty, the
    // dot names, and a path leading through the link.
    for (const char* name : {"link", "folder", "", ".", "..", "link/x"})
        EXPECT_THROW(publishNewFile(files, ids, folder.get(), name, bytes("x")), FileSystemError) << name;
    EXPECT_EQ(test::readFile(target), "kept");
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"folder", "link", "target"}));
}

TEST_F(FileWritesTest, SweepRemovesOurTemporaryFilesAndNothingElse) {
    // Two names come from the generators; the literal one shows that an id in lower-case hex is
    // recognised too.
    const std::vector<std::string> ours = {TemporaryNames::forWrite(ids), TemporaryNames::forDownload(ids),
                                           ".pelorin-write-0000abcd-0000-4000-8000-00000000000a"};
    // Near misses: the prefix with no id or a malformed one, a marker sharing part of the prefix,
    // a partial name without an id, and one with a further extension.
    const std::vector<std::string> others = {".pelorin-write-", ".pelorin-write-x", ".pelorin-archive.json",
                                             "a.partial", ".0000ABCD-0000-4000-8000-00000000000A.partial.jpg",
                                             "photo.jpg"};
    for (const auto& name : ours) std::ofstream(dir.path() / name) << "left";
    for (const auto& name : others) std::ofstream(dir.path() / name) << "kept";
    fs::create_directory(dir.path() / TemporaryNames::forWrite(ids)); // a folder under such a name is not ours
    // The returned number counts files removed, so the folder with a matching name must not be
    // included.
    EXPECT_EQ(sweepTemporaryFiles(files, folder.get()), ours.size());
    for (const auto& name : ours) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    // The extra one is that folder.
    EXPECT_EQ(entries(dir.path()).size(), others.size() + 1);
}

// The writers whose result must be all or nothing, each run against a file
// that already holds the old state.
struct Writer {
    const char* name;
    std::function<void(FileSystem&, IdentifierSource&, int folder)> write;
    bool replaces; ///< the old file is replaced; otherwise the new name must not exist
};

const std::string kOld = R"({"version":1})";
const std::string kNew = R"({"version":2,"items":["a","b","c"]})";

// Both writers aim `kNew` at state.json, so one set of checks serves them; `replaces` says whether
// the old content is an allowed result.
std::vector<Writer> writers() {
    return {
        {"replace JSON", [](FileSystem& f, IdentifierSource& i, int d) {
             replaceFileAtomically(f, i, d, "state.json", bytes(kNew), 0644);
         }, true},
        {"publish marker", [](FileSystem& f, IdentifierSource& i, int d) {
             publishNewFile(f, i, d, "state.json", bytes(kNew));
         }, false},
    };
}

class FaultTest : public FileWritesTest {
protected:
    // Passes calls on to the real file system. The fixture's `files` stays free of faults for
    // sweeping.
    test::FaultInjectingFileSystem faulty{files};

    // Goes round the wrapper, so restoring the starting state neither adds to the call counts nor
    // sets off a fault.
    void prepare(const Writer& w) {
        fs::remove(dir.path() / "state.json");
        if (w.replaces) std::ofstream(dir.path() / "state.json", std::ios::binary) << kOld;
    }
    // The count tells the loops how far to go. The run itself changes state.json, so callers must
    // prepare again before their first faulty run.
    int callsOfACleanRun(const Writer& w) {
        prepare(w);
        faulty.resetCounts();
        w.write(faulty, ids, folder.get());
        return faulty.callCount();
    }
    /// The file holds the old state or the whole new one, and the sweep
    /// leaves nothing but the file.
    void expectOldOrNew(const Writer& w, const std::string& label) {
        // Leftover temporary files are tolerated up to here, since a crashed writer cannot clean
        // up; what matters is that the sweep recognises them.
        sweepTemporaryFiles(files, folder.get());
        const fs::path path = dir.path() / "state.json";
        if (fs::exists(path)) {
            const std::string now = test::readFile(path);
            // Partial content fails for both writers. For the publishing one `kOld` is wrong as
            // well, because no file existed before.
            EXPECT_TRUE(now == kNew || (w.replaces && now == kOld)) << label << ": " << now;
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state.json"}) << label;
        } else {
            EXPECT_FALSE(w.replaces) << label << ": the old file is gone";
            EXPECT_TRUE(entries(dir.path()).empty()) << label;
        }
    }
};

TEST_F(FaultTest, AFullDriveAtAnyCallLeavesTheOldStateOrTheWholeNewFile) {
    for (const Writer& w : writers()) {
        const int calls = callsOfACleanRun(w);
        // Guards against a hollow test: were the writer's calls not counted, the loop below would
        // hardly run and still pass.
        ASSERT_GT(calls, 3) << w.name;
        for (const int error : {ENOSPC, EDQUOT, EIO}) {
            // Call numbers start at 1, and nullopt counts calls of any kind. If a clean run made 5
            // calls, the three errors would give 15 runs for that writer.
            for (int n = 1; n <= calls; ++n) {
                const std::string label = std::string(w.name) + " failing call " + std::to_string(n) + " with " +
                                          std::to_string(error);
                prepare(w);
                faulty.failCall(std::nullopt, n, error);
                // The write may also return normally, so no exception is demanded; if one comes,
                // it must carry the injected code. ENOSPC and EDQUOT count as a full drive, EIO
                // does not.
                try {
                    w.write(faulty, ids, folder.get());
                } catch (const FileSystemError& e) {
                    EXPECT_EQ(e.code(), error) << label;
                    EXPECT_EQ(e.isDriveFull(), error != EIO) << label;
                }
                expectOldOrNew(w, label);
            }
        }
    }
}

TEST_F(FaultTest, ACrashAtAnyCallThatDropsUnsyncedDataLeavesTheOldStateOrTheWholeNewFile) {
    for (const Writer& w : writers()) {
        const int calls = callsOfACleanRun(w);
        // The extra round lies beyond the last call, so the write finishes and the data loss comes
        // afterwards. It shows that a finished write has synced what it needs.
        for (int n = 1; n <= calls + 1; ++n) {
            const std::string label = std::string(w.name) + " crashing at call " + std::to_string(n);
            prepare(w);
            faulty.crashAtCall(n);
            try {
                w.write(faulty, ids, folder.get());
            } catch (const test::SimulatedCrash&) {
            }
            // Must come before the check: until the unsynced data is dropped, the file would read
            // back whole even if a sync were absent.
            faulty.dropUnsyncedData();
            expectOldOrNew(w, label);
        }
    }
}

TEST_F(FaultTest, WithoutHardLinksPublishingRenamesExclusivelyAndStillNeverReplaces) {
    faulty.refuseLinks(true);
    publishNewFile(faulty, ids, folder.get(), "marker.json", bytes("first"));
    EXPECT_EQ(test::readFile(dir.path() / "marker.json"), "first");
    // With links refused, a single rename gives the file its name, and the second attempt must
    // still end in EEXIST.
    EXPECT_EQ(faulty.callCount(Call::rename), 1);
    try {
        publishNewFile(faulty, ids, folder.get(), "marker.json", bytes("second"));
        ADD_FAILURE() << "replaced";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(dir.path() / "marker.json"), "first");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"marker.json"});
}

TEST_F(FaultTest, AFileChangedBetweenTwoCallsIsNotTakenForTheNewOne) {
    // Another writer appends to the temporary file after it was written and
    // before it is published: the sync sees the change, and the published file
    // holds what is on disk, which the hook shows is what a later reader gets.
    faulty.beforeEachCall([&](Call call, int) {
        // Acting just before a sync puts the change between writing and naming, so "first" becomes
        // "first+". The name test in the loop confines the append to temporary files.
        if (call != Call::sync) return;
        for (const auto& name : entries(dir.path()))
            if (TemporaryNames::isTemporary(name)) std::ofstream(dir.path() / name, std::ios::app) << "+";
    });
    publishNewFile(faulty, ids, folder.get(), "marker.json", bytes("first"));
    EXPECT_EQ(test::readFile(dir.path() / "marker.json"), "first+");
}

// Moving a file aside must never destroy what already has the target name,
// whether the file system takes the no-replace rename or only links.
TEST_F(FaultTest, AMoveNeverReplacesAndUndoesItsOwnLinkWhenItCannotFinish) {
    struct Case {
        const char* label;
        std::function<void()> arrange; ///< faults for this case
        // When true, aside/photo.jpg already exists with the content "earlier".
        bool targetTaken;
        int error;       ///< 0: the move succeeds
        int linkCalls;   ///< the fallback ran when 1
    };
    // EINVAL from the rename means the no-replace flag is not supported, and the move falls back
    // to linking the new name and removing the old. EEXIST and EXDEV are final answers, so those
    // rows expect no link call.
    const Case cases[] = {
        {"renamed", [] {}, false, 0, 0},
        {"renamed, target taken", [] {}, true, EEXIST, 0},
        {"flag refused: linked and removed", [&] { faulty.failCall(Call::rename, 1, EINVAL); }, false, 0, 1},
        {"flag refused, target taken", [&] { faulty.failCall(Call::rename, 1, EINVAL); }, true, EEXIST, 1},
        {"flag refused, removal fails",
         [&] {
             faulty.failCall(Call::rename, 1, EINVAL);
             // Fails the first removal, that of the source after the link was made. The move must
             // then take back its link with a further removal, which succeeds.
             faulty.failCall(Call::remove, 1, EIO);
         },
         false, EIO, 1},
        {"flag and links refused",
         [&] {
             faulty.failCall(Call::rename, 1, EINVAL);
             // The refused link still counts as one link call, and the error reported is the
             // rename's EINVAL.
             faulty.refuseLinks(true);
         },
         false, EINVAL, 1},
        {"other rename failure is not retried", [&] { faulty.failCall(Call::rename, 1, EXDEV); }, false, EXDEV, 0},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir.path() / "aside");
        fs::remove(dir.path() / "photo.jpg");
        fs::create_directory(dir.path() / "aside");
        std::ofstream(dir.path() / "photo.jpg", std::ios::binary) << "photo";
        if (c.targetTaken) std::ofstream(dir.path() / "aside/photo.jpg", std::ios::binary) << "earlier";
        // The wrapper is shared by the cases, so refusal and counts from the previous one are
        // cleared before `arrange` sets new faults.
        faulty.refuseLinks(false);
        faulty.resetCounts();
        c.arrange();
        // Stays 0 when nothing is thrown, matching the table's value for success.
        int error = 0;
        try {
            moveWithoutReplacing(faulty, folder.get(), "photo.jpg", "aside/photo.jpg");
        } catch (const FileSystemError& e) {
            error = e.code();
        }
        EXPECT_EQ(error, c.error) << c.label;
        EXPECT_EQ(faulty.callCount(Call::link), c.linkCalls) << c.label;
        if (c.error == 0) {
            EXPECT_FALSE(fs::exists(dir.path() / "photo.jpg")) << c.label;
            EXPECT_EQ(test::readFile(dir.path() / "aside/photo.jpg"), "photo") << c.label;
            // A count of 2 would mean the fallback left the photo under a second name.
            EXPECT_EQ(fs::hard_link_count(dir.path() / "aside/photo.jpg"), 1u) << c.label;
        } else {
            EXPECT_EQ(test::readFile(dir.path() / "photo.jpg"), "photo") << c.label;
            // Here a count of 1 shows that a link made before the failure was taken back.
            EXPECT_EQ(fs::hard_link_count(dir.path() / "photo.jpg"), 1u) << c.label;
            // After a failure the target folder holds the earlier file if there was one, and
            // otherwise nothing.
            EXPECT_EQ(entries(dir.path() / "aside"),
                      c.targetTaken ? std::vector<std::string>{"photo.jpg"} : std::vector<std::string>{})
                << c.label;
            if (c.targetTaken) {
                EXPECT_EQ(test::readFile(dir.path() / "aside/photo.jpg"), "earlier") << c.label;
            }
        }
    }
    faulty.refuseLinks(false);
}

} // namespace
