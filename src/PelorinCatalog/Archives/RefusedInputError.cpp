/*
 * Words the refusal of a library index, a drive or an older backup that can't be used, and
 * translates lower-level errors into such refusals. A caller's catch block calls `rethrowNaming`,
 * which asks `problemOf` for a phrase and throws a refusal around it; an empty phrase lets the
 * original error go on unchanged. The two factories for work already begun write their own
 * sentences, since by then something may have been added to the folder or drive.
 */
#include "PelorinCatalog/Archives/RefusedInputError.h"

#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <utility>
#include <sqlite3.h>

namespace pelorin {

namespace {

// `problem` is set after a colon and the full stop is added here, so it has to be a fragment
// without one. The drive and older backup sentences promise that nothing was changed, which holds
// only for a refusal before the first write.
std::string refusalSentence(RefusedInputError::Subject subject, const std::string& name, const std::string& problem) {
    switch (subject) {
    case RefusedInputError::Subject::hub:
        return "The library index in “" + name + "” can't be used: " + problem + ".";
    case RefusedInputError::Subject::drive:
        return "The backup on “" + name + "” can't be used: " + problem + ". Nothing on it was changed.";
    case RefusedInputError::Subject::olderBackup:
        return "The older backup in “" + name + "” can't be adopted: " + problem + ". Nothing in it was changed.";
    }
    return problem;
}

} // namespace

RefusedInputError::RefusedInputError(Subject subject, const std::string& name, const std::string& problem)
    : Error(refusalSentence(subject, name, problem)), subject_(subject) {}

// Takes a finished sentence as it is, without the promise that nothing was changed.
RefusedInputError::RefusedInputError(Subject subject, std::string sentence)
    : Error(std::move(sentence)), subject_(subject) {}

RefusedInputError RefusedInputError::afterAdoptionBegan(const std::string& folder, const std::string& problem,
                                                        int64_t monthsAdopted) {
    std::string sentence = "The older backup in “" + folder + "” can't be adopted: " + problem +
                           ". Its photos and older catalog were not changed; Pelorin Photos had added ";
    // Zero months names only the marker and catalog; 1 gives "the 1 month adopted so far" and 3
    // gives "the 3 months adopted so far".
    if (monthsAdopted == 0)
        sentence += "only its identity marker and catalog to it.";
    else
        sentence += "its identity marker and catalog to it, and the backup records of the " +
                    std::to_string(monthsAdopted) + (monthsAdopted == 1 ? " month" : " months") + " adopted so far.";
    return RefusedInputError(Subject::olderBackup, std::move(sentence));
}

RefusedInputError RefusedInputError::afterRegistrationBegan(const std::string& name, const std::string& problem,
                                                            bool markerAdded, bool catalogOpened) {
    // With neither step taken the ordinary refusal is still true, and its "Nothing on it was
    // changed" is kept.
    if (!markerAdded && !catalogOpened) return RefusedInputError(Subject::drive, name, problem);
    std::string sentence = "The backup on “" + name + "” can't be used: " + problem + ". Pelorin Photos had ";
    // markerAdded must be true here, as the case with both flags false has already returned.
    if (!catalogOpened)
        sentence += "added its identity marker to it.";
    else if (markerAdded)
        sentence += "added its identity marker and catalog to it.";
    else
        sentence += "begun to record it in its catalog; nothing else on it was changed.";
    return RefusedInputError(Subject::drive, std::move(sentence));
}

namespace {

/// What a system call's failure says of the drive, or nothing.
std::string problemOfSystemCall(int error) {
    // Serves both file errors and the system error SQLite kept, so the same cause reads the same
    // from either. Any other number, 0 included, gives an empty string.
    switch (error) {
    case EROFS:
    case EACCES:
    case EPERM: return RefusedInputError::notWritable;
    case ENAMETOOLONG: return RefusedInputError::pathTooLong;
    default: return {};
    }
}

} // namespace

// The first matching test decides. An empty result means the error has no wording as a fault of
// the input, and `rethrowNaming` then leaves it alone.
std::string RefusedInputError::problemOf(const std::exception& cause) {
    if (dynamic_cast<const CatalogSchemaError*>(&cause))
        return "its catalog has tables this version of Pelorin Photos does not recognise";
    if (const auto* file = dynamic_cast<const FileSystemError*>(&cause)) {
        switch (file->code()) {
        case EFBIG: return "its catalog is far larger than any catalog Pelorin Photos writes";
        case EINVAL:
        case EISDIR:
        case ELOOP:
        case ENOTDIR: return "its catalog, or a file beside it, is not a plain file";
        default: return problemOfSystemCall(file->code());
        }
    }
    if (const auto* database = dynamic_cast<const SQLiteError*>(&cause)) {
        // A lock held by someone else says nothing about the catalog's contents, so a busy error
        // must not be told as damage.
        if (database->isBusy()) return {};
        // Asked before SQLite's own code: a catalog that failed to open with EACCES would
        // otherwise end up described as damaged.
        if (std::string problem = problemOfSystemCall(database->systemErrno()); !problem.empty()) return problem;
        // Extended result codes keep the primary code in their low byte: SQLITE_READONLY_DBMOVED
        // is 1032, and 1032 & 0xFF is 8, SQLITE_READONLY.
        if ((database->code() & 0xFF) == SQLITE_READONLY) return notWritable;
        return "its catalog is damaged or is not a Pelorin catalog";
    }
    if (const auto* limit = dynamic_cast<const ChunkRecordLimitError*>(&cause);
        limit && limit->side() == ChunkRecordLimitError::Side::reading)
        return "a backup record in its catalog takes " + limit->sizeText() + ", more than the " + limit->limitText() +
               " Pelorin Photos reads";
    if (dynamic_cast<const DecodingError*>(&cause)) return "its catalog holds damaged or oversized records";
    if (const auto* chunk = dynamic_cast<const BackupChunkError*>(&cause);
        chunk && chunk->code() == BackupChunkError::Code::invalidManifest)
        return "its catalog holds a damaged backup record";
    return {};
}

// Call it only from inside a catch block: the bare `throw` picks up the exception being handled,
// and with none active it ends the program through std::terminate. Exceptions not derived from
// std::exception pass straight through.
void RefusedInputError::rethrowNaming(Subject subject, const std::string& name) {
    try {
        throw;
    } catch (const std::exception& e) {
        const std::string problem = problemOf(e);
        // Rethrows the original object with its dynamic type intact, so outer handlers can still
        // tell a busy database from other failures.
        if (problem.empty()) throw;
        throw RefusedInputError(subject, name, problem);
    }
}

} // namespace pelorin
