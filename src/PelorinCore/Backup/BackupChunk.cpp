#include "PelorinCore/Backup/BackupChunk.h"

#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkDecodeTally.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/JsonSpans.h"
#include "PelorinCore/Foundation/TextTrimming.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "PelorinCore/Coding/ValueEquality.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <unordered_set>

namespace pelorin {

namespace {

using Code = BackupChunkError::Code;

[[noreturn]] void invalidManifest() { throw BackupChunkError(Code::invalidManifest); }

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Ids are compared under canonical equivalence; the composed form is the key.
std::string idKey(const std::string& id) { return isASCII(id) ? id : unicode::nfc(id); }

bool isFinite(Date d) { return std::isfinite(d.secondsSince1970); }

bool sameOptionalDate(const std::optional<Date>& a, const std::optional<Date>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->secondsSince1970 == b->secondsSince1970;
}

/// The value as the shared coding reproduces it.
template <class T>
T jsonCopy(const T& value) {
    return jsonReproduction(value);
}

bool sameReceiptMaps(const std::map<std::string, AssetRecord>& a, const std::map<std::string, AssetRecord>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, record] : a) {
        const auto it = b.find(key);
        if (it == b.end() || !(it->second == record)) return false;
    }
    return true;
}

/// Whether the receipts `next` may follow `stored` within one running
/// revision: at most one id changes, and none disappears.
BackupChunk::ReceiptAdvance compareReceiptMaps(const std::map<std::string, AssetRecord>& stored,
                                               const std::map<std::string, AssetRecord>& next) {
    BackupChunk::ReceiptAdvance advance;
    int differences = 0;
    auto s = stored.begin();
    auto n = next.begin();
    while (s != stored.end() || n != next.end()) {
        if (n == next.end() || (s != stored.end() && s->first < n->first)) return {};  // a receipt was lost
        if (s == stored.end() || n->first < s->first) {
            ++differences;
            advance.changedID = n->first;
            ++n;
            continue;
        }
        if (!(s->second == n->second)) {
            ++differences;
            advance.changedID = n->first;
        }
        ++s;
        ++n;
    }
    if (differences > 1) return {};
    advance.allowed = true;
    return advance;
}

} // namespace

// ---- comparison shortcuts

struct BackupChunk::MembersDigest::Computed {
    std::once_flag once;
    std::array<uint8_t, 32> bytes{};
};

BackupChunk::MembersDigest BackupChunk::MembersDigest::deferred() {
    MembersDigest digest;
    digest.computed_ = std::make_shared<Computed>();
    return digest;
}

const std::array<uint8_t, 32>& BackupChunk::MembersDigest::bytes(const std::vector<AssetRecord>& members) const {
    std::call_once(computed_->once, [&] {
        const std::string stored = JSONEncoder::pelorin().encode(members);
        computed_->bytes = crypto::sha256(std::span(reinterpret_cast<const uint8_t*>(stored.data()), stored.size()));
    });
    return computed_->bytes;
}

BackupChunk::MembersDigest::MembersDigest(MembersDigest&& other) noexcept : computed_(std::move(other.computed_)) {}

BackupChunk::MembersDigest& BackupChunk::MembersDigest::operator=(MembersDigest&& other) noexcept {
    if (this != &other) computed_ = std::move(other.computed_);
    return *this;
}

bool BackupChunk::MembersDigest::provesEqual(const MembersDigest& other, const std::vector<AssetRecord>& mine,
                                             const std::vector<AssetRecord>& theirs) const {
    if (!computed_ || !other.computed_) return false;
    if (computed_ == other.computed_) return true;
    try {
        return bytes(mine) == other.bytes(theirs);
    } catch (const std::exception&) {
        return false;  // unknown: the members are compared in full
    }
}

uint64_t BackupChunk::ReceiptsVersion::draw() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

BackupChunk::ReceiptsVersion::ReceiptsVersion() : number_(draw()) {}

BackupChunk::ReceiptsVersion::ReceiptsVersion(ReceiptsVersion&& other) noexcept
    : number_(other.number_), previous_(other.previous_), key_(std::move(other.key_)) {
    other.number_ = draw();
    other.previous_ = 0;
}

BackupChunk::ReceiptsVersion& BackupChunk::ReceiptsVersion::operator=(ReceiptsVersion&& other) noexcept {
    if (this == &other) return *this;
    number_ = other.number_;
    previous_ = other.previous_;
    key_ = std::move(other.key_);
    other.number_ = draw();
    other.previous_ = 0;
    return *this;
}

BackupChunk::ReceiptsVersion BackupChunk::ReceiptsVersion::recorded(std::string key) const {
    ReceiptsVersion next;
    next.previous_ = number_;
    next.key_ = std::move(key);
    return next;
}

const std::string* BackupChunk::ReceiptsVersion::stepFrom(const ReceiptsVersion& earlier) const {
    return previous_ != 0 && previous_ == earlier.number_ ? &key_ : nullptr;
}

bool BackupChunk::sameMembers(const BackupChunk& other) const {
    return membersDigest_.provesEqual(other.membersDigest_, members_, other.members_) ||
           valueEqual(members_, other.members_);
}

bool BackupChunk::sameReceipts(const BackupChunk& other) const {
    return receiptsVersion_.sameAs(other.receiptsVersion_) || sameReceiptMaps(receipts_, other.receipts_);
}

struct BackupChunk::Fields {
    int64_t schemaVersion;
    UUID id;
    UUID sourceLibraryID;
    UUID destinationID;
    std::string name;
    BackupSelection selection;
    std::vector<AssetRecord> members;
    Date createdAt;
    int64_t revision;
    State state;
    std::map<std::string, AssetRecord> receipts;
    std::optional<std::string> metadataSnapshotPath;
    std::optional<MetadataSnapshotReceipt> metadataSnapshot;
    std::optional<Date> completedAt;
};

std::string_view BackupChunk::rawValue(State state) {
    switch (state) {
    case State::planned: return "planned";
    case State::running: return "running";
    case State::paused: return "paused";
    case State::failed: return "failed";
    case State::complete: return "complete";
    }
    return "";
}

std::optional<BackupChunk::State> BackupChunk::stateFromRawValue(std::string_view text) {
    for (auto s : {State::planned, State::running, State::paused, State::failed, State::complete})
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

BackupChunk::BackupChunk(UUID sourceLibraryID, UUID destinationID, std::string name, BackupSelection selection,
                         const std::vector<AssetRecord>& assets, Date now, IdentifierSource& identifiers)
    : id_(UUID::newFrom(identifiers)), sourceLibraryID_(sourceLibraryID), destinationID_(destinationID), name_(std::move(name)),
      selection_(std::move(selection)) {
    std::vector<std::pair<std::string, const AssetRecord*>> kept;
    for (const auto& asset : assets)
        if (selection_.contains(asset)) kept.emplace_back(idKey(asset.id), &asset);
    // Unicode scalar order of the composed ids is the byte order of their UTF-8.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    if (unicode::isBlank(name_)) invalidManifest();
    if (kept.empty()) invalidManifest();
    std::unordered_set<std::string> keys;
    for (const auto& [key, asset] : kept) keys.insert(key);
    if (keys.size() != kept.size()) invalidManifest();
    for (const auto& [key, asset] : kept)
        if (asset->id.empty() || asset->resources.empty()) invalidManifest();
    if (!isFinite(now)) invalidManifest();

    // Each member as the shared coding reproduces it, a month's thousands on
    // several threads. Should one fail, the list is reproduced whole, so the
    // error names the member's place in it as it always has.
    members_.resize(kept.size());
    try {
        codeEach(kept.size(), [&](std::size_t i) { members_[i] = jsonReproduction(*kept[i].second); });
    } catch (...) {
        std::vector<AssetRecord> sorted;
        sorted.reserve(kept.size());
        for (const auto& [key, asset] : kept) sorted.push_back(*asset);
        members_ = jsonCopy(sorted);
    }
    createdAt_ = Date(now.secondsSince1970);
    buildMemberIndex();
    membersDigest_ = MembersDigest::deferred();
}

BackupChunk::BackupChunk(Fields f)
    : schemaVersion_(f.schemaVersion), id_(f.id), sourceLibraryID_(f.sourceLibraryID),
      destinationID_(f.destinationID), name_(std::move(f.name)), selection_(std::move(f.selection)),
      members_(std::move(f.members)), createdAt_(f.createdAt), revision_(f.revision), state_(f.state),
      receipts_(std::move(f.receipts)), metadataSnapshotPath_(std::move(f.metadataSnapshotPath)),
      metadataSnapshot_(std::move(f.metadataSnapshot)), completedAt_(f.completedAt) {}

void BackupChunk::buildMemberIndex() {
    memberIndex_.clear();
    memberIndex_.reserve(members_.size());
    for (size_t i = 0; i < members_.size(); ++i) memberIndex_.emplace(idKey(members_[i].id), i);
}

const AssetRecord* BackupChunk::member(const std::string& id) const {
    const auto it = memberIndex_.find(idKey(id));
    return it == memberIndex_.end() ? nullptr : &members_[it->second];
}

std::set<std::string> BackupChunk::assetIDs() const {
    std::set<std::string> ids;
    for (const auto& m : members_) ids.insert(m.id);
    return ids;
}

bool BackupChunk::matchesSource(const AssetRecord& record) const {
    const AssetRecord* m = member(record.id);
    return m && sameSource(*m, record);
}

bool BackupChunk::sameSource(const AssetRecord& m, const AssetRecord& record) {
    if (m.kind != record.kind) return false;
    if (!sameOptionalDate(m.creationDate, record.creationDate)) return false;
    if (!sameOptionalDate(m.modificationDate, record.modificationDate)) return false;
    if (m.resources.size() != record.resources.size()) return false;
    for (size_t i = 0; i < m.resources.size(); ++i) {
        const auto& a = m.resources[i];
        const auto& b = record.resources[i];
        if (a.role != b.role || !textEqual(a.originalFilename, b.originalFilename) || !valueEqual(a.uti, b.uti) ||
            a.photoKitResourceType != b.photoKitResourceType)
            return false;
    }
    return true;
}

std::string BackupChunk::memberKey(const std::string& id) { return idKey(id); }

bool BackupChunk::hasSameScope(const BackupChunk& other) const {
    return id_ == other.id_ && sourceLibraryID_ == other.sourceLibraryID_ &&
           destinationID_ == other.destinationID_ && textEqual(name_, other.name_) &&
           selection_ == other.selection_ && createdAt_.secondsSince1970 == other.createdAt_.secondsSince1970 &&
           sameMembers(other);
}

BackupChunk::ReceiptAdvance BackupChunk::receiptAdvance(const BackupChunk& next) const {
    if (receiptsVersion_.sameAs(next.receiptsVersion_)) return {true, std::nullopt};
    if (const std::string* key = next.receiptsVersion_.stepFrom(receiptsVersion_)) {
        // Everything but this one receipt is shared with a copy of this manifest.
        const auto now = next.receipts_.find(*key);
        if (now != next.receipts_.end()) {
            const auto before = receipts_.find(*key);
            if (before != receipts_.end() && before->second == now->second) return {true, std::nullopt};
            return {true, *key};
        }
    }
    return compareReceiptMaps(receipts_, next.receipts_);
}

void BackupChunk::catchUp(const BackupChunk& next) {
    // Both running: no snapshot, no completion time, schema version 1.
    if (state_ != State::running || next.state_ != State::running || revision_ >= maximumRevision ||
        next.revision_ != revision_ + 1 || !hasSameScope(next))
        throw BackupChunkError(Code::invalidTransition);
    const ReceiptAdvance advance = receiptAdvance(next);
    if (!advance.allowed) throw BackupChunkError(Code::invalidTransition);
    ReceiptsVersion version = next.receiptsVersion_;
    if (advance.changedID) receipts_.insert_or_assign(*advance.changedID, next.receipts_.at(*advance.changedID));
    revision_ = next.revision_;
    receiptsVersion_ = std::move(version);
}

bool BackupChunk::safeRelativePath(std::string_view path) {
    // A NUL would cut the path short at the system call, so it is refused
    // like a backslash.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find('\0') != std::string_view::npos)
        return false;
    while (true) {
        const auto slash = path.find('/');
        const auto piece = path.substr(0, slash);
        if (piece.empty() || piece == "." || piece == "..") return false;
        if (slash == std::string_view::npos) return true;
        path.remove_prefix(slash + 1);
    }
}

bool BackupChunk::hasVerifiedResources(const AssetRecord& record) {
    if (!record.photoKitMetadata || record.resources.empty()) return false;
    for (const auto& r : record.resources) {
        if (!r.relativePath || !safeRelativePath(*r.relativePath)) return false;
        if (!r.byteSize || *r.byteSize < 1) return false;
        if (!r.sha256 || !r.embeddedMetadata || !crypto::isLowercaseSha256Hex(*r.sha256)) return false;
    }
    return true;
}

int64_t BackupChunk::maximumManifestBytes(int64_t itemCount) {
    constexpr int64_t floor = 16 * 1024 * 1024;
    constexpr int64_t perItem = 128 * 1024;
    constexpr int64_t ceiling = maximumRecordBytes;
    if (itemCount <= 0) return floor;
    if (itemCount >= (ceiling - floor) / perItem) return ceiling;
    return floor + itemCount * perItem;
}

// ---- state machine

int64_t BackupChunk::advancedRevision() const {
    if (revision_ >= maximumRevision) throw BackupChunkError(Code::staleRevision);
    return revision_ + 1;
}

void BackupChunk::begin() {
    if (state_ != State::planned && state_ != State::paused && state_ != State::failed)
        throw BackupChunkError(Code::invalidTransition);
    revision_ = advancedRevision();
    state_ = State::running;
}

void BackupChunk::pause() {
    if (state_ != State::running) throw BackupChunkError(Code::invalidTransition);
    revision_ = advancedRevision();
    state_ = State::paused;
}

void BackupChunk::fail() {
    if (state_ != State::running) throw BackupChunkError(Code::invalidTransition);
    revision_ = advancedRevision();
    state_ = State::failed;
}

const AssetRecord& BackupChunk::recordVerified(const AssetRecord& record) {
    return keepReceipt(record, [](const AssetRecord& verified) { return jsonCopy(verified); });
}

const AssetRecord& BackupChunk::recordVerifiedAsReproduced(const AssetRecord& record) {
    return keepReceipt(record, [](const AssetRecord& verified) { return verified; });
}

const AssetRecord& BackupChunk::keepReceipt(const AssetRecord& record,
                                            AssetRecord (*storedCopy)(const AssetRecord&)) {
    if (state_ != State::running) throw BackupChunkError(Code::invalidTransition);
    if (!matchesSource(record)) throw BackupChunkError(Code::sourceChanged);
    if (!hasVerifiedResources(record)) throw BackupChunkError(Code::incomplete);
    const int64_t next = advancedRevision();
    AssetRecord copy = storedCopy(record);
    // A metadata tree holding the null value is written as null and read back
    // as absent, so such a record would be stored as a receipt that no reader
    // accepts. The stored copy is what counts.
    if (!hasVerifiedResources(copy)) throw BackupChunkError(Code::incomplete);
    // Keyed by the member's own id text, so receipt keys are always exactly
    // member ids.
    const std::string& key = member(record.id)->id;
    ReceiptsVersion version = receiptsVersion_.recorded(key);
    auto& slot = receipts_.insert_or_assign(key, std::move(copy)).first->second;
    receiptsVersion_ = std::move(version);
    revision_ = next;
    return slot;
}

void BackupChunk::checkCompletion(const std::string& path, Date now) const {
    if (state_ != State::running) throw BackupChunkError(Code::invalidTransition);
    // Receipt keys are distinct member ids (kept so by recordVerified and by
    // reading), so equal counts mean every member has its receipt.
    if (receipts_.size() != members_.size() || !safeRelativePath(path) || !isFinite(now) || now < createdAt_)
        throw BackupChunkError(Code::incomplete);
}

void BackupChunk::complete(const std::string& metadataSnapshotPath, Date now) {
    checkCompletion(metadataSnapshotPath, now);
    const int64_t next = advancedRevision();
    metadataSnapshotPath_ = metadataSnapshotPath;
    completedAt_ = Date(now.secondsSince1970);
    state_ = State::complete;
    revision_ = next;
}

void BackupChunk::complete(const MetadataSnapshotReceipt& metadataSnapshot, Date now) {
    checkCompletion(metadataSnapshot.relativePath(), now);
    const int64_t next = advancedRevision();
    metadataSnapshotPath_ = metadataSnapshot.relativePath();
    metadataSnapshot_ = metadataSnapshot;
    completedAt_ = Date(now.secondsSince1970);
    schemaVersion_ = 2;
    state_ = State::complete;
    revision_ = next;
}

bool operator==(const BackupChunk& a, const BackupChunk& b) {
    // The fields of fixed size first, so that manifests of different
    // revisions are told apart before their members or receipts are looked at.
    return a.schemaVersion_ == b.schemaVersion_ && a.id_ == b.id_ && a.sourceLibraryID_ == b.sourceLibraryID_ &&
           a.destinationID_ == b.destinationID_ && a.createdAt_ == b.createdAt_ && a.revision_ == b.revision_ &&
           a.state_ == b.state_ && a.completedAt_ == b.completedAt_ && textEqual(a.name_, b.name_) &&
           a.selection_ == b.selection_ && valueEqual(a.metadataSnapshotPath_, b.metadataSnapshotPath_) &&
           a.metadataSnapshot_ == b.metadataSnapshot_ && a.sameMembers(b) && a.sameReceipts(b);
}

// ---- reading

void BackupChunk::validateStored() const {
    // 1. version and revision range
    if (schemaVersion_ != 1 && schemaVersion_ != 2) invalidManifest();
    if (revision_ < 0 || revision_ > maximumRevision) invalidManifest();
    // 2. name
    if (unicode::isBlank(name_)) invalidManifest();
    // 3. members
    if (members_.empty()) invalidManifest();
    // 4. unique member ids (the index holds one entry per distinct id)
    if (memberIndex_.size() != members_.size()) invalidManifest();
    // 5. each member, in stored order
    for (const auto& m : members_)
        if (m.id.empty() || m.resources.empty() || !selection_.contains(m)) invalidManifest();
    // 6. creation time
    if (!isFinite(createdAt_)) invalidManifest();
    // 7. receipts: keyed by their record's id, matching a member, verified,
    // and at most one per member
    std::unordered_set<std::string> coveredMembers;
    for (const auto& [key, record] : receipts_) {
        if (!textEqual(key, record.id) || !matchesSource(record) || !hasVerifiedResources(record))
            invalidManifest();
        if (!coveredMembers.insert(idKey(key)).second) invalidManifest();
    }
    // 8. by state
    const auto openState = [&] {
        if (schemaVersion_ != 1 || metadataSnapshotPath_ || metadataSnapshot_ || completedAt_) invalidManifest();
    };
    switch (state_) {
    case State::planned:
        if (revision_ != 0 || !receipts_.empty()) invalidManifest();
        openState();
        break;
    case State::running:
    case State::paused:
    case State::failed:
        if (revision_ < 1) invalidManifest();
        openState();
        break;
    case State::complete:
        if (revision_ < 1) invalidManifest();
        if (schemaVersion_ == 1 && metadataSnapshot_) invalidManifest();
        if (schemaVersion_ == 2 &&
            (!metadataSnapshot_ || !metadataSnapshotPath_ || !textEqual(metadataSnapshot_->relativePath(), *metadataSnapshotPath_)))
            invalidManifest();
        if (coveredMembers.size() != members_.size()) invalidManifest();
        if (!metadataSnapshotPath_ || !safeRelativePath(*metadataSnapshotPath_)) invalidManifest();
        if (!completedAt_ || !isFinite(*completedAt_) || *completedAt_ < createdAt_) invalidManifest();
        break;
    }
}

void JsonCoding<BackupChunk::State>::encode(Json& out, BackupChunk::State value) {
    RawValueCoding<BackupChunk::State, &BackupChunk::rawValue, &BackupChunk::stateFromRawValue>::encode(out, value);
}

BackupChunk::State JsonCoding<BackupChunk::State>::decode(const JsonReader& in) {
    return RawValueCoding<BackupChunk::State, &BackupChunk::rawValue, &BackupChunk::stateFromRawValue>::decode(in);
}

void JsonCoding<BackupChunk>::encodeFields(JsonObjectWriter& w, const BackupChunk& v) {
    w.required("schemaVersion", v.schemaVersion_);
    w.required("id", v.id_);
    w.required("sourceLibraryID", v.sourceLibraryID_);
    w.required("destinationID", v.destinationID_);
    w.required("name", v.name_);
    w.required("selection", v.selection_);
    w.required("createdAt", v.createdAt_);
    w.required("revision", v.revision_);
    w.required("state", v.state_);
    w.optional("metadataSnapshotPath", v.metadataSnapshotPath_);
    w.optional("metadataSnapshot", v.metadataSnapshot_);
    w.optional("completedAt", v.completedAt_);
}

void JsonCoding<BackupChunk>::encode(Json& out, const BackupChunk& v) {
    JsonObjectWriter w(out);
    encodeFields(w, v);
    w.requiredEach("members", v.members_);
    w.requiredEach("receipts", v.receipts_);
}

namespace {

/// How many members or receipts are coded into trees at once.
constexpr std::size_t kEncodeBatch = 2048;

/// `value` as the pretty encoder writes it standing `indent` spaces deep: a
/// pretty text's only raw line breaks are its own (a string's are escaped),
/// so each is followed by the deeper indentation.
void appendIndented(const Json& value, std::size_t indent, std::string& out) {
    requireFiniteJson(value);
    const std::string text = value.dump(2, ' ', false, Json::error_handler_t::strict);
    const std::string deeper = "\n" + std::string(indent, ' ');
    for (const char c : text) {
        if (c == '\n') out += deeper;
        else out += c;
    }
}

/// Appends the elements `count` of a long list or map as the pretty encoder
/// writes them at depth one, `prefix(i)` before each (a map's key), coded a
/// batch at a time on several threads.
template <class Encode, class Prefix>
void appendLongList(std::size_t count, char open, char close, const Encode& encode, const Prefix& prefix,
                    std::string& out, const std::stop_token& stop) {
    if (count == 0) {
        out += open;
        out += close;
        return;
    }
    out += open;
    out += '\n';
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start < count; start += kEncodeBatch) {
        throwIfCancelled(stop);
        const std::size_t n = std::min(kEncodeBatch, count - start);
        pieces.assign(n, std::string());
        codeEach(n, [&](std::size_t i) {
            Json tree;
            encode(start + i, tree);
            appendIndented(tree, 4, pieces[i]);
        });
        for (std::size_t i = 0; i < n; ++i) {
            out.append(4, ' ');
            prefix(start + i, out);
            out += pieces[i];
            out += start + i + 1 < count ? ",\n" : "\n";
        }
    }
    out.append(2, ' ');
    out += close;
}

} // namespace

std::string JsonCoding<BackupChunk>::encodeText(const BackupChunk& v, std::stop_token stop) {
    // The other fields are small: one tree, in which the two lists stand
    // empty so that every key comes in the encoder's (sorted) order.
    Json top = Json::object();
    {
        JsonObjectWriter w(top);
        encodeFields(w, v);
    }
    top["members"] = Json::array();
    top["receipts"] = Json::object();
    std::vector<const std::pair<const std::string, AssetRecord>*> receipts;
    receipts.reserve(v.receipts_.size());
    for (const auto& entry : v.receipts_) receipts.push_back(&entry);
    std::string out;
    out += "{\n";
    std::size_t written = 0;
    for (auto it = top.cbegin(); it != top.cend(); ++it) {
        const std::string& key = it.key();
        out += "  ";
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::strict);
        out += ": ";
        if (key == "members") {
            appendLongList(
                v.members_.size(), '[', ']',
                [&](std::size_t i, Json& tree) { JsonCoding<AssetRecord>::encode(tree, v.members_[i]); },
                [](std::size_t, std::string&) {}, out, stop);
        } else if (key == "receipts") {
            appendLongList(
                receipts.size(), '{', '}',
                [&](std::size_t i, Json& tree) { JsonCoding<AssetRecord>::encode(tree, receipts[i]->second); },
                [&](std::size_t i, std::string& text) {
                    text += Json(receipts[i]->first).dump(-1, ' ', false, Json::error_handler_t::strict);
                    text += ": ";
                },
                out, stop);
        } else {
            appendIndented(it.value(), 2, out);
        }
        out += ++written < top.size() ? ",\n" : "\n";
    }
    out += '}';
    return out;
}

/// Where the two long lists of a manifest's text lie, for decoding them an
/// element at a time; their members in the tree are empty stand-ins.
struct JsonCoding<BackupChunk>::Lists {
    std::vector<std::string_view> members;
    /// The receipts that count (the last of each key, none that a later
    /// receipt replaces, and the later ones), in key order.
    std::vector<std::pair<std::string_view, std::string_view>> receipts;
};

namespace {

/// The longest text of a manifest's other members: a selection, a name and
/// dates are far shorter, and anything longer is refused before it is parsed.
constexpr std::size_t kMaxManifestFieldBytes = std::size_t(1) << 20;
/// A text that is not one JSON object is parsed whole only up to this size,
/// for the parser's own account of what is wrong.
constexpr std::size_t kMaxUnreadableParseBytes = std::size_t(1) << 20;

/// An empty value of the JSON type whose text is `text`: enough for a reader
/// to refuse it as the whole value would be refused for its type.
Json standInFor(std::string_view text) {
    switch (text.empty() ? 'n' : text.front()) {
    case '{': return Json::object();
    case '[': return Json::array();
    case '"': return Json(std::string());
    case 't':
    case 'f': return Json(false);
    case 'n': return Json(nullptr);
    default: return Json(0);
    }
}

std::vector<AssetRecord> decodeMembers(const JsonReader& list, const std::vector<std::string_view>& elements) {
    list.requireArray();
    std::vector<AssetRecord> result(elements.size());
    codeEach(elements.size(), [&](std::size_t i) {
        if (auto straight = JSONDecoder::readStraight<AssetRecord>(elements[i])) {
            result[i] = std::move(*straight);
            return;
        }
        const Json element = JSONDecoder::parse(elements[i]);
        const JsonReader reader = list.element(element, i);
        if (element.is_null()) reader.fail(DecodingError::Kind::valueNotFound, "Expected a value but found null");
        result[i] = JsonCoding<AssetRecord>::decode(reader);
    });
    return result;
}

std::map<std::string, AssetRecord> decodeReceipts(
    const JsonReader& map, const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    map.requireObject();
    // Each receipt is decoded straight into its place in the map: a list of
    // decoded records moved into the map afterwards would hold a second
    // record-sized slot per receipt (a hundred megabytes in a month of
    // 100,000 items) until the last was moved. The keys come sorted and
    // distinct.
    std::map<std::string, AssetRecord> result;
    std::vector<AssetRecord*> slots;
    slots.reserve(entries.size());
    for (const auto& entry : entries)
        slots.push_back(&result.emplace_hint(result.end(), std::string(entry.first), AssetRecord())->second);
    codeEach(entries.size(), [&](std::size_t i) {
        if (auto straight = JSONDecoder::readStraight<AssetRecord>(entries[i].second)) {
            *slots[i] = std::move(*straight);
            return;
        }
        const Json value = JSONDecoder::parse(entries[i].second);
        const JsonReader reader = map.child(value, entries[i].first);
        if (value.is_null()) reader.fail(DecodingError::Kind::valueNotFound, "Expected a value but found null");
        *slots[i] = JsonCoding<AssetRecord>::decode(reader);
    });
    return result;
}

/// The receipts that count, as `JsonCoding<BackupChunk>::Lists` holds them.
std::vector<std::pair<std::string_view, std::string_view>> countingReceipts(
    const std::vector<JsonSpans::Member>& stored, const JsonCoding<BackupChunk>::LaterReceipts* later) {
    std::vector<std::pair<std::string_view, std::string_view>> entries;
    entries.reserve(stored.size() + (later ? later->receipts.size() : 0));
    for (const JsonSpans::Member& m : stored)
        if (!later || !later->receipts.contains(m.key)) entries.emplace_back(m.key, m.value);
    if (later)
        for (const auto& [key, text] : later->receipts) entries.emplace_back(key, text);
    // Written in key order, a stored text needs no sorting; a key given twice
    // counts with its last value, as a parsed tree keeps it.
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), byKey)) std::stable_sort(entries.begin(), entries.end(), byKey);
    std::vector<std::pair<std::string_view, std::string_view>> last;
    last.reserve(entries.size());
    for (const auto& entry : entries) {
        if (!last.empty() && last.back().first == entry.first)
            last.back() = entry;
        else
            last.push_back(entry);
    }
    return last;
}

} // namespace

BackupChunk JsonCoding<BackupChunk>::decode(const JsonReader& in) { return decodeWith(in, nullptr); }

BackupChunk JsonCoding<BackupChunk>::decodeText(std::string_view text, const LaterReceipts* later) {
    const auto top = JsonSpans::objectMembers(text);
    if (!top) {
        if (text.size() <= kMaxUnreadableParseBytes) {
            const Json parsed = JSONDecoder::parse(text);
            return decode(JsonReader(parsed));
        }
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", "The data is not one JSON object.");
    }
    Json tree = Json::object();
    Lists lists;
    static const std::set<std::string, std::less<>> kDecodedFields{
        "schemaVersion", "id",    "sourceLibraryID",      "destinationID",    "name",       "selection",
        "createdAt",     "revision", "state", "metadataSnapshotPath", "metadataSnapshot", "completedAt"};
    std::optional<std::vector<JsonSpans::Member>> receiptMembers;
    for (const JsonSpans::Member& m : *top) {
        if (m.key == "members") {
            tree[m.key] = standInFor(m.value);
            auto elements = JsonSpans::arrayElements(m.value);
            lists.members = elements ? std::move(*elements) : std::vector<std::string_view>();
        } else if (m.key == "receipts") {
            tree[m.key] = standInFor(m.value);
            receiptMembers = JsonSpans::objectMembers(m.value);
        } else if (kDecodedFields.contains(m.key)) {
            if (m.value.size() > kMaxManifestFieldBytes)
                throw DecodingError(DecodingError::Kind::dataCorrupted, m.key, "Longer than any manifest writes.");
            tree[m.key] = JSONDecoder::parse(m.value);
        }
    }
    if (later) tree["revision"] = later->revision;
    // Receipts that are not an object are refused by their stand-in.
    if (receiptMembers) lists.receipts = countingReceipts(*receiptMembers, later);
    return decodeWith(JsonReader(tree), &lists);
}

BackupChunk JsonCoding<BackupChunk>::decodeWith(const JsonReader& in, const Lists* lists) {
    auto schemaVersion = in.required<int64_t>("schemaVersion");
    auto id = in.required<UUID>("id");
    auto sourceLibraryID = in.required<UUID>("sourceLibraryID");
    auto destinationID = in.required<UUID>("destinationID");
    auto name = in.required<std::string>("name");
    auto selection = in.required<BackupSelection>("selection");
    auto members = lists ? decodeMembers(in.requiredMember("members"), lists->members)
                         : in.required<std::vector<AssetRecord>>("members");
    auto createdAt = in.required<Date>("createdAt");
    auto revision = in.required<int64_t>("revision");
    auto state = in.required<BackupChunk::State>("state");
    auto receipts = lists ? decodeReceipts(in.requiredMember("receipts"), lists->receipts)
                          : in.required<std::map<std::string, AssetRecord>>("receipts");
    auto metadataSnapshotPath = in.optional<std::string>("metadataSnapshotPath");
    auto metadataSnapshot = in.optional<MetadataSnapshotReceipt>("metadataSnapshot");
    auto completedAt = in.optional<Date>("completedAt");
    BackupChunk chunk(BackupChunk::Fields{schemaVersion, id, sourceLibraryID, destinationID, std::move(name),
                                          std::move(selection), std::move(members), createdAt, revision, state,
                                          std::move(receipts), std::move(metadataSnapshotPath),
                                          std::move(metadataSnapshot), completedAt});
    chunk.buildMemberIndex();
    chunk.validateStored();
    chunk.membersDigest_ = BackupChunk::MembersDigest::deferred();
    countChunkDecode(chunk.id());
    return chunk;
}

// The tally of ChunkDecodeTally.h lives beside the one decoder that counts into it.
namespace {

struct DecodeTally {
    std::mutex mutex;
    std::map<UUID, int64_t> counts;  // guarded by mutex
};

DecodeTally& decodeTally() {
    static DecodeTally tally;
    return tally;
}

} // namespace

void countChunkDecode(const UUID& id) {
    DecodeTally& tally = decodeTally();
    std::lock_guard lock(tally.mutex);
    ++tally.counts[id];
}

std::map<UUID, int64_t> chunkDecodesSoFar() {
    DecodeTally& tally = decodeTally();
    std::lock_guard lock(tally.mutex);
    return tally.counts;
}

} // namespace pelorin
