// pelorin_backup_driver: one backup of a folder photo library (see
// BackupDriver.h). SIGINT and SIGTERM pause the run.

#include "Tools/BackupDriver/BackupDriver.h"
#include "Tools/BackupDriver/PauseSignals.h"
#include "Tools/CommandLine.h"

#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/MemoryArenas.h"
#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

#include <iostream>
#include <mutex>

int main(int argc, char** argv) {
    using namespace pelorin;
    // First of all: the allocator reads its thread cache's size as the process
    // starts, and the heaps are chosen as threads first allocate.
    startWithThreadCache(argv);
    limitMemoryArenas();
    // Before any other thread exists, so that every thread leaves the two
    // signals to the signal thread.
    BackupDriver* driver = nullptr;
    std::mutex driverMutex;
    PauseSignals signals([&](int) {
        std::lock_guard lock(driverMutex);
        if (driver) driver->pause();
    });

    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (tools::asksForHelp(arguments)) return tools::printHelp(BackupDriver::Options::usage);
    const auto parsed = BackupDriver::Options::parse(arguments);
    if (const auto* problem = std::get_if<std::string>(&parsed))
        return tools::refuseCommandLine("pelorin_backup_driver", *problem, BackupDriver::Options::usage);

    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock wallClock;
    SystemBootClock bootClock;
    FolderBookmarks folders;
    BackupDriver backup(std::get<BackupDriver::Options>(parsed),
                        {files, identifiers, wallClock, bootClock, folders,
                         std::make_shared<SystemVolumeSpaceProvider>()},
                        std::cout, std::cerr);
    {
        std::lock_guard lock(driverMutex);
        driver = &backup;
    }
    const BackupDriver::Outcome outcome = backup.run();
    {
        std::lock_guard lock(driverMutex);
        driver = nullptr;
    }
    return static_cast<int>(outcome);
}
