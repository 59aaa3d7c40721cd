/*
 * Pins down an event log that keeps one JSON object per line: how it is created, read, repaired
 * after a torn write and cut back when an append would take it past its size limit. Tests put raw
 * bytes in the file, append through the log, and compare the whole file or the events read back.
 * One line is spelled out in full to fix the format; elsewhere the expected bytes come from the
 * log's own line function.
 */
#include "PelorinCore/Spatial/SpatialVerifyLog.h"

#include "PelorinCore/Foundation/Error.h"
#include "Platform/Files/FileSystemError.h"
#include "FaultInjectingFileSystem.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace pelorin;
namespace fs = std::filesystem;

class SpatialVerifyLogTest : public ::testing::Test {
protected:
    // Each n gives its own second and stage, so events can be told apart. The letter d needs no
    // JSON escaping, so each detail byte adds exactly one byte to the line; the size tests depend
    // on that.
    SpatialVerifyEvent event(int n, std::size_t detailBytes = 10) {
        return {test::at("2024-05-06T07:08:09Z").adding(n), "ROOM", "stage-" + std::to_string(n),
                std::string(detailBytes, 'd')};
    }
    void writeLog(const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string contents() { return test::readFile(file); }

    // The path is built from the folder and the log from the path, so these three have to keep
    // their order.
    test::TempDir dir;
    fs::path file = dir.path() / "logs" / "deep" / "verify.jsonl";
    SpatialVerifyLog log{test::systemFiles(), test::systemIdentifiers(), file};
};

TEST_F(SpatialVerifyLogTest, TheFirstAppendMakesTheFolderAndOneLine) {
    EXPECT_TRUE(log.read().empty());
    SpatialVerifyEvent first = event(0);
    first.at = first.at.adding(0.75); // fractions are not kept
    log.append(first);
    // Keys are in alphabetical order. The 0.75 second is dropped, not rounded, or the time would
    // end in 10Z.
    EXPECT_EQ(contents(),
              "{\"at\":\"2024-05-06T07:08:09Z\",\"detail\":\"dddddddddd\",\"roomID\":\"ROOM\",\"stage\":\"stage-0\"}\n");
    log.append(event(1));
    EXPECT_EQ(log.read(), (std::vector{event(0), event(1)}));
    EXPECT_EQ(test::namesIn(file.parent_path()), (std::vector<std::string>{"verify.jsonl"}));
}

TEST_F(SpatialVerifyLogTest, ReadingSkipsBlankLinesButNotBadOnes) {
    const std::string one = SpatialVerifyLog::line(event(1));
    const std::string two = SpatialVerifyLog::line(event(2));
    // A line already ends in its own line feed, so these extra ones make blank lines at the start,
    // in the middle and at the end.
    writeLog("\n" + one + "\n\n" + two + "\n");
    EXPECT_EQ(log.read(), (std::vector{event(1), event(2)}));
    // A bad line that ends in a line feed is complete, so it fails the whole read instead of
    // passing for a torn end.
    writeLog(one + "not json\n" + two);
    EXPECT_THROW(log.read(), DecodingError);
    writeLog(one + "{\"at\":\"yesterday\",\"roomID\":\"R\",\"stage\":\"s\",\"detail\":\"d\"}\n");
    EXPECT_THROW(log.read(), DecodingError);
    writeLog(one + "{\"at\":\"2024-05-06T07:08:09Z\",\"roomID\":\"R\",\"stage\":\"s\"}\n");
    EXPECT_THROW(log.read(), DecodingError);
}

TEST_F(SpatialVerifyLogTest, ATornLastLineIsIgnoredAndCutOffByTheNextAppend) {
    const std::string one = SpatialVerifyLog::line(event(1));
    const std::string torn = SpatialVerifyLog::line(event(2)).substr(0, 20);
    writeLog(one + torn);
    EXPECT_EQ(log.read(), std::vector{event(1)});
    log.append(event(3));
    // Without the cut, event 3 would be glued to the fragment and form a complete line that no
    // longer parses.
    EXPECT_EQ(contents(), one + SpatialVerifyLog::line(event(3)));
    // A log that is nothing but a torn piece.
    writeLog(torn);
    EXPECT_TRUE(log.read().empty());
    log.append(event(4));
    EXPECT_EQ(log.read(), std::vector{event(4)});
}

TEST_F(SpatialVerifyLogTest, CutsBackToTheLastHalfFromALineBoundary) {
    // 262,000 bytes of 1,000-byte lines, then a 200-byte line.
    std::string lines;
    for (int i = 0; lines.size() < 262'000; ++i) {
        // The empty-detail line is measured with the same i, because the stage gets longer as i
        // gains digits.
        const std::string line = SpatialVerifyLog::line(event(i, 1000 - SpatialVerifyLog::line(event(i, 0)).size()));
        ASSERT_EQ(line.size(), 1000u);
        lines += line;
    }
    writeLog(lines);
    const SpatialVerifyEvent last = event(9999, 200 - SpatialVerifyLog::line(event(9999, 0)).size());
    log.append(last);
    // The tail starts at byte 262,000 − 131,072 = 130,928, inside the line that ends at 131,000.
    // Dropping that partial line leaves 131 whole lines, and the new one brings the file to
    // 131,200 bytes.
    const std::string tail = lines.substr(lines.size() - 131'072);
    EXPECT_TRUE(contents() == tail.substr(tail.find('\n') + 1) + SpatialVerifyLog::line(last));
    EXPECT_EQ(log.read().back(), last);
}

TEST_F(SpatialVerifyLogTest, CutBackEdgeCases) {
    const SpatialVerifyEvent small = event(1, 1);
    const std::string smallLine = SpatialVerifyLog::line(small);
    struct Case {
        const char* name;
        std::string log;
        std::string kept;
    };
    // A last line longer than the kept half: its own line feed is the first
    // one in the kept bytes, so nothing of the old log stays.
    const std::string longLine = std::string(200'000, 'x') + std::string(131'071, 'y') + "\n";
    // The same with its line feed torn off: the torn piece goes first, and
    // what is left is small enough to keep whole.
    const std::string tornTail = std::string(200'000, 'x') + "\n" + std::string(131'072, 'y');
    // Lines of 64 bytes: the kept half starts at a line, and that whole line
    // is dropped all the same.
    std::string aligned;
    // 131,072 is 2,048 × 64, so the kept half begins exactly on a line. Skipping to the first line
    // feed drops that line and leaves 2,047 lines, 131,008 bytes.
    const std::string line64 = std::string(63, 'z') + "\n";
    while (aligned.size() + smallLine.size() <= SpatialVerifyLog::maxBytes) aligned += line64;
    // These old logs are not JSON, since an append looks at line feeds and sizes without parsing.
    // In the torn case 131,072 bytes go first, and the remaining 200,001 plus the small line fit
    // the limit.
    const Case cases[] = {
        {"a last line longer than the kept half", longLine, ""},
        {"a torn last piece", tornTail, std::string(200'000, 'x') + "\n"},
        {"kept half starting at a line", aligned, aligned.substr(aligned.size() - 131'072 + 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeLog(c.log);
        log.append(small);
        EXPECT_TRUE(contents() == c.kept + smallLine); // too long to print
    }
}

TEST_F(SpatialVerifyLogTest, AnAppendIsOneWriteAndFailuresArePassedOn) {
    test::FaultInjectingFileSystem files(test::systemFiles());
    SpatialVerifyLog faulty(files, test::systemIdentifiers(), file);
    // The first append creates the file, so it is made before the counts are reset.
    faulty.append(event(1));
    files.resetCounts();
    faulty.append(event(2));
    EXPECT_EQ(files.callCount(test::FaultInjectingFileSystem::Call::write), 1);
    files.failCall(test::FaultInjectingFileSystem::Call::write, 1, ENOSPC);
    EXPECT_THROW(faulty.append(event(3)), FileSystemError);
    // Read through the plain file system: the failed append has left the two earlier events
    // intact.
    EXPECT_EQ(log.read(), (std::vector{event(1), event(2)}));
}
