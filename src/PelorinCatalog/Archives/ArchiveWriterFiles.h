#pragma once
// The file steps every part of the archive writer shares (see
// ArchiveWriter.h): opening and proving regular files, reading a source file
// whole and unchanged, writing while hashing, and the quiet removals and
// folder syncs of a publish. Private to the writer's sources; each object
// belongs to one call on one thread.

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/PipelinedSha256.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/ReadBuffer.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace pelorin::archive_writing {

using Kind = ArchiveIdentityError::Kind;

/// Pieces from this size on are hashed beside the write rather than after it.
constexpr size_t parallelHashBytes = 256 * 1024;

[[noreturn]] void fail(Kind kind);
/// `invalidIdentity` for `cause`.
[[noreturn]] void refuse(ArchiveIdentityError::Cause cause);

/// Opens `name` in `folder` without following a link or blocking on a FIFO
/// and fills `atOpen`; anything but a regular file is refused.
/// `file` when it is a regular file, with its status in `atOpen`.
FileDescriptor requireRegularFile(FileSystem& files, FileDescriptor file, struct stat& atOpen);

FileDescriptor openRegularFile(FileSystem& files, int folder, const std::string& name, struct stat& atOpen);

/// The buffer a file of `size` bytes is read through: the whole file and a
/// byte more, at most the copy buffer.
inline ReadBuffer sizedReadBuffer(int64_t size) { return ReadBuffer(size, ArchiveWriter::copyBufferBytes); }

bool sameFile(const struct stat& a, const struct stat& b);

/// The file read through `file` is still the one named `name` in `folder`,
/// with the size it had when opened and `total` bytes read, and unchanged.
void requireUnchanged(FileSystem& files, const FileDescriptor& file, int folder, std::string_view name,
                      const struct stat& atOpen, int64_t total, bool statusTimeToo);

/// Reads a file to be copied piece by piece, and at its end requires it to
/// be the file it was when opened: a copy of a file changed mid-read is
/// refused rather than published.
class SourceReader {
public:
    SourceReader(FileSystem& files, const std::filesystem::path& source)
        : files_(files), owned_(files.openFolder(source.parent_path())), folder_(owned_.get()),
          name_(source.filename().string()), file_(openRegularFile(files, folder_, name_, atOpen_)),
          buffer_(sizedReadBuffer(atOpen_.st_size)) {}
    /// The file `name` directly in the open `folder`, which the caller keeps open.
    SourceReader(FileSystem& files, int folder, std::string_view name)
        : files_(files), folder_(folder), name_(name), file_(openRegularFile(files, folder_, name_, atOpen_)),
          buffer_(sizedReadBuffer(atOpen_.st_size)) {}
    /// The same file already open as `opened`.
    SourceReader(FileSystem& files, int folder, std::string_view name, FileDescriptor opened)
        : files_(files), folder_(folder), name_(name), file_(requireRegularFile(files, std::move(opened), atOpen_)),
          buffer_(sizedReadBuffer(atOpen_.st_size)) {}

    std::optional<std::span<const uint8_t>> next() {
        // A short read is the end of the file, so the call after it asks
        // for nothing more.
        const size_t got = atEnd_ ? 0 : files_.read(file_, buffer_.span());
        atEnd_ = got < buffer_.span().size();
        if (got > 0) {
            total_ += static_cast<int64_t>(got);
            return std::span<const uint8_t>(buffer_.data(), got);
        }
        requireUnchanged(files_, file_, folder_, name_, atOpen_, total_, true);
        return std::nullopt;
    }

private:
    FileSystem& files_;
    FileDescriptor owned_; // the folder, when opened here
    int folder_;
    std::string name_;
    struct stat atOpen_ {};
    FileDescriptor file_;
    ReadBuffer buffer_;
    int64_t total_ = 0;
    bool atEnd_ = false;
};

/// Writes what `next` yields to a file and hashes it on the way: large
/// pieces on a thread of its own while this one writes them, small files
/// never starting one.
class HashedWrite {
public:
    HashedWrite(FileSystem& files, const ArchiveWriter::NextBytes& next, std::function<void()> check)
        : files_(files), next_(next), check_(std::move(check)) {}

    void operator()(const FileDescriptor& file) {
        while (const auto bytes = next_()) {
            check_();
            if (!pipeline_ && bytes->size() >= parallelHashBytes) pipeline_.emplace(std::move(hash_));
            if (pipeline_) {
                // The bytes stay valid until `next` is called again, after
                // the hash of them is done.
                pipeline_->hash(*bytes);
                try {
                    files_.write(file, *bytes);
                } catch (...) {
                    pipeline_->wait();
                    throw;
                }
                pipeline_->wait();
            } else {
                files_.write(file, *bytes);
                hash_.update(*bytes);
            }
            total_ += static_cast<int64_t>(bytes->size());
            check_();
        }
    }
    int64_t total() const { return total_; }
    std::string finishHex() { return pipeline_ ? pipeline_->finishHex() : hash_.finishHex(); }

private:
    FileSystem& files_;
    const ArchiveWriter::NextBytes& next_;
    std::function<void()> check_;
    crypto::Sha256 hash_;
    std::optional<crypto::PipelinedSha256> pipeline_;
    int64_t total_ = 0;
};

void removeQuietly(FileSystem& files, int folder, const std::string& name) noexcept;

} // namespace pelorin::archive_writing
