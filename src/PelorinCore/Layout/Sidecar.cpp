/*
 * Turns one asset record into the text of its two sidecars. The JSON form is handed whole to the
 * shared encoder, while the XMP form is assembled by hand: xmp() collects one element line per
 * known fact, then wraps the lines in a fixed packet header and trailer. The small builders
 * (element, langAlt, bag, gps) each return text for such a line, and free text from the record
 * goes through escape before it is placed in one. Facts the record lacks mostly leave their line
 * out instead of writing an empty element.
 */
#include "PelorinCore/Layout/Sidecar.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinCore/Foundation/Unicode.h"

#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace pelorin {

namespace {

// Tab, line feed and carriage return are the only characters below 0x20 that pass. The gaps
// between the ranges shut out the surrogates (0xD800 to 0xDFFF) and 0xFFFE and 0xFFFF.
bool isXmlCharacter(UChar32 c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

/// Internet date-time without fractional seconds: "Z" for a zero offset, else
/// the offset as ±hh:mm (±hh:mm:ss for the odd historic offset).
std::string internetDateTime(Date date, const TimeZone& zone) {
    const DateComponents parts = Calendar(zone).components(date);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", parts.year, parts.month, parts.day,
                  parts.hour, parts.minute, parts.second);
    std::string text = buffer;
    // The offset is asked for this very date, so the text carries the offset in force then,
    // daylight saving included.
    const int offset = zone.secondsFromGMT(date);
    if (offset == 0) return text + "Z";
    // The sign is printed apart from the digits, because dividing a negative offset would give
    // negative parts. For -12600 the magnitude 12600 gives 3 hours and 210 % 60 = 30 minutes,
    // hence "-03:30".
    const int magnitude = std::abs(offset);
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 3600,
                  magnitude / 60 % 60);
    text += buffer;
    if (magnitude % 60 != 0) {
        std::snprintf(buffer, sizeof buffer, ":%02d", magnitude % 60);
        text += buffer;
    }
    return text;
}

/// Fixed-point text with `precision` decimals, independent of the C locale.
std::string fixed(double value, int precision) {
    // Large enough for any finite double at the precisions used here: up to 309 integer digits, a
    // sign, a point and 6 decimals. to_chars writes no terminating zero, so the string is built
    // from the end pointer.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

// The content is inserted as it stands, since it may itself be markup; plain text must be escaped
// by the caller first.
std::string element(std::string_view name, std::string_view content) {
    std::string line = "   <";
    line += name;
    line += '>';
    line += content;
    line += "</";
    line += name;
    line += '>';
    return line;
}

/// Distinct texts (canonically equivalent texts count as one; the first
/// spelling is kept) in ascending order.
std::vector<std::string> distinctSorted(const std::vector<std::string>& texts) {
    // The normalized form is the key, so an accented letter written as one code point or as letter
    // plus combining accent falls on the same entry, and try_emplace keeps the earlier spelling.
    // The order is by bytes of the key, not by any language's rules: "Zoo" comes before "apple".
    std::map<std::string, std::string> byKey;
    for (const auto& text : texts) byKey.try_emplace(unicode::nfc(text), text);
    std::vector<std::string> result;
    result.reserve(byKey.size());
    for (auto& [key, text] : byKey) result.push_back(std::move(text));
    return result;
}

} // namespace

std::string Sidecar::json(const AssetRecord& record) { return JSONEncoder::pelorin().encode(record); }

std::string Sidecar::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence it read and sets c negative for ill-formed bytes, so
        // the continue below skips just those bytes and decoding resumes after them.
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !isXmlCharacter(c)) continue;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // Copies the character's original bytes, from start up to the advanced i, so nothing needs
        // to be encoded again.
        default: out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

std::string Sidecar::langAlt(std::string_view name, std::string_view value) {
    return element(name, "<rdf:Alt><rdf:li xml:lang=\"x-default\">" + escape(value) + "</rdf:li></rdf:Alt>");
}

std::string Sidecar::bag(std::string_view name, const std::vector<std::string>& items) {
    std::string content = "<rdf:Bag>";
    for (const auto& item : items) content += "<rdf:li>" + escape(item) + "</rdf:li>";
    content += "</rdf:Bag>";
    return element(name, content);
}

// Splits the absolute value into whole degrees and decimal minutes; the sign survives only in the
// letter. With "N" and "S", -33.8568 gives 33 degrees and 0.8568 * 60 minutes, written
// "33,51.408000S".
std::string Sidecar::gps(double coordinate, std::string_view pos, std::string_view neg) {
    double degrees = 0;
    double minutes = 0;
    if (std::isfinite(coordinate)) {
        const double a = std::fabs(coordinate);
        degrees = std::trunc(a);
        minutes = (a - degrees) * 60.0;
    }
    return fixed(degrees, 0) + "," + fixed(minutes, 6) + std::string(coordinate < 0 ? neg : pos);
}

std::vector<std::string> Sidecar::albumPaths(const AssetRecord& record) {
    // Stays null when the metadata is missing, has another shape or holds an empty list, and then
    // the plain album names are used. A list with entries is taken as the sole source, even if
    // none of them has a usable name.
    const MetadataValue::Array* memberships = nullptr;
    if (record.photoKitMetadata) {
        if (const auto* members = record.photoKitMetadata->objectValue(); members && !members->empty()) {
            if (const auto it = members->find("userAlbumMemberships"); it != members->end()) {
                if (const auto* list = it->second.arrayValue(); list && !list->empty()) memberships = list;
            }
        }
    }
    if (!memberships) return distinctSorted(record.albums);

    std::vector<std::string> paths;
    for (const MetadataValue& membership : *memberships) {
        if (!membership.objectValue()) continue;
        const MetadataValue* name = membership.member("name");
        if (!name || !name->stringValue()) continue;
        // Folder names are joined in list order, each followed by a slash: folders "Travel" and
        // "2023" with the album "Rome" give "Travel/2023/Rome". Folders without a text name are
        // passed over, and an album outside any folder is just its name.
        std::string path;
        if (const MetadataValue* folders = membership.member("folders"); folders && folders->arrayValue()) {
            for (const MetadataValue& folder : *folders->arrayValue()) {
                const MetadataValue* folderName = folder.objectValue() ? folder.member("name") : nullptr;
                if (folderName && folderName->stringValue()) path += *folderName->stringValue() + "/";
            }
        }
        paths.push_back(path + *name->stringValue());
    }
    return distinctSorted(paths);
}

// The order of the push_back calls is the order of the elements in the packet.
std::string Sidecar::xmp(const AssetRecord& record) {
    std::vector<std::string> lines;
    const auto flag = [](bool value) { return value ? "True" : "False"; };

    if (record.creationDate) {
        std::optional<TimeZone> zone;
        if (record.timeZoneIdentifier) zone = TimeZone::named(*record.timeZoneIdentifier);
        // Without a zone name, or when the name yields no zone, the capture time is written in
        // UTC. Both creation elements share this one text, so they cannot disagree.
        const std::string created = internetDateTime(*record.creationDate, zone ? *zone : TimeZone::utc());
        lines.push_back(element("xmp:CreateDate", created));
        lines.push_back(element("photoshop:DateCreated", created));
    }
    // The rating only mirrors the favorite flag, as the two ends of a 0 to 5 scale.
    lines.push_back(element("xmp:Rating", record.isFavorite ? "5" : "0"));
    lines.push_back(element("exif:PixelXDimension", std::to_string(record.pixelWidth)));
    lines.push_back(element("exif:PixelYDimension", std::to_string(record.pixelHeight)));
    if (record.modificationDate) {
        // Written in UTC whatever zone the record names, so this text ends in "Z".
        lines.push_back(element("xmp:ModifyDate", internetDateTime(*record.modificationDate, TimeZone::utc())));
    }
    if (const auto& location = record.location) {
        // A coordinate that is not a number names no place: its line is left
        // out rather than written as a made-up position.
        if (std::isfinite(location->latitude)) {
            lines.push_back(element("exif:GPSLatitude", gps(location->latitude, "N", "S")));
        }
        if (location->altitude) {
            // The altitude becomes a fraction of thousandths without a sign, and the reference
            // element carries the direction: -12.5 gives "12500/1000" with reference "1".
            const double thousandths = std::fabs(*location->altitude) * 1000.0;
            // llround has no defined result outside the range of long long. The constant rounds up
            // to 2^63 as a double, which is itself too large, so the comparison must stay strict.
            if (std::isfinite(thousandths) && thousandths < 9223372036854775807.0) {
                lines.push_back(element("exif:GPSAltitude", std::to_string(std::llround(thousandths)) + "/1000"));
                lines.push_back(element("exif:GPSAltitudeRef", *location->altitude < 0 ? "1" : "0"));
            }
        }
        if (std::isfinite(location->longitude)) {
            lines.push_back(element("exif:GPSLongitude", gps(location->longitude, "E", "W")));
        }
    }
    if (record.title) lines.push_back(langAlt("dc:title", *record.title));
    if (record.caption) lines.push_back(langAlt("dc:description", *record.caption));
    // Keywords are sorted and freed of duplicates, while the people below keep the record's order
    // and repetitions.
    if (!record.keywords.empty()) lines.push_back(bag("dc:subject", distinctSorted(record.keywords)));
    if (!record.people.empty()) lines.push_back(bag("Iptc4xmpExt:PersonInImage", record.people));
    if (record.placeName) lines.push_back(element("photoshop:City", escape(*record.placeName)));
    lines.push_back(element("pelorin:AssetID", escape(record.id)));
    lines.push_back(element("pelorin:Favorite", flag(record.isFavorite)));
    lines.push_back(element("pelorin:Hidden", flag(record.isHidden)));
    if (record.timeZoneIdentifier) lines.push_back(element("pelorin:TimeZone", escape(*record.timeZoneIdentifier)));
    // bag would write an empty rdf:Bag for an empty list, so the line is added only when there are
    // albums.
    if (const auto albums = albumPaths(record); !albums.empty()) lines.push_back(bag("pelorin:Albums", albums));
    if (record.photosDetails) {
        lines.push_back(element("pelorin:LibraryScope", rawValue(record.photosDetails->libraryScope)));
    }

    std::string text;
    // The three escaped bytes are U+FEFF in UTF-8, which the packet header carries in its begin
    // attribute.
    text += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    text += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
    text += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
    text += "  <rdf:Description rdf:about=\"\"\n";
    text += "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n";
    text += "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"\n";
    text += "    xmlns:exif=\"http://ns.adobe.com/exif/1.0/\"\n";
    text += "    xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"\n";
    text += "    xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"\n";
    // The ">" after this last namespace closes the start tag of rdf:Description, so the collected
    // lines become its children. Every prefix used in a line above must be declared in this tag.
    text += "    xmlns:pelorin=\"" + std::string(ownNamespace) + "\">\n";
    for (size_t i = 0; i < lines.size(); ++i) {
        // Newlines go only between lines, because the trailer begins with its own.
        if (i > 0) text += '\n';
        text += lines[i];
    }
    text += "\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    return text;
}

} // namespace pelorin
