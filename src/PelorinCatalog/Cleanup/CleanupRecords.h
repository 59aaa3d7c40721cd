#pragma once
// The values the iCloud cleanup shares between its check, its batches, its
// ledger and its screen: the user's policy, the answer of the read-only check
// (eligible items with their proven copies, skipped items with a reason,
// drives that could not be examined), the typed confirmation and the
// cleanup's errors with their sentences.
//
// Plain values; copy freely between threads. The coded ones are stored inside
// ledger records, so their JSON form is a stored format: keys equal the field
// names, optional fields are left out when absent, enumerations are written as
// their raw texts and an unknown raw text fails the whole record.

#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Backup/MetadataSnapshotReceipt.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/MediaKind.h"
#include "PelorinCore/Records/ResourceFile.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

/// How many separate drives an item needs and how large a deletion batch may be.
/// Stored unchanged; the derived values do the bounding.
struct CleanupPolicy {
    int64_t minimumCopies = 2;
    bool acceptSingleCopyRisk = false;
    int64_t batchSize = 100;

    /// Two copies, no single-copy risk, batches of 100.
    static CleanupPolicy recommended() { return {}; }
    /// The larger of `minimumCopies` and 1 (risk accepted) or 2.
    int64_t requiredCopies() const;
    /// `batchSize` held within 1 and 500.
    int64_t effectiveBatchSize() const;
    /// Whether a confirmation must also acknowledge single-copy items.
    bool asksSingleCopyRisk() const { return minimumCopies < 2 && acceptSingleCopyRisk; }
    friend bool operator==(const CleanupPolicy&, const CleanupPolicy&) = default;
};

enum class CleanupSkipReason {
    notBackedUp,
    notInLibrary,
    alreadyDeleted,
    pendingFromInterruptedRun,
    changedSinceBackup,
    sharedAlbum,
    sharedLibrary,
    libraryScopeUnknown,
    syncedFromComputer,
    cannotDelete,
    notRebuildable,
    tooFewCopies,
    copyNotVerified,
    burstIncomplete,
    ambiguous,
};
inline constexpr std::array<CleanupSkipReason, 15> allCleanupSkipReasons{
    CleanupSkipReason::notBackedUp,       CleanupSkipReason::notInLibrary,
    CleanupSkipReason::alreadyDeleted,    CleanupSkipReason::pendingFromInterruptedRun,
    CleanupSkipReason::changedSinceBackup, CleanupSkipReason::sharedAlbum,
    CleanupSkipReason::sharedLibrary,     CleanupSkipReason::libraryScopeUnknown,
    CleanupSkipReason::syncedFromComputer, CleanupSkipReason::cannotDelete,
    CleanupSkipReason::notRebuildable,    CleanupSkipReason::tooFewCopies,
    CleanupSkipReason::copyNotVerified,   CleanupSkipReason::burstIncomplete,
    CleanupSkipReason::ambiguous,
};
std::string_view rawValue(CleanupSkipReason reason);
/// Exact, case-sensitive match of the raw text.
std::optional<CleanupSkipReason> cleanupSkipReasonFromRawValue(std::string_view text);
/// The reason's fixed user title (stored texts: not reworded on screen).
std::string_view title(CleanupSkipReason reason);

/// One item the check or a batch leaves alone.
struct CleanupSkip {
    std::string assetID;
    CleanupSkipReason reason = CleanupSkipReason::ambiguous;
    std::optional<std::string> detail;
    friend bool operator==(const CleanupSkip&, const CleanupSkip&) = default;
};

/// One proven copy of one item on one destination.
struct CleanupCopy {
    UUID destinationID;
    std::string destinationName;
    /// The physical device holding the destination; "unknown-device" when it
    /// could not be determined.
    std::string deviceID;
    UUID chunkID;
    int64_t chunkRevision = 0;
    std::vector<ResourceFile> resources;
    MetadataSnapshotReceipt sidecarJSON;
    MetadataSnapshotReceipt sidecarXMP;
    /// "size" or "sha256".
    std::string verifiedBy;
    Date verifiedAt;
    friend bool operator==(const CleanupCopy&, const CleanupCopy&) = default;
};

/// The device key of a destination whose device could not be determined.
inline constexpr std::string_view unknownCleanupDevice = "unknown-device";

/// One item that may be moved to Recently Deleted.
struct CleanupCandidate {
    std::string assetID;
    MediaKind kind = MediaKind::unknown;
    std::optional<Date> creationDate;
    std::optional<Date> modificationDate;
    std::optional<std::string> burstIdentifier;
    /// Sum of the byte sizes of the first copy's resources (absent sizes add 0).
    int64_t bytes = 0;
    std::vector<CleanupCopy> copies;
    friend bool operator==(const CleanupCandidate&, const CleanupCandidate&) = default;
};

/// The answer of one read-only check; kept by the caller, never stored.
struct CleanupPreview {
    UUID id;
    Date createdAt;
    BackupSelection selection = BackupSelection::all();
    CleanupPolicy policy;
    std::vector<CleanupCandidate> eligible;
    std::vector<CleanupSkip> skipped;
    std::vector<std::string> unavailableDestinations;

    int64_t eligibleBytes() const;
    int64_t skippedCount(CleanupSkipReason reason) const;
    /// Number of distinct devices among an item's copies -> number of items.
    std::map<int64_t, int64_t> copiesHistogram() const;
    /// "DELETE " and the number of eligible items in plain digits.
    std::string confirmationPhrase() const;
};

/// What the user confirmed for one preview.
struct CleanupConfirmation {
    UUID previewID;
    std::string typedPhrase;
    bool understandsSyncsToAllDevices = false;
    bool understandsRecentlyDeleted = false;
    bool understandsSingleCopyRisk = false;

    /// Same preview, the phrase typed exactly (white space and line breaks
    /// at both ends aside), both general acknowledgements, and the
    /// single-copy one when the preview's policy asks for it.
    bool matches(const CleanupPreview& preview) const;
    friend bool operator==(const CleanupConfirmation&, const CleanupConfirmation&) = default;
};

/// The cleanup's own errors; `what()` is the user sentence.
class CleanupError : public Error {
public:
    enum class Code {
        ledgerWriteFailed,
        declinedByUser,
        disabled,
        confirmationMismatch,
        previewExpired,
        previewAlreadyUsed,
        nothingEligible,
        busy,
        stopped,
    };
    static CleanupError ledgerWriteFailed(std::string reason) { return {Code::ledgerWriteFailed, std::move(reason)}; }
    static CleanupError declinedByUser(std::string reason) { return {Code::declinedByUser, std::move(reason)}; }
    /// One of the cases without a reason (std::invalid_argument for the others).
    explicit CleanupError(Code code);
    Code code() const { return code_; }
    const std::string& reason() const { return reason_; }
    friend bool operator==(const CleanupError& a, const CleanupError& b) {
        return a.code_ == b.code_ && a.reason_ == b.reason_;
    }

private:
    CleanupError(Code code, std::string reason);
    static std::string sentence(Code code, const std::string& reason);
    Code code_;
    std::string reason_;
};

template <>
struct JsonCoding<CleanupPolicy> {
    static void encode(Json& out, const CleanupPolicy& value);
    static CleanupPolicy decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupSkipReason> {
    static void encode(Json& out, CleanupSkipReason value);
    static CleanupSkipReason decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupSkip> {
    static void encode(Json& out, const CleanupSkip& value);
    static CleanupSkip decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupCopy> {
    static void encode(Json& out, const CleanupCopy& value);
    static CleanupCopy decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupCandidate> {
    static void encode(Json& out, const CleanupCandidate& value);
    static CleanupCandidate decode(const JsonReader& in);
};
template <>
struct JsonCoding<CleanupPreview> {
    static void encode(Json& out, const CleanupPreview& value);
    static CleanupPreview decode(const JsonReader& in);
};

} // namespace pelorin
