#pragma once
// Small cleanup records for the tests of the records, the ledger and the screens.

#include "PelorinCatalog/Cleanup/CleanupLedger.h"

#include <string>

namespace pelorin::test {

inline CleanupCopy cleanupCopy(const UUID& destination, const std::string& device, const std::string& name = "Drive") {
    const std::string digest(64, 'a');
    return CleanupCopy{destination,
                       name,
                       device,
                       UUID{},
                       3,
                       {ResourceFile{.originalFilename = "IMG_1.JPG", .relativePath = "r/1.jpg", .byteSize = 10,
                                     .sha256 = digest}},
                       MetadataSnapshotReceipt("s/1.json", 5, digest),
                       MetadataSnapshotReceipt("s/1.xmp", 6, digest),
                       "size",
                       Date(1000)};
}

inline CleanupCandidate cleanupCandidate(const std::string& id, std::vector<CleanupCopy> copies = {},
                                         std::optional<std::string> burst = std::nullopt) {
    return CleanupCandidate{id, MediaKind::photo, Date(500), Date(600), std::move(burst), 10, std::move(copies)};
}

inline CleanupLedgerEntry ledgerEntry(const UUID& run, const std::string& asset, CleanupEntryState state,
                                      double recordedAt) {
    CleanupLedgerEntry e;
    e.runID = run;
    e.assetID = asset;
    e.state = state;
    e.candidate = cleanupCandidate(asset);
    e.recordedAt = Date(recordedAt);
    return e;
}

} // namespace pelorin::test
