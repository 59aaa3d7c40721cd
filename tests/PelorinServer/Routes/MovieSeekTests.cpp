// A movie player on the phone seeks by asking for byte ranges. Here
// libavformat reads a generated movie through the signed file route over
// pinned TLS, seeks into it, and must decode the same frame as from the
// local file.

#include "PelorinCore/Pairing/RequestSigner.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "PelorinServer/Http/PinnedClient.h"
#include "PelorinServer/Routes/LibraryApplication.h"
#include "Routes/RouteTestSupport.h"
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <fstream>

namespace pelorin {
namespace {

using test::FolderServerFixture;

// Reads the file route in ranges, as a player does.
struct RemoteMovie {
    // Not owned: the client has to outlive every read made through this struct.
    PinnedClient* client;
    std::string path;
    std::vector<uint8_t> key;
    std::string deviceID;
    // Must be set before libavformat reads, since at 0 the first `read` reports the end of the
    // file.
    int64_t size = 0;
    int64_t position = 0;
    int requests = 0;

    // Both ends of the range are inclusive, so 0 to 4095 asks for 4096 bytes. Every request gets a
    // new signature stamped with the system's time, which the server's clock has to agree with.
    PinnedClient::Response get(int64_t from, int64_t to) {
        ++requests;
        return client->request("GET", path,
                               {{"Authorization", RequestSigner::sign("GET", path, deviceID, key,
                                                                      Date(static_cast<double>(std::time(nullptr))))},
                                {"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
    }

    static int read(void* opaque, uint8_t* buffer, int capacity) {
        auto* self = static_cast<RemoteMovie*>(opaque);
        if (self->position >= self->size) return AVERROR_EOF;
        // With a size of 10000, a position of 8192 and a capacity of 4096, `to` is min(10000,
        // 12288) - 1 = 9999, and 1808 bytes are asked for.
        const int64_t to = std::min(self->size, self->position + capacity) - 1;
        const auto response = self->get(self->position, to);
        // A 200 with the whole file also counts as an error here, so the test fails if the route
        // ignores the range.
        if (response.status != 206) return AVERROR(EIO);
        std::memcpy(buffer, response.body.data(), response.body.size());
        // The position moves by what arrived, not by the capacity, so the next read continues
        // right after a shorter answer.
        self->position += static_cast<int64_t>(response.body.size());
        return static_cast<int>(response.body.size());
    }

    // Moves the position without sending anything; the next `read` asks for bytes from there.
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<RemoteMovie*>(opaque);
        // This is a question about the size and must leave the position alone.
        if (whence & AVSEEK_SIZE) return self->size;
        // libavformat may add this flag to the mode, and the comparisons below would then match
        // nothing.
        whence &= ~AVSEEK_FORCE;
        if (whence == SEEK_SET) self->position = offset;
        else if (whence == SEEK_CUR) self->position += offset;
        else if (whence == SEEK_END) self->position = self->size + offset;
        else return -1;
        return self->position;
    }
};

// The luma plane of the first frame decoded at or after `seconds`.
std::vector<uint8_t> frameAt(AVFormatContext* format, double seconds) {
    // A new decoder is opened for each call, so no frames of an earlier seek remain in it. The
    // result is empty if the packets run out before a frame at or after the target appears.
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    EXPECT_GE(stream, 0);
    const AVStream* video = format->streams[stream];
    const AVCodec* codec = avcodec_find_decoder(video->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, video->codecpar);
    EXPECT_EQ(avcodec_open2(decoder, codec, nullptr), 0);
    // Seconds become ticks of the stream's time base: with 1/600, 2.0 s would be 1200.
    const auto target = static_cast<int64_t>(seconds / av_q2d(video->time_base));
    // Decoding has to begin at a key frame, so the seek lands at or before the target and the
    // frames ahead of the target are dropped below.
    EXPECT_GE(av_seek_frame(format, stream, target, AVSEEK_FLAG_BACKWARD), 0);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<uint8_t> luma;
    while (luma.empty() && av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream && avcodec_send_packet(decoder, packet) == 0) {
            while (avcodec_receive_frame(decoder, frame) == 0) {
                if (frame->best_effort_timestamp < target) continue;
                // Rows are copied one by one because `linesize` can exceed the width, and the
                // padding bytes would make equal pictures compare unequal.
                for (int y = 0; y < frame->height; ++y)
                    luma.insert(luma.end(), frame->data[0] + y * frame->linesize[0],
                                frame->data[0] + y * frame->linesize[0] + frame->width);
                // One frame is enough. Without this, further frames held by the decoder would be
                // appended to the same vector.
                break;
            }
        }
        // Each packet read holds its own reference, which has to be released before the next read,
        // also for packets of other streams.
        av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    return luma;
}

class MovieSeek : public ::testing::Test, public FolderServerFixture {};

TEST_F(MovieSeek, APlayerSeeksThroughTheFileRouteToTheSameFrames) {
    // Replaces the patterned bytes that the fixture wrote at the path of item `V/L0/001` with a
    // movie that can be decoded.
    const auto moviePath = root.path() / "library" / "2023" / "b.mov";
    GeneratedVideo::write(test::systemFiles(), test::systemIdentifiers(), 5, moviePath, 160, 120, 3, 10);

    // `RemoteMovie::get` signs with the system's time, so the server needs the real clock in place
    // of the fixture's scripted one. It is declared before the application and so outlives it.
    SystemWallClock realClock;
    server.clock = &realClock;
    HttpServerOptions options;
    options.host = "127.0.0.1";
    LibraryApplication application(server, test::serverTestIdentity(), options);
    const uint16_t port = application.start();
    PinnedClient client("127.0.0.1", port, test::serverTestIdentity().pin());

    RemoteMovie remote{&client, "/v1/assets/V%2FL0%2F001/file/original", deviceKey, kDevice};
    // Taken from the disk, because the catalog row still holds the fixture's 300000.
    remote.size = static_cast<int64_t>(std::filesystem::file_size(moviePath));
    constexpr int kBuffer = 4096;  // small, so that the movie takes many ranges
    // The buffer has to come from `av_malloc`, since libavformat may free or replace it.
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
    AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &remote, RemoteMovie::read, nullptr, RemoteMovie::seek);
    AVFormatContext* overTheRoute = avformat_alloc_context();
    // With `pb` set before opening, libavformat reads through the callbacks and needs no file
    // name.
    overTheRoute->pb = io;
    ASSERT_EQ(avformat_open_input(&overTheRoute, nullptr, nullptr, nullptr), 0);
    AVFormatContext* local = nullptr;
    ASSERT_EQ(avformat_open_input(&local, moviePath.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(overTheRoute, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(local, nullptr), 0);

    // The first seek goes forward and the second back, so the remote reader must also return to
    // earlier bytes.
    for (const double seconds : {2.0, 0.5}) {
        const auto remoteFrame = frameAt(overTheRoute, seconds);
        ASSERT_FALSE(remoteFrame.empty()) << seconds;
        EXPECT_EQ(remoteFrame, frameAt(local, seconds)) << seconds;
    }
    EXPECT_GT(remote.requests, 2) << "the player read in ranges";

    // The format contexts are closed first because they still use `io`. Closing leaves a caller's
    // own `pb` alone, so its buffer is then freed through `io->buffer`, which may no longer be the
    // one allocated above.
    avformat_close_input(&overTheRoute);
    avformat_close_input(&local);
    av_freep(&io->buffer);
    avio_context_free(&io);
    application.stop();
}

} // namespace
} // namespace pelorin
