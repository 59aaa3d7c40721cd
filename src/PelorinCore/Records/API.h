#pragma once
// The fixed vocabulary of the phone library API shared by the server and any
// phone client: version, service type, port, and every route path with the
// builders that put an item identifier into a path. Pure; thread-safe.

#include "PelorinCore/Records/ResourceRole.h"
#include "PelorinCore/Records/ThumbnailSize.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::API {

inline constexpr int64_t version = 1;
/// Without the trailing dot; the advertiser adds it and chooses the domain.
inline constexpr std::string_view bonjourType = "_pelorinphotos._tcp";
inline constexpr uint16_t defaultPort = 47820;

namespace Path {

inline constexpr std::string_view info = "/v1/info";
inline constexpr std::string_view pair = "/v1/pair";
inline constexpr std::string_view assets = "/v1/assets";
inline constexpr std::string_view albums = "/v1/albums";
inline constexpr std::string_view people = "/v1/people";
inline constexpr std::string_view places = "/v1/places";
inline constexpr std::string_view events = "/v1/events";
inline constexpr std::string_view search = "/v1/search";
inline constexpr std::string_view stats = "/v1/stats";
inline constexpr std::string_view storage = "/v1/storage";
inline constexpr std::string_view years = "/v1/years";

/// Percent-encodes every character that is not a letter, mark or digit of
/// any script (Unicode categories L, M, N) nor one of "-_.~", as its UTF-8
/// bytes in upper-case "%XX"; so "é" stays and "/" becomes "%2F". Text that
/// is not valid UTF-8 cannot be encoded and is returned unchanged.
std::string escape(std::string_view identifier);

/// The reverse of `escape` and of any percent-encoding: nothing for a "%"
/// not followed by two hexadecimal digits.
std::optional<std::string> unescape(std::string_view text);

std::string asset(std::string_view identifier);
std::string thumbnail(std::string_view identifier, ThumbnailSize size);
std::string file(std::string_view identifier, ResourceRole role);
std::string locations(std::string_view identifier);

} // namespace Path
} // namespace pelorin::API
