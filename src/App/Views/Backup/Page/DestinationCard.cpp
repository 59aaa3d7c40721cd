/*
 * Shows one backup destination as a card: its name and volume, an online pill, how full the volume
 * is, the stored totals and a note on shared volumes. The constructor builds every row once, and
 * setValues then writes each new reading into those same widgets, so a refresh creates and
 * destroys nothing. The wording, and which optional rows have something to say, come from
 * destinationCardTexts; the card turns an absent optional into a hidden row. The optional rows are
 * not hidden at construction, so setValues should run before the card is shown.
 */
#include "App/Views/Backup/Page/DestinationCard.h"

#include "App/Views/Backup/Page/DestinationCardTexts.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Backup/Shared/ToneProgressBar.h"
#include "App/Views/Components/Divider.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>


namespace pelorin {

// The formats are kept because every later setValues call passes them on to build its texts. The
// widgets are owned through their Qt parents, so the member pointers need no deletion.
DestinationCard::DestinationCard(LocaleFormats formats, QWidget* parent)
    : GlassCard(16, parent), formats_(std::move(formats)) {
    contentLayout()->setSpacing(10);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    // The symbol's size comes from the title font's height, not a fixed pixel count, so it follows
    // that text style.
    volumeSymbol_ = new SymbolView(QStringLiteral("destinationVolumeSymbol"),
                                   QFontMetrics(styledFont(TextStyle::title2)).height(), header);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    name_ = new ToneLabel(QStringLiteral("destinationName"), TextStyle::headline, StatusTone::primary, header);
    name_->setWordWrap(false);
    volume_ = new ToneLabel(QStringLiteral("destinationVolume"), TextStyle::caption, StatusTone::secondary, header);
    names->addWidget(name_);
    names->addWidget(volume_);
    pill_ = new StatusPill(false, header);
    headerRow->addWidget(volumeSymbol_);
    // Stretch 1 gives the names all spare width, which keeps the pill at its own size at the row's
    // far end.
    headerRow->addLayout(names, 1);
    headerRow->addWidget(pill_, 0, Qt::AlignVCenter);
    addContent(header);

    spaceBar_ = new ToneProgressBar(QStringLiteral("destinationSpaceBar"), StatusTone::indigo, this);
    addContent(spaceBar_);
    spaceText_ = new ToneLabel(QStringLiteral("destinationSpace"), TextStyle::caption, StatusTone::secondary, this);
    addContent(spaceText_);
    reconnect_ = new ToneLabel(QStringLiteral("destinationReconnect"), TextStyle::caption, StatusTone::secondary, this);
    addContent(reconnect_);

    addContent(new Divider(this));

    auto* totals = new QWidget(this);
    auto* totalsRow = new QHBoxLayout(totals);
    totalsRow->setContentsMargins(0, 0, 0, 0);
    items_ = new ToneLabel(QStringLiteral("destinationItems"), TextStyle::callout, StatusTone::primary, totals);
    items_->setWordWrap(false);
    // Created after items_ because it measures that label's font. It stays a local since its
    // symbol never changes after this.
    auto* photoSymbol =
        new SymbolView(QStringLiteral("destinationItemsSymbol"), QFontMetrics(items_->font()).height(), totals);
    photoSymbol->setSymbol("photo.on.rectangle", StatusTone::primary);
    stored_ = new ToneLabel(QStringLiteral("destinationStored"), TextStyle::callout, StatusTone::primary, totals);
    stored_->setWordWrap(false);
    totalsRow->addWidget(photoSymbol);
    totalsRow->addWidget(items_);
    totalsRow->addStretch(1);
    totalsRow->addWidget(stored_);
    addContent(totals);

    // The symbol and the note sit in a widget of their own, so one setVisible call hides both.
    sharesRow_ = new QWidget(this);
    auto* sharesLayout = new QHBoxLayout(sharesRow_);
    sharesLayout->setContentsMargins(0, 0, 0, 0);
    shares_ = new ToneLabel(QStringLiteral("destinationShares"), TextStyle::caption, StatusTone::secondary, sharesRow_);
    auto* sharesSymbol =
        new SymbolView(QStringLiteral("destinationSharesSymbol"), QFontMetrics(shares_->font()).height(), sharesRow_);
    sharesSymbol->setSymbol("rectangle.2.swap", StatusTone::secondary);
    // Top alignment keeps the symbol beside the first line when the note runs over several.
    sharesLayout->addWidget(sharesSymbol, 0, Qt::AlignTop);
    sharesLayout->addWidget(shares_, 1);
    addContent(sharesRow_);
}

void DestinationCard::setValues(const DestinationStatus& status,
                                const std::optional<StorageDestinationSummary>& summary,
                                const std::vector<std::string>& sharesWith) {
    const DestinationCardTexts texts = destinationCardTexts(status, summary, sharesWith, formats_);
    setObjectName(QStringLiteral("destination-") + texts.name);
    // A tinted symbol is passed no tone at all, any other the secondary one. The explicit
    // std::optional gives both branches a common type; a bare StatusTone beside std::nullopt would
    // not compile.
    volumeSymbol_->setSymbol(texts.volumeSymbol,
                             texts.volumeSymbolTinted ? std::nullopt : std::optional(StatusTone::secondary));
    name_->setText(texts.name);
    volume_->setText(texts.volumeLine);
    pill_->setOnline(status.isOnline);

    // The bar and its text depend on the same optional, so they appear and disappear together.
    // Without a space reading they keep their old values, unseen, until the next reading
    // overwrites them.
    spaceBar_->setVisible(texts.space.has_value());
    spaceText_->setVisible(texts.space.has_value());
    if (texts.space) {
        spaceBar_->setProgress(texts.space->usedBytes, texts.space->totalBytes);
        spaceBar_->setTone(texts.space->tone);
        spaceText_->setText(texts.space->text);
    }
    // Unlike the space row, missing advice also empties the label, so no earlier sentence stays in
    // the hidden widget.
    reconnect_->setVisible(texts.reconnectAdvice.has_value());
    reconnect_->setText(texts.reconnectAdvice.value_or(QString()));

    items_->setText(texts.itemCount);
    stored_->setText(texts.storedBytes);
    sharesRow_->setVisible(texts.sharesNote.has_value());
    shares_->setText(texts.sharesNote.value_or(QString()));
}

} // namespace pelorin
