/*
 * Pins down how file types are looked up and how they relate to one another. A lookup by
 * identifier, filename extension or MIME type gives either a type or nothing, and the type found
 * is then asked what it conforms to and which extension and MIME type it prefers. The tests share
 * no state and need no set order. Table rows go through a loop that names the failing row.
 */
#include "PelorinCore/Metadata/TypeIdentifiers.h"

#include <gtest/gtest.h>

#include <string>

namespace pelorin {
namespace {

TEST(TypeIdentifierTest, ClassifiesLibraryTypesAsImageOrAudiovisual) {
    struct Case {
        const char* identifier;
        bool image;
        bool audiovisual;
    };
    const Case cases[] = {
        {"public.jpeg", true, false},
        {"public.heic", true, false},
        {"public.heif", true, false},
        {"public.png", true, false},
        {"public.tiff", true, false},
        {"com.compuserve.gif", true, false},
        {"org.webmproject.webp", true, false},
        {"com.adobe.raw-image", true, false},
        {"com.canon.cr3-raw-image", true, false},
        {"com.sony.arw-raw-image", true, false},
        {"com.apple.quicktime-movie", false, true},
        {"public.mpeg-4", false, true},
        {"com.apple.m4v-video", false, true},
        {"public.avi", false, true},
        {"public.mp3", false, true},
        {"public.mpeg-4-audio", false, true},
        {"com.microsoft.waveform-audio", false, true},
        {"com.apple.coreaudio-format", false, true},
        {"com.apple.photos.apple-adjustment-envelope", false, false},
        {"public.data", false, false},
    };
    // A missing type ends the test at ASSERT_TRUE, since the lines after it dereference the
    // result; rows further down then go unchecked. The trace adds the row's identifier to a
    // failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        const auto type = TypeIdentifier::fromIdentifier(c.identifier);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->isImage(), c.image);
        EXPECT_EQ(type->isAudiovisualContent(), c.audiovisual);
        // Holds even for the adjustment envelope and public.data itself, which are neither image
        // nor audiovisual. Conformance is reflexive, so a type also conforms to itself.
        EXPECT_TRUE(type->conforms(TypeIdentifier::data));
        EXPECT_TRUE(type->conforms(*type));
    }
}

// Conformance runs one way, from the special to the general: public.image does not conform to
// public.jpeg. The target may be given as a constant or as an identifier string.
TEST(TypeIdentifierTest, CameraRawConformsToRawButPlainTiffDoesNot) {
    EXPECT_TRUE(TypeIdentifier::fromIdentifier("com.nikon.raw-image")->conforms(TypeIdentifier::cameraRawImage));
    EXPECT_TRUE(TypeIdentifier::fromIdentifier("com.adobe.raw-image")->conforms("public.camera-raw-image"));
    EXPECT_FALSE(TypeIdentifier::fromIdentifier("public.tiff")->conforms(TypeIdentifier::cameraRawImage));
    EXPECT_FALSE(TypeIdentifier::fromIdentifier("public.image")->conforms("public.jpeg"));
    EXPECT_TRUE(TypeIdentifier::fromIdentifier("com.apple.quicktime-movie")->conforms(TypeIdentifier::movie));
    EXPECT_FALSE(TypeIdentifier::fromIdentifier("public.mp3")->conforms(TypeIdentifier::movie));
}

// Lookups ignore case, so "PUBLIC.JPEG" and "JPG" both lead to public.jpeg. Unknown and empty
// input gives no type rather than a fallback such as public.data.
TEST(TypeIdentifierTest, LooksUpByIdentifierExtensionAndMimeType) {
    EXPECT_EQ(TypeIdentifier::fromIdentifier("PUBLIC.JPEG"), TypeIdentifier::fromIdentifier("public.jpeg"));
    EXPECT_FALSE(TypeIdentifier::fromIdentifier("com.example.unknown"));
    EXPECT_FALSE(TypeIdentifier::fromIdentifier(""));

    struct Case {
        const char* extension;
        const char* identifier;
    };
    // An extension may come with its leading dot, as ".jpeg" shows, and several extensions may
    // lead to one type.
    const Case byExtension[] = {
        {"JPG", "public.jpeg"},       {".jpeg", "public.jpeg"},        {"HEIC", "public.heic"},
        {"dng", "com.adobe.raw-image"}, {"CR2", "com.canon.cr2-raw-image"}, {"MOV", "com.apple.quicktime-movie"},
        {"m4a", "public.mpeg-4-audio"}, {"AAE", "com.apple.photos.apple-adjustment-envelope"},
    };
    for (const auto& c : byExtension) {
        SCOPED_TRACE(c.extension);
        const auto type = TypeIdentifier::fromFilenameExtension(c.extension);
        ASSERT_TRUE(type);
        EXPECT_EQ(type->identifier(), c.identifier);
    }
    EXPECT_FALSE(TypeIdentifier::fromFilenameExtension("exe"));
    EXPECT_FALSE(TypeIdentifier::fromFilenameExtension(""));

    EXPECT_EQ(TypeIdentifier::fromMIMEType("image/HEIC")->identifier(), "public.heic");
    // Parameters after the semicolon must be dropped before the lookup, or a type with a codecs
    // suffix would not be found.
    EXPECT_EQ(TypeIdentifier::fromMIMEType("video/quicktime; codecs=hvc1")->identifier(), "com.apple.quicktime-movie");
    EXPECT_FALSE(TypeIdentifier::fromMIMEType("application/x-unknown"));

    const auto jpeg = TypeIdentifier::fromIdentifier("public.jpeg");
    EXPECT_EQ(jpeg->preferredFilenameExtension(), "jpeg");
    EXPECT_EQ(jpeg->preferredMIMEType(), "image/jpeg");
    // A general type such as public.image stands for no single format, so it has no extension to
    // offer.
    EXPECT_FALSE(TypeIdentifier::fromIdentifier("public.image")->preferredFilenameExtension());
}

} // namespace
} // namespace pelorin
