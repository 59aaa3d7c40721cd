/*
 * Both public functions go through createNewFile, which opens the destination folder, refuses a
 * taken name, runs a preparation step and then lets downloadToNewFile call back for the bytes. A
 * copy opens its source in the preparation step, so a taken target is reported before the source
 * is touched. File-layer failures become FileReadError or FileWriteError where they arise, which
 * tells the caller which side failed.
 */
#include "PelorinCore/Layout/NoReplaceFileWrite.h"

#include "PelorinCore/Foundation/Cancellation.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

namespace pelorin {

namespace {

constexpr std::size_t copyBlockBytes = 1 << 20;

// A bare name such as "photo.jpg" has an empty parent path, so the current folder is named
// explicitly.
std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

/// Runs `step` and reports a file-layer failure as the error of `side`.
template <typename Side, typename Step>
auto as(Step&& step) {
    // Errors that already carry a side pass through unchanged. The fill callback runs inside the
    // FileWriteError wrapper of createNewFile, so without these handlers a failed source read
    // would surface as a write error.
    try {
        return step();
    } catch (const FileReadError&) {
        throw;
    } catch (const FileWriteError&) {
        throw;
    } catch (const FileSystemError& e) {
        throw Side(e);
    }
}

/// Publishes `destination` through a ".partial" temporary file filled by
/// `fill`, after checking that the name is free.
void createNewFile(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& destination,
                   const std::function<void()>& beforeFill, const FillFile& fill) {
    const FileDescriptor folder = as<FileWriteError>([&] { return files.openFolder(folderOf(destination)); });
    const std::string name = destination.filename().string();
    as<FileWriteError>([&] {
        if (files.statAt(folder.get(), name)) throw FileSystemError("create", destination.string(), EEXIST);
    });
    beforeFill();
    as<FileWriteError>([&] { downloadToNewFile(files, identifiers, folder.get(), name, 0600, fill); });
}

} // namespace

void writeNewFile(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& destination,
                  std::span<const std::uint8_t> bytes) {
    createNewFile(files, identifiers, destination, [] {}, [&](const FileDescriptor& out) { files.write(out, bytes); });
}

void copyToNewFile(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& source,
                   const std::filesystem::path& destination, std::stop_token stop, std::int64_t maxBytes) {
    // Declared out here because the first callback opens it and the second reads from it.
    FileDescriptor in;
    createNewFile(
        files, identifiers, destination,
        [&] {
            throwIfCancelled(stop);
            in = as<FileReadError>([&] {
                const FileDescriptor folder = files.openFolder(folderOf(source));
                return openRegularFile(files, folder.get(), source.filename().string(), maxBytes);
            });
        },
        [&](const FileDescriptor& out) {
            std::vector<std::uint8_t> block(copyBlockBytes);
            std::int64_t copied = 0;
            while (true) {
                throwIfCancelled(stop);
                const std::size_t n = as<FileReadError>([&] { return files.read(in, block); });
                if (n == 0) return;
                // A file that grows while it is copied is held to the same limit.
                copied += static_cast<std::int64_t>(n);
                // Checked before the write, so no block that crosses the limit reaches the new
                // file.
                if (copied > maxBytes) throw FileReadError(FileSystemError("read", source.string(), EFBIG));
                throwIfCancelled(stop);
                as<FileWriteError>([&] { files.write(out, std::span(block.data(), n)); });
                // A partly filled block ends the copy; a source of exactly 1 MiB takes a second
                // read, which returns 0.
                if (n < block.size()) return;
            }
        });
}

} // namespace pelorin
