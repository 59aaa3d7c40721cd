#pragma once
// The item viewer's trailing column: what is known of one item, in
// sections — "When", "Stored on" (native storage mode), "Place", "People",
// "Albums", "Labels", "Caption", "Text in photo", "Details" and "Files" —
// each present only when it has something to say. A file that can be
// reached has a "Show in File Manager" button.
//
// Built from values the viewer read on a worker; it reads nothing itself.
// Main thread only; the revealer must outlive it.

#include "App/Views/Library/FileRevealer.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/AssetStorageLocation.h"

#include <QScrollArea>
#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

class QVBoxLayout;

namespace pelorin {

class ItemInspector final : public QScrollArea {
    Q_OBJECT

public:
    struct Facts {
        AssetRecord item;
        /// Native storage mode: the "Stored on" section shows.
        bool native = false;
        std::vector<AssetStorageLocation> locations;
        /// Per resource of the item, in order: its reachable file, if any.
        std::vector<std::optional<std::filesystem::path>> files;
    };

    ItemInspector(FileRevealer& revealer, QWidget* parent = nullptr);

    /// Shows `facts` in place of what was shown.
    void show(const Facts& facts);
    /// The section headers shown, in order.
    QStringList sectionTitles() const;

private:
    QVBoxLayout* section(const QString& title);
    void addRow(QVBoxLayout* into, const QString& label, const QString& value);
    void addStoredOn(QVBoxLayout* into, const std::vector<AssetStorageLocation>& locations);
    void addFiles(QVBoxLayout* into, const Facts& facts);

    FileRevealer& revealer_;
    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QStringList titles_;
};

/// A wrapping grid of small capsules, one per text, in the given order.
class ChipGrid final : public QWidget {
    Q_OBJECT

public:
    explicit ChipGrid(const std::vector<std::string>& items, QWidget* parent = nullptr);
};

} // namespace pelorin
