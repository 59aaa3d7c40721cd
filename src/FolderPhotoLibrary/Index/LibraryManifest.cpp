/*
 * Turns the library's JSON into plain values, checking the type of what it reads.
 * `LibraryManifest::parse` takes text that was already read and hands each well-formed section to
 * its own parser, which skips entries of the wrong shape. `RestoreRecord::read` opens its file
 * itself through `readSmallFile`, and is stricter in places: some malformed fields discard the
 * whole record instead of just themselves.
 */
#include "FolderPhotoLibrary/Index/LibraryManifest.h"

#include "FolderPhotoLibrary/Library/FolderFiles.h"
#include "Platform/Files/FileSystemError.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin {

namespace {

// 16 MiB, or 16777216 bytes; a file of exactly this size is still read.
constexpr size_t kMaxJsonBytes = 16 << 20;

std::optional<nlohmann::json> parseJson(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // The `false` turns exceptions off: malformed text comes back as a discarded value, which is
    // then treated like absent text.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::vector<std::string> stringList(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    // The `contains` test must come first, since `[]` on a const JSON object requires the key to
    // exist.
    if (!j.is_object() || !j.contains(key) || !j[key].is_array()) return out;
    for (const auto& v : j[key])
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// A field of the wrong type stays unset, which differs from an explicit false. A `sourceType` of
// -1 or 1.5 is ignored too, as only unsigned integers pass.
void parseFlags(const nlohmann::json& items, LibraryManifest& m) {
    for (const auto& [path, v] : items.items()) {
        if (!v.is_object()) continue;
        LibraryManifest::Flags f;
        if (v.contains("favorite") && v["favorite"].is_boolean()) f.favorite = v["favorite"].get<bool>();
        if (v.contains("hidden") && v["hidden"].is_boolean()) f.hidden = v["hidden"].get<bool>();
        if (v.contains("sourceType") && v["sourceType"].is_number_unsigned())
            f.sourceType = v["sourceType"].get<uint64_t>();
        m.flags[path] = f;
    }
}

// "files" is handled first because it sets the selection to 0; the picks then add their bits to
// what is there. A file in both pick lists gets both bits, and one named only as a pick still
// joins the burst. If several bursts name a file, the last one gives the ID.
void parseBursts(const nlohmann::json& bursts, LibraryManifest& m) {
    for (const auto& b : bursts) {
        if (!b.is_object() || !b.contains("id") || !b["id"].is_string()) continue;
        const std::string id = b["id"].get<std::string>();
        for (const auto& f : stringList(b, "files")) m.bursts[f] = LibraryManifest::BurstRef{id, 0};
        for (const auto& f : stringList(b, "autoPicks"))
            m.bursts[f] = LibraryManifest::BurstRef{id, m.bursts[f].selection | photos::BurstSelectionType::autoPick};
        for (const auto& f : stringList(b, "userPicks"))
            m.bursts[f] = LibraryManifest::BurstRef{id, m.bursts[f].selection | photos::BurstSelectionType::userPick};
    }
}

// The path is the folders followed by the title: folders ["Trips"] and title "Rome" give {"Trips",
// "Rome"}. An album without files still enters `albumOrder`.
void parseAlbums(const nlohmann::json& albums, LibraryManifest& m) {
    for (const auto& a : albums) {
        if (!a.is_object() || !a.contains("title") || !a["title"].is_string()) continue;
        AlbumPath path = stringList(a, "folders");
        path.push_back(a["title"].get<std::string>());
        m.albumOrder.push_back(path);
        for (const auto& f : stringList(a, "files")) m.albums[f].push_back(path);
    }
}

} // namespace

std::optional<std::string> readSmallFile(FileSystem& files, int rootFd, const std::string& relative) {
    FileDescriptor fd;
    try {
        // With O_NONBLOCK, opening a named pipe returns at once instead of waiting for a writer;
        // the regular-file test below then turns it away.
        fd = files.openBeneath(rootFd, relative, O_RDONLY | O_NONBLOCK);
    } catch (const FileSystemError& e) {
        if (e.code() == ENOENT || e.code() == ENOTDIR || e.code() == ELOOP) return std::nullopt;
        throw;
    }
    const struct stat st = files.status(fd);
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxJsonBytes) return std::nullopt;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    // The file may have shrunk since its size was taken, so the text is cut to the bytes really
    // read.
    text.resize(files.read(fd, std::span(reinterpret_cast<uint8_t*>(text.data()), text.size())));
    return text;
}

LibraryManifest LibraryManifest::parse(const std::optional<std::string>& text) {
    LibraryManifest m;
    const auto j = parseJson(text);
    if (!j || !j->is_object()) return m;
    if (j->contains("items") && (*j)["items"].is_object()) parseFlags((*j)["items"], m);
    if (j->contains("bursts") && (*j)["bursts"].is_array()) parseBursts((*j)["bursts"], m);
    if (j->contains("albums") && (*j)["albums"].is_array()) parseAlbums((*j)["albums"], m);
    return m;
}

std::optional<RestoreRecord> RestoreRecord::read(FileSystem& files, int rootFd, const std::string& relative) {
    const auto j = parseJson(readSmallFile(files, rootFd, relative));
    if (!j || !j->is_object()) return std::nullopt;
    RestoreRecord r;
    try {
        if (j->contains("id") && (*j)["id"].is_string()) r.id = (*j)["id"].get<std::string>();
        if (j->contains("creationDate") && (*j)["creationDate"].is_number())
            r.creationDate = (*j)["creationDate"].get<double>();
        if (j->contains("location") && (*j)["location"].is_object()) {
            const auto& l = (*j)["location"];
            // `at` and `get` throw when a coordinate is missing or not a number, so half a
            // location discards the record. A bad altitude is merely left out.
            r.location = MediaFacts::Location{l.at("latitude").get<double>(), l.at("longitude").get<double>(),
                                              std::nullopt};
            if (l.contains("altitude") && l["altitude"].is_number()) r.location->altitude = l["altitude"].get<double>();
        }
        // A missing key gives false, but a value that is not a boolean throws and the record is
        // dropped.
        r.favorite = j->value("favorite", false);
        r.hidden = j->value("hidden", false);
        if (j->contains("albums") && (*j)["albums"].is_array())
            for (const auto& a : (*j)["albums"])
                if (a.is_array()) r.albums.push_back(a.get<AlbumPath>());
        if (j->contains("creationKey") && (*j)["creationKey"].is_string())
            r.creationKey = (*j)["creationKey"].get<std::string>();
        if (j->contains("names") && (*j)["names"].is_object())
            for (const auto& [k, v] : (*j)["names"].items())
                if (v.is_string()) r.names[k] = v.get<std::string>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return r;
}

} // namespace pelorin
