#pragma once
// The runnable phone server: the library routes over HTTPS with the
// server's identity. Nothing is bound until `start`.
//
// Threading: made, started and stopped by its owner's thread; the routes run
// on the transport's pool. The owner keeps the record's services alive until
// `stop` returns.

#include "PelorinServer/Http/HttpServer.h"
#include "PelorinServer/Routes/LibraryServer.h"

#include <memory>

namespace pelorin {

struct ServerIdentity;

class LibraryApplication {
public:
    /// Throws ServerIdentityError when the identity cannot be used for TLS.
    LibraryApplication(const LibraryServer& server, const ServerIdentity& identity, HttpServerOptions options);
    ~LibraryApplication();

    /// Binds and serves; returns the bound port. Throws std::system_error
    /// when the address cannot be bound.
    uint16_t start();
    void stop();

private:
    std::unique_ptr<HttpServer> http_;
};

} // namespace pelorin
