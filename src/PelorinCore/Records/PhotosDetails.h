#pragma once
// What the photo library's own database holds about one item and the system
// photo framework does not offer: title, caption, keywords, people, capture
// time zone and library scope. A plain value; copy freely between threads.
// Equality takes every field; text compares under canonical equivalence.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

struct PhotosDetails {
    enum class Status { captured, unavailable };
    enum class LibraryScope { personal, sharedLibrary, unknown };

    Status status = Status::unavailable;
    /// For an unavailable value: the user sentence saying why nothing could be read.
    std::optional<std::string> reason;
    /// Name of the reader that produced the value.
    std::string source;
    std::optional<std::string> title;
    std::optional<std::string> caption;
    std::vector<std::string> keywords;
    std::vector<std::string> people;
    /// True when `people` was read: an empty list then means nobody was recognised.
    bool peopleCaptured = false;
    std::optional<std::string> timeZoneName;
    std::optional<int64_t> timeZoneOffsetSeconds;
    LibraryScope libraryScope = LibraryScope::unknown;
    std::optional<Date> observedModificationDate;

    /// The value for an item whose details could not be read.
    static PhotosDetails unavailable(std::string reason, std::string source);
    bool isCaptured() const { return status == Status::captured; }

    static std::optional<Status> statusFromRawValue(std::string_view text);
    static std::optional<LibraryScope> libraryScopeFromRawValue(std::string_view text);

    friend bool operator==(const PhotosDetails& a, const PhotosDetails& b);
};

std::string_view rawValue(PhotosDetails::Status status);
std::string_view rawValue(PhotosDetails::LibraryScope scope);

template <>
struct JsonCoding<PhotosDetails::Status> {
    static void encode(Json& out, PhotosDetails::Status value);
    static PhotosDetails::Status decode(const JsonReader& in);
};
template <>
struct JsonCoding<PhotosDetails::LibraryScope> {
    static void encode(Json& out, PhotosDetails::LibraryScope value);
    static PhotosDetails::LibraryScope decode(const JsonReader& in);
};
template <>
struct JsonCoding<PhotosDetails> {
    static void encode(Json& out, const PhotosDetails& value);
    static PhotosDetails decode(const JsonReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::PhotosDetails> {
    size_t operator()(const pelorin::PhotosDetails& v) const noexcept;
};
