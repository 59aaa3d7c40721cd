/*
 * Compares, hashes, converts and codes metadata trees, with one numeric rule running through all
 * of it: an integer, an unsigned integer and a double that stand for the same number are equal and
 * hash alike. Equality and hashing share the range checks at the top, so a change to one has to be
 * matched in the other. Platform values enter through a visitor that turns what JSON cannot hold
 * into one-member tagged objects. JSON enters either from a parsed document or straight from text,
 * and both paths send numbers, booleans and nulls through the same scalar conversion, so they
 * choose the same case for the same number.
 */
#include "PelorinCore/Coding/MetadataValue.h"

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

#include <cmath>
#include <limits>

namespace pelorin {

namespace {

// Both powers of two are exact as doubles, while the largest 64-bit integers are not:
// 9223372036854775807 would round up to this very value. That is why the range checks below
// exclude their upper bound.
constexpr double twoTo63 = 9223372036854775808.0;
constexpr double twoTo64 = 18446744073709551616.0;

// The finite test is needed because truncating an infinity gives the same infinity, which would
// otherwise pass as a whole number.
bool isIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d; }
// Must hold before a double is cast to int64_t, since an out-of-range cast is undefined behaviour.
// The lower bound is included because -2^63 is itself an int64_t.
bool inSignedRange(double d) { return d >= -twoTo63 && d < twoTo63; }
bool inUnsignedRange(double d) { return d >= 0 && d < twoTo64; }

bool isNumeric(MetadataValue::Case c) {
    return c == MetadataValue::Case::integer || c == MetadataValue::Case::unsignedInteger ||
           c == MetadataValue::Case::number;
}

// The sign is tested before the cast because a negative value would wrap: -1 would become
// 18446744073709551615 and equal that unsigned number.
bool equalSignedUnsigned(int64_t a, uint64_t b) { return a >= 0 && static_cast<uint64_t>(a) == b; }
// Casts the double to an integer rather than the reverse, which would round. 9007199254740993 as a
// double becomes 9007199254740992.0 and would wrongly equal it; compared as integers the two stay
// apart. The checks come first so that the cast is defined.
bool equalSignedDouble(int64_t a, double d) {
    return isIntegral(d) && inSignedRange(d) && static_cast<int64_t>(d) == a;
}
bool equalUnsignedDouble(uint64_t a, double d) {
    return isIntegral(d) && inUnsignedRange(d) && static_cast<uint64_t>(d) == a;
}

// Both arguments must hold a numeric case. Each branch tries two of the typed views of `b` and
// dereferences the third unchecked, which is null for a string, for example.
bool numericEqual(const MetadataValue& a, const MetadataValue& b) {
    using C = MetadataValue::Case;
    switch (a.kind()) {
    case C::integer: {
        const int64_t x = *a.integerValue();
        if (auto y = b.integerValue()) return x == *y;
        if (auto y = b.unsignedValue()) return equalSignedUnsigned(x, *y);
        return equalSignedDouble(x, *b.numberValue());
    }
    case C::unsignedInteger: {
        const uint64_t x = *a.unsignedValue();
        if (auto y = b.integerValue()) return equalSignedUnsigned(*y, x);
        if (auto y = b.unsignedValue()) return x == *y;
        return equalUnsignedDouble(x, *b.numberValue());
    }
    default: {
        const double x = *a.numberValue();
        if (auto y = b.integerValue()) return equalSignedDouble(*y, x);
        if (auto y = b.unsignedValue()) return equalUnsignedDouble(*y, x);
        // Two doubles compare directly, so 0.0 equals -0.0 and a not-a-number is unequal even to
        // itself; a tree containing one is therefore not equal to its own copy.
        return x == *b.numberValue();
    }
    }
}

bool objectsEqual(const MetadataValue::Object& a, const MetadataValue::Object& b) {
    // With sizes equal, only the members of `a` are looked up in `b`.
    if (a.size() != b.size()) return false;
    // The exact lookup is logarithmic; the linear scan runs only for a key whose bytes are not
    // found in `b`, so objects with differing keys cost the most.
    for (const auto& [key, value] : a) {
        auto it = b.find(key);
        if (it == b.end()) {
            // Keys are text too: a key spelled in another normalisation form is the same key.
            for (it = b.begin(); it != b.end(); ++it)
                if (textEqual(it->first, key)) break;
            if (it == b.end()) return false;
        }
        if (!(value == it->second)) return false;
    }
    return true;
}

} // namespace

const MetadataValue* MetadataValue::member(const std::string& key) const {
    const Object* o = objectValue();
    if (!o) return nullptr;
    const auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

bool operator==(const MetadataValue& a, const MetadataValue& b) {
    using C = MetadataValue::Case;
    // Has to precede the comparison of kinds, otherwise integer 5 and number 5.0 would be told
    // apart by their case alone.
    if (isNumeric(a.kind()) && isNumeric(b.kind())) return numericEqual(a, b);
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case C::boolean: return *a.boolValue() == *b.boolValue();
    case C::string: return textEqual(*a.stringValue(), *b.stringValue());
    case C::array: {
        const auto& x = *a.arrayValue();
        const auto& y = *b.arrayValue();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!(x[i] == y[i])) return false;
        return true;
    }
    case C::object: return objectsEqual(*a.objectValue(), *b.objectValue());
    case C::null: return true;
    default: return false;  // numeric cases handled above
    }
}

// Feeds a tag for the case and then the content. Tags 2, 3 and 4 follow numeric value rather than
// the stored case: 2 for whole numbers that fit int64_t, 3 for larger ones that fit uint64_t, 4
// for other doubles. Equal numbers thus feed the same input whichever case holds them.
size_t MetadataValue::hash() const {
    Hasher h;
    switch (kind()) {
    case Case::null: h.add(uint64_t{0}); break;
    case Case::boolean:
        h.add(uint64_t{1});
        h.add(*boolValue());
        break;
    case Case::integer:
        h.add(uint64_t{2});
        h.add(*integerValue());
        break;
    case Case::unsignedInteger: {
        const uint64_t v = *unsignedValue();
        // Unsigned 5 is hashed as signed 5 under tag 2; 9223372036854775808 does not fit and goes
        // under tag 3.
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            h.add(uint64_t{2});
            h.add(static_cast<int64_t>(v));
        } else {
            h.add(uint64_t{3});
            h.add(v);
        }
        break;
    }
    case Case::number: {
        const double d = *numberValue();
        // 5.0 joins integer 5 here, and -0.0 becomes integer 0. 9223372036854775808.0 falls to the
        // unsigned branch, while 0.5, 1e300 and the non-finite values keep their double form.
        if (isIntegral(d) && inSignedRange(d)) {
            h.add(uint64_t{2});
            h.add(static_cast<int64_t>(d));
        } else if (isIntegral(d) && inUnsignedRange(d)) {
            h.add(uint64_t{3});
            h.add(static_cast<uint64_t>(d));
        } else {
            h.add(uint64_t{4});
            h.add(d);
        }
        break;
    }
    case Case::string:
        h.add(uint64_t{5});
        h.add(*stringValue());
        break;
    case Case::array:
        h.add(uint64_t{6});
        // Elements are added in sequence after the length, so order counts, as it does in
        // equality.
        h.add(static_cast<uint64_t>(arrayValue()->size()));
        for (const auto& e : *arrayValue()) h.add(static_cast<uint64_t>(e.hash()));
        break;
    case Case::object: {
        h.add(uint64_t{7});
        // Sum of member hashes: independent of member order.
        uint64_t sum = 0;
        // Each member gets its own hasher, tying key to value before the sum. Order must not
        // matter because equivalent spellings of a key can sort differently in two equal objects.
        // The unsigned sum may wrap harmlessly.
        for (const auto& [key, value] : *objectValue()) {
            Hasher member;
            member.add(key);
            member.add(static_cast<uint64_t>(value.hash()));
            sum += member.value();
        }
        h.add(sum);
        break;
    }
    }
    return h.value();
}

namespace {

MetadataValue tagged(const char* tag, MetadataValue value) {
    MetadataValue::Object o;
    o.emplace(tag, std::move(value));
    return MetadataValue::object(std::move(o));
}

std::string nonFiniteText(double d) {
    if (std::isnan(d)) return "nan";
    return d > 0 ? "inf" : "-inf";
}

} // namespace

// Recurses through dictionaries and lists, choosing by the alternative held, so a platform boolean
// stays a boolean and does not become 0 or 1.
MetadataValue metadataValueFromPlatform(const PlatformValue& value) {
    struct Visitor {
        MetadataValue operator()(const PlatformValue::NullMarker&) const { return MetadataValue::null(); }
        MetadataValue operator()(const std::string& s) const { return MetadataValue::string(s); }
        MetadataValue operator()(const PlatformValue::Bytes& b) const {
            return tagged("$data", MetadataValue::string(base64::encode(b.bytes)));
        }
        MetadataValue operator()(const Date& d) const {
            return tagged("$date", MetadataValue::number(d.secondsSince1970));
        }
        MetadataValue operator()(const PlatformValue::Boolean& b) const { return MetadataValue::boolean(b.value); }
        MetadataValue operator()(const PlatformValue::Floating& f) const {
            // Stored as text because `encode` throws on a non-finite number; an infinity becomes
            // {"$nonfinite": "inf"}.
            if (!std::isfinite(f.value)) return tagged("$nonfinite", MetadataValue::string(nonFiniteText(f.value)));
            return MetadataValue::number(f.value);
        }
        MetadataValue operator()(const PlatformValue::Unsigned64& u) const {
            return MetadataValue::unsignedInteger(u.value);
        }
        MetadataValue operator()(const PlatformValue::Integer& i) const { return MetadataValue::integer(i.value); }
        MetadataValue operator()(const PlatformValue::Dictionary& d) const {
            // One key that is not a string turns the whole dictionary into a tagged object, its
            // other members included. The check runs first, so no member is converted in vain.
            for (const auto& entry : d)
                if (!std::holds_alternative<std::string>(entry.key.value))
                    return tagged("$unsupportedType", MetadataValue::string("Dictionary"));
            MetadataValue::Object o;
            // When a key is repeated, the last entry wins.
            for (const auto& entry : d)
                o.insert_or_assign(std::get<std::string>(entry.key.value), metadataValueFromPlatform(entry.value));
            return MetadataValue::object(std::move(o));
        }
        MetadataValue operator()(const PlatformValue::List& l) const {
            MetadataValue::Array a;
            a.reserve(l.size());
            for (const auto& e : l) a.push_back(metadataValueFromPlatform(e));
            return MetadataValue::array(std::move(a));
        }
        MetadataValue operator()(const PlatformValue::Unsupported& u) const {
            return tagged("$unsupportedType", MetadataValue::string(u.typeName));
        }
    };
    return std::visit(Visitor{}, value.value);
}

// Fills `out` in place, recursing into the slot just created for each child. A whole double such
// as 5.0 is written as a floating number and reads back as integer 5, which still compares equal.
void JsonCoding<MetadataValue>::encode(Json& out, const MetadataValue& value) {
    using C = MetadataValue::Case;
    switch (value.kind()) {
    case C::null: out = nullptr; break;
    case C::boolean: out = *value.boolValue(); break;
    case C::integer: out = *value.integerValue(); break;
    case C::unsignedInteger: out = *value.unsignedValue(); break;
    case C::number: {
        const double d = *value.numberValue();
        if (!std::isfinite(d)) throw EncodingError("", "Unable to encode a non-finite number directly in JSON.");
        out = d;
        break;
    }
    case C::string: out = *value.stringValue(); break;
    case C::array:
        out = Json::array();
        // Each element is finished before the next is appended, so the reference to its slot is no
        // longer in use when the array may reallocate.
        for (const auto& e : *value.arrayValue()) encode(out.emplace_back(), e);
        break;
    case C::object:
        out = Json::object();
        for (const auto& [k, v] : *value.objectValue()) encode(out[k], v);
        break;
    }
}

namespace {

/// A number, boolean or null of a document as a tree holds it.
MetadataValue scalarFromJson(const Json& j) {
    switch (j.type()) {
    case Json::value_t::boolean: return MetadataValue::boolean(j.get<bool>());
    case Json::value_t::number_integer: return MetadataValue::integer(j.get<int64_t>());
    case Json::value_t::number_unsigned: {
        // The parser keeps every non-negative integer unsigned; the signed case comes first.
        const auto v = j.get<uint64_t>();
        // 5 becomes a signed integer; only values from 9223372036854775808 up stay unsigned.
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return MetadataValue::integer(static_cast<int64_t>(v));
        return MetadataValue::unsignedInteger(v);
    }
    case Json::value_t::number_float: {
        // A number written with a fraction or exponent still reads as an
        // integer when it is one exactly.
        const double d = j.get<double>();
        // 1e3 becomes integer 1000, 1e19 unsigned, and 1.5 or 1e300 stays a number. The signed
        // range is tried first, matching the choice made for integers above.
        if (isIntegral(d) && inSignedRange(d)) return MetadataValue::integer(static_cast<int64_t>(d));
        if (isIntegral(d) && inUnsignedRange(d)) return MetadataValue::unsignedInteger(static_cast<uint64_t>(d));
        return MetadataValue::number(d);
    }
    default: return MetadataValue::null();
    }
}

} // namespace

// Builds the tree depth first, giving each child a reader made from its index or key.
MetadataValue JsonCoding<MetadataValue>::decode(const JsonReader& in) {
    const Json& j = in.json();
    switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return scalarFromJson(j);
    case Json::value_t::string: return MetadataValue::string(j.get<std::string>());
    case Json::value_t::array: {
        MetadataValue::Array a;
        a.reserve(j.size());
        size_t i = 0;
        for (const auto& e : j) a.push_back(decode(in.element(e, i++)));
        return MetadataValue::array(std::move(a));
    }
    case Json::value_t::object: {
        MetadataValue::Object o;
        for (const auto& [k, v] : j.items()) o.emplace(k, decode(in.child(v, k)));
        return MetadataValue::object(std::move(o));
    }
    default: in.typeMismatch("an object");
    }
}

// Peeks at the first character to choose the case, and the call made for that case then reads the
// value. Recursion is bounded by the reader, which refuses nesting that is too deep when a
// container is opened.
MetadataValue JsonCoding<MetadataValue>::readText(JsonTextReader& in) {
    switch (in.peek()) {
    case '{': {
        MetadataValue::Object o;
        std::string key;
        in.beginObject();
        while (in.nextMember(key)) {
            // The member's value must be read before `nextMember` is called again. The nested call
            // has a `key` of its own, so this one still names the member afterwards.
            MetadataValue value = readText(in);
            // Written in key order, a member goes at the end; a key met
            // again keeps its last value, as in a document.
            if (o.empty() || o.rbegin()->first < key) o.emplace_hint(o.end(), key, std::move(value));
            else o.insert_or_assign(key, std::move(value));
        }
        return MetadataValue::object(std::move(o));
    }
    case '[': {
        MetadataValue::Array a;
        in.beginArray();
        while (in.nextElement()) a.push_back(readText(in));
        return MetadataValue::array(std::move(a));
    }
    case '"': {
        std::string text;
        in.string(text);
        return MetadataValue::string(std::move(text));
    }
    // Only numbers, booleans and nulls are left here, so the document built is a single scalar;
    // any other text is refused by the reader.
    default: return scalarFromJson(in.value());
    }
}

} // namespace pelorin
