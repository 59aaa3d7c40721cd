#pragma once
// Builds small photo libraries on disk for the folder library's tests:
// copies of a tiny JPEG or HEIC with EXIF and XMP written by exiv2.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

struct PhotoMetadata {
    std::optional<std::string> dateTimeOriginal; // "2024:05:01 10:00:00"
    std::optional<std::string> offsetTimeOriginal; // "+02:00"
    std::optional<std::string> mainDateTime; // Exif.Image.DateTime, "2024:05:01 10:00:00"
    std::optional<std::pair<double, double>> gps; // latitude, longitude (positive = N/E)
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
    std::vector<std::string> people;
};

/// Writes a 16×12 JPEG at `path` (folders created) with the metadata.
void writeJPEG(const std::filesystem::path& path, const PhotoMetadata& metadata = {});
/// Writes a 16×12 HEIC without metadata.
void writeHEIC(const std::filesystem::path& path);
/// Writes an XMP sidecar with the metadata (dates as XMP exif:DateTimeOriginal).
void writeXMPSidecar(const std::filesystem::path& path, const PhotoMetadata& metadata);
/// Writes `bytes` at `path`, creating folders.
void writeFile(const std::filesystem::path& path, const std::string& bytes);

} // namespace pelorin::test
