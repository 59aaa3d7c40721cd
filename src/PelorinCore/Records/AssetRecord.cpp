/*
 * Picks files out of a record, sums their sizes, and compares, hashes and codes whole records.
 * Encoding has its own list of members, while both ways of reading share kAssetRecordMembers.
 * Comparison and hashing each name the fields again, so a new field has to be added to all four
 * lists. One left out of coding is lost on a round trip, and one left out of operator== lets
 * differing records count as equal.
 */
#include "PelorinCore/Records/AssetRecord.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

#include <limits>

namespace pelorin {

// Searches the whole list for an original before falling back, so an original in third place still
// wins over the first file. The result is a copy, so changing it leaves the record as it was.
std::optional<ResourceFile> AssetRecord::primaryResource() const {
    for (const auto& r : resources)
        if (r.role == ResourceRole::original) return r;
    if (resources.empty()) return std::nullopt;
    return resources.front();
}

// Prefers what the user would see after editing; without an edited file, primaryResource()
// decides, including the empty result for a record with no files.
std::optional<ResourceFile> AssetRecord::displayResource() const {
    for (const auto& r : resources)
        if (r.role == ResourceRole::edited) return r;
    return primaryResource();
}

int64_t AssetRecord::totalBytes() const {
    // Sizes are not validated, so a corrupt record could overflow the sum.
    int64_t total = 0;
    for (const auto& r : resources) {
        if (!r.byteSize) continue;
        // On overflow the builtin has already stored the wrapped sum, so total must be replaced.
        // Two numbers overflow only when they have the same sign, so the sign of this size tells
        // which limit was crossed: the maximum plus 1 wraps to the minimum and is set back to the
        // maximum. The loop goes on, so a later size of the opposite sign still moves the total
        // away from the limit.
        if (__builtin_add_overflow(total, *r.byteSize, &total))
            total = *r.byteSize > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return total;
}

// Written out instead of defaulted because text and lists go through valueEqual, which treats
// canonically equivalent spellings as equal where std::string's own comparison would not. A new
// text field needs valueEqual as well, not a plain ==.
bool operator==(const AssetRecord& a, const AssetRecord& b) {
    return valueEqual(a.id, b.id) && a.kind == b.kind && a.creationDate == b.creationDate &&
           a.modificationDate == b.modificationDate && valueEqual(a.timeZoneIdentifier, b.timeZoneIdentifier) &&
           a.location == b.location && a.pixelWidth == b.pixelWidth && a.pixelHeight == b.pixelHeight &&
           a.duration == b.duration && a.isFavorite == b.isFavorite && a.isHidden == b.isHidden &&
           valueEqual(a.burstIdentifier, b.burstIdentifier) && valueEqual(a.albums, b.albums) &&
           valueEqual(a.keywords, b.keywords) && valueEqual(a.people, b.people) && valueEqual(a.title, b.title) &&
           valueEqual(a.caption, b.caption) && valueEqual(a.placeName, b.placeName) &&
           valueEqual(a.resources, b.resources) && a.photoKitMetadata == b.photoKitMetadata &&
           a.photosDetails == b.photosDetails && valueEqual(a.ocrText, b.ocrText) && valueEqual(a.labels, b.labels) &&
           valueEqual(a.aiCaption, b.aiCaption) && a.perceptualHash == b.perceptualHash &&
           valueEqual(a.eventID, b.eventID);
}

// Each name, and its choice of required or optional, must match kAssetRecordMembers. A member
// written as optional here but required there could produce records that cannot be read back.
void JsonCoding<AssetRecord>::encode(Json& out, const AssetRecord& v) {
    JsonObjectWriter w(out);
    w.required("id", v.id);
    w.required("kind", v.kind);
    w.optional("creationDate", v.creationDate);
    w.optional("modificationDate", v.modificationDate);
    w.optional("timeZoneIdentifier", v.timeZoneIdentifier);
    w.optional("location", v.location);
    w.required("pixelWidth", v.pixelWidth);
    w.required("pixelHeight", v.pixelHeight);
    w.optional("duration", v.duration);
    w.required("isFavorite", v.isFavorite);
    w.required("isHidden", v.isHidden);
    w.optional("burstIdentifier", v.burstIdentifier);
    w.required("albums", v.albums);
    w.required("keywords", v.keywords);
    w.required("people", v.people);
    w.optional("title", v.title);
    w.optional("caption", v.caption);
    w.optional("placeName", v.placeName);
    w.required("resources", v.resources);
    w.optional("photoKitMetadata", v.photoKitMetadata);
    w.optional("photosDetails", v.photosDetails);
    w.optional("ocrText", v.ocrText);
    w.required("labels", v.labels);
    w.optional("aiCaption", v.aiCaption);
    w.optional("perceptualHash", v.perceptualHash);
    w.optional("eventID", v.eventID);
}

namespace {

/// The members in the order whose first failure a document's decoder reports.
constexpr auto kAssetRecordMembers = [](auto& m, AssetRecord& r) {
    // The type of `m` is left open, so this one list serves both decode() and readText(), and the
    // two cannot drift apart in names or in which members are required. Moving a line changes
    // which error is reported for a document with several bad members.
    m.required("id", r.id);
    m.required("kind", r.kind);
    m.optional("creationDate", r.creationDate);
    m.optional("modificationDate", r.modificationDate);
    m.optional("timeZoneIdentifier", r.timeZoneIdentifier);
    m.optional("location", r.location);
    m.required("pixelWidth", r.pixelWidth);
    m.required("pixelHeight", r.pixelHeight);
    m.optional("duration", r.duration);
    m.required("isFavorite", r.isFavorite);
    m.required("isHidden", r.isHidden);
    m.optional("burstIdentifier", r.burstIdentifier);
    m.required("albums", r.albums);
    m.required("keywords", r.keywords);
    m.required("people", r.people);
    m.optional("title", r.title);
    m.optional("caption", r.caption);
    m.optional("placeName", r.placeName);
    m.required("resources", r.resources);
    m.optional("photoKitMetadata", r.photoKitMetadata);
    m.optional("photosDetails", r.photosDetails);
    m.optional("ocrText", r.ocrText);
    m.required("labels", r.labels);
    m.optional("aiCaption", r.aiCaption);
    m.optional("perceptualHash", r.perceptualHash);
    m.optional("eventID", r.eventID);
};

} // namespace

// Fills the record from an already parsed value; readText() applies the same member list to a text
// reader.
AssetRecord JsonCoding<AssetRecord>::decode(const JsonReader& in) {
    return decodeObject<AssetRecord>(in, kAssetRecordMembers);
}

AssetRecord JsonCoding<AssetRecord>::readText(JsonTextReader& in) {
    return readObject<AssetRecord>(in, kAssetRecordMembers);
}

} // namespace pelorin

// Records that compare equal must hash equal, so a field may be added here only if operator==
// compares it too. Leaving a field out would cost only more collisions. Being noexcept, an
// exception thrown while hashing would end the program.
size_t std::hash<pelorin::AssetRecord>::operator()(const pelorin::AssetRecord& v) const noexcept {
    pelorin::Hasher h;
    h.add(v.id);
    // Goes in through rawValue, whereas the AssetSummary hash casts the enum itself; hashes of the
    // two types are not meant to be compared.
    h.add(pelorin::rawValue(v.kind));
    h.add(v.creationDate);
    h.add(v.modificationDate);
    h.add(v.timeZoneIdentifier);
    h.add(v.location);
    h.add(v.pixelWidth);
    h.add(v.pixelHeight);
    h.add(v.duration);
    h.add(v.isFavorite);
    h.add(v.isHidden);
    h.add(v.burstIdentifier);
    h.add(v.albums);
    h.add(v.keywords);
    h.add(v.people);
    h.add(v.title);
    h.add(v.caption);
    h.add(v.placeName);
    h.add(v.resources);
    h.add(v.photoKitMetadata);
    h.add(v.photosDetails);
    h.add(v.ocrText);
    h.add(v.labels);
    h.add(v.aiCaption);
    h.add(v.perceptualHash);
    h.add(v.eventID);
    return h.value();
}
