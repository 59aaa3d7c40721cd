/*
 * Fills an asset record with what the vision services find in its large thumbnail. `analyze` first
 * checks that the record has a stored display file, then reads the thumbnail into memory, decodes
 * it once and gives that one bitmap to both the observation requests and the perceptual hash.
 * `applyObservations` turns the observations into record fields and touches neither files nor the
 * vision service.
 */
#include "PelorinCatalog/Analysis/ItemAnalysis.h"

#include "PelorinCatalog/Analysis/AnalysisEngine.h"
#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinMedia/Vision/VisionServices.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FileSystemError.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pelorin {

namespace {

/// The whole thumbnail file, reached without following a link at its name.
std::vector<std::uint8_t> readThumbnail(FileSystem& files, const std::filesystem::path& path) {
    const FileDescriptor folder = files.openFolder(path.parent_path());
    const FileDescriptor file = files.openBeneath(folder.get(), path.filename().string(), O_RDONLY);
    const struct stat st = files.status(file);
    // Type and size are taken from the open descriptor, so they belong to the very file that is
    // read below.
    if (!S_ISREG(st.st_mode)) throw FileSystemError("read thumbnail", path.string(), EINVAL);
    if (st.st_size > AnalysisEngine::maxThumbnailBytes) throw FileSystemError("read thumbnail", path.string(), EFBIG);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const std::size_t n = files.read(file, std::span<std::uint8_t>(bytes).subspan(filled));
        // A file that shrank after its size was taken ends here, and the buffer is cut to what
        // arrived. Bytes added since then are not read.
        if (n == 0) break;
        filled += n;
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace

bool ItemAnalysis::analyze(AssetRecord& record, ThumbnailProvider& thumbnails, FileSystem& files,
                           VisionAnalyzer& vision, bool folderCopy) {
    const std::optional<ResourceFile> display = record.displayResource();
    if (!display || !(folderCopy ? display->relativePath.has_value() : display->sha256.has_value())) return false;
    const std::filesystem::path thumbnail = thumbnails.thumbnail(record, ThumbnailSize::large);
    const std::optional<RasterImage> bitmap = vision.decode(readThumbnail(files, thumbnail));
    if (!bitmap) return false;
    // The record is first changed here, after decoding and `perform` have returned, so a throw
    // from either leaves it as it was.
    applyObservations(record, vision.perform(*bitmap));
    record.perceptualHash = vision.perceptualHash(*bitmap);
    return true;
}

void ItemAnalysis::applyObservations(AssetRecord& record, const VisionObservations& seen) {
    std::string text;
    bool anyLine = false;
    for (const std::string& line : seen.textLines) {
        if (line.empty()) continue;
        if (anyLine) text += '\n';
        text += line;
        anyLine = true;
    }
    record.ocrText = anyLine ? std::optional(std::move(text)) : std::nullopt;

    record.labels.clear();
    for (const Classification& c : seen.classifications) {
        if (record.labels.size() == AnalysisEngine::maxLabels) break;
        // The negated comparison also drops a NaN confidence. Dropped entries do not count towards
        // `maxLabels`.
        if (!(c.confidence > AnalysisEngine::labelThreshold)) continue;
        std::string label = c.identifier;
        std::replace(label.begin(), label.end(), '_', ' ');
        record.labels.push_back(std::move(label));
    }
    // This comes after the limit was applied, so a record that already has `maxLabels` labels can
    // end with one more.
    if (seen.faceCount > 0 && std::find(record.labels.begin(), record.labels.end(), "people") == record.labels.end())
        record.labels.emplace_back("people");
}

} // namespace pelorin
