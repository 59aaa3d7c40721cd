/*
 * Renders the AI screen to a PNG file: outputIndex finds where the arguments name the file, and
 * run builds the model and the screen, grabs the picture, writes it, and turns an exception into a
 * message on stderr and status 1.
 */
#include "AIStudioPreview.h"

#include "App/Model/AppLaunch.h"
#include "App/Model/AppModel.h"
#include "App/Views/Components/ScreenPreview.h"
#include "App/Views/Shell/AIStudioScreen.h"
#include "Platform/Files/FileWrites.h"

#include <QWidget>

#include <cstdio>
#include <exception>
#include <filesystem>

namespace pelorin::AIStudioPreview {

// The search starts at 1 because argument 0 is conventionally the program's name. With program,
// flag, out.png the flag is at 1 and the result is 2; a flag in last place has no path after it
// and gives nullopt.
std::optional<size_t> outputIndex(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] != LaunchArguments::aiStudioPreview) continue;
        if (i + 1 == arguments.size()) return std::nullopt;
        return i + 1;
    }
    return std::nullopt;
}

int run(const AppEnvironment& environment, const std::string& output) {
    try {
        AppModel model(environment);
        ScreenPreview preview(makeAIStudioScreen(model, nullptr), QSize(width, height),
                              QStringLiteral("Pelorin Photos"));
        const QByteArray png = preview.grabPNG();
        // A relative path is taken from the working folder.
        const std::filesystem::path path = std::filesystem::absolute(output);
        // The absolute path gives even a bare name such as out.png a parent folder to open. The
        // descriptor must stay open until the write below is done, since that works through
        // folder.get().
        const FileDescriptor folder = environment.files.openFolder(path.parent_path());
        replaceFileAtomically(environment.files, environment.identifiers, folder.get(), path.filename().string(),
                              std::span(reinterpret_cast<const uint8_t*>(png.constData()),
                                        static_cast<size_t>(png.size())),
                              0644);
        model.localAI().shutdown();
        preview.window().close();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s%s\n", failurePrefix, error.what());
        std::fflush(stderr);
        return 1;
    }
}

} // namespace pelorin::AIStudioPreview
