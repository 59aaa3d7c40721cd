/*
 * Checks what the read routes of the library server answer for the fixture's catalog: info, asset
 * pages, single items and the album, year, stats, event and search lists. Each test starts from a
 * freshly built fixture, sends a request through `call` or `signedCall`, and decodes the JSON or
 * compares status and message. The expected counts follow from the items that the fixture's
 * constructor stores, so adding an item there changes numbers here.
 */
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/PageCoding.h"
#include "PelorinCore/Records/API.h"
#include "PelorinCore/Records/AssetSummary.h"
#include "PelorinCore/Records/ServerInfo.h"
#include "Routes/RouteTestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::FolderServerFixture;

class LibraryRoutes : public ::testing::Test, public FolderServerFixture {
protected:
    // `EXPECT_EQ` does not stop the test, so a refused request is reported with its target and
    // body before the decoder meets a body that is no page.
    Page<AssetSummary> page(const std::string& target) {
        const auto answer = signedCall(target);
        EXPECT_EQ(answer.status, 200) << target << " " << answer.body;
        return JSONDecoder::pelorin().decode<Page<AssetSummary>>(answer.body);
    }
};

TEST_F(LibraryRoutes, InfoCountsEveryItemRow) {
    const auto answer = call("GET", "/v1/info");
    EXPECT_EQ(answer.field("Content-Type"), "application/json");
    // The 11 counts the hidden item too, while the asset list below gives 10.
    EXPECT_EQ(JSONDecoder::pelorin().decode<ServerInfo>(answer.body), (ServerInfo{"SERVER-1", "Desk", 1, 11, true}));
}

TEST_F(LibraryRoutes, PagesFilterAndRefuseBadQueries) {
    EXPECT_EQ(page("/v1/assets").items.size(), 10u) << "hidden items are not listed";
    EXPECT_EQ(page("/v1/assets?favorite=1").items.size(), 1u);
    // Only `1` switches the favourite filter on: `true` leaves all 10 items, and so does an
    // unknown `kind`.
    EXPECT_EQ(page("/v1/assets?favorite=true").items.size(), 10u);
    EXPECT_EQ(page("/v1/assets?kind=video").items.size(), 1u);
    EXPECT_EQ(page("/v1/assets?kind=panorama").items.size(), 10u);
    EXPECT_EQ(page("/v1/assets?album=Trip").items.size(), 1u);
    // Every fixture item is dated 1685577600, so a start one second later leaves none.
    EXPECT_EQ(page("/v1/assets?from=1685577601").items.size(), 0u);
    // A negative bound and an explicit plus sign are both read as numbers. The plus is sent as
    // `%2B`.
    EXPECT_EQ(page("/v1/assets?from=-86400&until=%2B1685577601").items.size(), 10u);
    const auto first = page("/v1/assets?limit=3");
    ASSERT_EQ(first.items.size(), 3u);
    ASSERT_TRUE(first.nextCursor);
    // A limit that is no number is ignored, whereas a number out of range, such as 0 or -3 below,
    // is refused.
    EXPECT_EQ(page("/v1/assets?limit=abc").items.size(), 10u);
    EXPECT_EQ(page("/v1/assets?limit=").items.size(), 10u);

    struct Case {
        const char* target;
        const char* message;
    };
    const Case refused[] = {
        {"/v1/assets?limit=0", "Invalid page size or cursor"},
        {"/v1/assets?limit=-3", "Invalid page size or cursor"},
        {"/v1/assets?cursor=garbage", "Invalid page size or cursor"},
        {"/v1/assets?from=1e12", "Invalid from date"},
        {"/v1/assets?from=nan", "Invalid from date"},
        {"/v1/assets?from=inf", "Invalid from date"},
        {"/v1/assets?from=%2B-1", "Invalid from date"},
        {"/v1/assets?until=12x", "Invalid until date"},
        {"/v1/assets?from=x&until=y", "Invalid from date"},
        {"/v1/search?q=a&limit=0", "Invalid search, page size or cursor"},
    };
    // With two bad dates in one query, the answer names `from`. These error bodies also carry a
    // charset in their content type, which the info answer does not.
    for (const auto& c : refused) {
        const auto answer = signedCall(c.target);
        EXPECT_EQ(answer.status, 400) << c.target;
        EXPECT_EQ(answer.message(), c.message) << c.target;
        EXPECT_EQ(answer.field("Content-Type"), "application/json; charset=utf-8");
    }
}

TEST_F(LibraryRoutes, ItemRoutesFindOnlyVisibleItemsByTheirRawIdentifier) {
    // The path builder escapes the slash inside the identifier but leaves the UTF-8 bytes of the
    // accent raw. The route has to find the item by that form and by the fully escaped one.
    const std::string accented = API::Path::asset("caf\xC3\xA9/1");
    EXPECT_EQ(accented, "/v1/assets/caf\xC3\xA9%2F1");
    const auto found = signedCall(accented);
    ASSERT_EQ(found.status, 200);
    EXPECT_EQ(JSONDecoder::pelorin().decode<AssetRecord>(found.body).id, "caf\xC3\xA9/1");
    EXPECT_EQ(signedCall("/v1/assets/caf%C3%A9%2F1").status, 200);
    // The hidden item gives the same empty 404 as a malformed escape, an unescaped slash, an item
    // without a path or a role the item has no file for, so the answer does not reveal that it
    // exists.
    for (const char* target : {"/v1/assets/H%2FL0%2F001", "/v1/assets/H%2FL0%2F001/thumb/256",
                               "/v1/assets/H%2FL0%2F001/file/original", "/v1/assets/H%2FL0%2F001/locations",
                               "/v1/assets/A1/L0/001", "/v1/assets/%2e%2e", "/v1/assets/..", "/v1/assets/%00",
                               "/v1/assets/%zz", "/v1/assets/A1%2FL0%2F001%", "/v1/assets/A1%2FL0%2F001/file/Original",
                               "/v1/assets/A1%2FL0%2F001/file/x", "/v1/assets/NOPATH/file/original",
                               "/v1/assets/A1%2FL0%2F001/file/edited"}) {
        const auto answer = signedCall(target);
        EXPECT_EQ(answer.status, 404) << target;
        EXPECT_EQ(answer.body, "") << target;
    }
    // The item here is visible, so the 400 is about the size alone. `0256` shows that the text
    // must match and not just its numeric value.
    for (const char* size : {"512", "0256", "small"})
        EXPECT_EQ(signedCall(std::string("/v1/assets/A1%2FL0%2F001/thumb/") + size).status, 400) << size;
    EXPECT_EQ(signedCall("/v1/assets/A1%2FL0%2F001/locations").body, "[]");
}

TEST_F(LibraryRoutes, ListsAnswerFromTheCatalog) {
    EXPECT_EQ(signedCall("/v1/storage").body, "[]");
    const Json albums = Json::parse(signedCall("/v1/albums").body);
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0]["name"], "Trip");
    EXPECT_EQ(Json::parse(signedCall("/v1/years").body)[0]["year"], 2023);
    EXPECT_EQ(Json::parse(signedCall("/v1/stats").body)["videos"], 1);
    // E1 has neither name nor assets, E2 has both, which covers the empty name and the absent
    // cover key.
    catalog->replaceEvents({PhotoEvent{"E1", std::nullopt, Date(1), Date(2), {}, std::nullopt},
                            PhotoEvent{"E2", "Trip", Date(3), Date(4), {"A1/L0/001"}, std::nullopt}});
    const Json events = Json::parse(signedCall("/v1/events").body);
    ASSERT_EQ(events.size(), 2u);
    // Events are told apart by id, so the test does not depend on their order.
    for (const auto& event : events) {
        if (event["id"] == "E1") {
            EXPECT_EQ(event["name"], "");
            EXPECT_FALSE(event.contains("coverAssetID"));
        } else {
            EXPECT_EQ(event["coverAssetID"], "A1/L0/001");
            EXPECT_EQ(event["kind"], "event");
        }
    }
    EXPECT_TRUE(page("/v1/search?q=zzzz").items.empty());
}

} // namespace
} // namespace pelorin
