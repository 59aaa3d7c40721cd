#pragma once
// Light forward declarations for the shared JSON coding, so that record headers
// can declare their coding without pulling in the whole JSON library. Sources
// that encode or decode include "PelorinCore/JSONCoding.h".

#include <nlohmann/json_fwd.hpp>

namespace pelorin {

using Json = nlohmann::json;

class JsonReader;
class JsonTextReader;

/// Specialise for every coded type:
///   static void encode(Json& out, const T& value);
///   static T decode(const JsonReader& in);
/// and, for the types worth decoding straight from text whose decoding does
/// nothing but build the value, optionally
///   static T readText(JsonTextReader& in);
template <class T, class Enable = void>
struct JsonCoding;

} // namespace pelorin
