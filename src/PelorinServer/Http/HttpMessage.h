#pragma once
// The server's own view of one HTTP exchange, kept free of the transport's
// types so that routes and their tests never see Boost.
//
// A response either carries its whole body, or a producer that streams it:
// the producer runs on the server's blocking-I/O pool, may do slow work
// (verify a file, take a lease) before it sends the head with `begin`, and
// then writes the body chunk by chunk, each `write` returning once the
// connection took the bytes (back-pressure). A failure before `begin` is
// answered like any route failure; a failure after it closes the connection,
// so the client sees a body shorter than its Content-Length.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

struct HttpRequest {
    std::string method;
    /// The request-target exactly as sent, query included.
    std::string target;
    /// `target` up to the first "?", still percent-encoded.
    std::string path;
    /// Query items, percent-decoded; a repeated name keeps its first value.
    std::map<std::string, std::string> query;
    /// Header fields by lower-cased name; a repeated field keeps its first value.
    std::map<std::string, std::string> headers;
    std::string body;
    /// Triggered when the server stops; long work checks it.
    std::stop_token stop;
    /// Called by the handler once the request proved it comes from a paired
    /// phone: its connection then no longer counts among the unproven ones.
    /// May be empty.
    std::function<void()> proven;

    const std::string* header(std::string_view lowerName) const {
        const auto it = headers.find(std::string(lowerName));
        return it == headers.end() ? nullptr : &it->second;
    }
    const std::string* queryItem(std::string_view name) const {
        const auto it = query.find(std::string(name));
        return it == query.end() ? nullptr : &it->second;
    }
};

struct HttpHead {
    int status = 200;
    /// In order; the server adds "Server" and "Date".
    std::vector<std::pair<std::string, std::string>> fields;
    /// The exact number of body bytes that follow.
    int64_t contentLength = 0;
};

/// Where a streaming producer sends its answer. Used from one thread.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    /// Sends the status line and headers; once only, before any `write`.
    virtual void begin(const HttpHead& head) = 0;
    /// Sends body bytes; throws when the connection is gone.
    virtual void write(std::span<const uint8_t> bytes) = 0;
};

struct HttpResponse {
    HttpHead head;
    std::string body;
    /// When set, `body` is unused and the producer makes the whole answer.
    std::function<void(BodyWriter&)> stream;
    /// Close the connection after this answer.
    bool close = false;
};

/// A refused request: the status, its standard reason phrase and, for some,
/// a fixed message sent as {"error": {"message": ...}}.
class HttpError : public std::exception {
public:
    explicit HttpError(int status, std::optional<std::string> message = std::nullopt)
        : status_(status), message_(std::move(message)) {}
    int status() const { return status_; }
    const std::optional<std::string>& message() const { return message_; }
    const char* what() const noexcept override { return message_ ? message_->c_str() : "HTTP error"; }

private:
    int status_;
    std::optional<std::string> message_;
};

/// The standard reason phrase ("Not Found", "Content Too Large", ...).
std::string_view reasonPhrase(int status);

/// The answer to a refused request: JSON error body with a message, empty
/// body without one.
HttpResponse errorResponse(int status, const std::optional<std::string>& message);

/// The answer to a failed handler: an HttpError's own, 500 for anything else.
HttpResponse failureResponse(std::exception_ptr error) noexcept;

/// Sets `target`, and from it `path` and the decoded `query` (items whose
/// name or value does not decode are dropped).
void setTarget(HttpRequest& request, std::string target);

/// 200 with "Content-Type: application/json" and the given text.
HttpResponse jsonResponse(std::string text);

/// Strict percent-decoding: nothing for a "%" not followed by two
/// hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace pelorin
