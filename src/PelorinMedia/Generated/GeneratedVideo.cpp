/*
 * Renders a generated scene frame by frame, encodes it as H.264 and stores it as a QuickTime
 * movie. Each frame is drawn into one pixel buffer, converted to the encoder's pixel format, sent
 * to the encoder and drained into the container. MovieWriter holds the library objects and the
 * temporary file of one write, so a throw at any step cleans up behind it. The file gets its final
 * name only after the encoder is flushed, the trailer written, the output closed and the data
 * synced, in that order.
 */
#include "PelorinMedia/Generated/GeneratedVideo.h"

#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/TemporaryNames.h"

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace pelorin {

GeneratedVideo::Failure::Failure(Kind kind, std::string text)
    : Error(kind == Kind::finish        ? "Writing the movie failed: " + text
            : kind == Kind::writerSetup ? std::string("The movie's video track could not be set up.")
                                        : std::string("A movie frame could not be prepared.")),
      kind_(kind), text_(std::move(text)) {}

namespace {

std::string describe(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

GeneratedVideo::Failure finishFailure(int code, const char* step) {
    return GeneratedVideo::Failure(GeneratedVideo::Failure::Kind::finish, code < 0 ? describe(code) : step);
}

// Owns every library object of one write and the temporary file, and frees
// them on every path out.
struct MovieWriter {
    FileSystem* files = nullptr;
    FileDescriptor folder;
    std::string tempName;
    std::string tempPath;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    bool published = false;

    // Copes with a half-built writer, since the library's free functions accept null. The output
    // is closed before the format context that holds its pointer is freed, and the temporary file
    // is removed last, only if it was created and not renamed. No file error may leave a
    // destructor, as that would end the program.
    ~MovieWriter() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format != nullptr) {
            avio_closep(&format->pb);
            avformat_free_context(format);
        }
        if (!published && !tempName.empty()) {
            try {
                files->removeFile(folder.get(), tempName);
            } catch (const FileSystemError&) {
                // Left for the sweep of temporary files.
            }
        }
    }

    // Moves every packet the encoder has ready into the file.
    void drain() {
        for (;;) {
            // EAGAIN means the encoder wants more frames, and EOF that it has been flushed and
            // emptied; both end the drain normally.
            const int received = avcodec_receive_packet(codec, packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
            if (received < 0) throw finishFailure(received, "append");
            // Packets carry times in the encoder's base, while avformat_write_header may have
            // changed the stream's. At 30 frames per second, time 1 becomes 512 in a stream base
            // of 1/15360.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int written = av_interleaved_write_frame(format, packet);
            av_packet_unref(packet);
            if (written < 0) throw finishFailure(written, "append");
        }
    }
};

const AVCodec* findH264Encoder() {
    if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264")) return x264;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

AVPixelFormat encoderPixelFormat(const AVCodec* encoder) {
    // A missing list says nothing about support, so YUV420P is tried anyway. With a list, YUV420P
    // is preferred and the encoder's first format is the fallback.
    if (encoder->pix_fmts == nullptr) return AV_PIX_FMT_YUV420P;
    for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == AV_PIX_FMT_YUV420P) return *f;
    return encoder->pix_fmts[0];
}

} // namespace

std::int64_t GeneratedVideo::frameCount(double seconds, std::int32_t framesPerSecond) {
    const double product = seconds * static_cast<double>(framesPerSecond);
    // Rejects NaN, infinities and products of 2^63 or more, which a 64-bit count cannot hold;
    // converting those would be undefined.
    if (framesPerSecond <= 0 || !std::isfinite(product) || product >= 0x1p63)
        throw std::invalid_argument("movie length out of range");
    // Very short and negative lengths still give one frame, and fractions are dropped: 0.01 s at
    // 30 gives 1, and 1.99 s at 24 (47.76) gives 47.
    if (product < 1) return 1;
    return static_cast<std::int64_t>(product);
}

void GeneratedVideo::write(FileSystem& files, IdentifierSource& identifiers, std::int64_t seed,
                           const std::filesystem::path& path, std::int64_t width, std::int64_t height, double seconds,
                           std::int32_t framesPerSecond, std::stop_token stop) {
    // Checked before any file is touched, so a bad length leaves an existing movie in place.
    const std::int64_t n = frameCount(seconds, framesPerSecond);
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string name = path.filename().string();

    MovieWriter w;
    w.files = &files;
    try {
        w.folder = files.openFolder(folder);
        try {
            files.removeFile(w.folder.get(), name);
        } catch (const FileSystemError& e) {
            // Having nothing to remove is fine. Other errors go on to the outer handler and become
            // a WriterError.
            if (e.code() != ENOENT) throw;
        }
        // The library writes the file by its path; the layer creates the name
        // exclusively first, so nothing planted there is written through.
        const std::string temp = TemporaryNames::forWrite(identifiers);
        files.createExclusive(w.folder.get(), temp, 0644);
        // Recorded only once the file exists, so the destructor never removes a name this write
        // did not create.
        w.tempName = temp;
        w.tempPath = (folder / temp).string();
    } catch (const FileSystemError&) {
        throw WriterError("The movie file “" + name + "” couldn’t be created.");
    }
    int rc = avformat_alloc_output_context2(&w.format, nullptr, "mov", nullptr);
    if (rc < 0 || w.format == nullptr) throw WriterError("The movie writer could not be made: " + describe(rc));
    w.format->flags |= AVFMT_FLAG_BITEXACT;
    // The "file:" prefix keeps any ':' in the name from selecting a protocol.
    rc = avio_open(&w.format->pb, ("file:" + w.tempPath).c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) throw WriterError("The movie file could not be opened: " + describe(rc));

    const AVCodec* encoder = findH264Encoder();
    if (encoder == nullptr || width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
        throw Failure(Failure::Kind::writerSetup);
    w.stream = avformat_new_stream(w.format, nullptr);
    w.codec = avcodec_alloc_context3(encoder);
    if (w.stream == nullptr || w.codec == nullptr) throw Failure(Failure::Kind::writerSetup);
    w.codec->width = static_cast<int>(width);
    w.codec->height = static_cast<int>(height);
    w.codec->pix_fmt = encoderPixelFormat(encoder);
    w.codec->time_base = AVRational{1, framesPerSecond};
    w.codec->framerate = AVRational{framesPerSecond, 1};
    w.codec->bit_rate = averageBitRate;
    w.codec->color_range = AVCOL_RANGE_MPEG;
    w.codec->colorspace = AVCOL_SPC_SMPTE170M;
    w.codec->flags |= AV_CODEC_FLAG_BITEXACT;
    // Must be set before the encoder is opened: it moves the stream's parameter sets into the
    // codec's extra data, which avcodec_parameters_from_context then copies for the container's
    // header.
    if (w.format->oformat->flags & AVFMT_GLOBALHEADER) w.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Subsampled chroma needs sizes the subsampling divides; refuse them here
    // rather than let the encoder fail half-way through its own set-up.
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(w.codec->pix_fmt);
    // With chroma halved the mask is 1, so a width of 641 is refused and 640 passes.
    if (layout == nullptr || (width & ((1 << layout->log2_chroma_w) - 1)) != 0 ||
        (height & ((1 << layout->log2_chroma_h) - 1)) != 0)
        throw Failure(Failure::Kind::writerSetup);
    if (avcodec_open2(w.codec, encoder, nullptr) < 0) throw Failure(Failure::Kind::writerSetup);
    if (avcodec_parameters_from_context(w.stream->codecpar, w.codec) < 0) throw Failure(Failure::Kind::writerSetup);
    w.stream->time_base = w.codec->time_base;
    w.stream->avg_frame_rate = w.codec->framerate;

    rc = avformat_write_header(w.format, nullptr);
    if (rc < 0) throw finishFailure(rc, "start");

    w.frame = av_frame_alloc();
    w.packet = av_packet_alloc();
    if (w.frame == nullptr || w.packet == nullptr) throw Failure(Failure::Kind::frame);
    w.frame->format = w.codec->pix_fmt;
    w.frame->width = w.codec->width;
    w.frame->height = w.codec->height;
    w.frame->color_range = w.codec->color_range;
    w.frame->colorspace = w.codec->colorspace;
    if (av_frame_get_buffer(w.frame, 0) < 0) throw Failure(Failure::Kind::frame);
    w.scaler = sws_getContext(w.codec->width, w.codec->height, AV_PIX_FMT_BGR0, w.codec->width, w.codec->height,
                              w.codec->pix_fmt, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr,
                              nullptr);
    if (w.scaler == nullptr) throw Failure(Failure::Kind::frame);

    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> canvas(rowBytes * static_cast<std::size_t>(height));
    for (std::int64_t i = 0; i < n; ++i) {
        if (stop.stop_requested()) throw CancellationError();
        // Every frame starts from the seed's own generator, so all random
        // choices repeat and only what follows the phase moves.
        const double phase = static_cast<double>(i) / static_cast<double>(n);
        // The encoder may still hold the previous frame's buffer, so the frame needs one of its
        // own before it is overwritten.
        if (av_frame_make_writable(w.frame) < 0 ||
            !GeneratedPhoto::drawInto(canvas.data(), rowBytes, seed, width, height, phase))
            throw Failure(Failure::Kind::frame);
        const std::uint8_t* source[1] = {canvas.data()};
        const int sourceStride[1] = {static_cast<int>(rowBytes)};
        sws_scale(w.scaler, source, sourceStride, 0, w.codec->height, w.frame->data, w.frame->linesize);
        // The time base is one frame, so the index is the timestamp.
        w.frame->pts = i;
        rc = avcodec_send_frame(w.codec, w.frame);
        if (rc < 0) throw finishFailure(rc, "append");
        w.drain();
    }

    // A null frame tells the encoder that no more will come. The drain then fetches the packets it
    // had held back, which must be in the file before the trailer.
    rc = avcodec_send_frame(w.codec, nullptr);
    if (rc < 0) throw finishFailure(rc, "finish");
    w.drain();
    rc = av_write_trailer(w.format);
    if (rc < 0) throw finishFailure(rc, "finish");
    if (w.format->pb != nullptr) avio_flush(w.format->pb);
    // Closed here, not left to the destructor, so that a late write error is reported. The call
    // also sets the pointer to null, so the destructor does not close it twice.
    rc = avio_closep(&w.format->pb);
    if (rc < 0) throw finishFailure(rc, "finish");
    try {
        // Syncing before the rename keeps the final name from pointing at a movie whose data has
        // not reached the disk.
        files.sync(files.openBeneath(w.folder.get(), w.tempName, O_RDONLY));
        files.renameReplacing(w.folder.get(), w.tempName, name);
    } catch (const FileSystemError& e) {
        throw finishFailure(AVERROR(e.code()), "finish");
    }
    w.published = true;
}

} // namespace pelorin
