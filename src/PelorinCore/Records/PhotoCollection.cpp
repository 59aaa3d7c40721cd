/*
 * Gives collection summaries their kind texts, JSON form and hash. The record's coding hands the
 * kind to the kind's own coding, which goes through rawValue and kindFromRawValue. Encode, decode
 * and the hash each list the fields by hand, so a new field has to be added to each of them.
 */
#include "PelorinCore/Records/PhotoCollection.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

namespace pelorin {

std::string_view PhotoCollection::rawValue(Kind kind) {
    switch (kind) {
    case Kind::album: return "album";
    case Kind::person: return "person";
    case Kind::place: return "place";
    case Kind::event: return "event";
    }
    // Only a value outside the enum gets here; it is then written as an album.
    return "album";
}

std::optional<PhotoCollection::Kind> PhotoCollection::kindFromRawValue(std::string_view text) {
    // Inverts rawValue by trying each listed kind, so the texts are spelled in one place; the
    // match is exact, and "Album" gives nothing.
    for (const Kind k : allKinds)
        if (rawValue(k) == text) return k;
    return std::nullopt;
}

void JsonCoding<PhotoCollection::Kind>::encode(Json& out, PhotoCollection::Kind value) {
    RawValueCoding<PhotoCollection::Kind, PhotoCollection::rawValue, PhotoCollection::kindFromRawValue>::encode(out,
                                                                                                             value);
}

PhotoCollection::Kind JsonCoding<PhotoCollection::Kind>::decode(const JsonReader& in) {
    return RawValueCoding<PhotoCollection::Kind, PhotoCollection::rawValue, PhotoCollection::kindFromRawValue>::decode(
        in);
}

void JsonCoding<PhotoCollection>::encode(Json& out, const PhotoCollection& value) {
    JsonObjectWriter w(out);
    w.required("id", value.id);
    w.required("kind", value.kind);
    w.required("name", value.name);
    w.required("count", value.count);
    w.optional("coverAssetID", value.coverAssetID);
    w.optional("start", value.start);
    w.optional("end", value.end);
    w.optional("location", value.location);
}

PhotoCollection JsonCoding<PhotoCollection>::decode(const JsonReader& in) {
    // Checks the outer shape before any key is read; the keys and their required or optional
    // status mirror encode.
    in.requireObject();
    PhotoCollection c;
    c.id = in.required<std::string>("id");
    c.kind = in.required<PhotoCollection::Kind>("kind");
    c.name = in.required<std::string>("name");
    c.count = in.required<int64_t>("count");
    c.coverAssetID = in.optional<std::string>("coverAssetID");
    c.start = in.optional<Date>("start");
    c.end = in.optional<Date>("end");
    c.location = in.optional<GeoLocation>("location");
    return c;
}

} // namespace pelorin

// Adds the same eight fields that operator== compares. A field may be left out here at the cost of
// more collisions, but hashing one that equality ignores would let equal values hash differently.
size_t std::hash<pelorin::PhotoCollection>::operator()(const pelorin::PhotoCollection& v) const noexcept {
    pelorin::Hasher h;
    h.add(v.id);
    // Hashes the declared position rather than the text, so reordering the enum changes hashes but
    // not the JSON.
    h.add(static_cast<uint64_t>(v.kind));
    h.add(v.name);
    h.add(v.count);
    h.add(v.coverAssetID);
    h.add(v.start);
    h.add(v.end);
    h.add(v.location);
    return h.value();
}
