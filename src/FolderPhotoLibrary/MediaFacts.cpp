/*
 * Turns the metadata of one library file into a MediaFacts value, and converts that value to and
 * from a compact JSON text. Reading goes through Exiv2: EXIF is applied first, then XMP, which
 * overrides descriptive text but only fills in a missing date. The helpers return nothing for
 * absent, empty or malformed values, so each fact stays unset unless it was really found. A
 * failure while reading or decoding gives wholly empty facts, not a partial set. Exiv2's
 * process-wide setup runs once, when the first reader is constructed.
 */
#include "FolderPhotoLibrary/MediaFacts.h"

#include "FolderPhotoLibrary/FileTypes.h"

#include <nlohmann/json.hpp>

#include <exiv2/exiv2.hpp>

#include <cctype>
#include <cmath>
#include <ctime>
#include <mutex>

namespace pelorin {

// Writes only the facts that are set, under short keys that decodeMediaFacts must match. A pixel
// size of 0 counts as unknown and is left out; decoding supplies the 0 again.
std::string encodeMediaFacts(const MediaFacts& f) {
    nlohmann::json j = nlohmann::json::object();
    if (f.creationDate) j["d"] = f.creationDate->secondsSince1970;
    if (f.timeZoneOffsetSeconds) j["tz"] = *f.timeZoneOffsetSeconds;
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
    // Titles and captions come from files and may hold invalid UTF-8. The replace handler
    // substitutes such bytes, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Inverse of encodeMediaFacts. Text that does not parse, or a value of the wrong type, gives empty
// facts: the catch returns a fresh object, so fields already filled are dropped too.
MediaFacts decodeMediaFacts(const std::string& text) {
    MediaFacts f;
    try {
        const auto j = nlohmann::json::parse(text);
        if (j.contains("d")) f.creationDate = Date(j["d"].get<double>());
        if (j.contains("tz")) f.timeZoneOffsetSeconds = j["tz"].get<int>();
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

/// "YYYY:MM:DD HH:MM:SS" (or with '-' and 'T') as seconds, read as UTC.
std::optional<double> parseExifDateTime(const std::string& text) {
    int y, mo, d, h, mi, s;
    char a, b, c, e, g;
    // All eleven conversions must succeed, so a date without a time is refused. The separators may
    // be any characters, and text after the seconds is ignored, which readXmp relies on for
    // fractions and offsets.
    if (std::sscanf(text.c_str(), "%4d%c%2d%c%2d%c%2d%c%2d%c%2d", &y, &a, &mo, &b, &d, &c, &h, &e, &mi, &g, &s) != 11)
        return std::nullopt;
    // Refuses placeholders such as "0000:00:00 00:00:00". Second 60 is let through for leap
    // seconds; timegm carries it into the next minute.
    if (y < 1800 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm ignores the machine's time zone, where mktime would apply it. "1970:01:01 00:01:00"
    // gives 60 on every machine.
    return static_cast<double>(timegm(&tm));
}

/// "+02:00", "-0530", "Z" as seconds east of UTC.
std::optional<int> parseOffset(const std::string& text) {
    if (text == "Z") return 0;
    int h = 0, m = 0;
    char sign = 0;
    // The colon form is tried first. For "-0530" it stops after two conversions, then the second
    // form reads 5 and 30, giving -(5 * 3600 + 30 * 60) = -19800.
    if (std::sscanf(text.c_str(), "%c%2d:%2d", &sign, &h, &m) == 3 ||
        std::sscanf(text.c_str(), "%c%2d%2d", &sign, &h, &m) == 3) {
        if ((sign != '+' && sign != '-') || h > 18 || m > 59) return std::nullopt;
        const int seconds = h * 3600 + m * 60;
        return sign == '-' ? -seconds : seconds;
    }
    return std::nullopt;
}

// Trailing NULs and spaces are padding in EXIF text. They are stripped so that a field holding
// nothing else counts as absent and the callers' fallbacks apply.
std::optional<std::string> stringOf(const Exiv2::ExifData& exif, const char* key) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() == 0) return std::nullopt;
    std::string s = it->toString();
    while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
    if (s.empty()) return std::nullopt;
    return s;
}

std::optional<std::string> xmpString(const Exiv2::XmpData& xmp, const char* key) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end()) return std::nullopt;
    std::string s;
    // Titles and descriptions are language alternatives. The "x-default" entry is preferred, else
    // the first in the map; toString on the whole value would add language tags to the text.
    if (const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&it->value())) {
        const auto def = alt->value_.find("x-default");
        if (def != alt->value_.end()) s = def->second;
        else if (!alt->value_.empty()) s = alt->value_.begin()->second;
    } else {
        s = it->toString();
    }
    if (s.empty()) return std::nullopt;
    return s;
}

std::vector<std::string> xmpList(const Exiv2::XmpData& xmp, const char* key) {
    std::vector<std::string> out;
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end()) return out;
    for (long i = 0; i < it->count(); ++i) {
        std::string s = it->toString(i);
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

// Combines degrees, minutes and seconds into signed degrees: 51, 30, 36 gives 51 + 0.5 + 0.01 =
// 51.51. References "S" and "W" make it negative; a missing reference leaves it positive.
std::optional<double> gpsCoordinate(const Exiv2::ExifData& exif, const char* key, const char* refKey) {
    const auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end() || it->count() < 3) return std::nullopt;
    const double v = it->toFloat(0) + it->toFloat(1) / 60.0 + it->toFloat(2) / 3600.0;
    if (!std::isfinite(v)) return std::nullopt;
    const auto ref = stringOf(exif, refKey);
    return ref && (*ref == "S" || *ref == "W") ? -v : v;
}

void readExif(const Exiv2::ExifData& exif, MediaFacts& f) {
    auto dateText = stringOf(exif, "Exif.Photo.DateTimeOriginal");
    auto offsetText = stringOf(exif, "Exif.Photo.OffsetTimeOriginal");
    auto subsec = stringOf(exif, "Exif.Photo.SubSecTimeOriginal");
    // Date, offset and fraction are switched together, so a digitized date is never combined with
    // the offset or fraction of the original one.
    if (!dateText) {
        dateText = stringOf(exif, "Exif.Photo.DateTimeDigitized");
        offsetText = stringOf(exif, "Exif.Photo.OffsetTimeDigitized");
        subsec = stringOf(exif, "Exif.Photo.SubSecTimeDigitized");
    }
    if (!offsetText) offsetText = stringOf(exif, "Exif.Photo.OffsetTime");
    if (dateText) {
        if (auto local = parseExifDateTime(*dateText)) {
            double seconds = *local;
            // The digits are a decimal fraction, not a count of milliseconds: "25" adds 0.25 and
            // "5" adds 0.5. The digit check keeps stod from throwing or reading an exponent.
            if (subsec && subsec->find_first_not_of("0123456789") == std::string::npos)
                seconds += std::stod("0." + *subsec);
            // The offset is subtracted to reach UTC: 12:00:00 at "+02:00" is 43200 - 7200 seconds
            // into the day, or 10:00:00. An unreadable offset leaves the field unset, and the time
            // is then taken as UTC.
            if (offsetText) f.timeZoneOffsetSeconds = parseOffset(*offsetText);
            // Without an offset the wall-clock time is taken as UTC.
            if (f.timeZoneOffsetSeconds) seconds -= *f.timeZoneOffsetSeconds;
            f.creationDate = Date(seconds);
        }
    }
    const auto lat = gpsCoordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef");
    const auto lon = gpsCoordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef");
    // A single coordinate is no place, so both must be readable before a location is set.
    if (lat && lon) {
        f.location = MediaFacts::Location{*lat, *lon, std::nullopt};
        const auto alt = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitude"));
        if (alt != exif.end() && alt->count() >= 1 && std::isfinite(alt->toFloat(0))) {
            double a = alt->toFloat(0);
            const auto ref = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitudeRef"));
            // EXIF stores altitude unsigned; a reference of 1 means below sea level.
            if (ref != exif.end() && ref->count() >= 1 && ref->toLong(0) == 1) a = -a;
            f.location->altitude = a;
        }
    }
}

// Runs after readExif on the same facts. Values found here replace title, caption, keywords and
// people, while absent ones leave the earlier values alone.
void readXmp(const Exiv2::XmpData& xmp, MediaFacts& f) {
    if (auto t = xmpString(xmp, "Xmp.dc.title")) f.title = t;
    if (auto c = xmpString(xmp, "Xmp.dc.description")) f.caption = c;
    if (auto k = xmpList(xmp, "Xmp.dc.subject"); !k.empty()) f.keywords = k;
    std::vector<std::string> people = xmpList(xmp, "Xmp.iptcExt.PersonInImage");
    static const std::string regionPrefix = "Xmp.mwg-rs.Regions/mwg-rs:RegionList[";
    static const std::string regionName = "/mwg-rs:Name";
    // Region names sit at indexed keys such as
    // "Xmp.mwg-rs.Regions/mwg-rs:RegionList[1]/mwg-rs:Name". The index varies, so keys are matched
    // by prefix and suffix. These names join those from PersonInImage without removing duplicates.
    for (const auto& datum : xmp) {
        const std::string key = datum.key();
        if (key.rfind(regionPrefix, 0) == 0 && key.size() > regionName.size() &&
            key.compare(key.size() - regionName.size(), regionName.size(), regionName) == 0) {
            const std::string name = datum.toString();
            if (!name.empty()) people.push_back(name);
        }
    }
    if (!people.empty()) f.people = people;
    if (!f.creationDate) {
        for (const char* key : {"Xmp.exif.DateTimeOriginal", "Xmp.photoshop.DateCreated", "Xmp.xmp.CreateDate"}) {
            const auto text = xmpString(xmp, key);
            if (!text) continue;
            if (auto local = parseExifDateTime(*text)) {
                // ISO 8601 with an offset: the part after the time.
                double seconds = *local;
                // The date and time take 19 characters. In "2021-06-01T12:00:00.50+02:00" the loop
                // steps over ".50" to position 22, and the rest, "+02:00", is the offset. Without
                // one, the time is read as UTC.
                if (text->size() > 19) {
                    size_t at = 19;
                    if ((*text)[at] == '.') {
                        ++at;
                        while (at < text->size() && std::isdigit(static_cast<unsigned char>((*text)[at]))) ++at;
                    }
                    if (auto off = parseOffset(text->substr(at))) {
                        f.timeZoneOffsetSeconds = off;
                        seconds -= *off;
                    }
                }
                f.creationDate = Date(seconds);
                break;
            }
        }
    }
}

class Exiv2FactsReader : public MediaFactsReader {
public:
    Exiv2FactsReader() {
        // Exiv2's XMP parser must be initialized before several threads use it, and these settings
        // are global to the process, hence one guarded call for all readers. enableBMFF lets Exiv2
        // open containers such as HEIC.
        static std::once_flag once;
        std::call_once(once, [] {
            Exiv2::XmpParser::initialize();
            Exiv2::enableBMFF(true);
            Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        });
    }

    MediaFacts read(const std::filesystem::path& file) const override {
        MediaFacts f;
        const auto type = libraryFileType(file.filename().string());
        // Movies, adjustment files and unknown extensions are never opened; their facts stay
        // empty.
        if (!type || type->kind == LibraryFileKind::movie || type->kind == LibraryFileKind::adjustment) return f;
        try {
            auto image = Exiv2::ImageFactory::open(file.string());
            if (image.get() == nullptr) return f;
            image->readMetadata();
            readExif(image->exifData(), f);
            readXmp(image->xmpData(), f);
            // A sidecar has no pixels of its own, so its size stays 0.
            if (type->kind != LibraryFileKind::sidecar) {
                f.pixelWidth = image->pixelWidth();
                f.pixelHeight = image->pixelHeight();
                const auto orientation = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
                if (orientation != image->exifData().end() && orientation->count() >= 1) {
                    const long o = orientation->toLong(0);
                    // Orientations 5 to 8 turn the picture by a quarter, so a stored 4032 x 3024
                    // is reported as 3024 x 4032, the size as displayed.
                    if (o >= 5 && o <= 8) std::swap(f.pixelWidth, f.pixelHeight);
                }
            }
        } catch (const std::exception&) {
            // Drops whatever was read before the failure, so damaged metadata yields no
            // half-filled facts and does not stop a scan.
            return MediaFacts{};
        }
        return f;
    }
};

} // namespace

std::shared_ptr<const MediaFactsReader> makeDefaultMediaFactsReader() {
    return std::make_shared<Exiv2FactsReader>();
}

} // namespace pelorin
