#pragma once
// The screens `pelorin_screen_previews` draws, each at the size it is drawn
// at, and the two looks it draws them in. The program writes
// "<name>-light.png" and "<name>-dark.png" for every screen.

#include "App/Program/AIStudioPreview.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"

#include <array>

namespace pelorin::test {

struct PreviewScreen {
    const char* name;
    int width;
    int height;
};

inline constexpr std::array<PreviewScreen, 6> previewScreens{{
    {"ai-studio", AIStudioPreview::width, AIStudioPreview::height},
    {"onboarding", 900, 760},
    {"settings-native", 760, 900},
    {"settings-folder-copy", 760, 900},
    {"backup-page", 1000, 900},
    {"how-backup-works", HowBackupWorksView::kWidth, HowBackupWorksView::kHeight},
}};

inline constexpr std::array<const char*, 2> previewLooks{{"light", "dark"}};

} // namespace pelorin::test
