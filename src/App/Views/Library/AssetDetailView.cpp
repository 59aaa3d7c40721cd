/*
 * Shows one library item in a dialog, with a viewing area, a banner and an inspector, and steps to
 * neighbouring items on the arrow keys. load() reads the catalogue record, recordRead() stores it
 * and starts the decoding, and showPicture() or showVideo() takes the result; finish() marks the
 * end of the wait. What is drawn is not stored but derived in shows() from the record, picture,
 * player, banner sentence and loaded flag, so a change to any of these must be followed by
 * refresh(). Background work returns its widget updates as functions delivered through the
 * receiver, which is detached when the item changes or the dialog goes.
 */
#include "App/Views/Library/AssetDetailView.h"

#include "App/Controllers/QueuedReceiver.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Library/LibraryTexts.h"
#include "App/Views/Library/VideoPane.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "Platform/Files/FileDescriptor.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace pelorin {

/// The black main area: the picture fitted inside, or a symbol, or a
/// progress indicator.
class ViewerArea final : public QWidget {
public:
    explicit ViewerArea(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("viewerArea"));
        // Room for the inspector beside it in the smallest supported window.
        setMinimumSize(600, 480);
    }
    void set(AssetDetailView::Shows shows, const QImage& picture) {
        shows_ = shows;
        picture_ = picture;
        update();
    }
    /// Keeps `banner` centred over the bottom edge, 18 points in.
    void setBanner(QLabel* banner) { banner_ = banner; }
    /// Keeps `video` filling the area.
    void setVideo(QWidget* video) {
        video_ = video;
        // The area may not be resized again soon, so the size is set at once; a child added to a
        // window already on screen also stays hidden until it is shown.
        video_->setGeometry(rect());
        video_->show();
    }
    void placeBanner() {
        // isVisibleTo asks whether the banner would show along with this area, so it is placed
        // correctly even before the dialog itself is on screen.
        if (!banner_ || !banner_->isVisibleTo(this)) return;
        // Leaves 18 points on each side: an area 600 wide allows 564. The limit comes before
        // adjustSize, which wraps the text within it, and the move comes last because it uses the
        // resulting size.
        banner_->setMaximumWidth(std::max(200, width() - 36));
        banner_->adjustSize();
        banner_->move((width() - banner_->width()) / 2, height() - banner_->height() - 18);
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        if (video_) video_->setGeometry(rect());
        placeBanner();
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The not-found text is drawn in the palette's text colour and therefore needs the window
        // colour behind it, not black.
        const bool black = shows_ != AssetDetailView::Shows::notFound;
        painter.fillRect(rect(), black ? QColor(Qt::black) : palette().color(QPalette::Window));
        const auto symbol = [&](const char* name, int size) {
            const QRect box(rect().center().x() - size / 2, rect().center().y() - size / 2, size, size);
            SymbolIcons::icon(QString::fromLatin1(name)).paint(&painter, box);
        };
        switch (shows_) {
        case AssetDetailView::Shows::picture: {
            const QRect inside = rect().adjusted(12, 12, -12, -12);
            // The picture is fitted with its proportions kept, and a small one is enlarged. In an
            // area of 600 by 480 the inside is 576 by 456, and a 4000 by 3000 picture becomes 576
            // by 432.
            const QSize fitted = picture_.size().scaled(inside.size(), Qt::KeepAspectRatio);
            // QRect::center rounds down for even sizes, which the added 1 makes up for. In the
            // example above the centre is (299, 239), so the target starts at (12, 24), leaving 24
            // points above and below.
            const QRect target(inside.center().x() - fitted.width() / 2 + 1,
                               inside.center().y() - fitted.height() / 2 + 1, fitted.width(), fitted.height());
            painter.drawImage(target, picture_);
            break;
        }
        case AssetDetailView::Shows::video: break; // the player's pane covers the area
        case AssetDetailView::Shows::driveSymbol: symbol("externaldrive.badge.xmark", 64); break;
        case AssetDetailView::Shows::placeholderSymbol: symbol("photo", 64); break;
        case AssetDetailView::Shows::notFound: {
            symbol("questionmark.square.dashed", 56);
            painter.setPen(palette().color(QPalette::WindowText));
            QFont font = painter.font();
            font.setBold(true);
            font.setPointSizeF(font.pointSizeF() * 1.4);
            painter.setFont(font);
            // Moving the top down by 90 moves the centre down by 45, which puts the text below the
            // 56-point symbol.
            painter.drawText(rect().adjusted(0, 90, 0, 0), Qt::AlignCenter, QStringLiteral("Photo not found"));
            break;
        }
        case AssetDetailView::Shows::progress: {
            // A still ring: the window need not animate to say it waits.
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(QColor(255, 255, 255, 200), 4, Qt::SolidLine, Qt::RoundCap));
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock:
            // this starts at the top and runs 270 degrees, leaving the upper right quarter open.
            painter.drawArc(QRect(rect().center() - QPoint(16, 16), QSize(32, 32)), 90 * 16, 270 * 16);
            break;
        }
        }
    }

private:
    AssetDetailView::Shows shows_ = AssetDetailView::Shows::progress;
    QImage picture_;
    QLabel* banner_ = nullptr;
    QWidget* video_ = nullptr;
};

namespace {

// The QImage constructor only wraps the caller's bytes, so the copy is what lets the result
// outlive `picture`. The row length is given because the rows are packed: a width of 5 has 15
// bytes a row, where QImage would otherwise assume 16.
QImage fromThumbnailImage(const ThumbnailImage& picture) {
    return QImage(picture.rgb.data(), picture.width, picture.height, picture.width * 3, QImage::Format_RGB888)
        .copy();
}

// A missing file and one that cannot be loaded both give a null image, which callers test to try
// another size or to keep what is shown.
QImage readThumbnail(LibraryReads& reads, const std::string& id, ThumbnailSize size) {
    QImage picture;
    if (const auto file = reads.thumbnail(id, size)) picture.load(QString::fromStdString(file->string()));
    return picture;
}

/// The item's file, opened beneath its root without following links; none
/// when it is not a regular file or cannot be opened.
std::shared_ptr<FileDescriptor> openFile(FileSystem& files, const ItemFiles::FileLocation& location) {
    try {
        const FileDescriptor root = files.openFolder(location.root);
        auto file = std::make_shared<FileDescriptor>(files.openBeneath(root.get(), location.relative, O_RDONLY));
        // The check is made on the open descriptor, so it holds for the very file that is read
        // later. It is needed because a folder can also be opened read-only.
        if (!S_ISREG(files.status(*file).st_mode)) return nullptr;
        return file;
    } catch (const std::exception&) {
        return nullptr;
    }
}

/// The path by which a reader reaches the file we opened.
std::filesystem::path openedPath(const FileDescriptor& file) { return "/proc/self/fd/" + std::to_string(file.get()); }

/// The item's file, opened beneath its root without following links and
/// decoded to at most `maxPixels`; null when it cannot be read or decoded.
QImage decodeFile(FileSystem& files, const ItemFiles::FileLocation& location, int maxPixels) {
    // Held until the decoding is over, because the path under /proc/self/fd names the file only
    // while its descriptor is open.
    const std::shared_ptr<FileDescriptor> file = openFile(files, location);
    if (!file) return {};
    try {
        // The decoder reads the file we opened, by its descriptor's name.
        return fromThumbnailImage(Thumbnailer::downsample(openedPath(*file), maxPixels));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

// What the first read hands to recordRead(). No record means the item was not found or the read
// failed; a record without a location means there is no file to open.
struct AssetDetailView::Read {
    std::optional<AssetRecord> record;
    std::optional<ItemFiles::FileLocation> location;
    ItemInspector::Facts facts;
};

AssetDetailView::AssetDetailView(LibraryServices& services, std::string assetID, QWidget* parent)
    : QDialog(parent), services_(services), assetID_(std::move(assetID)),
      receiver_(std::make_shared<QueuedReceiver>(this)) {
    setObjectName(QStringLiteral("AssetDetailView"));
    // As small as the smallest window the program supports.
    setMinimumSize(960, 640);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(16, 8, 16, 8);
    done_ = new QPushButton(QStringLiteral("Done"), this);
    done_->setObjectName(QStringLiteral("doneButton"));
    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("viewerTitle"));
    QFont font = title_->font();
    font.setBold(true);
    title_->setFont(font);
    details_ = new QPushButton(SymbolIcons::icon(QStringLiteral("info.circle")), QStringLiteral("Details"), this);
    details_->setObjectName(QStringLiteral("detailsButton"));
    details_->setToolTip(QStringLiteral("Show or hide details"));
    toolbar->addWidget(done_);
    toolbar->addStretch(1);
    toolbar->addWidget(title_);
    toolbar->addStretch(1);
    toolbar->addWidget(details_);
    column->addLayout(toolbar);

    auto* body = new QHBoxLayout();
    body->setSpacing(0);
    auto* main = new QWidget(this);
    auto* stack = new QVBoxLayout(main);
    stack->setContentsMargins(0, 0, 0, 0);
    area_ = new ViewerArea(main);
    stack->addWidget(area_);
    banner_ = new QLabel(area_);
    banner_->setObjectName(QStringLiteral("offlineBanner"));
    banner_->setWordWrap(true);
    banner_->setStyleSheet(QStringLiteral("QLabel#offlineBanner { color: white; font-weight: 500;"
                                          " background: rgba(255, 149, 0, 0.9); border-radius: 16px;"
                                          " padding: 10px 14px; }"));
    banner_->hide();
    area_->setBanner(banner_);
    inspector_ = new ItemInspector(services_.revealer(), this);
    body->addWidget(main, 1);
    body->addWidget(inspector_);
    column->addLayout(body, 1);

    // Shortcuts, because a focused button or the inspector's scroll area
    // would take the arrow keys for themselves.
    for (const auto& [key, direction] : {std::pair{Qt::Key_Left, -1}, std::pair{Qt::Key_Right, 1}}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this, direction] { step(direction); });
    }
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    connect(details_, &QPushButton::clicked, this, [this] { inspector_->setVisible(!inspector_->isVisible()); });
    // Every widget must exist by now: refresh() writes to the title, area and banner, and load()
    // can finish within the call when there is no catalogue.
    refresh();
    load();
}

// Detaching comes first, since pending results hold a bare pointer to this dialog. The player is
// deleted by hand because Qt would delete child widgets only in the base destructor, after the
// members, and with them the open file, are gone.
AssetDetailView::~AssetDetailView() {
    receiver_->detach();
    // The player goes before the file it reads.
    delete video_;
}

// Without a neighbour function the arrow keys do nothing, and when it returns no item the present
// one stays.
void AssetDetailView::step(int direction) {
    if (!neighbour_) return;
    if (std::optional<std::string> next = neighbour_(assetID_, direction)) showItem(std::move(*next));
}

void AssetDetailView::showItem(std::string assetID) {
    // What the last item's reads still deliver belongs to it: dropped.
    receiver_->detach();
    receiver_ = std::make_shared<QueuedReceiver>(this);
    delete video_; // the player goes before the file it reads
    video_ = nullptr;
    videoFile_.reset();
    assetID_ = std::move(assetID);
    record_.reset();
    image_ = QImage();
    fullPicture_ = false;
    loaded_ = false;
    unavailable_.reset();
    refresh();
    load();
}

// The longer side of the screen in device pixels, as the limit for decoding: 1920 by 1080 at a
// ratio of 2 gives 3840. Without a screen the large thumbnail's size serves.
int AssetDetailView::screenPixels() const {
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen) return pixels(ThumbnailSize::large);
    const QSize size = screen->size() * screen->devicePixelRatio();
    return std::max({size.width(), size.height(), 1});
}

QString AssetDetailView::title() const { return title_->text(); }

// The order of the tests matters. Without a record only the loaded flag tells waiting from not
// found. A picture goes before the drive symbol, so an item whose file is out of reach still shows
// its thumbnail, with the banner over it.
AssetDetailView::Shows AssetDetailView::shows() const {
    if (!record_) return loaded_ ? Shows::notFound : Shows::progress;
    if (video_) return Shows::video;
    if (!image_.isNull()) return Shows::picture;
    if (unavailable_) return Shows::driveSymbol;
    return loaded_ ? Shows::placeholderSymbol : Shows::progress;
}

void AssetDetailView::load() {
    std::shared_ptr<LibraryReads> reads = services_.reads();
    if (!reads->hasCatalog()) {
        finish();
        return;
    }
    // The outer function works on captured copies and leaves members and widgets to the function
    // it returns. The identifier is copied because assetID_ may change before the work runs.
    services_.read(receiver_, [this, reads, id = assetID_]() -> std::function<void()> {
        Read read;
        try {
            read.record = reads->asset(id);
        } catch (const std::exception&) {
            // Shown as "Photo not found".
        }
        if (read.record) {
            read.location = reads->fileLocation(*read.record, std::nullopt);
            read.facts.item = *read.record;
            read.facts.native = reads->nativeMode();
            if (read.facts.native) {
                try {
                    read.facts.locations = reads->storageProvenance(id);
                } catch (const std::exception&) {
                    // Counts as stored nowhere.
                }
            }
            for (const ResourceFile& resource : read.record->resources) {
                const auto location = reads->fileLocation(*read.record, resource);
                // An entry is added even when there is no location, so files[i] keeps belonging to
                // resources[i].
                read.facts.files.push_back(location ? std::optional(location->root / location->relative)
                                                    : std::nullopt);
            }
        }
        return [this, read = std::move(read)]() mutable { recordRead(std::move(read)); };
    });
}

void AssetDetailView::recordRead(Read read) {
    if (!read.record) {
        finish();
        return;
    }
    record_ = read.record;
    inspector_->show(read.facts);
    std::shared_ptr<LibraryReads> reads = services_.reads();
    // Without a file the sentence and drive symbol appear at once; the large thumbnail, or else
    // the small one, then replaces the symbol if either can be read.
    if (!read.location) {
        unavailable_ = read.facts.native ? LibraryTexts::unavailableSentence(read.facts.locations)
                                         : QString::fromLatin1(LibraryTexts::kNoCopyYet);
        refresh();
        services_.decode(receiver_, [this, reads, id = assetID_]() -> std::function<void()> {
            QImage picture = readThumbnail(*reads, id, ThumbnailSize::large);
            if (picture.isNull()) picture = readThumbnail(*reads, id, ThumbnailSize::small);
            return [this, picture = std::move(picture)]() mutable {
                showPicture(std::move(picture), false);
                finish();
            };
        });
        return;
    }
    refresh();
    const bool video = record_->kind == MediaKind::video;
    // The screen size is taken here, before the work is handed over. The receiver is captured as
    // well, so that the early post below goes to the one this load began with, even if showItem()
    // has since replaced receiver_.
    services_.decode(receiver_, [this, reads, id = assetID_, location = *read.location, video,
                                 maxPixels = screenPixels(), receiver = receiver_]() -> std::function<void()> {
        if (video) {
            // Streamed by the player from the file opened here.
            if (std::shared_ptr<FileDescriptor> file = openFile(reads->files(), location)) {
                QImage poster = readThumbnail(*reads, id, ThumbnailSize::large);
                if (poster.isNull()) {
                    try {
                        poster = fromThumbnailImage(
                            Thumbnailer::videoFrame(openedPath(*file), pixels(ThumbnailSize::large)));
                    } catch (const std::exception&) {
                        // The player may still read what the poster reader could not.
                    }
                }
                // The shared pointer carries the open file into the player's hands; std::function
                // needs captures that can be copied, which a shared pointer can.
                return [this, file = std::move(file), poster = std::move(poster)]() mutable {
                    showVideo(std::move(file), std::move(poster));
                    finish();
                };
            }
            // The file could not be opened, so the poster is shown as a still picture; if that is
            // null too, finish() brings up the placeholder symbol.
            return [this, poster = readThumbnail(*reads, id, ThumbnailSize::large)]() mutable {
                showPicture(std::move(poster), false);
                finish();
            };
        }
        QImage thumbnail = readThumbnail(*reads, id, ThumbnailSize::large);
        // Posted before the slower decoding starts, so the thumbnail can stand in until the full
        // picture is ready.
        receiver->post([this, thumbnail = std::move(thumbnail)]() mutable { showPicture(std::move(thumbnail), false); });
        // If this fails the image is null, and showPicture() then keeps the thumbnail.
        QImage full = decodeFile(reads->files(), location, maxPixels);
        return [this, full = std::move(full)]() mutable {
            showPicture(std::move(full), true);
            finish();
        };
    });
}

// Once the full picture is in, later ones are ignored. A failed full decode returns before the
// flag is set, so it does not count as the full picture.
void AssetDetailView::showPicture(QImage picture, bool full) {
    // A picture that could not be had leaves what is shown.
    if (picture.isNull() || fullPicture_) return;
    image_ = std::move(picture);
    fullPicture_ = full;
    refresh();
}

// The file is stored first because the player gets only a path, which is good for as long as
// videoFile_ keeps the descriptor open.
void AssetDetailView::showVideo(std::shared_ptr<FileDescriptor> file, QImage poster) {
    videoFile_ = std::move(file);
    video_ = new VideoPane(area_);
    video_->setPoster(std::move(poster));
    video_->setFile(openedPath(*videoFile_));
    area_->setVideo(video_);
    refresh();
}

// Done hides the dialog without deleting the player here, so playback is paused explicitly.
void AssetDetailView::hideEvent(QHideEvent* event) {
    if (video_) video_->pause();
    QDialog::hideEvent(event);
}

// Each way through a load ends here, with or without a result; until then shows() may report
// progress, afterwards it settles on a symbol if nothing else is there.
void AssetDetailView::finish() {
    loaded_ = true;
    refresh();
}

// Brings the widgets in line with the members and may be called at any time. The banner is placed
// last, because its size depends on the text and a hidden banner is not placed at all.
void AssetDetailView::refresh() {
    const QString title = record_ ? LibraryTexts::viewerTitle(*record_) : QString();
    title_->setText(title);
    setWindowTitle(title);
    area_->set(shows(), image_);
    banner_->setVisible(unavailable_.has_value());
    if (unavailable_) banner_->setText(*unavailable_);
    area_->placeBanner();
}

} // namespace pelorin
