#pragma once
// What the first-run and setup screens reach the desktop and the photo
// library's files through, beyond the central state: handed in by whoever
// makes the screens (the main window, or a test with scripted fakes).
//
// Holds references: the picker and opener must outlive every screen made
// with it.

#include "App/Views/Setup/PhotosMetadataSetupView.h"

#include <filesystem>

namespace pelorin {

class FolderOpener;
class FolderPicker;

struct SetupServices {
    FolderPicker& folderPicker;
    FolderOpener& folderOpener;
    /// The root folder of the photo library whose access onboarding asks for:
    /// what its "Open folder" shows when access is off.
    std::filesystem::path photoLibraryFolder;
    /// Proves a photo-library database readable; the program passes
    /// `PhotosMetadataSetupView::readOnlyProbe()`.
    PhotosMetadataSetupView::DatabaseProbe probeDatabase;
};

} // namespace pelorin
