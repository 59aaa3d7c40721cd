/*
 * Turns the kernel's mount table into entries and finds the one that holds a path. Text flows from
 * `read` or `current` into `parse`, which splits each line and decodes its escaped fields;
 * `mountHolding` then picks from the result. State lives in `current` alone: a map, under one
 * mutex, from system root to an open table and its last parsed entries. Callers receive shared
 * pointers to constant vectors, so a table they still hold survives a later refresh.
 */
#include "Platform/Volumes/MountInfo.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/vfs.h>
#include <unistd.h>

namespace pelorin {

namespace {

// The views point into `line` and last only as long as its text. Runs of spaces give no empty
// fields.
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
    // The whole text has to be a number: for "8x" from_chars stops before the end, and an empty
    // field or an overflow sets the error code.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::string MountInfo::unescape(std::string_view field) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // All three digits must be present; otherwise the backslash is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            // Each digit gives three bits: for \040 that is 0 << 6 | 4 << 3 | 0 = 32, a space.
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

        // Splitting comes before unescaping, so a mount point containing \040 stays one field. The
        // number of optional fields varies, so the lone "-" is searched for from index 6, the
        // first place it can stand.
        const auto fields = splitSpaces(line);
        // id parent major:minor root mountPoint options [optional...] - fsType source superOptions
        size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        // The type and source must follow the dash: with the dash at index 6, a line needs at
        // least nine fields.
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

namespace {

/// The kernel's mount table held open, with what was read from it last.
struct WatchedTable {
    pid_t process = 0; // a forked child opens its own
    int fd = -1;
    std::shared_ptr<const std::vector<MountEntry>> entries;
};

constexpr long kProcSuperMagic = 0x9fa0;

// Rewinds first, because the same descriptor is read again after each change. An interrupted read
// is repeated; another error discards the partial text, so a cut-off table is not parsed.
std::optional<std::string> readWhole(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

} // namespace

std::shared_ptr<const std::vector<MountEntry>> MountInfo::current(const std::filesystem::path& systemRoot) {
    static std::mutex mutex;
    // Never freed: each open table lives as long as the process.
    static std::map<std::string, WatchedTable> watched; // guarded by mutex
    std::lock_guard lock(mutex);
    WatchedTable& table = watched[systemRoot.string()];
    // /proc/self is resolved when the file is opened, so a descriptor inherited through fork still
    // shows the parent's table. The child closes its copy and starts without entries.
    if (table.fd >= 0 && table.process != ::getpid()) {
        ::close(table.fd);
        table = WatchedTable{};
    }
    if (table.fd >= 0 && table.entries) {
        // A zero timeout asks without waiting. Only a result of 0, no event, keeps the old
        // entries; a change or a failed poll leads to a new read.
        pollfd changed{table.fd, POLLPRI, 0};
        if (::poll(&changed, 1, 0) == 0) return table.entries;
    }
    if (table.fd < 0) {
        const int fd = ::open((systemRoot / "proc/self/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        struct statfs kind {};
        if (::fstatfs(fd, &kind) != 0 || kind.f_type != kProcSuperMagic) {
            // Only the kernel's table says when it changed.
            ::close(fd);
            // `table.fd` stays -1 on this path, so the next call opens and checks the file again.
            auto entries = read(systemRoot);
            return entries ? std::make_shared<const std::vector<MountEntry>>(std::move(*entries)) : nullptr;
        }
        table.fd = fd;
        table.process = ::getpid();
    }
    const std::optional<std::string> text = readWhole(table.fd);
    if (!text) {
        // The poll above may have used up the kernel's change notice. Were the old entries kept,
        // the next call could see a quiet poll and return them as current.
        table.entries.reset();
        return nullptr;
    }
    table.entries = std::make_shared<const std::vector<MountEntry>>(parse(*text));
    return table.entries;
}

std::optional<MountEntry> MountInfo::mountHolding(const std::vector<MountEntry>& entries,
                                                  const std::string& absolutePath) {
    const MountEntry* best = nullptr;
    for (const auto& e : entries) {
        const std::string& mp = e.mountPoint;
        if (mp.empty() || mp.front() != '/') continue;
        // The character after the prefix must be a slash: "/data" covers "/data/x" but not
        // "/database", where index 5 holds 'b'.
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
