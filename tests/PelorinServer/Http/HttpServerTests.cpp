/*
 * Runs a real HTTPS server on the loopback address and checks it from outside, as a phone or a
 * misbehaving peer would meet it. The fixture starts the server with a test's options and a shared
 * handler, whose answer depends on the request path. A pinned client makes well-formed requests,
 * while raw connections send broken, slow or unread traffic and watch for the close. The tests
 * cover TLS, request limits, time-outs, connection caps, streamed bodies and prompt answers. Tests
 * of limits and time-outs shrink the option concerned, so that it is reached quickly.
 */
#include "PelorinServer/Http/HttpServer.h"
#include "PelorinServer/Http/PinnedClient.h"
#include "ServerTestSupport.h"

#include "Platform/Time/WallClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// Paths select special behaviour; any other path echoes the method, path and body size, so a test
// can tell which request was answered and how much of its body arrived.
HttpResponse echoHandler(const HttpRequest& request) {
    if (request.path == "/stream") {
        HttpResponse response;
        const std::string* how = request.queryItem("how");
        const std::string mode = how ? *how : "";
        // The body is produced after this handler has returned, so the mode is copied into the
        // lambda instead of pointing into the request.
        response.stream = [mode](BodyWriter& writer) {
            // Thrown before the head is begun, an error can still become a status of its own. Once
            // the head is out, a failure can be shown just by ending the connection early.
            if (mode == "refuse") throw HttpError(503, "Busy");
            if (mode == "empty") return writer.begin(HttpHead{204, {}, 0});
            // The announced length of 10 matches the two writes, 4 and 6 bytes; the failing modes
            // stop short of it.
            writer.begin(HttpHead{200, {{"Content-Type", "application/octet-stream"}}, 10});
            if (mode == "fail-first") throw std::runtime_error("the drive went away at once");
            writer.write(std::vector<uint8_t>(4, 'a'));
            if (mode == "fail") throw std::runtime_error("the drive went away");
            writer.write(std::vector<uint8_t>(6, 'b'));
        };
        return response;
    }
    if (request.path == "/endless") {
        HttpResponse response;
        response.stream = [](BodyWriter& writer) {
            // 2048 chunks of 128 KiB make 256 MiB, far more than a reader that has stopped will
            // let through.
            constexpr int64_t kChunk = 131072;
            writer.begin(HttpHead{200, {}, 2048 * kChunk});
            const std::vector<uint8_t> chunk(kChunk, 'e');
            for (int i = 0; i < 2048; ++i) writer.write(chunk);
        };
        return response;
    }
    // Calling proven marks the connection as one from a paired phone, which the connection caps
    // treat differently. It may be unset, hence the check; the request is then echoed as usual.
    if (request.path == "/proven" && request.proven) request.proven();
    // 4 MiB and two quotes, 4194306 bytes in all, so that a slow reader needs many reads.
    if (request.path == "/huge") return jsonResponse("\"" + std::string(4 << 20, 'h') + "\"");
    if (request.path == "/fail") throw std::runtime_error("internal");
    if (request.path == "/large") return jsonResponse("\"" + std::string(100000, 'x') + "\"");
    return jsonResponse("\"" + request.method + " " + request.path + " " + std::to_string(request.body.size()) + "\"");
}

class HttpServerTest : public ::testing::Test {
protected:
    // Replaces the host in the given options and keeps the port that start returns. It must run
    // before client(), which connects to that port.
    void startWith(HttpServerOptions options) {
        options.host = "127.0.0.1";
        server_ = std::make_unique<HttpServer>(options, test::serverTestIdentity().makeTlsContext(), echoHandler,
                                               clock_);
        port_ = server_->start();
    }
    PinnedClient client() { return PinnedClient("127.0.0.1", port_, test::serverTestIdentity().pin(), 5s); }

    // Declared before the server that is given it: members are destroyed in reverse order, so the
    // server goes first.
    SystemWallClock clock_;
    std::unique_ptr<HttpServer> server_;
    uint16_t port_ = 0;
};

TEST_F(HttpServerTest, AnswersOverPinnedTlsAndKeepsTheConnection) {
    startWith({});
    PinnedClient phone = client();
    const auto first = phone.request("GET", "/v1/info?x=1");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.reason, "OK");
    // The query is not part of the path the handler sees.
    EXPECT_EQ(first.body, "\"GET /v1/info 0\"");
    EXPECT_EQ(first.field("server"), "PelorinPhotos");
    EXPECT_TRUE(first.field("date"));
    EXPECT_EQ(first.field("content-length"), std::to_string(first.body.size()));
    EXPECT_EQ(phone.request("POST", "/p", {}, std::string(1000, 'x')).body, "\"POST /p 1000\"");
    // Still one connection after two requests, so the second reused the first's.
    EXPECT_EQ(server_->openConnections(), 1u);

    const auto failed = phone.request("GET", "/fail");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.reason, "Internal Server Error");
    // The text of an unexpected exception stays on the server: the client gets the status and an
    // empty body.
    EXPECT_EQ(failed.body, "");
}

// A whole body longer than one TLS record goes out complete, and the
// connection serves the next request after it.
TEST_F(HttpServerTest, SendsAWholeBodyLargerThanATlsRecord) {
    startWith({});
    PinnedClient phone = client();
    const auto large = phone.request("GET", "/large");
    EXPECT_EQ(large.status, 200);
    EXPECT_EQ(large.body.size(), 100002u);
    EXPECT_EQ(phone.request("GET", "/after").body, "\"GET /after 0\"");
}

TEST_F(HttpServerTest, TrustsOnlyThePinnedCertificateOverTls13) {
    startWith({});
    // A freshly made identity has another pin, so the client must refuse the server's certificate
    // before any answer is read.
    const auto otherPin = ServerIdentity::generate("other", Date(1700000000)).pin();
    PinnedClient impostor("127.0.0.1", port_, otherPin, 5s);
    EXPECT_THROW(impostor.request("GET", "/"), std::system_error);
    RawConnection old(port_, RawConnection::Mode::tls12);
    EXPECT_FALSE(old.handshakeSucceeded());
    RawConnection plain(port_, RawConnection::Mode::plain);
    // Plain text sent to the TLS port must get no HTTP answer, just a closed connection.
    plain.send("GET /v1/info HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(plain.readUntilClosed(3s, &closed).find("HTTP/1.1"), std::string::npos);
    EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, RefusesMalformedAndOversizedRequestsAndCloses) {
    startWith({});
    const auto fields = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += "X-F: 1\r\n";
        return text;
    };
    RawConnection many(port_, RawConnection::Mode::tls);
    // Host and Connection count too: 2 + 998 = 1000 fields, the most that is taken. The case below
    // with Host and 1000 more has 1001 and gets 431. Asking for a close lets the read end as soon
    // as the answer is complete.
    many.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields(998) + "\r\n");
    EXPECT_NE(many.readUntilClosed(3s).find("200 OK"), std::string::npos) << "1000 fields are taken";
    struct Case {
        std::string request;
        const char* status;
    };
    const std::string big(3 * 1024 * 1024, 'x');
    // The request that announces 3145728 bytes sends none of them, so its 413 rests on the header
    // alone. The chunked one announces no total; its chunk size, 300000 in hexadecimal, is the
    // same 3145728 bytes.
    const Case cases[] = {
        {"HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET http://evil/v1/info HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(90000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"POST /v1/pair HTTP/1.1\r\nHost: x\r\nContent-Length: 3145728\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"GET / HTTP/1.1\r\nHost: x\r\n" + fields(1000) + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
        {"POST /v1/pair HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n300000\r\n" + big.substr(0, 0x300000) +
             "\r\n0\r\n\r\n",
         "HTTP/1.1 413 Content Too Large"},
    };
    for (const auto& c : cases) {
        const auto refusal = test::sendAlone(port_, c.request);
        EXPECT_EQ(refusal.statusLine, c.status) << c.request.substr(0, 60);
        EXPECT_TRUE(refusal.closed) << c.status;
    }
}

TEST_F(HttpServerTest, CutsOffSlowAndSilentPeersWhileServingOthers) {
    HttpServerOptions options;
    options.handshakeTimeout = 300ms;
    options.headerTimeout = 300ms;
    options.idleTimeout = 300ms;
    startWith(options);

    RawConnection silent(port_, RawConnection::Mode::plain);  // never starts the handshake
    RawConnection slow(port_, RawConnection::Mode::tls);
    ASSERT_TRUE(slow.handshakeSucceeded());
    // One byte every 50 ms: the header never completes within its time-out.
    // The connection is read only once the dribbling has ended.
    std::jthread dribble([&] {
        // 40 characters at 50 ms take about 2 s, well past the 300 ms allowed for a header. The
        // gaps are shorter than any of the time-outs, so the limit must cover the header as a
        // whole. The text also lacks the closing blank line.
        for (const char c : std::string("GET /v1/info HTTP/1.1\r\nHost: x\r\nX-Slow: ")) {
            // The send fails once the server has cut the connection, which ends the thread early.
            if (!slow.send(std::string(1, c))) return;
            std::this_thread::sleep_for(50ms);
        }
    });
    PinnedClient phone = client();
    // Asked while the other two connections are still being held, so neither may block the server.
    EXPECT_EQ(phone.request("GET", "/a").status, 200);
    dribble.join();

    bool closed = false;
    // The slow peer gets no answer at all, not even an error status.
    EXPECT_EQ(slow.readUntilClosed(3s, &closed), "");
    EXPECT_TRUE(closed) << "a header that takes too long is cut off";
    closed = false;
    silent.readUntilClosed(3s, &closed);
    EXPECT_TRUE(closed) << "a stalled handshake is cut off";

    std::this_thread::sleep_for(500ms);  // past the idle time-out: the kept connection is gone
    // The client has to open a new connection by itself here.
    EXPECT_EQ(phone.request("GET", "/b").status, 200);
}

// A connection whose request proved it comes from a paired phone is never
// closed to make room; when nothing else can make room, the newcomer is.
TEST_F(HttpServerTest, ClosesConnectionsOverTheCap) {
    HttpServerOptions options;
    options.maxConnections = 2;
    startWith(options);
    RawConnection a(port_, RawConnection::Mode::tls), b(port_, RawConnection::Mode::tls);
    ASSERT_TRUE(a.handshakeSucceeded() && b.handshakeSucceeded());
    // Waiting for both answers makes sure that both connections are proven before the third one
    // arrives.
    for (RawConnection* proven : {&a, &b}) {
        proven->send("GET /proven HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(proven->readSome(16384, 3s).find("200 OK"), std::string::npos);
    }
    RawConnection c(port_, RawConnection::Mode::tls);
    // With both places held by proven connections, the newcomer does not get through its
    // handshake.
    EXPECT_FALSE(c.handshakeSucceeded());
    // A proven connection still serves after the newcomer was turned away.
    a.send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(a.readUntilClosed(3s).find("200 OK"), std::string::npos);
}

// Peers that open connections and never speak cannot keep a phone out: a
// newcomer takes the place of the least advanced unproven connection, one
// still in its handshake before one that finished it.
TEST_F(HttpServerTest, SilentConnectionsNeverKeepAPhoneOut) {
    HttpServerOptions options;
    // The silent peers and the phone all connect from this machine, so the limit per peer, 4, is
    // tighter here than the 6 for all unproven connections and the cap of 8.
    options.maxConnections = 8;
    options.maxUnproven = 6;
    options.maxUnprovenPerPeer = 4;
    startWith(options);
    // Finishes its handshake but sends nothing yet. It is unproven, and should outlast the silent
    // ones because those are less advanced.
    RawConnection waiting(port_, RawConnection::Mode::tls);
    ASSERT_TRUE(waiting.handshakeSucceeded());
    RawConnection proven(port_, RawConnection::Mode::tls);
    proven.send("GET /proven HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(proven.readSome(16384, 3s).find("200 OK"), std::string::npos);

    // Holding the connections here keeps them open from this side, so it is the server that must
    // make room.
    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawConnection>(port_, RawConnection::Mode::plain));
    PinnedClient phone = client();
    EXPECT_EQ(phone.request("GET", "/info").status, 200);
    // A second wave comes after the phone has been served, to show that it can neither push the
    // phone out for good nor stop it from coming back.
    for (int i = 0; i < 40; ++i) silent.push_back(std::make_unique<RawConnection>(port_, RawConnection::Mode::plain));
    EXPECT_EQ(phone.request("GET", "/info").status, 200);

    // Both use the connection they opened before the 80 silent ones; a raw connection would not
    // reopen itself.
    for (RawConnection* kept : {&waiting, &proven}) {
        kept->send("GET /kept HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_NE(kept->readSome(16384, 3s).find("200 OK"), std::string::npos);
    }
    EXPECT_LE(server_->openConnections(), 8u);
}

// Streams whose readers stopped reading hold no thread of the pool: the
// server's other answers, streamed ones included, go out meanwhile.
TEST_F(HttpServerTest, StalledStreamsHoldNoThreadOtherRequestsNeed) {
    HttpServerOptions options;
    options.blockingThreads = 2;
    startWith(options);
    std::vector<std::unique_ptr<RawConnection>> stalled;
    // Six unread streams against two threads: if a waiting stream held its thread, two of them
    // would already stop the requests below.
    for (int i = 0; i < 6; ++i) {
        auto connection = std::make_unique<RawConnection>(port_, RawConnection::Mode::tls, 4096);
        connection->send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
        stalled.push_back(std::move(connection));
    }
    std::this_thread::sleep_for(300ms);  // their producers fill the buffers and wait
    PinnedClient phone = client();
    // Three kinds of answer must get through: a plain one, a streamed one and one to a request
    // with a body.
    EXPECT_EQ(phone.request("GET", "/info").status, 200);
    EXPECT_EQ(phone.request("GET", "/stream").body, "aaaabbbbbb");
    EXPECT_EQ(phone.request("POST", "/p", {}, "xyz").body, "\"POST /p 3\"");
}

// The write time-out counts from the last progress, not from the start: a
// slow reader that keeps reading gets the whole answer; one that stops is cut
// off.
TEST_F(HttpServerTest, ASlowButSteadyReaderIsServedToTheEnd) {
    HttpServerOptions options;
    options.writeTimeout = 300ms;
    startWith(options);
    RawConnection steady(port_, RawConnection::Mode::tls, 16384);
    steady.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
    const size_t whole = (4u << 20) + 2;
    std::string answer;
    const auto started = std::chrono::steady_clock::now();
    // The connection stays open after the answer, so its end is found by counting. The header is
    // collected too, and the body starts 4 characters after the blank line's first one.
    while (answer.find("\r\n\r\n") == std::string::npos || answer.size() - answer.find("\r\n\r\n") - 4 < whole) {
        const std::string piece = steady.readSome(16384, 2s);
        if (piece.empty()) break;
        answer += piece;
        // At 16384 bytes a read, 4194306 bytes take at least 257 reads, and 257 pauses of 5 ms
        // come to about 1.29 s.
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(answer.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, whole);
    // Four time-outs are 1.2 s. A time-out counted from the start would have cut the answer off
    // long before this.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 4 * options.writeTimeout) << "the reading was slow";

    RawConnection stopped(port_, RawConnection::Mode::tls, 16384);
    stopped.send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n");
    // Nothing is read for five times the write time-out, so the server gives up while most of the
    // answer is unsent.
    std::this_thread::sleep_for(1500ms);
    bool closed = false;
    const std::string cut = stopped.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    // What was already under way may still arrive, but it must fall short of the whole body.
    EXPECT_LT(cut.size(), 4u << 20);
}

// Whether a request may carry a body, and how much, is settled from its
// header: a refused body is never read.
TEST_F(HttpServerTest, RefusesABodyBeforeReadingIt) {
    HttpServerOptions options;
    // Gets the request's head and gives the number of body bytes allowed; throwing an HttpError
    // refuses the request with that status instead.
    options.bodyAllowance = [](const HttpRequest& head) -> uint64_t {
        if (head.path == "/closed") throw HttpError(403, "Closed");
        return head.method == "POST" ? 100 : 0;
    };
    startWith(options);
    struct Case {
        std::string request;
        const char* status;
    };
    // The chunked request names no total, but its first chunk, 10 in hexadecimal or 16 bytes,
    // already exceeds the 0 allowed for GET. A POST may carry 100 bytes, so 101 is refused here
    // and exactly 100 is taken below.
    const Case cases[] = {
        {"GET /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"GET /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n",
         "HTTP/1.1 413 Content Too Large"},
        {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 Content Too Large"},
        {"POST /closed HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        const auto refusal = test::sendAlone(port_, c.request, 3s);
        EXPECT_EQ(refusal.statusLine, c.status) << c.request.substr(0, 40);
        EXPECT_TRUE(refusal.closed) << c.request.substr(0, 40);
    }
    PinnedClient phone = client();
    EXPECT_EQ(phone.request("POST", "/p", {}, std::string(100, 'x')).body, "\"POST /p 100\"");
    // An allowance of 0 refuses a body, not the request: a GET without one is answered.
    EXPECT_EQ(phone.request("GET", "/x").body, "\"GET /x 0\"");
}

TEST_F(HttpServerTest, StreamsAndEndsTheConnectionWhenABodyFails) {
    startWith({});
    PinnedClient phone = client();
    const auto whole = phone.request("GET", "/stream");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "aaaabbbbbb");

    const auto refused = phone.request("GET", "/stream?how=refuse");
    EXPECT_EQ(refused.status, 503);
    // An HttpError's message reaches the client as JSON, unlike that of other exceptions, which
    // give an empty 500.
    EXPECT_EQ(refused.body, R"({"error":{"message":"Busy"}})");
    EXPECT_EQ(refused.field("content-type"), "application/json; charset=utf-8");

    RawConnection raw(port_, RawConnection::Mode::tls);
    // The answer breaks off before its announced length, so it is read raw to see exactly which
    // bytes went out.
    raw.send("GET /stream?how=fail HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    const std::string answer = raw.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos);
    // Just the 4 bytes written before the failure: no error text is mixed into a body that has
    // begun. The early close tells the reader that 6 bytes are lacking.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "aaaa");
    // The failure ends its own connection; the phone's requests are still answered.
    EXPECT_EQ(phone.request("GET", "/again").status, 200);

    // A head with no body to follow still goes out, and the connection
    // serves on; one whose producer fails before any byte goes out, then
    // the connection ends, as when the body failed part-way.
    const auto empty = phone.request("GET", "/stream?how=empty");
    EXPECT_EQ(empty.status, 204);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(phone.request("GET", "/after-empty").status, 200);
    RawConnection failsFirst(port_, RawConnection::Mode::tls);
    failsFirst.send("GET /stream?how=fail-first HTTP/1.1\r\nHost: x\r\n\r\n");
    closed = false;
    const std::string headOnly = failsFirst.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(headOnly.find("Content-Length: 10\r\n"), std::string::npos);
    // The head had been begun, so it is sent with its length of 10 although no body byte follows.
    EXPECT_EQ(headOnly.substr(headOnly.find("\r\n\r\n") + 4), "");
}

// A prompt handler's answer goes out as the handler's would, and the handler
// is not asked; when the prompt gives nothing, fails, or gives a streamed
// answer, the handler answers.
TEST_F(HttpServerTest, APromptAnswerGoesOutAndAnythingElseFallsToTheHandler) {
    // Atomic, because the handler runs on the server's threads while the test reads the count.
    std::atomic<int> handled{0};
    HttpServerOptions options;
    options.host = "127.0.0.1";
    // Built here instead of through startWith, because this test needs a counting handler and a
    // prompt handler as the last argument.
    server_ = std::make_unique<HttpServer>(
        options, test::serverTestIdentity().makeTlsContext(),
        [&handled](const HttpRequest& request) {
            ++handled;
            return echoHandler(request);
        },
        clock_,
        [](const HttpRequest& request) -> std::optional<HttpResponse> {
            if (request.path == "/kept") return jsonResponse("\"kept\"");
            if (request.path == "/kept-large") return jsonResponse("\"" + std::string(100000, 'k') + "\"");
            if (request.path == "/prompt-fails") throw std::runtime_error("no");
            if (request.path == "/prompt-streams") {
                HttpResponse streamed;
                // It writes nothing, but setting a stream at all makes this a streamed answer,
                // which the prompt handler may not give.
                streamed.stream = [](BodyWriter&) {};
                return streamed;
            }
            return std::nullopt;
        });
    port_ = server_->start();
    PinnedClient phone = client();

    const auto kept = phone.request("GET", "/kept");
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, "\"kept\"");
    EXPECT_EQ(kept.field("content-type"), "application/json");
    EXPECT_EQ(kept.field("server"), "PelorinPhotos");
    EXPECT_EQ(phone.request("GET", "/kept-large").body.size(), 100002u);
    // Neither prompt answer, small or large, reached the handler.
    EXPECT_EQ(handled.load(), 0);

    for (const char* path : {"/prompt-fails", "/prompt-streams", "/other"}) {
        SCOPED_TRACE(path);
        // The echo proves that the handler answered. An exception from the prompt handler does not
        // become a 500, as one from the handler would.
        EXPECT_EQ(phone.request("GET", path).body, std::string("\"GET ") + path + " 0\"");
    }
    EXPECT_EQ(handled.load(), 3);
    EXPECT_EQ(phone.request("GET", "/stream").body, "aaaabbbbbb");
    // Prompt answers, fallbacks and the stream leave one connection open, so none of them adds
    // another.
    EXPECT_EQ(server_->openConnections(), 1u);
}

TEST(HttpDate, IsTheFixedEnglishForm) {
    // The single-digit day is padded to 06, and the time is given in GMT whatever the local time
    // zone.
    EXPECT_EQ(httpDate(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

} // namespace
} // namespace pelorin
