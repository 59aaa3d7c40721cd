#pragma once
// The shared JSON coding: one configuration for every persisted record.
//
// `JSONEncoder::pelorin()` writes dates as seconds since 1970 (fraction kept),
// objects with sorted keys, pretty-printed, and refuses non-finite numbers.
// `JSONDecoder::pelorin()` reads dates as numbers or as RFC 3339 text with or
// without fractional seconds. Each accessor returns a fresh coder; coders hold
// no state, so concurrent callers never share anything.
//
// Records are coded through `JsonCoding<T>` specialisations. Optional members
// are left out when absent and read as absent when missing or null; required
// members fail when missing (keyNotFound) or null (valueNotFound).
//
// This header includes the full JSON library: include it from sources only.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Coding/JsonTextReader.h"

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

/// A view of one JSON value being decoded, with its position in the document
/// for error messages. Cheap to copy; must not outlive the value or its parent.
class JsonReader {
public:
    explicit JsonReader(const Json& value) : value_(&value) {}

    const Json& json() const { return *value_; }
    /// Dotted path from the document root, built only when an error needs it.
    std::string codingPath() const;

    [[noreturn]] void fail(DecodingError::Kind kind, const std::string& description) const;
    [[noreturn]] void typeMismatch(const char* expected) const;
    [[noreturn]] void corrupted(const std::string& description) const;

    /// Throws typeMismatch unless the value is an object.
    const JsonReader& requireObject() const;
    /// Throws typeMismatch unless the value is an array.
    const JsonReader& requireArray() const;

    /// A required member: keyNotFound when missing, valueNotFound when null.
    template <class T>
    T required(std::string_view key) const {
        return JsonCoding<T>::decode(requiredMember(key));
    }
    /// An optional member: absent when missing or null.
    template <class T>
    std::optional<T> optional(std::string_view key) const {
        const Json* m = find(key);
        if (!m || m->is_null()) return std::nullopt;
        return JsonCoding<T>::decode(child(*m, key));
    }
    /// Decode this value itself as T.
    template <class T>
    T as() const {
        return JsonCoding<T>::decode(*this);
    }

    JsonReader requiredMember(std::string_view key) const;
    /// The member, or nothing when missing (null is returned as a value).
    const Json* find(std::string_view key) const;
    JsonReader child(const Json& value, std::string_view key) const;
    JsonReader element(const Json& value, size_t index) const;

private:
    const Json* value_;
    const JsonReader* parent_ = nullptr;
    std::string_view key_;
    size_t index_ = 0;
    bool isIndex_ = false;
};

/// Whether T decodes straight from text, without a document in between
/// (`JsonCoding<T>::readText`). A straight reading may be abandoned halfway
/// and done again through the document, so only codings whose decoding does
/// nothing but build the value read text, and a list only of such values.
template <class T>
concept ReadsText = requires(JsonTextReader& in) {
    { JsonCoding<T>::readText(in) } -> std::same_as<T>;
};

/// The next value of `in` as T: straight from the text where T reads text,
/// else through a document of that value alone. Whatever the document's
/// decoder refuses it refuses too, though not always with the same error.
template <class T>
T readText(JsonTextReader& in) {
    if constexpr (ReadsText<T>) {
        return JsonCoding<T>::readText(in);
    } else {
        const Json value = in.value();
        return JsonCoding<T>::decode(JsonReader(value));
    }
}

/// Decodes the members of an object a record lists once, for both ways of
/// decoding it: `members(reader, record)` calls `reader.required(key,
/// record.field)` or `reader.optional(key, record.field)` for each member,
/// in the order whose first failure the document's decoder reports.
class JsonMemberReader {
public:
    explicit JsonMemberReader(const JsonReader& in) : in_(&in) {}
    template <class T>
    void required(std::string_view key, T& field) {
        field = in_->required<T>(key);
    }
    template <class T>
    void optional(std::string_view key, std::optional<T>& field) {
        field = in_->optional<T>(key);
    }

private:
    const JsonReader* in_;
};

/// The same members read straight from text, in the order the text gives
/// them. A member met again replaces what it gave before, as in a document.
class JsonTextMemberReader {
public:
    explicit JsonTextMemberReader(JsonTextReader& in) : in_(&in) {}

    /// Aims the next pass over the members at the one named `key`.
    void aim(std::string_view key) {
        key_ = key;
        index_ = 0;
        matched_ = false;
    }
    bool matched() const { return matched_; }
    /// Whether a required member was never met (known after any pass).
    bool missesRequired() const { return (required_ & ~met_) != 0; }

    template <class T>
    void required(std::string_view key, T& field) {
        if (!take(key, true)) return;
        if (in_->skipNull()) in_->refuse();
        field = pelorin::readText<T>(*in_);
    }
    template <class T>
    void optional(std::string_view key, std::optional<T>& field) {
        if (!take(key, false)) return;
        if (in_->skipNull()) field.reset();
        else field = pelorin::readText<T>(*in_);
    }

private:
    bool take(std::string_view key, bool required) {
        // Members are told apart by one bit each.
        if (index_ >= 64) in_->refuse();
        const std::uint64_t bit = std::uint64_t{1} << index_++;
        if (required) required_ |= bit;
        if (matched_ || key != key_) return false;
        matched_ = true;
        met_ |= bit;
        return true;
    }

    JsonTextReader* in_;
    std::string_view key_;
    int index_ = 0;
    bool matched_ = false;
    std::uint64_t required_ = 0;
    std::uint64_t met_ = 0;
};

/// `T`'s `members` decoded from a document.
template <class T, class Members>
T decodeObject(const JsonReader& in, const Members& members) {
    in.requireObject();
    T value;
    JsonMemberReader reader(in);
    members(reader, value);
    return value;
}

/// `T`'s `members` read straight from text; members it does not list are
/// read past.
template <class T, class Members>
T readObject(JsonTextReader& in, const Members& members) {
    T value;
    JsonTextMemberReader reader(in);
    std::string key;
    in.beginObject();
    while (in.nextMember(key)) {
        reader.aim(key);
        members(reader, value);
        if (!reader.matched()) in.value();
    }
    // A pass aimed at no member, for an object without any.
    reader.aim({});
    members(reader, value);
    if (reader.missesRequired()) in.refuse();
    return value;
}

/// Runs `work(i)` for every `i` below `count`: on several threads (the
/// caller's among them) once `count` reaches `codeEachInParallelFrom`, else
/// in order on the caller's, where the first failure ends the run. On
/// several threads every index runs, and the exception of the lowest index
/// that threw is rethrown once all have ended. `work` must be safe to call
/// from several threads at once for different indexes.
inline constexpr std::size_t codeEachInParallelFrom = 256;
void codeEach(std::size_t count, const std::function<void(std::size_t)>& work);

/// Codes a long list or map, a month's records say, with its elements coded
/// on several threads (`codeEach`); the same tree as `JsonCoding`'s own.
/// Only for element types whose coding touches no shared state.
template <class T>
void encodeEach(Json& out, const std::vector<T>& values) {
    Json::array_t elements(values.size());
    codeEach(values.size(), [&](std::size_t i) { JsonCoding<T>::encode(elements[i], values[i]); });
    out = Json::array();
    *out.get_ptr<Json::array_t*>() = std::move(elements);
}
template <class T>
void encodeEach(Json& out, const std::map<std::string, T>& values) {
    out = Json::object();
    std::vector<std::pair<Json*, const T*>> slots;
    slots.reserve(values.size());
    for (const auto& [k, v] : values) slots.emplace_back(&out[k], &v);
    codeEach(slots.size(), [&](std::size_t i) { JsonCoding<T>::encode(*slots[i].first, *slots[i].second); });
}

/// Writes the members of one JSON object under the shared rules.
class JsonObjectWriter {
public:
    explicit JsonObjectWriter(Json& out);
    template <class T>
    void required(const char* key, const T& value) {
        JsonCoding<T>::encode((*out_)[key], value);
    }
    template <class T>
    void optional(const char* key, const std::optional<T>& value) {
        if (value) JsonCoding<T>::encode((*out_)[key], *value);
    }
    /// A long list or map member, its elements coded on several threads (`encodeEach`).
    template <class C>
    void requiredEach(const char* key, const C& values) {
        encodeEach((*out_)[key], values);
    }
    template <class C>
    void optionalEach(const char* key, const std::optional<C>& values) {
        if (values) encodeEach((*out_)[key], *values);
    }

private:
    Json* out_;
};

template <class T>
Json toJson(const T& value) {
    Json out;
    JsonCoding<T>::encode(out, value);
    return out;
}

class JSONEncoder {
public:
    static JSONEncoder pelorin() { return JSONEncoder(); }

    template <class T>
    std::string encode(const T& value) const {
        return encodeJson(toJson(value));
    }
    /// Pretty, sorted, deterministic text. Throws EncodingError for a non-finite
    /// number anywhere in the tree. The elements of a long list or map near
    /// the top (a month's records) are written on several threads; the text
    /// is the same.
    std::string encodeJson(const Json& value) const;
};

class JSONDecoder {
public:
    static JSONDecoder pelorin() { return JSONDecoder(); }

    /// Straight from the text where T reads text (`ReadsText`); when that
    /// refuses, through the document, which gives the refusal its error.
    template <class T>
    T decode(std::string_view text) const {
        if constexpr (ReadsText<T>) {
            if (std::optional<T> value = readStraight<T>(text)) return std::move(*value);
        }
        const Json parsed = parse(text);
        return JsonCoding<T>::decode(JsonReader(parsed));
    }
    /// T read straight from `text`, or nothing where that refuses it (the
    /// document's decoder then decides, and says why).
    template <class T>
    static std::optional<T> readStraight(std::string_view text) {
        try {
            JsonTextReader in(text);
            in.begin();
            T value = JsonCoding<T>::readText(in);
            in.end();
            return value;
        } catch (...) {
            return std::nullopt;
        }
    }
    /// Parses JSON text; malformed text or nesting deeper than `maxDepth` throws
    /// DecodingError (dataCorrupted).
    static Json parse(std::string_view text);
    /// The same, refusing text of more than `maxValues` values (every object,
    /// array and scalar counts one) as soon as the next one begins: the tree
    /// built never holds more, so a small file of many tiny values ("[{},{},
    /// ...]") costs memory in proportion to the cap, not to its count.
    static Json parse(std::string_view text, std::size_t maxValues);
    static constexpr int maxDepth = 256;
};

/// Throws EncodingError if the tree holds a non-finite number.
void requireFiniteJson(const Json& value, const std::string& path = {});

/// Whether writing `value` as text and parsing that text back gives every
/// decoder the same values: every number finite, every string and key UTF-8,
/// and no deeper nesting than `JSONDecoder::maxDepth`. (A parsed non-negative
/// integer is unsigned where the tree may hold it signed; decoders read both
/// alike.) One walk, no text written.
bool survivesText(const Json& value);

/// `value` as the shared coding reproduces it: what decoding its encoded text
/// gives. Decoded from the tree alone when the text would change nothing
/// (`survivesText`), which spares writing and parsing it; otherwise through
/// the text, so that it throws as that would.
template <class T>
T jsonReproduction(const T& value) {
    const Json tree = toJson(value);
    if (!survivesText(tree)) return JSONDecoder::pelorin().decode<T>(JSONEncoder::pelorin().encodeJson(tree));
    return JsonCoding<T>::decode(JsonReader(tree));
}

// ---- built-in codings --------------------------------------------------------

template <>
struct JsonCoding<bool> {
    static void encode(Json& out, bool value) { out = value; }
    static bool decode(const JsonReader& in);
};
template <>
struct JsonCoding<int64_t> {
    static void encode(Json& out, int64_t value) { out = value; }
    static int64_t decode(const JsonReader& in);
};
template <>
struct JsonCoding<uint64_t> {
    static void encode(Json& out, uint64_t value) { out = value; }
    static uint64_t decode(const JsonReader& in);
};
template <>
struct JsonCoding<int> {
    static void encode(Json& out, int value) { out = value; }
    static int decode(const JsonReader& in);
};
template <>
struct JsonCoding<double> {
    static void encode(Json& out, double value) { out = value; }
    static double decode(const JsonReader& in);
};
template <>
struct JsonCoding<std::string> {
    static void encode(Json& out, const std::string& value) { out = value; }
    static std::string decode(const JsonReader& in);
    static std::string readText(JsonTextReader& in) {
        std::string value;
        in.string(value);
        return value;
    }
};
template <>
struct JsonCoding<Date> {
    static void encode(Json& out, Date value) { out = value.secondsSince1970; }
    static Date decode(const JsonReader& in);
};
template <class T>
struct JsonCoding<std::vector<T>> {
    static void encode(Json& out, const std::vector<T>& values) {
        out = Json::array();
        for (const auto& v : values) JsonCoding<T>::encode(out.emplace_back(), v);
    }
    static std::vector<T> decode(const JsonReader& in) {
        in.requireArray();
        std::vector<T> result;
        result.reserve(in.json().size());
        size_t i = 0;
        for (const auto& element : in.json()) {
            if (element.is_null()) in.element(element, i).fail(DecodingError::Kind::valueNotFound, "Expected a value but found null");
            result.push_back(JsonCoding<T>::decode(in.element(element, i)));
            ++i;
        }
        return result;
    }
    static std::vector<T> readText(JsonTextReader& in)
        requires ReadsText<T>
    {
        std::vector<T> result;
        in.beginArray();
        while (in.nextElement()) {
            if (in.skipNull()) in.refuse();
            result.push_back(pelorin::readText<T>(in));
        }
        return result;
    }
};
template <class T>
struct JsonCoding<std::map<std::string, T>> {
    static void encode(Json& out, const std::map<std::string, T>& values) {
        out = Json::object();
        for (const auto& [k, v] : values) JsonCoding<T>::encode(out[k], v);
    }
    static std::map<std::string, T> decode(const JsonReader& in) {
        in.requireObject();
        std::map<std::string, T> result;
        for (const auto& [k, v] : in.json().items()) {
            if (v.is_null()) in.child(v, k).fail(DecodingError::Kind::valueNotFound, "Expected a value but found null");
            result.emplace(k, JsonCoding<T>::decode(in.child(v, k)));
        }
        return result;
    }
};

/// Codes an enumeration as its raw text; an unknown text is a data error.
/// Use: `template <> struct JsonCoding<MediaKind>
///          : RawValueCoding<MediaKind, rawValue, mediaKindFromRawValue> {};`
template <class E, std::string_view (*Raw)(E), std::optional<E> (*FromRaw)(std::string_view)>
struct RawValueCoding {
    static void encode(Json& out, E value) { out = std::string(Raw(value)); }
    static E decode(const JsonReader& in) {
        const std::string text = JsonCoding<std::string>::decode(in);
        if (auto v = FromRaw(text)) return *v;
        in.corrupted("Cannot initialize from invalid raw value " + text);
    }
};

} // namespace pelorin
