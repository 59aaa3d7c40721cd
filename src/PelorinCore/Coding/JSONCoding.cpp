#include "PelorinCore/Coding/JSONCoding.h"

#include "PelorinCore/Foundation/HelperThreads.h"

#include "PelorinCore/Coding/JsonTextReader.h"

#include "PelorinCore/Foundation/Unicode.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

namespace pelorin {

std::string JsonReader::codingPath() const {
    std::vector<const JsonReader*> chain;
    for (const JsonReader* r = this; r && r->parent_; r = r->parent_) chain.push_back(r);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->isIndex_) {
            path += '[';
            path += std::to_string((*it)->index_);
            path += ']';
        } else {
            if (!path.empty()) path += '.';
            path += (*it)->key_;
        }
    }
    return path;
}

void JsonReader::fail(DecodingError::Kind kind, const std::string& description) const {
    throw DecodingError(kind, codingPath(), description);
}

void JsonReader::typeMismatch(const char* expected) const {
    fail(DecodingError::Kind::typeMismatch,
         std::string("Expected ") + expected + " but found " + (value_ ? value_->type_name() : "nothing"));
}

void JsonReader::corrupted(const std::string& description) const {
    fail(DecodingError::Kind::dataCorrupted, description);
}

const JsonReader& JsonReader::requireObject() const {
    if (!value_->is_object()) typeMismatch("an object");
    return *this;
}

const JsonReader& JsonReader::requireArray() const {
    if (!value_->is_array()) typeMismatch("an array");
    return *this;
}

const Json* JsonReader::find(std::string_view key) const {
    requireObject();
    const auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
}

JsonReader JsonReader::requiredMember(std::string_view key) const {
    const Json* m = find(key);
    if (!m) {
        JsonReader missing(*value_);
        missing.parent_ = this;
        missing.key_ = key;
        missing.fail(DecodingError::Kind::keyNotFound, "No value associated with key \"" + std::string(key) + "\"");
    }
    JsonReader r = child(*m, key);
    if (m->is_null()) r.fail(DecodingError::Kind::valueNotFound, "Expected a value but found null");
    return r;
}

JsonReader JsonReader::child(const Json& value, std::string_view key) const {
    JsonReader r(value);
    r.parent_ = this;
    r.key_ = key;
    return r;
}

JsonReader JsonReader::element(const Json& value, size_t index) const {
    JsonReader r(value);
    r.parent_ = this;
    r.index_ = index;
    r.isIndex_ = true;
    return r;
}

JsonObjectWriter::JsonObjectWriter(Json& out) : out_(&out) {
    if (!out.is_object()) out = Json::object();
}

namespace {

// Finds the first non-finite number; the path is built only on the way back
// from a failure, so the common case allocates nothing.
bool findNonFinite(const Json& value, std::string& path) {
    switch (value.type()) {
    case Json::value_t::number_float:
        return !std::isfinite(value.get<double>());
    case Json::value_t::array: {
        size_t i = 0;
        for (const auto& e : value) {
            if (findNonFinite(e, path)) {
                path.insert(0, "[" + std::to_string(i) + "]" + (path.empty() || path[0] == '[' ? "" : "."));
                return true;
            }
            ++i;
        }
        return false;
    }
    case Json::value_t::object:
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (findNonFinite(it.value(), path)) {
                path.insert(0, (path.empty() || path[0] == '[') ? it.key() : it.key() + ".");
                return true;
            }
        }
        return false;
    default: return false;
    }
}

bool survivesTextWithin(const Json& value, int depth) {
    switch (value.type()) {
    case Json::value_t::number_float: return std::isfinite(value.get<double>());
    case Json::value_t::string: return unicode::isValidUTF8(value.get_ref<const std::string&>());
    case Json::value_t::array:
        if (depth >= JSONDecoder::maxDepth) return false;
        for (const auto& e : value)
            if (!survivesTextWithin(e, depth + 1)) return false;
        return true;
    case Json::value_t::object:
        if (depth >= JSONDecoder::maxDepth) return false;
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!unicode::isValidUTF8(it.key()) || !survivesTextWithin(it.value(), depth + 1)) return false;
        return true;
    default: return true;
    }
}

} // namespace

bool survivesText(const Json& value) { return survivesTextWithin(value, 0); }

void requireFiniteJson(const Json& value, const std::string& path) {
    std::string found;
    if (findNonFinite(value, found)) {
        std::string full = path;
        if (!found.empty()) full += (full.empty() || found[0] == '[') ? found : "." + found;
        throw EncodingError(full, "Unable to encode a non-finite number directly in JSON.");
    }
}

void codeEach(std::size_t count, const std::function<void(std::size_t)>& work) {
    // A helper is worth having for a few dozen elements at least.
    const std::size_t threads = count < codeEachInParallelFrom ? 1 : std::min(HelperThreads::usableCores(), count / 32);
    HelperThreads::forEachIndex(count, threads, HelperThreads::AfterFailure::runTheRest, work);
}

namespace {

/// A non-finite number met while writing: the caller looks for it again
/// through `requireFiniteJson`, which names where it is.
struct NonFiniteMet {};

/// `value` as `Json::dump(2)` writes it when it stands `indent` spaces deep,
/// appended to `out`; throws NonFiniteMet where it would write a non-finite
/// number (as null).
void dumpAt(const Json& value, unsigned indent, std::string& out) {
    std::string unused;
    if (findNonFinite(value, unused)) throw NonFiniteMet{};
    nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                                  Json::error_handler_t::strict);
    serializer.dump(value, true, false, 2, indent);
}

/// How many levels below the top a long list or map is looked for; below
/// that, everything is written as one piece.
constexpr int kParallelDepth = 2;

/// Whether `value`, or a list or map within `kParallelDepth` levels below
/// it, is long enough to be written on several threads.
bool holdsLongContainer(const Json& value, int depth) {
    if (!value.is_object() && !value.is_array()) return false;
    if (value.size() >= codeEachInParallelFrom) return true;
    if (depth >= kParallelDepth) return false;
    for (const Json& element : value)
        if (holdsLongContainer(element, depth + 1)) return true;
    return false;
}

/// Writes `value` exactly as `dumpAt` does, the elements of a long list or
/// map on several threads, each into a piece of its own.
void dumpPretty(const Json& value, unsigned indent, int depth, std::string& out) {
    const bool container = value.is_object() || value.is_array();
    const bool parallel = container && value.size() >= codeEachInParallelFrom;
    if (!parallel && !holdsLongContainer(value, depth)) {
        dumpAt(value, indent, out);
        return;
    }
    const unsigned inner = indent + 2;
    std::vector<const Json*> elements;
    std::vector<std::string> keys;
    elements.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        elements.push_back(&it.value());
        if (value.is_object()) keys.push_back(it.key());
    }
    std::vector<std::string> pieces(elements.size());
    if (parallel) {
        codeEach(elements.size(), [&](std::size_t i) { dumpAt(*elements[i], inner, pieces[i]); });
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            bytes += pieces[i].size() + inner + 2 + (keys.empty() ? 0 : keys[i].size() + 4);
        out.reserve(out.size() + bytes + indent + 4);
    }
    out += value.is_object() ? "{\n" : "[\n";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        out.append(inner, ' ');
        if (value.is_object()) {
            dumpAt(Json(keys[i]), 0, out);
            out += ": ";
        }
        if (parallel) out += pieces[i];
        else dumpPretty(*elements[i], inner, depth + 1, out);
        out += i + 1 < elements.size() ? ",\n" : "\n";
    }
    out.append(indent, ' ');
    out += value.is_object() ? '}' : ']';
}

} // namespace

std::string JSONEncoder::encodeJson(const Json& value) const {
    // nlohmann's serializer formats numbers without consulting the C locale
    // and keeps object members in sorted key order, so equal values give
    // equal bytes on every machine.
    if (!holdsLongContainer(value, 0)) {
        requireFiniteJson(value);
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    }
    // Each piece is checked for non-finite numbers as it is written, on the
    // thread writing it. The one writer looks for them before anything
    // else, so whatever stopped the pieces, a non-finite number is the
    // error passed on.
    std::string text;
    try {
        dumpPretty(value, 0, 0, text);
    } catch (...) {
        requireFiniteJson(value);
        throw;
    }
    return text;
}

Json JSONDecoder::parse(std::string_view text) { return parse(text, std::numeric_limits<std::size_t>::max()); }

Json JSONDecoder::parse(std::string_view text, std::size_t maxValues) {
    // Outside input must not be able to exhaust the stack of later recursive walks.
    return JsonTextReader(text, maxValues).document();
}

bool JsonCoding<bool>::decode(const JsonReader& in) {
    if (!in.json().is_boolean()) in.typeMismatch("a boolean");
    return in.json().get<bool>();
}

namespace {

template <class Int>
Int decodeInteger(const JsonReader& in, const char* name) {
    const Json& j = in.json();
    if (j.is_number_integer() && !j.is_number_unsigned()) {
        const auto v = j.get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
            (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<Int>::max())))
            in.corrupted(std::string("Parsed JSON number does not fit in ") + name);
        return static_cast<Int>(v);
    }
    if (j.is_number_unsigned()) {
        const auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            in.corrupted(std::string("Parsed JSON number does not fit in ") + name);
        return static_cast<Int>(v);
    }
    if (j.is_number_float()) {
        const double d = j.get<double>();
        // Accept only an integral value that converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(std::numeric_limits<Int>::min()) &&
            d < static_cast<double>(std::numeric_limits<Int>::max()))
            return static_cast<Int>(d);
        in.corrupted(std::string("Parsed JSON number does not fit in ") + name);
    }
    in.typeMismatch(name);
}

} // namespace

int64_t JsonCoding<int64_t>::decode(const JsonReader& in) { return decodeInteger<int64_t>(in, "Int64"); }
uint64_t JsonCoding<uint64_t>::decode(const JsonReader& in) { return decodeInteger<uint64_t>(in, "UInt64"); }
int JsonCoding<int>::decode(const JsonReader& in) { return decodeInteger<int>(in, "Int"); }

double JsonCoding<double>::decode(const JsonReader& in) {
    if (!in.json().is_number()) in.typeMismatch("a number");
    return in.json().get<double>();
}

std::string JsonCoding<std::string>::decode(const JsonReader& in) {
    if (!in.json().is_string()) in.typeMismatch("a string");
    return in.json().get<std::string>();
}

Date JsonCoding<Date>::decode(const JsonReader& in) {
    const Json& j = in.json();
    if (j.is_number()) return Date(j.get<double>());
    if (!j.is_string()) in.typeMismatch("a date (number or string)");
    const auto& text = j.get_ref<const std::string&>();
    if (auto d = Date::parseISO8601(text, true)) return *d;
    if (auto d = Date::parseISO8601(text, false)) return *d;
    in.corrupted("Invalid metadata date");
}

} // namespace pelorin
