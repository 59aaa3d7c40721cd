// The fixture library written as an older single-folder backup, so that
// adopting such a folder can be tested without a real photo library.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Layout/NoReplaceFileWrite.h"
#include "Platform/Files/FileWrites.h"

#include <fcntl.h>

namespace pelorin {

namespace {

constexpr mode_t kLegacyFolderMode = 0755;
constexpr const char* kOldPhoneID = "fixture-old-phone";
constexpr const char* kOldPhoneName = "Fixture iPhone (old pairing)";

/// The whole content of the regular file at `path`, read through the file layer.
std::vector<std::uint8_t> wholeFile(FileSystem& files, const std::filesystem::path& path) {
    const FileDescriptor folder = files.openFolder(path.parent_path());
    const FileDescriptor file = files.openBeneath(folder.get(), path.filename().string(), O_RDONLY);
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 64 * 1024> buffer{};
    while (const std::size_t count = files.read(file, buffer))
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    return bytes;
}

/// A pairing key no other written backup shares: 32 bytes from two fresh
/// identifiers, so that a fixture never ships one well-known secret.
std::vector<std::uint8_t> freshPhoneKey(IdentifierSource& identifiers) {
    std::vector<std::uint8_t> key;
    for (int i = 0; i < 2; ++i) {
        const IdentifierBytes bytes = identifiers.newIdentifier();
        key.insert(key.end(), bytes.begin(), bytes.end());
    }
    return key;
}

} // namespace

void FixturePhotoSource::writeLegacyBackup(const std::filesystem::path& root, std::int64_t limit,
                                           const WallClock& clock) {
    std::lock_guard lock(mutex_);
    const LibraryLayout layout(root);
    if (const auto existing = openFolderIfPresent(files_, root);
        existing && files_.statAt(existing->get(), ".pelorin/catalog.sqlite"))
        return;
    openOrMakeFolder(files_, layout.metaDirectory(), 0700);
    // The connection closes with this handle, on every way out.
    Catalog catalog(files_, layout.catalogURL());
    const FileDescriptor rootFolder = files_.openFolder(root);

    std::set<std::string> taken;
    std::vector<AssetRecord> written;
    std::int64_t candidates = 0;
    for (const auto& [id, stored] : byID_) {
        if (candidates >= limit) break;
        if (!stored.creationDate || stored.kind != MediaKind::photo) continue;
        ++candidates;
        const auto index = mediaIndex(stored);
        if (!index) continue;
        AssetRecord record = stored;
        const std::vector<std::uint8_t> bytes = wholeFile(files_, photoFile(*index));
        ResourceFile& first = record.resources.front();
        const std::string relative = LibraryLayout::relativePath(first, record, taken);
        taken.insert(unicode::lowercase(relative));
        const std::filesystem::path target(relative);
        makeFolders(files_, rootFolder.get(), target.parent_path().string(), kLegacyFolderMode);
        writeNewFile(files_, identifiers_, root / target, bytes);
        first.relativePath = relative;
        first.byteSize = static_cast<std::int64_t>(bytes.size());
        first.sha256 = crypto::sha256Hex(bytes);
        first.embeddedMetadata = MetadataValue::object({{"fixture", MetadataValue::boolean(true)}});
        written.push_back(std::move(record));
    }
    catalog.upsert(written);
    for (const AssetRecord& record : written)
        catalog.save(ExportJob{record.id, ExportState::verified, 0, std::nullopt, std::nullopt});
    catalog.addDevice(kOldPhoneID, kOldPhoneName, freshPhoneKey(identifiers_), clock);
}

} // namespace pelorin
