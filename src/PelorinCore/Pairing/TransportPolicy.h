#pragma once
// How a phone turns an invite's host into an HTTPS address: the host must be
// a plain "name[:port]" or "address[:port]", never something that could carry
// a user, a path, a query or a fragment. Pure; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::TransportPolicy {

inline constexpr std::string_view scheme = "https";

/// True for a non-empty host name, IPv4 address or bracketed IPv6 address,
/// optionally followed by ":" and decimal digits, with none of "/", "@", "?"
/// or "#" and nothing a URL would not take as a host.
bool isUsableHost(std::string_view host);

/// "https://" + host + path, where `path` is already percent-encoded and
/// starts with "/"; nothing for an unusable host or path.
std::optional<std::string> url(std::string_view host, std::string_view path);

/// True when the URL's scheme, in any letter case, is "https".
bool isSecure(std::string_view url);

} // namespace pelorin::TransportPolicy
