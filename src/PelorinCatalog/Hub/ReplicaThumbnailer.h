#pragma once
// Thumbnails in native storage mode, made from the verified copies on the
// backup drives and kept in the hub's "thumbnails" folder, so that a later
// request for the same item and size is answered from this computer's disk
// even while every drive is unplugged.
//
// A cache file lives at thumbnails/<256|1600>/<first two of key>/<key>.jpg,
// the key covering the item, the resource's role and its digest: an edited
// item gets a new file, and nothing here ever removes a finished one. A
// zero-length cache file (a crash of a system that lost the written data)
// counts as missing and is made again.
//
// A still image is read whole from its verified copy (at most 512 MiB) and
// shrunk on load; a movie is streamed to a private "tmp-" file beside the
// cache and its frame at half a second taken. A JPEG is written to a hidden
// ".<UUID>.partial.jpg", synced, and moved into place without replacing; a
// request that finds the cache file already published by another keeps that
// one and succeeds. Leftover temporary and partial files of a crash are
// swept when the hub opens (`sweepLeftovers`).
//
// Thread-safety: any number of requests may run at once on any threads.
// Still images in memory at once are bounded by a byte budget shared by the
// copies of one thumbnailer: a request that would exceed it waits until the
// others release theirs (a single request larger than the budget runs
// alone). Ownership: the hub (and the file layer, identifier source and
// bookmarks of its access) must outlive the thumbnailer.

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Media/ThumbnailProvider.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelorin {

class FileSystem;
class StorageHub;

class ReplicaThumbnailer final : public ThumbnailProvider {
public:
    /// Why no thumbnail can be made; the sentence is the user's.
    class Failure : public Error {
    public:
        enum class Kind { notArchived, unavailable, tooLarge };
        explicit Failure(Kind kind) : Error(describe(kind)), kind_(kind) {}
        Kind kind() const { return kind_; }
        static std::string describe(Kind kind);

    private:
        Kind kind_;
    };

    /// The largest still image read into memory.
    static constexpr std::int64_t imageSizeCap = 536'870'912;
    /// The most one verified read returns.
    static constexpr std::int64_t readPiece = 1'048'576;

    struct Limits {
        std::int64_t imageSizeCap = ReplicaThumbnailer::imageSizeCap;
        /// Bytes of still images held in memory by all requests at once.
        std::int64_t decodeBudget = std::int64_t(1) << 30;
    };

    explicit ReplicaThumbnailer(StorageHub& hub) : ReplicaThumbnailer(hub, Limits{}) {}
    ReplicaThumbnailer(StorageHub& hub, Limits limits);
    ~ReplicaThumbnailer() override;

    /// The cached JPEG of `asset` at `size`, made first when missing.
    /// Failure `notArchived` (no resource, or no digest), `unavailable` (no
    /// copy opens and verifies on a connected drive), `tooLarge` (a still
    /// image above the cap); CorruptFileError for bytes that are no image;
    /// MediaReadError for a movie without a frame; the catalog's, archive's
    /// and file layer's errors unchanged. No cache file is left by a failure.
    std::filesystem::path thumbnail(const AssetRecord& asset, ThumbnailSize size) override;

    /// Where the cache file of `asset` at `size` is (or would be); nothing
    /// when the item has no resource or its resource no digest. Pure.
    std::optional<std::filesystem::path> cachedURL(const AssetRecord& asset, ThumbnailSize size) const;

    /// The extension a temporary movie copy takes from the stored file's
    /// original name: its last path component's extension when it is 1 to
    /// 16 ASCII letters and digits, else none.
    static std::string movieExtension(const std::string& originalFilename);

    /// Removes what a crashed request could have left in the open
    /// "thumbnails" folder `folder`: "tmp-*" files directly in it and
    /// ".*.partial.jpg" files in its prefix folders. Links are never
    /// followed; failures are ignored. Returns how many were removed.
    static std::size_t sweepLeftovers(FileSystem& files, int folder);

private:
    class DecodeBudget;

    std::filesystem::path makeThumbnail(const AssetRecord& asset, const ResourceFile& resource,
                                        ThumbnailSize size, const std::string& key);

    StorageHub& hub_;
    Limits limits_;
    std::shared_ptr<DecodeBudget> budget_;
};

} // namespace pelorin
