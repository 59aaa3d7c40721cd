#pragma once
// Shows one file, selected, in the desktop's file manager ("Show in File
// Manager"). The desktop one asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems with the file's percent-encoded
// URI) and, when no file manager answers, opens the file's folder instead.
// No shell and no command line is ever involved. Screens take a
// FileRevealer& so tests can see what would have been shown.
//
// Main thread only; fire-and-forget (nothing is reported).

#include <QObject>
#include <QString>

#include <filesystem>

namespace pelorin {

class FolderOpener;

class FileRevealer {
public:
    virtual ~FileRevealer() = default;
    /// `file` is absolute.
    virtual void reveal(const std::filesystem::path& file) = 0;
};

class DesktopFileRevealer final : public QObject, public FileRevealer {
    Q_OBJECT

public:
    /// `folders` opens the folder when the bus call fails; it must outlive
    /// the revealer.
    explicit DesktopFileRevealer(FolderOpener& folders, QObject* parent = nullptr);
    void reveal(const std::filesystem::path& file) override;

    /// The "file://" URI of `file` with every byte outside the unreserved
    /// set percent-encoded ("/a b#.jpg" -> "file:///a%20b%23.jpg").
    static QString fileURI(const std::filesystem::path& file);

private:
    FolderOpener& folders_;
};

} // namespace pelorin
