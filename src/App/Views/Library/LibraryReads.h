#pragma once
// Everything the library screens read: catalog pages and lists, one item's
// record and storage, its thumbnail and its file. A snapshot of the central
// state's storage as it was when the snapshot was made, so a read decides
// the storage mode (and the catalog) at that moment and a late answer can be
// told from a current one.
//
// Every call may block (on the catalog's queue, a thumbnail being made, a
// drive): screens call them on a worker only, never on the main thread.
// Calls may come from several workers at once. Catalog reads throw the
// catalog's errors; the other calls answer none or empty when they fail.
//
// Ownership: the real snapshot shares the catalog and refers to the hub and
// file services of the central state, which outlive every worker the
// screens start (LibraryServices waits for them).

#include "App/Model/ItemFiles.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/Page.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/AssetSummary.h"
#include "PelorinCore/Records/PhotoCollection.h"
#include "PelorinCore/Records/PhotoEvent.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelorin {

class AppModel;

class LibraryReads {
public:
    virtual ~LibraryReads() = default;

    /// Whether a catalog is open; without one every catalog read gives an
    /// empty answer.
    virtual bool hasCatalog() const = 0;
    /// Native storage mode (offline marks and "Stored on" apply).
    virtual bool nativeMode() const = 0;

    virtual Page<AssetSummary> page(const Catalog::Filter& filter, const std::optional<std::string>& cursor,
                                    int limit) = 0;
    virtual Page<AssetSummary> keywordPage(const std::string& query, int limit) = 0;
    virtual std::vector<PhotoEvent> events() = 0;
    virtual std::vector<PhotoCollection> places() = 0;
    /// The person tags, most items first.
    virtual std::vector<PhotoCollection> people() = 0;
    virtual std::optional<AssetRecord> asset(const std::string& id) = 0;
    /// Every visible item's record.
    virtual std::vector<AssetRecord> allAssets() = 0;
    /// Native mode: where the item is stored; empty in folder-copy mode.
    virtual std::vector<AssetStorageLocation> storageProvenance(const std::string& id) = 0;

    /// The item's cached thumbnail file; none when it cannot be had.
    virtual std::optional<std::filesystem::path> thumbnail(const std::string& id, ThumbnailSize size) = 0;
    /// Where the file to show for the item lies (see ItemFiles::fileLocation).
    virtual std::optional<ItemFiles::FileLocation> fileLocation(const AssetRecord& asset,
                                                                const std::optional<ResourceFile>& resource) = 0;
    /// Native mode: the item has stored copies and none is on `online`;
    /// false in folder-copy mode and when the read fails.
    virtual bool isOffline(const std::string& id, const std::set<UUID>& online) = 0;
    /// The file layer for opening what `fileLocation` names.
    virtual FileSystem& files() = 0;
    /// Folder-copy mode: sets the items aside (ItemFiles::setAside) without
    /// refreshing the central state; nothing in native mode.
    virtual void setAside(const std::vector<std::string>& ids) = 0;
};

/// The reads over an AppModel's storage as it is now. Make on the main
/// thread; use on any.
class ModelLibraryReads final : public LibraryReads {
public:
    explicit ModelLibraryReads(const AppModel& model);

    bool hasCatalog() const override { return files_.catalog() != nullptr; }
    bool nativeMode() const override { return files_.hub() != nullptr; }
    Page<AssetSummary> page(const Catalog::Filter& filter, const std::optional<std::string>& cursor,
                            int limit) override;
    Page<AssetSummary> keywordPage(const std::string& query, int limit) override;
    std::vector<PhotoEvent> events() override;
    std::vector<PhotoCollection> places() override;
    std::vector<PhotoCollection> people() override;
    std::optional<AssetRecord> asset(const std::string& id) override;
    std::vector<AssetRecord> allAssets() override;
    std::vector<AssetStorageLocation> storageProvenance(const std::string& id) override;
    std::optional<std::filesystem::path> thumbnail(const std::string& id, ThumbnailSize size) override;
    std::optional<ItemFiles::FileLocation> fileLocation(const AssetRecord& asset,
                                                        const std::optional<ResourceFile>& resource) override;
    bool isOffline(const std::string& id, const std::set<UUID>& online) override;
    FileSystem& files() override { return files_.access().files; }
    void setAside(const std::vector<std::string>& ids) override;

private:
    ItemFiles files_;
};

} // namespace pelorin
