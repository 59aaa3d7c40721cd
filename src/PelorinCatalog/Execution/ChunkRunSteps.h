#pragma once
// What the chunk executor's core is handed to carry one chunk through its
// life: the chunk to run and the caller's steps (scan the items, export them,
// verify what was stored, capture the metadata snapshot, measure it, publish
// the completion). The core owns the chunk's state changes and receipts; the
// steps own every file and every read of the photo library.
//
// The core calls the steps one at a time, on its own thread, and awaits each
// before it goes on. A step stops with CancellationError when the run's stop
// token is requested; any other exception is a failure of the step.

#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/MetadataSnapshotReceipt.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

struct ChunkRunSteps {
    /// The current records of the chunk's items (records of other items may
    /// come along and are ignored).
    std::function<std::vector<AssetRecord>()> scan;
    /// Called by `exportItems` with an item's verified record as soon as its
    /// resources are stored and recorded, so its receipt is kept even when
    /// the run ends before the rest.
    using ItemProven = std::function<void(const AssetRecord&)>;
    /// Stores the items' resources and records them so that the catalog's
    /// `finishChunkIfVerified` holds for the given ids, reporting each item
    /// it finished (in any order, at most once; it may report none), one
    /// report at a time, on any thread, all before it returns.
    std::function<void(const std::set<std::string>&, const ItemProven&)> exportItems;
    /// One verified record per given id, fit to be its receipt.
    std::function<std::vector<AssetRecord>(const std::set<std::string>&)> verify;
    /// Writes the metadata snapshot; gives its archive-relative path.
    std::function<std::string()> captureMetadata;
    /// Measures the stored snapshot at a path; empty: no receipt is kept.
    std::function<MetadataSnapshotReceipt(const std::string&)> metadataReceipt;
    /// Runs inside the catalog write that stores the completed chunk, with
    /// the manifest text that write stores; an exception undoes that write.
    std::function<void(const BackupChunk&, const std::string& manifest)> publishCompletion;
    /// Optional. Called when the completion failed after publishing began,
    /// before the failed run is recorded: stores a completion that reached
    /// the destination although its catalog write did not, and gives true
    /// when it did (the chunk is then complete and the run has succeeded).
    std::function<bool()> repairLostCompletion;
    /// The run's stop token; the core tests it at its own checkpoints.
    std::stop_token stop;
};

struct ChunkRunRequest {
    UUID id;
    UUID sourceLibraryID;
    UUID destinationID;
    /// Whether a chunk stored as running (left so by an interrupted run) may
    /// be taken over.
    bool resumeInterrupted = false;
};

/// The executor's core run of one chunk with the given steps.
using ChunkRunCore = std::function<void(const ChunkRunRequest&, const ChunkRunSteps&)>;

} // namespace pelorin
