#pragma once
// The deletion ledger of the iCloud cleanup: one `CleanupRun` per execution
// of a confirmed check, one `CleanupLedgerEntry` per item a run tried to
// move, recorded before the item is touched and updated with what happened,
// and the `CleanupLedgerFile` snapshots of a batch's entries that go onto
// every drive holding a copy. Runs and entries live in the hub catalog
// (Catalog::saveCleanupRun and friends); nothing ever deletes them, and the
// drive files are written once and never read back.
//
// Plain values; copy freely between threads. Their JSON form is stored: keys
// equal the field names, optional fields are left out when absent, the lists
// are always written (and required on reading), states are raw texts and an
// unknown one fails the whole record.

#include "PelorinCatalog/Cleanup/CleanupRecords.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

enum class CleanupRunState { running, finished, stopped, failed, interrupted };
std::string_view rawValue(CleanupRunState state);
std::optional<CleanupRunState> cleanupRunStateFromRawValue(std::string_view text);

enum class CleanupEntryState { pending, deleted, notDeleted, restored };
std::string_view rawValue(CleanupEntryState state);
std::optional<CleanupEntryState> cleanupEntryStateFromRawValue(std::string_view text);

/// One execution of one confirmed check.
struct CleanupRun {
    using State = CleanupRunState;
    UUID id;
    UUID previewID;
    Date startedAt;
    std::optional<Date> finishedAt;
    State state = State::running;
    BackupSelection selection = BackupSelection::all();
    CleanupPolicy policy;
    /// Entries of the run in state deleted or restored, recounted from the ledger.
    int64_t deleted = 0;
    /// Entries of the run in state notDeleted.
    int64_t notDeleted = 0;
    std::vector<CleanupSkip> skippedAtDeletion;
    std::optional<std::string> lastError;
    friend bool operator==(const CleanupRun&, const CleanupRun&) = default;
};

/// One item in one run.
struct CleanupLedgerEntry {
    using State = CleanupEntryState;
    UUID runID;
    int64_t batch = 0;
    std::string assetID;
    State state = State::pending;
    CleanupCandidate candidate;
    Date recordedAt;
    std::optional<Date> deletedAt;
    std::optional<std::string> note;
    std::optional<std::string> restoredAs;
    std::optional<Date> restoredAt;
    std::vector<UUID> pendingWrittenTo;
    std::vector<UUID> outcomeWrittenTo;

    /// The run id (canonical text), "/", the whole asset id. Asset ids may
    /// hold "/" themselves: build and compare it whole, never split it.
    std::string id() const { return runID.uuidString() + "/" + assetID; }
    friend bool operator==(const CleanupLedgerEntry&, const CleanupLedgerEntry&) = default;
};

/// The drive-side snapshot of a batch's entries.
struct CleanupLedgerFile {
    static constexpr std::string_view pendingKind = "pending";
    static constexpr std::string_view outcomeKind = "outcome";
    static constexpr std::string_view reconciledKind = "outcome-reconciled";
    int64_t format = 1;
    std::string kind;
    UUID runID;
    int64_t batch = 0;
    UUID sourceLibraryID;
    Date writtenAt;
    std::vector<CleanupLedgerEntry> entries;
    friend bool operator==(const CleanupLedgerFile&, const CleanupLedgerFile&) = default;
};

template <>
struct JsonCoding<CleanupRunState> {
    static void encode(Json& out, CleanupRunState value);
    static CleanupRunState decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupEntryState> {
    static void encode(Json& out, CleanupEntryState value);
    static CleanupEntryState decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupRun> {
    static void encode(Json& out, const CleanupRun& value);
    static CleanupRun decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupLedgerEntry> {
    static void encode(Json& out, const CleanupLedgerEntry& value);
    /// As `encode`, with null for the candidate: the ledger's texts splice in
    /// a candidate encoded once.
    static void encodeWithoutCandidate(Json& out, const CleanupLedgerEntry& value);
    static CleanupLedgerEntry decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupLedgerFile> {
    static void encode(Json& out, const CleanupLedgerFile& value);
    static CleanupLedgerFile decode(const JsonReader& in);
};

} // namespace pelorin
