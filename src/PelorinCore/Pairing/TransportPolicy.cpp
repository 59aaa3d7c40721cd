/*
 * Accepts or refuses the pieces of an address by scanning their characters, without normalising
 * them or looking anything up. url() passes its host to isUsableHost(), which splits off a port
 * and sends the rest to the bracketed or the plain name check; only then are the parts joined
 * unchanged. isSecure() stands apart and looks at nothing but a finished URL's scheme.
 */
#include "PelorinCore/Pairing/TransportPolicy.h"

#include <cctype>

namespace pelorin::TransportPolicy {

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 reg-name and IPv4: unreserved, sub-delims and percent-encoded
// octets.
bool isRegName(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (std::isalnum(static_cast<unsigned char>(c))) continue;
        if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
        // Both digits must lie inside the name: "%41" passes, "%4" does not. The loop's own step
        // then moves past the second digit.
        if (c == '%' && i + 2 < name.size() && isHex(name[i + 1]) && isHex(name[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

bool isIPv6Literal(std::string_view inside) {
    if (inside.empty()) return false;
    for (const char c : inside)
        if (!isHex(c) && c != ':' && c != '.') return false;
    return inside.find(':') != std::string_view::npos;
}

} // namespace

bool isUsableHost(std::string_view host) {
    if (host.empty() || host.find_first_of("/@?#") != std::string_view::npos) return false;
    std::string_view name = host;
    std::string_view port;
    if (host.front() == '[') {
        const size_t close = host.find(']');
        // For "[::1]:80" the bracket closes at 4, so substr(1, 3) is "::1" and the rest is ":80".
        if (close == std::string_view::npos || !isIPv6Literal(host.substr(1, close - 1))) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        port = rest.empty() ? rest : rest.substr(1);
    } else {
        // Splitting at the last colon leaves the others in the name, where isRegName refuses them,
        // so an IPv6 address without brackets fails.
        const size_t colon = host.rfind(':');
        if (colon != std::string_view::npos) {
            name = host.substr(0, colon);
            port = host.substr(colon + 1);
        }
        if (!isRegName(name)) return false;
    }
    // An empty port passes, so "name:" is usable, and the number's range is not checked.
    for (const char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::optional<std::string> url(std::string_view host, std::string_view path) {
    if (!isUsableHost(host) || path.empty() || path.front() != '/') return std::nullopt;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as control characters.
    for (const char c : path)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '?' || c == '#') return std::nullopt;
    return std::string(scheme) + "://" + std::string(host) + std::string(path);
}

bool isSecure(std::string_view url) {
    const size_t colon = url.find(':');
    // The colon must sit at index 5, which also bounds the loop below; a URL without a colon gives
    // npos and fails here.
    if (colon != scheme.size()) return false;
    for (size_t i = 0; i < colon; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

} // namespace pelorin::TransportPolicy
