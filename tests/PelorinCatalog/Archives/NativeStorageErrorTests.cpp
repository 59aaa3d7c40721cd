#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCore/Backup/BackupChunkError.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace pelorin;
using StorageCode = NativeStorageError::Code;

TEST(NativeStorageError, SentencesSpliceTheirPayload) {
    struct Case {
        NativeStorageError error;
        std::string sentence;
    };
    const Case cases[] = {
        {NativeStorageError::destinationOffline("Photo Drive"),
         "\u201CPhoto Drive\u201D is not connected. Reconnect the drive or share, then try again."},
        {NativeStorageError::nestedDestination("Pelorin internal data"),
         "This folder is inside (or contains) the destination \u201CPelorin internal data\u201D. Choose a separate "
         "folder."},
        {NativeStorageError::notWritable("NAS"), "Pelorin Photos can't write to \u201CNAS\u201D."},
        {NativeStorageError::insufficientSpace("Drive"),
         "\u201C" "Drive\u201D is running out of space (below the safety reserve). The backup stopped cleanly and can "
         "resume after you free space."},
        {NativeStorageError::sourceUnavailable("The library is offline."), "The library is offline."},
        {NativeStorageError::cannotContinue(""), ""},
        {NativeStorageError(StorageCode::busy), "Another backup is already running."},
        {NativeStorageError(StorageCode::notLegacyBackup), "That folder doesn't contain an older Pelorin backup catalog."},
        {NativeStorageError(StorageCode::unknownDestination), "That backup destination is no longer registered."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(c.error.what()), c.sentence);
        EXPECT_EQ(c.error.sentence(), c.sentence);
    }
}

TEST(NativeStorageError, EqualityTakesCaseAndPayload) {
    EXPECT_EQ(NativeStorageError::sourceUnavailable("a"), NativeStorageError::sourceUnavailable("a"));
    EXPECT_FALSE(NativeStorageError::sourceUnavailable("a") == NativeStorageError::sourceUnavailable("b"));
    EXPECT_FALSE(NativeStorageError::sourceUnavailable("a") == NativeStorageError::cannotContinue("a"));
    EXPECT_EQ(NativeStorageError::sourceUnavailable("x").code(), StorageCode::sourceUnavailable);
    EXPECT_EQ(NativeStorageError::sourceUnavailable("x").payload(), "x");
    EXPECT_THROW(NativeStorageError{StorageCode::destinationOffline}, std::invalid_argument);
}

TEST(NativeStorageError, EveryErrorIsDescribedByTheSentenceTheScreensShow) {
    using Kind = ArchiveIdentityError::Kind;
    using ChunkCode = BackupChunkError::Code;
    const std::runtime_error plain("Something broke");
    struct Case {
        const std::exception* error;
        std::string sentence;
    };
    const ArchiveIdentityError mismatch(Kind::mismatch), changed(Kind::rootChanged), busy(Kind::writerBusy),
        invalid(Kind::invalidIdentity), readOnly(Kind::readOnlyLease);
    const BackupChunkError incomplete(ChunkCode::incomplete), stale(ChunkCode::staleRevision);
    const NativeStorageError full = NativeStorageError::insufficientSpace("Drive");
    const std::vector<Case> cases{
        {&mismatch, "The destination's archive identity does not match this library."},
        {&changed, "The destination folder disappeared, moved to another volume or changed during the backup."},
        {&busy, "The destination is busy with another backup or reader. Try again shortly."},
        {&invalid, invalid.what()},
        {&readOnly, readOnly.what()},
        {&incomplete, std::string(*BackupChunkError::userSentence(ChunkCode::incomplete))},
        {&stale, stale.what()},
        {&full, full.what()},
        {&plain, "Something broke"},
    };
    for (const auto& c : cases) EXPECT_EQ(NativeStorageError::describe(*c.error), c.sentence) << c.sentence;
}
