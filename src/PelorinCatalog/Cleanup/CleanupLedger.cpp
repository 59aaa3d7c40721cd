/*
 * Maps the ledger's run, entry and drive-file records to JSON and back. States go through a pair
 * of functions, one giving the text and one searching for it, which the JSON codings plug into a
 * shared raw-value coding. The record codings write named keys and read them back into braces by
 * position. An entry is encoded in two steps, its candidate last, so that CleanupLedgerEncoding
 * can take the rest alone and splice in candidate text it already holds.
 */
#include "PelorinCatalog/Cleanup/CleanupLedger.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

namespace {
// The lookup from text searches this list, so a state added to the enum must be added here too, or
// its text would be written but not read back.
constexpr std::array<CleanupRunState, 5> runStates{CleanupRunState::running, CleanupRunState::finished,
                                                   CleanupRunState::stopped, CleanupRunState::failed,
                                                   CleanupRunState::interrupted};
// The size is spelled out: raising it to 5 without a fifth name still compiles and fills the gap
// with the zero value, a second `pending`.
constexpr std::array<CleanupEntryState, 4> entryStates{CleanupEntryState::pending, CleanupEntryState::deleted,
                                                       CleanupEntryState::notDeleted, CleanupEntryState::restored};
} // namespace

std::string_view rawValue(CleanupRunState state) {
    switch (state) {
    case CleanupRunState::running: return "running";
    case CleanupRunState::finished: return "finished";
    case CleanupRunState::stopped: return "stopped";
    case CleanupRunState::failed: return "failed";
    // Leaves the switch for the return below, so every path returns a text; a value without a case
    // of its own would also come out as "interrupted".
    case CleanupRunState::interrupted: break;
    }
    return "interrupted";
}

// Compares against `rawValue` itself, so each text is spelled in one place. The match is exact:
// "failed" gives the state, "Failed" gives nullopt.
std::optional<CleanupRunState> cleanupRunStateFromRawValue(std::string_view text) {
    for (const auto s : runStates)
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

std::string_view rawValue(CleanupEntryState state) {
    switch (state) {
    case CleanupEntryState::pending: return "pending";
    case CleanupEntryState::deleted: return "deleted";
    case CleanupEntryState::notDeleted: return "notDeleted";
    case CleanupEntryState::restored: break;
    }
    return "restored";
}

std::optional<CleanupEntryState> cleanupEntryStateFromRawValue(std::string_view text) {
    for (const auto s : entryStates)
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

void JsonCoding<CleanupRunState>::encode(Json& out, CleanupRunState value) {
    // `rawValue` is overloaded for both enums; the enum named first selects the one meant.
    RawValueCoding<CleanupRunState, rawValue, cleanupRunStateFromRawValue>::encode(out, value);
}
CleanupRunState JsonCoding<CleanupRunState>::decode(const JsonReader& in) {
    return RawValueCoding<CleanupRunState, rawValue, cleanupRunStateFromRawValue>::decode(in);
}
void JsonCoding<CleanupEntryState>::encode(Json& out, CleanupEntryState value) {
    RawValueCoding<CleanupEntryState, rawValue, cleanupEntryStateFromRawValue>::encode(out, value);
}
CleanupEntryState JsonCoding<CleanupEntryState>::decode(const JsonReader& in) {
    return RawValueCoding<CleanupEntryState, rawValue, cleanupEntryStateFromRawValue>::decode(in);
}

void JsonCoding<CleanupRun>::encode(Json& out, const CleanupRun& value) {
    JsonObjectWriter w(out);
    w.required("id", value.id);
    w.required("previewID", value.previewID);
    w.required("startedAt", value.startedAt);
    w.optional("finishedAt", value.finishedAt);
    w.required("state", value.state);
    w.required("selection", value.selection);
    w.required("policy", value.policy);
    // Both counts are written as the run holds them, not derived here; `reconcileLocked` calls
    // `refreshCounts` before it saves a run.
    w.required("deleted", value.deleted);
    w.required("notDeleted", value.notDeleted);
    w.required("skippedAtDeletion", value.skippedAtDeletion);
    w.optional("lastError", value.lastError);
}

CleanupRun JsonCoding<CleanupRun>::decode(const JsonReader& in) {
    in.requireObject();
    // Filled by position, so the order must follow the struct's fields. Swapping neighbours of one
    // type, such as `deleted` and `notDeleted`, would compile and exchange their values.
    return {in.required<UUID>("id"),
            in.required<UUID>("previewID"),
            in.required<Date>("startedAt"),
            in.optional<Date>("finishedAt"),
            in.required<CleanupRunState>("state"),
            in.required<BackupSelection>("selection"),
            in.required<CleanupPolicy>("policy"),
            in.required<int64_t>("deleted"),
            in.required<int64_t>("notDeleted"),
            in.required<std::vector<CleanupSkip>>("skippedAtDeletion"),
            in.optional<std::string>("lastError")};
}

void JsonCoding<CleanupLedgerEntry>::encode(Json& out, const CleanupLedgerEntry& value) {
    encodeWithoutCandidate(out, value);
    // Replaces the null that the call above put under "candidate", so the order of the two steps
    // matters.
    JsonObjectWriter(out).required("candidate", value.candidate);
}

void JsonCoding<CleanupLedgerEntry>::encodeWithoutCandidate(Json& out, const CleanupLedgerEntry& value) {
    JsonObjectWriter w(out);
    w.required("runID", value.runID);
    w.required("batch", value.batch);
    w.required("assetID", value.assetID);
    w.required("state", value.state);
    // The key must be present: `entryTexts` looks for the line `"candidate": null` in the encoded
    // text to splice at, and throws std::logic_error without it.
    out["candidate"] = nullptr;
    w.required("recordedAt", value.recordedAt);
    w.optional("deletedAt", value.deletedAt);
    w.optional("note", value.note);
    w.optional("restoredAs", value.restoredAs);
    w.optional("restoredAt", value.restoredAt);
    // Written even when empty, because `fillDrives` searches for this key followed by `[]` and
    // throws if it finds none.
    w.required("pendingWrittenTo", value.pendingWrittenTo);
    w.required("outcomeWrittenTo", value.outcomeWrittenTo);
}

CleanupLedgerEntry JsonCoding<CleanupLedgerEntry>::decode(const JsonReader& in) {
    in.requireObject();
    // Also by position: `note` and `restoredAs` share a type, as do the two drive lists, so the
    // compiler would not catch an exchange.
    return {in.required<UUID>("runID"),
            in.required<int64_t>("batch"),
            in.required<std::string>("assetID"),
            in.required<CleanupEntryState>("state"),
            in.required<CleanupCandidate>("candidate"),
            in.required<Date>("recordedAt"),
            in.optional<Date>("deletedAt"),
            in.optional<std::string>("note"),
            in.optional<std::string>("restoredAs"),
            in.optional<Date>("restoredAt"),
            in.required<std::vector<UUID>>("pendingWrittenTo"),
            in.required<std::vector<UUID>>("outcomeWrittenTo")};
}

void JsonCoding<CleanupLedgerFile>::encode(Json& out, const CleanupLedgerFile& value) {
    JsonObjectWriter w(out);
    w.required("format", value.format);
    w.required("kind", value.kind);
    w.required("runID", value.runID);
    w.required("batch", value.batch);
    w.required("sourceLibraryID", value.sourceLibraryID);
    w.required("writtenAt", value.writtenAt);
    // Encodes every entry in full, candidate included. `fileText` avoids that cost by passing a
    // copy with no entries and splicing their texts in afterwards.
    w.required("entries", value.entries);
}

CleanupLedgerFile JsonCoding<CleanupLedgerFile>::decode(const JsonReader& in) {
    in.requireObject();
    // `format` and `kind` are returned as stored, without comparison to 1 or to the kind
    // constants.
    return {in.required<int64_t>("format"),   in.required<std::string>("kind"),
            in.required<UUID>("runID"),       in.required<int64_t>("batch"),
            in.required<UUID>("sourceLibraryID"), in.required<Date>("writtenAt"),
            in.required<std::vector<CleanupLedgerEntry>>("entries")};
}

} // namespace pelorin
