#pragma once
// What the library screens share while the window lives: the workers that
// read the catalog and decode pictures, the cache of decoded thumbnails, the
// set of connected destinations the offline marks key on, and the grid's
// cell size setting.
//
// The window never waits on the disk or the database: every read goes
// through `read` or `decode`, which run the job on a worker and hand the
// continuation it returns to the asking screen's QueuedReceiver, so an answer
// reaches a screen only while it lives. The reads come from `reads()`, a
// snapshot of the central state made on the main thread at the moment of
// asking; a test hands in its own maker to watch or hold the calls.
//
// Thumbnails: `wantThumbnail` asks for an item's picture; it is read and
// decoded on a worker, put in the cache and announced by `thumbnailArrived`
// with the item's identifier. Each asker looks the picture up again by its
// own current identifier, so a late picture never lands on another item.
// A want dropped with `forgetThumbnail` before its job starts is skipped.
// A picture that cannot be had is remembered as failed (not retried) until
// the catalog, the storage mode or the connected destinations change.
//
// Main thread only, except the jobs. Destruction waits for running jobs;
// their answers are dropped. The model must outlive it.

#include "App/Model/AppModel.h"
#include "App/Views/Library/LibraryReads.h"
#include "App/Views/Library/ThumbnailCache.h"

#include <QObject>
#include <QThreadPool>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace pelorin {

class DesktopFileRevealer;
class DesktopFolderOpener;
class FileRevealer;
class QueuedReceiver;

class LibraryServices final : public QObject {
    Q_OBJECT

public:
    using ReadsMaker = std::function<std::shared_ptr<LibraryReads>()>;
    /// A job run on a worker; it returns what the screen then runs on the
    /// main thread (may be empty).
    using Job = std::function<std::function<void()>()>;

    static constexpr double kDefaultCellMinimum = 160;
    static constexpr double kMinimumCellMinimum = 100;
    static constexpr double kMaximumCellMinimum = 320;
    static constexpr std::size_t kThumbnailCapacity = 600;

    /// `makeReads` empty: ModelLibraryReads over `model`.
    explicit LibraryServices(AppModel& model, ReadsMaker makeReads = {}, QObject* parent = nullptr);
    ~LibraryServices() override;

    AppModel& model() const { return model_; }
    std::shared_ptr<LibraryReads> reads() const;

    /// Runs `job` on the catalog worker; its continuation goes to `receiver`.
    void read(const std::shared_ptr<QueuedReceiver>& receiver, Job job);
    /// Runs `job` on the picture workers; its continuation goes to `receiver`.
    void decode(const std::shared_ptr<QueuedReceiver>& receiver, Job job);

    /// Shows a file in the file manager (the desktop's unless replaced).
    FileRevealer& revealer() const { return *revealer_; }
    /// `revealer` must outlive the services; null puts the desktop's back.
    void setRevealer(FileRevealer* revealer);

    // ---- thumbnails --------------------------------------------------------------
    const QPixmap* thumbnail(const std::string& id, ThumbnailSize size);
    bool thumbnailFailed(const std::string& id, ThumbnailSize size) const;
    void wantThumbnail(const std::string& id, ThumbnailSize size);
    void forgetThumbnail(const std::string& id, ThumbnailSize size);

    // ---- connected destinations --------------------------------------------
    /// The storage controller's connected destinations; empty in folder-copy mode.
    const std::set<UUID>& onlineDestinationIDs() const { return online_; }

    // ---- the map's land outlines -------------------------------------------------
    /// Where scripts/install-deps puts Natural Earth's land outlines.
    static constexpr const char* kInstalledLandOutlines = "/usr/local/share/pelorin/world-atlas/land-50m.json";
    /// The TopoJSON file of land outlines the map reads (the installed one
    /// unless replaced; a test hands in its own or a missing one).
    const std::filesystem::path& landOutlinesFile() const { return landOutlinesFile_; }
    void setLandOutlinesFile(std::filesystem::path file) { landOutlinesFile_ = std::move(file); }

    // ---- the grid's cell size ---------------------------------------------------
    /// "gridCellMinimum" from the model's settings store (the user's, or the
    /// throw-away one of a test or preview run), within 100 to 320; 160 unset.
    double cellMinimum() const;
    /// Clamps, stores (a failed write is dropped) and tells every grid.
    void setCellMinimum(double value);

Q_SIGNALS:
    void thumbnailArrived(const QString& id);
    void onlineDestinationsChanged();
    void cellMinimumChanged();

private:
    struct Wanted {
        std::mutex lock;
        std::unordered_map<std::string, int> counts; // guarded by lock
        bool contains(const std::string& key) {
            std::lock_guard held(lock);
            return counts.count(key) != 0;
        }
    };

    void startThumbnail(const std::string& id, ThumbnailSize size);
    void followStorage();
    void updateOnline();
    /// Drops every picture and failure (a new catalog or storage mode).
    void forgetPictures();

    AppModel& model_;
    ReadsMaker makeReads_;
    std::unique_ptr<DesktopFolderOpener> folderOpener_;
    std::unique_ptr<DesktopFileRevealer> desktopRevealer_;
    FileRevealer* revealer_;
    QThreadPool catalogWorker_;
    QThreadPool pictureWorkers_;
    std::shared_ptr<QueuedReceiver> receiver_;
    ThumbnailCache cache_{kThumbnailCapacity};
    std::shared_ptr<Wanted> wanted_ = std::make_shared<Wanted>();
    std::unordered_set<std::string> inFlight_;
    std::unordered_set<std::string> failed_;
    /// Counts the catalogs and modes seen; a picture of an earlier one is dropped.
    std::uint64_t generation_ = 0;
    std::set<UUID> online_;
    QMetaObject::Connection statusesConnection_;
    std::filesystem::path landOutlinesFile_ = kInstalledLandOutlines;
};

} // namespace pelorin
