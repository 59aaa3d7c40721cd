#pragma once
// The screen-side driver of freeing up iCloud space, as the central state
// builds and keeps it in native storage mode: whether the feature is offered
// in this run, and reloading its runs and ledger from the hub catalog. The
// program's controller is `ICloudCleanupController`;
// `UnavailableCleanupController` stands for a run without the feature.
//
// Threading: confined to the Qt main thread. Ownership: the model owns the
// controller; the hub, target and space provider of its setup outlive it.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupGate.h"

#include <functional>
#include <memory>
#include <optional>

namespace pelorin {

class BatchConfirmation;
class PhotoLibraryCleanupTarget;
class PhotoLibraryRestoreTarget;
class SettingsStore;
class StorageHub;
class VolumeSpaceProvider;
class WallClock;

class CleanupController {
public:
    /// What the central state hands a new controller.
    struct Setup {
        StorageHub& hub;
        /// Both none when the cleanup is not offered in this run.
        PhotoLibraryCleanupTarget* target = nullptr;
        PhotoLibraryRestoreTarget* restorer = nullptr;
        /// Identities of the drives holding the stored copies.
        std::shared_ptr<const VolumeSpaceProvider> devices;
        bool isFixture = false;
        bool available = false;
        /// Called before each check and each deletion run.
        std::function<void()> beginSession;
        /// The clock the engine stamps and compares with, and its way to the
        /// drives; both needed (and outliving the controller) when a target is given.
        const WallClock* clock = nullptr;
        std::optional<ArchiveRoot::Access> access;
        /// Where the photo library asks before each batch moves; none when
        /// it asks nobody.
        std::shared_ptr<BatchConfirmation> confirmations;
    };

    virtual ~CleanupController() = default;
    /// Fixed at creation: whether Free Up iCloud Space is offered in this run.
    virtual bool isAvailable() const = 0;
    /// Reloads the cleanup runs and ledger entries from the hub catalog.
    virtual void refresh() = 0;
};

/// A controller that is never offered, whatever its setup says (tests of the
/// rest of the program). `refresh` has nothing to load.
class UnavailableCleanupController final : public CleanupController {
public:
    bool isAvailable() const override { return false; }
    void refresh() override {}
};

} // namespace pelorin
