#pragma once
// A video with its controls: the picture, a play/pause button, a position
// slider and the elapsed and total times. Streams from the file it is given
// (never read into memory); it does not start by itself, and until it first
// plays it shows its poster frame, as the player shows nothing before then.
// The controls sit on the viewer's black in both appearances, so the button
// carries its own light backdrop.
//
// Playback runs through Qt Multimedia (GStreamer on Linux), whose decoding
// threads are its own; the pane and its player are main-thread objects.

#include <QImage>
#include <QWidget>

#include <filesystem>

class QAudioOutput;
class QLabel;
class QMediaPlayer;
class QSlider;
class QStackedWidget;
class QToolButton;
class QVideoWidget;

namespace pelorin {

class VideoPane final : public QWidget {
    Q_OBJECT

public:
    explicit VideoPane(QWidget* parent = nullptr);
    ~VideoPane() override;

    /// The file to play; the player opens it by this path when asked to play.
    void setFile(const std::filesystem::path& file);
    /// The picture shown until the video first plays; none leaves black.
    void setPoster(QImage poster);
    void play();
    void pause();
    bool playing() const;
    QMediaPlayer& player() const { return *player_; }
    QToolButton& playButton() const { return *play_; }

private:
    void updateControls();

    QMediaPlayer* player_;
    QAudioOutput* audio_;
    QStackedWidget* screen_;
    class Poster* poster_;
    QVideoWidget* picture_;
    QToolButton* play_;
    QSlider* position_;
    QLabel* time_;
};

} // namespace pelorin
