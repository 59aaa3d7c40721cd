#pragma once
// Shows a folder to the user in the desktop's file manager. On this platform
// it stands in for the system settings panes: where access is a matter of
// file permissions, the honest help is the folder itself. Screens take a
// FolderOpener& so tests can see what would have been opened; the program
// passes a DesktopFolderOpener.
//
// Main thread only.

#include <filesystem>

namespace pelorin {

class FolderOpener {
public:
    virtual ~FolderOpener() = default;

    /// Asks the desktop to show `folder` (absolute). False when the desktop
    /// has nothing to show it with; a settings link that cannot be opened
    /// shows nothing, so most screens ignore it.
    virtual bool openFolder(const std::filesystem::path& folder) = 0;
};

/// The real opener: the desktop's handler for the folder's file URL.
class DesktopFolderOpener final : public FolderOpener {
public:
    bool openFolder(const std::filesystem::path& folder) override;
};

} // namespace pelorin
