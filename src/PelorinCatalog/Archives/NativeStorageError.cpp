#include "PelorinCatalog/Archives/NativeStorageError.h"

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"

#include "PelorinCore/Foundation/Error.h"
#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string_view>

namespace pelorin {

namespace {

bool carriesPayload(NativeStorageError::Code code) {
    return static_cast<int>(code) <= static_cast<int>(NativeStorageError::Code::cannotContinue);
}

} // namespace

std::string NativeStorageError::describe(const std::exception& error) {
    if (const auto* archive = dynamic_cast<const ArchiveIdentityError*>(&error)) {
        switch (archive->kind()) {
        case ArchiveIdentityError::Kind::mismatch:
            return "The destination's archive identity does not match this library.";
        case ArchiveIdentityError::Kind::rootChanged:
            return "The destination folder disappeared, moved to another volume or changed during the backup.";
        case ArchiveIdentityError::Kind::writerBusy:
            return "The destination is busy with another backup or reader. Try again shortly.";
        case ArchiveIdentityError::Kind::invalidIdentity:
            return "The destination's identity marker or a file in it is damaged, or is not a plain file. Nothing "
                   "on it was changed.";
        case ArchiveIdentityError::Kind::readOnlyLease:
            break;
        }
    }
    if (const auto* chunk = dynamic_cast<const BackupChunkError*>(&error)) {
        if (const auto sentence = BackupChunkError::userSentence(chunk->code())) return std::string(*sentence);
    }
    return error.what();
}

namespace {

/// What `error` says is wrong with the destination's contents, as the end of
/// a sentence; empty when it is not about them.
std::string problemOnDestination(const std::exception& error) {
    if (const auto* file = dynamic_cast<const FileSystemError*>(&error)) {
        if (std::filesystem::path(file->path()).is_absolute()) return {};
        switch (file->code()) {
        case ELOOP:
        case ENOTDIR:
        case EISDIR:
        case ENXIO: return "a file on it is a link or not a plain file, and is never followed";
        default: return {};
        }
    }
    if (const auto* decoding = dynamic_cast<const DecodingError*>(&error)) {
        if (std::string_view(decoding->what()).find("JSON nested too deeply") != std::string_view::npos)
            return "a record on it is nested deeper than any Pelorin Photos writes";
        return "a record on it is damaged or is not one Pelorin Photos writes";
    }
    if (const auto* limit = dynamic_cast<const ChunkRecordLimitError*>(&error);
        limit && limit->side() == ChunkRecordLimitError::Side::reading)
        return "a backup record on it takes " + limit->sizeText() + ", more than the " + limit->limitText() +
               " Pelorin Photos reads";
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return "a record on it is larger than this computer's memory can hold";
    if (const auto* archive = dynamic_cast<const ArchiveIdentityError*>(&error);
        archive && archive->kind() == ArchiveIdentityError::Kind::invalidIdentity)
        return "its identity marker or another file on it is damaged, larger than any Pelorin Photos writes, or "
               "not a plain file";
    if (const auto* chunk = dynamic_cast<const BackupChunkError*>(&error);
        chunk && chunk->code() == BackupChunkError::Code::invalidManifest)
        return "a backup record on it is damaged or belongs to another backup";
    return {};
}

} // namespace

std::string NativeStorageError::describe(const std::exception& error, const std::string& destinationName) {
    const std::string problem = problemOnDestination(error);
    if (problem.empty()) return describe(error);
    return "The backup on \u201C" + destinationName + "\u201D can't be used: " + problem + ".";
}

NativeStorageError::NativeStorageError(Code code) : NativeStorageError(code, std::string()) {
    if (carriesPayload(code)) throw std::invalid_argument("this storage error needs a payload");
}

NativeStorageError::NativeStorageError(Code code, std::string payload)
    : Error(sentenceFor(code, payload)), code_(code), payload_(std::move(payload)) {}

std::string NativeStorageError::sentenceFor(Code code, const std::string& payload) {
    switch (code) {
    case Code::nestedDestination:
        return "This folder is inside (or contains) the destination “" + payload + "”. Choose a separate folder.";
    case Code::destinationOffline:
        return "“" + payload + "” is not connected. Reconnect the drive or share, then try again.";
    case Code::notWritable: return "Pelorin Photos can't write to “" + payload + "”.";
    case Code::insufficientSpace:
        return "“" + payload +
               "” is running out of space (below the safety reserve). The backup stopped cleanly and can resume "
               "after you free space.";
    case Code::sourceUnavailable:
    case Code::cannotContinue: return payload;
    case Code::legacyBackupFolder:
        return "This folder already holds an older single-folder Pelorin backup. Pelorin imports it automatically "
               "on launch; to add it by hand, use Import Existing Backup. The existing files are left untouched.";
    case Code::foreignArchive:
        return "This folder belongs to a backup from a different Photos library. It was not changed.";
    case Code::unknownDestination: return "That backup destination is no longer registered.";
    case Code::invalidName: return "Give the destination a name.";
    case Code::nothingToBackUp: return "Nothing in this date range needs backing up to this destination.";
    case Code::busy: return "Another backup is already running.";
    case Code::notLegacyBackup: return "That folder doesn't contain an older Pelorin backup catalog.";
    case Code::destinationInUse: return "A backup to this destination is running. Pause it first.";
    }
    return payload;
}

} // namespace pelorin
