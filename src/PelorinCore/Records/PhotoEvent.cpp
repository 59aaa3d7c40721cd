/*
 * Writes photo events to JSON, reads them back and hashes them, with the fields listed by hand in
 * each of the three places.
 */
#include "PelorinCore/Records/PhotoEvent.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

namespace pelorin {

void JsonCoding<PhotoEvent>::encode(Json& out, const PhotoEvent& value) {
    JsonObjectWriter w(out);
    w.required("id", value.id);
    w.optional("title", value.title);
    w.required("start", value.start);
    w.required("end", value.end);
    w.required("assetIDs", value.assetIDs);
    w.optional("centroid", value.centroid);
}

PhotoEvent JsonCoding<PhotoEvent>::decode(const JsonReader& in) {
    in.requireObject();
    PhotoEvent e;
    e.id = in.required<std::string>("id");
    e.title = in.optional<std::string>("title");
    e.start = in.required<Date>("start");
    e.end = in.required<Date>("end");
    // Read as required, unlike the title and centroid, so an event without items still carries an
    // empty list.
    e.assetIDs = in.required<std::vector<std::string>>("assetIDs");
    e.centroid = in.optional<GeoLocation>("centroid");
    return e;
}

} // namespace pelorin

// Covers the six fields of operator==, where the order of assetIDs counts: the same ids in another
// order make a different event.
size_t std::hash<pelorin::PhotoEvent>::operator()(const pelorin::PhotoEvent& v) const noexcept {
    pelorin::Hasher h;
    h.add(v.id);
    h.add(v.title);
    h.add(v.start);
    h.add(v.end);
    h.add(v.assetIDs);
    h.add(v.centroid);
    return h.value();
}
