/*
 * Turns an archived item into a small JPEG and keeps it in a folder cache, so that a second
 * request for the same item and size is answered without opening a backup drive. thumbnail looks
 * in the cache first and, on a miss, hands over to makeThumbnail, which finds a readable replica,
 * decodes it, writes the JPEG under a partial name and then moves it to its final name. Still
 * images are decoded from memory under a byte budget shared by concurrent requests, while movies
 * are first copied to a temporary file. Two requests may build the same thumbnail at once; the
 * final move settles which file stays. sweepLeftovers deletes what interrupted runs left,
 * recognising it by name alone.
 */
#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"

#include "PelorinCatalog/Archives/VerifiedArchiveResource.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Metadata/TypeIdentifiers.h"
#include "PelorinCore/Pairing/ThumbnailCacheKey.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>

namespace pelorin {

namespace {

// The sweep finds leftovers by this prefix and the suffix below, and makeThumbnail builds its
// names from the same constants. After a change to either, files left under the old name are no
// longer swept.
constexpr std::string_view kTemporaryPrefix = "tmp-";
constexpr std::string_view kPartialSuffix = ".partial.jpg";
constexpr mode_t kFolderMode = 0755;

// sweepLeftovers repeats these two folder names as literals, so a new size has to be added there
// as well or its partial files stay behind.
std::string sizeFolder(ThumbnailSize size) { return size == ThumbnailSize::small ? "256" : "1600"; }

/// The item's display resource: edited, else original, else the first.
std::optional<ResourceFile> chosenResource(const AssetRecord& asset) {
    std::optional<ResourceFile> resource = asset.displayResource();
    if (!resource) resource = asset.primaryResource();
    if (!resource && !asset.resources.empty()) resource = asset.resources.front();
    return resource;
}

// The type check matters for an item that is not a video but whose chosen resource is a movie.
// Without a type identifier, or with one that is not recognised, such a resource is treated as a
// still image.
bool isMovie(const AssetRecord& asset, const ResourceFile& resource) {
    if (asset.kind == MediaKind::video) return true;
    if (!resource.uti) return false;
    const auto type = TypeIdentifier::fromIdentifier(*resource.uti);
    return type && type->conforms(TypeIdentifier::movie);
}

// Called from catch blocks too, where a second file error must not take the place of the one being
// rethrown.
void removeQuietly(FileSystem& files, int folder, std::string_view name) {
    try {
        files.removeFile(folder, name);
    } catch (const FileSystemError&) {
        // Left for the sweep at the next opening of the hub.
    }
}

// Needs the leading dot, at least one character and the 12-character suffix, so 14 characters or
// more: ".a.partial.jpg" matches, ".partial.jpg" alone does not.
bool isPartialName(std::string_view name) {
    return name.size() > 1 + kPartialSuffix.size() && name.front() == '.' && name.ends_with(kPartialSuffix);
}

} // namespace

// Bytes of still images in memory at once; waits are short (one decode).
class ReplicaThumbnailer::DecodeBudget {
public:
    // At least 1, so a zero or negative limit makes non-empty images go one at a time.
    explicit DecodeBudget(std::int64_t total) : total_(std::max<std::int64_t>(total, 1)) {}

    // Gives back bytes that acquire has already counted; constructing a lease takes nothing from
    // the budget. Not copyable, since a copy would release the same bytes twice.
    class Lease {
    public:
        Lease(DecodeBudget& budget, std::int64_t bytes) : budget_(budget), bytes_(bytes) {}
        ~Lease() { budget_.release(bytes_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        DecodeBudget& budget_;
        std::int64_t bytes_;
    };

    /// Blocks until `bytes` fit beside what others hold; more than the whole
    /// budget waits until nothing else is held.
    void acquire(std::int64_t bytes) {
        std::unique_lock lock(mutex_);
        // With a total of 100 and 60 in use, a request for 40 goes ahead and one for 50 waits. A
        // request for 150 can never fit, so the empty-budget case lets it run alone instead of
        // blocking forever.
        changed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= total_; });
        used_ += bytes;
    }

private:
    void release(std::int64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            used_ -= bytes;
        }
        // Wakes all waiters because they ask for different amounts: a single one woken might still
        // not fit while another would.
        changed_.notify_all();
    }

    const std::int64_t total_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t used_ = 0;
};

std::string ReplicaThumbnailer::Failure::describe(Kind kind) {
    switch (kind) {
    case Kind::notArchived: return "This item has no verified backup copy yet.";
    case Kind::unavailable: return "Every drive holding this item is disconnected or busy.";
    case Kind::tooLarge: return "This item is too large to preview.";
    }
    return {};
}

ReplicaThumbnailer::ReplicaThumbnailer(StorageHub& hub, Limits limits)
    : hub_(hub), limits_(limits), budget_(std::make_shared<DecodeBudget>(limits.decodeBudget)) {}

ReplicaThumbnailer::~ReplicaThumbnailer() = default;

// Returns the extension without its dot, or an empty string. The result becomes part of a
// temporary file name, hence ASCII letters and digits only and at most 16 of them: "clip.MOV"
// gives "MOV", "clip.m-v" gives nothing.
std::string ReplicaThumbnailer::movieExtension(const std::string& originalFilename) {
    // Without a slash, rfind returns npos, and npos + 1 wraps to 0, which keeps the whole name.
    const std::string_view name = std::string_view(originalFilename).substr(originalFilename.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > 16) return {};
    const bool plain = std::all_of(extension.begin(), extension.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    return plain ? std::string(extension) : std::string();
}

// Computes where the thumbnail belongs without checking that it exists. The layout is size folder,
// first two characters of the key, then key and ".jpg"; thumbnail and makeThumbnail build the same
// path and must stay in step with it.
std::optional<std::filesystem::path> ReplicaThumbnailer::cachedURL(const AssetRecord& asset,
                                                                   ThumbnailSize size) const {
    const std::optional<ResourceFile> resource = chosenResource(asset);
    if (!resource) return std::nullopt;
    const std::optional<std::string> key = ThumbnailCacheKey::key(asset.id, *resource);
    if (!key) return std::nullopt;
    return hub_.thumbnailsDirectory() / sizeFolder(size) / key->substr(0, 2) / (*key + ".jpg");
}

std::filesystem::path ReplicaThumbnailer::thumbnail(const AssetRecord& asset, ThumbnailSize size) {
    const std::optional<ResourceFile> resource = chosenResource(asset);
    if (!resource) throw Failure(Failure::Kind::notArchived);
    const std::optional<std::string> key = ThumbnailCacheKey::key(asset.id, *resource);
    if (!key) throw Failure(Failure::Kind::notArchived);
    FileSystem& files = hub_.access().files;
    const FileDescriptor thumbnails = files.openFolder(hub_.thumbnailsDirectory());
    const std::string relative = sizeFolder(size) + "/" + key->substr(0, 2) + "/" + *key + ".jpg";
    // A hit touches no drive. An empty file is what a crash can leave of a
    // file whose data never reached the disk: it counts as missing.
    if (const auto st = files.statAt(thumbnails.get(), relative); st && S_ISREG(st->st_mode) && st->st_size > 0)
        return hub_.thumbnailsDirectory() / relative;
    return makeThumbnail(asset, *resource, size, *key);
}

std::filesystem::path ReplicaThumbnailer::makeThumbnail(const AssetRecord& asset, const ResourceFile& resource,
                                                        ThumbnailSize size, const std::string& key) {
    const ArchiveRoot::Access& access = hub_.access();
    FileSystem& files = access.files;
    Catalog& catalog = hub_.catalog();
    const std::optional<ResourceReplica> replica =
        catalog.readableReplica(asset, resource, hub_.sourceLibraryID(), access, {});
    if (!replica) throw Failure(Failure::Kind::unavailable);

    const FileDescriptor thumbnails = files.openFolder(hub_.thumbnailsDirectory());
    const std::string folderPath = sizeFolder(size) + "/" + key.substr(0, 2);
    makeFolders(files, thumbnails.get(), folderPath, kFolderMode);
    const int maxPixels = pixels(size);

    ThumbnailImage image;
    if (isMovie(asset, resource)) {
        // The frame grabber takes a path, so the movie has to exist as a file. It lies directly in
        // the thumbnails folder, where the sweep looks for this prefix.
        std::string name = std::string(kTemporaryPrefix) +
                           TemporaryNames::uuidText(access.identifiers.newIdentifier()) + "." +
                           movieExtension(resource.originalFilename);
        // Exclusive, private and never through a link.
        FileDescriptor copy = files.createExclusive(thumbnails.get(), name, 0600);
        try {
            catalog.withResourceReplica(*replica, access, {}, [&](VerifiedArchiveResource& stored) {
                for (std::int64_t offset = 0; offset < stored.byteSize();) {
                    // The last piece is whatever remains: 10 bytes in pieces of 4 are read as 4, 4
                    // and 2.
                    const std::int64_t n = std::min(readPiece, stored.byteSize() - offset);
                    files.write(copy, stored.read(offset, n));
                    offset += n;
                }
            });
            // A write error may surface only at close, so a failed close counts as a failed copy
            // and no frame is taken from it.
            if (const int error = copy.close(); error != 0) throw FileSystemError("close", name, error);
            image = Thumbnailer::videoFrame(hub_.thumbnailsDirectory() / name, maxPixels);
        } catch (...) {
            copy.close();
            removeQuietly(files, thumbnails.get(), name);
            throw;
        }
        removeQuietly(files, thumbnails.get(), name);
    } else {
        std::vector<std::uint8_t> bytes;
        std::optional<DecodeBudget::Lease> lease;  // held until the decode is done
        catalog.withResourceReplica(*replica, access, {}, [&](VerifiedArchiveResource& stored) {
            const std::int64_t total = stored.byteSize();
            // Checked before waiting for budget or reserving memory, so an oversized image costs
            // neither. A size equal to the cap is still accepted.
            if (total > limits_.imageSizeCap) throw Failure(Failure::Kind::tooLarge);
            budget_->acquire(total);
            // The lease is declared outside the callback because the decode happens after the
            // callback returns; a local one would free the budget while the bytes are still in
            // use.
            lease.emplace(*budget_, total);
            bytes.reserve(static_cast<size_t>(total));
            for (std::int64_t offset = 0; offset < total;) {
                const std::int64_t n = std::min(readPiece, total - offset);
                const std::vector<std::uint8_t> piece = stored.read(offset, n);
                bytes.insert(bytes.end(), piece.begin(), piece.end());
                offset += n;
            }
        });
        image = Thumbnailer::downsample(bytes, maxPixels);
    }

    const FileDescriptor folder = files.openBeneath(thumbnails.get(), folderPath, O_RDONLY | O_DIRECTORY);
    const std::string name = key + ".jpg";
    const std::vector<std::uint8_t> jpeg = Thumbnailer::encodeJPEG(image, Thumbnailer::quality(size));
    // Written in the same folder as the final file, so publishing is a rename within one
    // directory, and a leftover lies where the sweep checks for partial names.
    const std::string partial = "." + TemporaryNames::uuidText(access.identifiers.newIdentifier()) +
                                std::string(kPartialSuffix);
    {
        FileDescriptor file = files.createExclusive(folder.get(), partial, 0644);
        try {
            files.write(file, jpeg);
            // The data must be on disk before the final name appears, because thumbnail accepts
            // any non-empty regular file under that name as a hit.
            files.sync(file);
            if (const int error = file.close(); error != 0) throw FileSystemError("close", partial, error);
        } catch (...) {
            file.close();
            removeQuietly(files, folder.get(), partial);
            throw;
        }
    }
    // Publish without replacing. Another request that got there first made
    // an equally good file: ours is dropped and the call succeeds. An empty
    // file in the way is a crash's leftover and gives way.
    for (int attempt = 0;; ++attempt) {
        const auto st = files.statAt(folder.get(), name);
        if (st && st->st_size > 0) {
            removeQuietly(files, folder.get(), partial);
            break;
        }
        // The move refuses to replace, so an empty file has to be gone before it is tried.
        if (st) removeQuietly(files, folder.get(), name);
        try {
            moveWithoutReplacing(files, folder.get(), partial, name);
            break;
        } catch (const FileSystemError& e) {
            // EEXIST here means the name was taken after the check above, or the empty file could
            // not be removed. The loop then looks again; attempts 0 to 3 allow four moves before
            // the error is passed on.
            if (e.code() != EEXIST || attempt >= 3) {
                removeQuietly(files, folder.get(), partial);
                throw;
            }
        }
    }
    return hub_.thumbnailsDirectory() / folderPath / name;
}

// Returns the number of files removed. Age and owner are not checked, so it must not run while
// thumbnails are being made: it would delete their working files. Errors are caught at each level,
// so one unreadable folder does not stop the others from being swept.
std::size_t ReplicaThumbnailer::sweepLeftovers(FileSystem& files, int folder) {
    std::size_t removed = 0;
    const auto removeEntry = [&](int in, const std::string& name) {
        try {
            const auto st = files.statAt(in, name);
            // Folders and other non-regular entries stay, even when their name matches.
            if (!st || !S_ISREG(st->st_mode)) return;
            files.removeFile(in, name);
            ++removed;
        } catch (const FileSystemError&) {
        }
    };
    try {
        for (const DirectoryEntry& entry : files.list(folder)) {
            if (entry.name.starts_with(kTemporaryPrefix)) {
                removeEntry(folder, entry.name);
                continue;
            }
            if (entry.name != "256" && entry.name != "1600") continue;
            try {
                const FileDescriptor size = files.openBeneath(folder, entry.name, O_RDONLY | O_DIRECTORY);
                for (const DirectoryEntry& prefix : files.list(size.get())) {
                    // Bucket folders are named after the first two characters of a key; other
                    // entries are passed over.
                    if (prefix.name.size() != 2) continue;
                    try {
                        const FileDescriptor bucket =
                            files.openBeneath(size.get(), prefix.name, O_RDONLY | O_DIRECTORY);
                        for (const DirectoryEntry& file : files.list(bucket.get()))
                            if (isPartialName(file.name)) removeEntry(bucket.get(), file.name);
                    } catch (const FileSystemError&) {
                    }
                }
            } catch (const FileSystemError&) {
            }
        }
    } catch (const FileSystemError&) {
    }
    return removed;
}

} // namespace pelorin
