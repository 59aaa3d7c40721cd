// pelorin_folder_copy_driver: one folder-copy run of a folder photo library,
// for tests and scripts that kill and resume a real run in its own process:
//
//   pelorin_folder_copy_driver --library DIR --copy DIR
//
// It rescans the folder library at --library, opens (or creates) the copy's
// catalog under --copy and runs the folder-copy engine once, with the
// library's own database as the one to snapshot. Every report prints one
// line "<phase> <verified>/<total>"; the last line is "outcome: finished",
// "outcome: failed" (the sentence on standard error) or "outcome: paused".
// The exit status is 0 for finished, 1 otherwise; 2 for a refused command
// line. --help prints the usage.

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"
#include "Tools/CommandLine.h"

#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

const char* phaseName(pelorin::ExportEngine::Status::Phase phase) {
    using Phase = pelorin::ExportEngine::Status::Phase;
    switch (phase) {
    case Phase::failed: return "failed";
    case Phase::idle: return "idle";
    case Phase::scanning: return "scanning";
    case Phase::downloading: return "downloading";
    case Phase::paused: return "paused";
    case Phase::finished: return "finished";
    }
    return "idle";
}

constexpr const char* kTool = "pelorin_folder_copy_driver";
constexpr const char* usage = "usage: pelorin_folder_copy_driver --library DIR --copy DIR";

} // namespace

int main(int argc, char** argv) {
    using namespace pelorin;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (tools::asksForHelp(arguments)) return tools::printHelp(usage);
    std::optional<std::filesystem::path> library, copy;
    for (size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& key = arguments[i];
        std::optional<std::filesystem::path>* into = key == "--library" ? &library : key == "--copy" ? &copy : nullptr;
        if (!into) return tools::refuseCommandLine(kTool, "The option " + key + " is not known.", usage);
        if (i + 1 == arguments.size() || arguments[i + 1].empty())
            return tools::refuseCommandLine(kTool, "The option " + key + " needs a folder.", usage);
        if (*into) return tools::refuseCommandLine(kTool, "The option " + key + " was given twice.", usage);
        *into = arguments[i + 1];
    }
    if (!library)
        return tools::refuseCommandLine(kTool, "The photo library folder (--library) is missing.", usage);
    if (!copy) return tools::refuseCommandLine(kTool, "The library copy folder (--copy) is missing.", usage);
    try {
        PosixFileSystem files;
        RandomIdentifierSource identifiers;
        SystemWallClock clock;
        FolderPhotoLibrary photos(files, *library, clock, identifiers);
        photos.rescan();
        const LibraryLayout layout(*copy);
        (void)openOrMakeFolder(files, layout.libraryDirectory(), 0755);
        auto catalog = std::make_shared<Catalog>(files, layout.catalogURL());
        std::mutex output;
        FolderCopyEngine engine(ExportEngine::Configuration{
            .layout = layout,
            .catalog = catalog,
            .library = photos,
            .files = files,
            .identifiers = identifiers,
            .clock = clock,
            .policy = {},
            .concurrency = {3, 1, 8},
            .metadataLibraryURL = *library,
            .onStatus =
                [&](const ExportEngine::Status& status) {
                    std::lock_guard lock(output);
                    std::cout << phaseName(status.phase) << " " << status.progress.verified << "/"
                              << status.progress.total << std::endl;
                },
        });
        engine.start();
        engine.waitUntilIdle();
        const ExportEngine::Status status = engine.status();
        std::lock_guard lock(output);
        std::cout << "outcome: " << phaseName(status.phase) << std::endl;
        if (!status.failure.empty()) std::cerr << status.failure << std::endl;
        return status.phase == ExportEngine::Status::Phase::finished ? 0 : 1;
    } catch (const std::exception& e) {
        std::cout << "outcome: failed" << std::endl;
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
