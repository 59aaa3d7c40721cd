#pragma once
// The built-in demo library: 336 generated photos and videos of eleven
// invented trips, with albums, places, events, years, two backup drives and
// a drawing seed per item. It answers the phone library API in memory
// (`respond`), so a phone without a paired computer can browse a full
// library, and every answer is the same on every machine and every day:
// nothing but `lastBackup` depends on the `now` it is built with, and it
// reads no file, setting or clock of its own.
//
// An immutable value: every member may be called from any thread at once.
// The summaries and answers are recomputed on each call; only each item's
// search words (all but the year) are worked out once, when it is built.
// The only exception to "the same everywhere" is the year word of `search`,
// which follows the current time zone of the process.

#include "PelorinCore/Coding/Page.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/AssetSummary.h"
#include "PelorinCore/Records/LibraryStats.h"
#include "PelorinCore/Records/PhotoCollection.h"
#include "PelorinCore/Records/PhotoEvent.h"
#include "PelorinCore/Records/ServerInfo.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCore/Records/YearCount.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelorin {

class WallClock;

class SampleLibrary {
public:
    static constexpr std::string_view serverID = "sample-library";
    static constexpr std::string_view name = "Sample Library";
    /// A reserved name that never resolves; nothing connects to it.
    static constexpr std::string_view host = "sample-library.invalid";
    /// 2023-01-01 00:00:00 UTC: the travel drive holds what is older.
    static constexpr Date travelCutoff = Date(1672531200);

    /// One query item as the request carried it: a name, and a value unless
    /// the item had no "=".
    struct QueryItem {
        std::string name;
        std::optional<std::string> value;
    };

    /// A generated picture or movie the caller produces from `seed`.
    struct Media {
        struct Kind {
            bool isVideo = false;
            int64_t longestSide = 0;  ///< images only
            static Kind image(int64_t longestSide) { return Kind{false, longestSide}; }
            static Kind video() { return Kind{true, 0}; }
            friend bool operator==(const Kind& a, const Kind& b) {
                return a.isVideo == b.isVideo && (a.isVideo || a.longestSide == b.longestSide);
            }
        };
        std::string assetID;
        int64_t seed = 0;
        Kind kind;
        int64_t pixelWidth = 0;
        int64_t pixelHeight = 0;
        std::string contentType;
        /// A file name under which the produced bytes may be kept.
        std::string cacheName;
        friend bool operator==(const Media&, const Media&) = default;
    };

    /// The answer to one request: a JSON body, media to produce, or a bare
    /// status with no body.
    struct JsonBody {
        std::string bytes;
        friend bool operator==(const JsonBody&, const JsonBody&) = default;
    };
    struct Status {
        int64_t code = 0;
        friend bool operator==(const Status&, const Status&) = default;
    };
    using Response = std::variant<JsonBody, Media, Status>;

    /// The asset-list filters; every given condition must hold.
    struct Filter {
        std::optional<std::string> album;
        std::optional<std::string> person;
        std::optional<std::string> event;
        std::optional<std::string> place;
        bool favoritesOnly = false;
        std::optional<MediaKind> kind;
        std::optional<Date> from;
        std::optional<Date> until;
    };

    /// Builds the library; `now` only sets `lastBackup` (two hours before).
    explicit SampleLibrary(Date now);

    /// The one library of the process, built on first use (from any number
    /// of threads at once) with `clock`'s time and kept until the end.
    static const SampleLibrary& shared(const WallClock& clock);

    /// Newest first; for equal dates the greater id first.
    const std::vector<AssetRecord>& records() const { return records_; }
    const AssetRecord* record(std::string_view id) const;
    const std::map<std::string, int64_t, std::less<>>& seeds() const { return seeds_; }
    /// One per trip, in trip order.
    const std::vector<PhotoEvent>& events() const { return events_; }
    Date lastBackup() const { return lastBackup_; }
    ServerInfo info() const;

    std::vector<PhotoCollection> albums() const;
    std::vector<PhotoCollection> places() const;
    std::vector<PhotoCollection> eventCollections() const;
    std::vector<YearCount> years() const;
    LibraryStats stats() const;
    /// The connected Photo Drive, then the disconnected Travel SSD.
    std::vector<StorageDestinationSummary> storage() const;
    /// Photo Drive, and Travel SSD for items older than `travelCutoff`.
    std::vector<AssetStorageLocation> locations(const AssetRecord& record) const;

    /// Answers one request of the phone library API; never throws for any
    /// input (bad input is a status answer).
    Response respond(std::string_view method, std::string_view path, const std::vector<QueryItem>& query) const;
    /// Whether `respond`'s answer may change with the process's time zone:
    /// only a search with a word of digits alone, which may prefix a year
    /// word. Every other answer depends on the request alone, for the
    /// library's whole life.
    static bool answerFollowsTimeZone(std::string_view path, const std::vector<QueryItem>& query);
    std::vector<AssetRecord> filtered(const Filter& filter) const;
    /// Nothing when `limit` is outside 1 … 500 or the cursor is not a decimal
    /// index from 0 to the list's length.
    static std::optional<Page<AssetSummary>> page(const std::vector<AssetRecord>& list,
                                                  const std::optional<std::string>& cursor, int64_t limit);
    /// Every record each of whose query words prefixes one of its words.
    std::vector<AssetRecord> search(std::string_view query) const;
    Media media(const AssetRecord& record, Media::Kind kind) const;

    friend bool operator==(const SampleLibrary& a, const SampleLibrary& b) {
        return a.records_ == b.records_ && a.seeds_ == b.seeds_ && a.events_ == b.events_ &&
               a.lastBackup_ == b.lastBackup_;
    }

private:
    /// `records_` filtered, without copying them.
    std::vector<const AssetRecord*> matching(const Filter& filter) const;
    std::vector<const AssetRecord*> searching(std::string_view query) const;

    std::vector<AssetRecord> records_;
    /// Per record, in `records_` order: the words search looks at, but the
    /// year of its date, which follows the time zone of the moment.
    std::vector<std::vector<std::string>> searchWords_;
    std::map<std::string, size_t, std::less<>> byID_;  ///< index into records_
    std::map<std::string, int64_t, std::less<>> seeds_;
    std::vector<PhotoEvent> events_;
    Date lastBackup_;
};

/// The words of the sample library's search: lower-cased, split at every
/// character that is neither a Unicode letter nor number, empty pieces
/// dropped. Unlike the catalog's and the keyword search's rules, marks split.
std::vector<std::string> sampleSearchTokens(std::string_view text);

} // namespace pelorin
