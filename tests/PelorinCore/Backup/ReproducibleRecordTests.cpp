#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Foundation/IdentifierSource.h"

#include "BackupFixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace pelorin;
using namespace pelorin::test;

namespace {


} // namespace

// A new chunk or plan holds nothing of the machine that built it beyond what
// it was handed: built twice from the same inputs and identically scripted
// sources, it encodes to the same bytes, under the identifier the source gave.
TEST(ReproducibleRecords, NewChunksAndPlansDependOnlyOnTheirInputsAndSources) {
    struct Case {
        const char* what;
        std::function<std::string(IdentifierSource&)> build;
    };
    const std::vector<Case> cases{
        {"chunk",
         [](IdentifierSource& ids) {
             const BackupChunk chunk(library, drive, "March", march(),
                                     {plannedAsset("B/L0/001", at("2024-03-06T10:00:00Z")),
                                      plannedAsset("A/L0/001", at("2024-03-05T10:00:00Z"))},
                                     at("2024-04-02T00:00:00Z"), ids);
             return JSONEncoder::pelorin().encode(chunk);
         }},
        {"plan",
         [](IdentifierSource& ids) {
             const BackupPlan plan("Photos 2024", library, drive, BackupSelection::all(),
                                   {BackupPlan::Slot("2024-03", "March", march(), 2)}, false, 1000,
                                   BackupOrder::oldestFirst, at("2024-05-01T00:00:00Z"), ids);
             return JSONEncoder::pelorin().encode(plan);
         }},
    };
    for (const auto& c : cases) {
        ScriptedIdentifierSource first(42), second(42);
        const std::string once = c.build(first);
        EXPECT_EQ(c.build(second), once) << c.what;
        const Json record = Json::parse(once);
        EXPECT_EQ(record.at("id"), "00000000-0000-4000-8000-00000000002A") << c.what;
    }
}
