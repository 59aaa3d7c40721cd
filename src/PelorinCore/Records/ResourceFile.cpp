/*
 * Compares, hashes and codes one resource record. Encoding writes the eight members straight from
 * the value, while decode and readText, which take different readers, share a single member list
 * and so agree on keys and order. Equality and the hash each go through the same eight fields.
 */
#include "PelorinCore/Records/ResourceFile.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

namespace pelorin {

bool operator==(const ResourceFile& a, const ResourceFile& b) {
    return a.role == b.role && valueEqual(a.originalFilename, b.originalFilename) && valueEqual(a.uti, b.uti) &&
           valueEqual(a.relativePath, b.relativePath) && a.byteSize == b.byteSize && valueEqual(a.sha256, b.sha256) &&
           a.photoKitResourceType == b.photoKitResourceType && a.embeddedMetadata == b.embeddedMetadata;
}

// Keys and the split into required and optional must match kResourceFileMembers, or a written
// record would not read back.
void JsonCoding<ResourceFile>::encode(Json& out, const ResourceFile& value) {
    JsonObjectWriter w(out);
    w.required("role", value.role);
    w.required("originalFilename", value.originalFilename);
    w.optional("uti", value.uti);
    w.optional("relativePath", value.relativePath);
    w.optional("byteSize", value.byteSize);
    w.optional("sha256", value.sha256);
    w.optional("photoKitResourceType", value.photoKitResourceType);
    w.optional("embeddedMetadata", value.embeddedMetadata);
}

namespace {

/// The members in the order whose first failure a document's decoder reports.
constexpr auto kResourceFileMembers = [](auto& m, ResourceFile& r) {
    // The generic m lets this one list serve both readers; r is filled in place, so a member added
    // here reaches decode and readText together.
    m.required("role", r.role);
    m.required("originalFilename", r.originalFilename);
    m.optional("uti", r.uti);
    m.optional("relativePath", r.relativePath);
    m.optional("byteSize", r.byteSize);
    m.optional("sha256", r.sha256);
    m.optional("photoKitResourceType", r.photoKitResourceType);
    m.optional("embeddedMetadata", r.embeddedMetadata);
};

} // namespace

ResourceFile JsonCoding<ResourceFile>::decode(const JsonReader& in) {
    return decodeObject<ResourceFile>(in, kResourceFileMembers);
}

ResourceFile JsonCoding<ResourceFile>::readText(JsonTextReader& in) {
    return readObject<ResourceFile>(in, kResourceFileMembers);
}

} // namespace pelorin

size_t std::hash<pelorin::ResourceFile>::operator()(const pelorin::ResourceFile& v) const noexcept {
    pelorin::Hasher h;
    // Equal values must hash alike, so a field may be hashed only if operator== compares it. The
    // role enters by its raw text, which reordering the enum does not change.
    h.add(pelorin::rawValue(v.role));
    h.add(v.originalFilename);
    h.add(v.uti);
    h.add(v.relativePath);
    h.add(v.byteSize);
    h.add(v.sha256);
    h.add(v.photoKitResourceType);
    h.add(v.embeddedMetadata);
    return h.value();
}
