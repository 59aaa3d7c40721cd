/*
 * Sends HTTP/1.1 requests over one TLS 1.3 connection and accepts the server by its pinned leaf
 * certificate. Both request overloads go through exchangeOnce, which chooses between the open
 * stream and a new one, and then exchange, which connects when needed, writes the request and
 * reads the answer. Asynchronous steps are driven to their end on the calling thread by running
 * the private io_context. The stream is the shared state: an empty one makes the next request
 * connect, so a failed write or read resets it.
 */
#include "PelorinServer/Http/PinnedClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace pelorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> PinnedClient::Response::field(std::string_view name) const {
    for (const auto& [key, value] : fields)
        if (beast::iequals(key, name)) return value;
    return std::nullopt;
}

struct PinnedClient::Impl {
    std::string host;
    uint16_t port;
    CertificatePin pin;
    std::chrono::milliseconds timeout;
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    // Declared after io and tls, so it is destroyed before them; it refers to both.
    std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
    beast::flat_buffer buffer;

    // The verify callback captures this, so an Impl must stay at one address; PinnedClient holds
    // it by unique_ptr.
    Impl(std::string h, uint16_t p, CertificatePin c, std::chrono::milliseconds t)
        : host(std::move(h)), port(p), pin(c), timeout(t) {
        SSL_CTX* ctx = tls.native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        // ALPN wire format: a length byte, 8, then the eight characters. The array's closing NUL
        // is not part of it, hence sizeof minus 1, nine bytes.
        static const unsigned char kAlpn[] = "\x08http/1.1";
        SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
        tls.set_verify_mode(asio::ssl::verify_peer);
        // The pin alone decides: the leaf must hash to it, whatever the
        // chain's own verification said.
        tls.set_verify_callback([this](bool, asio::ssl::verify_context& context) {
            X509_STORE_CTX* store = context.native_handle();
            // Certificates above the leaf pass here, so that verification goes on to depth 0,
            // where the pin is compared.
            if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
            X509* leaf = X509_STORE_CTX_get_current_cert(store);
            unsigned char* der = nullptr;
            // With der null, i2d_X509 allocates the buffer itself; it must go back through
            // OPENSSL_free once compared.
            const int length = leaf ? i2d_X509(leaf, &der) : -1;
            if (length <= 0) return false;
            const bool matches = pin.matches(std::span<const uint8_t>(der, static_cast<size_t>(length)));
            OPENSSL_free(der);
            return matches;
        });
    }

    // Runs one asynchronous step to completion within the time-out.
    template <class Start>
    void run(Start start) {
        // Stays would_block until the handler runs, so a run that ends without calling it counts
        // as a failure.
        beast::error_code result = asio::error::would_block;
        // Each step gets the whole time-out anew. The stream must exist by now.
        beast::get_lowest_layer(*stream).expires_after(timeout);
        // Handlers also receive an endpoint or a byte count, which are dropped.
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        // A context that ran out of work stays stopped; without restart the next run would return
        // at once.
        io.restart();
        io.run();
        if (result) throw std::system_error(result);
    }

    void connect() {
        // A TLS stream serves one session, so a new connection needs a new object. Bytes left in
        // the buffer belong to the old connection and go with it.
        stream.emplace(io, tls);
        buffer.clear();
        tcp::resolver resolver(io);
        const auto endpoints = resolver.resolve(host, std::to_string(port));
        run([&](auto handler) { beast::get_lowest_layer(*stream).async_connect(endpoints, handler); });
        run([&](auto handler) { stream->async_handshake(asio::ssl::stream_base::client, handler); });
    }

    // A kept-alive connection the server has closed meanwhile fails at the
    // first read: such a request is sent once more on a new connection.
    Response exchangeOnce(const std::string& method, const std::string& target, const Headers& headers,
                          const std::string& body, const std::function<void(std::span<const uint8_t>)>* onBody) {
        if (stream) {
            try {
                return exchange(method, target, headers, body, onBody, true);
            } catch (const StaleConnection&) {
                stream.reset();
            }
        }
        return exchange(method, target, headers, body, onBody, false);
    }

    // Thrown only for a reused connection that failed before a response header was read. No body
    // byte has reached onBody by then, so exchangeOnce can send the request again without
    // delivering anything twice. It never leaves exchangeOnce.
    struct StaleConnection {};

    Response exchange(const std::string& method, const std::string& target, const Headers& headers,
                      const std::string& body, const std::function<void(std::span<const uint8_t>)>* onBody,
                      bool reused) {
        if (!stream) connect();
        http::request<http::string_body> request(http::string_to_verb(method), target, 11);
        // A method Beast has no verb for goes out as the text given.
        if (request.method() == http::verb::unknown) request.method_string(method);
        request.set(http::field::host, host + ":" + std::to_string(port));
        // set replaces a field of the same name: a caller's Host wins over the one above, and of
        // two equal names the last one is sent.
        for (const auto& [name, value] : headers) request.set(name, value);
        request.body() = body;
        // An empty POST still states Content-Length: 0; other methods without a body send no
        // length.
        if (!body.empty() || method == "POST") request.prepare_payload();
        http::response_parser<http::buffer_body> parser;
        // Lifts Beast's default limit on a response body, which would fail large downloads.
        parser.body_limit(boost::none);
        try {
            run([&](auto handler) { http::async_write(*stream, request, handler); });
            run([&](auto handler) { http::async_read_header(*stream, buffer, parser, handler); });
        } catch (const std::system_error&) {
            stream.reset();
            if (reused) throw StaleConnection{};
            throw;
        }
        Response response;
        response.status = static_cast<int>(parser.get().result_int());
        response.reason = std::string(parser.get().reason());
        for (const auto& field : parser.get()) response.fields.emplace_back(field.name_string(), field.value());
        // The body passes through this one buffer of 262144 bytes: 300000 bytes arrive as 262144,
        // then 37856. Each filling has its own time-out.
        std::vector<uint8_t> chunk(1 << 18);
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            beast::error_code result = asio::error::would_block;
            beast::get_lowest_layer(*stream).expires_after(timeout);
            http::async_read(*stream, buffer, parser, [&result](beast::error_code ec, size_t) { result = ec; });
            io.restart();
            io.run();
            // need_buffer only says that the chunk is full and more body follows.
            if (result && result != http::error::need_buffer) {
                stream.reset();
                throw std::system_error(result);
            }
            // Beast lowers size by what it wrote, so the difference is what arrived.
            const size_t got = chunk.size() - parser.get().body().size;
            if (onBody) (*onBody)(std::span<const uint8_t>(chunk.data(), got));
            else response.body.append(reinterpret_cast<const char*>(chunk.data()), got);
        }
        // The server announced that it will close, so the next request must connect anew.
        if (!parser.keep_alive()) stream.reset();
        return response;
    }
};

// Nothing is connected here; the first request does that.
PinnedClient::PinnedClient(std::string host, uint16_t port, CertificatePin pin, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(host), port, pin, timeout)) {}

PinnedClient::~PinnedClient() = default;

PinnedClient::Response PinnedClient::request(const std::string& method, const std::string& target,
                                             const Headers& headers, const std::string& body) {
    return impl_->exchangeOnce(method, target, headers, body, nullptr);
}

PinnedClient::Response PinnedClient::request(const std::string& method, const std::string& target,
                                             const Headers& headers, const std::string& body,
                                             const std::function<void(std::span<const uint8_t>)>& onBody) {
    // The pointer is never null here, so onBody must hold a callable. It is used only during the
    // call.
    return impl_->exchangeOnce(method, target, headers, body, &onBody);
}

} // namespace pelorin
