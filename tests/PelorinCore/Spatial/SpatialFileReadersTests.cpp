// Every reader of a room-scan or draft file meets the same damaged files and
// must answer with its error, never a crash, a hang or a partial record.
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Spatial/SpatialDraftStore.h"
#include "PelorinCore/Spatial/SpatialRoomStore.h"

#include "Platform/Files/FileSystemError.h"
#include "FaultInjectingFileSystem.h"
#include "SpatialFixtures.h"
#include "TestSupport.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace pelorin;
using test::ReadOutcome;

namespace {

/// One way of reading a file's bytes: directly, through the draft store, or
/// through the room store. `valid` is a file the reader accepts.
struct Reader {
    const char* name;
    // The damaged cases are cut or edited from this text, so it must be complete JSON with at
    // least three views.
    std::string valid;
    // Drops whatever was read: a reader reports success by returning and failure by throwing,
    // which is what outcomeOf() tells apart.
    std::function<void(const std::string& bytes)> read;
};

} // namespace

class SpatialFileReaders : public ::testing::Test {
protected:
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before a
    // reader opens the file. Truncating matters because one path is reused for case after case: a
    // short case must not keep the tail of a longer one.
    void writeFile(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }

    // Pairs each reader with a file in its own format, scan or draft. The edits made later name
    // keys that both formats share, so one table of cases serves all the readers. The lambdas run
    // after this method has returned, so they copy the stores and paths instead of referring to
    // these locals; `this` is needed for writeFile() alone.
    std::vector<Reader> readers() {
        const SpatialRoomScan scan = test::validScan();
        const SpatialScanDraft draft(scan.id, scan.name, scan.views, scan.worldMap, true);
        SpatialRoomStore rooms(test::systemFiles(), test::systemIdentifiers(), dir.path() / "Rooms");
        SpatialDraftStore drafts(test::systemFiles(), test::systemIdentifiers(), dir.path() / "Draft");
        const std::filesystem::path roomFile = rooms.file(scan.id);
        const std::filesystem::path draftFile = drafts.directory() / SpatialDraftStore::fileName;
        return {
            {"scan decode", scan.encoded(), [](const std::string& bytes) { SpatialRoomScan::decode(bytes); }},
            {"draft decode", draft.encoded(), [](const std::string& bytes) { SpatialScanDraft::decode(bytes); }},
            {"draft load", draft.encoded(),
             [=, this](const std::string& bytes) {
                 writeFile(draftFile, bytes);
                 drafts.load();
             }},
            {"room load", scan.encoded(),
             [=, this](const std::string& bytes) {
                 writeFile(roomFile, bytes);
                 rooms.load(scan.id);
             }},
        };
    }

    test::TempDir dir;
};

namespace {

/// The valid file with one change made to its JSON.
std::string edited(const std::string& valid, const std::function<void(nlohmann::json&)>& change) {
    // Parsing and dumping may also change the layout, since dump() writes sorted keys without
    // whitespace. The edited cases that must still be read therefore ask for the same values, not
    // for the same bytes.
    auto json = nlohmann::json::parse(valid);
    change(json);
    return json.dump();
}

} // namespace

TEST_F(SpatialFileReaders, DamagedFilesGiveTheReadersError) {
    for (const Reader& reader : readers()) {
        SCOPED_TRACE(reader.name);
        const std::string& valid = reader.valid;
        const struct {
            const char* name;
            std::string bytes;
            // readerError stands for a DecodingError, where the text or the type of a value is
            // wrong. invalidScan stands for a SpatialScanError, where the values can be read but
            // break a rule of the scan, such as a name of 121 characters when 120 is accepted.
            ReadOutcome outcome;
        } cases[] = {
            {"the valid file", valid, ReadOutcome::ok},
            {"empty", "", ReadOutcome::readerError},
            {"truncated after 1 byte", valid.substr(0, 1), ReadOutcome::readerError},
            {"truncated after 40 bytes", valid.substr(0, 40), ReadOutcome::readerError},
            {"truncated in the middle", valid.substr(0, valid.size() / 2), ReadOutcome::readerError},
            {"missing its last byte", valid.substr(0, valid.size() - 1), ReadOutcome::readerError},
            {"bad JSON", "{\"schemaVersion\":1,}", ReadOutcome::readerError},
            {"an array", "[1,2]", ReadOutcome::readerError},
            {"10^6 nested arrays", std::string(1'000'000, '['), ReadOutcome::readerError},
            {"without views", edited(valid, [](auto& j) { j.erase("views"); }), ReadOutcome::readerError},
            {"without a name", edited(valid, [](auto& j) { j.erase("name"); }), ReadOutcome::readerError},
            {"name a number", edited(valid, [](auto& j) { j["name"] = 7; }), ReadOutcome::readerError},
            {"schema version 2", edited(valid, [](auto& j) { j["schemaVersion"] = 2; }), ReadOutcome::invalidScan},
            {"schema version text", edited(valid, [](auto& j) { j["schemaVersion"] = "1"; }), ReadOutcome::readerError},
            {"id not a UUID", edited(valid, [](auto& j) { j["id"] = "kitchen"; }), ReadOutcome::readerError},
            {"bad Base64", edited(valid, [](auto& j) { j["views"][0]["image"] = "AAA"; }), ReadOutcome::readerError},
            {"Base64 with a line break", edited(valid, [](auto& j) { j["views"][0]["image"] = "AAAA\nAAAA"; }),
             ReadOutcome::readerError},
            {"a float of 1e39", edited(valid, [](auto& j) { j["views"][0]["projectionX"] = 1e39; }),
             ReadOutcome::readerError},
            {"a transform element of text", edited(valid, [](auto& j) { j["views"][0]["cameraTransform"][4] = "0"; }),
             ReadOutcome::readerError},
            {"an extra key", edited(valid, [](auto& j) { j["extra"] = {{"a", 1}}; }), ReadOutcome::ok},
            {"a name of 120", edited(valid, [](auto& j) { j["name"] = std::string(120, 'n'); }), ReadOutcome::ok},
            {"a name of 121", edited(valid, [](auto& j) { j["name"] = std::string(121, 'n'); }),
             ReadOutcome::invalidScan},
            {"13 views", edited(valid, [](auto& j) {
                 // The valid file has 3 views, so i from 3 to 12 adds ten and makes 13.
                 for (int i = 3; i < 13; ++i) {
                     j["views"].push_back(j["views"][0]);
                     // A new id for each copy, so that repeated ids are not a second thing wrong
                     // with the file.
                     j["views"].back()["id"] = "extra-" + std::to_string(i);
                 }
             }), ReadOutcome::invalidScan},
            {"an image of 2 MiB + 1", edited(valid, [](auto& j) {
                 // The limit applies to the decoded image, not to its text: 2'097'153 bytes become
                 // 2'796'204 Base64 characters.
                 j["views"][1]["image"] = base64::encode(std::string(SpatialScanView::maxImageBytes + 1, 'i'));
             }), ReadOutcome::invalidScan},
            {"a 15-element transform", edited(valid, [](auto& j) { j["views"][2]["cameraTransform"].erase(15); }),
             ReadOutcome::invalidScan},
            {"a projection of 20", edited(valid, [](auto& j) { j["views"][0]["projectionY"] = 20; }),
             ReadOutcome::invalidScan},
            {"an empty world map", edited(valid, [](auto& j) { j["worldMap"] = ""; }), ReadOutcome::invalidScan},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Comparing the names instead of the enum values makes a failure readable. An
            // exception of another type passes through outcomeOf() and fails the whole test, so
            // the remaining cases do not run.
            EXPECT_STREQ(test::describe(test::outcomeOf([&] { reader.read(c.bytes); })), test::describe(c.outcome));
        }
    }
}

TEST_F(SpatialFileReaders, FilesOver64MiBAreRefusedUnread) {
    const SpatialRoomScan scan = test::validScan();
    // Padding inside the JSON keeps the file otherwise valid.
    std::string valid = scan.encoded();
    const auto padded = [&](std::size_t size) {
        std::string bytes = valid;
        // Inserted before the closing brace. The 9 is the text around the padding: eight
        // characters of `,"pad":"` and the closing quote. `size` must be at least valid.size() +
        // 9, or the unsigned subtraction wraps round to a huge length.
        bytes.insert(bytes.size() - 1, ",\"pad\":\"" + std::string(size - valid.size() - 9, 'p') + "\"");
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
        // string.
        EXPECT_EQ(bytes.size(), size);
        return bytes;
    };
    // 64 * 1024 * 1024 = 67'108'864 is the largest size accepted; the next string is one byte
    // longer.
    const std::string atLimit = padded(67'108'864);
    const std::string overLimit = padded(67'108'865);
    // Equality shows that the unknown key is ignored and the limit itself is still allowed.
    EXPECT_EQ(SpatialRoomScan::decode(atLimit), scan);
    EXPECT_THROW(SpatialRoomScan::decode(overLimit), SpatialScanError);
    EXPECT_THROW(SpatialScanDraft::decode(overLimit), SpatialScanError);

    // Through the stores: refused from the file's size, with nothing read.
    test::FaultInjectingFileSystem files(test::systemFiles());
    SpatialRoomStore rooms(files, test::systemIdentifiers(), dir.path() / "Rooms");
    SpatialDraftStore drafts(files, test::systemIdentifiers(), dir.path() / "Draft");
    // writeFile() does not go through `files`, so preparing the two files adds nothing to its
    // counts.
    writeFile(rooms.file(scan.id), overLimit);
    writeFile(drafts.directory() / SpatialDraftStore::fileName, overLimit);
    // Starts the count afresh, so the zero expected below speaks for the two loads alone.
    files.resetCounts();
    EXPECT_THROW(rooms.load(scan.id), SpatialScanError);
    EXPECT_THROW(drafts.load(), SpatialScanError);
    EXPECT_EQ(files.callCount(test::FaultInjectingFileSystem::Call::read), 0);
    // The unreadable draft stays, and blocks retiring until a save replaces it.
    EXPECT_THROW(drafts.retire(scan.id), SpatialScanError);
    EXPECT_TRUE(std::filesystem::exists(drafts.directory() / SpatialDraftStore::fileName));
}
