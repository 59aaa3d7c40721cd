/*
 * Builds whole-body answers and splits a request target into path and query, without touching a
 * connection. A caught exception goes through failureResponse to errorResponse, which also serves
 * callers that have only a status. The builders take contentLength from the finished body, since
 * the server writes its Content-Length header from that field.
 */
#include "PelorinServer/Http/HttpMessage.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Records/API.h"

namespace pelorin {

std::string_view reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
    }
}

HttpResponse errorResponse(int status, const std::optional<std::string>& message) {
    HttpResponse response;
    response.head.status = status;
    if (message) {
        Json json = Json::object();
        json["error"]["message"] = *message;
        // The replace handler matters: the default one throws on invalid UTF-8, and a throw here
        // while failureResponse is handling an exception would leave a noexcept function and end
        // the process.
        response.body = json.dump(-1, ' ', false, Json::error_handler_t::replace);
        response.head.fields.emplace_back("Content-Type", "application/json; charset=utf-8");
    }
    response.head.contentLength = static_cast<int64_t>(response.body.size());
    return response;
}

HttpResponse failureResponse(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return errorResponse(e.status(), e.message());
    } catch (...) {
        // The exception's own text is dropped, so the client sees only a bare 500.
        return errorResponse(500, std::nullopt);
    }
}

void setTarget(HttpRequest& request, std::string target) {
    request.target = std::move(target);
    const size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query.clear();
    if (question == std::string::npos) return;
    // This view points into request.target, which must stay unchanged while the loop runs.
    std::string_view query = std::string_view(request.target).substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        // Splitting comes before decoding, so an encoded "%26" stays part of its value. For
        // "/a?x=1&x=2&flag&=3" the result is x as "1" and flag as an empty string; the nameless
        // item is dropped.
        const std::string_view item = query.substr(0, amp);
        const size_t eq = item.find('=');
        const auto name = percentDecoded(item.substr(0, eq));
        const auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                        : percentDecoded(item.substr(eq + 1));
        // emplace leaves an existing entry alone, which is how the first value wins.
        if (name && value && !name->empty()) request.query.emplace(*name, *value);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
}

HttpResponse jsonResponse(std::string text) {
    HttpResponse response;
    response.head.fields.emplace_back("Content-Type", "application/json");
    // The size must be read before the move below empties the text.
    response.head.contentLength = static_cast<int64_t>(text.size());
    response.body = std::move(text);
    return response;
}

std::optional<std::string> percentDecoded(std::string_view text) { return API::Path::unescape(text); }

} // namespace pelorin
