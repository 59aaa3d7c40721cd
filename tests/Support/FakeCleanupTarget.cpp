/*
 * Keeps photo items in memory and answers the cleanup's reads, moves and restores from one map of
 * live states. A move takes entries from that map to a second one, and putBack reverses it; a
 * restore adds an entry under a new id and remembers it by the request's restore key. The optional
 * switches are read inside the calls, so a test sets them beforehand, or from a hook to change the
 * library just before a call looks at it. Live-state reads are counted and restores are logged for
 * later inspection.
 */
#include "FakeCleanupTarget.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pelorin::test {

void FakeCleanupTarget::add(const std::vector<AssetRecord>& records) {
    std::lock_guard lock(mutex_);
    for (const auto& r : records) {
        AssetRecord record = r;
        // Only a record without details gets these defaults, so a test can pass its own status or
        // scope and have it kept.
        if (!record.photosDetails) {
            PhotosDetails details;
            details.status = PhotosDetails::Status::captured;
            details.libraryScope = PhotosDetails::LibraryScope::personal;
            record.photosDetails = details;
        }
        items_.insert_or_assign(record.id, LiveAssetState{record, AssetSourceKind::userLibrary, true});
    }
}

void FakeCleanupTarget::set(const std::string& id, LiveAssetState state) {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(id, std::move(state));
}

std::optional<LiveAssetState> FakeCleanupTarget::item(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::set<std::string> FakeCleanupTarget::ids() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [id, s] : items_) out.insert(id);
    return out;
}

std::vector<std::string> FakeCleanupTarget::recentlyDeleted() const {
    std::lock_guard lock(mutex_);
    return deletedOrder_;
}

// Brings back the state saved by the move. The id stays in the order list, which tells what was
// moved and not what is still deleted, so recentlyDeleted() goes on naming it.
void FakeCleanupTarget::putBack(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = deleted_.find(id);
    if (it == deleted_.end()) throw std::invalid_argument("not in Recently Deleted: " + id);
    items_.insert_or_assign(id, it->second);
    deleted_.erase(it);
}

int FakeCleanupTarget::liveStateCalls() const {
    std::lock_guard lock(mutex_);
    return liveStateCalls_;
}

std::vector<RestoreRequest> FakeCleanupTarget::restores() const {
    std::lock_guard lock(mutex_);
    return restores_;
}

std::vector<std::map<std::string, std::vector<uint8_t>>> FakeCleanupTarget::restoredFiles() const {
    std::lock_guard lock(mutex_);
    return restoredFiles_;
}

std::map<std::string, LiveAssetState> FakeCleanupTarget::liveState(const std::vector<std::string>& ids) {
    // Runs before the lock is taken because the hook may call set() or putBack(), which lock the
    // same non-recursive mutex. What it changes is already seen by this read.
    if (beforeLiveState) beforeLiveState(ids);
    std::lock_guard lock(mutex_);
    ++liveStateCalls_;
    std::map<std::string, LiveAssetState> out;
    // An id without an item is left out of the answer instead of failing the call.
    for (const auto& id : ids)
        if (const auto it = items_.find(id); it != items_.end()) out.emplace(id, it->second);
    return out;
}

std::set<std::string> FakeCleanupTarget::burstMembers(const std::string& burstIdentifier) {
    std::lock_guard lock(mutex_);
    if (burstAnswer) return *burstAnswer;
    std::set<std::string> out;
    for (const auto& [id, s] : items_)
        if (s.record.burstIdentifier == burstIdentifier) out.insert(id);
    return out;
}

std::set<std::string> FakeCleanupTarget::libraryIDs(std::optional<Date> from, std::optional<Date> until) {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& [id, s] : items_) {
        const auto& date = s.record.creationDate;
        // With both bounds the range is half-open: from 10 until 20 takes 10 and 19 but not 20,
        // and skips undated items. With either bound missing, the answer is the undated items
        // instead.
        if (from && until ? (date && *date >= *from && *date < *until) : !date) out.insert(id);
    }
    return out;
}

void FakeCleanupTarget::moveToRecentlyDeleted(const std::vector<std::string>& ids) {
    if (beforeMove) beforeMove(ids);
    std::lock_guard lock(mutex_);
    if (refuseMoves) throw std::runtime_error(*refuseMoves);
    // The ids are all checked before the first one moves, so a missing item fails the call with
    // nothing changed.
    for (const auto& id : ids)
        if (!items_.contains(id)) throw std::runtime_error("An item is no longer in the library.");
    // With five ids and partialMove at 2, two items move and the call then throws. A limit above
    // the number of ids is cut to it, which keeps the index in range.
    const size_t count = partialMove ? std::min(*partialMove, ids.size()) : ids.size();
    for (size_t i = 0; i < count; ++i) {
        deleted_.insert_or_assign(ids[i], items_.at(ids[i]));
        items_.erase(ids[i]);
        deletedOrder_.push_back(ids[i]);
    }
    if (partialMove) throw std::runtime_error("The library stopped partway.");
}

std::map<std::string, std::string>
FakeCleanupTarget::filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) {
    return filesFrom ? filesFrom->filesNotAsCopied(copies) : std::map<std::string, std::string>{};
}

std::string FakeCleanupTarget::restore(const RestoreRequest& request) {
    std::map<std::string, std::vector<uint8_t>> files;
    // Bytes are keyed by bare file name, so two resources of the same name leave one entry. A file
    // that cannot be opened gives empty bytes, not an error.
    for (const auto& r : request.resources) {
        std::ifstream in(r.file, std::ios::binary);
        files[r.file.filename().string()] = {std::istreambuf_iterator<char>(in), {}};
    }
    std::lock_guard lock(mutex_);
    if (refuseRestores) throw std::runtime_error(*refuseRestores);
    bool hasOriginal = false;
    for (const auto& r : request.resources) hasOriginal = hasOriginal || r.role == ResourceRole::original;
    if (!hasOriginal) throw std::runtime_error("The backup has no original for this item.");
    // A repeated key returns the item made earlier and logs nothing, as long as that item is still
    // in the library. After it was moved away, the same key makes a new item and then stands for
    // that one.
    if (const auto made = restoredByKey_.find(request.restoreKey);
        made != restoredByKey_.end() && items_.contains(made->second))
        return made->second;
    restores_.push_back(request);
    restoredFiles_.push_back(std::move(files));
    // The request is already logged here, so the first restored item is restored-1.
    const std::string id = "restored-" + std::to_string(restores_.size());
    AssetRecord record = request.record;
    record.id = id;
    items_.emplace(id, LiveAssetState{record, AssetSourceKind::userLibrary, true});
    // A request without a key is not remembered, so repeating it makes another item.
    if (!request.restoreKey.empty()) restoredByKey_[request.restoreKey] = id;
    return id;
}

std::optional<std::string> FakeCleanupTarget::restoredItem(const std::string& restoreKey) {
    std::lock_guard lock(mutex_);
    const auto made = restoredByKey_.find(restoreKey);
    if (made == restoredByKey_.end() || !items_.contains(made->second)) return std::nullopt;
    return made->second;
}

} // namespace pelorin::test
