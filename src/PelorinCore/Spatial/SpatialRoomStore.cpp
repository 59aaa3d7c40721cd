/*
 * Keeps each room scan as a file in one folder, working through folder descriptors rather than
 * full paths. Saving encodes, opens or makes the folder, sweeps it and swaps the file in; loading
 * reads the file under a size cap and hands the bytes to the decoder. Paths, saves, loads and
 * deletions share one function for the file name, so they agree on its spelling.
 */
#include "PelorinCore/Spatial/SpatialRoomStore.h"

#include "PelorinCore/Spatial/SpatialFolderWrites.h"
#include "PelorinCore/Spatial/SpatialJson.h"
#include "PelorinCore/Spatial/SpatialScanError.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>
#include <fcntl.h>

namespace pelorin {

namespace {

constexpr mode_t roomFolderMode = 0700;
constexpr mode_t roomFileMode = 0600;

std::string fileName(const UUID& roomID) { return roomID.uuidString() + ".json"; }

} // namespace

namespace spatial {

std::string readCappedFile(FileSystem& files, int folder, std::string_view name, std::size_t limit) {
    FileDescriptor file;
    try {
        // Never blocks: a FIFO or a device in the file's place is refused.
        file = openRegularFile(files, folder, name, static_cast<std::int64_t>(limit));
    } catch (const FileSystemError& e) {
        // These three codes mean the entry is the wrong kind or too large, which counts as an
        // invalid scan. Others, such as ENOENT for a missing room, pass through unchanged.
        if (e.code() == EINVAL || e.code() == EISDIR || e.code() == EFBIG) throw SpatialScanError();
        throw;
    }
    const struct stat status = files.status(file);
    // One byte more than the size, so a file that grew since is noticed.
    std::string bytes(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t done = 0;
    // A read may return less than asked, so reading goes on until the end of the file or a full
    // buffer. With a limit of 10 and a file of 10 bytes when opened, the buffer holds 11; if the
    // file has grown, done reaches 11 and it is refused.
    for (;;) {
        const std::size_t got = files.readAt(
            file, std::span(reinterpret_cast<std::uint8_t*>(bytes.data()) + done, bytes.size() - done),
            static_cast<std::int64_t>(done));
        done += got;
        if (got == 0 || done == bytes.size()) break;
    }
    if (done > limit) throw SpatialScanError();
    bytes.resize(done);
    return bytes;
}

} // namespace spatial

SpatialMemoryStore SpatialRoomStore::memories() const {
    return SpatialMemoryStore(*files_, *identifiers_, folder_ / "Memories" / "");
}

std::filesystem::path SpatialRoomStore::file(const UUID& roomID) const { return folder_ / fileName(roomID); }

void SpatialRoomStore::deleteRoom(const UUID& roomID) {
    const auto folder = openFolderIfPresent(*files_, folder_);
    if (!folder) return;
    if (files_->statAt(folder->get(), "Memories")) removeTree(*files_, folder->get(), "Memories/" + roomID.uuidString());
    if (files_->statAt(folder->get(), fileName(roomID))) files_->removeFile(folder->get(), fileName(roomID));
}

void SpatialRoomStore::save(const SpatialRoomScan& scan) {
    // Encoding comes before any disk work, so an invalid scan neither creates the folder nor
    // touches the earlier file.
    const std::string bytes = scan.encoded();
    const FileDescriptor folder = openOrMakeFolder(*files_, folder_, roomFolderMode);
    spatial::sweepAndHoldForWriting(*files_, folder);
    replaceFileAtomically(*files_, *identifiers_, folder.get(), fileName(scan.id),
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), roomFileMode);
}

SpatialRoomScan SpatialRoomStore::load(const UUID& roomID) const {
    // Opens the folder without making it: loading leaves the disk as it was.
    const FileDescriptor folder = files_->openFolder(folder_);
    return SpatialRoomScan::decode(spatial::readCappedFile(*files_, folder.get(), fileName(roomID), spatial::maxFileBytes));
}

} // namespace pelorin
