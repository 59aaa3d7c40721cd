#pragma once
// The manifest of one backup chunk: a frozen copy of the items planned for one
// destination, the verified copies recorded so far (receipts), the progress
// (state and revision) and, once complete, the chunk's metadata snapshot.
//
// Every manifest held in memory satisfies the manifest rules: the constructor
// and decoding check them and refuse (never repair) what breaks them, and the
// state-machine operations keep them. An operation either succeeds completely
// (advancing the revision by exactly one) or throws and changes nothing.
//
// Members and receipts are held in the form the shared JSON coding reproduces,
// so a manifest written and read back compares equal to the one in memory.
//
// Recording one receipt costs O(log n + size of that record): members are
// looked up through an index and nothing else is copied or re-encoded. Callers
// that persist receipts on their own can take the stored copy that
// `recordVerified` returns.
//
// Comparing two manifests of one chunk need not cost the chunk's size either,
// so that storing each receipt stays cheap in a 3,000-item month:
// - members compare through a SHA-256 of their stored form, computed once when
//   the manifest is built or read (and compared in full only when the digests
//   differ, so canonically equivalent texts still count as equal);
// - every set of receipts carries a version, fresh in each manifest built,
//   read or given a receipt, and kept by copies. Equal versions mean equal
//   receipts; a manifest that is one `recordVerified` ahead of a copy of
//   another names the receipt it changed, and only that one is compared.
//   Manifests of other descent are compared receipt by receipt.
//
// A plain value: copies are independent; concurrent reads of one manifest are
// safe, changes need a single holder.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Backup/MetadataSnapshotReceipt.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelorin {

class JsonObjectWriter;

class BackupChunk {
public:
    enum class State { planned, running, paused, failed, complete };
    static std::string_view rawValue(State state);
    static std::optional<State> stateFromRawValue(std::string_view text);

    /// The largest revision an operation can produce and reading accepts.
    static constexpr int64_t maximumRevision = std::numeric_limits<int64_t>::max() - 1;

    /// A `planned` manifest at revision 0 of the assets inside `selection`,
    /// sorted by id, with a new id from `identifiers`. Throws BackupChunkError(invalidManifest) for a blank name,
    /// no member, a repeated id, a member without id or resources, or a
    /// non-finite `now`; the shared coders' errors are passed on.
    BackupChunk(UUID sourceLibraryID, UUID destinationID, std::string name, BackupSelection selection,
                const std::vector<AssetRecord>& assets, Date now, IdentifierSource& identifiers);

    int64_t schemaVersion() const { return schemaVersion_; }
    const UUID& id() const { return id_; }
    const UUID& sourceLibraryID() const { return sourceLibraryID_; }
    const UUID& destinationID() const { return destinationID_; }
    const std::string& name() const { return name_; }
    const BackupSelection& selection() const { return selection_; }
    const std::vector<AssetRecord>& members() const { return members_; }
    Date createdAt() const { return createdAt_; }
    int64_t revision() const { return revision_; }
    State state() const { return state_; }
    const std::map<std::string, AssetRecord>& receipts() const { return receipts_; }
    const std::optional<std::string>& metadataSnapshotPath() const { return metadataSnapshotPath_; }
    const std::optional<MetadataSnapshotReceipt>& metadataSnapshot() const { return metadataSnapshot_; }
    const std::optional<Date>& completedAt() const { return completedAt_; }

    std::set<std::string> assetIDs() const;
    /// Whether `record` is still the item its member was planned as: same
    /// kind, dates and resource identities (roles, names, types) in order.
    bool matchesSource(const AssetRecord& record) const;
    /// The same test against one member record read on its own.
    static bool sameSource(const AssetRecord& member, const AssetRecord& record);
    /// The key a member is found under: ids compare under canonical
    /// equivalence, so two spellings of one id have one key.
    static std::string memberKey(const std::string& id);
    /// Whether the whole planned work (identity, library, destination, name,
    /// selection, members, creation time) is the same, whatever the progress.
    bool hasSameScope(const BackupChunk& other) const;

    /// How the receipts of `next`, a later manifest of this chunk, follow these.
    struct ReceiptAdvance {
        /// No receipt is missing from `next`, and at most one was added or
        /// replaced by a different record.
        bool allowed = false;
        /// The id (as `next` keys it) whose receipt was added or replaced, if any.
        std::optional<std::string> changedID;
    };
    /// Compares the receipts of `next` with these: in O(log n + size of one
    /// record) when `next` holds the same receipts or is one `recordVerified`
    /// ahead of a copy holding them, receipt by receipt otherwise.
    ReceiptAdvance receiptAdvance(const BackupChunk& next) const;

    /// Brings this manifest up to `next` when `next` is its next running
    /// revision that, beside the revision, changed at most the one receipt
    /// `receiptAdvance` reports; only that receipt is copied, and afterwards
    /// the two compare equal without comparing receipts. Anything else throws
    /// BackupChunkError(invalidTransition) and changes nothing.
    void catchUp(const BackupChunk& next);

    /// The one test of an archive-relative path: not empty, no leading "/",
    /// no backslash or NUL, and no piece that is empty, "." or "..".
    static bool safeRelativePath(std::string_view path);
    /// Whether a record is fit to be a receipt: photo-library metadata, at
    /// least one resource, and every resource with a safe path, a size of at
    /// least 1, a lower-case SHA-256 and embedded metadata.
    static bool hasVerifiedResources(const AssetRecord& record);

    /// The ceiling of every chunk record, read or written: a manifest, its
    /// stored row with waiting receipts, its metadata snapshot. Reading one
    /// takes a small multiple of its bytes (measured in CatalogChunks.cpp),
    /// so a record at the ceiling reads on a computer of 2 GiB; a month of
    /// about 190,000 items fits.
    static constexpr int64_t maximumRecordBytes = int64_t(256) << 20;

    /// How many bytes a reader or writer of a completed manifest file with
    /// `itemCount` members may handle: 16 MiB, growing by 128 KiB per member
    /// (a member and its receipt), at most `maximumRecordBytes`.
    static int64_t maximumManifestBytes(int64_t itemCount);

    // ---- state machine; every refused call throws BackupChunkError and leaves the manifest as it was

    /// planned, paused or failed -> running.
    void begin();
    /// running -> paused.
    void pause();
    /// running -> failed.
    void fail();
    /// running: stores the JSON copy of a verified member record as its
    /// receipt, replacing an earlier one; returns the stored copy.
    const AssetRecord& recordVerified(const AssetRecord& record);
    /// As `recordVerified`, for a record already as the shared coding
    /// reproduces it (one more trip through the coding gives it unchanged):
    /// kept as it is rather than copied through the coding once more.
    const AssetRecord& recordVerifiedAsReproduced(const AssetRecord& record);
    /// running -> complete, schema version 1, when every member has a receipt.
    void complete(const std::string& metadataSnapshotPath, Date now);
    /// running -> complete, schema version 2, with the snapshot's receipt.
    void complete(const MetadataSnapshotReceipt& metadataSnapshot, Date now);

    friend bool operator==(const BackupChunk& a, const BackupChunk& b);

private:
    struct Fields;
    explicit BackupChunk(Fields fields);
    friend struct JsonCoding<BackupChunk>;

    /// Every reading rule, in order; throws invalidManifest.
    void validateStored() const;
    /// Stores `storedCopy(record)` as the verified member's receipt.
    const AssetRecord& keepReceipt(const AssetRecord& record, AssetRecord (*storedCopy)(const AssetRecord&));
    void buildMemberIndex();
    const AssetRecord* member(const std::string& id) const;
    int64_t advancedRevision() const;
    void checkCompletion(const std::string& path, Date now) const;

    int64_t schemaVersion_ = 1;
    UUID id_;
    UUID sourceLibraryID_;
    UUID destinationID_;
    std::string name_;
    BackupSelection selection_;
    std::vector<AssetRecord> members_;
    Date createdAt_;
    int64_t revision_ = 0;
    State state_ = State::planned;
    std::map<std::string, AssetRecord> receipts_;
    std::optional<std::string> metadataSnapshotPath_;
    std::optional<MetadataSnapshotReceipt> metadataSnapshot_;
    std::optional<Date> completedAt_;

    /// Member position by canonically composed id; derived, not compared.
    std::unordered_map<std::string, size_t> memberIndex_;

    /// SHA-256 of the members' stored form, computed the first time it is
    /// compared (a manifest read only to be consulted never needs it) and
    /// shared by copies, whose members are the same, so a manifest compared
    /// at every saved receipt computes it once. A moved-from manifest forgets
    /// it, so that its emptied members are never taken for the original ones.
    class MembersDigest {
    public:
        MembersDigest() = default;
        /// A digest of the manifest's members, computed when first compared.
        static MembersDigest deferred();
        /// Both known and equal: the members (`mine`, and `theirs` of
        /// `other`) are equal. Otherwise unknown.
        bool provesEqual(const MembersDigest& other, const std::vector<AssetRecord>& mine,
                         const std::vector<AssetRecord>& theirs) const;
        MembersDigest(const MembersDigest&) = default;
        MembersDigest& operator=(const MembersDigest&) = default;
        MembersDigest(MembersDigest&& other) noexcept;
        MembersDigest& operator=(MembersDigest&& other) noexcept;

    private:
        struct Computed;
        const std::array<uint8_t, 32>& bytes(const std::vector<AssetRecord>& members) const;
        std::shared_ptr<Computed> computed_;  // none: unknown
    };

    /// Names the content of `receipts_` within this process. A fresh number
    /// (never reused) is drawn for every manifest built or read and for every
    /// receipt recorded, and copies keep it, so equal numbers mean equal
    /// receipts. The last recorded receipt is remembered with the number it
    /// replaced. A moved-from manifest draws a fresh number.
    class ReceiptsVersion {
    public:
        ReceiptsVersion();
        ReceiptsVersion(const ReceiptsVersion&) = default;
        ReceiptsVersion& operator=(const ReceiptsVersion&) = default;
        ReceiptsVersion(ReceiptsVersion&& other) noexcept;
        ReceiptsVersion& operator=(ReceiptsVersion&& other) noexcept;
        /// The version after recording the receipt of `key` over this one.
        ReceiptsVersion recorded(std::string key) const;
        bool sameAs(const ReceiptsVersion& other) const { return number_ == other.number_; }
        /// The key recorded last, when that step started from `earlier`.
        const std::string* stepFrom(const ReceiptsVersion& earlier) const;

    private:
        static uint64_t draw();
        uint64_t number_;
        uint64_t previous_ = 0;  // 0: not known
        std::string key_;
    };

    bool sameMembers(const BackupChunk& other) const;
    bool sameReceipts(const BackupChunk& other) const;

    MembersDigest membersDigest_;
    ReceiptsVersion receiptsVersion_;
};

template <>
struct JsonCoding<BackupChunk::State> {
    static void encode(Json& out, BackupChunk::State value);
    static BackupChunk::State decode(const JsonReader& in);
};

template <>
struct JsonCoding<BackupChunk> {
    static void encode(Json& out, const BackupChunk& value);
    /// The text `JSONEncoder::pelorin().encode(value)` gives, byte for byte,
    /// written a batch of members and receipts at a time instead of from one
    /// tree of the whole chunk, which costs ten times the text's bytes and
    /// more: memory is the text and one batch's trees. Heeds `stop` between
    /// batches (CancellationError); the coders' errors pass on.
    static std::string encodeText(const BackupChunk& value, std::stop_token stop = {});
    /// Reads every member, then applies every manifest rule; a broken rule
    /// throws BackupChunkError(invalidManifest).
    static BackupChunk decode(const JsonReader& in);

    /// Receipts a running chunk gained after its text was stored, kept apart
    /// from it (a catalog's journal): the revision they bring it to, and the
    /// text of each receipt by item id, replacing the stored one.
    struct LaterReceipts {
        int64_t revision = 0;
        std::map<std::string, std::string> receipts;
    };
    /// What `decode` gives for the parsed `text` with `later` applied, read a
    /// member and a receipt at a time instead of as one tree. Memory: the
    /// chunk built, one span (16 bytes) per member and about 80 bytes per
    /// receipt, and a few records' trees at a time; never a tree of the whole
    /// text, which costs ten times its bytes and more. A text that is not one
    /// JSON object is refused as its parse refuses it.
    static BackupChunk decodeText(std::string_view text, const LaterReceipts* later = nullptr);

private:
    struct Lists;
    static BackupChunk decodeWith(const JsonReader& in, const Lists* lists);
    /// Every field but the two long lists.
    static void encodeFields(JsonObjectWriter& w, const BackupChunk& value);
};

} // namespace pelorin
