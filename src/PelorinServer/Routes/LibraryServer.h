#pragma once
// The phone library server's data sources: which catalog it serves, who it
// says it is, where thumbnails and files come from, and the pairing state.
// With `archiveSourceLibraryID` set it serves the storage hub (files are
// streamed from verified copies on connected drives); without, it serves a
// folder library copy whose files lie under `layout.root`.
//
// A plain record; copies share the catalog, the providers and the pairing
// state. The owner keeps the pointed-to services alive while a server built
// from the record runs.

#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class Catalog;
class FileSystem;
class FolderBookmarks;
class IdentifierSource;
class PairingState;
class SemanticSearchProvider;
class ThumbnailProvider;
class WallClock;

struct LibraryServer {
    LibraryLayout layout;
    std::shared_ptr<Catalog> catalog;
    std::string serverID;
    std::string serverName;
    /// Thumbnails of the served items; none answers every thumbnail with 500.
    std::shared_ptr<ThumbnailProvider> thumbnails;
    /// The host's pairing state (not owned).
    PairingState* pairing = nullptr;
    std::optional<UUID> archiveSourceLibraryID;
    /// Called from a request thread with the paired phone's name, after the
    /// phone is stored in `catalog` and the invite closed.
    std::function<void(const std::string& deviceName)> onPaired;
    /// When set, answers "/v1/storage"; may throw. Any thread.
    std::function<std::vector<StorageDestinationSummary>()> storageSummaries;
    /// Semantic fallback of the search route; the program passes none.
    std::shared_ptr<SemanticSearchProvider> semanticSearch;

    // How the routes reach files, drives and time (not owned).
    FileSystem* files = nullptr;
    IdentifierSource* identifiers = nullptr;
    const FolderBookmarks* folders = nullptr;
    const WallClock* clock = nullptr;
};

} // namespace pelorin
