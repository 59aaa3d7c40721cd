/*
 * Opens loopback connections, plain or TLS, over which tests send chosen bytes and read the raw
 * answer. The constructor connects and, for TLS, tries the handshake; a null `ssl_` afterwards
 * routes sending and reading to the bare socket. Reads poll with a time limit first, unless TLS
 * already holds decrypted bytes. `sendAlone` strings these steps together for a single request.
 */
#include "ServerTestSupport.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace pelorin::test {

// Built on the first call and shared from then on, so the tests of one process see the same
// identity.
const ServerIdentity& serverTestIdentity() {
    static const ServerIdentity identity = ServerIdentity::generate("Pelorin Photos test", Date(1700000000));
    return identity;
}

RawConnection::RawConnection(uint16_t port, Mode mode, int receiveBuffer) {
    // A peer that closes while we still send must fail the write, not kill
    // the test process.
    static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignored;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP settles its window scaling during the connection's
    // opening exchange.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect failed");
    // Bounds each blocking receive to 5 s, those inside the TLS handshake included, so a silent
    // peer makes the handshake fail instead of hanging the test.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (mode == Mode::plain) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (mode == Mode::tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd_);
    ctx_ = ctx;
    ssl_ = ssl;
    // A failed handshake is recorded rather than thrown, so a test can expect it.
    handshaken_ = SSL_connect(ssl) == 1;
}

RawConnection::~RawConnection() {
    // SSL_set_fd leaves the descriptor with its caller, so freeing the SSL object does not close
    // the socket and the close below is still needed.
    if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0) ::close(fd_);
}

// True means the whole of `bytes` was accepted; a shorter count is reported as false, as is TLS
// without a completed handshake.
bool RawConnection::send(std::string_view bytes) {
    if (ssl_) {
        if (!handshaken_) return false;
        return SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds wait, bool* closed) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (closed) *closed = false;
    char buffer[16384];
    while (true) {
        // Bytes that OpenSSL has already decrypted no longer show on the socket, so polling then
        // could wait out the time with data at hand.
        if (!ssl_ || SSL_pending(static_cast<SSL*>(ssl_)) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
        }
        // After a failed handshake the read falls back to the raw socket, which still shows
        // whatever the peer sent and when it closes.
        const int n = ssl_ && handshaken_ ? SSL_read(static_cast<SSL*>(ssl_), buffer, sizeof buffer)
                                          : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
        if (n <= 0) {
            if (closed) *closed = true;
            return out;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool RawConnection::closedByPeer() const {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    // A hang-up counts even while unread bytes remain; the peek below would see those bytes and
    // miss it.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

std::string RawConnection::readSome(size_t most, std::chrono::milliseconds wait) {
    std::string out(most, '\0');
    if (!ssl_ || SSL_pending(static_cast<SSL*>(ssl_)) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    }
    const int n = ssl_ && handshaken_ ? SSL_read(static_cast<SSL*>(ssl_), out.data(), static_cast<int>(most))
                                      : static_cast<int>(::recv(fd_, out.data(), most, 0));
    // Cuts the buffer to what arrived; a close or an error gives an empty string.
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

Refusal sendAlone(uint16_t port, std::string_view request, std::chrono::milliseconds wait) {
    RawConnection connection(port, RawConnection::Mode::tls);
    // A failed handshake yields the default result: no status line and `closed` false.
    if (!connection.handshakeSucceeded()) return {};
    connection.send(request);
    Refusal refusal;
    const std::string answer = connection.readUntilClosed(wait, &refusal.closed);
    // Without a line break `find` gives npos, and the whole answer becomes the status line.
    refusal.statusLine = answer.substr(0, answer.find("\r\n"));
    return refusal;
}

} // namespace pelorin::test
