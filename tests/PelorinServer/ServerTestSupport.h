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
    /// (`handshakeSucceeded` tells whether it did).
    RawConnection(uint16_t port, Mode mode);
    ~RawConnection();

    bool handshakeSucceeded() const { return handshaken_; }
    /// False when the peer is gone.
    bool send(std::string_view bytes);
    /// Reads until the peer closes or `wait` passes; `closed` tells which.
    std::string readUntilClosed(std::chrono::milliseconds wait, bool* closed = nullptr);

private:
    int fd_ = -1;
    void* ssl_ = nullptr;
    void* ctx_ = nullptr;
    bool handshaken_ = false;
};

} // namespace pelorin::test
