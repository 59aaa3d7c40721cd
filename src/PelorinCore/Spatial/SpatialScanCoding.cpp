/*
 * Converts the members that scan and draft files share between values and JSON. Writers fill a
 * JSON slot passed by reference, so each view is built in place inside the list. Readers check
 * only presence and kind; limits on names, views and poses are left to the caller's validation
 * afterwards.
 */
#include "PelorinCore/Spatial/SpatialScanCoding.h"

#include "PelorinCore/Spatial/SpatialScanError.h"

namespace pelorin::spatial {

namespace {

void writeView(Json& out, const SpatialScanView& view) {
    out = Json::object();
    out["id"] = view.id;
    writeBytes(out["image"], view.image);
    Json& transform = out["cameraTransform"] = Json::array();
    for (const float value : view.cameraTransform) writeFloat(transform.emplace_back(), value);
    writeFloat(out["projectionX"], view.projectionX);
    writeFloat(out["projectionY"], view.projectionY);
}

SpatialScanView readView(const JsonReader& in) {
    in.requireObject();
    SpatialScanView view;
    view.id = in.required<std::string>("id");
    view.image = readBytes(in.requiredMember("image"));
    view.cameraTransform = readFloats(in.requiredMember("cameraTransform"));
    view.projectionX = readFloat(in.requiredMember("projectionX"));
    view.projectionY = readFloat(in.requiredMember("projectionY"));
    return view;
}

} // namespace

void writeScanFields(Json& out, std::int64_t schemaVersion, const UUID& id, const std::string& name,
                     const std::vector<SpatialScanView>& views) {
    out["schemaVersion"] = schemaVersion;
    out["id"] = id.uuidString();
    out["name"] = name;
    // Made an array before the loop, so an empty list is still written as an array, the kind the
    // reader requires.
    Json& list = out["views"] = Json::array();
    for (const SpatialScanView& view : views) writeView(list.emplace_back(), view);
}

// A scan within each single limit can still be too large. A 32 MiB map takes about 44.7 million
// Base64 characters and twelve 2 MiB pictures about 33.6 million; together 78.3 million, above the
// 67.1 million bytes of 64 MiB.
void refuseOversizedBase64(std::size_t worldMapBytes, const std::vector<SpatialScanView>& views) {
    std::size_t length = base64Length(worldMapBytes);
    for (const SpatialScanView& view : views) length += base64Length(view.image.size());
    if (length > maxFileBytes) throw SpatialScanError();
}

void readScanFields(const JsonReader& in, std::int64_t& schemaVersion, UUID& id, std::string& name,
                    std::vector<SpatialScanView>& views) {
    schemaVersion = in.required<std::int64_t>("schemaVersion");
    id = in.required<UUID>("id");
    name = in.required<std::string>("name");
    const JsonReader list = in.requiredMember("views");
    list.requireArray();
    views.clear();
    views.reserve(list.json().size());
    std::size_t i = 0;
    for (const Json& element : list.json()) views.push_back(readView(list.element(element, i++)));
}

} // namespace pelorin::spatial
