/*
 * Runs chunks against real folders on disk and compares what two places say afterwards: the
 * catalog's record and the files on the drive. A run copies each item, verifies it, adds its
 * receipt to the chunk, captures the metadata, checks the stored files once more and then writes
 * one manifest named after the final revision. The tests disturb single steps of that path,
 * through a file system that injects faults or by changing files directly, and check which error
 * comes out and what state is left. The second fixture starts from a finished manifest and puts
 * the catalog back to an earlier revision, to test how a lost completion is recovered.
 */
#include "ExecutionTestSupport.h"
#include "FaultInjectingFileSystem.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "Platform/Files/FileSystemError.h"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using State = BackupChunk::State;
using Code = BackupChunkError::Code;

// Holds one archive with its catalog, source and staging folder. A has two resources and the
// others one each, so the tests cover items with more than one file.
class ArchivedRunTest : public ::testing::Test {
protected:
    test::ArchiveRun r;

    void SetUp() override {
        r.source.add("A", 100, {"alpha bytes", "alpha alternate"});
        r.source.add("B", 200, {"bravo bytes"});
        r.source.add("C", 300, {"charlie bytes"});
    }

    // The path is built from the id and revision of the record passed in, so pass the stored chunk
    // and not the planned one, whose revision is older.
    std::string manifestText(const BackupChunk& c) {
        return test::readFile(r.folder / ArchiveExecution::manifestPath(c.id(), c.revision()));
    }
};

// The manifest appears with the completion and no revision before it leaves a file. Its text must
// equal the encoded catalog record byte for byte, which lets either side be checked against the
// other.
TEST_F(ArchivedRunTest, ACompletedChunkLeavesExactlyOneManifestEqualToTheCatalogRecord) {
    const BackupChunk planned = r.plan({"A", "B", "C"});
    r.run(planned.id());
    const BackupChunk done = r.stored(planned.id());
    ASSERT_EQ(done.state(), State::complete);
    // A chunk completed with a metadata receipt has schema version 2. Completing it with a bare
    // path gives version 1, as a repair test further down shows.
    EXPECT_EQ(done.schemaVersion(), 2);
    // start, three receipts, completion
    EXPECT_EQ(done.revision(), 5);
    EXPECT_EQ(test::namesIn(r.folder / "chunks" / planned.id().uuidString()), std::vector<std::string>{"5.json"});
    EXPECT_EQ(manifestText(done), JSONEncoder::pelorin().encode(done));
    // The size limit depends on the member count, hence the 3 for three items.
    EXPECT_EQ(ArchiveExecution::loadChunk(r.root, done.id(), done.revision(), BackupChunk::maximumManifestBytes(3),
                                          r.access, {}),
              done);
    for (const auto& [id, receipt] : done.receipts())
        for (const auto& f : receipt.resources)
            EXPECT_EQ(test::readFile(r.folder / *f.relativePath).size(), static_cast<size_t>(*f.byteSize));

    // A second publish of the same revision is refused and leaves the file.
    const std::string before = manifestText(done);
    try {
        r.withWriter([&](ArchiveWriter& w) {
            w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("x"), 1),
                    ArchiveExecution::manifestPath(done.id(), done.revision()));
        });
        ADD_FAILURE() << "republished";
    } catch (const FileSystemError& e) {
        // Writing under a name that exists is refused rather than replacing it, so a published
        // manifest cannot be overwritten by a later write.
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(manifestText(done), before);
}

// Four calls in which the root, library, catalog and chunk do not fit together. Each must end in
// the same mismatch error, and the planned chunk must be unchanged at the end.
TEST_F(ArchivedRunTest, AdmissionRefusesEverythingThatDoesNotBelongTogetherBeforeTouchingTheChunk) {
    const BackupChunk planned = r.plan({"A"});
    Catalog unbound;
    unbound.saveChunk(planned);
    ArchiveExecution unboundRun(unbound, r.access, test::executorCore(unbound));

    Catalog replaced;  // the registered folder has the same identity but another inode
    ArchiveRoot copy = r.root;
    // The marker's identity still matches and just the inode differs, which is how a folder copied
    // together with its marker looks.
    copy.inode += 1;
    test::bindArchiveCatalog(replaced, copy);
    replaced.saveChunk(planned);
    ArchiveExecution replacedRun(replaced, r.access, test::executorCore(replaced));

    // The steps passed in do nothing, since admission should end the call before any is reached.
    // The ids and root are captured by value because the cases are called later, from the loop;
    // the execution is captured by reference and has to outlive them.
    const auto noSteps = [](ArchiveExecution& e, const UUID& id, const UUID& library, const ArchiveRoot& root) {
        return [&e, id, library, root] {
            e.runArchived(
                id, library, root, false, [](const std::set<std::string>&) { return std::vector<AssetRecord>{}; },
                [](const std::set<std::string>&, ArchiveWriter&, const ArchiveExecution::ItemsExported&) {},
                [](ArchiveWriter&) { return std::string("x"); }, {});
        };
    };
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases{
        {"root of another library", noSteps(r.execution, planned.id(), test::randomUUID(), r.root)},
        {"catalog without identity", noSteps(unboundRun, planned.id(), r.library, r.root)},
        {"chunk missing", noSteps(r.execution, test::randomUUID(), r.library, r.root)},
        {"folder replaced by a copy", noSteps(replacedRun, planned.id(), r.library, r.root)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::archiveError(c.call), ArchiveIdentityError::Kind::mismatch) << c.name;
    }
    // Compares the whole record, so a changed state or a raised revision would show.
    EXPECT_EQ(r.stored(planned.id()), planned);
}

// The run is tried inside the callback, while the outer writer still holds the drive. It must fail
// at once as busy and not start the chunk.
TEST_F(ArchivedRunTest, ASecondWriterOnTheDestinationIsBusy) {
    const BackupChunk planned = r.plan({"A"});
    r.withWriter([&](ArchiveWriter&) {
        EXPECT_EQ(test::archiveError([&] { r.run(planned.id()); }), ArchiveIdentityError::Kind::writerBusy);
    });
    EXPECT_EQ(r.stored(planned.id()), planned);
}

// The file of B changes between being stored and being proved. The chunk must fail at that item,
// keep what was proved before it and leave the short file as the failure rather than copy B again.
TEST_F(ArchivedRunTest, AStoredFileThatNoLongerProvesFailsTheChunkAndIsNotRepaired) {
    const BackupChunk planned = r.plan({"A", "B", "C"});
    // B's file is cut short right after its name appears on the drive.
    test::ArchiveRun& run = r;
    test::FaultInjectingFileSystem files(test::systemFiles());
    const ArchiveRoot::Access access{files, run.access.identifiers, run.access.folders};
    std::optional<fs::path> bFile;
    // Runs before each call that reaches the wrapped file system, so the cut happens at the first
    // call after B's file exists. The file goes from the 11 bytes of "bravo bytes" to 3. Clearing
    // bFile makes this happen once. The resize goes through the standard library and not through
    // the wrapper, so it does not trigger the hook again.
    files.beforeEachCall([&](test::FaultInjectingFileSystem::Call, int) {
        if (bFile && fs::exists(*bFile)) {
            fs::resize_file(*bFile, 3);
            bFile.reset();
        }
    });
    // Built with the wrapping access; the fixture's own execution would bypass the hook.
    ArchiveExecution execution(run.catalog, access, test::executorCore(run.catalog));
    ChunkResourceCoordinator truncating(run.catalog, execution, access,
                                        test::stagingExporter([&](const std::string& path) {
                                            // Items and resources are numbered from 0 in the path,
                                            // so /1/0/ is the first resource of the second item,
                                            // which is B. The path is noted while B is being
                                            // exported, before the file has its final name.
                                            if (path.find("/1/0/") != std::string::npos) bFile = run.folder / path;
                                        }));
    const auto call = [&] {
        truncating.runResources(planned.id(), r.root, r.source, r.staging.path(), false,
                                [](ArchiveWriter&) { return std::string("unused"); }, {});
    };
    EXPECT_EQ(test::chunkError(call), Code::incomplete);
    const BackupChunk after = r.stored(planned.id());
    EXPECT_EQ(after.state(), State::failed);
    // A was proven before B failed and keeps its receipt; B and C get none.
    ASSERT_EQ(after.receipts().size(), 1u);
    EXPECT_TRUE(after.receipts().contains("A"));
}

// However the work is split among threads, the reported error must belong to the lowest spoilt
// index. Each case is run over the same 64 files, which are put back in order after it.
TEST_F(ArchivedRunTest, TheCheckOfManyStoredFilesMeetsTheFirstFaultInOrder) {
    // Enough files for the check to run on several threads; each case spoils
    // some of them, and the error must be the one a check of the files one
    // by one would meet first.
    constexpr int count = 64;
    std::vector<AssetRecord> intact;
    r.withWriter([&](ArchiveWriter& w) {
        for (int i = 0; i < count; ++i) {
            // Each file has its own content and length: file 0 is 13 bytes and file 63 is 14 + 63
            // * 37 = 2345. A mix-up between two files would therefore fail on size as well as on
            // hash.
            const std::string bytes = "stored file " + std::to_string(i) + std::string(static_cast<size_t>(i * 37), 'x');
            const std::string path = "resources/check/" + std::to_string(i) + ".bin";
            w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), path);
            AssetRecord record;
            record.id = "item" + std::to_string(i);
            // Given as empty objects rather than left out, so that a record whose hash is removed
            // below differs from an intact one in that point alone.
            record.photoKitMetadata = MetadataValue::object({});
            ResourceFile file;
            file.relativePath = path;
            file.byteSize = static_cast<int64_t>(bytes.size());
            file.sha256 = crypto::sha256Hex(bytes);
            file.embeddedMetadata = MetadataValue::object({});
            record.resources.push_back(file);
            intact.push_back(record);
        }
    });
    enum class Fault { changedByte, missing, unproven };
    struct Case {
        const char* name;
        std::vector<std::pair<int, Fault>> faults;
        std::optional<Code> chunkError; // else ENOENT, unless nothing is spoilt
    };
    // The first listed fault is the one that must be reported. With 12 missing and 40 changed the
    // answer is ENOENT, and with 5 changed and 50 missing it is incomplete, even if a thread meets
    // the later one sooner.
    const std::vector<Case> cases{
        {"all intact", {}, std::nullopt},
        {"one byte changed, size kept", {{37, Fault::changedByte}}, Code::incomplete},
        {"the last file changed", {{count - 1, Fault::changedByte}}, Code::incomplete},
        {"a missing file before a changed one", {{12, Fault::missing}, {40, Fault::changedByte}}, std::nullopt},
        {"a changed file before a missing one", {{5, Fault::changedByte}, {50, Fault::missing}}, Code::incomplete},
        {"a record without proof before a missing file", {{20, Fault::unproven}, {45, Fault::missing}},
         Code::incomplete},
        {"a missing file before a record without proof", {{3, Fault::missing}, {30, Fault::unproven}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so a hash removed for one case is present again in the next.
        std::vector<AssetRecord> records = intact;
        std::vector<fs::path> moved;
        for (const auto& [index, fault] : c.faults) {
            const fs::path file = r.folder / *intact[static_cast<size_t>(index)].resources[0].relativePath;
            if (fault == Fault::changedByte) {
                std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
                // Offset 2 is the o of "stored", which the repair further down writes back.
                bytes.seekp(2);
                bytes.put('#');
            } else if (fault == Fault::missing) {
                // The suffix is added to a temporary copy of the path, so file keeps the original
                // name for the way back.
                fs::rename(file, fs::path(file) += ".away");
                moved.push_back(file);
            } else {
                // The file on the drive stays intact here; it is the record that no longer says
                // what to check it against.
                records[static_cast<size_t>(index)].resources[0].sha256.reset();
            }
        }
        std::optional<int> fileErrno;
        std::optional<Code> chunkError;
        // The two error types are kept apart: a file that does not match or has no proof is a
        // chunk error, while a file that cannot be opened is the file layer's error with its
        // errno.
        try {
            r.withWriter([&](ArchiveWriter& w) { verifyArchivedRecords(records, w); });
        } catch (const BackupChunkError& e) {
            chunkError = e.code();
        } catch (const FileSystemError& e) {
            fileErrno = e.code();
        }
        const bool spoilt = !c.faults.empty();
        EXPECT_EQ(chunkError, c.chunkError) << c.name;
        // ENOENT is expected just when something is spoilt and no chunk error is. With everything
        // intact both values must be empty.
        EXPECT_EQ(fileErrno, spoilt && !c.chunkError ? std::optional<int>(ENOENT) : std::nullopt) << c.name;
        // Undoes the faults on the drive, since the next case expects intact files. Removed hashes
        // need no repair because they were taken from the copy.
        for (const auto& [index, fault] : c.faults) {
            if (fault != Fault::changedByte) continue;
            const fs::path file = r.folder / *intact[static_cast<size_t>(index)].resources[0].relativePath;
            std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
            bytes.seekp(2);
            bytes.put('o');
        }
        for (const fs::path& file : moved) fs::rename(fs::path(file) += ".away", file);
    }

    // A stop asked for while the files are checked ends the check.
    std::stop_source stop;
    EXPECT_THROW(withArchiveWriter(r.root, r.access, ArchiveWriter::Options{"Drive", stop.get_token()},
                                   [&](ArchiveWriter& w) {
                                       // Asked for after the writer is open, so the cancellation
                                       // comes from the check and not from opening the drive. The
                                       // files are intact again, so no other error can come first.
                                       stop.request_stop();
                                       verifyArchivedRecords(intact, w);
                                   }),
                 CancellationError);
}

// Receipts do not replace the last check of the files. The damage is done at two moments: between
// a failed run and its repetition, and inside one run after verification. In both, the chunk must
// fail, keep its three receipts and publish no manifest.
TEST_F(ArchivedRunTest, AReceiptedFileSpoiltBeforeTheCompletionFailsTheChunkWithoutAManifest) {
    // B's stored file gets another byte of the same size: only its hash tells.
    const auto spoilB = [&](const BackupChunk& chunk) {
        // Takes the stored chunk, because the path is read from B's receipt, which the planned
        // chunk does not have.
        const fs::path file = r.folder / *chunk.receipts().at("B").resources.at(0).relativePath;
        std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
        // Nothing is sought first, so the first byte is replaced: "bravo bytes" becomes "#ravo
        // bytes", still 11 bytes long.
        bytes.put('#');
    };
    const auto capture = [&](const UUID& id, const std::function<void()>& before) {
        // The real capture step is built here for the given chunk and then kept in the returned
        // closure. It runs after the hook, so a failure later in the run comes from the hook's
        // change and not from a missing capture.
        const ArchiveExecution::CaptureStep real = test::sidecarCapture(r.catalog, id, "Library", Date(2500), {});
        return [before, real](ArchiveWriter& w) {
            before();
            return real(w);
        };
    };
    for (const bool earlierRun : {true, false}) {
        const BackupChunk planned = r.plan({"A", "B", "C"});
        if (earlierRun) {
            // Every item receipted by a run that failed afterwards; the next
            // run copies nothing again but still checks every stored file.
            const auto failingCapture = [](ArchiveWriter&) -> std::string { throw std::runtime_error("capture"); };
            // The failing capture comes after the copying, so this run leaves three receipts and a
            // failed chunk behind, which is the state the next run starts from.
            EXPECT_THROW(r.coordinator.runResources(planned.id(), r.root, r.source, r.staging.path(), false,
                                                    failingCapture, {}),
                         std::runtime_error);
            spoilB(r.stored(planned.id()));
            const auto call = [&] {
                r.coordinator.runResources(planned.id(), r.root, r.source, r.staging.path(), false,
                                           capture(planned.id(), [] {}), {});
            };
            EXPECT_EQ(test::chunkError(call), Code::incomplete);
        } else {
            // Spoilt after the verify step read it, before the completion.
            const auto call = [&] {
                // The chunk is read again inside the hook, when the receipts of this run exist.
                r.coordinator.runResources(planned.id(), r.root, r.source, r.staging.path(), false,
                                           capture(planned.id(), [&] { spoilB(r.stored(planned.id())); }), {});
            };
            EXPECT_EQ(test::chunkError(call), Code::incomplete);
        }
        const BackupChunk after = r.stored(planned.id());
        EXPECT_EQ(after.state(), State::failed) << earlierRun;
        EXPECT_EQ(after.receipts().size(), 3u) << earlierRun;
        const fs::path manifests = r.folder / "chunks" / planned.id().uuidString();
        // A manifest folder that was never created and one that is empty both count as no
        // manifest.
        EXPECT_TRUE(!fs::exists(manifests) || test::namesIn(manifests).empty()) << earlierRun;
    }
}

// The catalog knows a title and keywords for A before the run, and the source's own record goes
// through the run without them. What the merge keeps must then be the same in the receipt, the
// catalog and the sidecar on the drive.
TEST_F(ArchivedRunTest, WhatTheScanMergeKeptIsWhatIsStoredAndReceipted) {
    AssetRecord earlier = r.source.record("A");
    earlier.title = "Harbour at dawn";
    earlier.keywords = {"boats"};
    // Stored before planning, so the earlier title and keywords are in the catalog when the run
    // merges its scan.
    r.catalog.upsert({earlier});
    const BackupChunk planned = r.plan({"A"});
    r.run(planned.id());
    const BackupChunk done = r.stored(planned.id());
    EXPECT_EQ(done.receipts().at("A").title, std::optional<std::string>("Harbour at dawn"));
    EXPECT_EQ(done.receipts().at("A").keywords, std::vector<std::string>{"boats"});
    EXPECT_EQ(r.catalog.asset("A")->title, std::optional<std::string>("Harbour at dawn"));
    // and the item's sidecar says so too
    const std::string sidecar = test::readFile(r.folder / LibraryLayout::sidecarPath(
                                                              *done.receipts().at("A").resources[0].relativePath, "json"));
    EXPECT_NE(sidecar.find("Harbour at dawn"), std::string::npos);
}

// Compares the asset rows, the job states and the search index with the receipts after one run. B
// starts out with a row of its own, so its case shows an existing row being updated and not
// doubled.
TEST_F(ArchivedRunTest, AfterARunTheCatalogHoldsEveryItemAsItsReceiptFindableByItsWords) {
    AssetRecord earlier = r.source.record("B");
    earlier.title = "Lighthouse keeper";
    earlier.keywords = {"beacon"};
    r.catalog.upsert({earlier});
    const BackupChunk planned = r.plan({"A", "B", "C"});
    r.run(planned.id());
    const BackupChunk done = r.stored(planned.id());
    ASSERT_EQ(done.state(), State::complete);

    // Read afresh from the file: every row is its item's receipt.
    std::map<std::string, AssetRecord> rows;
    for (AssetRecord& a : r.catalog.allAssets(true)) rows.emplace(a.id, std::move(a));
    // Comparing the whole maps catches a row too many or too few as well as a field that differs.
    EXPECT_EQ(rows, done.receipts());
    // Exactly one state with a count of 3, so no job is left behind in another state.
    EXPECT_EQ(r.catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::verified, 3}}));
    EXPECT_TRUE(r.catalog.finishChunkIfVerified({"A", "B", "C"}));
    // One search row per item, with the words of what is stored.
    const auto searchRows = r.catalog.db().read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT COUNT(*) FROM assetSearch");
        s.step();
        return s.int64(0);
    });
    // B was indexed once by the upsert and again by the run. A count of 3 shows that the earlier
    // search row was replaced.
    EXPECT_EQ(searchRows, 3);
    // One word is from the title and one from the keywords, so both fields must have reached the
    // index. The title has a capital L and is searched for in lower case.
    for (const char* word : {"lighthouse", "beacon"}) {
        const auto found = r.catalog.keywordPage(word, std::nullopt, 10).items;
        ASSERT_EQ(found.size(), 1u) << word;
        EXPECT_EQ(found[0].id, "B");
    }
}

TEST_F(ArchivedRunTest, ALargeMonthsManifestOverSixteenMebibytesReadsBackWithinItsOwnLimit) {
    // 20 items of 430 kB each: members and receipts make 17.2 MB, over the
    // limit of a one-item month and under the one twenty items allow.
    std::vector<AssetRecord> members;
    for (int i = 0; i < 20; ++i) {
        AssetRecord m = test::makeAsset("M" + std::to_string(1000 + i), 400 + i);
        m.photoKitMetadata = MetadataValue::object({{"note", MetadataValue::string(std::string(430'000, 'n'))}});
        m.resources[0].embeddedMetadata = MetadataValue::object({});
        members.push_back(m);
    }
    // Built in memory without a run, but through the same steps: begin, one receipt per member,
    // then complete. By the count of one revision for the start, twenty for the receipts and one
    // for the completion, it ends at revision 22.
    BackupChunk big(r.library, r.destination, "Big", BackupSelection::all(), members, Date(1000), test::identifiers);
    big.begin();
    for (const auto& m : members) big.recordVerified(m);
    big.complete(MetadataSnapshotReceipt("metadata/big.json", 10, std::string(64, 'c')), Date(2000));
    const std::string text = JSONEncoder::pelorin().encode(big);
    // The two bounds make sure the test still tests something: the text must be too large for one
    // member and small enough for twenty. 17.2 MB is about 16.4 MiB.
    ASSERT_GT(static_cast<int64_t>(text.size()), BackupChunk::maximumManifestBytes(1));
    ASSERT_LT(static_cast<int64_t>(text.size()), BackupChunk::maximumManifestBytes(20));
    r.withWriter([&](ArchiveWriter& w) {
        w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                ArchiveExecution::manifestPath(big.id(), big.revision()));
    });
    EXPECT_EQ(ArchiveExecution::loadChunk(r.root, big.id(), big.revision(), BackupChunk::maximumManifestBytes(20),
                                          r.access, {}),
              big);
    // Read against a one-item month's limit, it is refused for its size,
    // before any of it is read.
    try {
        ArchiveExecution::loadChunk(r.root, big.id(), big.revision(), BackupChunk::maximumManifestBytes(1), r.access,
                                    {});
        ADD_FAILURE() << "read past its limit";
    } catch (const ChunkRecordLimitError& e) {
        EXPECT_EQ(e.side(), ChunkRecordLimitError::Side::reading);
        // The error carries the file's real size beside the limit, so a message can state both
        // numbers.
        EXPECT_EQ(e.bytes(), static_cast<int64_t>(text.size()));
        EXPECT_EQ(e.limit(), BackupChunk::maximumManifestBytes(1));
    }
}

// Three requests that must not return a chunk: a revision below 1, a manifest whose content
// belongs to another chunk, and a revision that was not written. The first two are chunk errors
// and the last comes from the file layer.
TEST_F(ArchivedRunTest, LoadChunkRefusesWhatIsNotThatCompletedChunk) {
    const BackupChunk planned = r.plan({"A"});
    r.run(planned.id());
    const BackupChunk done = r.stored(planned.id());
    const int64_t limit = BackupChunk::maximumManifestBytes(1);
    EXPECT_EQ(test::chunkError([&] { ArchiveExecution::loadChunk(r.root, done.id(), 0, limit, r.access, {}); }),
              Code::invalidManifest);
    // Another chunk's manifest copied under this one's name.
    const UUID other = test::randomUUID();
    // The copied file is well formed and complete. Just the id inside it disagrees with the folder
    // it lies in, so the content has to be compared with what was asked for.
    fs::create_directories(r.folder / "chunks" / other.uuidString());
    fs::copy_file(r.folder / ArchiveExecution::manifestPath(done.id(), done.revision()),
                  r.folder / ArchiveExecution::manifestPath(other, done.revision()));
    EXPECT_EQ(test::chunkError([&] { ArchiveExecution::loadChunk(r.root, other, done.revision(), limit, r.access, {}); }),
              Code::invalidManifest);
    // A missing revision is the file layer's error.
    EXPECT_THROW(ArchiveExecution::loadChunk(r.root, done.id(), done.revision() + 1, limit, r.access, {}),
                 FileSystemError);
}

// A drive whose chunk records were tampered with: every way reading one
// fails is told with the drive's name and what is wrong with it, never the
// raw text of a system call, the JSON parser or the memory allocator; and
// where no name is at hand, each cause still has a sentence of its own.
TEST_F(ArchivedRunTest, EveryWayADrivesRecordCannotBeReadIsToldByTheDrivesName) {
    // No chunk with this id is planned, so what lies at its manifest path is just what a case puts
    // there.
    const UUID id = test::randomUUID();
    const fs::path manifest = r.folder / ArchiveExecution::manifestPath(id, 1);
    const fs::path marker = r.folder / ArchiveRoot::markerName;
    // Kept outside the archive so that each case can start from the genuine marker again.
    const fs::path keptMarker = r.staging.path() / "marker";
    fs::copy_file(marker, keptMarker);
    const std::string on = "The backup on \u201CPhoto Drive\u201D can't be used: ";
    const std::string notPlain = "a file on it is a link or not a plain file, and is never followed.";
    const std::string notPlainUnnamed = "A file on the destination is a link or not a plain file, and is never followed.";
    const std::string damagedMarker =
        "its identity marker is damaged, larger than any Pelorin Photos writes, or not a plain file.";
    const std::string damagedMarkerUnnamed =
        "The destination's identity marker is damaged, larger than any Pelorin Photos writes, or not a plain file.";
    const std::string damagedRecord = "a record on it is damaged or is not one Pelorin Photos writes.";
    const auto write = [&](const std::string& text) { std::ofstream(manifest, std::ios::binary) << text; };
    // The old marker is removed first because neither a FIFO nor a link can be created under a
    // name that is taken.
    const auto replaceMarker = [&](const std::function<void()>& make) {
        fs::remove(marker);
        make();
    };
    const auto load = [&] {
        ArchiveExecution::loadChunk(r.root, id, 1, BackupChunk::maximumManifestBytes(1), r.access, {});
    };
    struct Case {
        const char* label;
        std::function<void()> spoil;
        std::string named;    // the problem after "The backup on “Photo Drive” can't be used: "
        std::string unnamed;  // the sentence where the drive's name is not at hand; empty: the error's own text
        std::function<void()> read;  // loadChunk when empty
    };
    const Case cases[] = {
        {"a link to a file elsewhere", [&] { fs::create_symlink("/etc/hostname", manifest); }, notPlain, notPlainUnnamed,
         {}},
        {"its folder a link elsewhere",
         [&] {
             // The folder was just made and is empty, so a plain remove is enough before the link
             // takes its name. The link is then on the way to the manifest and not at its end.
             fs::remove(manifest.parent_path());
             fs::create_directory_symlink(r.staging.path(), manifest.parent_path());
         },
         notPlain, notPlainUnnamed, {}},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, notPlain, notPlainUnnamed, {}},
        {"a folder", [&] { fs::create_directory(manifest); }, notPlain, notPlainUnnamed, {}},
        {"larger than its member count allows",
         [&] {
             // One byte is written and the file is then stretched to one byte over the limit. The
             // content would not parse either, so the message about size shows that the size is
             // checked before the text is read.
             write("{");
             fs::resize_file(manifest, std::uintmax_t(BackupChunk::maximumManifestBytes(1)) + 1);
         },
         "a backup record on it takes 16.2 MiB, more than the 16.1 MiB Pelorin Photos reads.", {}, {}},
        {"nested too deeply", [&] { write(std::string(300, '[') + std::string(300, ']')); },
         "a record on it is nested deeper than any Pelorin Photos writes.", {}, {}},
        {"not JSON", [&] { write("{\"id\": "); }, damagedRecord, {}, {}},
        {"not a chunk", [&] { write("{}"); }, damagedRecord, {}, {}},
        {"another chunk's record",
         [&] {
             // A genuine record from a completed run is copied to this id's path at revision 1. It
             // decodes without error, and the refusal must come from the id and revision inside
             // it.
             const BackupChunk planned = r.plan({"A"});
             r.run(planned.id());
             const BackupChunk done = r.stored(planned.id());
             fs::copy_file(r.folder / ArchiveExecution::manifestPath(done.id(), done.revision()), manifest);
         },
         "a backup record on it is damaged or belongs to another backup.", {}, {}},
        {"its identity marker a FIFO",
         [&] { replaceMarker([&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }); }, damagedMarker,
         damagedMarkerUnnamed, {}},
        {"its identity marker a link to a copy of itself",
         [&] { replaceMarker([&] { fs::create_symlink(keptMarker, marker); }); }, damagedMarker, damagedMarkerUnnamed,
         {}},
        {"its identity marker far too large",
         [&] {
             // 1 << 20 is 1 MiB of spaces, so the marker is a plain file and is refused for its
             // size.
             replaceMarker([&] { std::ofstream(marker, std::ios::binary) << std::string(1 << 20, ' '); });
         },
         damagedMarker, damagedMarkerUnnamed, {}},
        // A path of a record read from the drive that leaves the backup or
        // names one of the program's own temporary files.
        {"a record naming a path outside the backup", [] {},
         "a record names a file on it by a path Pelorin Photos never writes.",
         "A record names a file on the destination by a path Pelorin Photos never writes.",
         [&] { r.withWriter([](ArchiveWriter& w) { w.read("chunks/../../outside.json", 64); }); }},
    };
    // Resets the manifest folder and the marker, spoils one thing, reads, and compares the two
    // sentences. A case therefore does not depend on the ones before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // If the last case left a link in this place, remove_all removes the link itself and does
        // not follow it, so the staging folder with the kept marker survives.
        fs::remove_all(manifest.parent_path());
        fs::create_directories(manifest.parent_path());
        // copy_file refuses a target that exists, and a marker left as a link or FIFO has to go in
        // any case.
        fs::remove(marker);
        fs::copy_file(keptMarker, marker);
        c.spoil();
        std::string named, unnamed, raw;
        try {
            // Cases without a read of their own go through loadChunk.
            c.read ? c.read() : load();
            ADD_FAILURE() << "read";
        } catch (const std::exception& e) {
            named = NativeStorageError::describe(e, "Photo Drive");
            unnamed = NativeStorageError::describe(e);
            raw = e.what();
        }
        // If nothing was thrown, both strings are still empty and these comparisons fail as well.
        EXPECT_EQ(named, on + c.named);
        // An empty unnamed text in the table means that the error's own message already reads well
        // without a drive name, so it must come back unchanged.
        EXPECT_EQ(unnamed, c.unnamed.empty() ? raw : c.unnamed);
    }
    // The loop restores the marker before a case and not after it, so it is put back once more for
    // the reads that follow.
    fs::remove(marker);
    fs::copy_file(keptMarker, marker);

    // A request the program should never make is its own fault, not the
    // drive's: it is not told as the drive's, nor as a damaged file.
    const std::string fault =
        "Pelorin Photos refused one of its own requests to the destination. This is a fault in Pelorin Photos; "
        "nothing was read or written for it.";
    // One value below and one above the range of limits a read accepts, which runs from 1 to
    // maxReadBytes.
    for (const int64_t limit : {int64_t(0), ArchiveWriter::maxReadBytes + 1}) {
        try {
            r.withWriter([&](ArchiveWriter& w) { w.read(ArchiveExecution::manifestPath(id, 1), limit); });
            ADD_FAILURE() << "read with the limit " << limit;
        } catch (const std::exception& e) {
            EXPECT_EQ(NativeStorageError::describe(e, "Photo Drive"), fault) << limit;
            EXPECT_EQ(NativeStorageError::describe(e), fault) << limit;
        }
    }

    // However many members a month has, no record past the ceiling is read.
    fs::remove_all(manifest.parent_path());
    fs::create_directories(manifest.parent_path());
    write("{");
    // 257 MiB is 269,484,032 bytes, one MiB over the ceiling. The member count passed below would
    // allow far more if the limit simply grew with it.
    fs::resize_file(manifest, std::uintmax_t(257) << 20);
    try {
        ArchiveExecution::loadChunk(r.root, id, 1, BackupChunk::maximumManifestBytes(1'000'000), r.access, {});
        ADD_FAILURE() << "read";
    } catch (const std::exception& e) {
        EXPECT_EQ(NativeStorageError::describe(e, "Photo Drive"),
                  on + "a backup record on it takes 257 MiB, more than the 256 MiB Pelorin Photos reads.");
    }
    fs::remove(manifest);
    // Memory ran out reading it (a record near the limit on a small computer).
    EXPECT_EQ(NativeStorageError::describe(std::bad_alloc(), "Photo Drive"),
              on + "a record on it is larger than this computer's memory can hold.");
    // What is not about the drive's contents keeps its own sentence.
    const NativeStorageError offline = NativeStorageError::destinationOffline("Photo Drive");
    // An error that is already a storage error with a sentence of its own must not be wrapped in
    // the sentence about the drive.
    EXPECT_EQ(NativeStorageError::describe(offline, "Photo Drive"), offline.what());
    // ELOOP is also what opening a link without following it gives. The path here is a photo
    // outside the destination, so the error code alone must not turn it into a complaint about the
    // drive.
    const FileSystemError photo("open", "/home/me/Pictures/IMG_1.JPG", ELOOP);
    EXPECT_EQ(NativeStorageError::describe(photo, "Photo Drive"), photo.what());
}

// ---- drive full ---------------------------------------------------------------

TEST_F(ArchivedRunTest, AFullDriveDuringTheRunIsTheDriveFullConditionNeverAGenericFailure) {
    // Each case fails another kind of file system call with an error that means no space. A quota
    // that is used up (EDQUOT) must be told the same way as a full disk (ENOSPC).
    struct Case {
        const char* name;
        test::FaultInjectingFileSystem::Call call;
        int error;
    };
    const std::vector<Case> cases{
        {"resource write", test::FaultInjectingFileSystem::Call::write, ENOSPC},
        {"quota on sync", test::FaultInjectingFileSystem::Call::sync, EDQUOT},
        {"folder creation", test::FaultInjectingFileSystem::Call::makeFolder, ENOSPC},
    };
    for (const auto& c : cases) {
        // A fresh archive for each case, because the chunk ends up failed and the fault belongs to
        // its own file system wrapper.
        test::ArchiveRun run;
        run.source.add("A", 100, {"alpha"});
        test::FaultInjectingFileSystem faulty(test::systemFiles());
        const ArchiveRoot::Access access{faulty, test::systemIdentifiers(), run.folders};
        ArchiveExecution execution(run.catalog, access, test::executorCore(run.catalog));
        ChunkResourceCoordinator coordinator(run.catalog, execution, access, test::stagingExporter());
        const BackupChunk planned = run.plan({"A"});
        // Armed after planning and setup, so the fault falls into the run itself.
        faulty.failCall(c.call, 1, c.error);
        try {
            coordinator.runResources(planned.id(), run.root, run.source, run.staging.path(), false,
                                     [](ArchiveWriter&) { return std::string("unused"); }, {});
            ADD_FAILURE() << c.name;
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive")) << c.name;
        }
        // The specific error must not keep the chunk from being marked as failed.
        EXPECT_EQ(run.stored(planned.id()).state(), State::failed) << c.name;
    }
}

// Here the files fit and the catalog cannot grow. SQLite reports this with an error of its own,
// which has to reach the caller as the same lack of space on the drive.
TEST_F(ArchivedRunTest, AFullArchiveCatalogIsTheDriveFullConditionToo) {
    const BackupChunk planned = r.plan({"A", "B", "C"});
    // The catalog may not grow, and every free page is taken.
    r.catalog.db().write([](SQLiteDatabase& db) {
        db.execute("CREATE TABLE filler (bytes BLOB)");
        auto count = db.prepare("PRAGMA page_count");
        count.step();
        // The limit is set to the present number of pages, so from here on new rows can use just
        // the free space inside the file.
        db.execute("PRAGMA max_page_count = " + std::to_string(count.int64(0)));
    });
    bool full = false;
    while (!full) {
        try {
            // Each row is its own write, so the rows before the refused one stay and keep the
            // pages occupied. Small blobs fill the remaining gaps closely.
            r.catalog.db().write([](SQLiteDatabase& db) { db.execute("INSERT INTO filler VALUES (zeroblob(512))"); });
        } catch (const SQLiteError&) {
            full = true;
        }
    }
    try {
        r.run(planned.id());
        ADD_FAILURE() << "no error";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive"));
    }
}

// ---- repair of a completion whose catalog write was lost -----------------------

class CompletionRepairTest : public ArchivedRunTest {
protected:
    // Members are initialized before SetUp runs, so the items are added here. SetUp below replaces
    // the one of the base class without calling it, and so they are not added a second time.
    BackupChunk planned = [this] {
        r.source.add("A", 100, {"alpha bytes", "alpha alternate"});
        r.source.add("B", 200, {"bravo bytes"});
        r.source.add("C", 300, {"charlie bytes"});
        return r.plan({"A", "B", "C"});
    }();
    // Depends on planned and so must stay below it. The run leaves the files and the finished
    // manifest on the drive, which the tests then meet with a catalog that knows less.
    BackupChunk done = [this] {
        r.run(planned.id());
        return r.stored(planned.id());
    }();
    // A second catalog for the same archive. The completed record stays in r.catalog, and fresh
    // holds whatever replay() puts there.
    Catalog fresh;
    ArchiveExecution repair{fresh, r.access, test::executorCore(fresh)};

    void SetUp() override { test::bindArchiveCatalog(fresh, r.root); }

    /// The chunk as a catalog held it before the completion: planned, started,
    /// then given the receipts of `done` named by `receipts`, in order.
    BackupChunk replay(const std::vector<std::string>& receipts) {
        // Starts from planned and saves after each step, as a run would. The start and each
        // receipt raise the revision by one: three receipts give 4, one short of the 5 that done
        // has.
        BackupChunk c = planned;
        fresh.saveChunk(c);
        c.begin();
        fresh.saveChunk(c);
        for (const auto& id : receipts) {
            c.recordVerified(done.receipts().at(id));
            fresh.saveChunk(c);
        }
        return c;
    }

    // Always uses the right library and root; the test for a wrong library calls the execution
    // directly.
    void reconcile(int64_t revision) {
        repair.reconcileArchivedCompletion(done.id(), revision, r.library, r.root, {});
    }
};

// The one state that may be repaired: running, with all receipts equal and exactly one revision
// behind the manifest. The catalog then takes over the manifest's record, and asking again is
// harmless.
TEST_F(CompletionRepairTest, ARunningChunkOneRevisionBehindItsManifestBecomesTheCompletedChunk) {
    const BackupChunk running = replay({"A", "B", "C"});
    ASSERT_EQ(running.revision() + 1, done.revision());
    reconcile(done.revision());
    EXPECT_EQ(*fresh.chunk(done.id()), done);
    // Equal records are accepted again and change nothing.
    reconcile(done.revision());
    EXPECT_EQ(*fresh.chunk(done.id()), done);
}

// Each case comes close to the state that can be repaired and misses it in one respect. The
// refusal must leave the catalog's record as it was, because it may be the truer of the two.
TEST_F(CompletionRepairTest, EveryOtherCatalogStateIsRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<BackupChunk()> make;
    };
    // With A and B the chunk is at revision 3, two short of 5. Recording A twice and then B brings
    // it to 4, the expected number, but with two receipts in place of three. The revision alone is
    // therefore not enough to accept a chunk.
    const std::vector<Case> cases{
        {"two revisions behind", [&] { return replay({"A", "B"}); }},
        {"a receipt less, same revision", [&] { return replay({"A", "A", "B"}); }},
        {"failed", [&] {
             BackupChunk c = replay({"A", "B"});
             c.fail();
             fresh.saveChunk(c);
             return c;
         }},
        {"another record for one receipt, same revision", [&] {
             BackupChunk c = replay({"A", "B"});
             AssetRecord changed = done.receipts().at("C");
             // The revision and the set of ids are right here, and one flag in one record differs,
             // so the receipts have to be compared in full.
             changed.isFavorite = !changed.isFavorite;
             c.recordVerified(changed);
             fresh.saveChunk(c);
             return c;
         }},
    };
    for (const auto& c : cases) {
        // Clears the chunk left by the last case so that replay() can save the planned one again.
        // The receipts go first, as the rows that belong to a chunk.
        fresh.db().write([](SQLiteDatabase& db) {
            db.execute("DELETE FROM backupChunkReceipt");
            db.execute("DELETE FROM backupChunk");
        });
        const BackupChunk before = c.make();
        EXPECT_EQ(test::chunkError([&] { reconcile(done.revision()); }), Code::invalidManifest) << c.name;
        EXPECT_EQ(*fresh.chunk(done.id()), before) << c.name;
    }
    // A revision of 0 or a foreign library is refused as an identity error, before any question of
    // what the manifest contains. This differs from loadChunk, which reports revision 0 as an
    // invalid manifest.
    EXPECT_EQ(test::archiveError([&] { reconcile(0); }), ArchiveIdentityError::Kind::mismatch);
    EXPECT_EQ(test::archiveError([&] {
                  repair.reconcileArchivedCompletion(done.id(), done.revision(), test::randomUUID(), r.root, {});
              }),
              ArchiveIdentityError::Kind::mismatch);
}

// Loading and repairing have different demands. A version 1 manifest is still read back in full,
// but a repair refuses it and leaves the running chunk alone.
TEST_F(CompletionRepairTest, AnOlderFormatManifestLoadsButIsNotTakenForARepair) {
    BackupChunk older = replay({"A", "B", "C"});
    // Completing with a path instead of a receipt is what makes this version 1. The result is not
    // saved to fresh, which still holds the chunk as running.
    older.complete("metadata/older.json", Date(4000));
    ASSERT_EQ(older.schemaVersion(), 1);
    const UUID id = older.id();
    // Put it where the next revision's manifest would be.
    fs::remove(r.folder / ArchiveExecution::manifestPath(id, done.revision()));
    // The older record also ends at revision 5, the same name as the manifest removed above, and a
    // write does not replace an existing file.
    r.withWriter([&](ArchiveWriter& w) {
        const std::string text = JSONEncoder::pelorin().encode(older);
        w.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                ArchiveExecution::manifestPath(id, older.revision()));
    });
    EXPECT_EQ(ArchiveExecution::loadChunk(r.root, id, older.revision(), BackupChunk::maximumManifestBytes(3), r.access,
                                          {}),
              older);
    EXPECT_EQ(test::chunkError([&] { reconcile(older.revision()); }), Code::invalidManifest);
    EXPECT_EQ(fresh.chunk(id)->state(), State::running);
}

// The repair is also reached through an ordinary run. Its chunk is one revision behind a manifest
// already on the drive, so the run must take over that record and neither fetch nor capture
// anything.
TEST_F(CompletionRepairTest, TheNextRunFindsTheLinkedManifestAndCompletesInsteadOfRunningAgain) {
    replay({"A", "B", "C"});
    ChunkResourceCoordinator coordinator(fresh, repair, r.access, test::stagingExporter());
    // The run that made done has already fetched from this source, so the number is compared with
    // its value now and not with zero.
    const int downloads = r.source.downloads();
    // The capture step throws, so the test fails if the run gets as far as capturing metadata
    // again.
    coordinator.runResources(done.id(), r.root, r.source, r.staging.path(), true,
                             [](ArchiveWriter&) -> std::string { throw std::logic_error("captured again"); }, {});
    EXPECT_EQ(*fresh.chunk(done.id()), done);
    EXPECT_EQ(r.source.downloads(), downloads);
}

} // namespace
} // namespace pelorin
