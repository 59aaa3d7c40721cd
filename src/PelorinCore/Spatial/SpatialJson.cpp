/*
 * Turns the text and JSON values of spatial files into bytes and floats, checking size before
 * parsing and type before converting. Failures are reported through the JsonReader passed in, and
 * arrays go through the single-value reader, so each element gets the same checks.
 */
#include "PelorinCore/Spatial/SpatialJson.h"

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Spatial/SpatialScanError.h"

#include <cmath>
#include <limits>

namespace pelorin::spatial {

Json parseFile(std::string_view text) {
    if (text.size() > maxFileBytes) throw SpatialScanError();
    return JSONDecoder::parse(text, maxFileValues);
}

std::vector<std::uint8_t> readBytes(const JsonReader& in) {
    if (!in.json().is_string()) in.typeMismatch("a Base64 string");
    auto bytes = base64::decode(in.json().get_ref<const std::string&>());
    // The dereference below relies on corrupted() not returning.
    if (!bytes) in.corrupted("Encountered Data is not valid Base64.");
    return std::move(*bytes);
}

float readFloat(const JsonReader& in) {
    if (!in.json().is_number()) in.typeMismatch("a number");
    const double value = in.json().get<double>();
    // Tested while still a double, because narrowing a finite value beyond float's range is
    // undefined: 1e39 is refused here. A non-finite value skips the test and is converted as it
    // stands.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        in.corrupted("Parsed JSON number does not fit in Float.");
    return static_cast<float>(value);
}

std::vector<float> readFloats(const JsonReader& in) {
    in.requireArray();
    std::vector<float> values;
    values.reserve(in.json().size());
    std::size_t i = 0;
    for (const Json& element : in.json()) values.push_back(readFloat(in.element(element, i++)));
    return values;
}

} // namespace pelorin::spatial
