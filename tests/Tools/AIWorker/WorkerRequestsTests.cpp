/*
 * Checks the worker's requests at the level of JSON in and JSON out. Installing packs is tried
 * against the real model files and against a damaged copy, and explanations are compared word for
 * word with the text expected from a prompt's metadata. Queries go through one dispatcher that
 * takes a request name, its parameters and an index; bad input has to surface as a
 * WorkerRequestError, while an empty index still gives a well-formed reply. The reply for
 * connections is built from hand-filled clusters, so no index is needed there.
 */
#include "Tools/AIWorker/WorkerRequests.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pelorin {
namespace {

using nlohmann::json;

// Goes in front of the metadata in each explanation case, so the expected texts also show that
// these instructions, including the word "Metadata", don't leak into the answer. The closing space
// separates them from the first metadata line.
const std::string kPrompt =
    "Describe these images and their visible relationship briefly. Do not infer a person's identity. Metadata may "
    "be incomplete. ";

TEST(WorkerInstall, ChecksThePackFilesAgainstTheirPinnedDigests) {
    const PackFolders system;
    // The default folders have to hold the real files, so this test depends on the models being
    // installed on the machine. The classifier alone accounts for four files, as the copy below
    // shows, so the other two packs named here leave the total at four.
    const json reply = WorkerRequests::install({{"packs", {"embedding", "classifier", "explanation_plus"}}}, system);
    EXPECT_EQ(reply["checked"].size(), 4u) << "three face models and the English text model";
    EXPECT_TRUE(WorkerRequests::install({{"packs", {"embedding", "explanation"}}}, system)["checked"].empty());

    // A copy of the classifier's files with one changed, and one missing.
    test::TempDir dir;
    PackFolders copied{dir.path() / "cascades", dir.path() / "tessdata"};
    std::filesystem::create_directories(copied.cascades);
    std::filesystem::create_directories(copied.tessdata);
    // Working on copies lets the test change and delete files without touching the installed ones.
    // The untouched copy is accepted first, so the later refusal comes from the change made to it.
    for (const char* name :
         {"haarcascade_frontalface_default.xml", "haarcascade_profileface.xml", "haarcascade_frontalcatface.xml"})
        std::filesystem::copy_file(system.cascades / name, copied.cascades / name);
    std::filesystem::copy_file(system.tessdata / "eng.traineddata", copied.tessdata / "eng.traineddata");
    EXPECT_EQ(WorkerRequests::install({{"packs", {"classifier"}}}, copied)["checked"].size(), 4u);
    // One appended space is enough: the digest covers the file's bytes, not what the XML means.
    std::ofstream(copied.cascades / "haarcascade_profileface.xml", std::ios::app) << " ";
    // Caught by hand rather than with EXPECT_THROW because the message matters too: it must name
    // the file that differs. If nothing is thrown, FAIL ends the test here.
    try {
        WorkerRequests::install({{"packs", {"classifier"}}}, copied);
        FAIL() << "a changed file passed";
    } catch (const WorkerRequestError& error) {
        EXPECT_NE(std::string(error.what()).find("haarcascade_profileface.xml does not match"), std::string::npos)
            << error.what();
    }
    std::filesystem::remove(copied.tessdata / "eng.traineddata");
    EXPECT_THROW(WorkerRequests::install({{"packs", {"embedding", "classifier"}}}, copied), WorkerRequestError);
    EXPECT_NO_THROW(WorkerRequests::install({{"packs", {"embedding"}}}, copied)) << "the embedding needs no file";

    // In turn: an unknown pack beside a known one, a bare string where a list belongs, no packs at
    // all, and a list entry that isn't a string. One bad name refuses the whole request.
    for (const json& bad : {json{{"packs", {"embedding", "vehicles"}}}, json{{"packs", "embedding"}}, json::object(),
                            json{{"packs", {1}}}})
        EXPECT_THROW(WorkerRequests::install(bad, system), WorkerRequestError) << bad.dump();
}

TEST(WorkerExplanation, IsBuiltFromThePromptsMetadataLines) {
    struct Case {
        std::string metadata;
        std::size_t images;
        std::string text;
    };
    // Shared labels are those found in each picture: {outdoor, sky} and {sky, night} leave sky.
    // They keep the first picture's order, as the three-picture case shows, where the last one
    // lists the same labels differently. A comma inside a place, as in "Paris, France", doesn't
    // split it. Known places are named and unknown ones counted, and with no metadata the image
    // count decides between singular and plural.
    const std::vector<Case> cases{
        {"Stored labels: beach, sky; place: unknown", 1, "This image is labelled beach and sky. Its place is unknown."},
        {"Stored labels: ; place: Paris, France", 1, "This image has no stored labels. It was taken in Paris, France."},
        {"Stored labels: outdoor, sky; place: Paris; Stored labels: sky, night; place: Paris", 2,
         "These 2 images share the label sky. All were taken in Paris."},
        {"Stored labels: outdoor, sky, photo; place: Nice; Stored labels: outdoor, sky, photo; place: unknown; "
         "Stored labels: sky, photo, outdoor; place: Oslo",
         3, "These 3 images share the labels outdoor, sky and photo. Places: Nice and Oslo; 1 unknown."},
        {"Stored labels: document; place: unknown; Stored labels: night; place: unknown", 2,
         "These 2 images share no stored label. Their places are unknown."},
        {"", 3, "No stored labels or places are known for these 3 images."},
        {"", 1, "No stored labels or place are known for this image."},
    };
    for (const Case& c : cases) EXPECT_EQ(WorkerRequests::explanation(kPrompt + c.metadata, c.images), c.text) << c.metadata;
}

TEST(WorkerQueries, RefuseMalformedParametersAndUnknownRequests) {
    // Left empty on purpose of the checks: the refusals must come from the parameters or the
    // request name, and the accepted requests below have nothing to find.
    VectorIndex index({});
    // Covers a missing field, a field of the wrong type, an empty image list, parameters that are
    // an array instead of an object, and a request name that isn't known.
    const std::vector<std::pair<std::string, json>> bad{
        {"search", json::object()},
        {"search", {{"query", 3}}},
        {"search", {{"query", "sky"}, {"after", "yesterday"}}},
        {"search", {{"query", "sky"}, {"tag", 1}}},
        {"similar", {{"limit", 100}}},
        {"explain", {{"images", json::array()}, {"prompt", kPrompt}}},
        {"explain", {{"images", {"/a.jpg"}}}},
        {"connections", json::array()},
        {"reindex", json::object()},
    };
    for (const auto& [name, params] : bad)
        EXPECT_THROW(WorkerRequests::answer(name, params, index), WorkerRequestError) << name << " " << params.dump();
    // An empty object, which nlohmann's json keeps distinct from null. The two replies after it
    // likewise keep their keys with empty arrays when there is nothing to report.
    EXPECT_EQ(WorkerRequests::answer("unload", json::object(), index), json::object());
    EXPECT_EQ(WorkerRequests::answer("connections", json::object(), index),
              (json{{"clusters", json::array()}, {"edges", json::array()}}));
    EXPECT_EQ(WorkerRequests::answer("search", {{"query", "sky"}, {"limit", 100}}, index), (json{{"hits", json::array()}}));
}

TEST(WorkerQueries, ConnectionsReplyCarriesEveryClusterAndEdgeInOrder) {
    // The app reads these names; each cluster and edge keeps every field.
    Connections found;
    // Filled by position: id, medoid, ids, places, title. The ids and places are deliberately out
    // of alphabetical order, so a reply that sorted them would fail.
    found.clusters = {{"cluster:a", "a", {"a", "c", "b"}, {"Oslo", "Nice"}, "blue sky (3)"},
                      {"cluster:d", "d", {"d", "e", "f"}, {"Nice"}, "grey outdoor (3)"}};
    found.edges = {{"blue sky (3)", "grey outdoor (3)", "Nice", "cluster:a", "cluster:d"}};
    // Comparing whole json values makes a missing, extra or renamed field fail. The order of keys
    // within an object doesn't count, but the order within arrays does, which pins the order of
    // clusters, ids and places.
    EXPECT_EQ(WorkerRequests::connectionsReply(found), json::parse(R"json({
        "clusters": [
            {"id": "cluster:a", "medoid": "a", "ids": ["a", "c", "b"], "places": ["Oslo", "Nice"], "title": "blue sky (3)"},
            {"id": "cluster:d", "medoid": "d", "ids": ["d", "e", "f"], "places": ["Nice"], "title": "grey outdoor (3)"}],
        "edges": [{"from": "blue sky (3)", "to": "grey outdoor (3)", "place": "Nice",
                   "fromCluster": "cluster:a", "toCluster": "cluster:d"}]})json"));
}

} // namespace
} // namespace pelorin
