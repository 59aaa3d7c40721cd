/*
 * Ties the library routes to an HTTPS transport, which takes over the options, a TLS context made
 * from the identity, and the request handler.
 */
#include "PelorinServer/Routes/LibraryApplication.h"

#include "PelorinServer/Identity/ServerIdentity.h"
#include "PelorinServer/Routes/LibraryRoutes.h"

namespace pelorin {

LibraryApplication::LibraryApplication(const LibraryServer& server, const ServerIdentity& identity,
                                       HttpServerOptions options) {
    // Held by the handler below, so the routes live as long as the transport keeps it.
    auto router = std::make_shared<const Router>(makeLibraryRouter(server));
    // Replaces whatever allowance the caller's options carried.
    options.bodyAllowance = libraryBodyAllowance;
    http_ = std::make_unique<HttpServer>(
        std::move(options), identity.makeTlsContext(),
        [router](const HttpRequest& request) { return router->handle(request); }, *server.clock);
}

LibraryApplication::~LibraryApplication() { stop(); }

uint16_t LibraryApplication::start() { return http_->start(); }

void LibraryApplication::stop() { http_->stop(); }

} // namespace pelorin
