#include "FolderPhotoLibrary/Scanning/MediaFacts.h"

#include "FolderPhotoLibrary/Scanning/FileTypes.h"
#include "PelorinCore/Coding/JsonSpans.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "Platform/Files/FileSystemError.h"

#include <nlohmann/json.hpp>

#include <exiv2/exiv2.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace pelorin {

std::string encodeMediaFacts(const MediaFacts& f) {
    nlohmann::json j = nlohmann::json::object();
    if (f.creationDate) j["d"] = f.creationDate->secondsSince1970;
    if (f.timeZoneOffsetSeconds) j["tz"] = *f.timeZoneOffsetSeconds;
    if (f.creationDateIsMainDateTime) j["dm"] = true;
    if (f.pixelWidth) j["w"] = f.pixelWidth;
    if (f.pixelHeight) j["h"] = f.pixelHeight;
    if (f.duration) j["dur"] = *f.duration;
    if (f.location) {
        j["lat"] = f.location->latitude;
        j["lon"] = f.location->longitude;
        if (f.location->altitude) j["alt"] = *f.location->altitude;
    }
    if (f.title) j["t"] = *f.title;
    if (f.caption) j["c"] = *f.caption;
    if (!f.keywords.empty()) j["k"] = f.keywords;
    if (!f.people.empty()) j["p"] = f.people;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

/// The facts of a plain record (numbers and the one flag, each key once, as
/// the encoder writes a photo's facts) read without building a JSON tree: an
/// index of a large library holds one per file and reads them all at every
/// opening. None for anything else, which the full decoder reads.
std::optional<MediaFacts> decodePlainFacts(std::string_view text) {
    const auto members = JsonSpans::objectMembers(text);
    if (!members) return std::nullopt;
    const auto number = [](std::string_view v) -> std::optional<double> {
        double d = 0;
        const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), d);
        if (error != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
        return d;
    };
    const auto integer = [](std::string_view v) -> std::optional<int64_t> {
        int64_t i = 0;
        const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), i);
        if (error != std::errc() || end != v.data() + v.size()) return std::nullopt;
        return i;
    };
    MediaFacts f;
    std::optional<double> latitude, longitude, altitude;
    std::set<std::string_view> seen;
    for (const JsonSpans::Member& m : *members) {
        const std::string_view key = m.key;
        if (!seen.insert(key).second) return std::nullopt;
        if (key == "dm") {
            if (m.value != "true" && m.value != "false") return std::nullopt;
            f.creationDateIsMainDateTime = m.value == "true";
        } else if (key == "w" || key == "h" || key == "tz") {
            const auto i = integer(m.value);
            if (!i) return std::nullopt;
            if (key == "w") f.pixelWidth = *i;
            else if (key == "h") f.pixelHeight = *i;
            else if (*i < std::numeric_limits<int>::min() || *i > std::numeric_limits<int>::max()) return std::nullopt;
            else f.timeZoneOffsetSeconds = static_cast<int>(*i);
        } else if (key == "d" || key == "dur" || key == "lat" || key == "lon" || key == "alt") {
            const auto d = number(m.value);
            if (!d) return std::nullopt;
            if (key == "d") f.creationDate = Date(*d);
            else if (key == "dur") f.duration = *d;
            else if (key == "lat") latitude = *d;
            else if (key == "lon") longitude = *d;
            else altitude = *d;
        } else {
            return std::nullopt;  // texts and lists, or a key this reader does not know
        }
    }
    if (latitude.has_value() != longitude.has_value() || (altitude && !latitude)) return std::nullopt;
    if (latitude) f.location = MediaFacts::Location{*latitude, *longitude, altitude};
    return f;
}

} // namespace

MediaFacts decodeMediaFacts(const std::string& text) {
    if (auto plain = decodePlainFacts(text)) return std::move(*plain);
    MediaFacts f;
    try {
        const auto j = nlohmann::json::parse(text);
        if (j.contains("d")) f.creationDate = Date(j["d"].get<double>());
        if (j.contains("tz")) f.timeZoneOffsetSeconds = j["tz"].get<int>();
        f.creationDateIsMainDateTime = j.value("dm", false);
        f.pixelWidth = j.value("w", int64_t{0});
        f.pixelHeight = j.value("h", int64_t{0});
        if (j.contains("dur")) f.duration = j["dur"].get<double>();
        if (j.contains("lat")) {
            f.location = MediaFacts::Location{j["lat"].get<double>(), j["lon"].get<double>(), std::nullopt};
            if (j.contains("alt")) f.location->altitude = j["alt"].get<double>();
        }
        if (j.contains("t")) f.title = j["t"].get<std::string>();
        if (j.contains("c")) f.caption = j["c"].get<std::string>();
        if (j.contains("k")) f.keywords = j["k"].get<std::vector<std::string>>();
        if (j.contains("p")) f.people = j["p"].get<std::vector<std::string>>();
    } catch (const nlohmann::json::exception&) {
        return MediaFacts{};
    }
    return f;
}

namespace {

using Object = MetadataValue::Object;

const MetadataValue* member(const MetadataValue* v, const std::string& key) {
    const Object* o = v ? v->objectValue() : nullptr;
    if (!o) return nullptr;
    const auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

/// A text, or the default (else first) entry of a language alternative.
std::optional<std::string> textOf(const MetadataValue* v) {
    if (!v) return std::nullopt;
    if (const auto* s = v->stringValue()) {
        std::string t = *s;
        while (!t.empty() && (t.back() == '\0' || t.back() == ' ')) t.pop_back();
        if (t.empty()) return std::nullopt;
        return t;
    }
    if (const auto* o = v->objectValue()) {
        const auto def = o->find("x-default");
        if (def != o->end()) return textOf(&def->second);
        for (const auto& [lang, value] : *o)
            if (auto t = textOf(&value)) return t;
    }
    return std::nullopt;
}

std::vector<std::string> textsOf(const MetadataValue* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (const auto* a = v->arrayValue()) {
        for (const auto& e : *a)
            if (auto t = textOf(&e)) out.push_back(*t);
    } else if (auto t = textOf(v)) {
        out.push_back(*t);
    }
    return out;
}

/// The parts of `text` between commas, without the spaces around them.
std::vector<std::string> commaSeparated(std::string_view text) {
    std::vector<std::string> parts;
    for (;;) {
        const size_t comma = text.find(',');
        std::string_view part = text.substr(0, comma);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        parts.emplace_back(part);
        if (comma == std::string_view::npos) return parts;
        text.remove_prefix(comma + 1);
    }
}

std::optional<double> numberOf(const MetadataValue* v) {
    if (!v) return std::nullopt;
    double d;
    if (const auto* n = v->numberValue()) d = *n;
    else if (const auto* i = v->integerValue()) d = static_cast<double>(*i);
    else if (const auto* u = v->unsignedValue()) d = static_cast<double>(*u);
    else return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

/// "0.<digits>" read the same way in every locale.
double fraction(const std::string& digits) {
    const std::string text = "0." + digits;
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

/// Reads exactly `count` digits at `at` and moves past them.
std::optional<int> readDigits(std::string_view text, size_t& at, size_t count) {
    if (text.size() - at < count) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    at += count;
    return value;
}

bool skip(std::string_view text, size_t& at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
}

/// "Z", "+02:00", "+0200" or "+02" as seconds east of UTC; nothing may follow.
std::optional<int> parseOffset(std::string_view text) {
    if (text == "Z") return 0;
    if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
    size_t at = 1;
    const auto h = readDigits(text, at, 2);
    std::optional<int> m = 0;
    if (at < text.size()) {
        skip(text, at, ':');
        m = readDigits(text, at, 2);
    }
    if (!h || !m || at != text.size() || *h > 18 || *m > 59) return std::nullopt;
    const int seconds = *h * 3600 + *m * 60;
    return text[0] == '-' ? -seconds : seconds;
}

struct ParsedDateTime {
    double seconds = 0;
    std::optional<int> offset;
    /// The text gave the seconds to a fraction, so no separate sub-second tag applies.
    bool hasFraction = false;
};

/// A date and time as EXIF ("2024:05:01 10:00:00") or XMP ("2024-05-01T10:00",
/// seconds, a fraction and an offset optional) writes it. Without an offset the
/// wall-clock time is read as UTC here and no offset is reported (the caller
/// places it in a zone). Anything else
/// after the time, or a field out of range, makes the whole text unreadable:
/// no date is better than a wrong one.
std::optional<ParsedDateTime> parseDateTime(std::string_view text) {
    size_t at = 0;
    const auto y = readDigits(text, at, 4);
    if (!y || at >= text.size() || std::isdigit(static_cast<unsigned char>(text[at]))) return std::nullopt;
    const char dateSeparator = text[at++];
    const auto mo = readDigits(text, at, 2);
    if (!skip(text, at, dateSeparator)) return std::nullopt;
    const auto d = readDigits(text, at, 2);
    if (!skip(text, at, 'T') && !skip(text, at, ' ')) return std::nullopt;
    const auto h = readDigits(text, at, 2);
    if (!skip(text, at, ':')) return std::nullopt;
    const auto mi = readDigits(text, at, 2);
    std::optional<int> s = 0;
    if (skip(text, at, ':')) s = readDigits(text, at, 2);
    if (!mo || !d || !h || !mi || !s) return std::nullopt;
    if (*y < 1800 || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;

    ParsedDateTime parsed;
    parsed.seconds = static_cast<double>(Date::secondsOfUTC(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d),
                                                            *h, *mi, *s));
    if (skip(text, at, '.')) {
        const size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == start) return std::nullopt;
        parsed.seconds += fraction(std::string(text.substr(start, at - start)));
        parsed.hasFraction = true;
    }
    if (at < text.size()) {
        parsed.offset = parseOffset(text.substr(at));
        if (!parsed.offset) return std::nullopt;
        parsed.seconds -= *parsed.offset;
    }
    return parsed;
}

/// The instant at which the clocks of `zone` showed the wall-clock time
/// `wall` (its seconds read as UTC). A time in the hour skipped in spring
/// reads with the offset before the change (a camera not set forward yet);
/// one that occurs twice in autumn, as its second occurrence.
double wallClockIn(const TimeZone& zone, double wall) {
    const int before = zone.secondsFromGMT(Date(wall));
    const int after = zone.secondsFromGMT(Date(wall - before));
    return wall - after;
}

/// Sets the capture date from `when` unless an earlier source already did. A
/// time given without any offset is the camera's clock, set to the local
/// time of `localZone`.
void applyDate(MediaFacts& f, const std::optional<std::string>& when, const std::optional<std::string>& offset,
               const std::optional<std::string>& subsec, const TimeZone& localZone) {
    if (f.creationDate || !when) return;
    auto parsed = parseDateTime(*when);
    if (!parsed) return;
    double seconds = parsed->seconds;
    std::optional<int> tz = parsed->offset;
    if (!tz && offset) {
        tz = parseOffset(*offset);
        if (tz) seconds -= *tz;
    }
    if (!tz) seconds = wallClockIn(localZone, seconds);
    if (subsec && !subsec->empty() && subsec->find_first_not_of("0123456789") == std::string::npos &&
        !parsed->hasFraction)
        seconds += fraction(*subsec);
    f.creationDate = Date(seconds);
    f.timeZoneOffsetSeconds = tz;
}

std::optional<double> gpsCoordinate(const MetadataValue* exif, const char* key, const char* refKey) {
    const MetadataValue* v = member(exif, key);
    const auto* parts = v ? v->arrayValue() : nullptr;
    if (!parts || parts->size() < 3) return std::nullopt;
    const auto deg = numberOf(&(*parts)[0]), min = numberOf(&(*parts)[1]), sec = numberOf(&(*parts)[2]);
    if (!deg || !min || !sec) return std::nullopt;
    const double value = *deg + *min / 60.0 + *sec / 3600.0;
    const auto ref = textOf(member(exif, refKey));
    return ref && (*ref == "S" || *ref == "W") ? -value : value;
}

/// Facts from the EXIF and XMP groups (keys are exiv2's full keys).
void applyGroups(MediaFacts& f, const MetadataValue* exif, const MetadataValue* xmp, const TimeZone& localZone) {
    applyDate(f, textOf(member(exif, "Exif.Photo.DateTimeOriginal")), textOf(member(exif, "Exif.Photo.OffsetTimeOriginal")),
              textOf(member(exif, "Exif.Photo.SubSecTimeOriginal")), localZone);
    applyDate(f, textOf(member(exif, "Exif.Photo.DateTimeDigitized")), textOf(member(exif, "Exif.Photo.OffsetTimeDigitized")),
              textOf(member(exif, "Exif.Photo.SubSecTimeDigitized")), localZone);
    // A date property written with several values (a list where one value
    // belongs, or one text of dates joined by commas) still dates the photo:
    // its first valid value does. No date form holds a comma.
    for (const char* key : {"Xmp.exif.DateTimeOriginal", "Xmp.photoshop.DateCreated", "Xmp.xmp.CreateDate"})
        for (const std::string& value : textsOf(member(xmp, key)))
            for (const std::string& part : commaSeparated(value)) applyDate(f, part, std::nullopt, std::nullopt, localZone);
    // Several phones write only the main date, which otherwise means "last
    // changed"; it is still the camera's clock at capture, so it comes last.
    if (!f.creationDate) {
        applyDate(f, textOf(member(exif, "Exif.Image.DateTime")), textOf(member(exif, "Exif.Photo.OffsetTime")),
                  textOf(member(exif, "Exif.Photo.SubSecTime")), localZone);
        f.creationDateIsMainDateTime = f.creationDate.has_value();
    }

    const auto lat = gpsCoordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    const auto lon = gpsCoordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    if (lat && lon) {
        f.location = MediaFacts::Location{*lat, *lon, std::nullopt};
        if (auto alt = numberOf(member(exif, "Exif.GPSInfo.GPSAltitude"))) {
            const auto ref = numberOf(member(exif, "Exif.GPSInfo.GPSAltitudeRef"));
            f.location->altitude = ref && *ref == 1 ? -*alt : *alt;
        }
    }

    if (auto t = textOf(member(xmp, "Xmp.dc.title"))) f.title = t;
    if (auto c = textOf(member(xmp, "Xmp.dc.description"))) f.caption = c;
    if (auto k = textsOf(member(xmp, "Xmp.dc.subject")); !k.empty()) f.keywords = k;
    std::vector<std::string> people = textsOf(member(xmp, "Xmp.iptcExt.PersonInImage"));
    if (const Object* all = xmp ? xmp->objectValue() : nullptr) {
        static const std::string prefix = "Xmp.mwg-rs.Regions/mwg-rs:RegionList[";
        static const std::string suffix = "/mwg-rs:Name";
        for (const auto& [key, value] : *all)
            if (key.rfind(prefix, 0) == 0 && key.size() > prefix.size() + suffix.size() &&
                key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
                if (auto name = textOf(&value)) people.push_back(*name);
    }
    if (!people.empty()) f.people = people;
}

/// "+47.5000-122.2500+010.000/" (ISO 6709, as movies store places).
std::optional<MediaFacts::Location> parseISO6709(const std::string& text) {
    // Signed numbers one after another; each starts with its sign.
    std::vector<double> numbers;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (p < end && (*p == '+' || *p == '-') && numbers.size() < 3) {
        const bool negative = *p == '-';
        double v = 0;
        const auto r = std::from_chars(p + 1, end, v);
        if (r.ec != std::errc() || r.ptr == p + 1) break;
        numbers.push_back(negative ? -v : v);
        p = r.ptr;
    }
    if (numbers.size() < 2 || std::abs(numbers[0]) > 90 || std::abs(numbers[1]) > 180) return std::nullopt;
    MediaFacts::Location l{numbers[0], numbers[1], std::nullopt};
    if (numbers.size() == 3) l.altitude = numbers[2];
    return l;
}

/// An XMP sidecar as the same group object the embedded reader gives.
MetadataValue readSidecar(const std::filesystem::path& file) {
    // The XMP toolkit is shared with the embedded metadata reader: parsed
    // under its hold, one thread at a time.
    auto image = Exiv2::ImageFactory::open(file.string());
    if (image.get() == nullptr) return MetadataValue::null();
    {
        const reading::XmpToolkitHold hold;
        image->readMetadata();
    }
    Object group;
    for (const auto& datum : image->xmpData()) {
        const Exiv2::Value& value = datum.value();
        if (const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&value)) {
            Object languages;
            for (const auto& [lang, text] : alt->value_) languages[lang] = MetadataValue::string(text);
            group[datum.key()] = MetadataValue::object(std::move(languages));
        } else if (value.typeId() == Exiv2::xmpBag || value.typeId() == Exiv2::xmpSeq || value.typeId() == Exiv2::xmpAlt) {
            MetadataValue::Array list;
            for (long i = 0; i < value.count(); ++i) list.push_back(MetadataValue::string(value.toString(i)));
            group[datum.key()] = MetadataValue::array(std::move(list));
        } else {
            group[datum.key()] = MetadataValue::string(value.toString());
        }
    }
    return MetadataValue::object(std::move(group));
}

class EmbeddedFactsReader : public MediaFactsReader {
public:
    explicit EmbeddedFactsReader(TimeZone localZone) : localZone_(std::move(localZone)) {}

    MediaFacts read(const std::filesystem::path& file) const override { return readFile(nullptr, file); }

    MediaFacts readBeneath(FileSystem& files, int rootFd, const std::filesystem::path& root,
                           const std::string& relative) const override {
        const std::filesystem::path file = root / relative;
        const auto type = libraryFileType(file.filename().string());
        // Movies go to a library that opens them by name itself, sidecars are
        // read by name and edits not at all: nothing to open here for them.
        if (!type || (type->kind != LibraryFileKind::still && type->kind != LibraryFileKind::raw)) return read(file);
        std::optional<FileDescriptor> opened;
        try {
            opened = files.openBeneath(rootFd, relative, O_RDONLY);
        } catch (const FileSystemError&) {
            // Gone, unreadable, or a link now: a file without facts, as when
            // it cannot be read by name.
            return {};
        }
        return readFile(&*opened, file);
    }

private:
    /// `opened` is `file` already open for reading, or null to open it by name.
    MediaFacts readFile(const FileDescriptor* opened, const std::filesystem::path& file) const {
        const auto type = libraryFileType(file.filename().string());
        if (!type || type->kind == LibraryFileKind::adjustment) return {};
        try {
            if (type->kind == LibraryFileKind::sidecar) {
                MediaFacts f;
                const MetadataValue xmp = readSidecar(file);
                applyGroups(f, nullptr, &xmp, localZone_);
                return f;
            }
            // Facts only: proving that the pixels decode is the backup's task,
            // and would make a first scan many times slower.
            const EmbeddedMetadata::ReadOptions options{.decodeProof = false};
            return factsFromEmbeddedMetadata(
                opened ? EmbeddedMetadata::readFrom(opened->get(), file, type->typeIdentifier, options)
                       : EmbeddedMetadata::read(file, type->typeIdentifier, options),
                localZone_);
        } catch (const std::exception&) {
            // An unreadable file is an item without facts: undated, no size.
            return {};
        }
    }

    const TimeZone localZone_;
};

} // namespace

MediaFacts factsFromEmbeddedMetadata(const MetadataValue& tree, const TimeZone& localZone) {
    MediaFacts f;
    const auto extractor = textOf(member(&tree, "extractor"));
    if (extractor == "ImageIO") {
        const MetadataValue* frames = member(&tree, "frames");
        const auto* list = frames ? frames->arrayValue() : nullptr;
        if (!list || list->empty()) return f;
        const MetadataValue& frame = list->front();
        f.pixelWidth = static_cast<int64_t>(numberOf(member(&frame, "pixelWidth")).value_or(0));
        f.pixelHeight = static_cast<int64_t>(numberOf(member(&frame, "pixelHeight")).value_or(0));
        applyGroups(f, member(&frame, "Exif"), member(&frame, "Xmp"), localZone);
        // The size is shown upright: turned by the Exif orientation, unless
        // the file's own rotation already turned it.
        const MetadataValue* applied = member(&frame, "orientationApplied");
        const bool alreadyTurned = applied && applied->boolValue() && *applied->boolValue();
        if (const auto o = numberOf(member(member(&frame, "Exif"), "Exif.Image.Orientation"));
            !alreadyTurned && o && *o >= 5 && *o <= 8)
            std::swap(f.pixelWidth, f.pixelHeight);
    } else if (extractor == "AVFoundation") {
        f.duration = numberOf(member(&tree, "durationSeconds"));
        f.pixelWidth = static_cast<int64_t>(numberOf(member(&tree, "pixelWidth")).value_or(0));
        f.pixelHeight = static_cast<int64_t>(numberOf(member(&tree, "pixelHeight")).value_or(0));
        const MetadataValue* items = member(&tree, "items");
        std::optional<std::string> appleDate, plainDate, place;
        if (const auto* list = items ? items->arrayValue() : nullptr) {
            for (const auto& item : *list) {
                const auto id = textOf(member(&item, "identifier"));
                const auto value = textOf(member(&item, "value"));
                if (!id || !value) continue;
                if (*id == "com.apple.quicktime.creationdate" && !appleDate) appleDate = value;
                else if (*id == "creation_time" && !plainDate) plainDate = value;
                else if ((*id == "com.apple.quicktime.location.ISO6709" || *id == "location") && !place) place = value;
            }
        }
        // The camera's own local date carries its offset; the container's time is UTC.
        applyDate(f, appleDate, std::nullopt, std::nullopt, localZone);
        if (!f.creationDate) {
            applyDate(f, plainDate, std::nullopt, std::nullopt, TimeZone::utc());
            // An instant in UTC says nothing about where the movie was taken.
            f.timeZoneOffsetSeconds.reset();
        }
        if (place) f.location = parseISO6709(*place);
    }
    return f;
}

std::shared_ptr<const MediaFactsReader> makeDefaultMediaFactsReader(TimeZone localZone) {
    return std::make_shared<EmbeddedFactsReader>(std::move(localZone));
}

} // namespace pelorin
