// The program as a user starts it, run as a child process on an app folder
// and settings of its own.

#include "App/Model/AppSettings.h"
#include "App/Services/AppFolders.h"
#include "App/Services/InstanceLock.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Time/WallClock.h"
#include "ProgramEnvironment.h"
#include "TestSupport.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

using namespace pelorin;

namespace {

/// Long enough for a sanitizer build's start on a busy machine.
constexpr int kStartMilliseconds = 120'000;

// Runs the program in a temporary folder made anew for each test. The test process looks into the
// same folders from outside: it takes the instance lock, writes settings before a launch and
// checks what is left afterwards.
class ProgramTest : public ::testing::Test {
protected:
    // Has to name the folder the program itself derives from XDG_DATA_HOME, which
    // programEnvironment() sets to "data" under the same root. If the two drift apart, the lock
    // and socket checks look in the wrong place.
    std::filesystem::path appFolder() const { return dir.path() / "data" / "Pelorin Photos"; }

    /// The variables that place the program's home, data and settings
    /// folders in the temporary folder.
    EnvironmentLookup folders() const {
        // The lambda keeps its own copy of the root, so the lookup stays valid after this method
        // returns. Its three folders must agree with programEnvironment(), or settings written by
        // a test would not be the ones the program reads.
        const std::string root = dir.path().string();
        return [root](const char* name) -> std::optional<std::string> {
            const std::string variable = name;
            if (variable == "HOME") return root;
            if (variable == "XDG_DATA_HOME") return root + "/data";
            if (variable == "XDG_CONFIG_HOME") return root + "/config";
            return std::nullopt;
        };
    }

    /// The program with its home, data and settings folders in the
    /// temporary folder, on the offscreen platform.
    void start(QProcess& process, const QStringList& arguments = {},
               const std::optional<std::filesystem::path>& photoLibrary = std::nullopt) const {
        // The caller owns the process and passes it in, because ASSERT_TRUE needs a function that
        // returns void. A failure here ends only this helper, not the calling test.
        QProcessEnvironment environment = test::programEnvironment(dir.path());
        if (photoLibrary) {
            environment.insert(QStringLiteral("PELORIN_PHOTO_LIBRARY"), QString::fromStdString(photoLibrary->string()));
        }
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(PELORIN_PROGRAM), arguments);
        ASSERT_TRUE(process.waitForStarted(kStartMilliseconds)) << process.errorString().toStdString();
    }

    /// True once another process holds the app folder.
    bool appFolderHeld() const {
        // Finds out by trying to take the lock. A lock it does get is a temporary that is
        // destroyed at once, so asking doesn't keep the folder held. Errors other than
        // AnotherInstanceError pass through and fail the test.
        try {
            InstanceLock::acquire(test::systemFiles(), appFolder());
            return false;
        } catch (const AnotherInstanceError&) {
            return true;
        }
    }

    test::TempDir dir;
};

TEST_F(ProgramTest, ASecondCopyOnTheSameAppFolderIsRefusedWithAClearMessage) {
    // The test process itself is the first holder, and `running` must live until the launched
    // program has ended. The launch is refused with exit code 1, unlike in the next test, where a
    // running copy of the program takes the request and the second ends with 0.
    const InstanceLock running = InstanceLock::acquire(test::systemFiles(), appFolder());
    QProcess second;
    start(second);
    ASSERT_TRUE(second.waitForFinished(kStartMilliseconds));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains(AnotherInstanceError::kSentence));
}

TEST_F(ProgramTest, ASecondStartBringsTheRunningWindowToTheFrontAndEnds) {
    QProcess first;
    start(first);
    // One deadline covers both the wait for the socket and the later wait for the message.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMilliseconds);
    const auto socket = appFolder() / "instance.socket";
    while (!std::filesystem::exists(socket) && first.state() == QProcess::Running &&
           std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(50);
    }
    // The loop above can also end at the deadline, so the socket is checked again before a second
    // copy is started.
    ASSERT_TRUE(std::filesystem::exists(socket)) << first.readAllStandardError().toStdString();

    QProcess second;
    start(second);
    ASSERT_TRUE(second.waitForFinished(kStartMilliseconds));
    const std::string secondErrors = second.readAllStandardError().toStdString();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << secondErrors;
    EXPECT_EQ(second.exitCode(), 0) << secondErrors;
    EXPECT_EQ(secondErrors.find(AnotherInstanceError::kSentence), std::string::npos) << secondErrors;

    // The first heard the request and goes on running.
    QByteArray firstErrors;
    // Output can arrive in pieces, so the parts are collected and the whole is searched; a
    // sentence split over two reads is still found.
    while (!firstErrors.contains("Shown at the request of a second start.") && std::chrono::steady_clock::now() < deadline) {
        first.waitForReadyRead(100);
        firstErrors += first.readAllStandardError();
    }
    EXPECT_TRUE(firstErrors.contains("Shown at the request of a second start.")) << firstErrors.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(kStartMilliseconds));
    EXPECT_EQ(first.exitCode(), 0);
}

TEST_F(ProgramTest, StartsOffscreenAndQuitsCleanlyOnSigterm) {
    QProcess program;
    start(program);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMilliseconds);
    // Waits for the lock so that the signal reaches a program that has already taken its app
    // folder, not one that is still loading.
    while (!appFolderHeld() && program.state() == QProcess::Running &&
           std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(50);
    }
    ASSERT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
    ASSERT_TRUE(appFolderHeld());

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(kStartMilliseconds));
    const std::string errors = program.readAllStandardError().toStdString();
    // A process killed by the signal's default action would be reported as CrashExit. A normal
    // exit with code 0 shows that the program handled SIGTERM and ended by itself.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(program.exitCode(), 0) << errors;
    // Quitting let go of the app folder the normal way.
    EXPECT_FALSE(appFolderHeld());
}

/// Whether the process `pid` has `file` open.
bool holdsOpen(qint64 pid, const std::filesystem::path& file) {
    // On Linux, /proc/<pid>/fd holds one symbolic link per open descriptor, pointing at the open
    // file. The comparison is on the exact path, so `file` must be absolute and spelled as the
    // kernel reports it. A link that can't be read gives an empty path and doesn't match.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == file) return true;
    }
    return false;
}

TEST_F(ProgramTest, SigtermWhileAnOlderBackupIsBeingReadEndsTheProgramWithinTwoSeconds) {
    // An older backup whose photos are giants (nearly all holes): adopting it
    // reads each one whole to prove it, far longer than anyone waits to quit.
    const auto old = dir.path() / "Drive" / "Old Backup";
    {
        ScriptedWallClock clock;
        FixturePhotoSource library(test::systemFiles(), test::systemIdentifiers(), test::libraryID,
                                   dir.path() / "fixture", 2, 0, 0);
        library.writeLegacyBackup(old, 2, clock);
    }
    std::vector<std::filesystem::path> photos;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(old)) {
        // Keeps the photo files only: paths with a part starting with ".pelorin" or a "metadata"
        // folder are left at their real size, so that the backup can still be recognized.
        if (!entry.is_regular_file() || entry.path().string().find("/.pelorin") != std::string::npos) continue;
        if (entry.path().string().find("/metadata/") != std::string::npos) continue;
        photos.push_back(entry.path());
    }
    ASSERT_FALSE(photos.empty());
    // 2^40 bytes, or 1 TiB, for each photo; the cast matters because shifting a 32-bit int by 40
    // is undefined. Reading one to its end within the two seconds allowed would take about 550 GB
    // per second, so the program can pass only by breaking off in the middle of a file.
    constexpr std::uintmax_t kGiant = std::uintmax_t(1) << 40;
    for (const auto& photo : photos) std::filesystem::resize_file(photo, kGiant);
    // Written before the launch, so the program finds the older backup as its destination when it
    // starts.
    SettingsStore(test::systemFiles(), test::systemIdentifiers(), AppFolders::settingsFile(folders()))
        .setText(SettingKeys::destination, old.string());

    QProcess program;
    start(program);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMilliseconds);
    // An open photo is the outside sign that the reading has begun. A signal sent earlier would
    // test an ordinary quit instead.
    const auto reading = [&] {
        for (const auto& photo : photos)
            if (holdsOpen(program.processId(), photo)) return true;
        return false;
    };
    // Waiting on the process keeps its state current: one that ended is seen.
    while (!reading() && !program.waitForFinished(20) && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_TRUE(reading()) << program.readAllStandardError().toStdString();

    // Taken just before the signal, so the measured time covers the whole way from the request to
    // the end of the process.
    const auto sent = std::chrono::steady_clock::now();
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(kStartMilliseconds));
    const auto took = std::chrono::steady_clock::now() - sent;
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_LT(took, std::chrono::seconds(2)) << errors;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(program.exitCode(), 0) << errors;
    EXPECT_FALSE(appFolderHeld());
    // Nothing of the older backup was changed, and the hub kept no copy of
    // its catalog.
    for (const auto& photo : photos) EXPECT_EQ(std::filesystem::file_size(photo), kGiant);
    EXPECT_TRUE(test::namesIn(appFolder() / "Library Hub" / "staging").empty());
}

TEST_F(ProgramTest, TheSmokeTestRunsOnTheFolderLibraryAndEndsWithItsResult) {
    const struct {
        const char* name;
        int photos;
        int exitCode;
        const char* line;
        const char* result;
    } cases[] = {
        {"one photo", 1, 0, "PHOTOS_TEST verified sample 1 and its resources/sidecars", "\"passed\""},
        {"empty library", 0, 1, "PHOTOS_TEST failed: ", "\"failed\""},
    };
    // Both cases must leave a result file, the failing one too. The empty library ends with exit
    // code 1 and "failed", which shows that the smoke test doesn't pass with nothing to verify.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own folder, so neither sees the other's photos or result. The names
        // contain a space, which the argument list and the environment variable pass on unsplit.
        const auto pictures = dir.path() / c.name / "Pictures";
        std::filesystem::create_directories(pictures);
        for (int i = 0; i < c.photos; ++i) {
            QImage photo(64, 48, QImage::Format_RGB32);
            // The red value 40 * i tells the photos apart and is a valid colour up to i = 6, which
            // gives 240; a case with more than seven photos would need another formula.
            photo.fill(QColor(40 * i, 120, 200));
            ASSERT_TRUE(photo.save(QString::fromStdString((pictures / ("photo" + std::to_string(i) + ".jpg")).string()),
                                   "JPEG"));
        }
        const auto output = dir.path() / c.name / "out";

        QProcess program;
        start(program, {QStringLiteral("--photos-smoke-test"), QString::fromStdString(output.string())}, pictures);
        ASSERT_TRUE(program.waitForFinished(kStartMilliseconds));
        const std::string out = program.readAllStandardOutput().toStdString();
        const std::string errors = program.readAllStandardError().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
        EXPECT_EQ(program.exitCode(), c.exitCode) << out << errors;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        QFile result(QString::fromStdString((output / "private-result.json").string()));
        ASSERT_TRUE(result.open(QIODevice::ReadOnly));
        // The expected word includes its JSON quotes, so it matches a whole string and not part of
        // a longer one.
        EXPECT_TRUE(result.readAll().contains(c.result));
    }
    // A test launch works in an app folder of its own: the user's stays free.
    EXPECT_FALSE(std::filesystem::exists(appFolder()));
}

} // namespace
