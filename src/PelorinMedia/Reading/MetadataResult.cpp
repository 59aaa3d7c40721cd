/*
 * Turns exiv2 values, strings and raw bytes into platform values, charging their size to the one
 * ResultBudget the caller passes along. frameProperties sends the Exif, IPTC and XMP data through
 * exivGroup, which hands each datum to exivValue and collects the answers in a DictionaryBuilder.
 * A value that is too large or no longer fits comes back as nullopt and the builder drops it, so
 * an oversized file yields a shorter result, not an error. imageResult then wraps the finished
 * frames as a MetadataValue.
 */
#include "PelorinMedia/Reading/MetadataResult.h"

#include "PelorinCore/Foundation/Unicode.h"

#include <exiv2/exiv2.hpp>

namespace pelorin::reading {

namespace {

// The flat charge for one number, so that long numeric arrays use up the budget too: 32 MiB pays
// for 4,194,304 of them.
constexpr size_t kNumberCost = 8;

PlatformValue floating(double v) { return PlatformValue{PlatformValue::Floating{v}}; }

/// A rational as the quotient of its two stored integers. A zero denominator
/// gives an infinity or not-a-number, which the converter keeps as a
/// "$nonfinite" object.
template <typename Pair>
PlatformValue quotient(const Pair& r) {
    // Both halves become double before the division, so 1/200 gives 0.005 where integer division
    // would give 0.
    return floating(double(r.first) / double(r.second));
}

/// One component of a numeric exiv2 value, taken from the stored numbers
/// themselves: exiv2's text form follows the process locale, which may group
/// digits ("2.964/100") or write a decimal comma ("1,5").
std::optional<PlatformValue> numericComponent(const Exiv2::Value& value, long i, ResultBudget& budget) {
    if (!budget.take(kNumberCost)) return std::nullopt;
    switch (value.typeId()) {
    case Exiv2::unsignedRational:
        // exiv2's generic accessor narrows to a signed 32-bit pair.
        if (const auto* r = dynamic_cast<const Exiv2::URationalValue*>(&value)) return quotient(r->value_.at(size_t(i)));
        break;
    case Exiv2::signedRational:
        if (const auto* r = dynamic_cast<const Exiv2::RationalValue*>(&value)) return quotient(r->value_.at(size_t(i)));
        break;
    case Exiv2::tiffFloat:
        if (const auto* f = dynamic_cast<const Exiv2::FloatValue*>(&value)) return floating(f->value_.at(size_t(i)));
        break;
    case Exiv2::tiffDouble:
        if (const auto* d = dynamic_cast<const Exiv2::DoubleValue*>(&value)) return floating(d->value_.at(size_t(i)));
        break;
    default: {
        // Integers of every width (bytes, shorts, longs and the 64-bit kinds
        // exiv2 keeps as bytes) read exactly as a long.
        const long v = value.toLong(i);
        if (value.ok()) return integerPlatformValue(v);
        break;
    }
    }
    // Reached when a cast does not match the type tag or exiv2 reports the integer conversion as
    // failed. The text is charged on top of the flat cost already taken.
    return textValue(value.toString(i), budget);
}

template <typename Data>
std::optional<PlatformValue> exivGroup(const Data& data, ResultBudget& budget) {
    DictionaryBuilder group(budget);
    for (const auto& datum : data) group.add(datum.key(), exivValue(datum.value(), budget));
    // A group with no surviving member is reported as nullopt, so that frameProperties leaves its
    // key out altogether.
    if (group.empty()) return std::nullopt;
    return std::move(group).build();
}

} // namespace

PlatformValue textPlatformValue(std::string s) { return PlatformValue{std::move(s)}; }
PlatformValue integerPlatformValue(int64_t v) { return PlatformValue{PlatformValue::Integer{v}}; }

std::optional<PlatformValue> textValue(std::string s, ResultBudget& budget) {
    // The size cap is tested first because a refused take() empties the budget: a 5 MiB string is
    // dropped at no cost, while one under the cap that exceeds what remains makes later non-empty
    // takes fail as well.
    if (s.size() > kMaxValueBytes || !budget.take(s.size())) return std::nullopt;
    if (!unicode::isValidUTF8(s)) return PlatformValue{PlatformValue::Bytes{std::vector<uint8_t>(s.begin(), s.end())}};
    return textPlatformValue(std::move(s));
}

std::string keyText(std::string key) {
    if (unicode::isValidUTF8(key)) return key;
    std::string out;
    // Once a key is invalid, each of its non-ASCII bytes is replaced singly, even those of
    // well-formed sequences: a valid two-byte letter followed by a stray 0xFF becomes three
    // U+FFFD.
    for (unsigned char c : key) {
        if (c < 0x80)
            out.push_back(char(c));
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

std::optional<PlatformValue> bytesValue(const uint8_t* data, size_t size, ResultBudget& budget) {
    // Zero bytes give an empty byte value, not nullopt, even when the budget is spent.
    if (size > kMaxValueBytes || !budget.take(size)) return std::nullopt;
    return PlatformValue{PlatformValue::Bytes{std::vector<uint8_t>(data, data + size)}};
}

void DictionaryBuilder::add(const std::string& key, std::optional<PlatformValue> value) {
    if (!value) return;
    // The lookup uses the key as received, not its keyText form, so two damaged keys that end up
    // reading alike stay separate members.
    if (auto it = index_.find(key); it != index_.end()) {
        auto& [slot, repeated] = members_[it->second];
        auto* list = std::get_if<PlatformValue::List>(&slot.value);
        // The flag, not the value's type, tells whether the slot already collects repeats, since a
        // first value may itself be a list: [a, b] followed by c must become [[a, b], c]. The
        // pointer is fetched again because the slot has been replaced.
        if (!repeated) {
            slot = PlatformValue{PlatformValue::List{std::move(slot)}};
            list = std::get_if<PlatformValue::List>(&slot.value);
            repeated = true;
        }
        if (list->size() < kMaxMembers) list->push_back(std::move(*value));
        return;
    }
    if (members_.size() >= kMaxMembers || !budget_.take(key.size())) return;
    // The index stores a position, so keys_ and members_ must grow together.
    index_.emplace(key, members_.size());
    keys_.push_back(keyText(key));
    members_.push_back({std::move(*value), false});
}

// Moves keys and members out pairwise, which is why it needs an rvalue; the builder must not be
// used afterwards.
PlatformValue DictionaryBuilder::build() && {
    PlatformValue::Dictionary dictionary;
    dictionary.reserve(members_.size());
    for (size_t i = 0; i < members_.size(); ++i)
        dictionary.emplace_back(textPlatformValue(std::move(keys_[i])), std::move(members_[i].first));
    return PlatformValue{std::move(dictionary)};
}

std::optional<PlatformValue> exivValue(const Exiv2::Value& value, ResultBudget& budget) {
    switch (value.typeId()) {
    case Exiv2::undefined: {
        const long size = value.size();
        // The cap is checked before the buffer is allocated, so no oversized copy is made.
        if (size < 0 || size_t(size) > kMaxValueBytes) return std::nullopt;
        std::vector<Exiv2::byte> bytes(static_cast<size_t>(size));
        if (size > 0) value.copy(bytes.data(), Exiv2::littleEndian);
        return bytesValue(bytes.data(), bytes.size(), budget);
    }
    case Exiv2::comment:
        if (auto* c = dynamic_cast<const Exiv2::CommentValue*>(&value)) return textValue(c->comment(), budget);
        return textValue(value.toString(), budget);
    case Exiv2::langAlt: {
        auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&value);
        if (!alt) return textValue(value.toString(), budget);
        // An entry whose text does not fit is left out; with none left, the result is an empty
        // dictionary rather than nullopt.
        DictionaryBuilder languages(budget);
        for (const auto& [language, entry] : alt->value_) languages.add(language, textValue(entry, budget));
        return std::move(languages).build();
    }
    case Exiv2::xmpBag:
    case Exiv2::xmpSeq:
    case Exiv2::xmpAlt: {
        // XMP arrays stay lists even with a single entry, unlike the numeric types below.
        PlatformValue::List list;
        for (long i = 0; i < value.count() && list.size() < kMaxMembers; ++i)
            if (auto v = textValue(value.toString(i), budget)) list.push_back(std::move(*v));
        return PlatformValue{std::move(list)};
    }
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::unsignedRational:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::signedRational:
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
    case Exiv2::tiffIfd:
    case Exiv2::unsignedLongLong:
    case Exiv2::signedLongLong:
    case Exiv2::tiffIfd8: {
        const long count = value.count();
        // One component becomes a bare number; other counts become a list, which is empty for
        // zero. Three rationals 48/1, 51/1 and 30/1 give [48.0, 51.0, 30.0].
        if (count == 1) return numericComponent(value, 0, budget);
        PlatformValue::List list;
        for (long i = 0; i < count && list.size() < kMaxMembers; ++i)
            if (auto v = numericComponent(value, i, budget)) list.push_back(std::move(*v));
        return PlatformValue{std::move(list)};
    }
    default: return textValue(value.toString(), budget);
    }
}

PlatformValue frameProperties(std::optional<std::pair<int64_t, int64_t>> size, const Exiv2::ExifData* exif,
                              const Exiv2::IptcData* iptc, const Exiv2::XmpData* xmp, ResultBudget& budget,
                              bool orientationApplied) {
    DictionaryBuilder frame(budget);
    // The size goes in before the groups, which may spend the rest of the budget. An unknown or
    // non-positive size is left out, as is a group whose pointer is null.
    if (size && size->first > 0 && size->second > 0) {
        frame.add("pixelWidth", integerPlatformValue(size->first));
        frame.add("pixelHeight", integerPlatformValue(size->second));
    }
    if (orientationApplied) frame.add("orientationApplied", PlatformValue{PlatformValue::Boolean{true}});
    if (exif) frame.add("Exif", exivGroup(*exif, budget));
    if (iptc) frame.add("Iptc", exivGroup(*iptc, budget));
    if (xmp) frame.add("Xmp", exivGroup(*xmp, budget));
    return std::move(frame).build();
}

// frameCount is passed apart from frames because a reader may cap the frames it builds, so the
// count can exceed the array's length.
MetadataValue imageResult(PlatformValue source, int64_t frameCount, std::vector<PlatformValue> frames) {
    MetadataValue::Array frameValues;
    frameValues.reserve(frames.size());
    for (const auto& f : frames) frameValues.push_back(metadataValueFromPlatform(f));
    return MetadataValue::object({
        {"extractor", MetadataValue::string("ImageIO")},
        {"source", metadataValueFromPlatform(source)},
        {"frameCount", MetadataValue::integer(frameCount)},
        {"frames", MetadataValue::array(std::move(frameValues))},
    });
}

} // namespace pelorin::reading
