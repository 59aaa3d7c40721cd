#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinCore/Pairing/RequestSigner.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinServer/Routes/LibraryRoutes.h"
#include "Platform/Files/FileSystemError.h"
#include "Routes/RouteTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace pelorin {
namespace {

using test::FolderServerFixture;

std::string patternBytes(size_t from, size_t count) {
    std::string out(count, '\0');
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<char>((from + i) % 251);
    return out;
}

class FileRoutes : public ::testing::Test, public FolderServerFixture {};

TEST_F(FileRoutes, ServesRangesOfALibraryFile) {
    const std::string file = "/v1/assets/A1%2FL0%2F001/file/original";
    const auto whole = signedCall(file);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, patternBytes(0, 1000));
    EXPECT_EQ(whole.fields, (std::vector<std::pair<std::string, std::string>>{
                                {"Content-Type", "image/jpeg"},
                                {"Accept-Ranges", "bytes"},
                                {"Cache-Control", "private, max-age=31536000, immutable"}}));
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        size_t from, count;
    };
    const Case cases[] = {
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},   {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
        {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100}, {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},  {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},         {"bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
        {"bytes=99999999999999999999-", 416, "bytes */1000", 0, 0},
    };
    for (const auto& c : cases) {
        const auto answer = signedCall(file, {{"Range", c.range}});
        EXPECT_EQ(answer.status, c.status) << c.range;
        EXPECT_EQ(answer.field("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(answer.body, patternBytes(c.from, c.count)) << c.range;
    }
    const auto video = signedCall("/v1/assets/V%2FL0%2F001/file/original", {{"Range", "bytes=131000-262200"}});
    EXPECT_EQ(video.field("Content-Type"), "video/quicktime");
    EXPECT_EQ(video.body, patternBytes(131000, 131201));
    const auto empty = signedCall("/v1/assets/EMPTY/file/original");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(signedCall("/v1/assets/EMPTY/file/original", {{"Range", "bytes=0-"}}).field("Content-Range"),
              "bytes */0");
    EXPECT_EQ(signedCall("/v1/assets/GONE/file/original").status, 404);
}

TEST_F(FileRoutes, NeverLeavesTheLibraryFolder) {
    for (const char* id : {"LINK", "DIRLINK", "DOTS", "ABS"}) {
        const auto answer = signedCall(std::string("/v1/assets/") + id + "/file/original");
        EXPECT_EQ(answer.status, 403) << id;
        EXPECT_EQ(answer.body, "") << id;
    }
    // A display file that is a link, or lies beyond one, is refused before
    // the thumbnail provider would follow it.
    for (const char* id : {"LINK", "DIRLINK", "DOTS", "ABS"}) {
        const auto answer = signedCall(std::string("/v1/assets/") + id + "/thumb/256");
        EXPECT_EQ(answer.status, 403) << id;
        EXPECT_EQ(answer.body, "") << id;
    }
    const auto thumb = signedCall("/v1/assets/A1%2FL0%2F001/thumb/1600");
    EXPECT_EQ(thumb.status, 200);
    EXPECT_EQ(thumb.field("Content-Type"), "image/jpeg");
    EXPECT_EQ(thumb.body.size(), 64u);
}

TEST_F(FileRoutes, EveryThumbnailFailureAnswers500WithoutItsSentence) {
    // The phone tells a missing thumbnail by its status alone; the reason's
    // sentence is the computer user's and never goes over the wire.
    struct Throwing final : ThumbnailProvider {
        std::function<void()> raise;
        std::filesystem::path thumbnail(const AssetRecord&, ThumbnailSize) override {
            raise();
            return {};
        }
    };
    using Kind = ReplicaThumbnailer::Failure::Kind;
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"not archived", [] { throw ReplicaThumbnailer::Failure(Kind::notArchived); }},
        {"unavailable", [] { throw ReplicaThumbnailer::Failure(Kind::unavailable); }},
        {"too large", [] { throw ReplicaThumbnailer::Failure(Kind::tooLarge); }},
        {"corrupt", [] { throw CorruptFileError(); }},
        {"no movie frame", [] { throw MediaReadError("no frame at 0.5 s"); }},
        {"file layer", [] { throw FileSystemError("rename", ".x.partial.jpg", ENOSPC); }},
        {"cancelled", [] { throw CancellationError(); }},
    };
    for (const auto& [name, raise] : cases) {
        auto provider = std::make_shared<Throwing>();
        provider->raise = raise;
        server.thumbnails = provider;
        router = makeLibraryRouter(server);
        for (const char* size : {"256", "1600"}) {
            const auto answer = signedCall(std::string("/v1/assets/A1%2FL0%2F001/thumb/") + size);
            EXPECT_EQ(answer.status, 500) << name;
            EXPECT_EQ(answer.body, "") << name;
            EXPECT_FALSE(answer.field("Cache-Control")) << name << ": a failure is never cached";
        }
    }
}

TEST_F(FileRoutes, ALinkSwappedInMidAnswerIsNeverFollowed) {
    // After the first chunk the file is replaced by a link out of the root:
    // the answer goes on from the file that was opened, and a new request
    // for the path is refused.
    const auto path = root.path() / "library" / "2023" / "b.mov";
    struct Swapping final : BodyWriter {
        std::filesystem::path path, outside;
        std::string body;
        void begin(const HttpHead&) override {}
        void write(std::span<const uint8_t> bytes) override {
            if (body.empty()) {
                std::filesystem::remove(path);
                std::filesystem::create_symlink(outside, path);
            }
            body.append(bytes.begin(), bytes.end());
        }
    } writer;
    writer.path = path;
    writer.outside = root.path() / "secret.jpg";
    HttpRequest request;
    request.method = "GET";
    setTarget(request, "/v1/assets/V%2FL0%2F001/file/original");
    request.headers["authorization"] = RequestSigner::sign("GET", request.path, kDevice, deviceKey, Date::now(clock));
    const auto response = router.handle(request);
    ASSERT_TRUE(response.stream);
    response.stream(writer);
    EXPECT_EQ(writer.body, patternBytes(0, 300000));
    EXPECT_EQ(signedCall("/v1/assets/V%2FL0%2F001/file/original").status, 403);
}

TEST_F(FileRoutes, AFileThatShrinksWhileSentEndsTheAnswerShort) {
    const auto path = root.path() / "library" / "2023" / "b.mov";
    // Truncate after the first chunk went out: the descriptor stays the same
    // file, which now ends early.
    struct Truncating final : BodyWriter {
        std::filesystem::path path;
        int64_t length = 0;
        size_t written = 0;
        void begin(const HttpHead& head) override { length = head.contentLength; }
        void write(std::span<const uint8_t> bytes) override {
            if (written == 0) std::filesystem::resize_file(path, 1000);
            written += bytes.size();
        }
    } writer;
    writer.path = path;
    const auto response = [&] {
        HttpRequest r;
        r.method = "GET";
        setTarget(r, "/v1/assets/V%2FL0%2F001/file/original");
        r.headers["authorization"] = RequestSigner::sign("GET", r.path, kDevice, deviceKey, Date::now(clock));
        return router.handle(r);
    }();
    ASSERT_TRUE(response.stream);
    EXPECT_ANY_THROW(response.stream(writer));
    EXPECT_EQ(writer.length, 300000);
    EXPECT_EQ(writer.written, 131072u);
}

} // namespace
} // namespace pelorin
