/*
 * Writes short generated movies to a temporary folder and decodes them again with the FFmpeg
 * libraries to see what was really stored. readMovie turns a file into a MovieInfo with container
 * facts, frame times and small grey frames, while stillThumbnail shrinks a directly drawn still
 * the same way, so meanDifference can compare the two. The tests cover the frame count arithmetic,
 * the codec and timing of the result, repeatability for one seed, and the state of the folder
 * after a failed or cancelled write.
 */
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace pelorin {
namespace {

// Both sides of a comparison are scaled to this size, so a thumbnail has 32 * 18 = 576 bytes and
// meanDifference can walk two of them with one index.
constexpr int greyWidth = 32, greyHeight = 18;

// The encoder's statistics would bury the test output.
const bool quietLibraries = [] {
    // Runs as a side effect of initialising the constant, so no test has to set the level itself.
    av_log_set_level(AV_LOG_ERROR);
    return true;
}();

// A small grey thumbnail, so a decoded frame and a drawn still can be
// compared despite compression and colour conversion.
std::vector<std::uint8_t> greyThumbnail(const std::uint8_t* const planes[], const int strides[], AVPixelFormat format,
                                        int width, int height) {
    // Area averaging lets all source pixels count toward the small picture, which evens out
    // compression noise that picking single pixels would keep.
    SwsContext* scaler = sws_getContext(width, height, format, greyWidth, greyHeight, AV_PIX_FMT_GRAY8, SWS_AREA,
                                        nullptr, nullptr, nullptr);
    EXPECT_NE(scaler, nullptr);
    std::vector<std::uint8_t> grey(greyWidth * greyHeight);
    // GRAY8 is one plane with one byte per pixel, so a single pointer and a stride equal to the
    // width describe the buffer without row padding.
    std::uint8_t* out[1] = {grey.data()};
    const int outStride[1] = {greyWidth};
    sws_scale(scaler, planes, strides, 0, height, out, outStride);
    sws_freeContext(scaler);
    return grey;
}

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double total = 0;
    // The result is in grey levels from 0 to 255: {10, 20} against {13, 20} gives 3 / 2 = 1.5. The
    // caller must pass two non-empty thumbnails of equal size.
    for (std::size_t i = 0; i < a.size(); ++i) total += std::abs(int(a[i]) - int(b[i]));
    return total / static_cast<double>(a.size());
}

struct MovieInfo {
    std::string formatName;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0, height = 0;
    int streams = 0;
    // Filled together with greyFrames, so one index names the same frame in both.
    std::vector<double> frameSeconds;
    std::vector<std::vector<std::uint8_t>> greyFrames;
};

// Reads a movie back with the FFmpeg libraries and decodes every frame.
MovieInfo readMovie(const std::filesystem::path& path) {
    MovieInfo info;
    AVFormatContext* format = nullptr;
    // The "file:" prefix names the protocol outright, so a colon inside the path is not taken for
    // a protocol of its own.
    if (avformat_open_input(&format, ("file:" + path.string()).c_str(), nullptr, nullptr) < 0) {
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and an empty MovieInfo goes back. Callers that index greyFrames assert the
        // frame count first.
        ADD_FAILURE() << "cannot open " << path;
        return info;
    }
    avformat_find_stream_info(format, nullptr);
    info.formatName = format->iformat->name;
    info.streams = static_cast<int>(format->nb_streams);
    AVStream* stream = format->streams[0];
    info.codec = stream->codecpar->codec_id;
    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;

    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext* codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, stream->codecpar);
    avcodec_open2(codec, decoder, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(codec, frame) == 0) {
            // Timestamps count in units of the stream's time base: 512 units of 1/12288 second
            // make 1/24 second.
            info.frameSeconds.push_back(static_cast<double>(frame->best_effort_timestamp) * av_q2d(stream->time_base));
            info.greyFrames.push_back(greyThumbnail(frame->data, frame->linesize,
                                                    static_cast<AVPixelFormat>(frame->format), frame->width,
                                                    frame->height));
            av_frame_unref(frame);
        }
    };
    // A packet need not yield exactly one frame, since the decoder may hold frames back for
    // reordering; whatever is ready is drained after each packet.
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == 0) avcodec_send_packet(codec, packet);
        av_packet_unref(packet);
        receive();
    }
    // A null packet tells the decoder that the stream has ended, which releases the frames it
    // still holds. Without it the last frames could be missing from the count.
    avcodec_send_packet(codec, nullptr);
    receive();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return info;
}

std::vector<std::uint8_t> stillThumbnail(std::int64_t seed, int width, int height, double phase) {
    const auto image = GeneratedPhoto::makeImage(seed, width, height, phase);
    EXPECT_TRUE(image);
    const std::uint8_t* planes[1] = {image->bgrx.data()};
    const int strides[1] = {static_cast<int>(image->rowBytes())};
    return greyThumbnail(planes, strides, AV_PIX_FMT_BGR0, width, height);
}

// Counts the folder's direct entries without descending. The empty braces make the end iterator,
// so an empty folder gives 0.
std::size_t filesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

TEST(GeneratedVideoTest, FrameCountIsAtLeastOne) {
    // The count is seconds times rate with the fraction dropped, but at least 1: 1.99 * 10 = 19.9
    // gives 19, and 0.5 * 1 = 0.5 is raised to 1.
    const struct {
        double seconds;
        std::int32_t fps;
        std::int64_t frames;
    } cases[] = {{6.0, 24, 144}, {0.25, 24, 6}, {0.5, 1, 1}, {0, 24, 1}, {1.99, 10, 19}};
    for (const auto& c : cases) EXPECT_EQ(GeneratedVideo::frameCount(c.seconds, c.fps), c.frames) << c.seconds;
    EXPECT_THROW(GeneratedVideo::frameCount(1, 0), std::invalid_argument);
    EXPECT_THROW(GeneratedVideo::frameCount(std::numeric_limits<double>::infinity(), 24), std::invalid_argument);
    // This duration is finite, yet its frame count is far beyond what a 64-bit integer holds.
    EXPECT_THROW(GeneratedVideo::frameCount(1e300, 24), std::invalid_argument);
}

TEST(GeneratedVideoTest, WritesAnH264QuickTimeMovieOfTheAnimatedScene) {
    test::TempDir dir;
    const auto path = dir.path() / "asset-002.mov";
    const int width = 96, height = 54;
    // A quarter second at 24 frames per second makes the 6 frames asserted below.
    GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 0, path, width, height, 0.25, 24);

    const MovieInfo movie = readMovie(path);
    // FFmpeg gives this demuxer a comma-separated list of names, so the check looks for one part
    // of it.
    EXPECT_NE(movie.formatName.find("mov"), std::string::npos) << movie.formatName;
    EXPECT_EQ(movie.streams, 1); // video only, no audio
    EXPECT_EQ(movie.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(movie.width, width);
    EXPECT_EQ(movie.height, height);
    // Has to stop the test on a wrong count, because front() and back() below need at least one
    // frame.
    ASSERT_EQ(movie.frameSeconds.size(), 6u);
    for (std::size_t i = 0; i < movie.frameSeconds.size(); ++i)
        EXPECT_NEAR(movie.frameSeconds[i], static_cast<double>(i) / 24, 1e-6) << i;

    // Frame 0 is the still; the beach's sun and clouds drift, so the last
    // frame matches its own phase better than the still.
    const auto still = stillThumbnail(0, width, height, 0);
    // The last of six frames has index 5, so its phase is 5 / 6 and not 1.
    const auto last = stillThumbnail(0, width, height, 5.0 / 6);
    EXPECT_LT(meanDifference(movie.greyFrames.front(), still), 4.0);
    EXPECT_LT(meanDifference(movie.greyFrames.back(), last), meanDifference(movie.greyFrames.back(), still));
    EXPECT_EQ(filesIn(dir.path()), 1u);
}

TEST(GeneratedVideoTest, SameSeedGivesTheSameMovieAndRewritingReplacesIt) {
    test::TempDir dir;
    const auto a = dir.path() / "a.mov";
    const auto b = dir.path() / "b.mov";
    {
        std::ofstream old(b);
        old << "an older file at the target";
    }
    GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 4, a, 64, 36, 3.0, 1);
    GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 4, b, 64, 36, 3.0, 1);
    // Whole files are compared, so anything in the container that varied between runs, such as a
    // time of writing, would fail here. It also shows that nothing of the older text in b
    // survived.
    EXPECT_EQ(test::readFile(a), test::readFile(b));

    GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 5, b, 64, 36, 3.0, 1);
    EXPECT_NE(test::readFile(a), test::readFile(b));
    EXPECT_EQ(readMovie(b).frameSeconds.size(), 3u);
    EXPECT_EQ(filesIn(dir.path()), 2u);
}

TEST(GeneratedVideoTest, LessThanOneFrameStillWritesOneStillFrame) {
    test::TempDir dir;
    const auto path = dir.path() / "short.mov";
    // Half a second at one frame per second is less than a frame. The negative seed has to work
    // too.
    GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), -1, path, 64, 36, 0.5, 1);
    const MovieInfo movie = readMovie(path);
    ASSERT_EQ(movie.frameSeconds.size(), 1u);
    EXPECT_EQ(movie.frameSeconds[0], 0.0);
    EXPECT_LT(meanDifference(movie.greyFrames[0], stillThumbnail(-1, 64, 36, 0)), 4.0);
}

TEST(GeneratedVideoTest, FailedOrCancelledWritesLeaveNoFile) {
    test::TempDir dir;
    const auto path = dir.path() / "clip.mov";
    // With a stale file at the target, an empty folder afterwards shows that the old file went as
    // well as the failed write's own output.
    auto placeOldFile = [&] {
        std::ofstream old(path);
        old << "stale";
    };

    // An odd size cannot be encoded as 4:2:0 H.264.
    placeOldFile();
    try {
        GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 1, path, 63, 35, 1, 2);
        FAIL() << "expected a failure";
    } catch (const GeneratedVideo::Failure& failure) {
        EXPECT_EQ(failure.kind(), GeneratedVideo::Failure::Kind::writerSetup);
    }
    EXPECT_EQ(filesIn(dir.path()), 0u);

    placeOldFile();
    std::stop_source stop;
    // Stopping before the call makes the outcome independent of how fast the movie is written.
    stop.request_stop();
    EXPECT_THROW(GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 1, path, 64, 36, 1, 2, stop.get_token()), CancellationError);
    EXPECT_EQ(filesIn(dir.path()), 0u);

    // The parent folder does not exist, and the count of 0 below shows that the failed write did
    // not create it.
    EXPECT_THROW(GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 1, dir.path() / "missing" / "clip.mov", 64, 36, 1, 2),
                 GeneratedVideo::WriterError);
    EXPECT_EQ(filesIn(dir.path()), 0u);
}

} // namespace
} // namespace pelorin
