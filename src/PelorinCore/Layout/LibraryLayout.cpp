#include "PelorinCore/Layout/LibraryLayout.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Records/ResourceFile.h"
#include "PelorinCore/Records/ResourceRole.h"
#include "PelorinCore/Foundation/Unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace pelorin {

namespace {

bool isReplaced(UChar32 c) {
    switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        return true;
    default:
        break;
    }
    const auto type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isTrimmed(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

/// Byte length of the code point starting at `i` of valid UTF-8 text.
size_t codePointLength(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(n, text.size() - i);
}

/// The longest prefix of valid UTF-8 `text` that has at most `limit` bytes and
/// ends on a code-point boundary.
std::string_view prefixWithin(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

/// Stem and extension of a file name: split at the last "." unless that is
/// the first character (".profile" has no extension).
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

/// stem + tail + extension within `maxNameBytes`, shortening the stem first
/// (keeping at least its first code point) and the extension only when the
/// stem alone cannot make room. `tail` (role suffix and counter) always stays
/// whole, so distinct counters always give distinct names.
std::string fitName(std::string_view stem, std::string_view tail, std::string_view extension) {
    const size_t limit = LibraryLayout::maxNameBytes;
    if (stem.size() + tail.size() + extension.size() <= limit) {
        return std::string(stem) + std::string(tail) + std::string(extension);
    }
    const size_t room = limit - tail.size();  // tail is at most a few dozen bytes
    const size_t firstLength = stem.empty() ? 0 : codePointLength(stem, 0);
    std::string_view keptStem;
    std::string_view keptExtension = extension;
    if (extension.size() + firstLength <= room) {
        keptStem = prefixWithin(stem, room - extension.size());
    } else {
        keptStem = stem.substr(0, firstLength);
        keptExtension = prefixWithin(extension, room - keptStem.size());
    }
    return std::string(keptStem) + std::string(tail) + std::string(keptExtension);
}

} // namespace

std::string LibraryLayout::dayFolder(std::optional<Date> date, const std::optional<TimeZone>& zone) {
    if (!date) return std::string(undatedFolder);
    const Calendar calendar(zone ? *zone : TimeZone::current());
    const DateComponents parts = calendar.components(*date);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d/%04d-%02d-%02d", parts.year, parts.year, parts.month, parts.day);
    return buffer;
}

std::string LibraryLayout::sanitize(std::string_view name) {
    // Replace scalar by scalar; a byte that does not start valid UTF-8 counts
    // as one replaced scalar, so the result is always valid UTF-8.
    std::string cleaned;
    cleaned.reserve(name.size());
    std::vector<std::pair<size_t, bool>> scalars;  // start offset in `cleaned`, trimmable
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        const bool replaced = c < 0 || isReplaced(c);
        // A replaced tab is an underscore by now and no longer trimmed.
        scalars.emplace_back(cleaned.size(), !replaced && isTrimmed(c));
        if (replaced) {
            cleaned += '_';
        } else {
            cleaned.append(name.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }

    size_t first = 0;
    size_t last = scalars.size();
    while (first < last && scalars[first].second) ++first;
    while (last > first && scalars[last - 1].second) --last;
    std::string trimmed;
    if (first < last) {
        const size_t from = scalars[first].first;
        const size_t to = last < scalars.size() ? scalars[last].first : cleaned.size();
        trimmed = cleaned.substr(from, to - from);
    }

    // "." and ".." would name the folder itself or its parent.
    if (trimmed.empty() || trimmed == "." || trimmed == "..") return "unnamed";
    if (trimmed.size() <= maxNameBytes) return trimmed;
    const auto [stem, extension] = splitExtension(trimmed);
    return fitName(stem, {}, extension);
}

std::string LibraryLayout::relativePath(const ResourceFile& resource, const AssetRecord& asset,
                                        const std::set<std::string>& taken) {
    return placedPath(resource, asset, taken, nullptr);
}

std::string LibraryLayout::relativePath(const ResourceFile& resource, const AssetRecord& asset,
                                        const std::set<std::string>& taken, const TimeZone& machineZone) {
    return placedPath(resource, asset, taken, &machineZone);
}

std::string LibraryLayout::placedPath(const ResourceFile& resource, const AssetRecord& asset,
                                      const std::set<std::string>& taken, const TimeZone* machineZone) {
    std::optional<TimeZone> zone;
    if (asset.timeZoneIdentifier) zone = TimeZone::named(*asset.timeZoneIdentifier);
    else if (machineZone) zone = *machineZone;
    const std::string folder = "Library/" + dayFolder(asset.creationDate, zone);

    const std::string name = sanitize(resource.originalFilename);
    // Plain variables rather than a structured binding: C++20 lets lambdas
    // capture bindings, but clang 14 does not yet.
    const auto parts = splitExtension(name);
    const std::string_view stem = parts.first;
    const std::string_view extension = parts.second;
    const std::string suffix(fileSuffix(resource.role));

    const auto candidate = [&](const std::string& counter) {
        return folder + "/" + fitName(stem, suffix + counter, extension);
    };
    std::string path = candidate({});
    for (uint64_t n = 1; taken.count(unicode::lowercase(path)) != 0; ++n) {
        path = candidate("_" + std::to_string(n));
    }
    return path;
}

std::string LibraryLayout::sidecarPath(std::string_view primaryPath, std::string_view extension) {
    std::string path(primaryPath);
    const auto dot = path.rfind('.');
    if (dot != std::string::npos && dot != 0) path.resize(dot);
    path += '.';
    path += extension;
    return path;
}

} // namespace pelorin
