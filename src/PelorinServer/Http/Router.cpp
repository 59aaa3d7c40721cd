/*
 * Keeps routes in the order they were added and answers a request with the first that fits its
 * method and all its segments. Patterns and request paths are split by the same pathSegments, so
 * both follow the same rules for empty segments.
 */
#include "PelorinServer/Http/Router.h"

namespace pelorin {

std::vector<std::string_view> pathSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    // "/" gives one empty segment and "/a/" gives {"a", ""}, so "/a/" does not match "/a". The
    // views point into the caller's text.
    if (path.empty() || path.front() != '/') return segments;
    path.remove_prefix(1);
    while (true) {
        const size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

void Router::add(std::string method, std::string_view pattern, RouteHandler handler, RouteGuard guard) {
    Route route{std::move(method), {}, std::move(handler), std::move(guard)};
    // Copied into strings, since the views end with the pattern.
    for (const auto segment : pathSegments(pattern)) route.segments.emplace_back(segment);
    routes_.push_back(std::move(route));
}

HttpResponse Router::handle(const HttpRequest& request) const {
    const auto segments = pathSegments(request.path);
    for (const auto& route : routes_) {
        if (route.method != request.method || route.segments.size() != segments.size()) continue;
        RouteParameters parameters;
        bool matched = true;
        for (size_t i = 0; i < segments.size() && matched; ++i) {
            const std::string& pattern = route.segments[i];
            if (!pattern.empty() && pattern.front() == ':') {
                if (segments[i].empty()) matched = false;
                else parameters.emplace(pattern.substr(1), segments[i]);
            } else {
                matched = pattern == segments[i];
            }
        }
        if (!matched) continue;
        // Runs only once the whole path matched; its exception keeps the handler from running.
        if (route.guard) route.guard(request);
        return route.handler(request, parameters);
    }
    throw HttpError(404);
}

} // namespace pelorin
