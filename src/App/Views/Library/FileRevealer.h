#pragma once
// Shows one file, selected, in the desktop's file manager ("Show in File
// Manager"). The desktop one asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems with the file's percent-encoded
// URI) and, when no file manager answers, opens the file's folder instead.
// No shell and no command line is ever involved. Screens take a
// FileRevealer& so tests can see what would have been shown.
//
// Main thread only. Nothing is waited for; only a desktop on which neither
// way shows the file is reported, so that the screen can say so.

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>

namespace pelorin {

class FolderOpener;

class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    /// `file` is absolute. `failed` (optional) is called, later, when
    /// nothing could show the file; never when something did.
    virtual void reveal(const std::filesystem::path& file, std::function<void()> failed) = 0;
};

class DesktopFileRevealer final : public QObject, public FileRevealer {
    Q_OBJECT

public:
    /// `folders` opens the folder when the bus call fails; it must outlive
    /// the revealer.
    explicit DesktopFileRevealer(FolderOpener& folders, QObject* parent = nullptr);
    void reveal(const std::filesystem::path& file, std::function<void()> failed) override;

    /// The "file://" URI of `file` with every byte outside the unreserved
    /// set percent-encoded ("/a b#.jpg" -> "file:///a%20b%23.jpg").
    static QString fileURI(const std::filesystem::path& file);

private:
    FolderOpener& folders_;
};

} // namespace pelorin
