/*
 * Checks the wording that storage failures give the user. The tests build errors of several types,
 * mostly hand them to NativeStorageError::describe, and compare the text with expected sentences,
 * so a change of wording or of the order of the rules shows up here. A storage error carries a
 * code and sometimes a payload and can word itself; for archive, chunk, file and photo library
 * errors, describe picks the text. The last test covers the overload that also takes a drive's
 * name and what is known of changes on it.
 */
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCatalog/Sources/MetadataLibrarySource.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

using namespace pelorin;
using StorageCode = NativeStorageError::Code;

// Builds errors both ways: a named factory where the sentence takes a payload, the constructor
// where the code alone fixes it. For sourceUnavailable and cannotContinue the payload is the whole
// sentence, so an empty payload gives an empty sentence and not some fallback text.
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
        // Both accessors must agree, since code that catches a plain std::exception can reach
        // what() alone.
        EXPECT_EQ(std::string(c.error.what()), c.sentence);
        EXPECT_EQ(c.error.sentence(), c.sentence);
    }
}

TEST(NativeStorageError, EqualityTakesCaseAndPayload) {
    EXPECT_EQ(NativeStorageError::sourceUnavailable("a"), NativeStorageError::sourceUnavailable("a"));
    EXPECT_FALSE(NativeStorageError::sourceUnavailable("a") == NativeStorageError::sourceUnavailable("b"));
    // Both errors read "a" to the user, so this check would fail if equality compared the
    // sentences and ignored the code.
    EXPECT_FALSE(NativeStorageError::sourceUnavailable("a") == NativeStorageError::cannotContinue("a"));
    EXPECT_EQ(NativeStorageError::sourceUnavailable("x").code(), StorageCode::sourceUnavailable);
    EXPECT_EQ(NativeStorageError::sourceUnavailable("x").payload(), "x");
    // A code whose sentence names a drive can't be built without that name; the constructor throws
    // instead of leaving a gap in the text.
    EXPECT_THROW(NativeStorageError{StorageCode::destinationOffline}, std::invalid_argument);
}

TEST(NativeStorageError, EveryErrorIsDescribedByTheSentenceTheScreensShow) {
    using Kind = ArchiveIdentityError::Kind;
    using ChunkCode = BackupChunkError::Code;
    const std::runtime_error plain("Something broke");
    struct Case {
        // Points at the locals declared below, which must outlive the loop. Holding a
        // std::exception by value would slice off the derived type that describe needs in order to
        // choose a sentence.
        const std::exception* error;
        std::string sentence;
    };
    const ArchiveIdentityError mismatch(Kind::mismatch), changed(Kind::rootChanged), busy(Kind::writerBusy),
        invalid(Kind::invalidIdentity), readOnly(Kind::readOnlyLease);
    // staleRevision, like readOnlyLease among the archive kinds, has no sentence for the user, so
    // its expected text is its own what().
    const BackupChunkError incomplete(ChunkCode::incomplete), stale(ChunkCode::staleRevision);
    const NativeStorageError full = NativeStorageError::insufficientSpace("Drive");
    const std::vector<Case> cases{
        {&mismatch, "The destination's archive identity does not match this library."},
        {&changed, "The destination folder disappeared, moved to another volume or changed during the backup."},
        {&busy, "The destination is busy with another backup or reader. Try again shortly."},
        // Never the error's internal name: the user learns what is wrong.
        {&invalid, "Pelorin Photos refused one of its own requests to the destination. This is a fault in Pelorin "
                   "Photos; nothing was read or written for it."},
        {&readOnly, readOnly.what()},
        {&incomplete, std::string(*BackupChunkError::userSentence(ChunkCode::incomplete))},
        {&stale, stale.what()},
        {&full, full.what()},
        {&plain, "Something broke"},
    };
    for (const auto& c : cases) EXPECT_EQ(NativeStorageError::describe(*c.error), c.sentence) << c.sentence;
}

// The rules in the order they are tried: the storage error's own sentence;
// the four archive sentences; the two chunk sentences; any other error's own
// sentence; otherwise the generic description, which never borrows one of the
// sentences above.
TEST(NativeStorageError, DescribeTriesItsRulesInOrder) {
    using Kind = ArchiveIdentityError::Kind;
    using ChunkCode = BackupChunkError::Code;
    // Each of these sentences is used twice: as the expected text of its own case, and in the list
    // that a generic description must not match.
    const std::string archiveMismatch = "The destination's archive identity does not match this library.";
    const std::string rootChanged =
        "The destination folder disappeared, moved to another volume or changed during the backup.";
    const std::string writerBusy = "The destination is busy with another backup or reader. Try again shortly.";
    const std::string invalidIdentity = "Pelorin Photos refused one of its own requests to the destination. This is "
                                        "a fault in Pelorin Photos; nothing was read or written for it.";
    // The test above takes this text from BackupChunkError::userSentence. Writing it out here pins
    // the wording itself, so the two tests together tie that function to this literal.
    const std::string incomplete = "Some files could not be verified. Resume to retry them.";
    const std::string sourceChanged =
        "A photo changed in Photos while it was being copied. Resume to copy the new version.";

    struct Case {
        // The leading number is the rule that should decide the case. A range such as "2 to 5"
        // marks an error whose type belongs to rule 2 but whose kind has no sentence there, so it
        // falls through to the generic description.
        const char* label;
        // Owned through a base pointer, so that one table can hold errors of different types while
        // describe still sees the real type of each.
        std::shared_ptr<const std::exception> error;
        std::optional<std::string> sentence;  // none: the generic description
    };
    // These helpers return pointers to the concrete type, which convert to the base pointer when a
    // Case is filled in.
    const auto native = [](NativeStorageError e) { return std::make_shared<NativeStorageError>(std::move(e)); };
    const auto archive = [](Kind k) { return std::make_shared<ArchiveIdentityError>(k); };
    const auto chunk = [](ChunkCode c) { return std::make_shared<BackupChunkError>(c); };
    // Nothing is opened: the operation, path and errno value are just handed to the constructor.
    // It is a local so that its what() can serve as the expected text, while the case holds a
    // copy.
    const FileSystemError missing("open", "/mnt/Drive", ENOENT);
    const photos::PhotoLibraryError cloud(photos::PhotoLibraryError::Code::networkAccessRequired, "The photo is only in iCloud.");
    const std::vector<Case> cases{
        {"1: offline", native(NativeStorageError::destinationOffline("Photo Drive")),
         "\u201CPhoto Drive\u201D is not connected. Reconnect the drive or share, then try again."},
        {"1: nested", native(NativeStorageError::nestedDestination("Pelorin internal data")),
         "This folder is inside (or contains) the destination \u201CPelorin internal data\u201D. Choose a separate "
         "folder."},
        {"1: payload shown as is", native(NativeStorageError::cannotContinue("Continue on the first drive.")),
         "Continue on the first drive."},
        {"1: empty payload", native(NativeStorageError::cannotContinue("")), ""},
        {"1: foreign", native(NativeStorageError(NativeStorageError::Code::foreignArchive)),
         "This folder belongs to a backup from a different Photos library. It was not changed."},
        {"1: in use", native(NativeStorageError(NativeStorageError::Code::destinationInUse)),
         "A backup to this destination is running. Pause it first."},
        {"2: mismatch", archive(Kind::mismatch), archiveMismatch},
        {"2: root changed", archive(Kind::rootChanged), rootChanged},
        {"2: writer busy", archive(Kind::writerBusy), writerBusy},
        {"2: invalid identity", archive(Kind::invalidIdentity), invalidIdentity},
        {"2 to 5: read-only lease", archive(Kind::readOnlyLease), std::nullopt},
        {"3: incomplete", chunk(ChunkCode::incomplete), incomplete},
        {"3: source changed", chunk(ChunkCode::sourceChanged), sourceChanged},
        {"3 to 5: invalid manifest", chunk(ChunkCode::invalidManifest), std::nullopt},
        {"3 to 5: changed scope", chunk(ChunkCode::changedScope), std::nullopt},
        {"5: metadata conflict", std::make_shared<MetadataSourceError>(MetadataSourceError::Kind::conflict), std::nullopt},
        {"4: a file error", std::make_shared<FileSystemError>(missing), missing.what()},
        {"4: another module's sentence", std::make_shared<photos::PhotoLibraryError>(cloud), "The photo is only in iCloud."},
        {"5: a system error",
         std::make_shared<std::system_error>(std::make_error_code(std::errc::no_such_file_or_directory)), std::nullopt},
    };
    const std::vector<std::string> sentences{archiveMismatch, rootChanged, writerBusy, invalidIdentity, incomplete,
                                             sourceChanged};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string described = NativeStorageError::describe(*c.error);
        // Cases with a sentence stop here. The checks below would reject them: the empty payload
        // would fail the test for non-empty text, and the six named sentences would match the
        // list.
        if (c.sentence) {
            EXPECT_EQ(described, *c.sentence);
            continue;
        }
        // The generic description equals the error's what(), just as rule 4's does. What this test
        // adds for rule 5 is that the text is not empty and is none of the six sentences.
        EXPECT_EQ(described, c.error->what());
        EXPECT_FALSE(described.empty());
        for (const auto& sentence : sentences) EXPECT_NE(described, sentence);
    }
}

// The sentence naming a drive ends with what the failure left on it, as far
// as the caller knows: nothing, when it came before anything was written;
// the photos copied and verified so far, when it came partway through a
// run. A refusal of the drive's own catalog already ends with that, and
// what is not about the drive's contents never gets an ending.
TEST(NativeStorageError, ADrivesRefusalEndsWithWhatTheFailureLeftOnIt) {
    using Changes = NativeStorageError::Changes;
    // ELOOP is what an open that refuses to follow links reports for a symbolic link. The path is
    // relative to the drive, unlike the absolute one of the photo further down, whose error keeps
    // its own text.
    const FileSystemError linked("open", "chunks/A/1.json", ELOOP);
    const std::string refusal =
        "The backup on \u201CPhoto Drive\u201D can't be used: a file on it is a link or not a plain file, and is "
        "never followed.";
    // Leaving out the last argument means the same as notKnown: with nothing known about the
    // drive's contents, no ending is added.
    EXPECT_EQ(NativeStorageError::describe(linked, "Photo Drive"), refusal);
    EXPECT_EQ(NativeStorageError::describe(linked, "Photo Drive", Changes::notKnown), refusal);
    EXPECT_EQ(NativeStorageError::describe(linked, "Photo Drive", Changes::none),
              refusal + " Nothing on it was changed.");
    EXPECT_EQ(NativeStorageError::describe(linked, "Photo Drive", Changes::copiesKept),
              refusal + " What this backup copied and verified on it so far is kept.");

    // The cause is what makes this error about the drive. The same kind without a cause, `request`
    // below, is described as if no drive had been named.
    const ArchiveIdentityError marker(ArchiveIdentityError::Kind::invalidIdentity,
                                      ArchiveIdentityError::Cause::marker);
    EXPECT_EQ(NativeStorageError::describe(marker, "Photo Drive", Changes::none),
              "The backup on \u201CPhoto Drive\u201D can't be used: its identity marker is damaged, larger than any "
              "Pelorin Photos writes, or not a plain file. Nothing on it was changed.");

    const NativeStorageError offline = NativeStorageError::destinationOffline("Photo Drive");
    const FileSystemError photo("open", "/home/me/Pictures/IMG_1.JPG", EIO);
    const ArchiveIdentityError request(ArchiveIdentityError::Kind::invalidIdentity);
    // Both values would add an ending to a refusal of the drive's catalog. Here they must change
    // nothing: the first two errors keep their what(), and the request keeps its one-argument
    // description.
    for (const Changes changes : {Changes::none, Changes::copiesKept}) {
        EXPECT_EQ(NativeStorageError::describe(offline, "Photo Drive", changes), offline.what());
        EXPECT_EQ(NativeStorageError::describe(photo, "Photo Drive", changes), photo.what());
        EXPECT_EQ(NativeStorageError::describe(request, "Photo Drive", changes), NativeStorageError::describe(request));
    }
}
