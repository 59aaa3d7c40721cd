#pragma once
// Routes requests by method and raw path. Patterns are "/"-separated
// segments, a segment ":name" matching any one non-empty segment; nothing is
// decoded or normalised before matching, so "%2F" inside an identifier stays
// inside its segment and "." or ".." are matched as plain text. Parameters
// reach the handler raw; the handler decodes what it needs.
//
// Built once, then read from many threads at once.

#include "PelorinServer/Http/HttpMessage.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

using RouteParameters = std::map<std::string, std::string, std::less<>>;
using RouteHandler = std::function<HttpResponse(const HttpRequest&, const RouteParameters&)>;
/// Runs before a handler of its group; throws HttpError to refuse.
using RouteGuard = std::function<void(const HttpRequest&)>;

class Router {
public:
    /// `pattern` starts with "/". A guard, when given, runs before the handler.
    void add(std::string method, std::string_view pattern, RouteHandler handler, RouteGuard guard = {});

    /// The handler's answer. Unknown paths and methods: HttpError 404. The
    /// handler's and guard's exceptions pass through.
    HttpResponse handle(const HttpRequest& request) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        RouteHandler handler;
        RouteGuard guard;
    };
    std::vector<Route> routes_;
};

/// "a/b//c" -> {"a", "b", "", "c"}: every segment after the leading "/".
std::vector<std::string_view> pathSegments(std::string_view path);

} // namespace pelorin
