#pragma once
// The engine of the run card's, drive-full card's, New Backup sheet's and
// destination settings' widget tests: a storage engine (BackupEngineSupport.h)
// per test over one generated library of 24 dated photos per suite, whose
// downloads take a moment (so a run can be paused in its middle); plus a
// folder picker that answers from a script.

#include "Backup/BackupEngineSupport.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "ScriptedFolderPicker.h"

#include <chrono>

namespace pelorin::test {

inline constexpr int64_t kTestTerabyte = StorageEngine::kTerabyte;

/// Each test has an engine of its own; the slow library is shared by the
/// suite.
class StorageViewsTest : public ::testing::Test, public StorageEngine {
protected:
    StorageViewsTest() : StorageEngine(kTestTerabyte) {}

    static void SetUpTestSuite() {
        libraryFolder_ = new TempDir();
        library_ = new FixturePhotoSource(systemFiles(), systemIdentifiers(), libraryID, libraryFolder_->path(), 24,
                                          0, 0, std::chrono::milliseconds(15));
    }
    static void TearDownTestSuite() {
        delete library_;
        delete libraryFolder_;
    }

    ScriptedFolderPicker picker;

    using StorageEngine::makeController;
    /// A controller over the suite's library.
    std::unique_ptr<NativeStorageController> makeController() { return makeController(*library_); }

    /// A stored plan of the whole library in two slots onto `onto`.
    BackupPlan storePlan(const UUID& onto, const char* name = "Everything") {
        const auto slot = [](const char* key, const char* from, const char* through) {
            return BackupPlan::Slot(key, key,
                                    BackupSelection::days(at(from), at(through), Calendar::gregorianUTC(), false), 0);
        };
        const BackupPlan plan(name, hub->sourceLibraryID(), onto, BackupSelection::all(),
                              {slot("2021-2022", "2021-01-01T00:00:00Z", "2022-12-31T00:00:00Z"),
                               slot("2023-2024", "2023-01-01T00:00:00Z", "2024-12-31T00:00:00Z")},
                              false, 1'000, BackupOrder::oldestFirst, Date(5'000), systemIdentifiers());
        hub->catalog().saveBackupPlan(plan);
        return plan;
    }

    static FixturePhotoSource* library_;
    static TempDir* libraryFolder_;
};

inline FixturePhotoSource* StorageViewsTest::library_ = nullptr;
inline TempDir* StorageViewsTest::libraryFolder_ = nullptr;

} // namespace pelorin::test
