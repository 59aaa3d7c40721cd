// The worker as the controller meets it: a process reading request lines,
// which must answer every line it is given, however malformed, and go on.
#include "DriverProcess.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "TestSupport.h"
#include "Tools/AIWorker/VectorIndex.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <random>
#include <span>

namespace pelorin {
namespace {

using nlohmann::json;

// Runs the worker as a separate process, sends it JSON lines and checks what comes back. The first
// test keeps one process through malformed, oversized and valid lines, reading one answer per
// line, so a crash or a lost reply shows at the case that caused it. The second fills an index
// through SQLite before the worker starts, then sends a slow request and a quick one together and
// checks the order of the replies. Both close the input at the end and expect finish() to give 0.
TEST(AIWorkerProcess, AnswersEveryLineWithAReplyOrAnErrorAndGoesOn) {
    test::TempDir dir;
    DriverProcess worker({"--index", (dir.path() / "ai-vectors.sqlite").string()}, dir.path() / "stderr.txt",
                         PELORIN_AI_WORKER, true);
    const std::string longQuery(1 << 20, 'q');
    const struct {
        const char* name;
        std::string line;
        json id;
        bool answered;  // a reply rather than an error
    } cases[] = {
        {"a number as the request", R"({"id":1,"request":7,"params":{}})", 1, false},
        {"null as the request", R"({"id":2,"request":null,"params":{}})", 2, false},
        {"no request", R"({"id":3,"params":{}})", 3, false},
        {"a list as the parameters", R"({"id":4,"request":"search","params":[1]})", 4, false},
        {"an unknown request", R"({"id":5,"request":"dance","params":{}})", 5, false},
        {"a line over 1 MiB", json{{"id", 6}, {"request", "search"}, {"params", {{"query", longQuery}}}}.dump(), 6,
         false},
        {"a line over 1 MiB without an id first", R"({"request":"search","q":")" + longQuery + R"(","id":7})",
         nullptr, false},
        {"not JSON", "unload please", nullptr, false},
        {"an array", "[1,2]", nullptr, false},
        {"a request after all that", R"({"id":8,"request":"unload","params":{}})", 8, true},
        {"without parameters", R"({"id":9,"request":"unload"})", 9, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(worker.send(c.line + "\n")) << "the worker stopped reading";
        const auto line = worker.nextLine();
        ASSERT_TRUE(line) << "no reply: the worker ended";
        const json reply = json::parse(*line, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << *line;
        EXPECT_EQ(reply["id"], c.id);
        if (c.answered) {
            EXPECT_EQ(reply["reply"], json::object());
        } else {
            ASSERT_TRUE(reply.contains("error")) << *line;
            EXPECT_TRUE(reply["error"].is_string());
        }
    }
    worker.closeInput();
    EXPECT_EQ(worker.finish(), 0);
}

/// An index file of `count` unrelated pictures labelled "sky", written as
/// one transaction (the worker's own writes take one each).
void writeLibrary(const std::filesystem::path& file, std::size_t count) {
    { VectorIndex created(file); }
    // Opened after the VectorIndex above has gone out of scope; that object leaves behind the
    // `items` table the inserts need.
    SQLiteDatabase db(file);
    SQLiteTransaction transaction(db);
    // The fixed seed repeats the same vectors from run to run with a given standard library.
    std::mt19937_64 random(7);
    std::normal_distribution<float> normal;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<float> vector(ImageDescriptor::kLength);
        float sum = 0;
        for (float& v : vector) {
            v = normal(random);
            sum += v * v;
        }
        // Scales the vector to length 1, as (3, 4) would become (0.6, 0.8). Independent random
        // directions keep the pictures unrelated, which the empty cluster list below relies on.
        for (float& v : vector) v /= std::sqrt(sum);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(vector.data());
        // The shared label 'sky' is what the search asks for, and the numbered id keeps the rows
        // apart. The vector is stored as its raw floats in this machine's byte order.
        db.prepare("INSERT INTO items (id, fingerprint, labels, colours, vector) VALUES (?, 'f', 'sky', 'blue', ?)")
            .bind(1, "item-" + std::to_string(i))
            .bindBlob(2, std::span(bytes, vector.size() * sizeof(float)))
            .run();
    }
    transaction.commit();
}

TEST(AIWorkerProcess, AnswersASearchWhileConnectionsAreFound) {
    // Connections compare every picture with every other; a search looks at
    // each once. A search sent after them must not wait for them.
    test::TempDir dir;
    const auto index = dir.path() / "ai-vectors.sqlite";
    // 2500 pictures make 2500 · 2499 / 2 = 3,123,750 pairs to compare against 2500 looks for the
    // search. With far fewer, the connections could finish first and the order of replies would
    // prove nothing.
    writeLibrary(index, 2500);
    DriverProcess worker({"--index", index.string()}, dir.path() / "stderr.txt", PELORIN_AI_WORKER, true);
    // Both requests go out before any reply is read, with the slow one first; reading in between
    // would hide a search that had to wait.
    ASSERT_TRUE(worker.send(json{{"id", 1}, {"request", "connections"}, {"params", json::object()}}.dump() + "\n"));
    ASSERT_TRUE(worker.send(
        json{{"id", 2}, {"request", "search"}, {"params", {{"query", "sky"}, {"limit", 3}}}}.dump() + "\n"));
    std::vector<json> replies;
    for (int i = 0; i < 2; ++i) {
        const auto line = worker.nextLine();
        ASSERT_TRUE(line) << "the worker ended";
        replies.push_back(json::parse(*line));
    }
    // Replies are matched by id, so the search, sent second, must arrive first.
    EXPECT_EQ(replies[0]["id"], 2) << "the search waited for the connections";
    // All 2500 pictures carry the label, so the limit of 3 decides the count.
    EXPECT_EQ(replies[0]["reply"]["hits"].size(), 3u);
    EXPECT_EQ(replies[1]["id"], 1);
    EXPECT_EQ(replies[1]["reply"]["clusters"], json::array()) << "no two of these are related";
    worker.closeInput();
    EXPECT_EQ(worker.finish(), 0);
}

} // namespace
} // namespace pelorin
