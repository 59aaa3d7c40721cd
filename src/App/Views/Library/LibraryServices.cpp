/*
 * Runs the library screens' jobs on two worker queues and keeps the state their answers change:
 * cached thumbnails, failed and in-flight keys, and the connected destinations. A job works on a
 * snapshot and returns a continuation, which is posted to a receiver; the thumbnail jobs touch the
 * cache and key sets only in that continuation. The wanted counts are the exception, read by
 * workers too and so guarded by a lock. Catalog and storage changes drop the pictures and raise a
 * generation number, by which later answers are recognised as stale.
 */
#include "App/Views/Library/LibraryServices.h"

#include "App/Controllers/BackgroundQueue.h"
#include "App/Controllers/NativeStorageController.h"
#include "App/Controllers/QueuedReceiver.h"
#include "App/Model/AppSettings.h"
#include "App/Views/Library/FileRevealer.h"
#include "App/Views/Setup/FolderOpener.h"

#include <QImage>
#include <QString>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <utility>

namespace pelorin {

namespace {

// The closure holds a share of the receiver, so the pointer stays valid however late the job ends.
// The stop token is ignored: a job once started runs to its end. An empty continuation posts
// nothing.
void runOn(BackgroundQueue& queue, const std::shared_ptr<QueuedReceiver>& receiver, LibraryServices::Job job) {
    queue.enqueue([receiver, job = std::move(job)](std::stop_token) {
        std::function<void()> then;
        try {
            then = job();
        } catch (...) {
            // A job reports its own failures through its continuation; one
            // that throws anyway is dropped rather than ending the program.
            return;
        }
        if (then) receiver->post(std::move(then));
    });
}

} // namespace

LibraryServices::LibraryServices(AppModel& model, ReadsMaker makeReads, QObject* parent)
    : QObject(parent), model_(model), makeReads_(std::move(makeReads)),
      folderOpener_(std::make_unique<DesktopFolderOpener>()),
      desktopRevealer_(std::make_unique<DesktopFileRevealer>(*folderOpener_)), revealer_(desktopRevealer_.get()),
      // One catalog worker: a screen's reads run in the order asked.
      catalogWorker_(std::make_unique<BackgroundQueue>(1)),
      pictureWorkers_(std::make_unique<BackgroundQueue>(
          static_cast<std::size_t>(std::max(2, QThread::idealThreadCount() - 1)))),
      receiver_(std::make_shared<QueuedReceiver>(this)) {
    // Makes a new snapshot on each call, so a job queued after a storage change reads the new
    // storage.
    if (!makeReads_) makeReads_ = [&model] { return std::make_shared<ModelLibraryReads>(model); };
    connect(&model_, &AppModel::catalogChanged, this, &LibraryServices::forgetPictures);
    connect(&model_, &AppModel::storageChanged, this, [this] {
        forgetPictures();
        followStorage();
    });
    // The signals tell only of later changes, so the storage already present is picked up here.
    followStorage();
}

LibraryServices::~LibraryServices() {
    // Detached before the waits below, so that a job ending during them cannot bring its
    // continuation back to an object being destroyed.
    receiver_->detach();
    // Drops the jobs not started and waits for the running ones.
    catalogWorker_.reset();
    pictureWorkers_.reset();
}

std::shared_ptr<LibraryReads> LibraryServices::reads() const { return makeReads_(); }

void LibraryServices::setRevealer(FileRevealer* revealer) {
    revealer_ = revealer ? revealer : desktopRevealer_.get();
}

void LibraryServices::read(const std::shared_ptr<QueuedReceiver>& receiver, Job job) {
    runOn(*catalogWorker_, receiver, std::move(job));
}

void LibraryServices::decode(const std::shared_ptr<QueuedReceiver>& receiver, Job job) {
    runOn(*pictureWorkers_, receiver, std::move(job));
}

// ---- thumbnails --------------------------------------------------------------

const QPixmap* LibraryServices::thumbnail(const std::string& id, ThumbnailSize size) {
    return cache_.find(id, size);
}

bool LibraryServices::thumbnailFailed(const std::string& id, ThumbnailSize size) const {
    return failed_.count(ThumbnailCache::key(id, size)) != 0;
}

// The want is counted even when the picture is cached, failed or in flight, so each call needs its
// own forgetThumbnail. Two cells wanting one key give a count of 2 but a single job.
void LibraryServices::wantThumbnail(const std::string& id, ThumbnailSize size) {
    const std::string key = ThumbnailCache::key(id, size);
    {
        std::lock_guard held(wanted_->lock);
        ++wanted_->counts[key];
    }
    if (cache_.find(id, size) || failed_.count(key) || inFlight_.count(key)) return;
    startThumbnail(id, size);
}

void LibraryServices::forgetThumbnail(const std::string& id, ThumbnailSize size) {
    std::lock_guard held(wanted_->lock);
    const auto found = wanted_->counts.find(ThumbnailCache::key(id, size));
    // An entry is erased at zero because Wanted::contains tests only for presence. With two wants,
    // the first forget leaves 1 and the second erases; a forget with no entry does nothing.
    if (found != wanted_->counts.end() && --found->second <= 0) wanted_->counts.erase(found);
}

void LibraryServices::startThumbnail(const std::string& id, ThumbnailSize size) {
    const std::string key = ThumbnailCache::key(id, size);
    inFlight_.insert(key);
    const std::uint64_t generation = generation_;
    // The snapshot is taken here, on the calling thread. On the worker the job uses only its
    // captured copies and the shared wanted counts; `this` is merely passed on to the
    // continuations.
    decode(receiver_, [this, source = reads(), wanted = wanted_, id, size, key,
                       generation]() -> std::function<void()> {
        if (!wanted->contains(key)) {
            // Scrolled away before its turn: nothing read. Asked again
            // meanwhile, it starts over.
            return [this, id, size, key] {
                inFlight_.erase(key);
                // A want made while the key was still in flight started no job of its own, so the
                // restart has to happen here or that want would go unanswered.
                if (wanted_->contains(key)) startThumbnail(id, size);
            };
        }
        // Decoded as a QImage, which may be used off the main thread; the QPixmap is made in the
        // continuation.
        QImage picture;
        if (const auto file = source->thumbnail(id, size)) picture.load(QString::fromStdString(file->string()));
        return [this, id, key, generation, picture = std::move(picture), size] {
            inFlight_.erase(key);
            // A job started in generation 3 that ends after forgetPictures has moved to 4 leaves
            // no picture, no failure and no signal.
            if (generation != generation_) return;
            if (picture.isNull())
                failed_.insert(key);
            else
                cache_.insert(id, size, QPixmap::fromImage(picture));
            // Sent after a failure as well, so a listener can ask thumbnailFailed and stop
            // waiting.
            Q_EMIT thumbnailArrived(QString::fromStdString(id));
        };
    });
}

void LibraryServices::forgetPictures() {
    ++generation_;
    cache_.clear();
    failed_.clear();
    inFlight_.clear();
}

// ---- connected destinations --------------------------------------------

void LibraryServices::followStorage() {
    // The old connection goes first, so at most one controller drives updateOnline. The direct
    // call at the end covers a controller that already has destinations, and empties the set when
    // there is none.
    disconnect(statusesConnection_);
    if (NativeStorageController* storage = model_.storage())
        statusesConnection_ =
            connect(storage, &NativeStorageController::statusesChanged, this, &LibraryServices::updateOnline);
    updateOnline();
}

void LibraryServices::updateOnline() {
    const NativeStorageController* storage = model_.storage();
    std::set<UUID> online = storage ? storage->onlineDestinationIDs() : std::set<UUID>{};
    // An unchanged set returns early, which keeps the remembered failures and spares the screens a
    // signal.
    if (online == online_) return;
    online_ = std::move(online);
    // A drive that came or went may make pictures that failed available.
    failed_.clear();
    Q_EMIT onlineDestinationsChanged();
}

// ---- the grid's cell size ---------------------------------------------------

double LibraryServices::cellMinimum() const {
    const std::optional<double> stored = model_.settings().number(SettingKeys::gridCellMinimum);
    // std::clamp would let a NaN through, so a non-finite value counts as unset. Otherwise a
    // stored 40 gives 100 and 500 gives 320.
    if (!stored || !std::isfinite(*stored)) return kDefaultCellMinimum;
    return std::clamp(*stored, kMinimumCellMinimum, kMaximumCellMinimum);
}

void LibraryServices::setCellMinimum(double value) {
    if (!std::isfinite(value)) return;
    const double clamped = std::clamp(value, kMinimumCellMinimum, kMaximumCellMinimum);
    // Compared before the write, since cellMinimum reads the same setting. With 320 stored, a
    // value of 500 clamps to 320 and no signal is sent.
    const bool changed = clamped != cellMinimum();
    try {
        model_.settings().setNumber(SettingKeys::gridCellMinimum, clamped);
    } catch (const std::exception&) {
        // Fire-and-forget, as every settings write: the store keeps the
        // value in memory and the next write carries it.
    }
    if (changed) Q_EMIT cellMinimumChanged();
}

} // namespace pelorin
