#include "PelorinCatalog/Archives/ArchivePath.h"

#include "PelorinCatalog/Archives/ArchiveIdentity.h"

namespace pelorin {

namespace {

using Cause = ArchiveIdentityError::Cause;

[[noreturn]] void refuse(Cause cause) {
    throw ArchiveIdentityError(ArchiveIdentityError::Kind::invalidIdentity, cause);
}

bool acceptable(std::string_view piece) {
    return !piece.empty() && piece != "." && piece != ".." && piece.find('\0') == std::string_view::npos &&
           piece.find('\\') == std::string_view::npos && !piece.starts_with(ArchivePath::reservedPrefix);
}

} // namespace

std::string ArchivePath::folder() const {
    std::string out;
    for (const std::string& piece : folders) out += (out.empty() ? "" : "/") + piece;
    return out;
}

namespace {

/// `relative` split and checked; a refused piece is `cause`.
ArchivePath checked(std::string_view relative, Cause cause) {
    ArchivePath path;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        const std::string_view piece =
            relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!acceptable(piece)) refuse(cause);
        if (slash == std::string_view::npos) {
            path.name = std::string(piece);
            return path;
        }
        path.folders.emplace_back(piece);
        start = slash + 1;
    }
}

} // namespace

// A path read comes from a record on the drive; a path written was built and
// checked by this program, so refusing one is this program's fault.
ArchivePath ArchivePath::forReading(std::string_view relative) { return checked(relative, Cause::refusedPath); }

ArchivePath ArchivePath::forWriting(std::string_view relative) {
    ArchivePath path = checked(relative, Cause::request);
    const std::string_view first = path.folders.empty() ? std::string_view(path.name) : path.folders.front();
    if (first == ArchivePath::privateFolder) refuse(Cause::request);
    return path;
}

} // namespace pelorin
