#include "PelorinCore/Spatial/SpatialVerifyLog.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>

namespace pelorin {

namespace {

constexpr mode_t logFolderMode = 0700;
constexpr mode_t logFileMode = 0600;

std::string wholeSecondsText(Date date) {
    const auto seconds = static_cast<std::time_t>(std::floor(date.secondsSince1970));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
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
    const Json parsed = JSONDecoder::parse(text);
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
    std::optional<std::size_t> size;
    if (const auto status = files_->statAt(folder.get(), name); status && S_ISREG(status->st_mode))
        size = static_cast<std::size_t>(status->st_size);

    if (size && *size > 0) {
        const FileDescriptor file = files_->openBeneath(folder.get(), name, O_RDONLY);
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
    FileDescriptor file = files_->openBeneath(folder.get(), name, O_WRONLY | O_APPEND);
    files_->write(file, bytesOf(newLine));
    file.close(); // a failed close is not reported
}

std::vector<SpatialVerifyEvent> SpatialVerifyLog::read() const {
    const auto folder = openFolderIfPresent(*files_, file_.parent_path().empty() ? "." : file_.parent_path());
    if (!folder) return {};
    std::string bytes;
    try {
        const FileDescriptor file = files_->openBeneath(folder->get(), file_.filename().string(), O_RDONLY);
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
