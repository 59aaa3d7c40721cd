#pragma once
// The Backup page's card about adopting an older folder backup in place:
// while it runs, a bar and the count of items checked; after success, how
// many items and phones the library took over and what was left out; after
// a failure, a title that says so and the failure sentence in red. No
// controls.
//
// Main thread; owned by its parent (Qt parenting). `setState` fills the same
// children each time.

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Components/GlassCard.h"

namespace pelorin {

class ToneLabel;
class ToneProgressBar;

class LegacyAdoptionCard : public GlassCard {
    Q_OBJECT

public:
    explicit LegacyAdoptionCard(LocaleFormats formats, QWidget* parent = nullptr);

    void setState(const NativeStorageController::LegacyImportState& state);

private:
    LocaleFormats formats_;
    ToneLabel* title_;
    ToneProgressBar* bar_;
    ToneLabel* body_;
    ToneLabel* skipped_;
};

} // namespace pelorin
