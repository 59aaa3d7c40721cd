#include "PelorinServer/Http/HttpServer.h"

#include "Platform/Time/WallClock.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pelorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string httpDate(std::chrono::system_clock::time_point time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                  kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

namespace transport {
class Session;
}

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

struct HttpServer::Impl {
    HttpServerOptions options;
    Handler handler;
    PromptHandler prompt;
    const WallClock& clock;
    // Declared before the event loop: sessions still queued in it when it
    // is destroyed use these on their way out.
    asio::ssl::context tls;
    std::stop_source stopping;
    std::atomic<size_t> open{0};
    std::mutex sessionsMutex;
    std::unordered_map<transport::Session*, std::weak_ptr<transport::Session>> sessions;  // guarded by sessionsMutex
    uint64_t accepted = 0;                                                                 // guarded by sessionsMutex
    // Streamed answers each run on a thread of their own (see stream()).
    std::mutex streamsMutex;
    std::list<std::jthread> streams;  // guarded by streamsMutex
    std::vector<std::thread::id> finishedStreams;  // guarded by streamsMutex
    asio::io_context io;
    tcp::acceptor acceptor;  // on a strand of its own (see stop())
    asio::thread_pool pool;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    bool started = false;
    bool stopped = false;

    Impl(HttpServerOptions o, ssl_ctx_st* ctx, Handler h, PromptHandler p, const WallClock& c)
        : options(std::move(o)), handler(std::move(h)), prompt(std::move(p)), clock(c), tls(ctx), acceptor(asio::make_strand(io)),
          pool(static_cast<size_t>(std::max(1, options.blockingThreads))) {}

    void accept();
    /// Whether a connection from `peer` may be served, closing an unproven
    /// one to make room when needed.
    bool admit(const asio::ip::address& peer);
    void runStream(std::function<void()> work);
    HttpResponse invoke(const HttpRequest& request) noexcept;
    /// The prompt handler's answer, or none (also when it failed: the
    /// handler then answers on the pool).
    std::optional<HttpResponse> invokePrompt(const HttpRequest& request) noexcept;
    static HttpResponse failure(std::exception_ptr error) noexcept;
    std::string head(const HttpHead& head, bool close) const;
};

// Named rather than anonymous: the server's state refers to its sessions.
namespace transport {

// How far an unproven connection came: when room is needed, the one that
// came least far, then the oldest, is closed first. A phone sends its TLS
// greeting as soon as it connects, so a silent socket always goes first.
enum class Stage { silent, handshaking, awaitingFirstRequest, idle, busy, retiring };

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, HttpServer::Impl& server, asio::ip::address peer, uint64_t sequence)
        : stream_(std::move(socket), server.tls), server_(server), peer_(std::move(peer)), sequence_(sequence) {}
    ~Session() { --server_.open; }

    const asio::ip::address& peer() const { return peer_; }
    uint64_t sequence() const { return sequence_; }
    Stage stage() const { return stage_.load(); }
    bool proven() const { return proven_.load(); }
    /// Marks the session as going, so it no longer counts; the caller then
    /// closes it.
    void retire() { stage_ = Stage::retiring; }

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            const auto deadline = std::chrono::steady_clock::now() + self->server_.options.handshakeTimeout;
            self->watch_.expires_at(deadline);
            self->watch_.async_wait([self](beast::error_code ec) {
                if (!ec && self->stage_ == Stage::silent) self->shutDown();
            });
            beast::get_lowest_layer(self->stream_).socket().async_wait(
                tcp::socket::wait_read, [self, deadline](beast::error_code ec) {
                    if (ec || self->stage_ != Stage::silent) return self->shutDown();
                    self->stage_ = Stage::handshaking;
                    self->watch_.cancel();
                    beast::get_lowest_layer(self->stream_).expires_at(deadline);
                    self->stream_.async_handshake(asio::ssl::stream_base::server,
                                                  [self](beast::error_code ec) { self->onHandshake(ec); });
                });
        });
    }

    /// Called from any thread.
    void close() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->shutDown(); });
    }

private:
    void onHandshake(beast::error_code ec) {
        if (ec) return shutDown();
        readRequest();
    }

    void readRequest() {
        if (stage_ == Stage::retiring) return shutDown();
        stage_ = first_ ? Stage::awaitingFirstRequest : Stage::idle;
        parser_.emplace();
        parser_->header_limit(server_.options.headerLimit);
        parser_->body_limit(server_.options.bodyLimit);
        beast::get_lowest_layer(stream_).expires_after(first_ ? server_.options.headerTimeout
                                                              : server_.options.idleTimeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        if (ec) return refuse(ec);
        auto& message = parser_->get();
        if (static_cast<size_t>(std::distance(message.begin(), message.end())) > server_.options.maxHeaderFields)
            return answerAndClose(431);
        request_ = std::make_shared<HttpRequest>();
        request_->method = std::string(message.method_string());
        setTarget(*request_, std::string(message.target()));
        for (const auto& field : message) request_->headers.emplace(lowered(field.name_string()), std::string(field.value()));
        if (request_->target.empty() || request_->target.front() != '/') return answerAndClose(400);
        // The body's allowance is settled before a byte of it is read, so a
        // request refused for its body, or at once, costs no memory.
        uint64_t allowance = server_.options.bodyLimit;
        if (server_.options.bodyAllowance) {
            try {
                allowance = std::min(allowance, server_.options.bodyAllowance(*request_));
            } catch (...) {
                HttpResponse refusal = HttpServer::Impl::failure(std::current_exception());
                refusal.close = true;
                return sendWhole(std::make_shared<HttpResponse>(std::move(refusal)));
            }
        }
        if (const auto length = parser_->content_length(); length && *length > allowance) return answerAndClose(413);
        parser_->body_limit(allowance);
        beast::get_lowest_layer(stream_).expires_after(server_.options.bodyTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
    }

    // A request that cannot be read: a malformed or oversized one is told
    // so, then the connection closes; a vanished or timed-out peer is not.
    void refuse(beast::error_code ec) {
        if (ec == http::error::header_limit) return answerAndClose(431);
        if (ec == http::error::body_limit) return answerAndClose(413);
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return answerAndClose(400);
        shutDown();
    }

    void answerAndClose(int status) {
        stage_ = Stage::busy;
        HttpResponse response = errorResponse(status, std::nullopt);
        response.close = true;
        sendWhole(std::make_shared<HttpResponse>(std::move(response)));
    }

    void onRead(beast::error_code ec) {
        if (ec) return refuse(ec);
        beast::get_lowest_layer(stream_).expires_never();
        auto& message = parser_->get();
        auto request = std::move(request_);
        request->body = std::move(message.body());
        request->stop = server_.stopping.get_token();
        request->proven = [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->proven_ = true;
        };
        keepAlive_ = message.keep_alive();
        stage_ = Stage::busy;
        if (auto answer = server_.invokePrompt(*request))
            return sendWhole(std::make_shared<HttpResponse>(std::move(*answer)));
        asio::post(server_.pool, [self = shared_from_this(), request] { self->handle(*request); });
    }

    // On a pool thread.
    void handle(const HttpRequest& request) {
        HttpResponse response = server_.invoke(request);
        if (!response.stream) return sendLater(std::move(response));
        // A streamed answer waits on its reader for as long as the reader
        // keeps taking bytes: on the pool, a few stalled readers would hold
        // every thread the other requests need.
        server_.runStream([self = shared_from_this(), shared = std::make_shared<HttpResponse>(std::move(response))] {
            self->stream(std::move(*shared));
        });
    }

    void sendWhole(const std::shared_ptr<HttpResponse>& response) {
        const bool close = response->close || !keepAlive_;
        // Head and body in one buffer: handed as two, a body longer than one
        // TLS record stalled part-way through the TLS stream's writes.
        auto head = std::make_shared<std::string>(server_.head(response->head, close));
        head->append(response->body);
        writeSteadily(asio::buffer(*head), [self = shared_from_this(), head, response, close](beast::error_code ec) {
            if (ec || close) return ec ? self->shutDown() : self->closeGracefully();
            self->first_ = false;
            self->readRequest();
        });
    }

    // Writes `bytes` (kept alive by the caller until `done`) a TLS record at
    // a time. The write time-out counts from the last progress: a slow reader
    // that keeps reading is served to the end, one that stops is cut off.
    void writeSteadily(asio::const_buffer bytes, std::function<void(beast::error_code)> done) {
        if (bytes.size() == 0) {
            writing_ = false;
            return done({});
        }
        writing_ = true;
        ++progress_;
        watchWrite();
        const size_t piece = std::min<size_t>(bytes.size(), 16384);
        beast::get_lowest_layer(stream_).expires_never();
        asio::async_write(stream_, asio::buffer(bytes.data(), piece),
                          [self = shared_from_this(), bytes, piece, done = std::move(done)](beast::error_code ec,
                                                                                             size_t) mutable {
                              if (!ec) return self->writeSteadily(bytes + piece, std::move(done));
                              self->writing_ = false;
                              done(ec);
                          });
    }

    // The kernel wakes a waiting writer only once a third of its send buffer
    // is free, which a slow reader may take longer than the time-out to
    // make; bytes the peer acknowledged meanwhile count as progress too.
    void watchWrite() {
        if (watching_) return;
        watching_ = true;
        watchedProgress_ = progress_;
        watchedQueue_ = unsentBytes();
        watch_.expires_after(server_.options.writeTimeout);
        watch_.async_wait([self = shared_from_this()](beast::error_code ec) {
            self->watching_ = false;
            if (ec || !self->writing_) return;
            if (self->progress_ == self->watchedProgress_ && self->unsentBytes() == self->watchedQueue_)
                return self->shutDown();
            self->watchWrite();
        });
    }

    int unsentBytes() {
        int queued = -1;
        if (::ioctl(beast::get_lowest_layer(stream_).socket().native_handle(), SIOCOUTQ, &queued) != 0) return -1;
        return queued;
    }

    // Runs on the strand; the caller waits for the result.
    beast::error_code writeAndWait(asio::const_buffer bytes) {
        auto done = std::make_shared<std::promise<beast::error_code>>();
        auto result = done->get_future();
        asio::post(stream_.get_executor(), [self = shared_from_this(), bytes, done] {
            if (!self->stream_.next_layer().socket().is_open())
                return done->set_value(asio::error::not_connected);
            self->writeSteadily(bytes, [done](beast::error_code ec) { done->set_value(ec); });
        });
        return result.get();
    }

    // The head goes out with the body's first chunk, in one buffer (see
    // sendWhole), or on its own when the producer ends without writing: one
    // wait on the event thread fewer for every streamed answer.
    class Writer final : public BodyWriter {
    public:
        Writer(Session& session, bool close) : session_(session), close_(close) {}
        void begin(const HttpHead& head) override {
            if (began_) throw std::logic_error("The answer's head was already sent.");
            began_ = true;
            expected_ = head.contentLength;
            pendingHead_ = session_.server_.head(head, close_);
        }
        void write(std::span<const uint8_t> bytes) override {
            if (!began_) throw std::logic_error("The answer's head was not sent.");
            if (bytes.empty()) return;
            if (static_cast<int64_t>(bytes.size()) > expected_ - written_)
                throw std::logic_error("The body is longer than its Content-Length.");
            beast::error_code failed;
            if (pendingHead_.empty()) {
                failed = session_.writeAndWait(asio::buffer(bytes.data(), bytes.size()));
            } else {
                std::string whole = std::move(pendingHead_);
                pendingHead_.clear();
                whole.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                failed = session_.writeAndWait(asio::buffer(whole));
            }
            if (failed) throw std::runtime_error("The connection is gone.");
            written_ += static_cast<int64_t>(bytes.size());
        }
        /// Sends a head still held back; false when the connection is gone.
        bool flush() {
            if (pendingHead_.empty()) return true;
            const std::string text = std::move(pendingHead_);
            pendingHead_.clear();
            return !session_.writeAndWait(asio::buffer(text));
        }
        bool began() const { return began_; }
        bool complete() const { return written_ == expected_; }

    private:
        Session& session_;
        bool close_;
        bool began_ = false;
        std::string pendingHead_;
        int64_t expected_ = 0;
        int64_t written_ = 0;
    };

    // On a pool thread: the producer sends the head and the body itself.
    void sendLater(HttpResponse response) {
        auto shared = std::make_shared<HttpResponse>(std::move(response));
        asio::post(stream_.get_executor(), [self = shared_from_this(), shared] { self->sendWhole(shared); });
    }

    void stream(HttpResponse response) {
        const bool close = response.close || !keepAlive_;
        Writer writer(*this, close);
        try {
            response.stream(writer);
        } catch (...) {
            if (!writer.began()) return sendLater(HttpServer::Impl::failure(std::current_exception()));
        }
        if (!writer.began()) return sendLater(errorResponse(500, std::nullopt));
        const bool flushed = writer.flush();
        // Anything short of the whole announced body ends the connection, so
        // the client can tell.
        const bool again = flushed && writer.complete() && !close;
        asio::post(stream_.get_executor(), [self = shared_from_this(), again, done = flushed && writer.complete()] {
            if (again) {
                self->first_ = false;
                self->readRequest();
            } else if (done) {
                self->closeGracefully();
            } else {
                self->shutDown();
            }
        });
    }

    // Ends our side, then reads and drops what the peer still sends for a
    // moment before closing: closing with unread bytes would reset the
    // connection and could destroy the answer before the peer read it.
    void closeGracefully() {
        stage_ = Stage::retiring;
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        beast::get_lowest_layer(stream_).async_read_some(
            asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t) {
                if (ec) return self->shutDown();
                self->drain();
            });
    }

    void shutDown() {
        stage_ = Stage::retiring;
        watch_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    beast::ssl_stream<beast::tcp_stream> stream_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<HttpRequest> request_;  // read up to its body
    asio::ip::address peer_;
    uint64_t sequence_;
    std::atomic<Stage> stage_{Stage::silent};
    std::atomic<bool> proven_{false};
    asio::steady_timer watch_{stream_.get_executor()};
    bool writing_ = false;
    bool watching_ = false;
    uint64_t progress_ = 0;
    uint64_t watchedProgress_ = 0;
    int watchedQueue_ = -1;
    bool first_ = true;
    bool keepAlive_ = true;
    std::array<char, 16384> scratch_;

};

} // namespace transport

HttpResponse HttpServer::Impl::failure(std::exception_ptr error) noexcept { return failureResponse(error); }

std::optional<HttpResponse> HttpServer::Impl::invokePrompt(const HttpRequest& request) noexcept {
    if (!prompt) return std::nullopt;
    try {
        auto answer = prompt(request);
        if (answer && answer->stream) return std::nullopt;
        return answer;
    } catch (...) {
        return std::nullopt;
    }
}

HttpResponse HttpServer::Impl::invoke(const HttpRequest& request) noexcept {
    try {
        return handler(request);
    } catch (...) {
        return failure(std::current_exception());
    }
}

std::string HttpServer::Impl::head(const HttpHead& head, bool close) const {
    std::string text = "HTTP/1.1 " + std::to_string(head.status) + " " + std::string(reasonPhrase(head.status)) + "\r\n";
    for (const auto& [name, value] : head.fields) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(head.contentLength) + "\r\n";
    text += "Server: PelorinPhotos\r\n";
    text += "Date: " + httpDate(clock.now()) + "\r\n";
    if (close) text += "Connection: close\r\n";
    text += "\r\n";
    return text;
}

// Unproven connections (none of their requests yet proved a paired phone)
// are capped in all and per peer address; proven ones only by the total, so
// they always have room. A newcomer over a cap takes the place of the
// unproven connection of that peer (or of any peer) that came least far:
// silent sockets go before a connection that finished its handshake, and a
// connection whose request is being answered is never closed for another.
bool HttpServer::Impl::admit(const asio::ip::address& peer) {
    std::shared_ptr<transport::Session> victim;
    {
        std::lock_guard lock(sessionsMutex);
        size_t total = 0, unproven = 0, unprovenOfPeer = 0;
        std::shared_ptr<transport::Session> anyCandidate, peerCandidate;
        const auto earlier = [](const transport::Session& a, const transport::Session& b) {
            return std::pair(a.stage(), a.sequence()) < std::pair(b.stage(), b.sequence());
        };
        for (auto entry = sessions.begin(); entry != sessions.end();) {
            auto session = entry->second.lock();
            if (!session) {
                entry = sessions.erase(entry);
                continue;
            }
            ++entry;
            const transport::Stage stage = session->stage();
            if (stage == transport::Stage::retiring) continue;
            ++total;
            if (session->proven()) continue;
            ++unproven;
            const bool ours = session->peer() == peer;
            if (ours) ++unprovenOfPeer;
            if (stage == transport::Stage::busy) continue;
            if (!anyCandidate || earlier(*session, *anyCandidate)) anyCandidate = session;
            if (ours && (!peerCandidate || earlier(*session, *peerCandidate))) peerCandidate = session;
        }
        if (unprovenOfPeer >= options.maxUnprovenPerPeer) victim = peerCandidate;
        else if (unproven >= options.maxUnproven || total >= options.maxConnections) victim = anyCandidate;
        else return true;
        if (!victim) return false;
        victim->retire();
    }
    victim->close();
    return true;
}

void HttpServer::Impl::runStream(std::function<void()> work) {
    std::lock_guard lock(streamsMutex);
    // Threads of finished streams are joined here, by the next stream.
    for (const std::thread::id finished : finishedStreams)
        std::erase_if(streams, [finished](const std::jthread& thread) { return thread.get_id() == finished; });
    finishedStreams.clear();
    streams.emplace_back([this, work = std::move(work)] {
        work();
        std::lock_guard lock(streamsMutex);
        finishedStreams.push_back(std::this_thread::get_id());
    });
}

void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (!ec) {
            beast::error_code ignored;
            const auto peer = socket.remote_endpoint(ignored).address();
            if (ignored || !admit(peer)) {
                socket.close(ignored);
            } else {
                ++open;
                // Every answer is written whole (head and body, or a file's
                // chunks as they are read); holding back a last small TLS
                // record for the peer's delayed ACK cost 40 ms per answer.
                socket.set_option(tcp::no_delay(true), ignored);
                std::shared_ptr<transport::Session> session;
                {
                    std::lock_guard lock(sessionsMutex);
                    session = std::make_shared<transport::Session>(std::move(socket), *this, peer, ++accepted);
                    sessions.emplace(session.get(), session);
                }
                session->start();
            }
        }
        accept();
    });
}

HttpServer::HttpServer(HttpServerOptions options, ssl_ctx_st* tls, Handler handler, const WallClock& clock,
                       PromptHandler prompt)
    : impl_(std::make_unique<Impl>(std::move(options), tls, std::move(handler), std::move(prompt), clock)) {}

HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::start() {
    Impl& s = *impl_;
    if (s.started) throw std::logic_error("The server was already started.");
    const tcp::endpoint endpoint(asio::ip::make_address(s.options.host), s.options.port);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(asio::socket_base::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(s.options.backlog);
    s.started = true;
    s.work.emplace(s.io.get_executor());
    s.accept();
    const uint16_t port = s.acceptor.local_endpoint().port();
    for (int i = 0; i < std::max(1, s.options.eventThreads); ++i) s.threads.emplace_back([&s] { s.io.run(); });
    return port;
}

void HttpServer::stop() {
    Impl& s = *impl_;
    if (!s.started || s.stopped) return;
    s.stopped = true;
    s.stopping.request_stop();
    // On the acceptor's strand: its accept handler may be running on
    // another event thread, and an acceptor is not safe to share.
    asio::post(s.acceptor.get_executor(), [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
    });
    {
        std::lock_guard lock(s.sessionsMutex);
        for (const auto& [raw, weak] : s.sessions)
            if (auto session = weak.lock()) session->close();
    }
    // Producers blocked on a write see it fail once their connection closes.
    s.pool.join();
    std::list<std::jthread> streams;
    {
        std::lock_guard lock(s.streamsMutex);
        streams.swap(s.streams);
    }
    streams.clear();
    s.work.reset();
    s.io.stop();
    for (auto& thread : s.threads) thread.join();
    s.threads.clear();
}

size_t HttpServer::openConnections() const { return impl_->open.load(); }

} // namespace pelorin
