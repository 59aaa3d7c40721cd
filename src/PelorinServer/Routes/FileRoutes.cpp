#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCatalog/Archives/VerifiedArchiveResource.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinServer/Http/ByteRange.h"
#include "PelorinServer/Routes/RouteSupport.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace pelorin {

namespace {

constexpr const char* kNoReplica = "No connected replica for this source version";
constexpr int64_t kFileChunk = 131072;
constexpr int64_t kReplicaChunk = 262144;
constexpr const char* kCacheForever = "private, max-age=31536000, immutable";

// The head of a file answer of `size` bytes: 206 for a usable Range, 416
// (empty) for an unusable one, else 200. `range` receives the bytes to send.
HttpHead fileHead(const HttpRequest& request, int64_t size, const std::string& contentType,
                  const char* cacheControl, ByteRange& range, bool& empty) {
    HttpHead head;
    head.fields = {{"Content-Type", contentType}, {"Accept-Ranges", "bytes"}, {"Cache-Control", cacheControl}};
    empty = false;
    if (const std::string* header = request.header("range")) {
        const auto parsed = parseRange(*header, size);
        if (!parsed) {
            head.status = 416;
            head.fields.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            head.contentLength = 0;
            empty = true;
            return head;
        }
        range = *parsed;
        head.status = 206;
        head.fields.emplace_back("Content-Range", "bytes " + std::to_string(range.lower) + "-" +
                                                      std::to_string(range.upper) + "/" + std::to_string(size));
    } else {
        range = ByteRange{0, size - 1};
        if (size == 0) empty = true;
    }
    head.contentLength = empty ? 0 : range.length();
    return head;
}

// Streams the open regular file `file`: size, head and body all come from
// this one descriptor, so a file swapped after the checks is never read.
void sendOpenFile(FileSystem& files, const FileDescriptor& file, const HttpRequest& request,
                  const std::string& contentType, BodyWriter& writer) {
    const struct stat status = files.status(file);
    if (!S_ISREG(status.st_mode)) throw HttpError(404);
    ByteRange range;
    bool empty = false;
    const HttpHead head = fileHead(request, status.st_size, contentType, kCacheForever, range, empty);
    writer.begin(head);
    if (empty) return;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min(kFileChunk, range.length())));
    for (int64_t offset = range.lower; offset <= range.upper;) {
        if (request.stop.stop_requested()) throw CancellationError();
        const int64_t n = std::min<int64_t>(kFileChunk, range.upper - offset + 1);
        const size_t got = files.readAt(file, std::span(buffer.data(), static_cast<size_t>(n)), offset);
        // A file that shrank under us ends the answer short: the connection
        // closes and the client sees the body was cut.
        if (got == 0) throw std::runtime_error("The file ended early.");
        writer.write(std::span(buffer.data(), got));
        offset += static_cast<int64_t>(got);
    }
}

// A relative path that may be opened under the library root: no absolute
// path, backslash, empty, "." or ".." piece, nor NUL. Anything else answers
// 403 before the disk is touched.
void requireServablePath(const std::string& relativePath) {
    if (!BackupChunk::safeRelativePath(relativePath) || relativePath.find('\0') != std::string::npos)
        throw HttpError(403);
}

// A file under the library root, opened beneath it without following any
// link (a link on the way answers 403).
FileDescriptor openUnderRoot(const LibraryServer& server, const std::string& relativePath) {
    requireServablePath(relativePath);
    try {
        const FileDescriptor root = server.files->openFolder(server.layout.root());
        return server.files->openBeneath(root.get(), relativePath, O_RDONLY);
    } catch (const FileSystemError& e) {
        if (e.code() == ELOOP || e.code() == EXDEV || e.code() == ENOTDIR) throw HttpError(403);
        throw HttpError(404);
    }
}

// The thumbnail of a display file that is a link, or lies beyond one, is
// refused as its file would be; a file merely missing is the thumbnail
// provider's to judge (its thumbnail may be kept).
void refuseLinkedPath(const LibraryServer& server, const std::string& relativePath) {
    try {
        openUnderRoot(server, relativePath);
    } catch (const HttpError& e) {
        if (e.status() == 403) throw;
    }
}

std::string extensionOf(std::string_view name) {
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

// The answer of one stored copy: decided from the catalog's record first
// (404 without a size, 416 for an unusable range, neither touching the
// drive), then streamed from a verified handle. The lease and the whole-file
// SHA-256 check finish before the head goes out.
HttpResponse serveReplica(const LibraryServer& server, const ResourceReplica& replica, const HttpRequest& request) {
    const int64_t size = replica.resource.byteSize.value_or(0);
    if (size < 1) throw HttpError(404);
    ByteRange range;
    bool empty = false;
    const HttpHead head = fileHead(request, size, mimeType(extensionOf(replica.resource.originalFilename)),
                                   "private, no-store", range, empty);
    HttpResponse response;
    if (empty) {
        response.head = head;
        return response;
    }
    const std::shared_ptr<Catalog> catalog = server.catalog;
    const ArchiveRoot::Access access{*server.files, *server.identifiers, *server.folders};
    response.stream = [catalog, access, replica, head, range, stop = request.stop](BodyWriter& writer) {
        bool began = false;
        try {
            catalog->withResourceReplica(replica, access, stop, [&](VerifiedArchiveResource& resource) {
                writer.begin(head);
                began = true;
                for (int64_t offset = range.lower; offset <= range.upper;) {
                    if (stop.stop_requested()) throw CancellationError();
                    const int64_t n = std::min(kReplicaChunk, range.upper - offset + 1);
                    const std::vector<uint8_t> bytes = resource.read(offset, n);
                    writer.write(bytes);
                    offset += n;
                }
            });
        } catch (const ArchiveIdentityError& e) {
            if (!began && (e.kind() == ArchiveIdentityError::Kind::writerBusy ||
                           e.kind() == ArchiveIdentityError::Kind::rootChanged))
                throw HttpError(503, kNoReplica);
            throw;
        } catch (const FileSystemError&) {
            if (!began) throw HttpError(503, kNoReplica);
            throw;
        }
    };
    return response;
}

} // namespace

HttpResponse thumbnailRoute(const LibraryServer& server, const HttpRequest& request,
                            const RouteParameters& parameters) {
    const AssetRecord record = lookUpAsset(server, parameters);
    const auto sizeText = parameters.find("size");
    const auto size = sizeText == parameters.end() ? std::nullopt : thumbnailSizeFromRawValue(sizeText->second);
    if (!size) throw HttpError(400);
    if (!server.archiveSourceLibraryID) {
        const auto display = record.displayResource();
        if (display && display->relativePath) refuseLinkedPath(server, *display->relativePath);
    }
    if (!server.thumbnails) throw HttpError(500);
    return cachedFileResponse(*server.files, server.thumbnails->thumbnail(record, *size), "image/jpeg", request);
}

HttpResponse cachedFileResponse(FileSystem& files, const std::filesystem::path& path, const std::string& contentType,
                                const HttpRequest& request) {
    HttpResponse response;
    FileSystem* filesPointer = &files;
    response.stream = [filesPointer, path, contentType, request](BodyWriter& writer) {
        FileDescriptor file;
        try {
            const FileDescriptor folder = filesPointer->openFolder(path.parent_path());
            file = filesPointer->openBeneath(folder.get(), path.filename().string(), O_RDONLY);
        } catch (const FileSystemError&) {
            throw HttpError(404);
        }
        sendOpenFile(*filesPointer, file, request, contentType, writer);
    };
    return response;
}

HttpResponse fileRoute(const LibraryServer& server, const HttpRequest& request, const RouteParameters& parameters) {
    const AssetRecord record = lookUpAsset(server, parameters);
    const auto roleText = parameters.find("role");
    const auto role = roleText == parameters.end() ? std::nullopt : resourceRoleFromRawValue(roleText->second);
    if (!role) throw HttpError(404);
    const auto resource = std::find_if(record.resources.begin(), record.resources.end(),
                                       [&](const ResourceFile& r) { return r.role == *role; });
    if (resource == record.resources.end() || !resource->relativePath) throw HttpError(404);

    if (server.archiveSourceLibraryID) {
        const ArchiveRoot::Access access{*server.files, *server.identifiers, *server.folders};
        const auto replica =
            server.catalog->readableReplica(record, *resource, *server.archiveSourceLibraryID, access, request.stop);
        if (!replica) throw HttpError(503, kNoReplica);
        return serveReplica(server, *replica, request);
    }
    const std::string relativePath = *resource->relativePath;
    requireServablePath(relativePath);
    HttpResponse response;
    const LibraryServer copy = server;
    response.stream = [copy, relativePath, request](BodyWriter& writer) {
        const FileDescriptor file = openUnderRoot(copy, relativePath);
        sendOpenFile(*copy.files, file, request, mimeType(extensionOf(relativePath)), writer);
    };
    return response;
}

} // namespace pelorin
