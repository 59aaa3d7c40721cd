/*
 * Keeps media files in a tree of room and view folders that serves as its own index. Room and view
 * strings become path parts only after the identifier check, which lets neither separators nor
 * dots through. Adding finishes its checks of source and identifiers before it creates a folder,
 * then sweeps, locks and publishes under a fresh name; removing works back from an item's path to
 * the same parts and checks them again. Both act through descriptors of folders already opened, so
 * later steps stay tied to those folders.
 */
#include "PelorinCore/Spatial/SpatialMemoryStore.h"

#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Spatial/SpatialFolderWrites.h"
#include "PelorinCore/Spatial/SpatialScanError.h"
#include "PelorinCore/Spatial/SpatialTextOrder.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/ReadBuffer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace pelorin {

namespace {

constexpr mode_t memoryFolderMode = 0700;
constexpr std::array imageExtensions{std::string_view("jpg"), std::string_view("jpeg"), std::string_view("heic"),
                                     std::string_view("png")};
constexpr std::array videoExtensions{std::string_view("mov"), std::string_view("mp4"), std::string_view("m4v")};

// Gives the text after the last dot, or nothing when there is no dot or the name ends in one:
// "IMG.JPG" gives "jpg". Only ASCII letters are folded, so the result does not depend on the
// locale.
std::string lowercasedExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    std::string extension(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return extension;
}

bool isMediaExtension(std::string_view extension) {
    return SpatialMemoryStore::isImageExtension(extension) || SpatialMemoryStore::isVideoExtension(extension);
}

/// "%013.0f" of the milliseconds since 1970: zero-padded, so names sort by date.
std::string timePrefix(Date date) {
    char text[64];
    // A time of 1.5 seconds gives "0000000001500". For an extreme date snprintf cuts the text off
    // at the buffer's end rather than overrunning it.
    std::snprintf(text, sizeof text, "%013.0f", date.secondsSince1970 * 1000.0);
    return text;
}

/// Copies the open source into the new file in blocks.
void copyInto(FileSystem& files, const FileDescriptor& source, const FileDescriptor& target) {
    ReadBuffer block(files.status(source).st_size, std::size_t{1} << 20);
    std::int64_t offset = 0;
    // Reads until nothing more comes instead of relying on the size measured above, and moves on
    // by what was actually read, so short reads leave no gaps.
    for (;;) {
        const std::size_t got = files.readAt(source, block.span(), offset);
        if (got == 0) return;
        files.write(target, std::span(block.data(), got));
        offset += static_cast<std::int64_t>(got);
    }
}

/// The root as a plain path without "." and ".." and a trailing separator.
std::filesystem::path standardised(const std::filesystem::path& path) {
    // Normalising keeps a trailing separator as an empty file name, so "/a/b/" is cut to "/a/b" in
    // the next step, while a bare "/" is left alone. This is done on the text only; links are not
    // resolved.
    std::filesystem::path normal = path.lexically_normal();
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return normal;
}

} // namespace

bool SpatialMemoryItem::isVideo() const {
    return SpatialMemoryStore::isVideoExtension(lowercasedExtension(url_.filename().string()));
}

// Compares exactly, so the caller must lowercase first: "JPG" is not found.
bool SpatialMemoryStore::isImageExtension(std::string_view lowercased) {
    return std::find(imageExtensions.begin(), imageExtensions.end(), lowercased) != imageExtensions.end();
}

bool SpatialMemoryStore::isVideoExtension(std::string_view lowercased) {
    return std::find(videoExtensions.begin(), videoExtensions.end(), lowercased) != videoExtensions.end();
}

bool SpatialMemoryStore::isValidIdentifier(std::string_view identifier) {
    if (identifier.empty()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(identifier.data());
    const auto length = static_cast<int32_t>(identifier.size());
    // U8_NEXT moves i past one whole code point and gives a negative c for malformed UTF-8, which
    // is refused. Marks are accepted so that letters written with separate accents pass. A slash,
    // dot, space or underscore is in none of the accepted classes, so neither ".." nor a nested
    // path gets through.
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        if (c == '-') continue;
        const auto mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) == 0) return false;
    }
    return true;
}

std::vector<SpatialMemoryItem> SpatialMemoryStore::items(std::string_view room, std::string_view view) const {
    if (!isValidIdentifier(room) || !isValidIdentifier(view)) return {};
    std::vector<std::string> names;
    try {
        const auto rootFolder = openFolderIfPresent(*files_, root_);
        if (!rootFolder) return {};
        const FileDescriptor folder =
            files_->openBeneath(rootFolder->get(), std::string(room) + "/" + std::string(view), O_RDONLY | O_DIRECTORY);
        for (DirectoryEntry& entry : files_->list(folder.get())) {
            if (entry.name.starts_with('.') || !isMediaExtension(lowercasedExtension(entry.name))) continue;
            names.push_back(std::move(entry.name));
        }
    } catch (const FileSystemError&) {
        // A failure partway through the listing also ends here, so the caller gets an empty list
        // and never a partial one.
        return {};
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return spatialTextLess(a, b); });
    // Built from the root as it was given, which may hold "." parts or a trailing separator;
    // remove() therefore normalises both paths before comparing them.
    const std::filesystem::path folder = root_ / std::string(room) / std::string(view);
    std::vector<SpatialMemoryItem> result;
    result.reserve(names.size());
    for (const std::string& name : names) result.push_back(SpatialMemoryItem(folder / name));
    return result;
}

SpatialMemoryItem SpatialMemoryStore::add(const std::filesystem::path& source, std::string_view room,
                                          std::string_view view, Date date) {
    const std::string extension = lowercasedExtension(source.filename().string());
    if (!isMediaExtension(extension)) throw SpatialScanError();
    // A bare file name has an empty parent path, which stands for the current folder.
    const FileDescriptor sourceFolder = files_->openFolder(source.parent_path().empty() ? "." : source.parent_path());
    FileDescriptor sourceFile;
    try {
        // Never blocks: a FIFO named like a photo is refused, not waited on.
        sourceFile = openRegularFile(*files_, sourceFolder.get(), source.filename().string(), maxItemBytes);
    } catch (const FileSystemError& e) {
        // These codes mean that the source itself is unfit, such as a folder or a file above
        // maxItemBytes; other errors are real file system failures and pass through unchanged.
        if (e.code() == EINVAL || e.code() == EISDIR || e.code() == EFBIG) throw SpatialScanError();
        throw;
    }
    // Measured on the open descriptor, so it describes the very file that will be copied, even if
    // the name now leads to another one.
    if (files_->status(sourceFile).st_size <= 0) throw SpatialScanError();
    // Nothing has been created up to this point, so a refused call leaves no empty folders behind.
    if (!isValidIdentifier(room) || !isValidIdentifier(view)) throw SpatialScanError();

    const std::string viewPath = std::string(room) + "/" + std::string(view);
    const FileDescriptor rootFolder = openOrMakeFolder(*files_, root_, memoryFolderMode);
    makeFolders(*files_, rootFolder.get(), viewPath, memoryFolderMode);
    const FileDescriptor viewFolder = files_->openBeneath(rootFolder.get(), viewPath, O_RDONLY | O_DIRECTORY);
    // Has to come before the temporary file exists. From here viewFolder carries the shared lock
    // that keeps another add's sweep from deleting that file, until the descriptor closes when
    // this function ends.
    spatial::sweepAndHoldForWriting(*files_, viewFolder);
    // The UUID keeps two memories of the same millisecond apart.
    const std::string name =
        timePrefix(date) + "-" + UUID::newFrom(*identifiers_).uuidString() + "." + extension;
    publishNewFile(*files_, *identifiers_, viewFolder.get(), name,
                   [&](const FileDescriptor& file) { copyInto(*files_, sourceFile, file); });
    return SpatialMemoryItem(root_ / std::string(room) / std::string(view) / name);
}

void SpatialMemoryStore::remove(const SpatialMemoryItem& item) {
    const std::filesystem::path root = standardised(root_);
    // With root "/r/", the item "/r/./a/b/x.jpg" becomes "a/b/x.jpg" and passes the check below.
    // "/r/../s/x.jpg" becomes "../s/x.jpg", which also has three parts but fails because ".." is
    // not a valid identifier.
    const std::filesystem::path relative = standardised(item.url()).lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    if (parts.size() != 3 || !isValidIdentifier(parts[0]) || !isValidIdentifier(parts[1]) || parts[2].empty() ||
        parts[2] == "." || parts[2] == "..")
        throw SpatialScanError();
    const FileDescriptor rootFolder = files_->openFolder(root);
    FileDescriptor viewFolder;
    try {
        viewFolder = files_->openBeneath(rootFolder.get(), parts[0] + "/" + parts[1], O_RDONLY | O_DIRECTORY);
    } catch (const FileSystemError& e) {
        // A room or view folder that is a link leads out of the tree.
        if (e.code() == ELOOP || e.code() == ENOTDIR) throw SpatialScanError();
        throw;
    }
    const auto status = files_->statAt(viewFolder.get(), parts[2]);
    // A missing entry comes back as no value, so the error is made here; callers can thus tell an
    // item already gone from one that is refused.
    if (!status) throw FileSystemError("remove", item.url().string(), ENOENT);
    if (!S_ISREG(status->st_mode)) throw SpatialScanError();
    files_->removeFile(viewFolder.get(), parts[2]);
}

} // namespace pelorin
