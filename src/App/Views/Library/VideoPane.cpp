/*
 * Combines a media player with a stack of poster and video picture and a row of controls. The
 * player alone holds the playback state: button and slider send it commands, and its state,
 * duration and position signals all lead to updateControls(), which redraws the controls from it.
 * play() switches the stack to the video, and no method switches it back.
 */
#include "App/Views/Library/VideoPane.h"

#include "App/Views/Components/SymbolIcons.h"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QPainter>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QVideoWidget>

namespace pelorin {

namespace {

// Rounds down to whole seconds and treats negative times as 0. 65,000 ms gives "1:05"; 3,725,000
// ms is 3725 s, so 1 hour, 62 % 60 = 2 minutes and 5 seconds, "1:02:05". Minutes get a leading
// zero only when hours stand before them.
QString clock(qint64 milliseconds) {
    const qint64 seconds = std::max<qint64>(0, milliseconds / 1000);
    const qint64 hours = seconds / 3600;
    const QString minutesSeconds = QStringLiteral("%1:%2")
                                       .arg(hours > 0 ? (seconds / 60) % 60 : seconds / 60, hours > 0 ? 2 : 1, 10,
                                            QLatin1Char('0'))
                                       .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return hours > 0 ? QStringLiteral("%1:%2").arg(hours).arg(minutesSeconds) : minutesSeconds;
}

} // namespace

/// The poster frame fitted inside, on black.
class Poster final : public QWidget {
public:
    explicit Poster(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("videoPoster")); }
    void set(QImage image) {
        image_ = std::move(image);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.fillRect(rect(), Qt::black);
        if (image_.isNull()) return;
        // Worked out at each paint, so it follows a resize. A 1920x1080 image in an 800x600 widget
        // becomes 800x450 and starts at y = (600 - 450) / 2 = 75.
        const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
        painter.drawImage(QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted),
                          image_);
    }

private:
    QImage image_;
};

VideoPane::VideoPane(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("videoPane"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    screen_ = new QStackedWidget(this);
    poster_ = new Poster(screen_);
    picture_ = new QVideoWidget(screen_);
    picture_->setObjectName(QStringLiteral("videoPicture"));
    // The first page added becomes the current one, which is why the poster shows until play() is
    // called.
    screen_->addWidget(poster_);
    screen_->addWidget(picture_);
    column->addWidget(screen_, 1);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(10);
    play_ = new QToolButton(this);
    play_->setObjectName(QStringLiteral("playButton"));
    // A light disc under the dark symbol: visible on the black without a hover.
    play_->setStyleSheet(QStringLiteral("QToolButton#playButton { background: rgba(255, 255, 255, 0.9);"
                                        " border: none; border-radius: 16px; padding: 6px; }"
                                        "QToolButton#playButton:hover { background: white; }"));
    play_->setFixedSize(32, 32);
    play_->setIconSize(QSize(18, 18));
    position_ = new QSlider(Qt::Horizontal, this);
    position_->setObjectName(QStringLiteral("videoPosition"));
    time_ = new QLabel(this);
    time_->setObjectName(QStringLiteral("videoTime"));
    time_->setStyleSheet(QStringLiteral("color: white;"));
    controls->addWidget(play_);
    controls->addWidget(position_, 1);
    controls->addWidget(time_);
    column->addLayout(controls);

    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    player_->setAudioOutput(audio_);
    player_->setVideoOutput(picture_);
    connect(play_, &QToolButton::clicked, this, [this] { playing() ? pause() : play(); });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, &VideoPane::updateControls);
    connect(player_, &QMediaPlayer::durationChanged, this, &VideoPane::updateControls);
    connect(player_, &QMediaPlayer::positionChanged, this, &VideoPane::updateControls);
    // sliderMoved comes only from the user's dragging, not from setValue(), so the updates made
    // during playback do not seek the player in turn.
    connect(position_, &QSlider::sliderMoved, player_, [this](int at) { player_->setPosition(at); });
    // No signal has arrived yet; this call gives the button its first icon and the label its zero
    // times.
    updateControls();
}

// The child widgets are deleted after this body, and the video widget's stack was created before
// the player, so the player could otherwise still point at a deleted picture.
VideoPane::~VideoPane() {
    // The pipeline lets go of the picture before the picture goes.
    player_->stop();
    player_->setVideoOutput(nullptr);
    player_->setSource(QUrl());
}

void VideoPane::setFile(const std::filesystem::path& file) {
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

void VideoPane::setPoster(QImage poster) { poster_->set(std::move(poster)); }

void VideoPane::play() {
    screen_->setCurrentWidget(picture_);
    player_->play();
}

// A stopped player is left stopped rather than turned into a paused one.
void VideoPane::pause() {
    if (playing()) player_->pause();
}

bool VideoPane::playing() const { return player_->playbackState() == QMediaPlayer::PlayingState; }

void VideoPane::updateControls() {
    play_->setIcon(SymbolIcons::icon(playing() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill")));
    play_->setToolTip(playing() ? QStringLiteral("Pause") : QStringLiteral("Play"));
    // The slider counts in int, so times are capped at INT32_MAX ms, about 24.8 days. The range is
    // set before the value because setValue() clamps to it.
    position_->setRange(0, static_cast<int>(std::min<qint64>(player_->duration(), INT32_MAX)));
    // While the user holds the handle it is left alone, or playback would pull it away.
    if (!position_->isSliderDown()) position_->setValue(static_cast<int>(std::min<qint64>(player_->position(), INT32_MAX)));
    time_->setText(clock(player_->position()) + QStringLiteral(" / ") + clock(player_->duration()));
}

} // namespace pelorin
