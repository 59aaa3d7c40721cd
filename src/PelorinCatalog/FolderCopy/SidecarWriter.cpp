/*
 * Puts a record's JSON and XMP texts beside its primary file. The write call checks the primary
 * path and both derived paths, opens their folder once, and asks who owns the JSON already there
 * before it changes anything. Every later step works by name relative to that one folder
 * descriptor. The XMP has no owner check of its own: the JSON's id decides for the pair.
 */
#include "PelorinCatalog/FolderCopy/SidecarWriter.h"

#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"
#include "PelorinCore/Layout/Sidecar.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <sys/stat.h>

namespace pelorin {

namespace {

/// The folder part and the name part of a relative path.
std::pair<std::string, std::string> splitSidecarPath(const std::string& path) {
    // "a/b/x.json" gives "a/b" and "x.json"; a path without a slash gives an empty folder part,
    // which the caller must take as the root itself.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

/// Sidecars larger than this are not ours: nothing we write comes near it.
constexpr std::size_t kMaxSidecarBytes = 16 * 1024 * 1024;

/// The "id" of the JSON sidecar at `name` in `folder`, when one is there and
/// names an item; nothing when there is no file or no readable id.
std::optional<std::string> sidecarOwner(FileSystem& files, int folder, const std::string& name) {
    const auto st = files.statAt(folder, name);
    if (!st) return std::nullopt;
    // Throws instead of returning no owner, because no owner lets the caller replace what is
    // there. The size limit also bounds the buffer allocated below.
    if (!S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > kMaxSidecarBytes)
        throw FileSystemError("replace sidecar", name, EEXIST);
    const FileDescriptor file = files.openBeneath(folder, name, O_RDONLY);
    std::string text(static_cast<std::size_t>(st->st_size), '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const std::size_t n = files.read(
            file, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text.data()) + filled, text.size() - filled));
        // The file can shrink after its size was taken. Cutting the text to what was read drops
        // the leftover zero bytes, which would make the parse fail and hide the owner.
        if (n == 0) break;
        filled += n;
    }
    text.resize(filled);
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // counts as no owner.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto id = parsed.find("id");
    if (id == parsed.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

} // namespace

void SidecarWriter::write(const AssetRecord& record) const {
    const std::optional<ResourceFile> primary = record.primaryResource();
    if (!primary || !primary->relativePath) return;
    if (!FolderCopyEngine::isSafeCatalogPath(*primary->relativePath)) throw UnsafeCatalogPathError(record.id);
    const std::string jsonPath = LibraryLayout::sidecarPath(*primary->relativePath, "json");
    const std::string xmpPath = LibraryLayout::sidecarPath(*primary->relativePath, "xmp");
    if (!FolderCopyEngine::isSafeCatalogPath(jsonPath) || !FolderCopyEngine::isSafeCatalogPath(xmpPath))
        throw UnsafeCatalogPathError(record.id);
    const FileDescriptor root = files_.openFolder(layout_.root());
    const auto [parent, jsonName] = splitSidecarPath(jsonPath);
    // Only the name is kept: the XMP is written into the folder opened for the JSON, so both paths
    // must share one parent.
    const std::string xmpName = splitSidecarPath(xmpPath).second;
    const FileDescriptor folder =
        parent.empty() ? files_.duplicate(root) : files_.openBeneath(root.get(), parent, O_RDONLY | O_DIRECTORY);
    // Never replace the sidecar of another item, whatever put it there.
    if (const auto owner = sidecarOwner(files_, folder.get(), jsonName); owner && *owner != record.id)
        throw FileSystemError("replace sidecar", jsonPath, EEXIST);
    const auto replace = [&](const std::string& name, const std::string& text) {
        const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
        if (durability_ == Durability::synced) {
            replaceFileAtomically(files_, identifiers_, folder.get(), name, bytes, 0644);
            return;
        }
        FileDescriptor opened;
        const std::string temporary = writeTemporaryFile(
            files_, identifiers_, folder.get(), name, [&](const FileDescriptor& file) { files_.write(file, bytes); },
            opened);
        try {
            files_.setMode(opened, 0644);
            // Closed before the rename, so that an error reported only on closing still leaves the
            // old sidecar in place.
            if (const int error = opened.close(); error != 0) throw FileSystemError("close", temporary, error);
            files_.renameReplacing(folder.get(), temporary, name);
        } catch (...) {
            // A failed removal is swallowed here so that the caller gets the original error.
            try {
                files_.removeFile(folder.get(), temporary);
            } catch (const FileSystemError&) {
                // Its temporary name marks it for the next run's sweep.
            }
            throw;
        }
    };
    replace(jsonName, Sidecar::json(record));
    // Built only after the JSON is in place, so a failure here leaves the new JSON beside the old
    // XMP.
    replace(xmpName, Sidecar::xmp(record));
}

} // namespace pelorin
