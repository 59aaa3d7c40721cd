#pragma once
// Helpers of the server tests: one TLS identity per test process, and raw
// connections that send exactly the bytes a test chooses (hostile ones
// included) and read what comes back.

#include "PelorinServer/Identity/ServerIdentity.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pelorin::test {

const ServerIdentity& serverTestIdentity();

class RawConnection {
public:
    enum class Mode { plain, tls, tls12 };
    /// Connects to 127.0.0.1:port; with TLS, also completes the handshake
    /// (`handshakeSucceeded` tells whether it did). A `receiveBuffer` above
    /// 0 keeps the kernel's buffer that small, so the peer feels our reading
    /// pace at once.
    RawConnection(uint16_t port, Mode mode, int receiveBuffer = 0);
    ~RawConnection();

    bool handshakeSucceeded() const { return handshaken_; }
    /// False when the peer is gone.
    bool send(std::string_view bytes);
    /// Reads until the peer closes or `wait` passes; `closed` tells which.
    std::string readUntilClosed(std::chrono::milliseconds wait, bool* closed = nullptr);
    /// Whether the peer closed the connection (nothing is read).
    bool closedByPeer() const;
    /// One read of at most `most` bytes, waiting up to `wait`; "" when the
    /// peer closed or nothing came.
    std::string readSome(size_t most, std::chrono::milliseconds wait);

private:
    int fd_ = -1;
    void* ssl_ = nullptr;
    void* ctx_ = nullptr;
    bool handshaken_ = false;
};

/// What the server answers `request` sent alone on a new TLS connection:
/// its status line ("" for none) and whether it then closed the connection
/// within `wait`.
struct Refusal {
    std::string statusLine;
    bool closed = false;
};
Refusal sendAlone(uint16_t port, std::string_view request,
                  std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

} // namespace pelorin::test
