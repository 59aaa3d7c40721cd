#pragma once
// Where everything lives inside a library copy: the day folders that hold the
// resource files, the hidden folder with the copy's own catalog and thumbnail
// cache, the relative path of every resource file and the path of a sidecar
// beside its resource.
//
// Pure path arithmetic: touches no file and keeps no state. A plain value;
// any thread may use it. The one outside influence is the machine's current
// time zone, used for the day folder of an item without a usable zone.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/TimeZone.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pelorin {

struct AssetRecord;
struct ResourceFile;

class LibraryLayout {
public:
    explicit LibraryLayout(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    /// Folder holding all resource files ("Library").
    std::filesystem::path libraryDirectory() const { return root_ / "Library"; }
    /// Hidden folder of the copy's own data (".pelorin").
    std::filesystem::path metaDirectory() const { return root_ / ".pelorin"; }
    std::filesystem::path catalogURL() const { return metaDirectory() / "catalog.sqlite"; }
    std::filesystem::path thumbnailsDirectory() const { return metaDirectory() / "thumbnails"; }
    /// The day folder of items without a capture date.
    static constexpr std::string_view undatedFolder = "Undated";

    /// "yyyy/yyyy-MM-dd" of `date` in `zone` (the machine's current zone when
    /// none is given), or "Undated" without a date.
    static std::string dayFolder(std::optional<Date> date, const std::optional<TimeZone>& zone);

    /// The root-relative, "/"-separated path of one resource of one item:
    /// "Library/<day folder>/<stem><role suffix>[_<n>]<extension>". `taken`
    /// holds the paths already in use, lower-cased; the first free candidate
    /// (compared lower-cased) is returned. The file name never exceeds 255
    /// bytes: a long stem is shortened at a code-point boundary.
    static std::string relativePath(const ResourceFile& resource, const AssetRecord& asset,
                                    const std::set<std::string>& taken);
    /// The same, with `machineZone` standing for the machine's current zone
    /// (for an item without a zone of its own), so that a caller placing many
    /// items asks the machine once.
    static std::string relativePath(const ResourceFile& resource, const AssetRecord& asset,
                                    const std::set<std::string>& taken, const TimeZone& machineZone);

    /// A file name safe to create: path separators, characters that are
    /// special on common file systems, control and format characters (and
    /// bytes that are not UTF-8) become "_"; outer spaces are trimmed. Never
    /// "", "." or ".." (those become "unnamed"); at most 255 bytes, shortened
    /// at a code-point boundary and keeping a short extension.
    static std::string sanitize(std::string_view name);

    /// The sidecar of a resource path: the path up to its last "." (unless
    /// that is the path's first character), then "." and `extension`.
    static std::string sidecarPath(std::string_view primaryPath, std::string_view extension);

    /// Longest file name most file systems accept, in bytes.
    static constexpr size_t maxNameBytes = 255;

private:
    /// `relativePath` with the machine's zone given, or (null) asked when needed.
    static std::string placedPath(const ResourceFile& resource, const AssetRecord& asset,
                                  const std::set<std::string>& taken, const TimeZone* machineZone);

    std::filesystem::path root_;
};

} // namespace pelorin
