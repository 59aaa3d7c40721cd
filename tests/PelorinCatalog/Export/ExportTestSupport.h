#pragma once
// A real destination archive on a fake volume and a staging parent on the
// "Mac" side, shared by the exporter tests, and a way to name the outcome of
// a failing call so that tables of cases can say what they expect.

#include "ArchiveTestSupport.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/TemporaryNames.h"
#include "Platform/Photos/PhotoLibrary.h"
#include "PelorinCatalog/Sources/MetadataLibrarySource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace pelorin::test {

/// What `call` ended with: "ok", or a short name of the error it threw
/// ("incomplete", "rootChanged", "errno ENOENT", "cancelled", ...).
inline std::string outcomeOf(const std::function<void()>& call) {
    try {
        call();
        return "ok";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const ArchiveIdentityError& e) {
        const std::string name = ArchiveIdentityError::name(e.kind());
        return name.substr(name.find('.') + 1);
    } catch (const BackupChunkError& e) {
        return e.code() == BackupChunkError::Code::incomplete ? "incomplete" : "chunk error";
    } catch (const MetadataSourceError& e) {
        return e.kind() == MetadataSourceError::Kind::changed ? "changed" : "conflict";
    } catch (const NativeStorageError& e) {
        return e == NativeStorageError::insufficientSpace("Drive") ? "drive full" : e.what();
    } catch (const FileSystemError& e) {
        return std::string("errno ") + ::strerrorname_np(e.code());
    } catch (const CorruptFileError&) {
        return "corrupt file";
    } catch (const SQLiteError&) {
        return "database error";
    } catch (const photos::PhotoLibraryError& e) {
        return "library error " + std::to_string(static_cast<int>(e.code()));
    } catch (const std::exception& e) {
        return std::string("unexpected: ") + e.what();
    }
}

class ExportTest : public ::testing::Test {
protected:
    FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{systemFiles(), systemIdentifiers(), folders};
    std::filesystem::path archive = volumes.mountPoint("A") / "Backups";
    UUID sourceLibrary = randomUUID();
    ArchiveRoot root;
    TempDir mac;
    std::filesystem::path staging = mac.path() / "staging";

    void SetUp() override {
        std::filesystem::create_directories(archive);
        std::filesystem::create_directories(staging);
        root = ArchiveRoot::registerFolder(archive, {sourceLibrary, randomUUID()}, access);
    }

    ArchiveWriter::Options driveOptions() const { return {"Drive", {}}; }

    /// Whatever is left in the staging parent.
    std::vector<std::string> stagingLeftovers() const { return namesIn(staging); }
    /// Temporary files of a publish anywhere in the archive.
    std::vector<std::string> archiveTemporaries() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(archive))
            if (TemporaryNames::isTemporary(e.path().filename().string())) found.push_back(e.path().string());
        return found;
    }
};

} // namespace pelorin::test
