// The library routes over real TLS on loopback, as phones and hostile peers
// reach them.

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Pairing/PairRequest.h"
#include "PelorinCore/Pairing/RequestSigner.h"
#include "PelorinServer/Http/PinnedClient.h"
#include "PelorinServer/Routes/LibraryApplication.h"
#include "Routes/RouteTestSupport.h"
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

class LibraryApplicationTest : public ::testing::Test, public test::FolderServerFixture {
protected:
    void start(HttpServerOptions options = {}) {
        options.host = "127.0.0.1";
        options.port = 0;
        application_ = std::make_unique<LibraryApplication>(server, test::serverTestIdentity(), options);
        port_ = application_->start();
    }
    PinnedClient phone(std::chrono::milliseconds timeout = 5s) const {
        return PinnedClient("127.0.0.1", port_, test::serverTestIdentity().pin(), timeout);
    }
    PinnedClient::Headers signature(const std::string& path) {
        return {{"Authorization", RequestSigner::sign("GET", path, kDevice, deviceKey, Date::now(clock))}};
    }
    std::string signedRequest(const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + signature(path)[0].second + "\r\n\r\n";
    }

    std::unique_ptr<LibraryApplication> application_;
    uint16_t port_ = 0;
};

// No route but pairing takes a body: any other request that announces one is
// refused before a byte of it is read, signed or not.
TEST_F(LibraryApplicationTest, RefusesABodyNoRouteTakesBeforeReadingIt) {
    start();
    std::string signedWithBody = signedRequest("/v1/stats");
    signedWithBody.insert(signedWithBody.size() - 2, "Content-Length: 1048576\r\n");
    for (const std::string& head :
         {std::string("GET /v1/info HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n"),
          std::string("GET /v1/assets HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n"), signedWithBody}) {
        const auto refusal = test::sendAlone(port_, head, 3s);
        EXPECT_EQ(refusal.statusLine, "HTTP/1.1 413 Content Too Large") << head.substr(0, 30);
        EXPECT_TRUE(refusal.closed);
    }
    PinnedClient client = phone();
    EXPECT_EQ(client.request("POST", "/v1/pair", {}, "{}").status, 400) << "pairing still reads its body";
    EXPECT_EQ(client.request("GET", "/v1/stats", signature("/v1/stats")).status, 200);
}

// The server's load on loopback, bounded in count and time: paired phones
// browse, and a new phone pairs, while a peer keeps 256 silent sockets open
// (opening new ones as the server closes them) and 32 signed file streams
// whose reader never reads.
TEST_F(LibraryApplicationTest, ServesPairedPhonesWhileSilentSocketsAndStalledStreamsAreHeld) {
    const auto big = root.path() / "library" / "2023" / "big.mov";
    { std::ofstream(big, std::ios::binary).put('\0'); }
    std::filesystem::resize_file(big, 64 << 20);
    AssetRecord movie = *catalog->asset("V/L0/001");
    movie.id = "BIG";
    movie.resources[0].relativePath = "2023/big.mov";
    movie.resources[0].byteSize = 64 << 20;
    catalog->upsert({movie});
    start();

    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 32; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(port_, RawConnection::Mode::tls, 4096));
        ASSERT_TRUE(stalled.back()->send(signedRequest("/v1/assets/BIG/file/original")));
    }
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 256; ++i) silent.push_back(std::make_unique<RawConnection>(port_, RawConnection::Mode::plain));

    std::atomic<bool> done = false;
    std::atomic<int> reopened = 0;
    std::jthread holder([&] {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!done && std::chrono::steady_clock::now() < until) {
            for (auto& socket : silent)
                if (socket->closedByPeer()) {
                    socket = std::make_unique<RawConnection>(port_, RawConnection::Mode::plain);
                    ++reopened;
                }
            std::this_thread::sleep_for(50ms);
        }
    });
    // Ends the holder before it is joined, however this test ends.
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> stopHolder(
        &done, [](std::atomic<bool>* flag) { *flag = true; });

    // A phone retries a request once on a new connection, as phones do.
    const auto fetch = [&](PinnedClient& client, const std::string& path) {
        for (int attempt = 0;; ++attempt) {
            try {
                return client.request("GET", path, path == "/v1/info" ? PinnedClient::Headers{} : signature(path))
                    .status;
            } catch (const std::system_error&) {
                if (attempt == 1) return 0;
            }
        }
    };
    const std::vector<std::string> paths = {"/v1/info", "/v1/assets", "/v1/stats", "/v1/assets/A1%2FL0%2F001/thumb/256",
                                            "/v1/assets/V%2FL0%2F001/file/original"};
    const auto started = std::chrono::steady_clock::now();
    std::atomic<int> served = 0, refused = 0;
    {
        std::vector<std::jthread> phones;
        for (int p = 0; p < 4; ++p)
            phones.emplace_back([&] {
                PinnedClient client = phone(10s);
                for (int round = 0; round < 5; ++round)
                    for (const auto& path : paths) {
                        const bool late = std::chrono::steady_clock::now() - started > 30s;
                        (!late && fetch(client, path) == 200 ? served : refused)++;
                    }
            });
    }
    const PairingInvite invite = openInvite();
    PinnedClient newcomer = phone(10s);
    const auto paired = newcomer.request(
        "POST", "/v1/pair", {}, JSONEncoder::pelorin().encode(PairRequest::make(invite, "new", "Cy", Date::now(clock))));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    done = true;
    holder.join();

    EXPECT_EQ(served.load(), 4 * 5 * static_cast<int>(paths.size()));
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(paired.status, 200);
    EXPECT_LT(elapsed, 20s);
    EXPECT_GT(reopened.load(), 0) << "the server closed silent sockets and the peer opened new ones";
    size_t streamsLeft = 0;
    for (const auto& stream : stalled) streamsLeft += stream->closedByPeer() ? 0 : 1;
    EXPECT_EQ(streamsLeft, 32u) << "the stalled streams were held throughout";
    std::cout << "[ load     ] " << served.load() << " answers in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms; "
              << reopened.load() << " silent sockets reopened" << std::endl;
}

} // namespace
} // namespace pelorin
