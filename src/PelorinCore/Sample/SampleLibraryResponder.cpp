/*
 * Answers a phone library request from memory, with a JSON body, a description of media to
 * produce, or a bare status. `respond` splits the path into decoded pieces, picks the route and
 * reads the query items that route needs. The two list routes go through `matching` or
 * `searching`, which return pointers into `records_`, and `samplePage` then turns only the
 * requested slice into summaries. Those pointers hold only while the library lives and `records_`
 * stays unchanged. `search` and `filtered` are the copying forms for callers that want records of
 * their own.
 */
#include "PelorinCore/Sample/SampleLibrary.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/PageCoding.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "PelorinCore/Records/API.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/ThumbnailSize.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace pelorin {

namespace {

// Stands in when "limit" is absent or not an integer. A number outside 1 to 500 is not clamped but
// refused by `samplePage`, so "limit=abc" means 200 while "limit=501" is answered with 400.
constexpr int64_t kSampleDefaultLimit = 200;
constexpr int64_t kSampleMaxLimit = 500;
constexpr int64_t kSampleFileLongestSide = 2400;

using SampleQuery = std::vector<SampleLibrary::QueryItem>;

// The first item of that name decides, even when it has no value.
std::optional<std::string> sampleValue(const SampleQuery& query, std::string_view name) {
    // An item without "=" looks the same to the caller as an absent one, and it still hides later
    // items of that name: "from" followed by "from=5" means no bound.
    for (const auto& item : query)
        if (item.name == name) return item.value;
    return std::nullopt;
}

// The whole text as a base-10 signed 64-bit integer: one optional "+" or
// "-", then digits; no spaces, no overflow.
std::optional<int64_t> sampleInteger(std::string_view text) {
    // `std::from_chars` takes a leading "-" but no "+", so the plus is removed by hand. The second
    // check is needed because "+-5" would otherwise be read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that is not a digit, so the end must be compared as
    // well: "12a" yields 12 without an error. A value too large for 64 bits sets the error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A date item: absent is no bound; anything but a finite number (seconds
// since 1970, read the same way in every locale) refuses the request.
std::optional<std::optional<Date>> sampleDate(const SampleQuery& query, std::string_view name) {
    // The outer optional says whether the item was acceptable, the inner one whether there is a
    // bound. An empty value, as in "from=", is refused, unlike a missing one.
    const auto text = sampleValue(query, name);
    if (!text) return std::optional<Date>();
    std::string_view number = *text;
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        if (!number.empty() && (number.front() == '+' || number.front() == '-')) return std::nullopt;
    }
    if (number.empty()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // `std::from_chars` also reads "inf" and "nan" as numbers, which is why finiteness is tested
    // separately.
    if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
    return std::optional<Date>(Date(value));
}

// "/v1//assets/" -> {"v1", "assets"}; each piece percent-decoded, or kept as
// written when it does not decode to valid UTF-8.
std::vector<std::string> samplePathPieces(std::string_view path) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash `find` returns the largest `size_t`. Clamping it to the path's
        // length makes the rest the last piece and sets `start` one past the length, which ends
        // the loop.
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, slash - start);
        if (!piece.empty()) {
            // Decoding comes after splitting, so a "%2F" inside an id becomes a slash within that
            // piece and does not create a new one.
            const auto decoded = API::Path::unescape(piece);
            pieces.push_back(decoded && unicode::isValidUTF8(*decoded) ? *decoded : std::string(piece));
        }
        start = slash + 1;
    }
    return pieces;
}

template <class T>
SampleLibrary::Response sampleJson(const T& value) {
    // Keeps an encoding failure from leaving `respond`, which promises not to throw.
    try {
        return SampleLibrary::JsonBody{JSONEncoder::pelorin().encode(value)};
    } catch (const std::exception&) {
        return SampleLibrary::Status{500};
    }
}

SampleLibrary::Response sampleStatus(int64_t code) { return SampleLibrary::Status{code}; }

bool sampleMatches(const AssetRecord& r, const SampleLibrary::Filter& f) {
    const auto contains = [](const std::vector<std::string>& list, const std::string& value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    if (f.album && !contains(r.albums, *f.album)) return false;
    if (f.person && !contains(r.people, *f.person)) return false;
    // Compares two optionals, and the filter's is known to hold a value here, so a record without
    // an event differs from it and is left out. The place test below works the same way.
    if (f.event && r.eventID != f.event) return false;
    if (f.place && r.placeName != f.place) return false;
    if (f.favoritesOnly && !r.isFavorite) return false;
    if (f.kind && r.kind != *f.kind) return false;
    // Undated items count as the most distant past for "from" and the most
    // distant future for "until", so either bound leaves them out.
    if (f.from && (!r.creationDate || *r.creationDate < *f.from)) return false;
    // `from` is inclusive and `until` exclusive, so adjoining ranges share no item: one dated
    // exactly at the boundary belongs to the later range only.
    if (f.until && (!r.creationDate || !(*r.creationDate < *f.until))) return false;
    return true;
}

} // namespace

std::vector<std::string> sampleSearchTokens(std::string_view text) {
    // Lower-casing can change the byte length, so all offsets below refer to `lower` and not to
    // `text`.
    const std::string lower = unicode::lowercase(text);
    std::vector<std::string> tokens;
    std::string current;
    const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
    const auto length = static_cast<int32_t>(lower.size());
    for (int32_t i = 0; i < length;) {
        const int32_t begin = i;
        UChar32 c = 0;
        // Moves `i` past one whole code point and makes `c` negative for malformed bytes, which
        // then separate words like punctuation does. "Lake-2 b" gives "lake", "2" and "b".
        U8_NEXT(bytes, i, length, c);
        const bool kept = c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
        if (kept) {
            current.append(lower, static_cast<size_t>(begin), static_cast<size_t>(i - begin));
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be emptied before the next
            // word is appended.
            current.clear();
        }
    }
    // The last word has no separator after it to close it.
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::vector<const AssetRecord*> SampleLibrary::matching(const Filter& filter) const {
    std::vector<const AssetRecord*> out;
    for (const AssetRecord& r : records_)
        if (sampleMatches(r, filter)) out.push_back(&r);
    return out;
}

std::vector<AssetRecord> SampleLibrary::filtered(const Filter& filter) const {
    std::vector<AssetRecord> out;
    for (const AssetRecord* r : matching(filter)) out.push_back(*r);
    return out;
}

namespace {

// `summary` hides whether the list holds records or pointers to them, so both kinds share the same
// cursor rules.
template <class List, class Summary>
std::optional<Page<AssetSummary>> samplePage(const List& list, const std::optional<std::string>& cursor, int64_t limit,
                                             Summary summary) {
    if (limit < 1 || limit > kSampleMaxLimit) return std::nullopt;
    int64_t offset = 0;
    if (cursor) {
        const auto parsed = sampleInteger(*cursor);
        if (!parsed || *parsed < 0) return std::nullopt;
        offset = *parsed;
    }
    const auto count = static_cast<int64_t>(list.size());
    // A cursor equal to the length is valid and gives an empty last page. Checking this before
    // adding `limit` also keeps the sums below from overflowing on a huge cursor.
    if (offset > count) return std::nullopt;
    const int64_t end = std::min(offset + limit, count);
    Page<AssetSummary> page;
    page.items.reserve(static_cast<size_t>(end - offset));
    for (int64_t i = offset; i < end; ++i) page.items.push_back(summary(list[static_cast<size_t>(i)]));
    // A list of 336 with limit 200 gives 200 items and cursor "200", then 136 items and no cursor.
    // An exact fit, such as 168 twice, also ends without one.
    if (offset + limit < count) page.nextCursor = std::to_string(offset + limit);
    return page;
}

// The year of `date` where the device is. The zone moves a date by at most
// a day, so only dates within two days of a new year need the calendar.
int sampleLocalYear(Date date, const Calendar& local) {
    const auto seconds = static_cast<int64_t>(std::floor(date.secondsSince1970));
    const auto fields = Date::utcFields(seconds);
    const int64_t yearStart = Date::secondsOfUTC(fields.year, 1, 1, 0, 0, 0);
    const int64_t nextYear = Date::secondsOfUTC(fields.year + 1, 1, 1, 0, 0, 0);
    constexpr int64_t kMargin = 2 * 86400;
    // Mid-June returns here without the calendar. 22:00 UTC on 31 December 2022 is only two hours
    // from the new year, so the calendar decides, and three hours east of UTC it says 2023.
    if (seconds - yearStart > kMargin && nextYear - seconds > kMargin) return fields.year;
    return local.components(date).year;
}

} // namespace

std::optional<Page<AssetSummary>> SampleLibrary::page(const std::vector<AssetRecord>& list,
                                                      const std::optional<std::string>& cursor, int64_t limit) {
    return samplePage(list, cursor, limit, [](const AssetRecord& r) { return AssetSummary(r); });
}

std::vector<const AssetRecord*> SampleLibrary::searching(std::string_view query) const {
    const std::vector<std::string> wanted = sampleSearchTokens(query);
    // `std::all_of` is true for an empty list, so without this a query with no words would match
    // the whole library.
    if (wanted.empty()) return {};
    // The year word is the year where the device is, so an item taken on New
    // Year's Eve in UTC may be found under either year depending on the zone.
    const Calendar local(TimeZone::current());
    std::vector<const AssetRecord*> out;
    for (size_t i = 0; i < records_.size(); ++i) {
        const AssetRecord& r = records_[i];
        // `searchWords_` has no ids and is paired with `records_` by position alone, so the two
        // must keep the same order and length.
        const std::vector<std::string>& words = searchWords_[i];
        const std::string year = r.creationDate ? std::to_string(sampleLocalYear(*r.creationDate, local)) : "";
        const bool matches = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& token) {
            if (!year.empty() && year.starts_with(token)) return true;
            return std::any_of(words.begin(), words.end(),
                               [&](const std::string& word) { return word.starts_with(token); });
        });
        if (matches) out.push_back(&r);
    }
    return out;
}

std::vector<AssetRecord> SampleLibrary::search(std::string_view query) const {
    std::vector<AssetRecord> out;
    for (const AssetRecord* r : searching(query)) out.push_back(*r);
    return out;
}

SampleLibrary::Media SampleLibrary::media(const AssetRecord& record, Media::Kind kind) const {
    Media m;
    m.assetID = record.id;
    const auto seed = seeds_.find(record.id);
    // An id with no seed gets 0 instead of an error.
    m.seed = seed == seeds_.end() ? 0 : seed->second;
    m.kind = kind;
    if (kind.isVideo) {
        m.pixelWidth = 1280;
        m.pixelHeight = 720;
        m.contentType = "video/quicktime";
        m.cacheName = record.id + "-video.mov";
        return m;
    }
    // The 1 prevents a division by zero when a record has no pixel size.
    const int64_t longest = std::max<int64_t>({record.pixelWidth, record.pixelHeight, 1});
    // Multiplies before dividing, as integer division first would lose the ratio. A 4000 by 3000
    // record at 400 becomes 400 by 300. A 10000 by 10 one would get height 0, which is raised to
    // 1. Smaller records are scaled up.
    m.pixelWidth = std::max<int64_t>(1, kind.longestSide * record.pixelWidth / longest);
    m.pixelHeight = std::max<int64_t>(1, kind.longestSide * record.pixelHeight / longest);
    m.contentType = "image/jpeg";
    m.cacheName = record.id + "-" + std::to_string(kind.longestSide) + ".jpg";
    return m;
}

// Repeats the route test and word splitting of `respond` and `searching`, so a change there must
// be made here too. "lake 20" gives true, "lake2" false, since a word with a letter cannot prefix
// a year.
bool SampleLibrary::answerFollowsTimeZone(std::string_view path, const std::vector<QueryItem>& query) {
    const std::vector<std::string> pieces = samplePathPieces(path);
    if (pieces.size() != 2 || pieces[0] != "v1" || pieces[1] != "search") return false;
    const std::vector<std::string> words = sampleSearchTokens(sampleValue(query, "q").value_or(""));
    return std::any_of(words.begin(), words.end(), [](const std::string& word) {
        return word.find_first_not_of("0123456789") == std::string::npos;
    });
}

SampleLibrary::Response SampleLibrary::respond(std::string_view method, std::string_view path,
                                               const std::vector<QueryItem>& query) const {
    const std::vector<std::string> pieces = samplePathPieces(path);
    // The path is checked before the method, so a request outside "v1" gets 404 whatever its
    // method. Under "v1", POST also gets 404 and other methods but GET get 405.
    if (pieces.empty() || pieces.front() != "v1") return sampleStatus(404);
    if (method == "POST") return sampleStatus(404);
    if (method != "GET") return sampleStatus(405);
    const auto limitText = sampleValue(query, "limit");
    const auto limit = limitText ? sampleInteger(*limitText).value_or(kSampleDefaultLimit) : kSampleDefaultLimit;
    const std::vector<std::string> rest(pieces.begin() + 1, pieces.end());

    if (rest.size() == 1) {
        const std::string& route = rest.front();
        if (route == "info") return sampleJson(info());
        if (route == "assets") {
            const auto from = sampleDate(query, "from");
            if (!from) return sampleStatus(400);
            const auto until = sampleDate(query, "until");
            if (!until) return sampleStatus(400);
            Filter filter;
            filter.album = sampleValue(query, "album");
            filter.person = sampleValue(query, "person");
            filter.event = sampleValue(query, "event");
            filter.place = sampleValue(query, "place");
            // Only the exact value "1" turns the filter on. "true", or the name alone, leaves it
            // off without an error.
            filter.favoritesOnly = sampleValue(query, "favorite") == "1";
            if (const auto kind = sampleValue(query, "kind")) filter.kind = mediaKindFromRawValue(*kind);
            filter.from = *from;
            filter.until = *until;
            const auto result = samplePage(matching(filter), sampleValue(query, "cursor"), limit,
                                           [](const AssetRecord* r) { return AssetSummary(*r); });
            return result ? sampleJson(*result) : sampleStatus(400);
        }
        if (route == "search") {
            // A missing "q" counts as empty text and gives an empty page, though a bad cursor or
            // limit is still answered with 400.
            const auto result = samplePage(searching(sampleValue(query, "q").value_or("")),
                                           sampleValue(query, "cursor"), limit,
                                           [](const AssetRecord* r) { return AssetSummary(*r); });
            return result ? sampleJson(*result) : sampleStatus(400);
        }
        if (route == "albums") return sampleJson(albums());
        if (route == "people") return sampleJson(std::vector<PhotoCollection>{});
        if (route == "places") return sampleJson(places());
        if (route == "events") return sampleJson(eventCollections());
        if (route == "years") return sampleJson(years());
        if (route == "stats") return sampleJson(stats());
        if (route == "storage") return sampleJson(storage());
        return sampleStatus(404);
    }
    if (rest.size() < 2 || rest.size() > 4 || rest[0] != "assets") return sampleStatus(404);
    // Null for an unknown id, and each branch below must test it before use. The size check above
    // guarantees that `rest[3]` exists once lengths 2 and 3 are handled.
    const AssetRecord* item = record(rest[1]);
    if (rest.size() == 2) return item ? sampleJson(*item) : sampleStatus(404);
    if (rest.size() == 3) {
        if (rest[2] != "locations") return sampleStatus(404);
        return item ? sampleJson(locations(*item)) : sampleStatus(404);
    }
    if (rest[2] == "thumb") {
        if (!item) return sampleStatus(404);
        const auto size = thumbnailSizeFromRawValue(rest[3]);
        if (!size) return sampleStatus(404);
        // The numeric value of the size's enumerator serves as the longest side in pixels.
        return media(*item, Media::Kind::image(static_cast<int64_t>(*size)));
    }
    if (rest[2] == "file") {
        if (!item || rest[3] != "original") return sampleStatus(404);
        // A photo's "original" is described at a longest side of 2400, whatever size the record
        // states.
        return media(*item, item->kind == MediaKind::video ? Media::Kind::video()
                                                           : Media::Kind::image(kSampleFileLongestSide));
    }
    return sampleStatus(404);
}

} // namespace pelorin
