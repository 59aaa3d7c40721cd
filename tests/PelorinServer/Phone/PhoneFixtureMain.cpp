// pelorin_phone_fixture: the libraries the phone-protocol tests serve.
//
//   pelorin_phone_fixture --folder-copy ROOT   a folder library copy: files under
//       ROOT and their items in ROOT/.pelorin/catalog.sqlite, hostile ones
//       included (a hidden item, paths through links and out of the root)
//   pelorin_phone_fixture --library DIR        a folder photo library of a few
//       photos and a movie, for a backup into a storage hub
//
// Made by our own media writers; nothing is copied from elsewhere.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/PosixFileSystem.h"
#include "MediaFixtures.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace pelorin {
namespace {

namespace fs = std::filesystem;

ResourceFile resourceFor(const fs::path& root, const std::string& relative, ResourceRole role = ResourceRole::original) {
    ResourceFile file;
    file.role = role;
    file.originalFilename = fs::path(relative).filename().string();
    file.relativePath = relative;
    std::error_code ec;
    if (fs::is_regular_file(root / relative, ec) && !fs::is_symlink(root / relative, ec)) {
        file.byteSize = static_cast<int64_t>(fs::file_size(root / relative));
        file.sha256 = crypto::sha256HexOfFile(root / relative);
    }
    return file;
}

AssetRecord item(const fs::path& root, const std::string& id, MediaKind kind, double created,
                 const std::string& relative) {
    AssetRecord r;
    r.id = id;
    r.kind = kind;
    r.creationDate = Date(created);
    r.pixelWidth = 64;
    r.pixelHeight = 48;
    r.resources.push_back(resourceFor(root, relative));
    return r;
}

bool makeFolderCopy(const fs::path& root) {
    fs::create_directories(root / "2023");
    fs::create_directories(root / "2024");
    if (!test::writeJpeg(root / "2023" / "a.jpg", 64, 48) || !test::writeJpeg(root / "2024" / "b.JPG", 64, 48) ||
        !test::writeQuickTimeMovie(root / "2023" / "clip.mov"))
        return false;
    std::ofstream(root.parent_path() / "secret.txt") << "outside the library";
    fs::create_symlink("../../secret.txt", root / "2023" / "link.jpg");

    PosixFileSystem files;
    Catalog catalog(files, root / ".pelorin" / "catalog.sqlite");
    AssetRecord favourite = item(root, "A1/L0/001", MediaKind::photo, 1688169600, "2023/a.jpg");
    favourite.isFavorite = true;
    favourite.albums = {"Summer"};
    AssetRecord movie = item(root, "V1/L0/001", MediaKind::video, 1688256000, "2023/clip.mov");
    movie.duration = 1;
    AssetRecord hidden = item(root, "H1/L0/001", MediaKind::photo, 1688342400, "2023/a.jpg");
    hidden.isHidden = true;
    catalog.upsert({favourite, movie, hidden, item(root, "caf\xC3\xA9 1", MediaKind::photo, 1704067200, "2024/b.JPG"),
                    item(root, "LINK", MediaKind::photo, 1704153600, "2023/link.jpg"),
                    item(root, "DOTS", MediaKind::photo, 1704240000, "../secret.txt")});
    return true;
}

bool makeLibrary(const fs::path& library) {
    fs::create_directories(library / "2023-07");
    return test::writeJpeg(library / "2023-07" / "IMG_0001.JPG", 64, 48) &&
           test::writeJpeg(library / "2023-07" / "IMG_0002.JPG", 80, 60) &&
           test::writeQuickTimeMovie(library / "2023-07" / "CLIP_0003.MOV");
}

} // namespace
} // namespace pelorin

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: pelorin_phone_fixture (--folder-copy ROOT | --library DIR)" << std::endl;
        return 2;
    }
    const std::string mode = argv[1];
    try {
        const bool made = mode == "--folder-copy" ? pelorin::makeFolderCopy(argv[2])
                          : mode == "--library"   ? pelorin::makeLibrary(argv[2])
                                                  : false;
        return made ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "pelorin_phone_fixture: " << e.what() << std::endl;
        return 1;
    }
}
