// The engine's frame: its worker, the busy guard, the candidates of a date
// range and the read-only check.

#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseDate.h"
#include "PelorinCatalog/Cleanup/DecodedDriveRecords.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Time/WallClock.h"

#include <algorithm>
#include <atomic>

namespace pelorin {

namespace {

/// Clears the busy flag on every way out of an operation.
class BusyRelease {
public:
    // Expects the flag to be taken already; it only gives it back.
    explicit BusyRelease(std::atomic<bool>& busy) : busy_(busy) {}
    ~BusyRelease() { busy_.store(false); }
    // A copy would clear the flag twice, the second time perhaps under an operation that has just
    // taken it.
    BusyRelease(const BusyRelease&) = delete;
    BusyRelease& operator=(const BusyRelease&) = delete;

private:
    std::atomic<bool>& busy_;
};

// Dates standing in for an unbounded range: all dated items lie between.
constexpr Date distantPast(-63114076800.0);
constexpr Date distantFuture(64092211200.0);

} // namespace

// The worker starts waiting for jobs as soon as worker_ is constructed. Members are initialised in
// declaration order, not in the order of this list, so worker_ must be declared after everything
// workerLoop and its jobs use.
ICloudCleanupEngine::ICloudCleanupEngine(StorageHub& hub, PhotoLibraryCleanupTarget& target,
                                         std::shared_ptr<const VolumeSpaceProvider> devices, const WallClock& clock,
                                         ArchiveRoot::Access access)
    : hub_(hub), target_(target), devices_(std::move(devices)), clock_(clock), access_(access),
      decoded_(std::make_unique<DecodedDriveRecords>()), worker_([this](std::stop_token stop) { workerLoop(stop); }) {}

// The stop request reaches both an idle worker in its wait and a running job, which was handed the
// same token.
ICloudCleanupEngine::~ICloudCleanupEngine() {
    worker_.request_stop();
    jobReady_.notify_all();
}

// Runs one job at a time for as long as the engine lives.
void ICloudCleanupEngine::workerLoop(std::stop_token stop) {
    while (true) {
        std::function<void(std::stop_token)> job;
        {
            std::unique_lock lock(jobMutex_);
            // The wait returns the predicate's value, so it is false only when a stop was
            // requested and no job is waiting. A job already handed over still runs, with its
            // token stopped, and its future gets an answer.
            if (!jobReady_.wait(lock, stop, [this] { return static_cast<bool>(job_); })) return;
            job = std::move(job_);
            // A moved-from std::function may still hold something; clearing it makes the predicate
            // false until the next job arrives.
            job_ = nullptr;
        }
        // Called without jobMutex_, because the job frees the busy flag before it ends and a new
        // submit needs the mutex.
        job(stop);
    }
}

// Test and set are one atomic step: of two callers arriving together one gets the flag and the
// other the busy error. This is also what lets job_ be a single slot instead of a queue.
void ICloudCleanupEngine::take() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) throw CleanupError(CleanupError::Code::busy);
}

// Hands work to the worker and returns a future for its result or its exception. Call take first;
// otherwise a waiting job could be overwritten.
template <class T>
std::future<T> ICloudCleanupEngine::submit(std::function<T(std::stop_token)> work, Done done) {
    // The caller took the busy flag; the job gives it back when it ends.
    auto promise = std::make_shared<std::promise<T>>();
    // The promise is shared because std::function needs a copyable callable and a promise can only
    // be moved.
    std::future<T> future = promise->get_future();
    {
        std::lock_guard lock(jobMutex_);
        job_ = [this, promise, work = std::move(work), done = std::move(done)](std::stop_token stop) {
            // The flag is free before the result is: whoever waits for the
            // result may start the next operation at once.
            std::optional<T> result;
            // Holds the exception past the inner block, so that the flag is released before the
            // future learns of the failure.
            std::exception_ptr error;
            {
                BusyRelease release(busy_);
                try {
                    result.emplace(work(stop));
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (error)
                promise->set_exception(error);
            else
                promise->set_value(std::move(*result));
            // Called on the worker after success and failure alike, when the future is ready. An
            // exception from it would leave the thread function and end the process, and the next
            // job waits until it returns.
            if (done) done();
        };
    }
    jobReady_.notify_all();
    return future;
}

// A busy engine throws here, on the caller's thread, not through the future. The arguments are
// captured by value because the job outlives this call.
std::future<CleanupPreview> ICloudCleanupEngine::preview(const BackupSelection& selection,
                                                         const CleanupPolicy& policy, Done done) {
    take();
    return submit<CleanupPreview>(
        [this, selection, policy](std::stop_token stop) { return previewLocked(selection, policy, stop); },
        std::move(done));
}

std::future<int64_t> ICloudCleanupEngine::reconcileInterrupted(Done done) {
    take();
    return submit<int64_t>([this](std::stop_token) { return reconcileLocked(); }, std::move(done));
}

// The target is captured by reference and must stay alive until the future is ready; the IDs and
// the staging path are copied.
std::future<std::map<std::string, CleanupRestoreResult>>
ICloudCleanupEngine::restore(const std::vector<std::string>& entryIDs, PhotoLibraryRestoreTarget& into,
                             const std::filesystem::path& staging, Done done) {
    take();
    return submit<std::map<std::string, CleanupRestoreResult>>(
        [this, entryIDs, &into, staging](std::stop_token stop) { return restoreLocked(entryIDs, into, staging, stop); },
        std::move(done));
}

// All refusals are thrown on the caller's thread before the flag is taken, so a refused call
// leaves the engine free and no job behind.
std::future<CleanupRun> ICloudCleanupEngine::execute(const CleanupPreview& preview,
                                                     const CleanupConfirmation& confirmation,
                                                     ProgressHandler onProgress, Done done) {
    using Code = CleanupError::Code;
    // Only an early answer; take below decides, since another operation may start in between.
    if (busy_.load()) throw CleanupError(Code::busy);
    if (!confirmation.matches(preview)) throw CleanupError(Code::confirmationMismatch);
    {
        // Only a check this engine made, unchanged, may delete anything.
        std::lock_guard lock(issuedMutex_);
        const auto it = issued_.find(preview.id);
        // An ID this engine didn't issue and a preview altered since its check are refused alike.
        if (it == issued_.end() || it->second != previewDigest(preview)) throw CleanupError(Code::confirmationMismatch);
    }
    const double age = now().timeIntervalSince(preview.createdAt);
    // Written as a negated comparison so that an age that is not a number is refused too.
    if (!(age <= previewLifetime)) throw CleanupError(Code::previewExpired);
    // A clock set back gives a negative age, which would pass the lifetime test above.
    if (now() < preview.createdAt) throw CleanupError(Code::previewExpired);
    if (preview.eligible.empty()) throw CleanupError(Code::nothingEligible);
    std::optional<std::string> used;
    try {
        used = hub_.catalog().meta(std::string(previewUsedKey) + preview.id.uuidString());
    } catch (const std::exception&) {
    }
    if (used) throw CleanupError(Code::previewAlreadyUsed);
    take();
    // Reset only after take, so a refused call can't wipe out a stop meant for the run in
    // progress.
    stopRequested_.store(false);
    return submit<CleanupRun>(
        [this, preview, onProgress = std::move(onProgress)](std::stop_token stop) {
            return executeLocked(preview, onProgress, stop);
        },
        std::move(done));
}

// ---- candidates ------------------------------------------------------------------

std::vector<std::string> ICloudCleanupEngine::candidateIDs(const BackupSelection& selection) {
    // Merges what the library lists with what the catalog knows, so an item gone from the library
    // still reaches the check. The set drops duplicates and makes the order independent of the
    // sources.
    std::set<std::string> ids;
    // Both bounds are needed; a selection with only one of them is treated as unbounded, here and
    // in hubIDs.
    if (selection.start() && selection.endExclusive())
        ids.merge(target_.libraryIDs(selection.start(), selection.endExclusive()));
    else
        ids.merge(target_.libraryIDs(distantPast, distantFuture));
    if (selection.includeUndated()) ids.merge(target_.libraryIDs(std::nullopt, std::nullopt));
    for (auto& id : hubIDs(selection)) ids.insert(std::move(id));
    return {ids.begin(), ids.end()};
}

// The catalog's share of the candidates, chosen by the same rules as the library's.
std::vector<std::string> ICloudCleanupEngine::hubIDs(const BackupSelection& selection) {
    return hub_.catalog().db().read([&](SQLiteDatabase& db) {
        std::vector<std::string> ids;
        const auto collect = [&](SQLiteStatement& s) {
            while (s.step()) ids.push_back(s.text(0));
        };
        if (selection.start() && selection.endExclusive()) {
            // The start belongs to the range and the end doesn't, so an item dated exactly on the
            // border of two adjoining ranges falls in the later one only.
            auto s = db.prepare("SELECT id FROM asset WHERE creationDate >= ? AND creationDate < ?");
            s.bindAll(databaseDate::text(*selection.start()), databaseDate::text(*selection.endExclusive()));
            collect(s);
        } else {
            auto s = db.prepare("SELECT id FROM asset WHERE creationDate IS NOT NULL");
            collect(s);
        }
        if (selection.includeUndated()) {
            // A missing date satisfies no comparison in SQL, so undated items need a query of
            // their own.
            auto s = db.prepare("SELECT id FROM asset WHERE creationDate IS NULL");
            collect(s);
        }
        return ids;
    });
}

// ---- the check ---------------------------------------------------------------------

CleanupPreview ICloudCleanupEngine::previewLocked(const BackupSelection& selection, const CleanupPolicy& policy,
                                                  std::stop_token stop) {
    // A new check starts from what the drives hold now; keeping older
    // decodes would only hold memory.
    decoded_->clear();
    // Interrupted runs and connected drives are reconciled before the candidates and destinations
    // are read, so the check works on the outcome.
    reconcileLocked();
    hub_.reconcileConnectedDestinations();
    const auto ids = candidateIDs(selection);
    const auto destinations = hub_.destinations();
    auto [leases, failed] = acquireLeases(destinations, true);
    Evaluation evaluation;
    try {
        evaluation = evaluate(ids, policy, Verification::size, leases, stop);
    } catch (...) {
        // The drives are let go on the failing path too, then the error travels on to the future.
        release(leases);
        throw;
    }
    release(leases);

    CleanupPreview preview;
    preview.id = newID();
    preview.createdAt = now();
    preview.selection = selection;
    preview.policy = policy;
    preview.eligible = std::move(evaluation.eligible);
    std::stable_sort(preview.eligible.begin(), preview.eligible.end(),
                     [](const CleanupCandidate& a, const CleanupCandidate& b) {
                         // Undated items sort first, as if from the distant past; equal dates are
                         // ordered by asset ID, so the same items come out in the same order.
                         const Date da = a.creationDate.value_or(distantPast);
                         const Date db = b.creationDate.value_or(distantPast);
                         if (da != db) return da < db;
                         return a.assetID < b.assetID;
                     });
    preview.skipped = std::move(evaluation.skipped);
    std::stable_sort(preview.skipped.begin(), preview.skipped.end(), [](const CleanupSkip& a, const CleanupSkip& b) {
        // Sorted by the reason's text, not by its place in the enumeration: alreadyDeleted comes
        // before notBackedUp.
        const auto ra = rawValue(a.reason), rb = rawValue(b.reason);
        if (ra != rb) return ra < rb;
        return a.assetID < b.assetID;
    });
    // A destination reported both as not opened and by the evaluation is listed once.
    std::set<std::string> unavailable(failed.begin(), failed.end());
    unavailable.merge(evaluation.unavailable);
    preview.unavailableDestinations.assign(unavailable.begin(), unavailable.end());
    {
        std::lock_guard lock(issuedMutex_);
        // Taken after the sort because the digest depends on the order of the eligible items.
        // execute finds it by the preview's ID.
        issued_[preview.id] = previewDigest(preview);
    }
    return preview;
}

namespace {

/// Feeds the tree of `value` to a digest: each value as its type and exact
/// content, strings and containers with their lengths, so that no two trees
/// feed alike. Cheaper than writing the JSON text and hashing that, and only
/// ever compared with another digest made here.
class JsonTreeDigest {
public:
    // Walks the tree depth first. The type byte keeps the number 1 apart from true, and the
    // lengths keep the list "ab", "c" apart from "a", "bc", whose characters alone would run
    // together alike.
    void add(const Json& value) {
        const auto type = static_cast<uint8_t>(value.type());
        put(&type, 1);
        switch (value.type()) {
        case Json::value_t::object:
            size(value.size());
            for (const auto& [key, element] : value.items()) {
                text(key);
                add(element);
            }
            break;
        case Json::value_t::array:
            size(value.size());
            for (const Json& element : value) add(element);
            break;
        case Json::value_t::string: text(value.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: {
            const uint8_t b = value.get<bool>() ? 1 : 0;
            put(&b, 1);
            break;
        }
        case Json::value_t::number_integer: scalar(value.get<int64_t>()); break;
        case Json::value_t::number_unsigned: scalar(value.get<uint64_t>()); break;
        case Json::value_t::number_float: scalar(value.get<double>()); break;
        // A null has no content, so its type byte is all that is fed.
        default: break;
        }
    }
    // Feeds what is left in the buffer and closes the hash; call it once, after the last add.
    std::string finishHex() {
        hash_.update(buffer_);
        return hash_.finishHex();
    }

private:
    template <class T>
    void scalar(T v) {
        put(&v, sizeof v);
    }
    void size(std::size_t n) { scalar(static_cast<uint64_t>(n)); }
    void text(const std::string& t) {
        size(t.size());
        put(t.data(), t.size());
    }
    // Collects small pieces and hashes them once 65,536 bytes are together, which saves a hash
    // call for every number and key.
    void put(const void* bytes, std::size_t n) {
        buffer_.append(static_cast<const char*>(bytes), n);
        if (buffer_.size() >= (1 << 16)) {
            hash_.update(buffer_);
            buffer_.clear();
        }
    }
    crypto::Sha256 hash_;
    std::string buffer_;
};

} // namespace

// Covers the policy, the creation time and the eligible items. The selection, the skipped items
// and the unavailable drives are not part of it, so a preview field that comes to steer the
// deletion must be added here.
std::string ICloudCleanupEngine::previewDigest(const CleanupPreview& preview) {
    // Thousands of items with their copies: they are digested in slices side
    // by side, each item's tree built and dropped in turn, and the digest
    // covers the count and every slice's digest in order, so any change to
    // any item changes it as one digest of them all would.
    constexpr size_t slice = 500;
    const auto& eligible = preview.eligible;
    // Rounds up: 1001 items give (1001 + 499) / 500 = 3 slices, the last with one item, and an
    // empty list gives none.
    const size_t slices = (eligible.size() + slice - 1) / slice;
    // Sized beforehand so that each slice writes only its own element and needs no lock.
    std::vector<std::string> sliceDigests(slices);
    for (const auto& failure : sideBySide(slices, maxDriveThreads, [&](size_t i) {
             JsonTreeDigest part;
             const size_t end = std::min(eligible.size(), (i + 1) * slice);
             for (size_t k = i * slice; k < end; ++k) part.add(toJson(eligible[k]));
             sliceDigests[i] = part.finishHex();
         }))
        if (failure) std::rethrow_exception(failure);
    JsonTreeDigest digest;
    digest.add(toJson(preview.policy));
    digest.add(toJson(preview.createdAt));
    digest.add(Json(static_cast<uint64_t>(eligible.size())));
    for (const std::string& part : sliceDigests) digest.add(Json(part));
    return digest.finishHex();
}

// Calls work once for each index below count and waits for all of them. An exception is kept at
// its index and doesn't stop the others; a null entry means success. The work must tolerate
// running on several threads at once.
std::vector<std::exception_ptr> ICloudCleanupEngine::sideBySide(size_t count, size_t threads,
                                                                 const std::function<void(size_t)>& work) {
    std::vector<std::exception_ptr> failures(count);
    std::atomic<size_t> next{0};
    // The atomic counter hands each index to one thread, and a thread that finishes early simply
    // takes the next.
    const auto take = [&] {
        // The try block is the body of the loop, so a throw ends one index and the thread goes on.
        for (size_t i = next++; i < count; i = next++) try {
                work(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
    };
    {
        // The helpers are joined when this block closes, before failures is returned and the
        // captured locals go away.
        std::vector<std::jthread> helpers;
        // Counting starts at 1 because the calling thread works too: 8 threads and 3 indexes give
        // 2 helpers. With a count of 0 no helper starts and take returns at once.
        for (size_t t = 1; t < std::min(threads, count); ++t) helpers.emplace_back(take);
        take();
    }
    return failures;
}

// Reads the clock given to the constructor, so creation times and the expiry test share one
// source.
Date ICloudCleanupEngine::now() const { return Date::now(clock_); }

UUID ICloudCleanupEngine::newID() const { return UUID::newFrom(access_.identifiers); }

std::string ICloudCleanupEngine::runFolder(const UUID& runID) const {
    return std::string(ledgerFolder) + "/" + runID.uuidString();
}

} // namespace pelorin
