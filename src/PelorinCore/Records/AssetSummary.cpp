/*
 * Cuts a full record down to the few fields a list needs, and codes and hashes that short form. A
 * summary is a snapshot: it copies its values, so later changes to the record do not reach it.
 * Encoding and decoding must agree on names and on which members may be absent.
 */
#include "PelorinCore/Records/AssetSummary.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

namespace pelorin {

AssetSummary::AssetSummary(const AssetRecord& r)
    : id(r.id), kind(r.kind), creationDate(r.creationDate), pixelWidth(r.pixelWidth), pixelHeight(r.pixelHeight),
      duration(r.duration), isFavorite(r.isFavorite) {}

void JsonCoding<AssetSummary>::encode(Json& out, const AssetSummary& value) {
    JsonObjectWriter w(out);
    w.required("id", value.id);
    w.required("kind", value.kind);
    w.optional("creationDate", value.creationDate);
    w.required("pixelWidth", value.pixelWidth);
    w.required("pixelHeight", value.pixelHeight);
    w.optional("duration", value.duration);
    w.required("isFavorite", value.isFavorite);
}

AssetSummary JsonCoding<AssetSummary>::decode(const JsonReader& in) {
    in.requireObject();
    // Starts from the defaults, then overwrites each field in turn; creationDate and duration are
    // the two that may be missing.
    AssetSummary s;
    s.id = in.required<std::string>("id");
    s.kind = in.required<MediaKind>("kind");
    s.creationDate = in.optional<Date>("creationDate");
    s.pixelWidth = in.required<int64_t>("pixelWidth");
    s.pixelHeight = in.required<int64_t>("pixelHeight");
    s.duration = in.optional<double>("duration");
    s.isFavorite = in.required<bool>("isFavorite");
    return s;
}

} // namespace pelorin

// Covers the same fields as the defaulted operator==. That comparison takes the id byte for byte,
// so two canonically equivalent spellings count as different summaries although AssetRecord treats
// them as equal.
size_t std::hash<pelorin::AssetSummary>::operator()(const pelorin::AssetSummary& v) const noexcept {
    pelorin::Hasher h;
    h.add(v.id);
    h.add(static_cast<uint64_t>(v.kind));
    h.add(v.creationDate);
    h.add(v.pixelWidth);
    h.add(v.pixelHeight);
    h.add(v.duration);
    h.add(v.isFavorite);
    return h.value();
}
