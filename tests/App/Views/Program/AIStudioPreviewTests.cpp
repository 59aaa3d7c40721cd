// "--ai-studio-preview <path>" from the command line: the program draws the
// AI screen into a PNG and ends, on the offscreen platform, with its home,
// data and settings folders in a temporary folder.

#include "ProgramEnvironment.h"
#include "TestSupport.h"

#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

using namespace pelorin;

namespace {

// Upper limit for each wait on the child process: its start, its own end, and its end after
// SIGTERM.
constexpr int kRunMilliseconds = 120'000;
/// Far longer than a preview takes: a launch still running then was not
/// ended by the preview.
constexpr int kStillRunningMilliseconds = 4'000;

class AIStudioPreviewProgram : public ::testing::Test {
protected:
    // `finished` is true only if the program ended by itself within the wait; the exit code means
    // something only then.
    struct Outcome {
        bool finished = false;
        int exitCode = -1;
        std::string errors;
    };

    // Launches the program, waits, and stops it if it is still running, so no child outlives the
    // call.
    Outcome run(const QStringList& arguments, int waitMilliseconds = kRunMilliseconds) {
        QProcess process;
        const QString root = QString::fromStdString(dir.path().string());
        const QProcessEnvironment environment = test::programEnvironment(dir.path());
        process.setProcessEnvironment(environment);
        // Relative picture paths on the command line land in the temporary folder, where
        // pictureSize() looks for the same names.
        process.setWorkingDirectory(root);
        process.start(QStringLiteral(PELORIN_PROGRAM), arguments);
        EXPECT_TRUE(process.waitForStarted(kRunMilliseconds));
        Outcome outcome;
        outcome.finished = process.waitForFinished(waitMilliseconds);
        if (!outcome.finished) {
            ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
            // The result of this second wait is not stored: `finished` stays false for a program
            // that had to be stopped.
            process.waitForFinished(kRunMilliseconds);
        }
        outcome.exitCode = process.exitCode();
        outcome.errors = process.readAllStandardError().toStdString();
        return outcome;
    }

    // Naming the format lets a picture be read whatever its file is called. A missing or
    // unreadable file gives an empty size, which can't match the expected one.
    QSize pictureSize(const char* name) const {
        const QImage image(QString::fromStdString((dir.path() / name).string()), "PNG");
        return image.size();
    }

    test::TempDir dir;
};

TEST_F(AIStudioPreviewProgram, WritesTheScreenAndEndsWithoutTouchingTheUsersSettings) {
    const Outcome outcome = run({QStringLiteral("--ai-studio-preview"), QStringLiteral("out.png")});
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
    EXPECT_EQ(pictureSize("out.png"), QSize(1040, 760));
    // The environment only names this folder and doesn't create it, so its existence would mean
    // that the launch wrote there.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config")) << "settings were written";
}

TEST_F(AIStudioPreviewProgram, CommandLineCases) {
    // Text in place of a picture: the size check can pass only once the file has been overwritten.
    std::ofstream(dir.path() / "existing.png") << "not a picture";
    struct Case {
        const char* what;
        QStringList arguments;
        // False means that the program must still be running after the short wait; its exit code
        // is then not compared.
        bool ends;
        int exitCode;
        const char* picture;  ///< the file that must hold the PNG, if any
    };
    const std::vector<Case> cases{
        {"an existing file is replaced", {"--ai-studio-preview", "existing.png"}, true, 0, "existing.png"},
        // Only the first flag counts; what follows it is the path.
        {"the flag twice", {"--ai-studio-preview", "--ai-studio-preview", "second.png"}, true, 0,
         "--ai-studio-preview"},
        {"a missing folder", {"--ai-studio-preview", "missing/out.png"}, true, 1, nullptr},
        {"the flag last", {"--metadata-setup-preview", "--ai-studio-preview"}, false, 0, nullptr},
        {"the setup preview alone", {"--metadata-setup-preview"}, false, 0, nullptr},
    };
    // The cases share one folder, so each writes under a different name. With the flag last there
    // is no path after it, and the launch is expected to stay open just like the setup preview
    // alone.
    for (const Case& c : cases) {
        const Outcome outcome = run(c.arguments, c.ends ? kRunMilliseconds : kStillRunningMilliseconds);
        EXPECT_EQ(outcome.finished, c.ends) << c.what;
        if (c.ends) {
            EXPECT_EQ(outcome.exitCode, c.exitCode) << c.what << ": " << outcome.errors;
        }
        if (c.picture) {
            EXPECT_EQ(pictureSize(c.picture), QSize(1040, 760)) << c.what;
        }
        if (c.exitCode == 1) {
            EXPECT_NE(outcome.errors.find("PRIVATE_PREVIEW_FAIL: "), std::string::npos) << c.what << outcome.errors;
        }
    }
    // In the doubled case the second flag was taken as the path, so the real file name must be
    // left unused. The failed case must not have created its folder either.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "second.png"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

} // namespace
