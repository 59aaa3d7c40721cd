/*
 * Reads files made by the fixtures and checks the MetadataValue tree that comes back. Images give
 * a source, a frame count and an array of frame objects; movies and sound give their duration,
 * items and any pixel size at the top level; other files get a fixed not-applicable answer. A read
 * either proves that the pixels decode or collects facts only, and many tests run both modes and
 * compare them. Damaged input, cancellation, a foreign locale and parallel reads are covered as
 * well, and formats whose encoder is absent are skipped.
 */
#include "PelorinMedia/Reading/EmbeddedMetadata.h"

#include "MediaFixtures.h"
#include "TestSupport.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Metadata/TypeIdentifiers.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <clocale>
#include <functional>
#include <iostream>
#include <locale>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace pelorin {

// Failures show the tree as JSON (internal linkage: other test files may
// print the same type their own way).
[[maybe_unused]] static void PrintTo(const MetadataValue& value, std::ostream* os) {
    // An exception leaving the printer would replace the failed comparison it should describe, so
    // a value that cannot be encoded prints its reason instead.
    try {
        *os << JSONEncoder::pelorin().encode(value);
    } catch (const std::exception& e) {
        *os << "<unencodable: " << e.what() << ">";
    }
}

namespace {

using test::TempDir;

// Gives a shared marker string for an absent key, so lookups can be nested and a wrong level shows
// up as a mismatch against "<missing>". Tests that need a key to be absent ask member() for a null
// pointer instead. The result is a reference into the tree passed in, so that tree has to outlive
// it.
const MetadataValue& at(const MetadataValue& value, const std::string& key) {
    static const MetadataValue missing = MetadataValue::string("<missing>");
    const MetadataValue* member = value.member(key);
    return member ? *member : missing;
}

// When frames is absent or not an array, or the index is past its end, this gives a default value
// instead of reading out of range. Otherwise the reference points into the result passed in.
const MetadataValue& frame(const MetadataValue& result, size_t index) {
    static const MetadataValue missing;
    const auto* frames = at(result, "frames").arrayValue();
    return frames && index < frames->size() ? (*frames)[index] : missing;
}

// An absent or non-string extractor gives an empty string, which matches none of the names the
// tests expect.
std::string extractor(const MetadataValue& result) {
    const auto* s = at(result, "extractor").stringValue();
    return s ? *s : "";
}

/// The result must always be storable: encode it with the shared coder.
void expectEncodes(const MetadataValue& result) {
    EXPECT_NO_THROW((void)JSONEncoder::pelorin().encode(result));
}

class EmbeddedMetadataTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tests can reuse file names without
    // meeting each other's files.
    TempDir dir;
    std::filesystem::path path(const std::string& name) const { return dir.path() / name; }

    // A 64 by 48 JPEG with the tags of addPhotoTags. It returns a value and so uses EXPECT, as
    // ASSERT would need a void function.
    std::filesystem::path taggedJpeg() {
        auto file = path("tagged.jpg");
        EXPECT_TRUE(test::writeJpeg(file, 64, 48));
        EXPECT_TRUE(test::addPhotoTags(file));
        return file;
    }
};

TEST_F(EmbeddedMetadataTest, JpegCarriesExifGpsIptcAndXmpUnderExivKeys) {
    const auto file = taggedJpeg();
    // The type may be right, left out or unknown. The content identifies the JPEG in all three
    // cases, so the same tree is expected.
    for (const std::optional<std::string>& uti : {std::optional<std::string>("public.jpeg"), std::optional<std::string>(),
                                                 std::optional<std::string>("com.example.unknown-type")}) {
        SCOPED_TRACE(uti.value_or("<none>"));
        const MetadataValue result = EmbeddedMetadata::read(file, uti);
        EXPECT_EQ(extractor(result), "ImageIO");
        EXPECT_EQ(at(result, "frameCount"), MetadataValue::integer(1));
        EXPECT_EQ(at(at(result, "source"), "mimeType"), MetadataValue::string("image/jpeg"));
        const auto& first = frame(result, 0);
        EXPECT_EQ(at(first, "pixelWidth"), MetadataValue::integer(64));
        EXPECT_EQ(at(first, "pixelHeight"), MetadataValue::integer(48));
        const auto& exif = at(first, "Exif");
        EXPECT_EQ(at(exif, "Exif.Photo.DateTimeOriginal"), MetadataValue::string("2023:07:14 09:30:00"));
        EXPECT_EQ(at(exif, "Exif.Photo.OffsetTimeOriginal"), MetadataValue::string("+02:00"));
        // Orientation 6 asks for a quarter turn, yet the pixel size above stays 64 by 48: for a
        // JPEG the stored size is reported and the turn is left to the reader of this tag.
        EXPECT_EQ(at(exif, "Exif.Image.Orientation"), MetadataValue::integer(6));
        EXPECT_EQ(at(exif, "Exif.Image.Make"), MetadataValue::string("Pelorin"));
        EXPECT_EQ(at(exif, "Exif.GPSInfo.GPSLatitudeRef"), MetadataValue::string("N"));
        // A tag with several rationals becomes an array in stored order, here degrees, minutes and
        // seconds. They are not folded into one decimal number.
        EXPECT_EQ(at(exif, "Exif.GPSInfo.GPSLatitude"),
                  MetadataValue::array({MetadataValue::number(48), MetadataValue::number(51),
                                        MetadataValue::number(29.64)}));
        EXPECT_EQ(at(exif, "Exif.GPSInfo.GPSLongitude"),
                  MetadataValue::array({MetadataValue::number(2), MetadataValue::number(17),
                                        MetadataValue::number(40.2)}));
        // A repeatable dataset keeps every value, in file order.
        EXPECT_EQ(at(at(first, "Iptc"), "Iptc.Application2.Keywords"),
                  MetadataValue::array({MetadataValue::string("harbour"), MetadataValue::string("evening")}));
        // A text with language alternatives becomes an object keyed by language, even when it
        // holds the default alone.
        EXPECT_EQ(at(at(first, "Xmp"), "Xmp.dc.title"),
                  MetadataValue::object({{"x-default", MetadataValue::string("Quai")}}));
        expectEncodes(result);
    }
}

/// Makes `locale` the process's global locale (C and C++ alike) until the
/// guard goes, then puts back both as they were (they need not agree).
class GlobalLocale {
public:
    // previousC_ is declared first and therefore initialised first: the C locale's name has to be
    // copied before locale::global changes it. The copy is needed because later setlocale calls
    // may overwrite the string that the returned pointer refers to.
    explicit GlobalLocale(const std::locale& locale)
        : previousC_(std::setlocale(LC_ALL, nullptr)), previous_(std::locale::global(locale)) {}
    ~GlobalLocale() {
        // Setting the C++ locale also sets the C one when the locale has a name, so the saved C
        // name has to be put back last.
        std::locale::global(previous_);
        std::setlocale(LC_ALL, previousC_.c_str());
    }
    // A copy would put the locales back a second time, possibly undoing a change made in between.
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;

private:
    std::string previousC_;
    std::locale previous_;
};

TEST_F(EmbeddedMetadataTest, NumbersReadTheSameUnderACommaDecimalLocale) {
    // Numbers of four digits and more are where a grouping locale writes
    // "2.964" and a decimal comma "1,5": both must stay out of the result.
    struct Case {
        const char* key;
        Exiv2::TypeId type;
        // Text in the form that Exiv2::Value::read parses, with a space between the values and a
        // slash within a rational.
        const char* stored;
        MetadataValue expected;
    };
    // Rationals come back as their quotient: 295830/10000 is 29.583 and 1/1250 is 0.0008. Short
    // and long tags stay integers, and several values in one tag make an array.
    const std::vector<Case> cases = {
        {"Exif.GPSInfo.GPSLatitude", Exiv2::unsignedRational, "48/1 51/1 295830/10000",
         MetadataValue::array({MetadataValue::number(48), MetadataValue::number(51), MetadataValue::number(29.583)})},
        {"Exif.GPSInfo.GPSLongitude", Exiv2::unsignedRational, "2/1 17/1 4020/100",
         MetadataValue::array({MetadataValue::number(2), MetadataValue::number(17), MetadataValue::number(40.2)})},
        {"Exif.GPSInfo.GPSAltitude", Exiv2::unsignedRational, "35120/100", MetadataValue::number(351.2)},
        {"Exif.Photo.ExposureTime", Exiv2::unsignedRational, "1/1250", MetadataValue::number(0.0008)},
        // Beyond the signed 32-bit range that exiv2's own rational type holds.
        {"Exif.Photo.FNumber", Exiv2::unsignedRational, "4000000000/1000000000", MetadataValue::number(4)},
        {"Exif.Photo.ShutterSpeedValue", Exiv2::signedRational, "10287712/1000000", MetadataValue::number(10.287712)},
        {"Exif.Photo.ExposureBiasValue", Exiv2::signedRational, "-4000/3000", MetadataValue::number(-4000.0 / 3000)},
        {"Exif.Photo.ISOSpeedRatings", Exiv2::unsignedShort, "1600", MetadataValue::integer(1600)},
        {"Exif.Photo.PixelXDimension", Exiv2::unsignedLong, "4032", MetadataValue::integer(4032)},
    };
    std::locale commaDecimal;
    try {
        // Constructing a locale by a name that the system does not know throws, which here means
        // skipping the test and not failing it.
        commaDecimal = std::locale("de_DE.UTF-8");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "the de_DE.UTF-8 locale is not installed";
    }
    const auto file = path("numbers.jpg");
    ASSERT_TRUE(test::writeJpeg(file, 32, 24));
    {
        // The tags are parsed and written under the classic locale, so the file holds the intended
        // numbers. That leaves the read below as the only step under the comma locale.
        GlobalLocale classic(std::locale::classic());
        auto image = Exiv2::ImageFactory::open(file.string());
        image->readMetadata();
        for (const auto& c : cases) {
            auto value = Exiv2::Value::create(c.type);
            // read() returns 0 when it could parse the text; a value that failed to parse would
            // make the comparison below meaningless.
            ASSERT_EQ(value->read(c.stored), 0) << c.key;
            image->exifData()[c.key].setValue(value.get());
        }
        image->writeMetadata();
    }
    for (const bool decodeProof : {true, false}) {
        MetadataValue result;
        {
            // The guard covers the read alone, so the comparisons and their messages run under the
            // locale that was set before.
            GlobalLocale german(commaDecimal);
            result = EmbeddedMetadata::read(file, "public.jpeg", EmbeddedMetadata::ReadOptions{decodeProof});
        }
        const auto& exif = at(frame(result, 0), "Exif");
        for (const auto& c : cases)
            EXPECT_EQ(at(exif, c.key), c.expected) << c.key << " stored as " << c.stored << (decodeProof ? "" : ", facts only");
    }
}

TEST_F(EmbeddedMetadataTest, PngWithoutMetadataHasOnlyItsPixelSize) {
    const auto file = path("plain.png");
    ASSERT_TRUE(test::writePng(file, 20, 10));
    const MetadataValue result = EmbeddedMetadata::read(file, "public.png");
    // Comparing the whole tree also catches extra members, such as an empty Exif object for a file
    // without tags.
    EXPECT_EQ(result, MetadataValue::object({
                          {"extractor", MetadataValue::string("ImageIO")},
                          {"source", MetadataValue::object({{"mimeType", MetadataValue::string("image/png")}})},
                          {"frameCount", MetadataValue::integer(1)},
                          {"frames", MetadataValue::array({MetadataValue::object({
                                         {"pixelWidth", MetadataValue::integer(20)},
                                         {"pixelHeight", MetadataValue::integer(10)},
                                     })})},
                      }));
}

TEST_F(EmbeddedMetadataTest, AnimatedImageHasOneFramePerImage) {
    const auto file = path("anim.gif");
    ASSERT_TRUE(test::writeAnimatedGif(file, 3));
    const MetadataValue result = EmbeddedMetadata::read(file, "com.compuserve.gif");
    EXPECT_EQ(at(result, "frameCount"), MetadataValue::integer(3));
    // arrayValue() gives a null pointer for anything but an array, and the next line dereferences
    // it.
    ASSERT_NE(at(result, "frames").arrayValue(), nullptr);
    EXPECT_EQ(at(result, "frames").arrayValue()->size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(at(frame(result, i), "pixelHeight"), MetadataValue::integer(16));
}

TEST_F(EmbeddedMetadataTest, HeicFramesCarryTheirExif) {
    const auto file = path("photo.heic");
    // The second argument asks for a second image, which is the 32 pixel wide frame 1 checked
    // below.
    if (!test::writeHeic(file, true)) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const MetadataValue result = EmbeddedMetadata::read(file, "public.heic");
    EXPECT_EQ(extractor(result), "ImageIO");
    EXPECT_EQ(at(result, "frameCount"), MetadataValue::integer(2));
    EXPECT_EQ(at(at(result, "source"), "mimeType"), MetadataValue::string("image/heic"));
    const auto& first = frame(result, 0);
    EXPECT_EQ(at(first, "pixelWidth"), MetadataValue::integer(64));
    EXPECT_EQ(at(first, "pixelHeight"), MetadataValue::integer(48));
    EXPECT_EQ(at(at(first, "Exif"), "Exif.Photo.DateTimeOriginal"), MetadataValue::string("2024:01:02 03:04:05"));
    EXPECT_EQ(at(frame(result, 1), "pixelWidth"), MetadataValue::integer(32));
    // Without a declared type the content is recognised as HEIC, and the tree must be equal in
    // full.
    EXPECT_EQ(EmbeddedMetadata::read(file, std::nullopt), result);
    expectEncodes(result);
}

TEST_F(EmbeddedMetadataTest, DamagedImagesFailAsCorruptFiles) {
    const auto jpeg = taggedJpeg();
    const auto noisy = path("noisy.jpg");
    ASSERT_TRUE(test::writeJpeg(noisy, 256, 256));
    const std::string whole = test::readFile(noisy);
    const auto truncated = path("truncated.jpg");
    // Keeping six tenths of the bytes leaves the headers whole and loses the later part of the
    // pixel data.
    test::writeBytes(truncated, whole.substr(0, whole.size() * 6 / 10));
    const auto text = path("notes.txt");
    test::writeBytes(text, "not an image at all\n");
    const auto heicNamed = path("fake.heic");
    // The length is given because the text contains zero bytes, at which a plain C string would
    // end. The leading 0x18 is the box size, 24, which covers exactly these bytes. The literal is
    // split after it because the f of ftyp is a hex digit and would be drawn into the escape.
    test::writeBytes(heicNamed, std::string("\0\0\0\x18" "ftypheic\0\0\0\0heicmif1", 24) + "garbage");

    struct Case {
        std::filesystem::path file;
        std::optional<std::string> uti;
    };
    const Case cases[] = {
        {truncated, "public.jpeg"},         // decodes only in part
        {truncated, std::nullopt},          // recognised as a JPEG, so not "not applicable"
        {text, "public.jpeg"},              // an image type never falls through to another reader
        {text, "com.adobe.raw-image"},      //
        {heicNamed, "public.heic"},         // a HEIF header with nothing behind it
        {path("missing.jpg"), "public.jpeg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string() + " as " + c.uti.value_or("<none>"));
        EXPECT_THROW(EmbeddedMetadata::read(c.file, c.uti), CorruptFileError);
    }
    // EXPECT_THROW sees the exception's type alone, so the wording is checked by catching it. The
    // apostrophes in the text are typographic ones.
    try {
        EmbeddedMetadata::read(text, "public.png");
        FAIL() << "no error";
    } catch (const CorruptFileError& e) {
        EXPECT_STREQ(e.what(), "The file couldn\u2019t be opened because it isn\u2019t in the correct format.");
    }
}

// A caller that holds the file open gets exactly what a read by name gives,
// the same result or the same error, with and without the decode proof.
TEST_F(EmbeddedMetadataTest, ReadFromAnOpenFileMatchesTheReadByName) {
    const auto tagged = taggedJpeg();
    const std::string jpeg = test::readFile(tagged);
    test::writeBytes(path("cut.jpg"), jpeg.substr(0, jpeg.size() * 6 / 10));
    // Three bytes are enough to look like the start of a JPEG but hold no complete segment after
    // the start marker.
    test::writeBytes(path("head.jpg"), jpeg.substr(0, 3));
    test::writeBytes(path("empty.jpg"), "");
    test::writeBytes(path("notes.txt"), "not an image at all\n");
    ASSERT_TRUE(test::writeJpeg(path("tiny.jpg"), 1, 1));
    ASSERT_TRUE(test::writePng(path("plain.png"), 20, 10));
    ASSERT_TRUE(test::writeTiff(path("page.tif"), 20, 10));
    test::writeDng(path("raw.dng"));
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"tagged.jpg", "public.jpeg"}, {"tagged.jpg", std::nullopt}, {"cut.jpg", "public.jpeg"},
        {"head.jpg", "public.jpeg"},   {"empty.jpg", "public.jpeg"}, {"notes.txt", std::nullopt},
        {"tiny.jpg", "public.jpeg"},   {"plain.png", "public.png"},  {"page.tif", "public.tiff"},
        {"raw.dng", "com.adobe.raw-image"},
    };
    // Reduces a read to one string, either the encoded tree or the kind of error, so successes and
    // failures can be compared by a single equality. An unexpected exception keeps its message, so
    // the mismatch explains itself.
    const auto outcome = [](auto read) -> std::string {
        try {
            return JSONEncoder::pelorin().encode(read());
        } catch (const CorruptFileError&) {
            return "CorruptFileError";
        } catch (const std::exception& e) {
            return std::string("other error: ") + e.what();
        }
    };
    for (const auto& [name, uti] : cases)
        for (bool proof : {true, false}) {
            SCOPED_TRACE(std::string(name) + (proof ? " with proof" : " facts only"));
            const EmbeddedMetadata::ReadOptions options{proof};
            const std::string byName = outcome([&] { return EmbeddedMetadata::read(path(name), uti, options); });
            // A newly opened descriptor stands at offset 0, which is the position that the lseek
            // below expects to find again.
            const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            // The path is passed along with the descriptor, and the outcome has to equal the read
            // by name, down to the error type.
            const std::string byDescriptor =
                outcome([&] { return EmbeddedMetadata::readFrom(fd, path(name), uti, options); });
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the caller's offset is left alone";
            ::close(fd);
            EXPECT_EQ(byDescriptor, byName);
        }
    // The table holds both outcomes.
    EXPECT_THROW(EmbeddedMetadata::read(path("cut.jpg"), "public.jpeg"), CorruptFileError);
    // Together with the line above, this shows that the comparisons were not all between two
    // failures or all between two successes.
    EXPECT_NO_THROW(EmbeddedMetadata::read(tagged, "public.jpeg"));
}

TEST_F(EmbeddedMetadataTest, FactsOnlyReadSkipsTheDecodeProof) {
    // Each file's headers and metadata are whole; only its pixel data is cut.
    const auto jpeg = path("cut.jpg");
    ASSERT_TRUE(test::writeJpeg(jpeg, 256, 256));
    // The tags go in while the file is still whole; the cut comes afterwards and takes pixel data
    // only.
    ASSERT_TRUE(test::addPhotoTags(jpeg));
    const std::string jpegBytes = test::readFile(jpeg);
    test::writeBytes(jpeg, jpegBytes.substr(0, jpegBytes.size() * 6 / 10));
    const auto heic = path("cut.heic");
    // A missing HEVC encoder drops just this one case, so the JPEG and DNG cases still run.
    const bool haveHeic = test::writeHeic(heic, false);
    if (haveHeic) {
        // The coded picture comes first in the media data: give its first
        // unit a length beyond the file.
        std::string bytes = test::readFile(heic);
        // The search finds the four type letters of the media data box, so its contents begin 4
        // bytes further on.
        const size_t media = bytes.find("mdat");
        ASSERT_NE(media, std::string::npos);
        // The length prefix is big-endian, so these bytes read as 0xFFFFFF7F, about 4 GB.
        // Replacing four bytes by four leaves the offsets in the other boxes correct.
        bytes.replace(media + 4, 4, "\xFF\xFF\xFF\x7F");
        test::writeBytes(heic, bytes);
    }
    const auto dng = path("cut.dng");
    test::writeDng(dng);
    const std::string dngBytes = test::readFile(dng);
    test::writeBytes(dng, dngBytes.substr(0, dngBytes.size() - 4000));

    struct Case {
        std::filesystem::path file;
        std::string uti;
        // A text tag that has to survive the damage, chosen per format because the fixtures write
        // different tags.
        std::string exifKey;
    };
    std::vector<Case> cases = {
        {jpeg, "public.jpeg", "Exif.Photo.DateTimeOriginal"},
        {dng, "com.adobe.raw-image", "Exif.Image.Model"},
    };
    if (haveHeic) cases.push_back({heic, "public.heic", "Exif.Photo.DateTimeOriginal"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        // A read without options and one with the proof asked for both refuse the file, so leaving
        // the options out means proving the decode.
        EXPECT_THROW(EmbeddedMetadata::read(c.file, c.uti), CorruptFileError);
        EXPECT_THROW(EmbeddedMetadata::read(c.file, c.uti, EmbeddedMetadata::ReadOptions{true}), CorruptFileError);
        const MetadataValue facts = EmbeddedMetadata::read(c.file, c.uti, EmbeddedMetadata::ReadOptions{false});
        EXPECT_EQ(extractor(facts), "ImageIO");
        EXPECT_EQ(at(facts, "frameCount"), MetadataValue::integer(1));
        EXPECT_NE(at(frame(facts, 0), "pixelWidth").integerValue(), nullptr);
        // stringValue() gives null unless the tag is present as text, so this checks that the tag
        // was read without fixing its value.
        EXPECT_NE(at(at(frame(facts, 0), "Exif"), c.exifKey).stringValue(), nullptr);
        expectEncodes(facts);
    }
    // On a whole file both reads give the same result.
    const auto whole = taggedJpeg();
    // Reads with and without the proof may differ in whether they refuse a file, but not in the
    // tree they return for a whole one.
    EXPECT_EQ(EmbeddedMetadata::read(whole, "public.jpeg", EmbeddedMetadata::ReadOptions{false}),
              EmbeddedMetadata::read(whole, "public.jpeg"));
}

TEST_F(EmbeddedMetadataTest, TinyJpegsOfEverySizeRead) {
    // The proof decodes at a reduced scale; sizes below and around that
    // scale must neither end the process nor be refused.
    std::vector<std::pair<int, int>> sizes;
    // JPEG codes pixels in blocks of 8, so 7, 8, 9, 16 and 17 lie around block edges and 40 makes
    // long, thin pictures. With both orders that is 17 * 7 * 2 = 238 entries, a few of them
    // repeated.
    for (int side = 1; side <= 17; ++side)
        for (int other : {1, 7, 8, 9, 16, 17, 40}) {
            sizes.emplace_back(side, other);
            sizes.emplace_back(other, side);
        }
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const auto file = path("tiny.jpg");
        ASSERT_TRUE(test::writeJpeg(file, width, height));
        for (bool proof : {true, false}) {
            const MetadataValue result = EmbeddedMetadata::read(file, "public.jpeg", EmbeddedMetadata::ReadOptions{proof});
            // The size must be the original one in both modes, not that of the picture decoded at
            // a reduced scale.
            EXPECT_EQ(at(frame(result, 0), "pixelWidth"), MetadataValue::integer(width));
            EXPECT_EQ(at(frame(result, 0), "pixelHeight"), MetadataValue::integer(height));
        }
    }
}

TEST_F(EmbeddedMetadataTest, ValidFilesOfLessCommonFormsRead) {
    struct Case {
        std::string name;
        std::optional<std::string> uti;
        int64_t width, height;
        std::string mimeType;
    };
    // Built up step by step, because forms that need an optional encoder join the list only when
    // their fixture could be written.
    std::vector<Case> cases;

    // A JPEG whose only fault is the missing end marker: every row is there.
    const auto noEnd = path("noend.jpg");
    ASSERT_TRUE(test::writeJpeg(noEnd, 120, 90));
    ASSERT_TRUE(test::addPhotoTags(noEnd));
    std::string jpeg = test::readFile(noEnd);
    // FF D9 is the JPEG end-of-image marker. Checking it first makes sure that dropping two bytes
    // removes the marker and no pixel data.
    ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
    test::writeBytes(noEnd, jpeg.substr(0, jpeg.size() - 2));
    cases.push_back({"noend.jpg", "public.jpeg", 120, 90, "image/jpeg"});
    cases.push_back({"noend.jpg", std::nullopt, 120, 90, "image/jpeg"});

    if (test::writeHeicImage(path("mif1.heic"), {64, 48, 1, 1, "mif1"})) {
        // The MIME type follows the file's own brand: mif1 names HEIF in general, so even a file
        // declared as public.heic reports image/heif.
        cases.push_back({"mif1.heic", "public.heic", 64, 48, "image/heif"});
        cases.push_back({"mif1.heic", std::nullopt, 64, 48, "image/heif"});
        cases.push_back({"mif1.heic", "public.heif", 64, 48, "image/heif"});
    }
    if (test::writeJxl(path("boxed.jxl"), 30, 20, true)) {
        cases.push_back({"boxed.jxl", std::nullopt, 30, 20, "image/jxl"});
        // The boxed file above showed that an encoder is present, so failing to write the bare
        // form is an error and no reason to skip.
        ASSERT_TRUE(test::writeJxl(path("bare.jxl"), 30, 20, false));
        cases.push_back({"bare.jxl", std::nullopt, 30, 20, "image/jxl"});
    }
    // BigTIFF widens the offsets to 64 bits and has a version number of its own, so a reader that
    // knows classic TIFF alone would not recognise it.
    ASSERT_TRUE(test::writeBigTiff(path("big.tif"), 40, 30));
    cases.push_back({"big.tif", "public.tiff", 40, 30, "image/tiff"});
    cases.push_back({"big.tif", std::nullopt, 40, 30, "image/tiff"});
    test::writeBmp(path("paint.bmp"), 21, 13);
    cases.push_back({"paint.bmp", "com.microsoft.bmp", 21, 13, "image/x-ms-bmp"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " as " + c.uti.value_or("<none>"));
        for (bool proof : {true, false}) {
            // Catching inside the loop turns a refusal into a failure of this one case and lets
            // the remaining ones run.
            try {
                const MetadataValue result = EmbeddedMetadata::read(path(c.name), c.uti, EmbeddedMetadata::ReadOptions{proof});
                EXPECT_EQ(extractor(result), "ImageIO");
                EXPECT_EQ(at(at(result, "source"), "mimeType"), MetadataValue::string(c.mimeType));
                EXPECT_EQ(at(frame(result, 0), "pixelWidth"), MetadataValue::integer(c.width));
                EXPECT_EQ(at(frame(result, 0), "pixelHeight"), MetadataValue::integer(c.height));
                expectEncodes(result);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "refused: " << e.what();
            }
        }
    }
    // Tags of the JPEG without its end marker are all there.
    EXPECT_EQ(at(at(frame(EmbeddedMetadata::read(noEnd, "public.jpeg"), 0), "Exif"), "Exif.Photo.DateTimeOriginal"),
              MetadataValue::string("2023:07:14 09:30:00"));
    // Cut inside its rows, the same JPEG is still refused.
    const auto cut = path("cut.jpg");
    // jpeg still holds the complete bytes, end marker included, because the shortened version was
    // written to disk without changing it.
    test::writeBytes(cut, jpeg.substr(0, jpeg.size() * 7 / 10));
    EXPECT_THROW(EmbeddedMetadata::read(cut, "public.jpeg"), CorruptFileError);
    // A damaged BMP too.
    const std::string bmp = test::readFile(path("paint.bmp"));
    // The file keeps its .jpg name; it is the declared type in the call below that asks for a BMP.
    test::writeBytes(cut, bmp.substr(0, bmp.size() / 2));
    EXPECT_THROW(EmbeddedMetadata::read(cut, "com.microsoft.bmp"), CorruptFileError);
}

TEST_F(EmbeddedMetadataTest, HeicFrameSaysWhenItsBoxAlreadyTurnedIt) {
    // The values are width, height, the turn stored in the HEIC box, the Exif orientation and the
    // brand. Here box and Exif both ask for orientation 6.
    if (!test::writeHeicImage(path("turned.heic"), {64, 48, 6, 6, nullptr}))
        GTEST_SKIP() << "libheif has no HEVC encoder here";
    ASSERT_TRUE(test::writeHeicImage(path("stored.heic"), {64, 48, 1, 6, nullptr}));
    // Copies the frame, since frame() returns a reference into the tree and the temporary tree is
    // gone at the end of this statement.
    const MetadataValue turned = frame(EmbeddedMetadata::read(path("turned.heic"), "public.heic"), 0);
    EXPECT_EQ(at(turned, "pixelWidth"), MetadataValue::integer(48));
    EXPECT_EQ(at(turned, "pixelHeight"), MetadataValue::integer(64));
    // The size is already the turned one, 48 by 64. The flag tells a reader not to apply the Exif
    // orientation a second time.
    EXPECT_EQ(at(turned, "orientationApplied"), MetadataValue::boolean(true));
    const MetadataValue stored = frame(EmbeddedMetadata::read(path("stored.heic"), "public.heic"), 0);
    EXPECT_EQ(at(stored, "pixelWidth"), MetadataValue::integer(64));
    // With the turn in Exif alone, the size stays as stored and the member is left out, not set to
    // false.
    EXPECT_EQ(stored.member("orientationApplied"), nullptr);
}

TEST_F(EmbeddedMetadataTest, HeicFactsOnlyReadMatchesTheFullRead) {
    // The facts-only read takes a HEIC's facts from its boxes without libheif
    // opening the image data; it must see what the full read sees.
    struct Case {
        std::string name;
        // Returns false when the fixture could not be written for lack of an encoder.
        std::function<bool(const std::filesystem::path&)> write;
    };
    // Orientations 6 and 8 are quarter turns that swap the sides, 3 is a half turn that keeps
    // them, 1 is upright, and 0 writes no Exif. The size, the flag and the tags are thereby
    // compared in different combinations.
    const std::vector<Case> cases = {
        {"two images", [](const auto& f) { return test::writeHeic(f, true); }},
        {"turned by its box and Exif", [](const auto& f) { return test::writeHeicImage(f, {64, 48, 6, 6, nullptr}); }},
        {"turned by Exif alone", [](const auto& f) { return test::writeHeicImage(f, {64, 48, 1, 6, nullptr}); }},
        {"box turned left, no Exif", [](const auto& f) { return test::writeHeicImage(f, {48, 64, 8, 0, nullptr}); }},
        {"half turn, mif1 brand", [](const auto& f) { return test::writeHeicImage(f, {64, 48, 3, 1, "mif1"}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = path("case.heic");
        if (!c.write(file)) GTEST_SKIP() << "libheif has no HEVC encoder here";
        // Whole trees are compared, so a difference in the frame count, a size, the turn flag or a
        // single tag is enough to fail.
        EXPECT_EQ(EmbeddedMetadata::read(file, "public.heic", EmbeddedMetadata::ReadOptions{false}),
                  EmbeddedMetadata::read(file, "public.heic"));
    }
}

TEST_F(EmbeddedMetadataTest, HeicWithDamagedImageDataKeepsItsFactsButFailsTheProof) {
    const auto whole = path("whole.heic");
    if (!test::writeHeicImage(whole, {64, 48, 6, 6, nullptr})) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const std::string bytes = test::readFile(whole);
    // Taken from the undamaged file, as the reference for what a damaged one should still give.
    const MetadataValue facts = EmbeddedMetadata::read(whole, "public.heic", EmbeddedMetadata::ReadOptions{false});
    // The fixture's media data holds the coded picture, then the Exif block
    // (a four-byte offset, then the TIFF header).
    const size_t media = bytes.find("mdat");
    // MM, a zero byte and an asterisk begin a big-endian TIFF header; the length 4 is given
    // because of the zero byte. Starting at mdat keeps the same bytes in an earlier box from
    // matching.
    const size_t exif = bytes.find(std::string("MM\0*", 4), media);
    ASSERT_NE(media, std::string::npos);
    ASSERT_NE(exif, std::string::npos);
    // The picture begins after the four type letters of the box and ends before the four-byte
    // offset that precedes the TIFF header.
    const size_t picture = media + 4, pictureEnd = exif - 4;
    ASSERT_LT(picture + 16, pictureEnd);

    std::string garbage = bytes;
    // Overwrites in place without changing the length, so the boxes still point to the right
    // places and the Exif block behind the picture stays readable.
    std::fill(garbage.begin() + std::ptrdiff_t(picture), garbage.begin() + std::ptrdiff_t(pictureEnd), '\xA5');
    test::writeBytes(path("garbage.heic"), garbage);
    // Cut inside the picture: the Exif block after it is gone too.
    test::writeBytes(path("cut.heic"), bytes.substr(0, picture + (pictureEnd - picture) / 2));

    struct Case {
        const char* name;
        bool keepsExif;
    };
    for (const Case c : {Case{"garbage.heic", true}, Case{"cut.heic", false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(EmbeddedMetadata::read(path(c.name), "public.heic"), CorruptFileError);
        MetadataValue damaged;
        // The tree is assigned inside the macro, so it has to be declared outside, and a refusal
        // stops the test before the empty value is examined.
        ASSERT_NO_THROW(damaged = EmbeddedMetadata::read(path(c.name), "public.heic", EmbeddedMetadata::ReadOptions{false}));
        if (c.keepsExif) {
            // Just the coded picture was destroyed, and none of the facts come from it, so the
            // tree is equal in full.
            EXPECT_EQ(damaged, facts);
        } else {
            EXPECT_EQ(at(damaged, "frameCount"), MetadataValue::integer(1));
            // Size and turn are still known although half the picture is gone, because they are
            // taken from the boxes in front of the image data.
            EXPECT_EQ(at(frame(damaged, 0), "pixelWidth"), MetadataValue::integer(48));
            EXPECT_EQ(at(frame(damaged, 0), "pixelHeight"), MetadataValue::integer(64));
            EXPECT_EQ(at(frame(damaged, 0), "orientationApplied"), MetadataValue::boolean(true));
            // The Exif block was cut off with the end of the file, so the member is absent, not an
            // empty object.
            EXPECT_EQ(frame(damaged, 0).member("Exif"), nullptr);
        }
    }
}

TEST_F(EmbeddedMetadataTest, MovieHasItsDisplayedPixelSize) {
    struct Case {
        int degrees;
        int64_t width, height;
    };
    // The movie is coded as 64 by 48 each time. A quarter turn either way swaps the reported sides
    // to 48 by 64, and a half turn leaves them as they are.
    for (const Case& c : {Case{0, 64, 48}, Case{90, 48, 64}, Case{-90, 48, 64}, Case{180, 64, 48}}) {
        SCOPED_TRACE(c.degrees);
        const auto file = path("portrait.mov");
        ASSERT_TRUE(test::writeRotatedMovie(file, 64, 48, c.degrees));
        const MetadataValue result = EmbeddedMetadata::read(file, "com.apple.quicktime-movie");
        EXPECT_EQ(at(result, "pixelWidth"), MetadataValue::integer(c.width));
        EXPECT_EQ(at(result, "pixelHeight"), MetadataValue::integer(c.height));
    }
    // Sound alone has no pixel size.
    const auto wav = path("birdsong.wav");
    ASSERT_TRUE(test::writeWav(wav));
    const MetadataValue sound = EmbeddedMetadata::read(wav, "com.microsoft.waveform-audio");
    // Asks member() because at() would return its marker string for an absent key and not a null
    // pointer.
    EXPECT_EQ(sound.member("pixelWidth"), nullptr);
}

TEST_F(EmbeddedMetadataTest, EveryImageAndMovieTypeOfTheTableReads) {
    // A writer for every concrete image and movie type: a type added to the
    // table without one fails here, so none is offered that cannot be read.
    using Writer = std::function<bool(const std::filesystem::path&)>;
    const Writer dng = [](const std::filesystem::path& f) {
        // No camera maker's own container can be made here; their TIFF-based
        // sibling stands in, read as the declared type.
        test::writeDng(f);
        return true;
    };
    // Keyed by type identifier. A writer returns false when the encoder it needs is not available,
    // which the loop below treats as a skip and not as a failure.
    const std::map<std::string, Writer> writers = {
        {"public.jpeg", [](const auto& f) { return test::writeJpeg(f, 40, 30); }},
        {"public.heic", [](const auto& f) { return test::writeHeicImage(f, {}); }},
        {"public.heics", [](const auto& f) { return test::writeHeicImage(f, {64, 48, 1, 0, "msf1"}); }},
        {"public.heif", [](const auto& f) { return test::writeHeicImage(f, {64, 48, 1, 0, "mif1"}); }},
        {"public.avif", [](const auto& f) { return test::writeAvif(f); }},
        {"public.png", [](const auto& f) { return test::writePng(f, 40, 30); }},
        {"public.tiff", [](const auto& f) { return test::writeTiff(f, 40, 30); }},
        {"com.compuserve.gif", [](const auto& f) { return test::writeAnimatedGif(f, 2); }},
        {"org.webmproject.webp", [](const auto& f) { return test::writeWebp(f, 40, 30); }},
        {"com.microsoft.bmp", [](const auto& f) { test::writeBmp(f, 40, 30); return true; }},
        {"com.adobe.raw-image", dng},
        {"com.canon.cr2-raw-image", dng},
        {"com.canon.cr3-raw-image", dng},
        {"com.canon.crw-raw-image", dng},
        {"com.nikon.raw-image", dng},
        {"com.nikon.nrw-raw-image", dng},
        {"com.sony.arw-raw-image", dng},
        {"com.sony.raw-image", dng},
        {"com.sony.sr2-raw-image", dng},
        {"com.fuji.raw-image", dng},
        {"com.olympus.raw-image", dng},
        {"com.panasonic.rw2-raw-image", dng},
        {"com.panasonic.raw-image", dng},
        {"com.pentax.raw-image", dng},
        {"com.samsung.raw-image", dng},
        {"com.leica.raw-image", dng},
        {"com.konicaminolta.raw-image", dng},
        {"com.apple.quicktime-movie", [](const auto& f) { return test::writeQuickTimeMovie(f); }},
        {"public.mpeg-4", [](const auto& f) { return test::writeMovie(f, "mp4", "mpeg4"); }},
        {"com.apple.m4v-video", [](const auto& f) { return test::writeMovie(f, "ipod", "mpeg4"); }},
        {"public.3gpp", [](const auto& f) { return test::writeMovie(f, "3gp", "mpeg4"); }},
        {"public.avi", [](const auto& f) { return test::writeMovie(f, "avi", "mjpeg"); }},
        {"public.mpeg-2-transport-stream", [](const auto& f) { return test::writeMovie(f, "mpegts", "mpeg2video"); }},
    };
    size_t checked = 0;
    for (const TypeIdentifier& type : TypeIdentifier::all()) {
        // Types that conform to audio as well are left out, because the checks below expect a
        // pixel size, which sound does not have.
        const bool movie = type.conforms(TypeIdentifier::movie) && !type.conforms(TypeIdentifier::audio);
        // Types without a preferred extension are passed over, so the optional can be dereferenced
        // below when the file name is built.
        if (!(type.isImage() || movie) || !type.preferredFilenameExtension()) continue;
        const std::string identifier(type.identifier());
        SCOPED_TRACE(identifier);
        const auto writer = writers.find(identifier);
        if (writer == writers.end()) {
            // Recorded without stopping, so a single run lists all types that lack a writer.
            ADD_FAILURE() << "no fixture for this type";
            continue;
        }
        const auto file = path("item." + std::string(*type.preferredFilenameExtension()));
        if (!writer->second(file)) {
            // GTEST_SKIP would end the whole test at the first absent encoder, so the skip is
            // printed and the loop goes on.
            std::cout << "skipped " << identifier << ": no encoder for it here\n";
            continue;
        }
        try {
            const MetadataValue result = EmbeddedMetadata::read(file, identifier);
            EXPECT_EQ(extractor(result), movie ? "AVFoundation" : "ImageIO");
            // A movie carries its size at the top of the tree, an image in its frames. Both are
            // references into result, which lives to the end of the block.
            const MetadataValue& sized = movie ? result : frame(result, 0);
            const auto* width = at(sized, "pixelWidth").integerValue();
            // The pointer is null when the width is absent or not an integer, so it is tested
            // before it is read.
            EXPECT_TRUE(width && *width > 0);
            const MetadataValue facts = EmbeddedMetadata::read(file, identifier, EmbeddedMetadata::ReadOptions{false});
            EXPECT_EQ(facts, result);
            ++checked;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
    // Keeps the test from passing while most types were skipped: of the 33 writers in the map, at
    // most three can drop out.
    EXPECT_GE(checked, 30u);
}

TEST_F(EmbeddedMetadataTest, CameraRawIsDecodedByLibRaw) {
    const auto dng = path("IMG_0002.DNG");
    test::writeDng(dng);
    // Read once as declared and once by content alone. The second shows that a DNG is recognised
    // without being told its type.
    for (const std::optional<std::string>& uti : {std::optional<std::string>("com.adobe.raw-image"),
                                                 std::optional<std::string>()}) {
        SCOPED_TRACE(uti.value_or("<none>"));
        const MetadataValue result = EmbeddedMetadata::read(dng, uti);
        EXPECT_EQ(extractor(result), "ImageIO");
        EXPECT_EQ(at(result, "frameCount"), MetadataValue::integer(1));
        const auto& first = frame(result, 0);
        EXPECT_EQ(at(first, "pixelWidth"), MetadataValue::integer(64));
        EXPECT_EQ(at(at(first, "Exif"), "Exif.Image.Model"), MetadataValue::string("Test Sensor"));
        EXPECT_EQ(at(at(first, "Exif"), "Exif.Image.DNGVersion"),
                  MetadataValue::array({MetadataValue::integer(1), MetadataValue::integer(4),
                                        MetadataValue::integer(0), MetadataValue::integer(0)}));
        expectEncodes(result);
    }
    // A plain TIFF reads as an image, but declared as camera RAW it must
    // develop as one, and it cannot.
    const auto tiff = path("scan.tif");
    ASSERT_TRUE(test::writeTiff(tiff, 24, 16));
    EXPECT_EQ(at(frame(EmbeddedMetadata::read(tiff, "public.tiff"), 0), "pixelWidth"), MetadataValue::integer(24));
    EXPECT_THROW(EmbeddedMetadata::read(tiff, "com.nikon.raw-image"), CorruptFileError);
}

TEST_F(EmbeddedMetadataTest, QuickTimeMovieListsItsTagsAndDuration) {
    const auto file = path("clip.mov");
    ASSERT_TRUE(test::writeQuickTimeMovie(file));
    const MetadataValue result = EmbeddedMetadata::read(file, "com.apple.quicktime-movie");
    EXPECT_EQ(extractor(result), "AVFoundation");
    const auto* duration = at(result, "durationSeconds").numberValue();
    ASSERT_NE(duration, nullptr);
    // The container counts time in units of its own, so the duration is compared with a small
    // tolerance.
    EXPECT_NEAR(*duration, 0.3, 0.01);
    const auto* items = at(result, "items").arrayValue();
    ASSERT_NE(items, nullptr);
    // Searches the container's own tags, marked with the format "format", so a stream's tag of the
    // same name is not picked. It returns null when there is none, and otherwise a pointer that is
    // valid while result lives.
    auto find = [&](const std::string& identifier) -> const MetadataValue* {
        for (const auto& item : *items)
            if (at(item, "format") == MetadataValue::string("format") &&
                at(item, "identifier") == MetadataValue::string(identifier))
                return &item;
        return nullptr;
    };
    const auto* created = find("creation_time");
    ASSERT_NE(created, nullptr);
    // The time is kept as the text that the demuxer reports, in UTC with microseconds, and is not
    // turned into a number or a local time.
    EXPECT_EQ(at(*created, "value"), MetadataValue::string("2023-07-14T07:30:00.000000Z"));
    EXPECT_EQ(at(*created, "dataType"), MetadataValue::string(""));
    const auto* location = find("location");
    ASSERT_NE(location, nullptr);
    // The position stays one text with signed latitude and longitude and a closing slash, unlike
    // the number arrays of a photo's GPS tags.
    EXPECT_EQ(at(*location, "value"), MetadataValue::string("+48.8583+002.2945/"));
    // Container tags come first, then each stream's.
    bool seenStream = false;
    for (const auto& item : *items) {
        const bool isStream = at(item, "format") != MetadataValue::string("format");
        // Fails when a container tag follows a stream tag. For the order format, stream, format,
        // the third step finds seenStream true and isStream false.
        EXPECT_FALSE(seenStream && !isStream);
        seenStream = seenStream || isStream;
    }
    // A movie is not an image: without a type it is not read at all.
    EXPECT_EQ(extractor(EmbeddedMetadata::read(file, std::nullopt)), "notApplicable");
    expectEncodes(result);
}

TEST_F(EmbeddedMetadataTest, AudioIsReadByTheMoviePath) {
    const auto file = path("birdsong.wav");
    ASSERT_TRUE(test::writeWav(file));
    const MetadataValue result = EmbeddedMetadata::read(file, "com.microsoft.waveform-audio");
    EXPECT_EQ(extractor(result), "AVFoundation");
    const auto* duration = at(result, "durationSeconds").numberValue();
    ASSERT_NE(duration, nullptr);
    EXPECT_NEAR(*duration, 0.25, 0.01);
    const auto* items = at(result, "items").arrayValue();
    ASSERT_NE(items, nullptr);
    // Items are compared as whole objects, so the empty dataType has to be there too.
    const MetadataValue title = MetadataValue::object({
        {"format", MetadataValue::string("format")},
        {"identifier", MetadataValue::string("title")},
        {"dataType", MetadataValue::string("")},
        {"value", MetadataValue::string("Birdsong")},
    });
    // On failure the whole tree is printed as JSON through the PrintTo defined above, so one can
    // see which items were found.
    EXPECT_NE(std::find(items->begin(), items->end(), title), items->end()) << ::testing::PrintToString(result);
}

TEST_F(EmbeddedMetadataTest, UnreadableMovieFailsWithTheMediaError) {
    const auto text = path("clip.mov");
    test::writeBytes(text, "plain text pretending to be a movie\n");
    // Movie types fail with MediaReadError, where damaged images give CorruptFileError, so a
    // caller can tell the two apart.
    EXPECT_THROW(EmbeddedMetadata::read(text, "com.apple.quicktime-movie"), MediaReadError);
    // A playlist could make the demuxer open other files or URLs: refused.
    const auto playlist = path("list.mp4");
    // The name and the declared type both say MPEG-4 and the content alone is a playlist, so the
    // refusal has to rest on what the file contains.
    test::writeBytes(playlist, "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n");
    EXPECT_THROW(EmbeddedMetadata::read(playlist, "public.mpeg-4"), MediaReadError);
}

TEST_F(EmbeddedMetadataTest, OtherFilesAreNotApplicable) {
    const auto text = path("notes.txt");
    test::writeBytes(text, "not an image at all\n");
    const MetadataValue expected = MetadataValue::object({
        {"extractor", MetadataValue::string("notApplicable")},
        {"note", MetadataValue::string("Binary payload preserved unchanged; no supported metadata decoder")},
    });
    EXPECT_EQ(EmbeddedMetadata::read(text, std::nullopt), expected);
    // A declared type that is neither image nor movie gives the same answer as no type at all.
    EXPECT_EQ(EmbeddedMetadata::read(text, "public.data"), expected);
    // Not even opened: the file need not exist.
    EXPECT_EQ(EmbeddedMetadata::read(path("IMG_0001.AAE"), "com.apple.photos.apple-adjustment-envelope"), expected);
    // An XMP sidecar is recognised by exiv2 but is no image.
    const auto xmp = path("side.xmp");
    test::writeBytes(xmp, "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>\n<?xpacket end=\"w\"?>\n");
    EXPECT_EQ(EmbeddedMetadata::read(xmp, std::nullopt), expected);
}

TEST_F(EmbeddedMetadataTest, CancelledReadStopsBeforeTouchingTheFile) {
    std::stop_source stop;
    stop.request_stop();
    // The file is a valid JPEG, so a read that ignored the token would succeed and throw nothing.
    EXPECT_THROW(EmbeddedMetadata::read(taggedJpeg(), "public.jpeg", stop.get_token()), CancellationError);
}

TEST_F(EmbeddedMetadataTest, ConcurrentReadsAgree) {
    const auto file = taggedJpeg();
    const MetadataValue expected = EmbeddedMetadata::read(file, "public.jpeg");
    // Sized before the threads start and not resized afterwards, so each thread can write to its
    // own element without a lock.
    std::vector<MetadataValue> results(4);
    {
        // Leaving this block joins the threads, so the results are complete before they are
        // compared.
        std::vector<std::jthread> threads;
        for (auto& r : results)
            threads.emplace_back([&r, &file] {
                for (int i = 0; i < 5; ++i) r = EmbeddedMetadata::read(file, "public.jpeg");
            });
    }
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

// A scan reads many files at once, and its first files bring namespaces the
// metadata library has not met yet. Every file's XMP must come back whole, as
// one thread reads it afterwards: in each round all threads start together on
// editor-sized packets sharing a plug-in namespace new to this process.
TEST_F(EmbeddedMetadataTest, XmpReadsTheSameOnManyThreadsAsOnOne) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    // A random identifier in the names keeps the namespaces new even when the test is repeated
    // within one process.
    const std::string run = test::randomUUID().uuidString();
    // Gives names such as "plugin3x" followed by eight characters of the identifier. The leading
    // letter matters, as an XML name must not begin with a digit. Threads share the prefix within
    // a round, and it changes from one round to the next.
    const auto prefix = [&](int round) { return "plugin" + std::to_string(round) + "x" + run.substr(0, 8); };
    std::vector<std::vector<std::filesystem::path>> files(kRounds);
    for (int round = 0; round < kRounds; ++round)
        for (int t = 0; t < kThreads; ++t) {
            const auto file = path("editor-" + std::to_string(round) + "-" + std::to_string(t) + ".jpg");
            ASSERT_TRUE(test::writeJpeg(file, 64, 48));
            // The thread number goes into the tag values, so a result that ended up with another
            // file's metadata would differ.
            ASSERT_TRUE(test::addEditorMetadata(file, t, prefix(round),
                                                "http://ns.example.org/" + run + "/" + prefix(round) + "/1.0/"));
            files[size_t(round)].push_back(file);
        }

    // Skipping the pixel decode leaves the threads mostly in the metadata code, where they are
    // meant to meet.
    const EmbeddedMetadata::ReadOptions factsOnly{.decodeProof = false};
    // Both levels are allocated in advance. A thread writes just the elements of its own column,
    // so the results need no lock.
    std::vector<std::vector<MetadataValue>> read(kRounds, std::vector<MetadataValue>(kThreads));
    {
        // Declared before the threads, so it is destroyed after they have been joined.
        std::barrier together(kThreads);
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < kRounds; ++round) {
                    // Holds the threads until all eight have arrived, in each of the twelve
                    // rounds. Without it a faster thread would meet the new namespace alone and
                    // the later ones would find it known.
                    together.arrive_and_wait();
                    read[size_t(round)][size_t(t)] =
                        EmbeddedMetadata::read(files[size_t(round)][size_t(t)], "public.jpeg", factsOnly);
                }
            });
    }

    // Collects the names of the differing files, so one failure shows how many of the 8 * 12 = 96
    // files were affected and which ones.
    std::vector<std::string> differing;
    for (int round = 0; round < kRounds; ++round)
        for (int t = 0; t < kThreads; ++t) {
            const auto& file = files[size_t(round)][size_t(t)];
            // The threads are joined by now, so this second read runs alone and serves as the
            // reference.
            if (EmbeddedMetadata::read(file, "public.jpeg", factsOnly) != read[size_t(round)][size_t(t)])
                differing.push_back(file.filename().string());
        }
    EXPECT_EQ(differing, std::vector<std::string>{}) << "of " << kThreads * kRounds << " files";

    // What one thread reads is the whole packet.
    const MetadataValue one = EmbeddedMetadata::read(files[3][5], "public.jpeg", factsOnly);
    const MetadataValue& xmp = at(frame(one, 0), "Xmp");
    EXPECT_EQ(at(xmp, "Xmp.dc.title"), MetadataValue::object({{"x-default", MetadataValue::string("Quai 5")},
                                                               {"fr-FR", MetadataValue::string("Le quai 5")}}));
    EXPECT_EQ(at(xmp, "Xmp.iptcExt.PersonInImage"),
              MetadataValue::array({MetadataValue::string("Grace Example"), MetadataValue::string("Person 5")}));
    EXPECT_EQ(at(xmp, "Xmp." + prefix(3) + ".Preset"), MetadataValue::string("Warm 5"));
}

} // namespace
} // namespace pelorin

// The self-test's sidecar check: a packet parses only when it is well-formed.
TEST(XmpPacketParsesTest, AcceptsAWellFormedPacketAndRefusesBrokenXml) {
    // The bytes EF BB BF in the begin attribute are the UTF-8 byte order mark. They are part of a
    // well-formed packet and must not be taken for damage.
    const std::string packet =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
        "<dc:format>image/jpeg</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>"
        "<?xpacket end=\"w\"?>";
    EXPECT_TRUE(pelorin::EmbeddedMetadata::xmpPacketParses(packet));
    // Three ways of being broken: elements left open by cutting the packet in half, an end tag
    // that does not match its start tag, and an entity that was not declared.
    for (const std::string& broken : {packet.substr(0, packet.size() / 2),
                                     std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><a></b></x:xmpmeta>"),
                                     std::string("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">&undefined;</x:xmpmeta>")}) {
        EXPECT_FALSE(pelorin::EmbeddedMetadata::xmpPacketParses(broken)) << broken;
    }
}
