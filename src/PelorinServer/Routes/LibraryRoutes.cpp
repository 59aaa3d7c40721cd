/*
 * Turns signed phone requests into catalog queries and JSON answers. A request for a signed route
 * first passes a guard that verifies its signature and notes the phone as seen; the handler then
 * parses the query, asks the catalog and encodes the result, while pairing, thumbnails and file
 * bodies are handed to functions defined elsewhere. Handlers share one copy of the server record,
 * and the signed routes share one signature check with its table of recently seen phones. Bad
 * input and unknown items leave the handlers as HttpError exceptions.
 */
#include "PelorinServer/Routes/LibraryRoutes.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/PageCoding.h"
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinCore/Pairing/RequestSigner.h"
#include "PelorinCore/Records/API.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/KeywordSearch.h"
#include "PelorinCore/Records/ServerInfo.h"
#include "PelorinServer/Routes/RouteSupport.h"
#include "PelorinServer/Routes/SemanticSearchProvider.h"
#include "Platform/Time/WallClock.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <set>

namespace pelorin {

namespace {

template <class T>
HttpResponse json(const T& value) {
    return jsonResponse(JSONEncoder::pelorin().encode(value));
}

// Dereferences all three service pointers, so they must be set; the routes here call it only when
// `archiveSourceLibraryID` is present.
ArchiveRoot::Access accessOf(const LibraryServer& server) {
    return ArchiveRoot::Access{*server.files, *server.identifiers, *server.folders};
}

// An optional "+" or "-" before the number; from_chars takes only "-".
std::optional<std::string_view> withoutPlus(std::string_view text) {
    if (text.empty() || text.front() != '+') return text;
    text.remove_prefix(1);
    // "+5" becomes "5", but "+-5" is refused here, because the parser would otherwise accept the
    // remaining "-5".
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    return text;
}

// "limit": an optional sign and decimal digits within 64 bits; anything else
// gives the default. Capped at 500 here; the catalog refuses below 1.
int limitOf(const HttpRequest& request, int fallback) {
    const std::string* text = request.queryItem("limit");
    if (!text) return fallback;
    const auto digits = withoutPlus(*text);
    if (!digits || digits->empty()) return fallback;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
    // Requiring the parse to reach the end rejects trailing text: "12abc" gives the fallback, not
    // 12.
    if (error != std::errc() || end != digits->data() + digits->size()) return fallback;
    // Clamping happens in 64 bits before the cast, so a large value cannot wrap: 4294967297
    // becomes 500, where a plain narrowing would give 1.
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, Catalog::maxPageSize));
}

// "from" and "until": seconds since 1970 as a finite C-locale number below
// the year 10000; anything else refuses the request.
std::optional<Date> dateOf(const HttpRequest& request, const char* key) {
    const std::string* text = request.queryItem(key);
    if (!text) return std::nullopt;
    const auto number = withoutPlus(*text);
    double value = 0;
    bool valid = number && !number->empty();
    if (valid) {
        // from_chars also accepts "inf" and "nan", hence the finite check. The magnitude limit
        // applies to negative times as well, so dates before 1970 pass within the same distance.
        const auto [end, error] = std::from_chars(number->data(), number->data() + number->size(), value);
        valid = error == std::errc() && end == number->data() + number->size() && std::isfinite(value) &&
                std::fabs(value) < 253402300800.0;
    }
    if (!valid) throw HttpError(400, "Invalid " + std::string(key) + " date");
    return Date(value);
}

HttpResponse assetsRoute(const LibraryServer& server, const HttpRequest& request) {
    Catalog::Filter filter;
    const auto optionalItem = [&](const char* key) -> std::optional<std::string> {
        if (const std::string* v = request.queryItem(key)) return *v;
        return std::nullopt;
    };
    filter.album = optionalItem("album");
    filter.person = optionalItem("person");
    filter.event = optionalItem("event");
    filter.place = optionalItem("place");
    const std::string* favorite = request.queryItem("favorite");
    // Only the exact text "1" turns the filter on; "true" or an empty value lists everything.
    filter.favoritesOnly = favorite && *favorite == "1";
    if (const std::string* kind = request.queryItem("kind")) filter.kind = mediaKindFromRawValue(*kind);
    filter.from = dateOf(request, "from");
    filter.until = dateOf(request, "until");
    const int limit = limitOf(request, 200);
    try {
        return json(server.catalog->page(filter, optionalItem("cursor"), limit));
    } catch (const CatalogQueryError&) {
        throw HttpError(400, "Invalid page size or cursor");
    }
}

// Keyword search answers first, and the semantic provider is asked only when a first page finds
// nothing. Its hits are identifiers, which are looked up in the catalog again before they are
// returned.
HttpResponse searchRoute(const LibraryServer& server, const HttpRequest& request) {
    const std::string query = request.queryItem("q") ? *request.queryItem("q") : std::string();
    const std::string* cursorText = request.queryItem("cursor");
    const std::optional<std::string> cursor = cursorText ? std::optional<std::string>(*cursorText) : std::nullopt;
    const int limit = limitOf(request, 200);
    Page<AssetSummary> page;
    try {
        page = server.catalog->keywordPage(query, cursor, std::min(limit, Catalog::maxPageSize));
    } catch (const CatalogQueryError&) {
        throw HttpError(400, "Invalid search, page size or cursor");
    }
    // An empty page reached through a cursor means the matches ran out, not that there were none,
    // so it must not start a semantic search. A query without tokens gets its empty page as it is.
    if (cursor || !page.items.empty() || KeywordSearch::tokens(query).empty() || !server.semanticSearch)
        return json(page);
    // The semantic list has a tighter cap than the keyword page: a limit of 500 asks for 200 here.
    const int n = std::min(limit, 200);
    std::vector<std::string> found;
    try {
        found = server.semanticSearch->search(query, n);
    } catch (...) {
        // The keyword result was already empty, so a failing provider costs the client nothing but
        // the fallback.
        return json(Page<AssetSummary>{});
    }
    Page<AssetSummary> semantic;
    std::set<std::string> seen;
    // The max keeps a negative count from turning into a huge unsigned bound. The bound counts raw
    // hits, so repeated, unknown or hidden ones use up places and the page may hold fewer than `n`
    // items.
    for (size_t i = 0; i < found.size() && i < static_cast<size_t>(std::max(n, 0)); ++i) {
        if (!seen.insert(found[i]).second) continue;
        const auto record = server.catalog->asset(found[i]);
        if (record && !record->isHidden) semantic.items.emplace_back(*record);
    }
    return json(semantic);
}

std::vector<PhotoCollection> eventCollections(Catalog& catalog) {
    std::vector<PhotoCollection> out;
    for (const PhotoEvent& event : catalog.events()) {
        PhotoCollection c;
        c.id = event.id;
        c.kind = PhotoCollection::Kind::event;
        c.name = event.title.value_or("");
        c.count = static_cast<int64_t>(event.assetIDs.size());
        // An event without assets is still listed, with count 0 and no cover.
        if (!event.assetIDs.empty()) c.coverAssetID = event.assetIDs.front();
        c.start = event.start;
        c.end = event.end;
        c.location = event.centroid;
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace

// A malformed, unknown or hidden identifier gives the same 404, so the answer does not reveal that
// a hidden asset exists. Routes that take an asset identifier rely on this for hiding.
AssetRecord lookUpAsset(const LibraryServer& server, const RouteParameters& parameters) {
    const auto raw = parameters.find("id");
    if (raw == parameters.end()) throw HttpError(404);
    const auto id = percentDecoded(raw->second);
    if (!id) throw HttpError(404);
    auto record = server.catalog->asset(*id);
    if (!record || record->isHidden) throw HttpError(404);
    return std::move(*record);
}

SignatureMiddleware::SignatureMiddleware(std::shared_ptr<Catalog> catalog, const WallClock& clock)
    : catalog_(std::move(catalog)), clock_(clock) {}

// The signature is verified before the phone is looked up in `lastTouched_`, so unverified
// identifiers never enter that table.
std::string SignatureMiddleware::check(const HttpRequest& request) {
    const std::string* header = request.header("authorization");
    if (!header) throw HttpError(401);
    // Paths of files and thumbnails accept a signature for 21600 seconds (six hours), others for
    // 300 (five minutes).
    const bool longWindow = request.path.find("/file/") != std::string::npos ||
                            request.path.find("/thumb/") != std::string::npos;
    const Date now = Date::now(clock_);
    std::string deviceID;
    try {
        deviceID = RequestSigner::verify(*header, request.method, request.path, now,
                                         longWindow ? kFileWindow : kWindow,
                                         [this](const std::string& id) -> std::optional<std::vector<uint8_t>> {
                                             try {
                                                 return catalog_->deviceKey(id);
                                             } catch (...) {
                                                 // A failed key lookup is reported to the verifier as
                                                 // a phone without a key.
                                                 return std::nullopt;
                                             }
                                         });
    } catch (const PairingError&) {
        throw HttpError(401);
    }
    bool touch = false;
    {
        // The lock covers only the decision; the catalog write comes after its release, so a slow
        // write does not hold up other phones' requests.
        std::lock_guard lock(mutex_);
        auto [entry, inserted] = lastTouched_.try_emplace(deviceID, now.secondsSince1970);
        // With a first request at 100 s, one at 130 s writes nothing and one at 160 s writes
        // again. The absolute difference also lets a clock set back by a minute or more trigger a
        // write, instead of silence until it catches up.
        if (inserted || std::fabs(now.secondsSince1970 - entry->second) >= kSeenInterval) {
            // Stored under the lock before the write, so simultaneous requests from one phone lead
            // to a single write.
            entry->second = now.secondsSince1970;
            touch = true;
        }
    }
    if (touch) catalog_->touchDevice(deviceID, clock_);
    return deviceID;
}

// Method and path must both match: a GET on the pairing path is allowed no body.
uint64_t libraryBodyAllowance(const HttpRequest& head) {
    return head.method == "POST" && head.path == API::Path::pair ? UINT64_MAX : 0;
}

Router makeLibraryRouter(const LibraryServer& server) {
    Router router;
    // Handlers keep this copy alive, so later changes to the caller's record do not reach them.
    const auto s = std::make_shared<const LibraryServer>(server);
    // One instance serves all signed routes; one per route would write a phone's visit once a
    // minute for each route.
    const auto middleware = std::make_shared<SignatureMiddleware>(server.catalog, *server.clock);
    const RouteGuard signedOnly = [middleware](const HttpRequest& request) {
        middleware->check(request);
        // Reached only when `check` did not throw, so the callback never runs for an unverified
        // request.
        if (request.proven) request.proven();
    };
    // Registers a GET route behind the signature guard; a route added directly on `router` without
    // the guard is public.
    const auto add = [&](std::string_view path, std::function<HttpResponse(const HttpRequest&, const RouteParameters&)> handler) {
        router.add("GET", path, std::move(handler), signedOnly);
    };

    router.add("GET", API::Path::info, [s](const HttpRequest&, const RouteParameters&) {
        int64_t count = 0;
        try {
            count = s->catalog->count();
        } catch (...) {
        }
        return json(ServerInfo{s->serverID, s->serverName, API::version, count, true});
    });
    router.add("POST", API::Path::pair, [s](const HttpRequest& request, const RouteParameters&) {
        return pairingRoute(*s, request);
    });
    add("/v1/assets", [s](const HttpRequest& r, const RouteParameters&) { return assetsRoute(*s, r); });
    add("/v1/assets/:id", [s](const HttpRequest&, const RouteParameters& p) { return json(lookUpAsset(*s, p)); });
    add("/v1/assets/:id/thumb/:size",
        [s](const HttpRequest& r, const RouteParameters& p) { return thumbnailRoute(*s, r, p); });
    add("/v1/assets/:id/file/:role", [s](const HttpRequest& r, const RouteParameters& p) { return fileRoute(*s, r, p); });
    add("/v1/assets/:id/locations", [s](const HttpRequest&, const RouteParameters& p) {
        // Looked up before the mode is tested, so hidden assets give 404 even where the list would
        // be empty.
        const AssetRecord record = lookUpAsset(*s, p);
        if (!s->archiveSourceLibraryID) return json(std::vector<AssetStorageLocation>{});
        return json(s->catalog->storageProvenance(record.id, *s->archiveSourceLibraryID, accessOf(*s)));
    });
    add("/v1/storage", [s](const HttpRequest&, const RouteParameters&) {
        // The callback takes precedence over the catalog's own summaries; with neither source the
        // answer is an empty list, not an error.
        if (s->storageSummaries) return json(s->storageSummaries());
        if (s->archiveSourceLibraryID)
            return json(s->catalog->destinationSummaries(*s->archiveSourceLibraryID, accessOf(*s)));
        return json(std::vector<StorageDestinationSummary>{});
    });
    add("/v1/years", [s](const HttpRequest&, const RouteParameters&) { return json(s->catalog->yearCounts()); });
    add("/v1/albums", [s](const HttpRequest&, const RouteParameters&) { return json(s->catalog->tags("album")); });
    add("/v1/people", [s](const HttpRequest&, const RouteParameters&) { return json(s->catalog->tags("person")); });
    add("/v1/places", [s](const HttpRequest&, const RouteParameters&) { return json(s->catalog->places()); });
    add("/v1/stats", [s](const HttpRequest&, const RouteParameters&) { return json(s->catalog->stats()); });
    add("/v1/events", [s](const HttpRequest&, const RouteParameters&) { return json(eventCollections(*s->catalog)); });
    add("/v1/search", [s](const HttpRequest& r, const RouteParameters&) { return searchRoute(*s, r); });
    return router;
}

} // namespace pelorin
