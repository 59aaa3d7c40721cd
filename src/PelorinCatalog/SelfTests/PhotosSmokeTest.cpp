/*
 * Downloads a few library items into a new folder and tests that the files and their records come
 * back as they went in. A run normalises the folder path, stops at once if something is there, and
 * then hands over to one object that holds the open folder and the list of verified files. Each
 * chosen item goes through download, re-hash, JSON round trip, XMP parse and a repeated download,
 * in that order, because the later steps use fields the earlier ones fill in. Checks report by
 * throwing, so the first failure ends the run and is turned into a short failure record and a log
 * line.
 */
#include "PelorinCatalog/SelfTests/PhotosSmokeTest.h"

#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Layout/Sidecar.h"
#include "PelorinCore/Records/MediaKind.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cxxabi.h>
#include <expat.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace pelorin::PhotosSmokeTest {

namespace {

/// A check of the self-test itself failed. Numbered as the platform numbers
/// its file errors; reported under the type name "CocoaError".
class CheckFailure final : public BaseError {
public:
    // The number appears in the exception's message, but the result file and the log line carry
    // just the type name, so they do not tell these cases apart.
    enum Code : int {
        fileReadNoPermission = 257,
        fileReadCorruptFile = 259,
        fileReadNoSuchFile = 260,
        fileWriteUnknown = 512,
    };
    explicit CheckFailure(Code code)
        : BaseError("The photo-library self-test failed (code " + std::to_string(code) + ")."), code_(code) {}
    Code code() const { return code_; }

private:
    Code code_;
};

constexpr const char* kResultFile = "private-result.json";
constexpr const char* kLinePrefix = "PHOTOS_TEST ";
constexpr double kLongestVideoSeconds = 20.0;
// Equals the number of kinds `chooseSamples` can tell apart (photo, live photo, video), so its
// loop ends as soon as one of each is found.
constexpr std::size_t kMostSamples = 3;

/// The name of `e`'s own type, without namespaces.
std::string typeNameOf(const std::exception& e) {
    // Must come before the demangling, which would yield "CheckFailure" instead of the name that
    // results are compared by.
    if (dynamic_cast<const CheckFailure*>(&e)) return "CocoaError";
    const char* mangled = typeid(e).name();
    int status = 0;
    // `__cxa_demangle` allocates its result with malloc, hence `std::free` as the deleter. When it
    // fails, the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Keeps what follows the last "::", so "std::runtime_error" becomes "runtime_error"; a name
    // without a namespace is returned whole.
    const std::size_t colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

// The result borrows the text's memory, so the string must outlive its use. A temporary such as
// `result.dump(2)` lasts until the call it is passed to has returned.
std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// The whole file `name` in `folder`.
std::string readStored(FileSystem& files, const FileDescriptor& folder, const std::string& name) {
    const FileDescriptor file = files.openBeneath(folder.get(), name, O_RDONLY);
    std::string content;
    std::vector<uint8_t> piece(1 << 16);
    for (;;) {
        // A read may fill just part of the 64 KiB buffer, so exactly `got` bytes are appended;
        // zero marks the end of the file.
        const std::size_t got = files.read(file, piece);
        if (got == 0) return content;
        content.append(reinterpret_cast<const char*>(piece.data()), got);
    }
}

/// Whether `text` is well-formed XML; nothing is done with its content.
bool parsesAsXML(const std::string& text) {
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
    if (!parser) return false;
    // The final 1 tells expat that no more input follows, so a document cut off in the middle, or
    // an empty one, fails instead of counting as good so far.
    return XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
}

struct Chosen {
    photos::PhotoAsset asset;
    MediaKind kind;
};

/// The oldest visible item of each kind, in the order they were found.
std::vector<Chosen> chooseSamples(const std::vector<photos::PhotoAsset>& assets) {
    // Takes the first match of each kind in the order given, so "oldest" depends on the caller
    // passing the assets oldest first. For photo, photo, live photo, video it picks the first,
    // third and fourth.
    std::vector<Chosen> chosen;
    std::set<MediaKind> kinds;
    for (const photos::PhotoAsset& asset : assets) {
        if (asset.isHidden) continue;
        const bool image = asset.mediaType == photos::MediaType::image;
        const bool video = asset.mediaType == photos::MediaType::video;
        // The length limit applies to videos alone and includes its bound: 20.0 s is accepted,
        // 20.5 s is skipped. Media that is neither image nor video is skipped too.
        if (!image && !(video && asset.duration <= kLongestVideoSeconds)) continue;
        // The live-photo flag is tested first, since such an item is also an image and would
        // otherwise take the place of the plain photo.
        const MediaKind kind = (asset.mediaSubtypes & photos::MediaSubtype::photoLive) ? MediaKind::livePhoto
                               : video                                                 ? MediaKind::video
                                                                                       : MediaKind::photo;
        if (!kinds.insert(kind).second) continue;
        chosen.push_back({asset, kind});
        if (chosen.size() == kMostSamples) break;
    }
    return chosen;
}

class Run {
public:
    Run(const std::filesystem::path& output, photos::PhotoLibrary& library, FileSystem& files,
        IdentifierSource& identifiers, const Log& log)
        : output_(output), library_(library), files_(files), identifiers_(identifiers), log_(log),
          source_(library, files, identifiers) {}

    /// Every step after the output folder exists; the first failure throws.
    void checkAll() {
        // The folder is opened before access is requested, so that a refusal can still be recorded
        // inside it by `fail`.
        folder_ = openOrMakeFolder(files_, output_, 0700);
        // Sets the mode on the open folder itself, so that 0700 does not depend on how the folder
        // was created.
        files_.setMode(*folder_, 0700);
        if (!PhotoKitSource::requestAccess(library_)) throw CheckFailure(CheckFailure::fileReadNoPermission);
        const std::vector<Chosen> chosen = chooseSamples(library_.fetchAssets(libraryItemQuery(std::nullopt)));
        const AlbumTitleMap albums = source_.albumMembership();
        const AlbumDetailsMap albumDetails = source_.albumDetailsMembership();
        if (chosen.empty()) throw CheckFailure(CheckFailure::fileReadNoSuchFile);
        for (std::size_t n = 1; n <= chosen.size(); ++n) checkItem(n, chosen[n - 1].asset, albums, albumDetails);

        nlohmann::json kinds = nlohmann::json::array();
        // The set sorts the kind names, so their order in the result does not follow the order in
        // which the library listed the items.
        std::set<std::string> names;
        for (const Chosen& c : chosen) names.insert(std::string(rawValue(c.kind)));
        for (const std::string& name : names) kinds.push_back(name);
        // The "passed" values are constants; they hold because a failed check has thrown before
        // this point. `assetCount` counts items and `sampleCount` counts files: a live photo with
        // two files and a photo with one give 2 and 3.
        const nlohmann::json result = {
            {"assetCount", chosen.size()},
            {"libraryModified", false},
            {"metadataRoundTrip", "passed"},
            {"noClobber", "passed"},
            {"result", "passed"},
            {"sampleCount", samples_.size()},
            {"sampleKinds", kinds},
            {"samples", samples_},
            {"scope", "bounded resource and metadata samples; not full-library completeness"},
            {"uploads", false},
            {"xmpParse", "passed"},
        };
        // nlohmann's objects keep their keys sorted, so the dump lists them
        // in order.
        replaceFileAtomically(files_, identifiers_, folder_->get(), kResultFile, bytesOf(result.dump(2)), 0600);
    }

    /// The failed result, written directly with every failure ignored, and
    /// its log line.
    void fail(const std::string& type) {
        const std::string record =
            nlohmann::json{{"result", "failed"}, {"failureType", type}, {"libraryModified", false}}.dump();
        try {
            // `folder_` is empty if the run failed before the folder was opened; the path is then
            // tried instead. If that fails as well, the record is skipped and the log line below
            // is still sent.
            const FileDescriptor folder = folder_ ? files_.duplicate(*folder_) : files_.openFolder(output_);
            try {
                // `createExclusive` refuses a name that is taken, so a result file already there
                // has to go first. Having none to remove is the ordinary case, and that error is
                // ignored.
                files_.removeFile(folder.get(), kResultFile);
            } catch (const FileSystemError&) {
            }
            const FileDescriptor file = files_.createExclusive(folder.get(), kResultFile, 0600);
            files_.write(file, bytesOf(record));
        } catch (const std::exception&) {
        }
        log_(std::string(kLinePrefix) + "failed: " + type);
    }

private:
    void checkItem(std::size_t n, const photos::PhotoAsset& asset, const AlbumTitleMap& albums,
                   const AlbumDetailsMap& albumDetails) {
        const auto titles = albums.find(asset.localIdentifier);
        const auto details = albumDetails.find(asset.localIdentifier);
        // An item in no album has no entry in the maps and gets an empty title list and no
        // details.
        AssetRecord record = source_.record(asset, titles == albums.end() ? std::vector<std::string>{} : titles->second,
                                            details == albumDetails.end() ? std::nullopt
                                                                          : std::optional(details->second));
        if (record.resources.empty()) throw CheckFailure(CheckFailure::fileReadCorruptFile);
        const std::string sample = "sample-" + std::to_string(n);

        for (std::size_t i = 1; i <= record.resources.size(); ++i) {
            // A reference, not a copy: the path, size, digest and metadata set below must land in
            // `record`, which is encoded and turned into XMP after the loop.
            ResourceFile& resource = record.resources[i - 1];
            const std::string name = sample + "-resource-" + std::to_string(i) + ".original";
            const std::filesystem::path stored = output_ / name;
            const FileDigest downloaded = download(asset, resource, stored);
            // Hashes the file again from disk, so the comparison covers what was stored and not
            // just what the download reported.
            const FileDigest reread = PhotoKitSource::sha256(files_, stored);
            if (reread.bytes != downloaded.bytes || reread.sha256 != downloaded.sha256)
                throw CheckFailure(CheckFailure::fileReadCorruptFile);
            resource.relativePath = name;
            resource.byteSize = downloaded.bytes;
            resource.sha256 = downloaded.sha256;
            resource.embeddedMetadata = EmbeddedMetadata::read(stored, resource.uti);
            samples_.push_back(
                {{"bytes", downloaded.bytes}, {"file", name}, {"sha256", downloaded.sha256}, {"verified", true}});
        }

        const std::string json = JSONEncoder::pelorin().encode(record);
        // Compares whole records after decoding, so a field that is lost or altered on the way
        // fails the run before the JSON file is written.
        if (!(JSONDecoder::pelorin().decode<AssetRecord>(json) == record))
            throw CheckFailure(CheckFailure::fileReadCorruptFile);
        replaceFileAtomically(files_, identifiers_, folder_->get(), sample + ".json", bytesOf(json), 0600);

        const std::string xmp = Sidecar::xmp(record);
        if (!parsesAsXML(xmp)) throw CheckFailure(CheckFailure::fileReadCorruptFile);
        replaceFileAtomically(files_, identifiers_, folder_->get(), sample + ".xmp", bytesOf(xmp), 0600);

        // Runs after the loop because it needs a stored file and its `relativePath`; the check for
        // empty resources above guarantees that a first one exists.
        checkNoClobber(asset, record.resources.front());
        log_(std::string(kLinePrefix) + "verified sample " + std::to_string(n) + " and its resources/sidecars");
    }

    /// A second download onto the stored file must be refused as an existing
    /// file and leave its bytes as they were.
    void checkNoClobber(const photos::PhotoAsset& asset, const ResourceFile& first) {
        const std::string before = readStored(files_, *folder_, *first.relativePath);
        try {
            download(asset, first, output_ / *first.relativePath);
        } catch (const FileSystemError& e) {
            // Only "already exists" counts as the expected refusal. Another error, such as a full
            // disk, proves nothing about overwriting and is passed on as the run's failure.
            if (e.code() != EEXIST) throw;
            if (readStored(files_, *folder_, *first.relativePath) != before)
                throw CheckFailure(CheckFailure::fileReadCorruptFile);
            return;
        }
        // Reached when the second download returned normally, which means it was not refused.
        throw CheckFailure(CheckFailure::fileWriteUnknown);
    }

    FileDigest download(const photos::PhotoAsset& asset, const ResourceFile& resource,
                        const std::filesystem::path& to) {
        return source_.download(asset.localIdentifier, resource.originalFilename, resource.role,
                                resource.photoKitResourceType, to, [](double) {});
    }

    std::filesystem::path output_;
    photos::PhotoLibrary& library_;
    FileSystem& files_;
    IdentifierSource& identifiers_;
    // Held by reference, so the caller's function must outlive this object.
    const Log& log_;
    PhotoKitSource source_;
    // Empty until `checkAll` has opened the output folder; `fail` tests it to see how far the run
    // got.
    std::optional<FileDescriptor> folder_;
    nlohmann::json samples_ = nlohmann::json::array();
};

/// Whether anything, a dangling link included, has the name `path`
/// (absolute). A parent that cannot be examined counts as nothing there:
/// creating the folder then fails and reports why.
bool somethingAt(FileSystem& files, const std::filesystem::path& path) {
    try {
        // Only the parent is resolved; the last name is looked up in it as given, so that a link
        // there is noticed itself and not replaced by its target.
        const auto parent = openFolderIfPresent(files, files.resolvedPath(path.parent_path()));
        return parent && files.statAt(parent->get(), path.filename().string()).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

bool run(const std::filesystem::path& output, photos::PhotoLibrary& library, FileSystem& files,
         IdentifierSource& identifiers, const Log& log) {
    std::filesystem::path folder = output;
    try {
        folder = std::filesystem::absolute(output).lexically_normal();
    } catch (const std::exception&) {
    }
    // "/tmp/out/" has an empty last component, and its parent path is "/tmp/out". Without this
    // step `somethingAt` would look up an empty name.
    if (folder.filename().empty()) folder = folder.parent_path(); // a trailing "/"
    if (somethingAt(files, folder)) return false;
    // Declared outside the try block so that the handlers can still use its open folder to record
    // the failure.
    Run test(folder, library, files, identifiers, log);
    try {
        test.checkAll();
        return true;
    } catch (const std::exception& e) {
        test.fail(typeNameOf(e));
    } catch (...) {
        // Something thrown that does not derive from `std::exception` offers no type to name, so a
        // fixed word stands in.
        test.fail("UnknownError");
    }
    return false;
}

void log(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        // An interrupted write is repeated, and a partial one continues after the bytes already
        // accepted. On another error or a zero result the rest of the line is dropped, since a log
        // line must not fail the run.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<std::size_t>(n);
    }
}

} // namespace pelorin::PhotosSmokeTest
