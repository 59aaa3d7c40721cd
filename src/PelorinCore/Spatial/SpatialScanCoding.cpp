#include "PelorinCore/Spatial/SpatialScanCoding.h"

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Spatial/SpatialScanError.h"

namespace pelorin::spatial {

namespace {

void appendText(std::string& out, const std::string& text) {
    try {
        out += Json(text).dump();
    } catch (const Json::type_error& e) {
        throw EncodingError({}, e.what());
    }
}

void appendFloat(std::string& out, float value) { out += Json(static_cast<double>(value)).dump(); }

void appendBytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
    out += '"';
    out += base64::encode(bytes);
    out += '"';
}

void appendView(std::string& out, const SpatialScanView& view) {
    out += "{\"id\":";
    appendText(out, view.id);
    out += ",\"image\":";
    appendBytes(out, view.image);
    out += ",\"cameraTransform\":[";
    for (std::size_t i = 0; i < view.cameraTransform.size(); ++i) {
        if (i > 0) out += ',';
        appendFloat(out, view.cameraTransform[i]);
    }
    out += "],\"projectionX\":";
    appendFloat(out, view.projectionX);
    out += ",\"projectionY\":";
    appendFloat(out, view.projectionY);
    out += '}';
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

std::string scanFileText(std::int64_t schemaVersion, const UUID& id, const std::string& name,
                         const std::vector<SpatialScanView>& views, const std::vector<std::uint8_t>* worldMap,
                         std::optional<bool> mapReady) {
    std::string out = "{\"schemaVersion\":" + std::to_string(schemaVersion) + ",\"id\":\"" + id.uuidString() +
                      "\",\"name\":";
    appendText(out, name);
    if (worldMap) {
        out += ",\"worldMap\":";
        appendBytes(out, *worldMap);
    }
    out += ",\"views\":[";
    for (std::size_t i = 0; i < views.size(); ++i) {
        if (i > 0) out += ',';
        appendView(out, views[i]);
    }
    out += ']';
    if (mapReady) out += *mapReady ? ",\"mapReady\":true" : ",\"mapReady\":false";
    out += '}';
    return out;
}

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
