/*
 * Stores a single draft as one file in one folder and always replaces that file as a whole. A save
 * opens or makes the folder, marks it, sweeps and locks it, and only then writes; the folder
 * descriptor carries the lock, so it has to stay open until the write is done. Retiring builds on
 * loading, because the stored identifier must be compared before anything is removed.
 */
#include "PelorinCore/Spatial/SpatialDraftStore.h"

#include "PelorinCore/Spatial/SpatialFolderWrites.h"
#include "PelorinCore/Spatial/SpatialJson.h"
#include "PelorinCore/Spatial/SpatialRoomStore.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>

namespace pelorin {

namespace {

constexpr mode_t draftFolderMode = 0700;
constexpr mode_t draftFileMode = 0600;

void excludeFromBackup(FileSystem& files, const FileDescriptor& folder) {
    try {
        files.setExtendedAttribute(folder, SpatialDraftStore::backupAttribute, "false");
    } catch (const FileSystemError& e) {
        // Keeping the draft matters more than the mark.
        if (e.code() != ENOTSUP) throw;
    }
}

} // namespace

void SpatialDraftStore::save(const SpatialScanDraft& draft) {
    // Encoded before the folder is opened, so a draft that fails to encode throws without making
    // or changing anything on disk.
    const std::string bytes = draft.encoded();
    const FileDescriptor folder = openOrMakeFolder(*files_, directory_, draftFolderMode);
    excludeFromBackup(*files_, folder);
    spatial::sweepAndHoldForWriting(*files_, folder);
    replaceFileAtomically(*files_, *identifiers_, folder.get(), fileName,
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), draftFileMode);
}

std::optional<SpatialScanDraft> SpatialDraftStore::load() const {
    const auto folder = openFolderIfPresent(*files_, directory_);
    if (!folder) return std::nullopt;
    std::string bytes;
    try {
        bytes = spatial::readCappedFile(*files_, folder->get(), fileName, spatial::maxFileBytes);
    } catch (const FileSystemError& e) {
        // The folder can exist without a draft, for instance after retire(), so this counts as
        // "none" just like a missing folder.
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
    return SpatialScanDraft::decode(bytes);
}

void SpatialDraftStore::retire(const UUID& expectedID) {
    const auto draft = load();
    // No stored draft is not an error, so retiring the same scan twice does nothing the second
    // time.
    if (!draft || draft->id != expectedID) return;
    const FileDescriptor folder = files_->openFolder(directory_);
    files_->removeFile(folder.get(), fileName);
}

} // namespace pelorin
