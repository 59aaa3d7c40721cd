// A process killed at any moment while it saves drafts, adds memories and
// appends to the verification log leaves every file readable: the draft is
// the old one, the new one or none; listings show whole files only; the log
// reads; and the next writes leave no more than one killed write's
// temporary file in any folder.
#include "PelorinCore/Spatial/SpatialDraftStore.h"
#include "PelorinCore/Spatial/SpatialMemoryStore.h"
#include "PelorinCore/Spatial/SpatialVerifyLog.h"

#include "ChildProcessSupport.h"
#include "Platform/Files/TemporaryNames.h"
#include "SpatialFixtures.h"
#include "TestSupport.h"

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view killRoom = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

enum class ChurnPhase { draft, memory, log };

/// Where the killed process writes, and what it writes.
struct Workload {
    fs::path folder;
    SpatialScanDraft draftA, draftB;
    std::string sourceContent;

    fs::path drafts() const { return folder / "Drafts"; }
    fs::path source() const { return folder / "source.jpg"; }

    /// Saves a draft (A or B in turn, starting with `first`), adds a memory
    /// and appends a log line so long that every append cuts the log back;
    /// `rounds` times, or for ever. The first round begins at phase `from`:
    /// a kill aimed at a memory or the log need not save a 40 MiB draft
    /// first. `reached` is called as each phase of the first round begins.
    void churn(FileSystem& files, int first, int rounds, ChurnPhase from,
               const std::function<void(ChurnPhase)>& reached) const {
        SpatialDraftStore store(files, test::systemIdentifiers(), drafts());
        SpatialMemoryStore memories(files, test::systemIdentifiers(), folder / "Memories");
        SpatialVerifyLog log(files, test::systemIdentifiers(), folder / "Logs" / "verify.jsonl");
        for (int round = 0; round != rounds; ++round) {
            const auto runs = [&](ChurnPhase phase) {
                if (round > 0) return true;
                if (phase < from) return false;
                reached(phase);
                return true;
            };
            if (runs(ChurnPhase::draft)) store.save((first + round) % 2 == 0 ? draftA : draftB);
            if (runs(ChurnPhase::memory)) memories.add(source(), killRoom, "view-1", Date(round));
            if (runs(ChurnPhase::log)) log.append({Date(round), std::string(killRoom), "stage", std::string(140'000, 'd')});
        }
    }
};

SpatialScanDraft largeDraft(char fill) {
    // 30 MiB of map: a 40 MiB file.
    return SpatialScanDraft(test::randomUUID(), std::string("Room ") + fill, test::validViews(2),
                            std::vector<std::uint8_t>(30 * 1024 * 1024, static_cast<std::uint8_t>(fill)), true);
}

} // namespace

TEST(SpatialKill, EveryFileStaysReadableWhateverMomentTheProcessDies) {
    test::TempDir dir;
    const Workload work{dir.path(), largeDraft('A'), largeDraft('B'), std::string(2 * 1024 * 1024, 'm')};
    const std::string encodedA = work.draftA.encoded();
    const std::string encodedB = work.draftB.encoded();
    ASSERT_GT(encodedA.size(), 40'000'000u);
    std::ofstream(work.source(), std::ios::binary) << work.sourceContent;

    // Two rounds in this process give each phase's duration.
    using Clock = std::chrono::steady_clock;
    std::map<ChurnPhase, Clock::duration> took;
    std::optional<std::pair<ChurnPhase, Clock::time_point>> current;
    const auto lap = [&](std::optional<ChurnPhase> next) {
        const auto now = Clock::now();
        if (current) took[current->first] = std::max(took[current->first], now - current->second);
        if (next) current = {*next, now};
    };
    work.churn(test::systemFiles(), 1, 1, ChurnPhase::draft, lap);
    lap(std::nullopt);

    std::mt19937 random(20241214);
    const SpatialDraftStore drafts(test::systemFiles(), test::systemIdentifiers(), work.drafts());
    const SpatialMemoryStore memories(test::systemFiles(), test::systemIdentifiers(), dir.path() / "Memories");
    const SpatialVerifyLog log(test::systemFiles(), test::systemIdentifiers(), dir.path() / "Logs" / "verify.jsonl");
    for (int kill = 0; kill < 50; ++kill) {
        SCOPED_TRACE(kill);
        // Most kills land in a draft save; every fifth in a memory's copy,
        // every fifth in a log's cut-back.
        const ChurnPhase target = kill % 5 == 1 ? ChurnPhase::memory : kill % 5 == 3 ? ChurnPhase::log : ChurnPhase::draft;
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
            took[target] * std::uniform_real_distribution<double>(0, 1.1)(random));
        const test::ChildEnd end = test::killAfter(
            [&](const std::function<void()>& began) {
                work.churn(test::systemFiles(), kill, -1, target, [&](ChurnPhase phase) {
                    if (phase == target) began();
                });
            },
            delay);
        ASSERT_TRUE(end.started && end.killed);

        const std::string draftBytes = test::readFile(work.drafts() / SpatialDraftStore::fileName);
        EXPECT_TRUE(draftBytes == encodedA || draftBytes == encodedB) << draftBytes.size() << " bytes";
        // Each write sweeps what the kill before left in its folder: at most
        // the killed write's own temporary file is there.
        for (const fs::path& folder : {work.drafts(), dir.path() / "Memories" / std::string(killRoom) / "view-1",
                                       dir.path() / "Logs"}) {
            int temporaries = 0;
            for (const std::string& name : test::namesIn(folder))
                if (TemporaryNames::isTemporary(name)) ++temporaries;
            EXPECT_LE(temporaries, 1) << folder;
        }

        for (const SpatialMemoryItem& item : memories.items(killRoom, "view-1"))
            EXPECT_TRUE(test::readFile(item.url()) == work.sourceContent) << item.id();
        EXPECT_NO_THROW(log.read());
    }
    // The bytes are those of A or B, which read back as A or B; once is
    // enough to show the store agrees.
    const auto loaded = drafts.load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(*loaded == work.draftA || *loaded == work.draftB);
}
