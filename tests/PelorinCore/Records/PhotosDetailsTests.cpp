/*
 * Checks the details captured from Photos: their JSON form, what the decoder refuses, and how
 * AssetRecord::apply merges them into a record. captured() and before() differ in the fields that
 * apply copies, so a copied field can be told from a kept one. The decoder cases alter one key of
 * a good document at a time. Most apply checks build the expected record from a fresh before() and
 * compare whole records, so a change to an unrelated field is caught as well.
 */
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/PhotosDetails.h"

#include "PelorinCore/Coding/JSONCoding.h"

#include "CodingSupport.h"
#include <gtest/gtest.h>

using namespace pelorin;
using test::decoded;
using test::encoded;

namespace {

PhotosDetails captured() {
    PhotosDetails d;
    d.status = PhotosDetails::Status::captured;
    d.source = "photos-sqlite";
    d.title = "New title";
    d.caption = "New caption";
    d.keywords = {"k1"};
    d.people = {"Grace"};
    d.peopleCaptured = true;
    d.timeZoneName = "America/New_York";
    // Five hours behind UTC, 5 * 3600 = 18,000, which also checks that a negative offset survives
    // coding.
    d.timeZoneOffsetSeconds = -18000;
    d.libraryScope = PhotosDetails::LibraryScope::sharedLibrary;
    d.observedModificationDate = Date(1700000000);
    return d;
}

AssetRecord before() {
    AssetRecord r;
    r.id = "item";
    r.kind = MediaKind::photo;
    r.creationDate = Date(1600000000);
    r.timeZoneIdentifier = "Europe/Paris";
    r.title = "Old title";
    r.caption = "Old caption";
    r.keywords = {"old"};
    r.people = {"Ada"};
    r.albums = {"Album"};
    r.isFavorite = true;
    // Details are already stored, so the tests can show them being cleared or replaced.
    r.photosDetails = captured();
    return r;
}


} // namespace

TEST(PhotosDetails, UnavailableValueAndItsJson) {
    const PhotosDetails d = PhotosDetails::unavailable("The Photos database could not be opened.", "photos-sqlite");
    EXPECT_FALSE(d.isCaptured());
    EXPECT_EQ(d.status, PhotosDetails::Status::unavailable);
    EXPECT_EQ(d.reason, "The Photos database could not be opened.");
    EXPECT_EQ(d.source, "photos-sqlite");
    EXPECT_TRUE(d.keywords.empty());
    EXPECT_TRUE(d.people.empty());
    EXPECT_FALSE(d.peopleCaptured);
    EXPECT_EQ(d.libraryScope, PhotosDetails::LibraryScope::unknown);

    const std::string text = encoded(d);
    const Json j = Json::parse(text);
    // The scope is written even when unknown because the decoder requires the key; the optional
    // fields below are left out, not written as null.
    EXPECT_EQ(j.at("libraryScope"), "unknown");
    EXPECT_EQ(j.at("status"), "unavailable");
    for (const char* key : {"title", "caption", "timeZoneName", "timeZoneOffsetSeconds", "observedModificationDate"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(decoded<PhotosDetails>(text), d);
    EXPECT_EQ(std::hash<PhotosDetails>{}(decoded<PhotosDetails>(text)), std::hash<PhotosDetails>{}(d));

    EXPECT_TRUE(captured().isCaptured());
    EXPECT_EQ(decoded<PhotosDetails>(encoded(captured())), captured());
}

TEST(PhotosDetails, DecoderAcceptsAndRefuses) {
    using K = DecodingError::Kind;
    const Json good = Json::parse(encoded(captured()));
    struct Case {
        const char* name;
        Json json;
        std::optional<K> failure;
    };
    auto without = [&](const char* key) {
        Json j = good;
        j.erase(key);
        return j;
    };
    auto set = [&](const char* key, Json v) {
        Json j = good;
        j[key] = std::move(v);
        return j;
    };
    // A value of the wrong JSON type is a typeMismatch, while a usable type with unusable content
    // is dataCorrupted: 1 for a flag against 1.5 for whole seconds. Raw values are case-sensitive,
    // unknown keys are ignored, and an optional key may be absent or null. A date may come as full
    // timestamp text but not as a day alone.
    std::vector<Case> cases = {
        {"complete", good, std::nullopt},
        {"without title", without("title"), std::nullopt},
        {"null caption", set("caption", nullptr), std::nullopt},
        {"extra key", set("future", 1), std::nullopt},
        {"status capitalised", set("status", "Captured"), K::dataCorrupted},
        {"scope unknown text", set("libraryScope", "shared"), K::dataCorrupted},
        {"peopleCaptured as number", set("peopleCaptured", 1), K::typeMismatch},
        {"offset fractional", set("timeZoneOffsetSeconds", 1.5), K::dataCorrupted},
        {"observed date only", set("observedModificationDate", "2024-01-01"), K::dataCorrupted},
        {"observed date text", set("observedModificationDate", "2024-01-01T00:00:00Z"), std::nullopt},
    };
    // These keys have no default: leaving one out is an error even where an empty list would be a
    // natural value.
    for (const char* key : {"status", "source", "keywords", "people", "peopleCaptured", "libraryScope"})
        cases.push_back({key, without(key), K::keyNotFound});
    for (const auto& c : cases) {
        if (!c.failure) {
            EXPECT_NO_THROW(decoded<PhotosDetails>(c.json.dump())) << c.name;
            continue;
        }
        // The kind of error has to be checked, which EXPECT_THROW cannot do. ADD_FAILURE does not
        // throw, so a document that wrongly decodes is reported and the loop goes on.
        try {
            decoded<PhotosDetails>(c.json.dump());
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), *c.failure) << c.name << ": " << e.what();
        }
    }
}

TEST(PhotosDetails, ApplyCopiesCapturedFactsOnly) {
    // Absent details clear the stored value and nothing else.
    {
        AssetRecord r = before();
        r.apply(std::nullopt);
        AssetRecord expected = before();
        expected.photosDetails.reset();
        EXPECT_EQ(r, expected);
    }
    // An unavailable value is stored and nothing else changes.
    {
        AssetRecord r = before();
        const auto d = PhotosDetails::unavailable("Nope.", "reader");
        r.apply(d);
        AssetRecord expected = before();
        expected.photosDetails = d;
        EXPECT_EQ(r, expected);
    }
    // Captured details replace title, caption, keywords, people and a known time zone.
    {
        AssetRecord r = before();
        // before() already holds the same details, so they are removed first; otherwise the next
        // check would pass even if apply stored nothing.
        r.photosDetails.reset();
        r.apply(captured());
        EXPECT_EQ(r.photosDetails, captured());
        EXPECT_EQ(r.title, "New title");
        EXPECT_EQ(r.caption, "New caption");
        EXPECT_EQ(r.keywords, std::vector<std::string>{"k1"});
        EXPECT_EQ(r.people, std::vector<std::string>{"Grace"});
        EXPECT_EQ(r.timeZoneIdentifier, "America/New_York");
        // Untouched fields.
        EXPECT_EQ(r.albums, before().albums);
        EXPECT_EQ(r.creationDate, before().creationDate);
        EXPECT_TRUE(r.isFavorite);
    }
    struct Case {
        const char* name;
        void (*change)(PhotosDetails&);
        void (*expect)(AssetRecord&);  // applied to the captured-applied record
    };
    // peopleCaptured separates not known from known to be empty: an empty list with the flag set
    // clears Ada, and without it Ada stays. Title, caption and keywords have no such flag, so an
    // empty value clears them. A zone name replaces the old one only when it is known, which rules
    // out empty, absent and Etc/Unknown.
    const Case cases[] = {
        {"no title clears it", [](PhotosDetails& d) { d.title.reset(); d.caption.reset(); },
         [](AssetRecord& r) { r.title.reset(); r.caption.reset(); }},
        {"empty keywords clear them", [](PhotosDetails& d) { d.keywords.clear(); },
         [](AssetRecord& r) { r.keywords.clear(); }},
        {"people not captured keep the old list",
         [](PhotosDetails& d) { d.people.clear(); d.peopleCaptured = false; },
         [](AssetRecord& r) { r.people = {"Ada"}; }},
        {"people captured empty clear the list", [](PhotosDetails& d) { d.people.clear(); },
         [](AssetRecord& r) { r.people.clear(); }},
        {"unknown zone keeps the old one", [](PhotosDetails& d) { d.timeZoneName = "Mars/Olympus_Mons"; },
         [](AssetRecord& r) { r.timeZoneIdentifier = "Europe/Paris"; }},
        {"empty zone keeps the old one", [](PhotosDetails& d) { d.timeZoneName = ""; },
         [](AssetRecord& r) { r.timeZoneIdentifier = "Europe/Paris"; }},
        {"absent zone keeps the old one", [](PhotosDetails& d) { d.timeZoneName.reset(); },
         [](AssetRecord& r) { r.timeZoneIdentifier = "Europe/Paris"; }},
        {"the unknown zone itself is not known", [](PhotosDetails& d) { d.timeZoneName = "Etc/Unknown"; },
         [](AssetRecord& r) { r.timeZoneIdentifier = "Europe/Paris"; }},
        {"another known zone replaces it", [](PhotosDetails& d) { d.timeZoneName = "Asia/Tokyo"; },
         [](AssetRecord& r) { r.timeZoneIdentifier = "Asia/Tokyo"; }},
    };
    for (const auto& c : cases) {
        PhotosDetails d = captured();
        c.change(d);
        AssetRecord r = before();
        r.apply(d);
        AssetRecord expected = before();
        // The details are stored as they came, so a rejected name such as Mars/Olympus_Mons stays
        // in photosDetails while the record keeps Europe/Paris.
        expected.photosDetails = d;
        expected.title = "New title";
        expected.caption = "New caption";
        expected.keywords = {"k1"};
        expected.people = {"Grace"};
        expected.timeZoneIdentifier = "America/New_York";
        // Runs last, because it overrides the values just set for the plain captured case.
        c.expect(expected);
        EXPECT_EQ(r, expected) << c.name;
    }
    // A record without a time zone gets one only from a known name.
    AssetRecord r = before();
    // With no old zone to fall back on, an unknown name must leave the field empty.
    r.timeZoneIdentifier.reset();
    PhotosDetails d = captured();
    d.timeZoneName = "Nowhere/Special";
    r.apply(d);
    EXPECT_FALSE(r.timeZoneIdentifier.has_value());
}
