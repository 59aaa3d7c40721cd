#pragma once
// Asks the user for one folder. Screens take a FolderPicker& so tests can
// script the answer; the program passes a DialogFolderPicker.
//
// Main thread only: the dialog is modal and the call blocks until it closes.

#include <QString>

#include <filesystem>
#include <optional>

class QWidget;

namespace pelorin {

class FolderPicker {
public:
    virtual ~FolderPicker() = default;

    /// `prompt` is the confirm button's text, `message` the line shown at
    /// the top of the dialog. The chosen folder (absolute), or nothing when
    /// the user closes the dialog any other way than confirming.
    virtual std::optional<std::filesystem::path> chooseFolder(const QString& prompt, const QString& message) = 0;
};

/// The real picker: a modal folder dialog (folders only, one of them, new
/// folders can be made from it).
class DialogFolderPicker final : public FolderPicker {
public:
    /// `parent` (may be null) is the window the dialog is modal over; it
    /// must outlive the picker.
    explicit DialogFolderPicker(QWidget* parent = nullptr) : parent_(parent) {}
    /// The window made after the picker; it must outlive the picker's use.
    void setParent(QWidget* parent) { parent_ = parent; }

    std::optional<std::filesystem::path> chooseFolder(const QString& prompt, const QString& message) override;

    /// The dialog's object name, by which tests find it.
    static constexpr const char* kDialogName = "folderPickerDialog";

private:
    QWidget* parent_;
};

} // namespace pelorin
