/*
 * Checks the fake hub against a real archived run, from a refused import through a completed one
 * to an offline destination.
 */
#include "ExecutionTestSupport.h"
#include "FakeBackupHub.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

// The fake stands in for the hub in runner tests; what those tests rely on is
// checked here once, against a real archived run.
TEST(FakeBackupHub, ImportsACompletedRunAndThenKnowsItsItemsAreStored) {
    test::ArchiveRun r;
    r.source.add("A", 100, {"alpha"});
    r.source.add("B", 200, {"bravo"});
    const BackupChunk planned = r.plan({"A", "B"});
    test::FakeBackupHub hub(r.library, r.staging.path());
    // The catalog belongs to `r`, so the deleter does nothing; `r` is declared before the hub and
    // outlives it.
    auto archive = std::shared_ptr<Catalog>(&r.catalog, [](Catalog*) {});
    hub.addDestination(StorageLocation{"Drive", r.root}, archive);

    // The chunk is planned but has not run, so its import must be refused.
    EXPECT_EQ(test::chunkError([&] { hub.importIntoHub(planned); }), BackupChunkError::Code::invalidManifest);
    r.run(planned.id());
    const BackupChunk done = r.stored(planned.id());
    hub.importIntoHub(done);
    EXPECT_EQ(hub.catalog().chunk(done.id()), done);
    EXPECT_EQ(hub.catalog().asset("A"), done.receipts().at("A"));

    // Renames B's first resource, so B no longer matches its receipt while A still does. An
    // unknown destination holds neither.
    r.source.edit("B");
    EXPECT_EQ(hub.storedOnDestination(r.source.all(), r.destination), std::set<std::string>{"A"});
    EXPECT_EQ(hub.storedOnDestination(r.source.all(), test::randomUUID()), std::set<std::string>{});

    EXPECT_EQ(hub.openArchive(r.destination).location.name, "Drive");
    hub.setOffline(r.destination, true);
    // Written out instead of EXPECT_THROW so that the error's destination name is compared too.
    try {
        hub.openArchive(r.destination);
        ADD_FAILURE() << "opened an offline destination";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e, NativeStorageError::destinationOffline("Drive"));
    }
}

} // namespace
} // namespace pelorin
