// The program as a user starts it, run as a child process on an app folder
// and settings of its own.

#include "App/Services/InstanceLock.h"
#include "TestSupport.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

using namespace pelorin;

namespace {

/// Long enough for a sanitizer build's start on a busy machine.
constexpr int kStartMilliseconds = 120'000;

class ProgramTest : public ::testing::Test {
protected:
    std::filesystem::path appFolder() const { return dir.path() / "data" / "Pelorin Photos"; }

    /// The program with its home, data and settings folders in the
    /// temporary folder, on the offscreen platform.
    void start(QProcess& process, const QStringList& arguments = {}) const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString root = QString::fromStdString(dir.path().string());
        environment.insert(QStringLiteral("HOME"), root);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(PELORIN_PROGRAM), arguments);
        ASSERT_TRUE(process.waitForStarted(kStartMilliseconds)) << process.errorString().toStdString();
    }

    /// True once another process holds the app folder.
    bool appFolderHeld() const {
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
    const InstanceLock running = InstanceLock::acquire(test::systemFiles(), appFolder());
    QProcess second;
    start(second);
    ASSERT_TRUE(second.waitForFinished(kStartMilliseconds));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(second.readAllStandardError().contains(AnotherInstanceError::kSentence));
}

TEST_F(ProgramTest, StartsOffscreenAndQuitsCleanlyOnSigterm) {
    QProcess program;
    start(program);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMilliseconds);
    while (!appFolderHeld() && program.state() == QProcess::Running &&
           std::chrono::steady_clock::now() < deadline) {
        QThread::msleep(50);
    }
    ASSERT_EQ(program.state(), QProcess::Running) << program.readAllStandardError().toStdString();
    ASSERT_TRUE(appFolderHeld());

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(kStartMilliseconds));
    const std::string errors = program.readAllStandardError().toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << errors;
    EXPECT_EQ(program.exitCode(), 0) << errors;
    // Quitting let go of the app folder the normal way.
    EXPECT_FALSE(appFolderHeld());
}

} // namespace
