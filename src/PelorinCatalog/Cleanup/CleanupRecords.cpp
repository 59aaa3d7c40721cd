/*
 * Computes the cleanup's derived numbers, user texts and error sentences, and translates its
 * record types to and from JSON. A policy travels inside a preview, the preview derives its
 * confirmation phrase from its eligible items, and a confirmation is checked against both. The
 * struct coders write fields by name and rebuild the struct from the same names, so nested
 * records, such as a preview's candidates and their copies, go through the coders of their own
 * types. Derived values are left out of the JSON and computed again when asked for. Nothing here
 * keeps state between calls.
 */
#include "PelorinCatalog/Cleanup/CleanupRecords.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/TextTrimming.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace pelorin {

// Without the risk flag the floor is two, whatever the stored number says: minimumCopies 1 gives
// max(1, 2) = 2, and with the flag set max(1, 1) = 1. A stored 3 stays 3 either way, and a zero or
// negative number ends at the floor.
int64_t CleanupPolicy::requiredCopies() const { return std::max<int64_t>(minimumCopies, acceptSingleCopyRisk ? 1 : 2); }

// A stored 0 or a negative number becomes 1, so a loop stepping by this value moves on; 2000
// becomes 500.
int64_t CleanupPolicy::effectiveBatchSize() const { return std::clamp<int64_t>(batchSize, 1, 500); }

// These texts are the stored form and also the sort key for a preview's skipped items, so changing
// one makes older records unreadable. The switch has no default, which lets a compiler warn about
// a new reason without a case; ambiguous shares the final return with any value outside the
// enumeration.
std::string_view rawValue(CleanupSkipReason reason) {
    using R = CleanupSkipReason;
    switch (reason) {
    case R::notBackedUp: return "notBackedUp";
    case R::notInLibrary: return "notInLibrary";
    case R::alreadyDeleted: return "alreadyDeleted";
    case R::pendingFromInterruptedRun: return "pendingFromInterruptedRun";
    case R::changedSinceBackup: return "changedSinceBackup";
    case R::sharedAlbum: return "sharedAlbum";
    case R::sharedLibrary: return "sharedLibrary";
    case R::libraryScopeUnknown: return "libraryScopeUnknown";
    case R::syncedFromComputer: return "syncedFromComputer";
    case R::cannotDelete: return "cannotDelete";
    case R::notRebuildable: return "notRebuildable";
    case R::tooFewCopies: return "tooFewCopies";
    case R::copyNotVerified: return "copyNotVerified";
    case R::burstIncomplete: return "burstIncomplete";
    case R::ambiguous: break;
    }
    return "ambiguous";
}

// Searches the list through rawValue, so both directions share one table of texts. A reason
// missing from allCleanupSkipReasons could be written but not read back. Text that matches nothing
// gives no value instead of falling back to ambiguous.
std::optional<CleanupSkipReason> cleanupSkipReasonFromRawValue(std::string_view text) {
    for (const CleanupSkipReason r : allCleanupSkipReasons)
        if (rawValue(r) == text) return r;
    return std::nullopt;
}

// Built like rawValue: no default case, and ambiguous leaves the switch for the cautious text that
// also answers a value outside the enumeration.
std::string_view title(CleanupSkipReason reason) {
    using R = CleanupSkipReason;
    switch (reason) {
    case R::notBackedUp: return "Not backed up yet";
    case R::notInLibrary: return "No longer in Photos";
    case R::alreadyDeleted: return "Already deleted by Pelorin";
    case R::pendingFromInterruptedRun: return "Waiting on an interrupted run";
    case R::changedSinceBackup: return "Changed since the backup \u2014 back up again first";
    case R::sharedAlbum: return "In a shared album (not yours to delete)";
    case R::sharedLibrary: return "In an iCloud Shared Library";
    case R::libraryScopeUnknown: return "Couldn't confirm it's in your personal library";
    case R::syncedFromComputer: return "Synced from a computer";
    case R::cannotDelete: return "Photos doesn't allow deleting it";
    case R::notRebuildable: return "Backup is missing something needed to rebuild it";
    case R::tooFewCopies: return "Not enough verified copies on separate drives";
    case R::copyNotVerified: return "A backed-up file didn't verify";
    case R::burstIncomplete: return "Part of a burst that isn't fully eligible";
    case R::ambiguous: break;
    }
    return "Unclear \u2014 skipped to be safe";
}

// Counts each item once, by the size its candidate already holds, however many copies it has:
// items of 3 and 5 bytes with two copies each give 8, not 16. An empty list gives 0.
int64_t CleanupPreview::eligibleBytes() const {
    int64_t total = 0;
    for (const auto& c : eligible) total += c.bytes;
    return total;
}

int64_t CleanupPreview::skippedCount(CleanupSkipReason reason) const {
    return std::count_if(skipped.begin(), skipped.end(), [&](const CleanupSkip& s) { return s.reason == reason; });
}

// An item counts by separate devices, not by copies, because two destinations on one disk can be
// lost together. Copies on devices A, A and B put the item under 2. Destinations with an
// undetermined device share one key, so several of them count as a single device.
std::map<int64_t, int64_t> CleanupPreview::copiesHistogram() const {
    std::map<int64_t, int64_t> histogram;
    for (const auto& candidate : eligible) {
        std::set<std::string> devices;
        for (const auto& copy : candidate.copies) devices.insert(copy.deviceID);
        ++histogram[static_cast<int64_t>(devices.size())];
    }
    return histogram;
}

// Ties the phrase to the size of the list: 12 eligible items give DELETE 12, so a phrase typed for
// a check that found another number doesn't match.
std::string CleanupPreview::confirmationPhrase() const { return "DELETE " + std::to_string(eligible.size()); }

bool CleanupConfirmation::matches(const CleanupPreview& preview) const {
    if (previewID != preview.id) return false;
    // The expected phrase is rebuilt from the preview passed in. Only the ends of the typed text
    // are trimmed, so a doubled space in the middle is a mismatch.
    if (unicode::trimmingWhitespaceAndNewlines(typedPhrase) != preview.confirmationPhrase()) return false;
    if (!understandsSyncsToAllDevices || !understandsRecentlyDeleted) return false;
    // When the policy doesn't ask, this is true whatever the third flag says. With minimumCopies 1
    // and the risk accepted, the flag decides.
    return !preview.policy.asksSingleCopyRisk() || understandsSingleCopyRisk;
}

// The delegated constructor has already run when the body checks the code, and the throw then
// keeps the half-worded error from reaching the caller. The two refused codes have named factories
// that take the reason.
CleanupError::CleanupError(Code code) : CleanupError(code, std::string()) {
    if (code == Code::ledgerWriteFailed || code == Code::declinedByUser)
        throw std::invalid_argument("This cleanup error carries a reason.");
}

// The base class is built before the members, so sentence reads the reason while it still holds
// its text; only afterwards is it moved into reason_.
CleanupError::CleanupError(Code code, std::string reason)
    : Error(sentence(code, reason)), code_(code), reason_(std::move(reason)) {}

// Static because it runs while the base class is being built, before code_ and reason_ exist. The
// reason enters only the first two sentences, and stopped shares the last return with any value
// outside the enumeration.
std::string CleanupError::sentence(Code code, const std::string& reason) {
    switch (code) {
    case Code::ledgerWriteFailed:
        return "Pelorin couldn't record the deletion on every drive (" + reason +
               "), so it stopped before deleting anything in this batch.";
    case Code::declinedByUser:
        return "Photos didn't delete the batch (" + reason + "). Stopped; nothing more will be deleted.";
    case Code::disabled: return "Free Up iCloud Space is turned off on this Mac.";
    case Code::confirmationMismatch: return "The confirmation doesn't match. Nothing was deleted.";
    case Code::previewExpired: return "This check is more than an hour old. Run Check again; nothing was deleted.";
    case Code::previewAlreadyUsed: return "This check was already used. Run Check again; nothing more was deleted.";
    case Code::nothingEligible: return "Nothing in this range can be safely removed from iCloud.";
    case Code::busy: return "Another cleanup or a backup is using these drives. Try again when it finishes.";
    case Code::stopped: break;
    }
    return "Stopped. Nothing more will be deleted.";
}

// ---- coding -------------------------------------------------------------------

void JsonCoding<CleanupPolicy>::encode(Json& out, const CleanupPolicy& value) {
    // execute compares a digest of this JSON with the one taken at the check, so a policy field
    // left out here could change in between unnoticed. The numbers are written as stored, not as
    // bounded by requiredCopies and effectiveBatchSize.
    JsonObjectWriter w(out);
    w.required("minimumCopies", value.minimumCopies);
    w.required("acceptSingleCopyRisk", value.acceptSingleCopyRisk);
    w.required("batchSize", value.batchSize);
}

CleanupPolicy JsonCoding<CleanupPolicy>::decode(const JsonReader& in) {
    in.requireObject();
    // The braces fill the struct by position, so these reads must follow the order in which the
    // fields are declared. A field inserted in the middle of the struct needs its read at the same
    // place.
    return {in.required<int64_t>("minimumCopies"), in.required<bool>("acceptSingleCopyRisk"),
            in.required<int64_t>("batchSize")};
}

void JsonCoding<CleanupSkipReason>::encode(Json& out, CleanupSkipReason value) {
    // Encoding and decoding name the same pair of functions, so a text written here is one the
    // decoder finds again.
    RawValueCoding<CleanupSkipReason, rawValue, cleanupSkipReasonFromRawValue>::encode(out, value);
}

CleanupSkipReason JsonCoding<CleanupSkipReason>::decode(const JsonReader& in) {
    return RawValueCoding<CleanupSkipReason, rawValue, cleanupSkipReasonFromRawValue>::decode(in);
}

void JsonCoding<CleanupSkip>::encode(Json& out, const CleanupSkip& value) {
    JsonObjectWriter w(out);
    w.required("assetID", value.assetID);
    w.required("reason", value.reason);
    w.optional("detail", value.detail);
}

CleanupSkip JsonCoding<CleanupSkip>::decode(const JsonReader& in) {
    in.requireObject();
    return {in.required<std::string>("assetID"), in.required<CleanupSkipReason>("reason"),
            in.optional<std::string>("detail")};
}

void JsonCoding<CleanupCopy>::encode(Json& out, const CleanupCopy& value) {
    JsonObjectWriter w(out);
    w.required("destinationID", value.destinationID);
    w.required("destinationName", value.destinationName);
    w.required("deviceID", value.deviceID);
    w.required("chunkID", value.chunkID);
    w.required("chunkRevision", value.chunkRevision);
    w.required("resources", value.resources);
    w.required("sidecarJSON", value.sidecarJSON);
    w.required("sidecarXMP", value.sidecarXMP);
    w.required("verifiedBy", value.verifiedBy);
    w.required("verifiedAt", value.verifiedAt);
}

CleanupCopy JsonCoding<CleanupCopy>::decode(const JsonReader& in) {
    in.requireObject();
    // The two UUIDs share a type, as do destinationName and deviceID and the two sidecar receipts.
    // Swapping such a pair of lines would still compile and would exchange their values silently.
    return {in.required<UUID>("destinationID"),
            in.required<std::string>("destinationName"),
            in.required<std::string>("deviceID"),
            in.required<UUID>("chunkID"),
            in.required<int64_t>("chunkRevision"),
            in.required<std::vector<ResourceFile>>("resources"),
            in.required<MetadataSnapshotReceipt>("sidecarJSON"),
            in.required<MetadataSnapshotReceipt>("sidecarXMP"),
            in.required<std::string>("verifiedBy"),
            in.required<Date>("verifiedAt")};
}

void JsonCoding<CleanupCandidate>::encode(Json& out, const CleanupCandidate& value) {
    // previewDigest feeds on this JSON, copies included. A candidate field that isn't written here
    // would not be covered by the comparison in execute.
    JsonObjectWriter w(out);
    w.required("assetID", value.assetID);
    w.required("kind", value.kind);
    w.optional("creationDate", value.creationDate);
    w.optional("modificationDate", value.modificationDate);
    w.optional("burstIdentifier", value.burstIdentifier);
    w.required("bytes", value.bytes);
    w.required("copies", value.copies);
}

CleanupCandidate JsonCoding<CleanupCandidate>::decode(const JsonReader& in) {
    in.requireObject();
    // Both dates have the same optional type, so only their position tells them apart.
    return {in.required<std::string>("assetID"),      in.required<MediaKind>("kind"),
            in.optional<Date>("creationDate"),        in.optional<Date>("modificationDate"),
            in.optional<std::string>("burstIdentifier"), in.required<int64_t>("bytes"),
            in.required<std::vector<CleanupCopy>>("copies")};
}

void JsonCoding<CleanupPreview>::encode(Json& out, const CleanupPreview& value) {
    // previewDigest doesn't use this coder; it takes the policy, the creation time and the
    // candidates separately, so a field added only here doesn't become part of the digest.
    JsonObjectWriter w(out);
    w.required("id", value.id);
    w.required("createdAt", value.createdAt);
    w.required("selection", value.selection);
    w.required("policy", value.policy);
    w.required("eligible", value.eligible);
    w.required("skipped", value.skipped);
    w.required("unavailableDestinations", value.unavailableDestinations);
}

CleanupPreview JsonCoding<CleanupPreview>::decode(const JsonReader& in) {
    in.requireObject();
    return {in.required<UUID>("id"),
            in.required<Date>("createdAt"),
            in.required<BackupSelection>("selection"),
            in.required<CleanupPolicy>("policy"),
            in.required<std::vector<CleanupCandidate>>("eligible"),
            in.required<std::vector<CleanupSkip>>("skipped"),
            in.required<std::vector<std::string>>("unavailableDestinations")};
}

} // namespace pelorin
