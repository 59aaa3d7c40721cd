#pragma once
// The card of one registered destination on the Backup page: whether it is
// connected, its volume, how full that volume is, what of the library it
// stores and which other destinations draw on the same free space. It has no
// controls. Its object name is "destination-" followed by the destination's
// name, unchanged.
//
// Main thread; owned by its parent (Qt parenting). `setValues` fills the
// same child widgets each time, so the page's refresh never rebuilds it.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Components/GlassCard.h"

#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct DestinationStatus;
struct StorageDestinationSummary;
class StatusPill;
class SymbolView;
class ToneLabel;
class ToneProgressBar;

class DestinationCard : public GlassCard {
    Q_OBJECT

public:
    explicit DestinationCard(LocaleFormats formats, QWidget* parent = nullptr);

    void setValues(const DestinationStatus& status, const std::optional<StorageDestinationSummary>& summary,
                   const std::vector<std::string>& sharesWith);

    SymbolView* volumeSymbol() const { return volumeSymbol_; }
    StatusPill* pill() const { return pill_; }
    ToneProgressBar* spaceBar() const { return spaceBar_; }

private:
    LocaleFormats formats_;
    SymbolView* volumeSymbol_;
    ToneLabel* name_;
    ToneLabel* volume_;
    StatusPill* pill_;
    ToneProgressBar* spaceBar_;
    ToneLabel* spaceText_;
    ToneLabel* reconnect_;
    ToneLabel* items_;
    ToneLabel* stored_;
    QWidget* sharesRow_;
    ToneLabel* shares_;
};

} // namespace pelorin
