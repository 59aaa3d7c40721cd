#pragma once
// The phone's side of the pinned connection, for tests, tools and
// benchmarks on this computer: HTTPS over TLS 1.3 that trusts exactly the
// server whose leaf certificate hashes to the pin. No authority, host name
// or validity date is examined; the handshake fails on any other
// certificate, before a request byte is sent.
//
// One connection, kept alive between requests and opened again when the
// server closed it. Not thread-safe: one thread at a time.

#include "PelorinCore/Pairing/CertificatePin.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pelorin {

class PinnedClient {
public:
    struct Response {
        int status = 0;
        std::string reason;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
        /// The first field of that name, any letter case.
        std::optional<std::string> field(std::string_view name) const;
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;

    PinnedClient(std::string host, uint16_t port, CertificatePin pin,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~PinnedClient();

    /// Throws std::system_error on a failed connection, handshake (a
    /// certificate that does not match the pin included), time-out, or a
    /// body cut short.
    Response request(const std::string& method, const std::string& target, const Headers& headers = {},
                     const std::string& body = {});
    /// As `request`, but hands the body to `onBody` in pieces as it arrives;
    /// `Response::body` stays empty.
    Response request(const std::string& method, const std::string& target, const Headers& headers,
                     const std::string& body, const std::function<void(std::span<const uint8_t>)>& onBody);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace pelorin
