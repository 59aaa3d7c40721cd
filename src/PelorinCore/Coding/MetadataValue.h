#pragma once
// A JSON-like value tree for metadata without a fixed schema: the embedded
// metadata of a resource file and the photo library's own item properties.
//
// Eight cases: bool, integer (signed 64-bit), unsigned (unsigned 64-bit),
// number (double), string, array, object, null. A value owns its children
// (no sharing, no cycles) and is copied by value; immutable values may be
// shared between threads. The three numeric cases compare and hash by numeric
// value; strings compare under Unicode canonical equivalence.
//
// Values JSON cannot hold (byte data, dates, non-finite numbers, unsupported
// types) are represented by one-member tagged objects ("$data", "$date",
// "$nonfinite", "$unsupportedType"), made only by `fromPlatform`.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace pelorin {

class MetadataValue {
public:
    struct Null {
        friend bool operator==(Null, Null) { return true; }
    };
    using Array = std::vector<MetadataValue>;
    using Object = std::map<std::string, MetadataValue>;
    using Storage = std::variant<bool, int64_t, uint64_t, double, std::string, Array, Object, Null>;
    enum class Case { boolean = 0, integer, unsignedInteger, number, string, array, object, null };

    MetadataValue() : storage_(Null{}) {}
    static MetadataValue null() { return MetadataValue(); }
    static MetadataValue boolean(bool v) { return MetadataValue(Storage(std::in_place_index<0>, v)); }
    static MetadataValue integer(int64_t v) { return MetadataValue(Storage(std::in_place_index<1>, v)); }
    static MetadataValue unsignedInteger(uint64_t v) { return MetadataValue(Storage(std::in_place_index<2>, v)); }
    static MetadataValue number(double v) { return MetadataValue(Storage(std::in_place_index<3>, v)); }
    static MetadataValue string(std::string v) { return MetadataValue(Storage(std::in_place_index<4>, std::move(v))); }
    static MetadataValue array(Array v) { return MetadataValue(Storage(std::in_place_index<5>, std::move(v))); }
    static MetadataValue object(Object v) { return MetadataValue(Storage(std::in_place_index<6>, std::move(v))); }

    Case kind() const { return static_cast<Case>(storage_.index()); }
    const Storage& storage() const { return storage_; }
    bool isNull() const { return kind() == Case::null; }

    /// Typed views: nothing (nullptr) when the value holds another case.
    const bool* boolValue() const { return std::get_if<bool>(&storage_); }
    const int64_t* integerValue() const { return std::get_if<int64_t>(&storage_); }
    const uint64_t* unsignedValue() const { return std::get_if<uint64_t>(&storage_); }
    const double* numberValue() const { return std::get_if<double>(&storage_); }
    const std::string* stringValue() const { return std::get_if<std::string>(&storage_); }
    const Array* arrayValue() const { return std::get_if<Array>(&storage_); }
    const Object* objectValue() const { return std::get_if<Object>(&storage_); }
    /// The member under `key` of an object value, else nullptr.
    const MetadataValue* member(const std::string& key) const;

    friend bool operator==(const MetadataValue& a, const MetadataValue& b);
    size_t hash() const;

private:
    explicit MetadataValue(Storage s) : storage_(std::move(s)) {}
    Storage storage_;
};

/// A platform value as the readers (exiv2, FFmpeg, the photo library) hand it
/// over, before conversion. It keeps apart booleans, floating numbers,
/// unsigned 64-bit numbers and other integers, as the converter needs.
struct PlatformValue {
    struct NullMarker {};
    struct Bytes { std::vector<uint8_t> bytes; };
    struct Boolean { bool value; };
    struct Floating { double value; };
    struct Unsigned64 { uint64_t value; };
    struct Integer { int64_t value; };
    struct Unsupported { std::string typeName; };
    struct Entry;
    using Dictionary = std::vector<Entry>;  // keys may be any value
    using List = std::vector<PlatformValue>;

    std::variant<NullMarker, std::string, Bytes, Date, Boolean, Floating, Unsigned64, Integer, Dictionary, List,
                 Unsupported>
        value;
};

/// One member of a platform dictionary. A named pair rather than std::pair,
/// which may not be instantiated while PlatformValue is still incomplete.
struct PlatformValue::Entry {
    PlatformValue key;
    PlatformValue value;
    Entry(PlatformValue k, PlatformValue v) : key(std::move(k)), value(std::move(v)) {}
};

/// Converts a platform value into a tree. Never fails: what JSON cannot hold
/// becomes a tagged object.
MetadataValue metadataValueFromPlatform(const PlatformValue& value);

template <>
struct JsonCoding<MetadataValue> {
    /// Throws EncodingError for a non-finite number.
    static void encode(Json& out, const MetadataValue& value);
    static MetadataValue decode(const JsonReader& in);
    static MetadataValue readText(JsonTextReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::MetadataValue> {
    size_t operator()(const pelorin::MetadataValue& v) const noexcept { return v.hash(); }
};
