#pragma once
// One line under the disk card and in the New Backup sheet that tells where
// the photo library seems to keep its originals, from the controller's last
// estimate: a symbol and a wrapping caption in the estimate's tone, the
// checking line while an estimate is being made, nothing (and no room)
// without either.
//
// Main thread; owned by its parent (Qt parenting). `setState` reuses the
// line's two children.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "PelorinCore/Records/PhotosStorageAssessment.h"

#include <QWidget>

#include <filesystem>
#include <optional>

namespace pelorin {

class SymbolView;
class ToneLabel;

class PhotosAssessmentLine : public QWidget {
    Q_OBJECT

public:
    explicit PhotosAssessmentLine(LocaleFormats formats, QWidget* parent = nullptr);

    /// `libraryFolder` is where the originals are read from (empty: not known).
    void setState(const std::optional<PhotosStorageAssessment>& assessment, bool checking,
                  const std::filesystem::path& libraryFolder);

    SymbolView* symbolView() const { return symbol_; }
    ToneLabel* textLabel() const { return text_; }

private:
    LocaleFormats formats_;
    SymbolView* symbol_;
    ToneLabel* text_;
};

} // namespace pelorin
