// The frame of a movie that stands for it in the thumbnail cache.

#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace pelorin {

namespace {

/// When the frame is taken, in seconds.
constexpr double frameTime = 0.5;

// FFmpeg's release functions for contexts, frames and packets take the address of a pointer so
// they can null it. In these deleters they null only the by-value parameter, which `unique_ptr` is
// giving up anyway.
struct FormatRelease {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecRelease {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameRelease {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketRelease {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScaleRelease {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

// Ends in a throw on every path, so callers carry on after a failed check without a return. A
// negative code that FFmpeg can name gives its text; zero, a positive value or an unknown code
// gives the general sentence.
[[noreturn]] void unreadable(int code = 0) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    if (code < 0 && av_strerror(code, buffer, sizeof buffer) == 0) throw MediaReadError(buffer);
    throw MediaReadError("The movie has no frame that can be read.");
}

/// Quarter turns clockwise that show the stream upright.
int quarterTurns(const AVStream& stream) {
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    // A matrix is nine 32-bit integers; shorter side data counts as no rotation instead of being
    // read past its end.
    if (!matrix || size < 9 * sizeof(int32_t)) return 0;
    int32_t values[9];
    std::memcpy(values, matrix, sizeof values);
    const double degrees = av_display_rotation_get(values); // anticlockwise
    // A degenerate matrix yields NaN, which `lround` could not turn into a meaningful number.
    if (!std::isfinite(degrees)) return 0;
    // The sign flips because the result counts clockwise. An angle of 90 gives -1, and since `%`
    // keeps the sign in C++, adding 4 before the second `%` brings it to 3; an angle of -90 gives
    // 1.
    const long turns = std::lround(-degrees / 90.0);
    return static_cast<int>(((turns % 4) + 4) % 4);
}

// Copies each pixel to its turned place. `turns` must be 0 to 3 and the rows unpadded. With one
// turn of a 4 × 2 picture, the output is 2 × 4 and pixel (0, 0) lands at (1, 0), the top right
// corner.
ThumbnailImage rotated(const ThumbnailImage& in, int turns) {
    if (turns == 0) return in;
    ThumbnailImage out;
    const bool swap = turns % 2 == 1;
    out.width = swap ? in.height : in.width;
    out.height = swap ? in.width : in.height;
    out.rgb.resize(in.rgb.size());
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            int nx = x, ny = y;
            if (turns == 1) nx = in.height - 1 - y, ny = x;
            if (turns == 2) nx = in.width - 1 - x, ny = in.height - 1 - y;
            if (turns == 3) nx = y, ny = in.width - 1 - x;
            std::memcpy(&out.rgb[(static_cast<size_t>(ny) * out.width + nx) * 3],
                        &in.rgb[(static_cast<size_t>(y) * in.width + x) * 3], 3);
        }
    return out;
}

} // namespace

ThumbnailImage Thumbnailer::videoFrame(const std::filesystem::path& movie, int maxPixels) {
    (void)reading::mediaLibraries();
    // A box of zero or less would otherwise give a scale that the later clamps turn into a 1 × 1
    // picture.
    if (maxPixels <= 0) unreadable();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    // "file:" keeps a name such as "concat:a|b" a plain file.
    const std::string url = "file:" + std::filesystem::absolute(movie).string();
    const int status = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    // The open call leaves the options it did not use in the dictionary, so it is freed before the
    // status check can throw.
    av_dict_free(&options);
    if (status < 0) unreadable(status);
    // Ownership starts only here: on failure `avformat_open_input` has already freed the context
    // itself.
    std::unique_ptr<AVFormatContext, FormatRelease> format(opened);
    if (const int info = avformat_find_stream_info(format.get(), nullptr); info < 0) unreadable(info);
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    // A stream without a decoder arrives here with an index of zero or more, which `unreadable`
    // answers with its general sentence.
    if (index < 0 || !decoder) unreadable(index);
    const AVStream& stream = *format->streams[index];
    std::unique_ptr<AVCodecContext, CodecRelease> codec(avcodec_alloc_context3(decoder));
    if (!codec) unreadable();
    if (const int rc = avcodec_parameters_to_context(codec.get(), stream.codecpar); rc < 0) unreadable(rc);
    if (const int rc = avcodec_open2(codec.get(), decoder, nullptr); rc < 0) unreadable(rc);

    // Timestamps count in the stream's time base: at 1/1000 second the target is 500, so of frames
    // at 480 and 520 the second is taken.
    const int64_t target = static_cast<int64_t>(frameTime / av_q2d(stream.time_base));
    // Back to the key frame at or before the time, then decode up to it.
    av_seek_frame(format.get(), index, target, AVSEEK_FLAG_BACKWARD);
    std::unique_ptr<AVPacket, PacketRelease> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameRelease> frame(av_frame_alloc());
    std::unique_ptr<AVFrame, FrameRelease> chosen(av_frame_alloc());
    bool haveFrame = false, reached = false, draining = false;
    // Frames are taken out until the decoder asks for input, and only then is another packet read.
    // Each decoded frame replaces `chosen`, so the latest one is at hand whenever the loop ends.
    while (!reached) {
        int rc = avcodec_receive_frame(codec.get(), frame.get());
        if (rc == 0) {
            // `av_frame_move_ref` overwrites its destination without releasing it, so the previous
            // frame must be let go first.
            av_frame_unref(chosen.get());
            av_frame_move_ref(chosen.get(), frame.get());
            haveFrame = true;
            const int64_t pts = chosen->best_effort_timestamp;
            // A frame without a timestamp is kept but cannot end the search.
            if (pts != AV_NOPTS_VALUE && pts >= target) reached = true;
            continue;
        }
        if (rc == AVERROR_EOF) break;
        if (rc != AVERROR(EAGAIN)) unreadable(rc);
        // Once draining there is no more input to give, so a decoder that still asks for some ends
        // the loop.
        if (draining) break;
        rc = av_read_frame(format.get(), packet.get());
        // The end of the file and a read error are handled alike: the null packet makes the
        // decoder hand out the frames it still holds.
        if (rc < 0) {
            draining = true;
            avcodec_send_packet(codec.get(), nullptr);
            continue;
        }
        if (packet->stream_index == index) avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
    }
    // A movie shorter than the frame time gives its last frame.
    if (!haveFrame || chosen->width <= 0 || chosen->height <= 0) unreadable();

    const int turns = quarterTurns(stream);
    // Fit the upright frame into the box, never enlarging.
    const int shownWidth = turns % 2 ? chosen->height : chosen->width;
    const int shownHeight = turns % 2 ? chosen->width : chosen->height;
    // With a box of 512, a 1920 × 1080 frame gets a scale of about 0.267 and becomes 512 × 288.
    const double scale = std::min(1.0, double(maxPixels) / double(std::max(shownWidth, shownHeight)));
    // Sizes stay in the stored orientation, since turning comes last. The lower limit of 1 matters
    // for extreme shapes: a side of 2 scaled by 0.064 would round to 0.
    const int outWidth = std::max(1, static_cast<int>(std::lround(chosen->width * scale)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(chosen->height * scale)));
    std::unique_ptr<SwsContext, ScaleRelease> scaler(
        sws_getContext(chosen->width, chosen->height, static_cast<AVPixelFormat>(chosen->format), outWidth, outHeight,
                       AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr));
    if (!scaler) unreadable();
    ThumbnailImage image;
    image.width = outWidth;
    image.height = outHeight;
    image.rgb.resize(static_cast<size_t>(outWidth) * outHeight * 3);
    uint8_t* planes[4] = {image.rgb.data(), nullptr, nullptr, nullptr};
    // Rows are packed at three bytes per pixel, the layout that `rotated` indexes by.
    int strides[4] = {outWidth * 3, 0, 0, 0};
    if (sws_scale(scaler.get(), chosen->data, chosen->linesize, 0, chosen->height, planes, strides) != outHeight)
        unreadable();
    return rotated(image, turns);
}

} // namespace pelorin
