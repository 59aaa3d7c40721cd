// pelorin_screen_previews <folder>: draws the main screens into PNG files in
// <folder>, each in the light and the dark look, for a person to look at. Each
// screen runs over an environment of its own on temporary folders with the
// model tests' fake services, the way the screen tests build it, so nothing
// of the user's is read or written. Runs on the offscreen platform unless
// QT_QPA_PLATFORM names another. Exits 0 when every file was written, 1
// after a line on standard error otherwise, 2 on a wrong command line.

#include "PreviewScreens.h"
#include "ScreenPalettes.h"
#include "ViewTestSupport.h"

#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Components/ScreenPreview.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Views/Settings/SettingsView.h"
#include "App/Views/Shell/AIStudioScreen.h"

#include <QApplication>
#include <QFile>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace pelorin;

// One screen and everything it reads, kept alive while it is drawn.
struct PreviewedScreen {
    test::ViewApp app;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<ScreenPreview> preview;
};

// The setup screens' services with a probe that finds every database
// readable.
SetupServices previewServices(test::ViewApp& app) {
    return SetupServices{app.picker, app.opener, app.app.home / "Pictures", [](const std::filesystem::path&) {}};
}

QWidget* makePreviewContent(std::string_view name, PreviewedScreen& screen) {
    test::ViewApp& app = screen.app;
    if (name == "ai-studio") {
        // As the preview flag draws it: over a central state never started.
        screen.model = app.app.makeModel();
        return makeAIStudioScreen(*screen.model, nullptr);
    }
    if (name == "onboarding") {
        screen.model = app.app.makeModel();
        return new OnboardingView(*screen.model, previewServices(app));
    }
    if (name == "settings-native" || name == "settings-folder-copy") {
        screen.model = name == "settings-native" ? app.nativeModel() : app.folderCopyModel();
        return new SettingsView(*screen.model, previewServices(app));
    }
    if (name == "backup-page") {
        test::addLibraryItem(app.app.photos, "BEACH-1", 1'673'308'800.0, photos::MediaType::image, 3'000'000);
        test::addLibraryItem(app.app.photos, "BEACH-2", 1'673'395'200.0, photos::MediaType::image, 2'000'000);
        test::addLibraryItem(app.app.photos, "BEACH-3", 1'673'481'600.0, photos::MediaType::video, 40'000'000);
        screen.model = app.nativeModel();
        return new BackupPage(*screen.model, app.picker, LocaleFormats("en_US", "UTC"));
    }
    if (name == "how-backup-works") return new HowBackupWorksView(30, true);
    throw std::logic_error("no screen named " + std::string(name));
}

void writePreview(const test::PreviewScreen& entry, const std::filesystem::path& file) {
    PreviewedScreen screen;
    QWidget* content = makePreviewContent(entry.name, screen);
    screen.preview = std::make_unique<ScreenPreview>(content, QSize(entry.width, entry.height),
                                                     QStringLiteral("Pelorin Photos"));
    const QByteArray png = screen.preview->grabPNG();
    QFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(png) != png.size())
        throw std::runtime_error("couldn't write " + file.string() + ": " + out.errorString().toStdString());
    // The screen goes before the model it shows.
    screen.preview.reset();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argc > 0 ? argv[0] : "pelorin_screen_previews");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const std::filesystem::path folder = argv[1];
    try {
        if (!std::filesystem::is_directory(folder)) throw std::runtime_error("no folder at " + folder.string());
        for (const char* look : test::previewLooks) {
            QApplication::setPalette(std::string_view(look) == "dark" ? test::darkPalette() : test::lightPalette());
            for (const test::PreviewScreen& entry : test::previewScreens) {
                const std::filesystem::path file = folder / (std::string(entry.name) + "-" + look + ".png");
                writePreview(entry, file);
                std::printf("%s\n", file.c_str());
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelorin_screen_previews: %s\n", error.what());
        return 1;
    }
    return 0;
}
