// A backup killed outright (power cut, crash) at any moment must resume to the
// very drive an uninterrupted run leaves: the same stored files with the same
// bytes, and no half-written file left behind.

#include "ChildProcessSupport.h"
#include "ExecutionTestSupport.h"

#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/TemporaryNames.h"
#include "Platform/Time/WallClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

/// One drive holding an archive for the shared library and destination, its
/// archive catalog kept in a file so a fresh process can open it.
struct KilledDrive {
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    fs::path folder = volumes.mountPoint("A") / "Backups";
    test::TempDir state;
    fs::path catalogFile = state.path() / "archive.sqlite";
    ArchiveRoot root;

    KilledDrive(const UUID& library, const UUID& destination, const BackupChunk& chunk) {
        fs::create_directories(folder);
        fs::create_directories(state.path() / "staging");
        root = ArchiveRoot::registerFolder(folder, ArchiveIdentity{library, destination}, access);
        Catalog catalog(test::systemFiles(), catalogFile);
        test::bindArchiveCatalog(catalog, root);
        catalog.saveChunk(chunk);
    }

    /// Runs (or resumes) the chunk with everything opened afresh; `started`
    /// runs once the run is about to copy.
    BackupChunk::State run(ChunkResourceSource& source, const UUID& chunkID, const std::function<void()>& started) {
        Catalog catalog(test::systemFiles(), catalogFile);
        // A killed run leaves its chunk running, and only such a chunk is
        // resumed; a run that ended before its kill left nothing to resume.
        const BackupChunk::State before = catalog.chunk(chunkID)->state();
        if (before == BackupChunk::State::complete) return before;
        started();
        const ScriptedWallClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(2500)));
        test::runAsPlanRun({catalog, root, access, source, "Library", state.path() / "staging", clock}, chunkID,
                           before == BackupChunk::State::running);
        return catalog.chunk(chunkID)->state();
    }

    /// Every regular file on the drive by relative path, with its SHA-256.
    /// The metadata snapshot is named with a new identifier on every run, so
    /// its name is compared without it; the manifest (which names the snapshot
    /// and is named by the revision that completed) only by being there.
    std::map<std::string, std::string> contents() const {
        static const std::regex snapshotName("source-metadata-[0-9A-F-]{36}\\.json$");
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (!entry.is_regular_file()) continue;
            const std::string relative = fs::relative(entry.path(), folder).string();
            const std::string key = std::regex_replace(relative, snapshotName, "source-metadata-<id>.json");
            if (relative.starts_with("chunks/"))
                files["chunks/<completed revision>.json"] = "manifest"; // interruptions add revisions
            else
                files[key] = crypto::sha256HexOfFile(entry.path());
        }
        return files;
    }

    /// The stored resources the catalog receipted, by asset and index.
    std::map<std::string, std::pair<std::string, std::string>> receipted(const UUID& chunkID) const {
        Catalog catalog(test::systemFiles(), catalogFile);
        std::map<std::string, std::pair<std::string, std::string>> out;
        const BackupChunk done = *catalog.chunk(chunkID);
        for (const auto& [id, receipt] : done.receipts())
            for (size_t j = 0; j < receipt.resources.size(); ++j)
                out[id + " " + std::to_string(j)] = {receipt.resources[j].relativePath.value_or("-"),
                                                     receipt.resources[j].sha256.value_or("-")};
        return out;
    }
};

bool isTemporaryName(const std::string& relative) {
    const std::string name = fs::path(relative).filename().string();
    return name.starts_with(TemporaryNames::writePrefix) || name.ends_with(TemporaryNames::partialSuffix);
}

TEST(BackupKilledMidRun, EveryResumedRunLeavesTheDriveAnUninterruptedRunLeaves) {
    const UUID library = test::randomUUID();
    const UUID destination = test::randomUUID();
    test::TempDir pictures;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), library, pictures.path(), 10, 1, 1);
    source.makeLivePhoto(source.allRecords().front().id);
    const BackupChunk chunk(library, destination, "Everything", BackupSelection::all(), source.allRecords(),
                            Date(1000), test::identifiers);

    KilledDrive reference(library, destination, chunk);
    ASSERT_EQ(reference.run(source, chunk.id(), [] {}), BackupChunk::State::complete);
    const auto expectedFiles = reference.contents();
    const auto expectedReceipts = reference.receipted(chunk.id());
    ASSERT_GE(expectedReceipts.size(), 13u);  // every item, the live photo's movie among them

    // The run's length as a child runs it: a forked child can run several
    // times faster than the first run in this process (under a sanitizer
    // above all), which would put most moments after its end.
    KilledDrive timed(library, destination, chunk);
    const test::ChildEnd whole = test::killAfter(
        [&](const std::function<void()>& began) { timed.run(source, chunk.id(), began); }, std::chrono::minutes(10));
    ASSERT_TRUE(whole.started && !whole.killed && whole.exitCode == 0);

    // Moments spread over the whole run, the same on every machine run.
    std::mt19937 random(15);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole.ran).count();
    std::uniform_int_distribution<long> moment(0, span);
    // A child's length varies from run to run, so a moment may still fall
    // after its end. Keep drawing (up to twelve) until three runs were really
    // cut short.
    int killed = 0;
    for (int attempt = 0; attempt < 12 && (attempt < 6 || killed < 3); ++attempt) {
        const std::chrono::microseconds delay(moment(random));
        KilledDrive drive(library, destination, chunk);
        const test::ChildEnd end = test::killAfter(
            [&](const std::function<void()>& began) { drive.run(source, chunk.id(), began); }, delay);
        ASSERT_TRUE(end.started) << "attempt " << attempt;
        if (end.killed)
            ++killed;
        else
            EXPECT_EQ(end.exitCode, 0) << "attempt " << attempt;

        EXPECT_EQ(drive.run(source, chunk.id(), [] {}), BackupChunk::State::complete) << "after " << delay.count();
        EXPECT_EQ(drive.receipted(chunk.id()), expectedReceipts) << "after " << delay.count();
        const auto files = drive.contents();
        for (const auto& [path, digest] : files) EXPECT_FALSE(isTemporaryName(path)) << path;
        EXPECT_EQ(files, expectedFiles) << "after " << delay.count();
    }
    EXPECT_GE(killed, 3);  // most moments fall inside the run
}

} // namespace
} // namespace pelorin
