/*
 * Checks a vector index from the rows put into it to the answers it gives. Rows come either from
 * generated scene pictures run through the image descriptor, or from hand-made unit vectors whose
 * cosines can be worked out on paper. Each test fills an index of its own and then reads it back
 * through clusters and edges, ranked search, likeness or lookup by id, so no state passes between
 * tests. The last test closes an index on an SQLite file, adds unfit rows behind its back and
 * opens the file again to see which rows come back.
 */
#include "Tools/AIWorker/VectorIndex.h"

#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "TestSupport.h"
#include "WorkerScenes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

namespace pelorin {
namespace {

// The id begins with the scene's keyword and a dash, by which the likeness test tells forest rows
// from desert rows in its results.
IndexedItem sceneItem(GeneratedScene scene, int k) {
    IndexedItem item;
    item.id = keyword(scene) + "-" + std::to_string(k);
    item.fingerprint = "f" + item.id;
    item.vector = ImageDescriptor::describe(test::scenePicture(test::sceneSeed(scene, k)));
    return item;
}

/// A row whose descriptor is a unit vector along one axis.
IndexedItem tagged(std::string id, std::vector<std::string> labels, std::vector<std::string> colours,
                   std::optional<std::string> place = std::nullopt, std::optional<double> date = std::nullopt,
                   std::size_t axis = 0) {
    // The members are filled by position, and date comes before place here although the parameters
    // take place first. Two rows made on the same axis have cosine 1, on different axes 0.
    IndexedItem item{std::move(id), "fp", date, std::move(place), std::move(labels), std::move(colours),
                     std::vector<float>(ImageDescriptor::kLength, 0.0f)};
    item.vector[axis] = 1.0f;
    return item;
}

TEST(VectorIndexThreshold, HoldsEachGeneratedSceneTogetherAndApart) {
    // The threshold was measured here: every scene stays one component at
    // it, and no picture reaches it with a picture of another scene.
    std::vector<std::pair<GeneratedScene, std::vector<float>>> pictures;
    for (GeneratedScene scene : allGeneratedScenes)
        for (int k = 0; k < 20; ++k)
            pictures.emplace_back(scene, ImageDescriptor::describe(test::scenePicture(test::sceneSeed(scene, k))));
    VectorIndex index({});
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        IndexedItem item;
        // The slash ends the scene's keyword, so the checks below can cut an id back to its scene.
        // The running number keeps ids distinct; a repeated id would replace the earlier row and
        // leave a cluster short.
        item.id = keyword(pictures[i].first) + "/" + std::to_string(i);
        item.vector = pictures[i].second;
        index.put(std::move(item));
    }
    const Connections found = index.connections();
    // As many clusters as scenes, each with 20 ids from its medoid's scene, leaves one outcome: a
    // cluster is exactly one whole scene. A scene that split or merged with another would break
    // one of these checks.
    ASSERT_EQ(found.clusters.size(), allGeneratedScenes.size());
    for (const VectorCluster& cluster : found.clusters) {
        EXPECT_EQ(cluster.ids.size(), 20u) << cluster.medoid;
        const std::string scene = cluster.medoid.substr(0, cluster.medoid.find('/'));
        for (const auto& id : cluster.ids) EXPECT_EQ(id.substr(0, id.find('/')), scene);
    }
}

/// A unit vector mostly along `axis`, leaning `lean` towards `towards`.
IndexedItem near(std::string id, std::size_t axis, std::size_t towards, float lean, std::optional<std::string> place) {
    IndexedItem item = tagged(std::move(id), {}, {}, std::move(place), std::nullopt, axis);
    // Keeps the vector at length 1, so that a dot product is a cosine: a lean of 0.6 gives 0.8
    // along the axis, and 0.64 + 0.36 = 1.
    item.vector[axis] = std::sqrt(1 - lean * lean);
    item.vector[towards] = lean;
    return item;
}

// The b, c, f and s rows use separate axes, so rows of different groups have cosine 0 and no group
// can join another. That leaves clusters of five, four and three, expected largest first.
TEST(VectorIndexConnections, NeedThreeMembersPutTheMedoidFirstAndLinkSharedPlaces) {
    VectorIndex index({});
    // A chain: b0 and b2 are unrelated (cosine 0) but both are related to b1.
    index.put(near("b0", 0, 10, 0.0f, "Nice"));
    index.put(near("b2", 1, 10, 0.0f, "Cannes"));
    // Halfway between the two axes, so its cosine to b0 and to b2 is about 0.707. For b2 this is
    // the closest row of all; b4 reaches 0.6 and b3 0.5.
    index.put(near("b1", 0, 1, 0.70710678f, "Cannes"));
    index.put(near("b3", 0, 1, 0.5f, "Cannes"));
    index.put(near("b4", 0, 1, 0.6f, "Cannes"));
    for (int k = 0; k < 4; ++k) index.put(near("c" + std::to_string(k), 2, 11, 0.1f * float(k), k < 2 ? "Paris" : "Nice"));
    for (int k = 0; k < 3; ++k) index.put(near("f" + std::to_string(k), 3, 12, 0.1f * float(k), "Oslo"));
    for (int k = 0; k < 2; ++k) index.put(near("s" + std::to_string(k), 4, 13, 0.1f * float(k), "Nice"));  // too few
    const Connections found = index.connections();
    ASSERT_EQ(found.clusters.size(), 3u);
    const VectorCluster& first = found.clusters[0];
    // The cosines to the other four add up to about 3.383 for b4, 3.370 for b1 and 3.325 for b3,
    // which makes b4 the medoid. From b4 the others lie at about 0.993 (b3), 0.990 (b1), 0.8 (b0)
    // and 0.6 (b2).
    EXPECT_EQ(first.medoid, "b4");
    EXPECT_EQ(first.ids, (std::vector<std::string>{"b4", "b3", "b1", "b0", "b2"})) << "by cosine to the medoid";
    // Cannes has four of the five rows and leads, although b0, in Nice, was put first. In the next
    // cluster Paris and Nice have two rows each.
    EXPECT_EQ(first.places, (std::vector<std::string>{"Cannes", "Nice"}));
    EXPECT_EQ(found.clusters[1].places, (std::vector<std::string>{"Paris", "Nice"}));
    EXPECT_EQ(found.clusters[1].ids.size(), 4u);
    EXPECT_EQ(found.clusters[2].ids.size(), 3u);
    ASSERT_EQ(found.edges.size(), 1u) << "Oslo is nobody else's; the two in Nice form no cluster";
    EXPECT_EQ(found.edges[0].place, "Nice");
    EXPECT_EQ(found.edges[0].fromCluster, first.id);
    EXPECT_EQ(found.edges[0].toCluster, found.clusters[1].id);
    EXPECT_EQ(found.edges[0].from, first.title);
    EXPECT_EQ(found.edges[0].to, found.clusters[1].title);
}

TEST(VectorIndexSearch, RanksByWordsMatchedThenLikenessAndHonoursTagAndDates) {
    VectorIndex index({});
    // The last argument is the axis: the first two rows point the same way and the other three
    // stand at right angles to them and to each other, so likeness can separate rows that match
    // equally many words.
    index.put(tagged("sky-paris", {"outdoor", "sky"}, {"blue"}, "Paris", 100, 0));
    index.put(tagged("sky-only", {"outdoor", "sky"}, {"white"}, std::nullopt, 200, 0));
    index.put(tagged("sky-far", {"sky"}, {"grey"}, std::nullopt, 300, 1));
    index.put(tagged("doc", {"document", "text_heavy"}, {"white"}, "Paris", std::nullopt, 2));
    index.put(tagged("night", {"night"}, {"black"}, "Île-de-France", 400, 3));
    struct Case {
        const char* name;
        SearchQuery query;
        std::vector<std::string> ids;
    };
    // In the first case sky-paris matches three words and the others one each; sky-only then leads
    // those for sharing its axis, and doc precedes sky-far by id. In the dated case sky-paris at
    // 100 stays while sky-far at 300 drops out, so the lower bound is inclusive and the upper one
    // exclusive. A query is filled by position: text, tag, the two dates, limit.
    const std::vector<Case> cases{
        {"more words matched first, then likeness, then id", {"Blue sky in Paris"}, {"sky-paris", "sky-only", "doc", "sky-far"}},
        {"likeness to the best matches breaks ties", {"sky"}, {"sky-only", "sky-paris", "sky-far"}},
        {"prefixes and folded accents match", {"ile heav"}, {"doc", "night"}},
        {"label words split at the underscore", {"text"}, {"doc"}},
        {"the tag must be a label", {"paris", "document"}, {"doc"}},
        {"a tag alone lists its items", {"  ", "sky"}, {"sky-only", "sky-paris", "sky-far"}},
        {"no token and no tag finds nothing", {" ,; "}, {}},
        {"dates bound the capture date; undated items drop out", {"sky paris", std::nullopt, 100, 300},
         {"sky-paris", "sky-only"}},
        {"the limit", {"sky", std::nullopt, std::nullopt, std::nullopt, 1}, {"sky-only"}},
        {"no word matched", {"vehicle"}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(index.search(c.query), c.ids) << c.name;
}

TEST(VectorIndexSimilar, OrdersByCosineWithoutTheItemItself) {
    VectorIndex index({});
    for (int k = 0; k < 4; ++k) index.put(sceneItem(GeneratedScene::forest, k));
    for (int k = 0; k < 4; ++k) index.put(sceneItem(GeneratedScene::desert, k));
    const auto ids = index.similar("forest-0", 100);
    // Eight rows less the one asked about; a limit above that number adds nothing. The three other
    // forests must come before the four deserts.
    ASSERT_EQ(ids.size(), 7u);
    EXPECT_TRUE(std::find(ids.begin(), ids.end(), "forest-0") == ids.end());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(ids[i].starts_with("forest-")) << ids[i];
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_GE(ImageDescriptor::similarity(index.find(ids[i - 1])->vector, index.find("forest-0")->vector),
                  ImageDescriptor::similarity(index.find(ids[i])->vector, index.find("forest-0")->vector));
    EXPECT_EQ(index.similar("forest-0", 2).size(), 2u);
    EXPECT_TRUE(index.similar("unknown", 100).empty());
}

TEST(VectorIndexFile, KeepsRowsAcrossOpeningsAndSkipsRowsThatDoNotFit) {
    test::TempDir dir;
    const auto file = dir.path() / "ai-vectors.sqlite";
    {
        VectorIndex index(file);
        index.put(tagged("a", {"sky", "outdoor"}, {"blue"}, "Paris", 12.5));
        index.put(tagged("b", {}, {}, std::nullopt, std::nullopt, 4));
        // Same id as the first row, so labels, colours, place, date and vector must all be the
        // later ones after reopening, and the row count stays at two.
        index.put(tagged("a", {"night"}, {"black"}, "Oslo", 13.5, 2));  // replaces
    }
    {
        // Rows a drive may hold: a descriptor too short, one not finite.
        SQLiteDatabase db(file);
        std::vector<float> bad(ImageDescriptor::kLength, 0.0f);
        bad[3] = std::numeric_limits<float>::quiet_NaN();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(bad.data());
        db.prepare("INSERT INTO items VALUES ('nan', 'f', NULL, NULL, '', '', ?)")
            .bindBlob(1, std::span(bytes, bad.size() * sizeof(float)))
            .run();
        // Eight bytes are two floats, both zero and finite, since the NaN sits at position 3. This
        // row can therefore be refused for its length alone, and the one above for its value
        // alone.
        db.prepare("INSERT INTO items VALUES ('short', 'f', NULL, NULL, '', '', ?)")
            .bindBlob(1, std::span(bytes, 8))
            .run();
    }
    VectorIndex again(file);
    EXPECT_EQ(again.size(), 2u);
    const IndexedItem* a = again.find("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->labels, (std::vector<std::string>{"night"}));
    EXPECT_EQ(a->colours, (std::vector<std::string>{"black"}));
    EXPECT_EQ(a->place, "Oslo");
    EXPECT_EQ(a->date, 13.5);
    EXPECT_EQ(a->vector[2], 1.0f);
    EXPECT_EQ(again.find("b")->place, std::nullopt);
    // Searching after reopening shows that the words are matched from the stored rows too, and
    // that the replaced row's Paris has given way to Oslo.
    EXPECT_EQ(again.search({"oslo"}), (std::vector<std::string>{"a"}));

    // A link in place of the file is not followed.
    std::filesystem::create_symlink(file, dir.path() / "link.sqlite");
    // The link's target has just been opened without trouble, so the error comes from the link
    // itself.
    EXPECT_THROW(VectorIndex(dir.path() / "link.sqlite"), SQLiteError);
}

} // namespace
} // namespace pelorin
