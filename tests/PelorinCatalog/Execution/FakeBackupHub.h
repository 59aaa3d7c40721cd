#pragma once
// A storage hub for runner tests: an in-memory hub catalog, a staging folder,
// and destinations registered with their archive catalogs, any of which a
// test can take offline. Thread-safe through one lock.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/BackupHub.h"

#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace pelorin::test {

class FakeBackupHub final : public BackupHub {
public:
    FakeBackupHub(UUID sourceLibraryID, std::filesystem::path staging);

    void addDestination(StorageLocation location, std::shared_ptr<Catalog> archive);
    void setOffline(const UUID& destinationID, bool offline);
    /// Chunks imported so far, in order.
    std::vector<UUID> imported() const;
    /// The most imports that were under way at one time.
    int mostImportsAtOnce() const;
    /// Runs before each import, on the importing thread, outside the hub's
    /// lock; set before a run starts. An exception from it fails the import
    /// before the import writes anything.
    std::function<void(const BackupChunk&)> beforeImport;

    Catalog& catalog() override { return hub_; }
    std::filesystem::path stagingDirectory() const override { return staging_; }
    OpenedArchive openArchive(const UUID& destinationID) override;
    std::vector<AssetRecord> records(const BackupPlan::Slot& slot, NativeBackupSource& source) override;
    std::set<std::string> storedOnDestination(const std::vector<AssetRecord>& records,
                                              const UUID& destinationID) override;
    void importIntoHub(const BackupChunk& chunk) override;

private:
    const UUID sourceLibraryID_;
    const std::filesystem::path staging_;
    Catalog hub_;
    mutable std::mutex mutex_;
    std::map<UUID, OpenedArchive> destinations_;  // guarded by mutex_
    std::set<UUID> offline_;                      // guarded by mutex_
    std::vector<UUID> imported_;                  // guarded by mutex_
    int importsUnderWay_ = 0;                     // guarded by mutex_
    int mostImportsAtOnce_ = 0;                   // guarded by mutex_
};

} // namespace pelorin::test
