/*
 * Copies between open files, writes new files and splits relative paths, leaving all system calls
 * to the file layer.
 */
#include "FolderPhotoLibrary/Library/FolderFiles.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/ReadBuffer.h"

#include <cerrno>
#include <vector>

namespace pelorin {

int64_t copyAll(FileSystem& files, const FileDescriptor& in, const FileDescriptor& out,
                const std::function<bool(int64_t)>& progress) {
    ReadBuffer buffer(files.status(in).st_size, std::size_t{1} << 20);
    int64_t total = 0;
    for (;;) {
        const std::size_t n = files.read(in, buffer.span());
        if (n == 0) break;
        files.write(out, std::span<const uint8_t>(buffer.data(), n));
        total += static_cast<int64_t>(n);
        // Asked after the write, so a cancelled copy leaves the bytes already written in `out`.
        if (progress && !progress(total)) throw FileSystemError("copy", in.path(), ECANCELED);
        // A short read is taken as the end of the file, which saves one more read.
        if (n < buffer.size()) break;
    }
    return total;
}

void writeNewFile(FileSystem& files, int rootFd, std::string_view relative, std::string_view bytes) {
    const FileDescriptor fd = files.createExclusive(rootFd, relative, 0644);
    files.write(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    files.sync(fd);
}

// "a/b/c.jpg" gives "a/b", and "c.jpg" gives "".
std::string parentOf(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

} // namespace pelorin
