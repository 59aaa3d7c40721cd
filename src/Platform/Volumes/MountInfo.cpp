#include "Platform/Volumes/MountInfo.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace pelorin {

namespace {

std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

template <class T>
bool parseNumber(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::string MountInfo::unescape(std::string_view field) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                            (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

std::vector<MountEntry> MountInfo::parse(std::string_view text) {
    std::vector<MountEntry> entries;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

        const auto fields = splitSpaces(line);
        // id parent major:minor root mountPoint options [optional...] - fsType source superOptions
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (fields.size() < 6 || separator + 2 >= fields.size()) continue;

        MountEntry e;
        const auto devField = fields[2];
        const size_t colon = devField.find(':');
        if (!parseNumber(fields[0], e.mountID) || !parseNumber(fields[1], e.parentID) ||
            colon == std::string_view::npos || !parseNumber(devField.substr(0, colon), e.major) ||
            !parseNumber(devField.substr(colon + 1), e.minor))
            continue;
        e.root = unescape(fields[3]);
        e.mountPoint = unescape(fields[4]);
        e.fsType = unescape(fields[separator + 1]);
        e.source = unescape(fields[separator + 2]);
        entries.push_back(std::move(e));
    }
    return entries;
}

std::optional<std::vector<MountEntry>> MountInfo::read(const std::filesystem::path& systemRoot) {
    std::ifstream in(systemRoot / "proc/self/mountinfo", std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return parse(text.str());
}

std::optional<MountEntry> MountInfo::mountHolding(const std::vector<MountEntry>& entries,
                                                  const std::string& absolutePath) {
    const MountEntry* best = nullptr;
    for (const auto& e : entries) {
        const std::string& mp = e.mountPoint;
        if (mp.empty() || mp.front() != '/') continue;
        const bool covers = mp == "/" || absolutePath == mp ||
                            (absolutePath.size() > mp.size() && absolutePath.compare(0, mp.size(), mp) == 0 &&
                             absolutePath[mp.size()] == '/');
        if (!covers) continue;
        // `>=`: a later mount on the same point lies on top of the earlier one.
        if (!best || mp.size() >= best->mountPoint.size()) best = &e;
    }
    if (!best) return std::nullopt;
    return *best;
}

} // namespace pelorin
