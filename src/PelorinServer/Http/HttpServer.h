#pragma once
// HTTP/1.1 over TLS for the phone server. It reads requests, hands each to
// one handler on a pool of blocking-I/O threads (so catalog reads, hashing
// and file reads never hold the event loops), and writes the answer.
//
// Hostile peers are bounded: a TLS handshake, a request's header and body
// and the wait for the next request on a kept-alive connection each have a
// time-out; a write is cut off once the peer stopped taking bytes for the
// write time-out (a slow reader that keeps reading is served). A header over
// its limit or with too many fields answers 431; whether a request may carry
// a body, and how much, is settled from its header before a byte of the
// body is read (413 over it, enforced while reading, so memory stays flat);
// anything unparsable answers 400; each of these closes the connection.
// Plain HTTP on the TLS port gets nothing.
//
// Connections are capped in all; those not yet proven to belong to a paired
// phone (see HttpRequest::proven) are capped apart, in all and per peer
// address. A newcomer over a cap takes the place of the unproven connection
// that came least far (a silent socket before one in its handshake, before
// one waiting for its first request), oldest first; a proven connection or
// one whose request is being answered is never closed for a newcomer. A
// streamed answer runs on a thread of its own, so readers that stall hold
// no thread other requests need.
//
// The server installs no signal handler; its owner decides when to stop.
//
// An owner whose answers are sometimes at hand (kept in memory) may also
// give a prompt handler: it is asked first, on an event thread, and an
// answer it gives goes out at once, without the trip through the pool. It
// must never wait (no file, lock held long, or network); when it gives
// nothing, throws, or gives a streamed answer, the handler answers as usual.
//
// Threading: `start` and `stop` are called by the owner's thread, never
// from the handler. The handler is called from many pool threads at once,
// the prompt handler from the event threads at once.

#include "PelorinServer/Http/HttpMessage.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;

namespace pelorin {

class WallClock;

struct HttpServerOptions {
    std::string host = "0.0.0.0";
    uint16_t port = 0;
    /// From the connection until its TLS handshake is done.
    std::chrono::milliseconds handshakeTimeout{5000};
    /// From the end of the handshake until a request's header is read.
    std::chrono::milliseconds headerTimeout{15000};
    /// Between two requests on one connection, until the next header is read.
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds bodyTimeout{60000};
    /// Without progress: no byte taken by the peer for that long.
    std::chrono::milliseconds writeTimeout{60000};
    /// Every connection, proven or not.
    size_t maxConnections = 128;
    /// Connections that have not yet carried a request proven to come from
    /// a paired phone, in all and from one peer address.
    size_t maxUnproven = 64;
    size_t maxUnprovenPerPeer = 32;
    uint64_t bodyLimit = 2097152;
    /// The whole header list.
    uint32_t headerLimit = 81920;
    uint32_t maxHeaderFields = 1000;
    /// Asked once a request's header is read, before its body: how many body
    /// bytes that request may carry (at most `bodyLimit`). It may throw
    /// HttpError to refuse the request at once. Runs on an event thread and
    /// must never wait. None lets every request carry `bodyLimit`.
    std::function<uint64_t(const HttpRequest& head)> bodyAllowance;
    int eventThreads = 2;
    int blockingThreads = 16;
    int backlog = 256;
};

class HttpServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    using PromptHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    /// Takes ownership of `tls` (one reference). `clock` dates the answers
    /// and must outlive the server.
    HttpServer(HttpServerOptions options, ssl_ctx_st* tls, Handler handler, const WallClock& clock,
               PromptHandler prompt = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds, listens and starts serving; returns the bound port. Throws
    /// std::system_error when the address cannot be bound.
    uint16_t start();
    /// Stops accepting, closes every connection, waits for running handlers
    /// and streams to end. Harmless when repeated.
    void stop();
    /// Connections open now.
    size_t openConnections() const;

    /// Defined with the transport, in the source only.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

/// "Sun, 06 Nov 1994 08:49:37 GMT", whatever the process locale.
std::string httpDate(std::chrono::system_clock::time_point time);

} // namespace pelorin
