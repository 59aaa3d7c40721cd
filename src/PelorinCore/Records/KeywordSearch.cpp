/*
 * Cuts text into folded tokens and ranks in-memory records against a query. Query and record
 * fields pass through the same tokens(), so their words can be compared directly. For each record,
 * search() has haystack() build a sorted word set and looks up every query token in it by prefix.
 * The sets are not kept between calls.
 */
#include "PelorinCore/Records/KeywordSearch.h"

#include "PelorinCore/Foundation/Unicode.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <algorithm>
#include <limits>

namespace pelorin::KeywordSearch {

std::vector<std::string> tokens(std::string_view text) {
    return unicode::splitAlphanumeric(unicode::foldCaseAndDiacritics(text));
}

std::set<std::string> haystack(const AssetRecord& asset) {
    std::set<std::string> words;
    auto add = [&](std::string_view text) {
        for (auto& token : tokens(text)) words.insert(std::move(token));
    };
    for (const auto* field : {&asset.title, &asset.caption, &asset.aiCaption, &asset.placeName, &asset.ocrText})
        if (*field) add(**field);
    for (const auto* list : {&asset.albums, &asset.keywords, &asset.people, &asset.labels})
        for (const auto& entry : *list) add(entry);
    return words;
}

std::vector<AssetRecord> search(std::string_view query, const std::vector<AssetRecord>& assets) {
    const auto queryTokens = tokens(query);
    // Without this return, a query of punctuation alone would match every record, since
    // everyTokenFound starts true and no token could clear it.
    if (queryTokens.empty()) return {};

    struct Match {
        // Points into the caller's vector, so sorting moves small entries and only the final loop
        // copies whole records.
        const AssetRecord* asset;
        int64_t score;
    };
    std::vector<Match> matches;
    for (const auto& asset : assets) {
        const auto words = haystack(asset);
        int64_t score = 0;
        bool everyTokenFound = true;
        for (const auto& token : queryTokens) {
            // The set is sorted, so the words a token prefixes follow it.
            int64_t found = 0;
            // With words {sea, sun, sunset, tree}, the token "sun" starts at "sun", counts 2 and
            // stops at "tree".
            for (auto it = words.lower_bound(token); it != words.end() && it->starts_with(token); ++it) ++found;
            if (found == 0) {
                everyTokenFound = false;
                break;
            }
            score += found;
        }
        if (everyTokenFound) matches.push_back({&asset, score});
    }

    const auto age = [](const AssetRecord& a) {
        // Minus infinity puts undated records after dated ones and makes two undated ones tie.
        return a.creationDate ? a.creationDate->secondsSince1970 : -std::numeric_limits<double>::infinity();
    };
    std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) {
        if (a.score != b.score) return a.score > b.score;
        return age(*a.asset) > age(*b.asset);
    });
    std::vector<AssetRecord> ranked;
    ranked.reserve(matches.size());
    for (const auto& match : matches) ranked.push_back(*match.asset);
    return ranked;
}

} // namespace pelorin::KeywordSearch
