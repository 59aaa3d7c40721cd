// `pelorin_screen_previews <folder>` from the command line, on the offscreen
// platform with its home, data and settings folders in a temporary folder:
// every screen in both looks at its size, and the look really applied (the
// window colour light in the light pictures and dark in the dark ones).

#include "ScreenPreviews/PreviewScreens.h"
#include "ProgramEnvironment.h"
#include "TestSupport.h"

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

using namespace pelorin;

namespace {

constexpr int kPreviewsMilliseconds = 120'000;

struct PreviewsRun {
    bool finished = false;
    int exitCode = -1;
    std::string errors;
};

PreviewsRun runScreenPreviews(const std::filesystem::path& home, const QStringList& arguments) {
    QProcess process;
    const QString root = QString::fromStdString(home.string());
    process.setProcessEnvironment(test::programEnvironment(home));
    process.setWorkingDirectory(root);
    process.start(QStringLiteral(PELORIN_SCREEN_PREVIEWS), arguments);
    PreviewsRun run;
    if (!process.waitForStarted(kPreviewsMilliseconds)) return run;
    run.finished = process.waitForFinished(kPreviewsMilliseconds);
    if (!run.finished) process.kill();
    process.waitForFinished(kPreviewsMilliseconds);
    run.exitCode = process.exitCode();
    run.errors = process.readAllStandardError().toStdString();
    return run;
}

// The colour most of the picture has: on these screens, the window's.
QColor commonestColour(const QImage& image) {
    std::map<QRgb, int> counts;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); y += 2)
        for (int x = 0; x < rgb.width(); x += 2) ++counts[rgb.pixel(x, y)];
    QRgb best = 0;
    int bestCount = -1;
    for (const auto& [colour, count] : counts)
        if (count > bestCount) {
            best = colour;
            bestCount = count;
        }
    return QColor(best);
}

} // namespace

TEST(ScreenPreviewsProgram, DrawsEveryScreenInBothLooksAtItsSize) {
    test::TempDir home;
    const std::filesystem::path out = home.path() / "previews";
    std::filesystem::create_directories(out);
    const PreviewsRun run = runScreenPreviews(home.path(), {QString::fromStdString(out.string())});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(run.exitCode, 0) << run.errors;

    for (const test::PreviewScreen& screen : test::previewScreens) {
        for (const char* look : test::previewLooks) {
            const std::string file = std::string(screen.name) + "-" + look + ".png";
            SCOPED_TRACE(file);
            const QImage image(QString::fromStdString((out / file).string()), "PNG");
            ASSERT_FALSE(image.isNull());
            // The offscreen platform draws at a device pixel ratio of 1.
            EXPECT_EQ(image.size(), QSize(screen.width, screen.height));
            const double lightness = commonestColour(image).lightnessF();
            if (std::string(look) == "light")
                EXPECT_GT(lightness, 0.5);
            else
                EXPECT_LT(lightness, 0.5);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config")) << "settings were written";
}

TEST(ScreenPreviewsProgram, AMissingFolderOrCommandLineFailsWithoutDrawing) {
    test::TempDir home;
    const struct {
        const char* what;
        QStringList arguments;
        int exitCode;
    } cases[] = {
        {"a missing folder", {QStringLiteral("missing")}, 1},
        {"no folder", {}, 2},
        {"two folders", {QStringLiteral("a"), QStringLiteral("b")}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PreviewsRun run = runScreenPreviews(home.path(), c.arguments);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_FALSE(run.errors.empty());
    }
}
