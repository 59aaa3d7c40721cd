/*
 * Carries the details read from the photo library into JSON, hashes and asset records. The two
 * enums travel as raw text, through a pair of functions each that the JSON coding is built on.
 * AssetRecord::apply is where the details take effect: it keeps them on the record and, if they
 * were captured, copies them over the record's own descriptive fields.
 */
#include "PelorinCore/Records/PhotosDetails.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

#include "PelorinCore/Foundation/TimeZone.h"

namespace pelorin {


// The fields not set here stay empty, and because isCaptured() is false, apply stores such a value
// without touching the record's title, caption, keywords or people.
PhotosDetails PhotosDetails::unavailable(std::string reason, std::string source) {
    PhotosDetails d;
    d.status = Status::unavailable;
    d.reason = std::move(reason);
    d.source = std::move(source);
    d.peopleCaptured = false;
    d.libraryScope = LibraryScope::unknown;
    return d;
}

std::string_view rawValue(PhotosDetails::Status status) {
    // Any value other than captured reads as "unavailable", so a new status needs its own branch
    // here.
    return status == PhotosDetails::Status::captured ? "captured" : "unavailable";
}

std::string_view rawValue(PhotosDetails::LibraryScope scope) {
    switch (scope) {
    case PhotosDetails::LibraryScope::personal: return "personal";
    case PhotosDetails::LibraryScope::sharedLibrary: return "sharedLibrary";
    case PhotosDetails::LibraryScope::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<PhotosDetails::Status> PhotosDetails::statusFromRawValue(std::string_view text) {
    // The cases are listed inline; a new one must join this list as well as rawValue, or its text
    // cannot be read back.
    for (const Status s : {Status::captured, Status::unavailable})
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

std::optional<PhotosDetails::LibraryScope> PhotosDetails::libraryScopeFromRawValue(std::string_view text) {
    for (const LibraryScope s : {LibraryScope::personal, LibraryScope::sharedLibrary, LibraryScope::unknown})
        if (rawValue(s) == text) return s;
    return std::nullopt;
}

// Written out because a defaulted comparison would compare text byte by byte, making a composed
// "é" differ from "e" plus a combining accent. A new field must be added by hand, or differences
// in it go unnoticed.
bool operator==(const PhotosDetails& a, const PhotosDetails& b) {
    return a.status == b.status && valueEqual(a.reason, b.reason) && valueEqual(a.source, b.source) &&
           valueEqual(a.title, b.title) && valueEqual(a.caption, b.caption) && valueEqual(a.keywords, b.keywords) &&
           valueEqual(a.people, b.people) && a.peopleCaptured == b.peopleCaptured &&
           valueEqual(a.timeZoneName, b.timeZoneName) && a.timeZoneOffsetSeconds == b.timeZoneOffsetSeconds &&
           a.libraryScope == b.libraryScope && a.observedModificationDate == b.observedModificationDate;
}

void JsonCoding<PhotosDetails::Status>::encode(Json& out, PhotosDetails::Status value) {
    // rawValue is overloaded for both enums; the enum type given first selects the matching one.
    RawValueCoding<PhotosDetails::Status, rawValue, PhotosDetails::statusFromRawValue>::encode(out, value);
}
PhotosDetails::Status JsonCoding<PhotosDetails::Status>::decode(const JsonReader& in) {
    return RawValueCoding<PhotosDetails::Status, rawValue, PhotosDetails::statusFromRawValue>::decode(in);
}
void JsonCoding<PhotosDetails::LibraryScope>::encode(Json& out, PhotosDetails::LibraryScope value) {
    RawValueCoding<PhotosDetails::LibraryScope, rawValue, PhotosDetails::libraryScopeFromRawValue>::encode(out,
                                                                                                            value);
}
PhotosDetails::LibraryScope JsonCoding<PhotosDetails::LibraryScope>::decode(const JsonReader& in) {
    return RawValueCoding<PhotosDetails::LibraryScope, rawValue, PhotosDetails::libraryScopeFromRawValue>::decode(in);
}

void JsonCoding<PhotosDetails>::encode(Json& out, const PhotosDetails& v) {
    JsonObjectWriter w(out);
    w.required("status", v.status);
    w.optional("reason", v.reason);
    w.required("source", v.source);
    w.optional("title", v.title);
    w.optional("caption", v.caption);
    w.required("keywords", v.keywords);
    w.required("people", v.people);
    w.required("peopleCaptured", v.peopleCaptured);
    w.optional("timeZoneName", v.timeZoneName);
    w.optional("timeZoneOffsetSeconds", v.timeZoneOffsetSeconds);
    w.required("libraryScope", v.libraryScope);
    w.optional("observedModificationDate", v.observedModificationDate);
}

PhotosDetails JsonCoding<PhotosDetails>::decode(const JsonReader& in) {
    // Fields encode writes with required are read with required, so empty keyword and people lists
    // are still expected as keys.
    in.requireObject();
    PhotosDetails d;
    d.status = in.required<PhotosDetails::Status>("status");
    d.reason = in.optional<std::string>("reason");
    d.source = in.required<std::string>("source");
    d.title = in.optional<std::string>("title");
    d.caption = in.optional<std::string>("caption");
    d.keywords = in.required<std::vector<std::string>>("keywords");
    d.people = in.required<std::vector<std::string>>("people");
    d.peopleCaptured = in.required<bool>("peopleCaptured");
    d.timeZoneName = in.optional<std::string>("timeZoneName");
    d.timeZoneOffsetSeconds = in.optional<int64_t>("timeZoneOffsetSeconds");
    d.libraryScope = in.required<PhotosDetails::LibraryScope>("libraryScope");
    d.observedModificationDate = in.optional<Date>("observedModificationDate");
    return d;
}

void AssetRecord::apply(const std::optional<PhotosDetails>& details) {
    // Assigned before the check, so the reason for an unavailable read stays on the record, and
    // passing nothing clears earlier details. In both cases the descriptive fields below keep
    // their values.
    photosDetails = details;
    if (!details || !details->isCaptured()) return;
    // A captured value replaces these three even when empty: a title removed in the library is
    // also removed here.
    title = details->title;
    caption = details->caption;
    keywords = details->keywords;
    // Captured details may still lack people. With peopleCaptured false the earlier names stay;
    // with it true, an empty list clears them.
    if (details->peopleCaptured) people = details->people;
    // An absent or unrecognised zone name leaves the record's identifier as it was; the captured
    // offset is not used as a substitute.
    if (details->timeZoneName && TimeZone::isKnownIdentifier(*details->timeZoneName)) timeZoneIdentifier = details->timeZoneName;
}

} // namespace pelorin

// Must agree with operator==: text equal under canonical equivalence has to give the same hash,
// for which this relies on Hasher.
size_t std::hash<pelorin::PhotosDetails>::operator()(const pelorin::PhotosDetails& v) const noexcept {
    pelorin::Hasher h;
    h.add(pelorin::rawValue(v.status));
    h.add(v.reason);
    h.add(v.source);
    h.add(v.title);
    h.add(v.caption);
    h.add(v.keywords);
    h.add(v.people);
    h.add(v.peopleCaptured);
    h.add(v.timeZoneName);
    h.add(v.timeZoneOffsetSeconds);
    h.add(pelorin::rawValue(v.libraryScope));
    h.add(v.observedModificationDate);
    return h.value();
}
