#pragma once
// The photo library as a plan run hands it to chunk execution: every call is
// forwarded to the run's own source, and every resource download is guarded
// and metered. Before a download it waits while this computer's disks are
// below their floor, proves that the destination folder is still the
// registered one (volume, inode and marker), and stops the run with the
// drive-full error when the resource's size hint would bring the destination
// below the plan's reserve. The files it let through and that are still in
// their staging folders (proven and published later, while the next ones
// download) have not reached the drive yet: their bytes count as taken at
// every check, and so do the size hints of downloads let through and still
// under way beside it. The run's progress counts a file when it is published, not
// here: one staged ahead may be discarded without ever reaching the drive.
//
// The destination is proven in full (volume, inode and marker) at the first
// download; later ones find the same folder at the bookmark's place, reached
// without links from "/" (each folder on the way held open since the full
// proof names the next one, the same folder as then), and its marker file
// unchanged (same file, size and times), or prove it in full again. The staged files are examined
// through the file layer, beneath their folders held open: not at every
// download, which counts each one let through until it is found removed,
// but now and then, and whenever that count would refuse.
//
// Made by the runner for one slot; it remembers the staged files it let
// through. The base source, the runner's activity and the access services
// must outlive it. Callable from any thread, like every ChunkResourceSource
// (internal mutexes guard the staged files and the proven folder).

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Execution/RunnerActivity.h"
#include "PelorinCore/Backup/ChunkResourceSource.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace pelorin {

class MeteredSource final : public ChunkResourceSource {
public:
    /// `name` is the destination's registered name; `reserveBytes` the free
    /// space the destination must keep.
    MeteredSource(ChunkResourceSource& base, ArchiveRoot root, std::string name, int64_t reserveBytes,
                  RunnerActivity& runner, const ArchiveRoot::Access& access);

    UUID sourceLibraryID() const override { return base_.sourceLibraryID(); }
    void validate() override { base_.validate(); }
    std::vector<AssetRecord> scan(const std::set<std::string>& assetIDs) override { return base_.scan(assetIDs); }
    std::vector<AssetRecord> scanComparable(const std::set<std::string>& assetIDs) override {
        return base_.scanComparable(assetIDs);
    }

    /// The guarded download. Errors: CancellationError during a wait;
    /// ArchiveIdentityError `rootChanged` for another folder at the
    /// bookmark's place (the bookmark's, measuring and marker errors pass
    /// on); NativeStorageError `insufficientSpace` when free space minus the
    /// bytes still staged and the size hint (absent: 0) is below the reserve;
    /// the base's errors. A copied file whose size cannot be read counts
    /// as its hint while staged.
    void download(const AssetRecord& asset, std::int64_t resourceIndex, const std::filesystem::path& destination,
                  std::stop_token stop) override;

private:
    /// The folder now at the bookmark's place, proven to be the registered one.
    std::filesystem::path provenDestination();
    /// The full proof; remembers what the later quick ones compare.
    std::filesystem::path proveInFull(const std::filesystem::path& folder); // requires proofMutex_
    /// Examines the files listed as staged and forgets those removed since.
    void forgetRemovedLocked(); // requires mutex_
    /// The status of a staged file (not following a link), nothing when it
    /// is absent; a file-layer error otherwise.
    std::optional<struct stat> stagedStatusLocked(const std::filesystem::path& file); // requires mutex_
    int64_t regularFileSizeLocked(const std::filesystem::path& file); // requires mutex_

    /// What the last full proof found.
    struct ProvenFolder {
        std::filesystem::path path;
        std::string belowTop;              // the path beneath "/"
        std::vector<std::string> names;    // its components
        std::vector<FileDescriptor> chain; // "/" and the folder each name reached (path handles)
        std::vector<struct stat> statuses; // of each of `chain`, as it was proven
        struct stat markerStatus {};
        /// The proven folder itself; only when `belowTop` is not empty.
        const FileDescriptor& folder() const { return chain.back(); }
    };

    /// Whether the folders along the proven path are still the ones held.
    /// File-layer errors pass on.
    bool stillAtItsPlace(const ProvenFolder& proven); // requires proofMutex_

    ChunkResourceSource& base_;
    const ArchiveRoot root_;
    const std::string name_;
    const int64_t reserveBytes_;
    RunnerActivity& runner_;
    ArchiveRoot::Access access_;
    std::mutex proofMutex_;
    std::optional<ProvenFolder> proven_; // guarded by proofMutex_
    std::mutex mutex_;
    /// The files let through, with their bytes, until found removed: the
    /// running sum of what is listed, and of what was found removed since
    /// the start. Guarded by mutex_.
    std::map<std::filesystem::path, int64_t> staged_;
    /// Each one's bytes are at most the free space that let it through, so
    /// the sums stay far from overflowing; the second only grows, and is
    /// read as a difference.
    int64_t stagedBytes_ = 0;
    uint64_t goneBytes_ = 0;
    static constexpr std::size_t kExamineEvery = 64;
    std::size_t examineAt_ = kExamineEvery; // the listed files' count that has them examined; guarded by mutex_
    std::map<std::filesystem::path, FileDescriptor> stagingFolders_; // guarded by mutex_
    int64_t arriving_ = 0; // size hints of the downloads under way; guarded by mutex_
};

} // namespace pelorin
