/*
 * Tests a fake photo library that other tests can script. One small set of assets is fetched with
 * a table of options, and each result is compared by its identifiers in order, so filters, sorting
 * and limits are checked together. The second test walks one item through data requests, deletion
 * and authorization; edit changes how the fake will answer, and snapshot shows what it recorded.
 */
#include "FakePhotoLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "TestSupport.h"

namespace pelorin::photos {
namespace {

// Sets just the fields the fetch tests rely on; an empty date makes an undated item. Callers
// change hidden, burst or source fields on the returned copy before they add it, since the library
// is given the finished asset.
PhotoAsset asset(const std::string& id, std::optional<double> date) {
    PhotoAsset a;
    a.localIdentifier = id;
    a.mediaType = MediaType::image;
    a.creationDate = date;
    return a;
}

// A small library covering every filter: dates at and around the range edges,
// an undated item, a hidden item, a burst of three, a shared item.
FakePhotoLibrary& sampleLibrary(FakePhotoLibrary& lib) {
    // The order of adding matters: the case without a sort expects the items in this order, with S
    // last despite its date of 120.
    lib.addItem(asset("A", 100), {});
    lib.addItem(asset("B", 200), {});
    lib.addItem(asset("C", 300), {});
    lib.addItem(asset("U", std::nullopt), {});
    auto hidden = asset("H", 150);
    hidden.isHidden = true;
    lib.addItem(hidden, {});
    for (int i = 0; i < 3; ++i) {
        // The frames get the dates 250, 251 and 252, so R0 sits exactly on the edge that two range
        // cases share. The middle one represents the burst, which would expose a filter that
        // simply kept the first frame.
        auto frame = asset("R" + std::to_string(i), 250 + i);
        frame.burstIdentifier = "BURST";
        frame.representsBurst = i == 1;
        lib.addItem(frame, {});
    }
    auto shared = asset("S", 120);
    shared.sourceType = SourceType::cloudShared;
    lib.addItem(shared, {});
    return lib;
}

std::vector<std::string> ids(const std::vector<PhotoAsset>& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a.localIdentifier);
    return out;
}

TEST(PhotoLibraryFetch, OptionsTable) {
    FakePhotoLibrary lib;
    sampleLibrary(lib);
    using Sort = FetchOptions::Sort;
    // Lifts the default hiding, so that a case shows the effect of the one filter it adds, and
    // sorts by date so that the order of adding plays no part.
    const auto all = [] {
        FetchOptions o;
        o.includeHiddenAssets = true;
        o.includeAllBurstAssets = true;
        o.sort = Sort::creationDateAscending;
        return o;
    };
    struct Case {
        const char* name;
        FetchOptions options;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"defaults hide hidden items and burst frames", {}, {"A", "B", "C", "U", "R1", "S"}});
    {
        auto o = all();
        // A 100, S 120, H 150 and B 200 fall inside. R0, at exactly 250, is left to the next case.
        o.predicate = CreationDatePredicate::range(100, 250);
        cases.push_back({"half-open range keeps the start, drops the end", o, {"A", "S", "H", "B"}});
    }
    {
        auto o = all();
        // R0 at 250 is in and C at 300 is out, so ranges laid end to end neither repeat an item
        // nor lose one.
        o.predicate = CreationDatePredicate::range(250, 300);
        cases.push_back({"adjacent range takes the item at its start", o, {"R0", "R1", "R2"}});
    }
    {
        auto o = all();
        o.predicate = CreationDatePredicate::isNil();
        cases.push_back({"== nil is only the undated item", o, {"U"}});
    }
    {
        auto o = all();
        o.predicate = CreationDatePredicate::notNil();
        // The limit must come after the predicate. Undated U sorts first in ascending order, so
        // limiting earlier would keep U alone and the predicate would then leave nothing.
        o.fetchLimit = 1;
        cases.push_back({"!= nil ascending limit 1 is the earliest", o, {"A"}});
        o.sort = Sort::creationDateDescending;
        cases.push_back({"!= nil descending limit 1 is the latest", o, {"C"}});
    }
    {
        auto o = all();
        cases.push_back({"ascending sort puts undated first", o, {"U", "A", "S", "H", "B", "R0", "R1", "R2", "C"}});
    }
    {
        auto o = all();
        o.includeAssetSourceTypes = SourceType::cloudShared;
        cases.push_back({"source types filter", o, {"S"}});
    }
    {
        // Starts from plain options instead of all(), so the burst setting keeps its default and
        // R1 alone stands for its burst. The range also drops the undated U.
        FetchOptions o;
        o.includeHiddenAssets = true;
        o.sort = Sort::creationDateAscending;
        o.predicate = CreationDatePredicate::range(0, 1000);
        cases.push_back({"hidden included, burst default still applies", o, {"A", "S", "H", "B", "R1", "C"}});
    }
    for (const auto& c : cases) EXPECT_EQ(ids(lib.fetchAssets(c.options)), c.expected) << c.name;

    // A burst fetch lists every frame even without includeAllBurstAssets.
    EXPECT_EQ(ids(lib.fetchBurstAssets("BURST", {})), (std::vector<std::string>{"R0", "R1", "R2"}));
    // An unknown identifier is skipped without an error, and the result follows the library's
    // order, not the order asked for.
    EXPECT_EQ(ids(lib.fetchAssets({"U", "missing", "A"}, {})), (std::vector<std::string>{"A", "U"}));
}

TEST(FakePhotoLibrary, ScriptedRequestsAndChanges) {
    FakePhotoLibrary lib;
    lib.addItem(asset("A", 1), {FakePhotoLibrary::Resource{{"", ResourceType::photo, "A.JPG", "public.jpeg", 3}, "abc", true}});
    const auto resource = lib.resources("A").at(0);

    // Cloud-only bytes need network access.
    try {
        lib.requestData(resource, {}, [](auto) { return true; });
        FAIL();
    } catch (const PhotoLibraryError& e) {
        EXPECT_EQ(e.code(), PhotoLibraryError::Code::networkAccessRequired);
    }
    test::TempDir dir;
    const auto target = dir.path() / "out.jpg";
    lib.writeData(resource, target, {.networkAccessAllowed = true});
    EXPECT_EQ(test::readFile(target), "abc");
    // The same call succeeded a moment ago; now its own output is in the way, and an existing file
    // is an error.
    try {
        lib.writeData(resource, target, {.networkAccessAllowed = true});
        FAIL();
    } catch (const PhotoLibraryError& e) {
        EXPECT_EQ(e.code(), PhotoLibraryError::Code::fileExists);
    }

    lib.edit([](auto& s) { s.deleteBehavior = FakePhotoLibrary::DeleteBehavior::userDeclines; });
    EXPECT_THROW(lib.deleteAssets({"A"}), PhotoLibraryError);
    EXPECT_EQ(lib.fetchAssets(FetchOptions{}).size(), 1u);
    lib.edit([](auto& s) { s.deleteBehavior = FakePhotoLibrary::DeleteBehavior::deleteAll; });
    lib.deleteAssets({"A"});
    const auto state = lib.snapshot();
    EXPECT_TRUE(state.items.empty());
    EXPECT_EQ(state.recentlyDeleted.size(), 1u);
    // Two requests for one deleted item: the declined attempt is recorded as well.
    EXPECT_EQ(state.deletionRequests.size(), 2u);

    // requestAnswer is the reply the fake gives when asked. Asking also stores it, so the status
    // read afterwards has changed from notDetermined to limited.
    lib.edit([](auto& s) { s.status = AuthorizationStatus::notDetermined; s.requestAnswer = AuthorizationStatus::limited; });
    EXPECT_EQ(lib.requestAuthorization(), AuthorizationStatus::limited);
    EXPECT_EQ(lib.authorizationStatus(), AuthorizationStatus::limited);
}

} // namespace
} // namespace pelorin::photos
