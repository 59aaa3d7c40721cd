/*
 * Puts the small photos and XMP files on disk that tests read back. Bytes reach the disk through
 * writeFile; writeJPEG then reopens its copy of the template with exiv2, changes EXIF and XMP in
 * memory and saves in place. The sidecar writer has no image to edit, so it encodes an XmpData to
 * text and writes that. Both share setXmp for the descriptive fields and call prepareXmpToolkit
 * before they touch XMP.
 */
#include "LibraryFixture.h"

#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "TestSupport.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>

namespace pelorin::test {

namespace {

/// Lets the embedded metadata reader set up the shared XMP toolkit (with its
/// lock) before the helpers below use it.
void prepareXmpToolkit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // An exception leaving the lambda would keep the flag unset and reach the calling test;
        // caught here, one try counts as done.
        try {
            (void)EmbeddedMetadata::read(std::filesystem::path(), std::string("public.jpeg"));
        } catch (const std::exception&) {
        }
    });
}

void setXmp(Exiv2::XmpData& xmp, const PhotoMetadata& m) {
    // exiv2 parses the lang prefix off and stores the rest as the x-default entry of a language
    // alternative.
    if (m.title) xmp["Xmp.dc.title"] = "lang=\"x-default\" " + *m.title;
    if (m.caption) xmp["Xmp.dc.description"] = "lang=\"x-default\" " + *m.caption;
    if (!m.keywords.empty()) {
        auto v = Exiv2::Value::create(Exiv2::xmpBag);
        // Reading into an XMP array value appends, so each keyword becomes its own bag item.
        for (const auto& k : m.keywords) v->read(k);
        xmp.add(Exiv2::XmpKey("Xmp.dc.subject"), v.get());
    }
    if (!m.people.empty()) {
        auto v = Exiv2::Value::create(Exiv2::xmpBag);
        for (const auto& p : m.people) v->read(p);
        xmp.add(Exiv2::XmpKey("Xmp.iptcExt.PersonInImage"), v.get());
    }
}

} // namespace

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failed ASSERT returns from this function only; its caller carries on.
    ASSERT_TRUE(out.good()) << path;
}

void writeJPEG(const std::filesystem::path& path, const PhotoMetadata& m) {
    writeFile(path, readFile(dataDir() / "folderlib" / "tiny.jpg"));
    prepareXmpToolkit();
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    auto& exif = image->exifData();
    if (m.dateTimeOriginal) exif["Exif.Photo.DateTimeOriginal"] = *m.dateTimeOriginal;
    if (m.offsetTimeOriginal) exif["Exif.Photo.OffsetTimeOriginal"] = *m.offsetTimeOriginal;
    if (m.mainDateTime) exif["Exif.Image.DateTime"] = *m.mainDateTime;
    if (m.gps) {
        // Formats an angle as EXIF's three rationals, with seconds in hundredths. The sign is
        // dropped because the Ref tags carry it: -33.86 leaves 51.6 minutes, then 0.6 of a minute,
        // giving "33/1 51/1 3600/100" and "S" or "W".
        const auto dms = [](double v) {
            v = std::abs(v);
            const int d = static_cast<int>(v);
            const double minutes = (v - d) * 60;
            const int mi = static_cast<int>(minutes);
            const int s100 = static_cast<int>(std::lround((minutes - mi) * 60 * 100));
            return std::to_string(d) + "/1 " + std::to_string(mi) + "/1 " + std::to_string(s100) + "/100";
        };
        auto lat = Exiv2::Value::create(Exiv2::unsignedRational);
        lat->read(dms(m.gps->first));
        exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), lat.get());
        exif["Exif.GPSInfo.GPSLatitudeRef"] = m.gps->first >= 0 ? "N" : "S";
        auto lon = Exiv2::Value::create(Exiv2::unsignedRational);
        lon->read(dms(m.gps->second));
        exif.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), lon.get());
        exif["Exif.GPSInfo.GPSLongitudeRef"] = m.gps->second >= 0 ? "E" : "W";
    }
    setXmp(image->xmpData(), m);
    // Until this call the changes exist only in memory.
    image->writeMetadata();
}

void writeHEIC(const std::filesystem::path& path) {
    writeFile(path, readFile(dataDir() / "folderlib" / "tiny.heic"));
}

void writeXMPSidecar(const std::filesystem::path& path, const PhotoMetadata& m) {
    prepareXmpToolkit();
    Exiv2::XmpData xmp;
    if (m.dateTimeOriginal) {
        // Swaps separators at fixed positions, so the date must have the EXIF layout: "2024:05:01
        // 10:00:00" with "+02:00" becomes "2024-05-01T10:00:00+02:00".
        std::string iso = *m.dateTimeOriginal;
        iso[4] = '-';
        iso[7] = '-';
        iso[10] = 'T';
        xmp["Xmp.exif.DateTimeOriginal"] = iso + m.offsetTimeOriginal.value_or("");
    }
    setXmp(xmp, m);
    std::string packet;
    Exiv2::XmpParser::encode(packet, xmp);
    writeFile(path, packet);
}

} // namespace pelorin::test
