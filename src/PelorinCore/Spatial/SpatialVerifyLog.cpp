#include "PelorinCore/Spatial/SpatialVerifyLog.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Spatial/SpatialFolderWrites.h"
#include "PelorinCore/Spatial/SpatialJson.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>

namespace pelorin {

namespace {

constexpr mode_t logFolderMode = 0700;
constexpr mode_t logFileMode = 0600;

/// The whole seconds of 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the
/// range the four-digit years of RFC 3339 can write and read back.
constexpr double firstWritableSecond = -62'135'596'800;
constexpr double lastWritableSecond = 253'402'300'799;

std::string wholeSecondsText(Date date) {
    const double seconds = std::floor(date.secondsSince1970);
    // Also false for NaN: nothing outside the range reaches the integer
    // conversion, and no line is written that `read` could not take back.
    if (!(seconds >= firstWritableSecond && seconds <= lastWritableSecond))
        throw EncodingError("at", "The date is outside the years 1 to 9999 that the log can hold.");
    const Date::UTCFields parts = Date::utcFields(static_cast<int64_t>(seconds));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", parts.year, parts.month, parts.day,
                  parts.hour, parts.minute, parts.second);
    return text;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string readAll(FileSystem& files, const FileDescriptor& file) {
    std::string bytes;
    std::vector<std::uint8_t> block(64 * 1024);
    std::int64_t offset = 0;
    for (;;) {
        const std::size_t got = files.readAt(file, block, offset);
        if (got == 0) return bytes;
        bytes.append(reinterpret_cast<const char*>(block.data()), got);
        offset += static_cast<std::int64_t>(got);
    }
}

SpatialVerifyEvent decodeEvent(std::string_view text) {
    const Json parsed = JSONDecoder::parse(text, spatial::maxFileValues);
    const JsonReader in(parsed);
    in.requireObject();
    const JsonReader at = in.requiredMember("at");
    const std::string atText = at.as<std::string>();
    auto date = Date::parseISO8601(atText, false);
    if (!date) date = Date::parseISO8601(atText, true);
    if (!date) at.corrupted("Expected date string to be ISO8601-formatted.");
    return {*date, in.required<std::string>("roomID"), in.required<std::string>("stage"),
            in.required<std::string>("detail")};
}

} // namespace

std::string SpatialVerifyLog::line(const SpatialVerifyEvent& event) {
    Json out = Json::object();
    out["at"] = wholeSecondsText(event.at);
    out["roomID"] = event.roomID;
    out["stage"] = event.stage;
    out["detail"] = event.detail;
    return out.dump() + "\n";
}

void SpatialVerifyLog::append(const SpatialVerifyEvent& event) {
    const std::string newLine = line(event);
    const std::string name = file_.filename().string();
    const FileDescriptor folder =
        openOrMakeFolder(*files_, file_.parent_path().empty() ? "." : file_.parent_path(), logFolderMode);
    spatial::sweepAndHoldForWriting(*files_, folder);
    std::optional<std::size_t> size;
    if (const auto status = files_->statAt(folder.get(), name)) {
        // A FIFO in the log's place would block the open for writing.
        if (!S_ISREG(status->st_mode)) throw FileSystemError("append", file_.string(), EINVAL);
        size = static_cast<std::size_t>(status->st_size);
    }

    if (size && *size > 0) {
        const FileDescriptor file = openRegularFile(*files_, folder.get(), name, std::numeric_limits<std::int64_t>::max());
        std::uint8_t last = 0;
        const bool torn = files_->readAt(file, std::span(&last, 1), static_cast<std::int64_t>(*size - 1)) == 1 &&
                          last != '\n';
        if (torn || *size + newLine.size() > maxBytes) {
            std::string kept = readAll(*files_, file);
            // An interrupted append leaves a piece without its line feed.
            const std::size_t lastFeed = kept.rfind('\n');
            kept.resize(lastFeed == std::string::npos ? 0 : lastFeed + 1);
            if (kept.size() + newLine.size() > maxBytes) {
                kept.erase(0, kept.size() > maxBytes / 2 ? kept.size() - maxBytes / 2 : 0);
                if (const std::size_t feed = kept.find('\n'); feed != std::string::npos) kept.erase(0, feed + 1);
            }
            replaceFileAtomically(*files_, *identifiers_, folder.get(), name, bytesOf(kept), logFileMode);
        }
    }
    if (!size) {
        try {
            publishNewFile(*files_, *identifiers_, folder.get(), name, bytesOf(newLine));
            return;
        } catch (const FileSystemError& e) {
            if (e.code() != EEXIST) throw; // another writer made it first: append to theirs
        }
    }
    // Non-blocking, and checked once open: a FIFO swapped in since the stat
    // is refused rather than waited on.
    FileDescriptor file = files_->openBeneath(folder.get(), name, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (!S_ISREG(files_->status(file).st_mode)) throw FileSystemError("append", file_.string(), EINVAL);
    files_->write(file, bytesOf(newLine));
    file.close(); // a failed close is not reported
}

std::vector<SpatialVerifyEvent> SpatialVerifyLog::read() const {
    const auto folder = openFolderIfPresent(*files_, file_.parent_path().empty() ? "." : file_.parent_path());
    if (!folder) return {};
    std::string bytes;
    try {
        // Never blocks on a FIFO; a log is never near 64 MiB, and reading
        // more than that whole is not worth the memory.
        const FileDescriptor file = openRegularFile(*files_, folder->get(), file_.filename().string(),
                                                    static_cast<std::int64_t>(spatial::maxFileBytes));
        bytes = readAll(*files_, file);
    } catch (const FileSystemError& e) {
        if (e.code() == ENOENT) return {};
        throw;
    }
    std::vector<SpatialVerifyEvent> events;
    std::size_t start = 0;
    for (std::size_t feed; (feed = bytes.find('\n', start)) != std::string::npos; start = feed + 1) {
        if (feed > start) events.push_back(decodeEvent(std::string_view(bytes).substr(start, feed - start)));
    }
    // What follows the last line feed is a torn append, not an event.
    return events;
}

} // namespace pelorin
