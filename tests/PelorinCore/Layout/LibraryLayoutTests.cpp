/*
 * Checks which relative path a resource gets inside the library folder. One test runs a table of
 * rows through LibraryLayout::relativePath, which combines file name, role, date, zone and the set
 * of occupied paths; the other covers sidecar names and the fixed folders under a root. Items that
 * bring no usable zone depend on the process-wide TZ, so the guard that sets it must be alive
 * before the first path is built. Besides its exact expected path, each row is held to general
 * rules on length, encoding and collisions.
 */
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinCore/Foundation/Unicode.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace pelorin;
using test::at;

namespace {


// Appends whole copies, so a multi-byte letter passed as one piece is not cut: 125 copies of a
// two-byte letter give 250 bytes.
std::string repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

/// Runs the test body with the machine's zone set through TZ, so the fallback
/// for items without a usable zone is visible and fixed.
class HostZone {
public:
    explicit HostZone(const char* zone) {
        // The value is copied into a string before setenv runs, because the pointer from getenv
        // may no longer be valid once the variable changes.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
    }
    // Runs as well when a failed ASSERT leaves the test early, so later tests in the same process
    // see the zone they started with.
    ~HostZone() {
        // A TZ that was set gets its old value back; one that was not set is removed again, since
        // an empty TZ and a missing one are different states.
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
    }

private:
    std::optional<std::string> previous_;
};

struct PathCase {
    const char* what;
    std::string filename;
    ResourceRole role;
    std::optional<Date> created;
    // Both nullopt and a name the zone database lacks send the date to the machine's zone, here
    // ten hours behind UTC.
    std::optional<std::string> zone;
    // Whole relative paths in lower case, folder included, not bare file names. That is why
    // "library/undated/img_0001.heic" does not block the same name in a day folder.
    std::set<std::string> taken;
    std::string expected;
};

} // namespace

TEST(LibraryLayout, RelativePaths) {
    HostZone host("Pacific/Honolulu");  // UTC-10 all year
    // Stops the test at once if the library does not pick up TZ; the fallback rows would otherwise
    // depend on the machine they run on.
    ASSERT_EQ(TimeZone::current().identifier(), "Pacific/Honolulu");

    const Date march5 = at("2024-03-05T12:00:00Z");
    // Half an hour before the year ends in UTC, so the zone decides the year: Tokyo, nine hours
    // ahead, reads 08:30 on 1 January 2024, while Honolulu reads 13:30 on 31 December 2023.
    const Date newYearsEve = at("2023-12-31T23:30:00Z");
    const std::string day = "Library/2024/2024-03-05/";
    const std::string undated = "Library/Undated/";
    const std::string longStem = repeat("a", 296);            // with ".jpg": 300 bytes
    // With ".jpg" there are 255 - 4 = 251 bytes left for the stem. That is odd, so 125 two-byte
    // letters fit and the name ends at 254 bytes.
    const std::string longAccented = repeat("\xC3\xA9", 150);  // "é" x 150: 300 bytes

    // The suffix and counter take their room from the stem: "_edited" and ".jpg" need 7 and 4 of
    // the 255 bytes, leaving 244, and a "_1" brings that down to 242. Four-byte emoji stop at 63,
    // or 252 bytes, as a 64th would need 256. With a 298-byte extension, "a_edited." keeps its 9
    // bytes and the extension is cut to 246. A name such as ".." is replaced before the suffix is
    // added, hence "unnamed_edited" and not ".._edited".
    const std::vector<PathCase> cases = {
        // Day folders in the item's own zone, else the machine's.
        {"dated, own zone", "IMG_0001.HEIC", ResourceRole::original, march5, "Europe/Berlin", {},
         day + "IMG_0001.HEIC"},
        {"zone ahead of UTC moves to the next year", "IMG_0002.JPG", ResourceRole::original, newYearsEve,
         "Asia/Tokyo", {}, "Library/2024/2024-01-01/IMG_0002.JPG"},
        {"unknown zone falls back to the machine's", "IMG_0002.JPG", ResourceRole::original, newYearsEve,
         "Mars/Olympus", {}, "Library/2023/2023-12-31/IMG_0002.JPG"},
        {"no zone falls back to the machine's", "IMG_0002.JPG", ResourceRole::original, newYearsEve, std::nullopt,
         {}, "Library/2023/2023-12-31/IMG_0002.JPG"},
        {"zone behind UTC gives the leap day", "IMG_0003.JPG", ResourceRole::original,
         at("2024-03-01T05:00:00Z"), "America/Los_Angeles", {}, "Library/2024/2024-02-29/IMG_0003.JPG"},
        {"year below 1000 is zero-filled", "old.jpg", ResourceRole::original, at("0999-06-15T12:00:00Z"), "UTC",
         {}, "Library/0999/0999-06-15/old.jpg"},
        {"undated", "scan.png", ResourceRole::original, std::nullopt, "Europe/Berlin", {}, undated + "scan.png"},

        // Role suffixes sit between stem and extension.
        {"edited", "IMG_0001.HEIC", ResourceRole::edited, march5, "UTC", {}, day + "IMG_0001_edited.HEIC"},
        {"paired video has no suffix", "IMG_0001.MOV", ResourceRole::pairedVideo, march5, "UTC", {},
         day + "IMG_0001.MOV"},
        {"paired base suffix", "IMG_0001.MOV", ResourceRole::adjustmentBasePairedVideo, march5, "UTC", {},
         day + "IMG_0001_adjustment_base_paired.MOV"},
        {"last dot splits", "archive.tar.gz", ResourceRole::adjustmentData, march5, "UTC", {},
         day + "archive.tar_adjustments.gz"},
        {"leading dot is no extension", ".profile", ResourceRole::other, march5, "UTC", {},
         day + ".profile_resource"},
        {"no dot", "scan", ResourceRole::alternate, std::nullopt, std::nullopt, {}, undated + "scan_alt"},

        // Collisions, compared lower-cased; the counter follows the suffix.
        {"taken candidate gets _1", "IMG_0001.HEIC", ResourceRole::original, march5, "UTC",
         {"library/2024/2024-03-05/img_0001.heic"}, day + "IMG_0001_1.HEIC"},
        {"taken _1 gets _2", "IMG_0001.HEIC", ResourceRole::original, march5, "UTC",
         {"library/2024/2024-03-05/img_0001.heic", "library/2024/2024-03-05/img_0001_1.heic"},
         day + "IMG_0001_2.HEIC"},
        {"a gap in the counters is reused", "IMG_0001.HEIC", ResourceRole::original, march5, "UTC",
         {"library/2024/2024-03-05/img_0001.heic", "library/2024/2024-03-05/img_0001_2.heic"},
         day + "IMG_0001_1.HEIC"},
        {"edited rendition with its base taken", "IMG_0001.HEIC", ResourceRole::edited, march5, "UTC",
         {"library/2024/2024-03-05/img_0001_edited.heic"}, day + "IMG_0001_edited_1.HEIC"},
        {"non-ASCII letters collide by case", "\xC3\x84PFEL.jpg", ResourceRole::original, std::nullopt,
         std::nullopt, {"library/undated/\xC3\xA4pfel.jpg"}, undated + "\xC3\x84PFEL_1.jpg"},
        {"a path in another folder does not block", "IMG_0001.HEIC", ResourceRole::original, march5, "UTC",
         {"library/undated/img_0001.heic"}, day + "IMG_0001.HEIC"},

        // Hostile and odd names.
        {"separators and specials", "a/b:c?.jpg", ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + "a_b_c_.jpg"},
        {"every special character", "\\*\"<>|x.jpg", ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + "______x.jpg"},
        {"slash alone", "a/b", ResourceRole::original, std::nullopt, std::nullopt, {}, undated + "a_b"},
        {"climbing out", "../../etc/passwd", ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + ".._.._etc_passwd"},
        {"dot-dot", "..", ResourceRole::original, std::nullopt, std::nullopt, {}, undated + "unnamed"},
        {"dot", ".", ResourceRole::original, std::nullopt, std::nullopt, {}, undated + "unnamed"},
        {"dot-dot in spaces", "  ..  ", ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + "unnamed"},
        {"dot-dot as an edited file", "..", ResourceRole::edited, std::nullopt, std::nullopt, {},
         undated + "unnamed_edited"},
        {"empty", "", ResourceRole::original, std::nullopt, std::nullopt, {}, undated + "unnamed"},
        {"spaces only", "   ", ResourceRole::original, std::nullopt, std::nullopt, {}, undated + "unnamed"},
        {"outer spaces trimmed, inner kept", "  x y.jpg  ", ResourceRole::original, std::nullopt, std::nullopt,
         {}, undated + "x y.jpg"},
        {"no-break and ideographic spaces trimmed", "\xC2\xA0x.jpg\xE3\x80\x80", ResourceRole::original,
         std::nullopt, std::nullopt, {}, undated + "x.jpg"},
        {"tab and line break replaced, not trimmed", "\tx.jpg\n", ResourceRole::original, std::nullopt,
         std::nullopt, {}, undated + "_x.jpg_"},
        {"NUL", std::string("a\0b.jpg", 7), ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + "a_b.jpg"},
        {"zero-width space", "a\xE2\x80\x8B" "b.jpg", ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + "a_b.jpg"},
        {"bytes that are not UTF-8", "\xFF\xFEx.jpg", ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + "__x.jpg"},
        {"letters outside ASCII kept", "F\xC3\xB6to \xE5\x86\x99\xE7\x9C\x9F.heic", ResourceRole::original,
         std::nullopt, std::nullopt, {}, undated + "F\xC3\xB6to \xE5\x86\x99\xE7\x9C\x9F.heic"},

        // Names of 300 bytes: shortened to 255 bytes, extension kept, never
        // inside a code point, and room left for the suffix and counter.
        {"300 bytes", longStem + ".jpg", ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + repeat("a", 251) + ".jpg"},
        {"300 bytes of two-byte letters", longAccented + ".jpg", ResourceRole::original, std::nullopt,
         std::nullopt, {}, undated + repeat("\xC3\xA9", 125) + ".jpg"},
        {"300 bytes, edited", longStem + ".jpg", ResourceRole::edited, std::nullopt, std::nullopt, {},
         undated + repeat("a", 244) + "_edited.jpg"},
        {"300 bytes, edited and taken", longStem + ".jpg", ResourceRole::edited, std::nullopt, std::nullopt,
         {"library/undated/" + repeat("a", 244) + "_edited.jpg"}, undated + repeat("a", 242) + "_edited_1.jpg"},
        {"300 bytes of four-byte emoji", repeat("\xF0\x9F\x98\x80", 75), ResourceRole::original, std::nullopt,
         std::nullopt, {}, undated + repeat("\xF0\x9F\x98\x80", 63)},
        {"300 bytes without extension", repeat("b", 300), ResourceRole::original, std::nullopt, std::nullopt, {},
         undated + repeat("b", 255)},
        {"300-byte extension", "a." + repeat("x", 298), ResourceRole::edited, std::nullopt, std::nullopt, {},
         undated + "a_edited." + repeat("x", 246)},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AssetRecord asset;
        asset.id = "A";
        asset.creationDate = c.created;
        asset.timeZoneIdentifier = c.zone;
        ResourceFile resource;
        resource.role = c.role;
        resource.originalFilename = c.filename;

        // The row is const, so its set of taken paths stays unchanged and the last check of the
        // loop can still look the result up in it.
        const std::string path = LibraryLayout::relativePath(resource, asset, c.taken);
        EXPECT_EQ(path, c.expected);

        // Whatever the input, the result is one safe file name in one day folder.
        const auto slash = path.rfind('/');
        // Ends the test rather than just noting the failure, because npos + 1 wraps to 0 and the
        // whole path would then be examined as the name.
        ASSERT_NE(slash, std::string::npos);
        const std::string name = path.substr(slash + 1);
        // Holds also for the row whose input is not valid UTF-8: its two bad bytes each turn into
        // an underscore.
        EXPECT_TRUE(unicode::isValidUTF8(path));
        EXPECT_LE(name.size(), LibraryLayout::maxNameBytes);
        EXPECT_NE(name, "");
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_EQ(path.find('\0'), std::string::npos);
        // The set holds lower-case paths, so the result must be lower-cased before the lookup;
        // capitals would find nothing and the check would pass for the wrong reason.
        EXPECT_EQ(c.taken.count(unicode::lowercase(path)), 0u);
    }
}

// In sidecarPath, what follows the last dot of the file name gives way to the new extension, so
// "archive.tar.gz" becomes "archive.tar.json". A leading dot belongs to the name, so ".profile"
// becomes ".profile.xmp" and not ".xmp".
TEST(LibraryLayout, SidecarPathsAndFolders) {
    struct Case {
        const char* primary;
        const char* extension;
        const char* expected;
    };
    const Case cases[] = {
        {"Library/2024/2024-03-05/IMG_0001.HEIC", "xmp", "Library/2024/2024-03-05/IMG_0001.xmp"},
        {"Library/2024/2024-03-05/archive.tar.gz", "json", "Library/2024/2024-03-05/archive.tar.json"},
        {"Library/Undated/scan", "json", "Library/Undated/scan.json"},
        {".profile", "xmp", ".profile.xmp"},
    };
    for (const auto& c : cases) EXPECT_EQ(LibraryLayout::sidecarPath(c.primary, c.extension), c.expected);

    const LibraryLayout layout("/media/copy");
    EXPECT_EQ(layout.libraryDirectory(), "/media/copy/Library");
    EXPECT_EQ(layout.catalogURL(), "/media/copy/.pelorin/catalog.sqlite");
    EXPECT_EQ(layout.thumbnailsDirectory(), "/media/copy/.pelorin/thumbnails");
    // The folder name comes by itself, without the "Library/" that paths from relativePath start
    // with.
    EXPECT_EQ(LibraryLayout::dayFolder(std::nullopt, TimeZone::utc()), "Undated");
}
