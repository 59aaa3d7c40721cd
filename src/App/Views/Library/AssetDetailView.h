#pragma once
// One library item, large: its picture over black beside the inspector
// column, with "Details" (show or hide the inspector) and "Done" (close).
//
// Loading never holds the window: the record, its file's place and where it
// is stored are read on the catalog worker; the cached large thumbnail shows
// first, then the full picture, opened beneath its root without following
// links and decoded on a picture worker no larger than the screen. An item
// whose file cannot be reached shows its thumbnail (or a drive symbol) and a
// banner naming the disconnected destinations that hold it. A picture that
// can be neither read nor decoded, with no thumbnail, shows the placeholder
// symbol rather than a progress indicator that never ends. A video whose
// file can be reached plays from it, opened the same way, through Qt
// Multimedia; it never starts by itself and pauses when the viewer closes;
// until it plays, its poster frame shows (the large thumbnail, else the
// file's first frame).
// One whose file cannot be opened shows its poster frame (the large
// thumbnail).
//
// Left and Right show the previous and next item of the list the viewer was
// opened from, in the same window, wherever the focus is in it.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/ItemInspector.h"
#include "App/Views/Library/LibraryServices.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <QDialog>
#include <QImage>

#include <functional>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace pelorin {

class FileDescriptor;
class QueuedReceiver;
class VideoPane;
class ViewerArea;

class AssetDetailView final : public QDialog {
    Q_OBJECT

public:
    /// What the main area shows.
    enum class Shows { progress, notFound, picture, driveSymbol, placeholderSymbol, video };

    /// The id of the item `step` places from `id` in the list the viewer
    /// was opened from (-1: previous, 1: next); none past either end.
    using Neighbour = std::function<std::optional<std::string>(const std::string& id, int step)>;

    AssetDetailView(LibraryServices& services, std::string assetID, QWidget* parent = nullptr);
    ~AssetDetailView() override;

    /// Gives Left and Right something to move through.
    void setNeighbours(Neighbour neighbour) { neighbour_ = std::move(neighbour); }

    const std::string& assetID() const { return assetID_; }
    const std::optional<AssetRecord>& record() const { return record_; }
    /// The load has finished, whatever its outcome.
    bool loaded() const { return loaded_; }
    const std::optional<QString>& unavailable() const { return unavailable_; }
    /// The picture on screen (the thumbnail, then the full picture).
    const QImage& image() const { return image_; }
    bool showsFullPicture() const { return fullPicture_; }
    Shows shows() const;
    QString title() const;
    ItemInspector& inspector() const { return *inspector_; }
    QPushButton& detailsButton() const { return *details_; }
    QPushButton& doneButton() const { return *done_; }
    /// The video's player pane, once a video file is open; else null.
    VideoPane* video() const { return video_; }

    /// The longest side the full picture is decoded to: the screen's.
    int screenPixels() const;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    struct Read;
    void step(int direction);
    void showItem(std::string assetID);
    void showVideo(std::shared_ptr<FileDescriptor> file, QImage poster);
    void load();
    void recordRead(Read read);
    void showPicture(QImage picture, bool full);
    void finish();
    void refresh();

    LibraryServices& services_;
    std::string assetID_;
    Neighbour neighbour_;
    std::shared_ptr<QueuedReceiver> receiver_;
    std::optional<AssetRecord> record_;
    QImage image_;
    bool fullPicture_ = false;
    bool loaded_ = false;
    std::optional<QString> unavailable_;
    QLabel* title_;
    ViewerArea* area_;
    VideoPane* video_ = nullptr;
    /// The video file, open for as long as the player may read it.
    std::shared_ptr<FileDescriptor> videoFile_;
    QLabel* banner_;
    ItemInspector* inspector_;
    QPushButton* details_;
    QPushButton* done_;
};

} // namespace pelorin
