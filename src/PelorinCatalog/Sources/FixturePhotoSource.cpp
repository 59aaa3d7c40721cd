/*
 * Builds a synthetic photo library: the constructor draws JPEGs and videos into a directory and
 * keeps a matching record for each in byID_. Queries copy records out of that map, and the setters
 * reshape them in place. download and filesNotAsCopied go the other way, using the fixtureIndex in
 * a record's metadata to find or rebuild its bytes. mutex_ guards the records and scripted state
 * but is released during slow file work. motionClip takes motionClipMutex_ first and mutex_
 * second, so it must not be called with mutex_ held.
 */
#include "PelorinCatalog/Sources/FixturePhotoSource.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "PelorinCore/Layout/NoReplaceFileWrite.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/ReadBuffer.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <limits>

namespace pelorin {

namespace {

// 2021-01-03 15:00:00 UTC and 2024-12-20 15:00:00 UTC.
constexpr Date rangeStart(1609686000.0);
constexpr Date rangeEnd(1734706800.0);
// 1447 whole days of 86400 seconds. The assertion below stops the build if one of the three values
// is changed alone.
constexpr double rangeSpan = 125020800.0;
static_assert(rangeEnd.timeIntervalSince(rangeStart) == rangeSpan);

// Given to every item, even those placed in Tokyo, and also used for the date drawn into a photo.
constexpr const char* itemTimeZone = "America/Chicago";
constexpr const char* fixtureSource = "GeneratedFixture";

// These sizes go both to the media generators and into the records, so a record agrees with a
// newly drawn file.
constexpr std::int64_t photoWidth = 1200;
constexpr std::int64_t photoHeight = 900;
constexpr std::int64_t videoWidth = 960;
constexpr std::int64_t videoHeight = 540;
constexpr double videoSeconds = 6.0;
constexpr std::int32_t videoFramesPerSecond = 24;

// The pattern must hold exactly one conversion, for a long long. "asset-%03lld.jpg" gives
// "asset-007.jpg" for 7 and "asset-1234.jpg" for 1234, since the width is only a minimum. Text
// beyond 63 characters is cut off.
std::string formatted(const char* pattern, std::int64_t value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, static_cast<long long>(value));
    return buffer;
}

// Ids must be unique, as the constructor stores records by id and a repeat would replace the
// earlier one. The usual form pads to three digits ("FIXTURE-006/L0/001"), so the unpadded special
// ids below can't collide with it.
std::string photoID(std::int64_t i) {
    // Two ids that differ only by "/" against "_" catch code that turns ids
    // into file names without escaping them.
    if (i == 7) return "FIXTURE-7/L0/001";
    if (i == 8) return "FIXTURE-7_L0_001";
    return formatted("FIXTURE-%03lld/L0/001", i);
}

std::string photoFilename(std::int64_t i) {
    // Every tenth photo shares one original name, as cameras repeat names.
    if (i != 7 && i != 8 && i % 10 == 0) return "IMG_0001.JPG";
    // Index 3 gives "IMG_1003.JPG". Starting at 1000 keeps these names apart from the shared
    // "IMG_0001.JPG".
    return formatted("IMG_%04lld.JPG", i + 1000);
}

// The index is the only link between a record and its file, so changing this pattern orphans files
// already drawn in an existing directory.
std::filesystem::path photoPath(const std::filesystem::path& directory, std::int64_t index) {
    return directory / formatted("asset-%03lld.jpg", index);
}

std::filesystem::path videoPath(const std::filesystem::path& directory, std::int64_t index) {
    return directory / formatted("asset-%03lld.mov", index);
}

/// "MMM d, yyyy" in the items' time zone with English month abbreviations.
std::string dateLabel(Date date) {
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Falls back to UTC if the zone can't be found. The start of the range, 15:00 UTC, is 09:00 in
    // Chicago, so the first photo reads "Jan 3, 2021" either way.
    const auto zone = TimeZone::named(itemTimeZone);
    const DateComponents c = Calendar(zone ? *zone : TimeZone::utc()).components(date);
    char buffer[32];
    // Months count from 1 and the table from 0; at() throws for a month outside the table.
    std::snprintf(buffer, sizeof buffer, "%s %d, %04d", months.at(static_cast<std::size_t>(c.month - 1)), c.day,
                  c.year);
    return buffer;
}

// This overload of file_size throws if the file is missing, so the file must be written before the
// call. Only a size too large for the signed result gives nullopt.
std::optional<std::int64_t> fileSize(const std::filesystem::path& path) {
    const std::uintmax_t size = std::filesystem::file_size(path);
    if (size > static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

/// Details as the photo database would give them for a generated item.
PhotosDetails fixtureDetails(const AssetRecord& record, std::optional<std::string> title,
                             std::optional<std::string> caption, std::vector<std::string> keywords,
                             std::vector<std::string> people) {
    PhotosDetails details;
    details.status = PhotosDetails::Status::captured;
    details.source = fixtureSource;
    details.title = std::move(title);
    details.caption = std::move(caption);
    details.keywords = std::move(keywords);
    details.people = std::move(people);
    // Set even when the people list is empty, as it is for three out of four items.
    details.peopleCaptured = true;
    details.timeZoneName = itemTimeZone;
    details.libraryScope = PhotosDetails::LibraryScope::personal;
    // Taken from the creation date, so an undated item has no observed date even though its
    // modificationDate is set.
    details.observedModificationDate = record.creationDate;
    return details;
}

// Indexes 0, 3, 6 and so on get a caption. Together with peopleFor, which names someone at 0, 4,
// 8, this yields items with both (0, 12), with one, and with neither.
std::optional<std::string> captionFor(std::int64_t index) {
    if (index % 3 != 0) return std::nullopt;
    return "Fixture caption " + std::to_string(index);
}

std::vector<std::string> peopleFor(std::int64_t index) {
    if (index % 4 != 0) return {};
    return {"Ana"};
}

/// The media index a record names, when its captured metadata holds a usable
/// number there. Values no file could be numbered by (not finite, outside the
/// 64-bit range) name nothing rather than truncating into undefined results.
std::optional<std::int64_t> fixtureIndexOf(const AssetRecord& record) {
    if (!record.photoKitMetadata) return std::nullopt;
    const MetadataValue* value = record.photoKitMetadata->member("fixtureIndex");
    if (!value) return std::nullopt;
    if (const auto* n = value->integerValue()) return *n;
    if (const auto* n = value->unsignedValue()) {
        if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(*n);
    }
    if (const auto* n = value->numberValue()) {
        // Drops the fraction, so 7.9 names index 7; NaN and infinities fail the check below. The
        // upper bound is exclusive because 2^63 is a double but doesn't fit the integer, while the
        // lower bound, -2^63, does fit.
        const double whole = std::trunc(*n);
        if (!std::isfinite(whole) || whole < -9223372036854775808.0 || whole >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(whole);
    }
    return std::nullopt;
}

/// The size and digest of a file, read in full through the file layer.
CopiedFile hashedFile(FileSystem& files, const std::filesystem::path& path, const std::string& name) {
    const FileDescriptor folder = files.openFolder(path.parent_path());
    const FileDescriptor in =
        openRegularFile(files, folder.get(), path.filename().string(), std::numeric_limits<std::int64_t>::max());
    crypto::Sha256 hash;
    ReadBuffer buffer(files.status(in).st_size, std::size_t{1} << 20);
    std::int64_t size = 0;
    // Reads until the end, so the size counts the bytes hashed rather than trusting the status
    // taken earlier.
    while (const std::size_t n = files.read(in, buffer.span())) {
        hash.update(std::span<const std::uint8_t>(buffer.data(), n));
        size += static_cast<std::int64_t>(n);
    }
    // Carries the name the caller passed, the resource's original filename, not the name of the
    // generated file on disk.
    return {name, size, hash.finishHex()};
}

// Depends on the index alone and is never stored beside the media. The same index gives the same
// bytes, so filesNotAsCopied can rebuild what download wrote and compare digests.
std::vector<std::uint8_t> adjustmentPropertyList(std::int64_t index) {
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "\t<key>adjustmentFormatIdentifier</key>\n"
        "\t<string>com.pelorin.fixture</string>\n"
        "\t<key>adjustmentFormatVersion</key>\n"
        "\t<string>1.0</string>\n"
        "\t<key>fixtureIndex</key>\n"
        "\t<integer>" +
        std::to_string(index) +
        "</integer>\n"
        "</dict>\n"
        "</plist>\n";
    return {text.begin(), text.end()};
}

// "IMG_1003.JPG" becomes "IMG_1003" and "a.tar.gz" becomes "a.tar". A name without a dot, or whose
// only dot comes first, is returned whole.
std::string withoutExtension(const std::string& filename) {
    const auto dot = filename.rfind('.');
    return dot == std::string::npos || dot == 0 ? filename : filename.substr(0, dot);
}

ResourceFile appendedResource(ResourceRole role, std::string filename, std::string uti, std::int64_t type) {
    ResourceFile resource;
    resource.role = role;
    resource.originalFilename = std::move(filename);
    resource.uti = std::move(uti);
    resource.photoKitResourceType = type;
    return resource;
}

/// Waits `delay` on the monotonic clock; CancellationError as soon as `stop` is triggered.
void waitOut(std::chrono::nanoseconds delay, const std::stop_token& stop) {
    // With no delay it returns without looking at `stop`; download's later steps check it.
    if (delay <= std::chrono::nanoseconds::zero()) return;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wakeup goes back to waiting and only the timeout
    // or a stop request ends it. The check below tells those two apart.
    wake.wait_for(lock, stop, delay, [] { return false; });
    throwIfCancelled(stop);
}

} // namespace

// The constructor picks a place by index modulo 6, so index 5 is Tokyo and index 13 is Destin. A
// change in the table's length must be made in that modulus too.
const std::array<FixturePhotoSource::Place, 6>& FixturePhotoSource::places() {
    static const std::array<Place, 6> table{{
        {"Pensacola Beach", 30.3335, -87.1364},
        {"Destin", 30.3935, -86.4958},
        {"Seaside", 30.3207, -86.1394},
        {"New Orleans", 29.9511, -90.0715},
        {"Nashville", 36.1627, -86.7816},
        {"Tokyo", 35.6762, 139.6503},
    }};
    return table;
}

// All albums share one parent folder. The index is stored as a double, which is exact for the few
// million indexes the constructor allows. hasAdjustments starts false and is turned on by
// makeEdited.
MetadataValue FixturePhotoSource::fixtureMetadata(std::int64_t index, const std::vector<std::string>& albums) {
    MetadataValue::Array memberships;
    for (const auto& album : albums) {
        MetadataValue::Object folder{{"id", MetadataValue::string("FIXTURE-FOLDER-Family")},
                                     {"name", MetadataValue::string("Family")}};
        memberships.push_back(MetadataValue::object({
            {"id", MetadataValue::string("FIXTURE-ALBUM-" + album)},
            {"name", MetadataValue::string(album)},
            {"folders", MetadataValue::array({MetadataValue::object(std::move(folder))})},
        }));
    }
    return MetadataValue::object({
        {"captureSource", MetadataValue::string(fixtureSource)},
        {"fixtureIndex", MetadataValue::number(static_cast<double>(index))},
        {"hasAdjustments", MetadataValue::boolean(false)},
        {"sourceType", MetadataValue::integer(1)},
        {"userAlbumMemberships", MetadataValue::array(std::move(memberships))},
    });
}

// One index sequence covers dated photos, then undated photos, then videos. With count 10, undated
// 2 and videos 3, the photos are 0 to 11 and the videos 12 to 14. Media files already in the
// directory are reused, so a second run over it draws only what is missing.
FixturePhotoSource::FixturePhotoSource(FileSystem& files, IdentifierSource& identifiers, UUID sourceLibraryID,
                                       std::filesystem::path directory, std::int64_t count, std::int64_t undated,
                                       std::int64_t videos, std::chrono::nanoseconds downloadDelay)
    : files_(files), identifiers_(identifiers), sourceLibraryID_(sourceLibraryID), directory_(std::move(directory)),
      downloadDelay_(std::max(downloadDelay, std::chrono::nanoseconds::zero())) {
    // The cap also keeps the sum of the counts far from overflow.
    constexpr std::int64_t limit = 1'000'000;
    if (count < 0 || undated < 0 || videos < 0 || count > limit || undated > limit || videos > limit)
        throw std::invalid_argument("fixture counts must be small and non-negative");

    openOrMakeFolder(files_, directory_, 0755);

    std::map<std::string, AssetRecord> generated;
    const std::int64_t total = count + undated;
    // Dividing by count - 1 puts the first and last photos on the two ends of the range: with 5
    // photos the step is 31255200 seconds. For one photo that divisor would be zero, so 1.0 is
    // used; with two photos it is the right value anyway.
    const double divisor = count >= 3 ? static_cast<double>(count - 1) : 1.0;

    for (std::int64_t i = 0; i < total; ++i) {
        const bool dated = i < count;
        const std::optional<Date> date =
            dated ? std::optional(rangeStart.adding(static_cast<double>(i) * rangeSpan / divisor)) : std::nullopt;
        const Place& place = places()[static_cast<std::size_t>(i % 6)];

        const std::filesystem::path file = photoPath(directory_, i);
        // symlink_status doesn't follow links, so even a dangling link counts as present and
        // nothing is drawn over it.
        if (!std::filesystem::exists(std::filesystem::symlink_status(file))) {
            GeneratedPhoto::writeJPEG(files_, identifiers_, i, photoWidth, photoHeight,
                                      GeneratedCaption{std::string(place.name), date ? dateLabel(*date) : "Undated"},
                                      file);
        }

        AssetRecord record;
        record.id = photoID(i);
        record.kind = MediaKind::photo;
        record.creationDate = date;
        // An undated photo still gets a modification date, the start of the range.
        record.modificationDate = date ? *date : rangeStart;
        record.timeZoneIdentifier = itemTimeZone;
        // Undated photos have no location or place name in their record, although the place is
        // drawn into the image.
        if (dated) {
            record.location = GeoLocation{place.latitude, place.longitude, std::nullopt};
            record.placeName = std::string(place.name);
        }
        record.pixelWidth = photoWidth;
        record.pixelHeight = photoHeight;
        record.isFavorite = i % 11 == 0;
        record.albums = {dated ? "Trips" : "Scans"};
        ResourceFile original;
        original.role = ResourceRole::original;
        original.originalFilename = photoFilename(i);
        original.uti = "public.jpeg";
        // Read from the disk, so this has to come after the drawing step and reflects a reused
        // file's real size.
        original.byteSize = fileSize(file);
        original.photoKitResourceType = 1;
        record.resources = {original};
        // Reads record.albums, which must be filled in by now.
        record.photoKitMetadata = fixtureMetadata(i, record.albums);

        std::vector<std::string> keywords;
        if (dated) keywords.emplace_back(place.name);
        keywords.emplace_back("Fixture");
        const std::optional<std::string> title =
            dated ? std::optional("Day at " + std::string(place.name)) : std::nullopt;
        record.apply(fixtureDetails(record, title, captionFor(i), std::move(keywords), peopleFor(i)));
        generated.insert_or_assign(record.id, std::move(record));
    }

    for (std::int64_t v = 0; v < videos; ++v) {
        const std::int64_t w = total + v;
        // Each video sits in the middle of its equal share of the range: three videos fall at 1/6,
        // 1/2 and 5/6 of it. The loop doesn't run for zero videos, so the division is sound.
        const Date date = rangeStart.adding((static_cast<double>(v) + 0.5) * rangeSpan / static_cast<double>(videos));
        const Place& place = places()[static_cast<std::size_t>(w % 6)];

        const std::filesystem::path file = videoPath(directory_, w);
        if (!std::filesystem::exists(std::filesystem::symlink_status(file)))
            GeneratedVideo::write(files_, identifiers_, w, file, videoWidth, videoHeight, videoSeconds, videoFramesPerSecond);

        AssetRecord record;
        // Ids and filenames count videos from 0, while the media file and fixtureIndex use w,
        // which continues after the photos.
        record.id = formatted("FIXTURE-VIDEO-%03lld/L0/001", v);
        record.kind = MediaKind::video;
        record.creationDate = date;
        record.modificationDate = date;
        record.timeZoneIdentifier = itemTimeZone;
        record.location = GeoLocation{place.latitude, place.longitude, std::nullopt};
        record.pixelWidth = videoWidth;
        record.pixelHeight = videoHeight;
        record.duration = videoSeconds;
        record.isFavorite = v % 4 == 0;
        record.albums = {"Trips", "Videos"};
        record.placeName = std::string(place.name);
        ResourceFile original;
        original.role = ResourceRole::original;
        original.originalFilename = formatted("MOV_%04lld.MOV", v + 5000);
        original.uti = "com.apple.quicktime-movie";
        original.byteSize = fileSize(file);
        original.photoKitResourceType = 2;
        record.resources = {original};
        // The object is copied within this one expression, because the temporary it is read from
        // is gone at the end of the line.
        MetadataValue::Object metadata = *fixtureMetadata(w, record.albums).objectValue();
        metadata.insert_or_assign("fixtureVideo", MetadataValue::boolean(true));
        record.photoKitMetadata = MetadataValue::object(std::move(metadata));

        record.apply(fixtureDetails(record, "Day at " + std::string(place.name), captionFor(w),
                                    {std::string(place.name), "Fixture"}, peopleFor(w)));
        generated.insert_or_assign(record.id, std::move(record));
    }

    byID_ = std::move(generated);
}

// Returns copies in id order, and does so even while the source is set unavailable.
std::vector<AssetRecord> FixturePhotoSource::allRecords() const {
    std::lock_guard lock(mutex_);
    std::vector<AssetRecord> result;
    result.reserve(byID_.size());
    for (const auto& [id, record] : byID_) result.push_back(record);
    return result;
}

std::optional<std::int64_t> FixturePhotoSource::mediaIndex(const AssetRecord& record) {
    return fixtureIndexOf(record);
}

std::filesystem::path FixturePhotoSource::photoFile(std::int64_t index) const { return photoPath(directory_, index); }

// Every kind but video maps to the JPEG, so a live photo's still image keeps its path after
// makeLivePhoto changes the kind.
std::filesystem::path FixturePhotoSource::mediaFile(const std::filesystem::path& directory, std::int64_t index,
                                                   MediaKind kind) {
    return kind == MediaKind::video ? videoPath(directory, index) : photoPath(directory, index);
}

std::int64_t FixturePhotoSource::downloadCount() const {
    std::lock_guard lock(mutex_);
    return downloadCount_;
}

// Takes no lock: the caller must hold mutex_ and use the pointer only while holding it, since a
// deletion can remove the record.
AssetRecord* FixturePhotoSource::find(const std::string& id) {
    const auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : &it->second;
}

// Adds "IMG_1003.MOV" beside "IMG_1003.JPG". No video is drawn here; motionClip makes it when its
// bytes are first needed. An unknown id is ignored, and a second call appends a second video.
void FixturePhotoSource::makeLivePhoto(const std::string& id) {
    std::lock_guard lock(mutex_);
    AssetRecord* record = find(id);
    if (!record || record->resources.empty()) return;
    record->kind = MediaKind::livePhoto;
    record->resources.push_back(appendedResource(ResourceRole::pairedVideo,
                                                 withoutExtension(record->resources.front().originalFilename) + ".MOV",
                                                 "com.apple.quicktime-movie", 9));
}

// Marks the item as adjusted even when both flags are false, which gives an edited item lacking
// its render and recipe. Nothing changes unless the item has object metadata.
void FixturePhotoSource::makeEdited(const std::string& id, bool includeRender, bool includeRecipe) {
    std::lock_guard lock(mutex_);
    AssetRecord* record = find(id);
    if (!record || !record->photoKitMetadata || !record->photoKitMetadata->objectValue()) return;
    MetadataValue::Object metadata = *record->photoKitMetadata->objectValue();
    metadata.insert_or_assign("hasAdjustments", MetadataValue::boolean(true));
    record->photoKitMetadata = MetadataValue::object(std::move(metadata));
    // download serves the render from the original's media file, so the two have identical bytes.
    if (includeRender)
        record->resources.push_back(
            appendedResource(ResourceRole::edited, "FullSizeRender.jpg", "public.jpeg", 5));
    if (includeRecipe)
        record->resources.push_back(
            appendedResource(ResourceRole::adjustmentData, "Adjustments.plist", "com.apple.property-list", 7));
}

// "IMG_1003.JPG" gains "IMG_1003_alt.JPG". The item's kind stays as it was, and download gives
// both resources the same bytes.
void FixturePhotoSource::makeRawPair(const std::string& id) {
    std::lock_guard lock(mutex_);
    AssetRecord* record = find(id);
    if (!record || record->resources.empty()) return;
    record->resources.push_back(appendedResource(
        ResourceRole::alternate, withoutExtension(record->resources.front().originalFilename) + "_alt.JPG",
        "public.jpeg", 4));
}

void FixturePhotoSource::setDetails(const std::string& id, const std::optional<PhotosDetails>& details) {
    std::lock_guard lock(mutex_);
    if (AssetRecord* record = find(id)) record->apply(details);
}

void FixturePhotoSource::setFavorite(const std::string& id, bool isFavorite) {
    std::lock_guard lock(mutex_);
    if (AssetRecord* record = find(id)) record->isFavorite = isFavorite;
}

void FixturePhotoSource::setBurst(const std::vector<std::string>& ids, const std::string& burstIdentifier) {
    std::lock_guard lock(mutex_);
    for (const auto& id : ids)
        if (AssetRecord* record = find(id)) record->burstIdentifier = burstIdentifier;
}

// Changes the date alone, so an item can look modified while its bytes stay the same.
void FixturePhotoSource::touch(const std::string& id, Date modificationDate) {
    std::lock_guard lock(mutex_);
    if (AssetRecord* record = find(id)) record->modificationDate = modificationDate;
}

// Passing nullopt makes the source available again.
void FixturePhotoSource::setUnavailable(std::optional<std::string> reason) {
    std::lock_guard lock(mutex_);
    unavailableReason_ = std::move(reason);
}

// Reads unavailableReason_ without locking, so callers hold mutex_ already.
void FixturePhotoSource::throwIfUnavailable() const {
    if (unavailableReason_) throw NativeStorageError::sourceUnavailable(*unavailableReason_);
}

void FixturePhotoSource::validate() {
    std::lock_guard lock(mutex_);
    throwIfUnavailable();
}

// Ids the library doesn't hold are skipped without an error, so the result may be shorter than the
// request.
std::vector<AssetRecord> FixturePhotoSource::scan(const std::set<std::string>& assetIDs) {
    std::lock_guard lock(mutex_);
    throwIfUnavailable();
    std::vector<AssetRecord> result;
    for (const auto& id : assetIDs) {  // a set iterates in ascending order
        if (const auto it = byID_.find(id); it != byID_.end()) result.push_back(it->second);
    }
    return result;
}

// Both ends belong to the range, and a library with no dated item gives nullopt. records()
// excludes its upper end, so passing upperBound there as `until` would miss the newest item.
std::optional<ClosedDateRange> FixturePhotoSource::captureDateBounds() {
    std::lock_guard lock(mutex_);
    std::optional<ClosedDateRange> bounds;
    for (const auto& [id, record] : byID_) {
        if (!record.creationDate) continue;
        const Date d = *record.creationDate;
        if (!bounds) {
            bounds = ClosedDateRange{d, d};
        } else {
            if (d < bounds->lowerBound) bounds->lowerBound = d;
            if (d > bounds->upperBound) bounds->upperBound = d;
        }
    }
    return bounds;
}

// The start is included and the end is not, so neighbouring ranges never return the same item
// twice. Undated items are found only through undatedRecords.
std::vector<AssetRecord> FixturePhotoSource::records(Date from, Date until) {
    std::lock_guard lock(mutex_);
    std::vector<AssetRecord> result;
    for (const auto& [id, record] : byID_) {
        if (record.creationDate && from <= *record.creationDate && *record.creationDate < until)
            result.push_back(record);
    }
    return result;
}

std::vector<AssetRecord> FixturePhotoSource::undatedRecords() {
    std::lock_guard lock(mutex_);
    std::vector<AssetRecord> result;
    for (const auto& [id, record] : byID_)
        if (!record.creationDate) result.push_back(record);
    return result;
}

// All live photos share this one clip. motionClipMutex_ is held throughout so that two callers
// can't draw the same file at once, while mutex_ is taken only briefly so other methods can go on
// during the drawing.
std::filesystem::path FixturePhotoSource::motionClip(const std::stop_token& stop) {
    std::lock_guard drawing(motionClipMutex_);
    {
        std::lock_guard lock(mutex_);
        if (motionClipPath_) return *motionClipPath_;
    }
    const std::filesystem::path path = directory_ / "live-motion.mov";
    if (!std::filesystem::exists(std::filesystem::symlink_status(path)))
        GeneratedVideo::write(files_, identifiers_, motionClipSeed, path, videoWidth, videoHeight, videoSeconds, videoFramesPerSecond,
                              stop);
    std::lock_guard lock(mutex_);
    // Remembered only once the file is there. If drawing is cancelled or fails, the path stays
    // unset and the next call looks again.
    motionClipPath_ = path;
    return path;
}

// Maps each differing item's id to the reason. Items gone from the library are left out, not
// reported as different. If the source becomes unavailable partway, the whole call throws and
// gives no partial result.
std::map<std::string, std::string>
FixturePhotoSource::filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) {
    std::map<std::string, std::string> differing;
    for (const auto& [id, copied] : copies) {
        std::vector<std::pair<ResourceRole, std::string>> resources;
        MediaKind kind = MediaKind::photo;
        std::optional<std::int64_t> index;
        {
            // Copies what is needed and lets go of the lock, because hashing is slow and
            // motionClip locks mutex_ itself.
            std::lock_guard lock(mutex_);
            throwIfUnavailable();
            const AssetRecord* current = find(id);
            if (!current) continue;
            index = fixtureIndexOf(*current);
            kind = current->kind;
            for (const auto& r : current->resources) resources.emplace_back(r.role, r.originalFilename);
        }
        std::vector<CopiedFile> found;
        try {
            // Thrown inside the try block so that an item without a usable index becomes one entry
            // in the result instead of ending the whole call.
            if (!index) throw BackupChunkError(BackupChunkError::Code::sourceChanged);
            for (const auto& [role, name] : resources) {
                // This choice of bytes by role has to match the one in download, or unchanged
                // items would be reported as different.
                if (role == ResourceRole::adjustmentData) {
                    const auto bytes = adjustmentPropertyList(*index);
                    found.push_back({name, static_cast<std::int64_t>(bytes.size()), crypto::sha256Hex(bytes)});
                } else if (role == ResourceRole::pairedVideo || role == ResourceRole::editedPairedVideo) {
                    // The empty stop token means that drawing the clip can't be cancelled from
                    // here.
                    found.push_back(hashedFile(files_, motionClip({}), name));
                } else {
                    found.push_back(hashedFile(files_, mediaFile(directory_, *index, kind), name));
                }
            }
        } catch (const CancellationError&) {
            // Caught ahead of the general handler so that a cancellation ends the call rather than
            // being recorded as an unreadable file.
            throw;
        } catch (const std::exception& e) {
            differing.emplace(id, "its files couldn't be read (" + NativeStorageError::describe(e) + ")");
            continue;
        }
        if (auto why = differenceFromCopies(copied, found)) differing.emplace(id, std::move(*why));
    }
    return differing;
}

// Only the id of `asset` is used; role, kind and index come from the library's current record. A
// record that has vanished, or has no such resource, is reported as sourceChanged.
void FixturePhotoSource::download(const AssetRecord& asset, std::int64_t resourceIndex,
                                  const std::filesystem::path& destination, std::stop_token stop) {
    {
        // Checked before the wait, so an unavailable source fails at once.
        std::lock_guard lock(mutex_);
        throwIfUnavailable();
    }
    waitOut(downloadDelay_, stop);

    ResourceRole role;
    MediaKind kind;
    std::int64_t index;
    {
        // Looked up after the wait, since the item may have been edited or deleted meanwhile. The
        // values are copied out so that the lock is free during the file copy and for motionClip.
        std::lock_guard lock(mutex_);
        const AssetRecord* current = find(asset.id);
        // With two resources, 0 and 1 are valid. The negative test must come before the cast to an
        // unsigned index below.
        if (!current || resourceIndex < 0 || resourceIndex >= static_cast<std::int64_t>(current->resources.size()))
            throw BackupChunkError(BackupChunkError::Code::sourceChanged);
        const auto fixtureIndex = fixtureIndexOf(*current);
        if (!fixtureIndex) throw BackupChunkError(BackupChunkError::Code::sourceChanged);
        role = current->resources[static_cast<std::size_t>(resourceIndex)].role;
        kind = current->kind;
        index = *fixtureIndex;
    }

    switch (role) {
    case ResourceRole::pairedVideo:
    case ResourceRole::editedPairedVideo: copyToNewFile(files_, identifiers_, motionClip(stop), destination, stop); break;
    case ResourceRole::adjustmentData:
        // The small write below takes no stop token, so this is its one chance to notice a
        // cancellation.
        throwIfCancelled(stop);
        writeNewFile(files_, identifiers_, destination, adjustmentPropertyList(index));
        break;
    default:
        // Also covers edited renders and alternates, which therefore have the same bytes as the
        // original.
        copyToNewFile(files_, identifiers_, mediaFile(directory_, index, kind), destination, stop);
        break;
    }

    // Reached only when the file was written, so failed and cancelled downloads aren't counted.
    std::lock_guard lock(mutex_);
    ++downloadCount_;
}

} // namespace pelorin
