/*
 * Shows everything known about one library item in a narrow scrolling column of titled sections.
 * Each call to show discards the previous content, then adds sections from top to bottom;
 * section() makes the header and returns the layout that the caller fills. Small helpers build
 * labels that either wrap or shorten to the column's width, so that no text can force the column
 * wider. The members content_ and column_ refer to the content being built, and must be replaced
 * before any section is added. File rows also hand a click to the revealer and show a message if
 * it reports failure.
 */
#include "App/Views/Library/ItemInspector.h"

#include "App/Model/ScreenWording.h"
#include "App/Views/Backup/Shared/DestinationNaming.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Components/Fmt.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Library/LibraryTexts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace pelorin {

namespace {

/// One line that gives way to "…" when the column is narrower than its text,
/// the whole text in its tooltip. It asks for no width of its own, so a long
/// name never widens the column.
class ElidedLabel final : public QLabel {
public:
    // The full text is kept apart because the label's own text is overwritten with the shortened
    // one. A later setText from outside would therefore last only until the next resize.
    ElidedLabel(const QString& text, QWidget* parent, Qt::TextElideMode mode = Qt::ElideRight)
        : QLabel(text, parent), full_(text), mode_(mode) {
        // A name with angle brackets in it appears in the label as written, not as markup.
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // Shortens from the full text each time, so widening the column brings back what was cut.
        // This runs on resize only, so a caller should set the font before the label is laid out.
        const QString shown = fontMetrics().elidedText(full_, mode_, contentsRect().width());
        setText(shown);
        setToolTip(shown == full_ ? QString() : full_);
    }

private:
    QString full_;
    Qt::TextElideMode mode_;
};

/// Wraps at the column's width instead of asking for its text's.
QLabel* wrapping(QLabel* label) {
    label->setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The new policy replaces the one that word wrap had adjusted, so height-for-width must be
    // switched on again. Without it the layout would not ask how tall the text is at the real
    // width, and lines could be cut off.
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

// Restyles the given label and returns it, so that it can be nested in an addWidget call. The
// colour is a palette role and follows the theme; the scale applies to the label's current size,
// so 10 points become 9 by default.
QLabel* secondary(QLabel* label, double scale = 0.9) {
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    return label;
}

// For sentences: the label wraps, where the overload above leaves the label's own way of fitting
// as it is.
QLabel* secondary(const QString& text, QWidget* parent, double scale = 0.9) {
    return secondary(wrapping(new QLabel(text, parent)), scale);
}

// An icon followed by one line of text that shortens when space runs out. The default colour is an
// invalid QColor, which leaves the palette's text colour in place.
QWidget* symbolText(const QString& symbol, const QString& text, QWidget* parent, const QColor& colour = {}) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(5);
    auto* icon = new QLabel(row);
    icon->setPixmap(SymbolIcons::icon(symbol).pixmap(14, 14));
    auto* label = new ElidedLabel(text, row);
    if (colour.isValid()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, colour);
        label->setPalette(palette);
    }
    layout->addWidget(icon);
    // The label asks for no width of its own, so the stretch hands it everything the icon leaves.
    layout->addWidget(label, 1);
    return row;
}

} // namespace

ChipGrid::ChipGrid(const std::vector<std::string>& items, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chipGrid"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    // Three chips a line, in columns of equal share: a long name gives way
    // to "…" rather than widening the column.
    constexpr int kColumns = 3;
    // Set for all three columns even when there are fewer chips, so a single chip takes about a
    // third of the line instead of all of it.
    for (int column = 0; column < kColumns; ++column) grid->setColumnStretch(column, 1);
    int at = 0;
    for (const std::string& item : items) {
        auto* chip = new ElidedLabel(QString::fromStdString(item), this);
        chip->setObjectName(QStringLiteral("chip"));
        chip->setAlignment(Qt::AlignCenter);
        chip->setContentsMargins(8, 4, 8, 4);
        chip->setStyleSheet(QStringLiteral("QLabel#chip { border-radius: 10px;"
                                           " background: rgba(128, 128, 128, 0.18); }"));
        grid->addWidget(chip, at / kColumns, at % kColumns);
        ++at;
    }
}

ItemInspector::ItemInspector(FileRevealer& revealer, QWidget* parent) : QScrollArea(parent), revealer_(revealer) {
    setObjectName(QStringLiteral("itemInspector"));
    // The content takes the width of the viewport, which is what makes the labels inside wrap or
    // shorten.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setMinimumWidth(260);
    setMaximumWidth(380);
    // Everything wraps or gives way to "…" at the column's width; nothing
    // hides behind a sideways scroll.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Empty content, so that content_ and column_ are valid before the first item is shown.
    content_ = new QWidget(this);
    column_ = new QVBoxLayout(content_);
    setWidget(content_);
}

QStringList ItemInspector::sectionTitles() const { return titles_; }

// Adds the header at once and records its title, so call it only when there is something to put
// below. The order of calls is the order on screen and in sectionTitles(). The returned layout
// belongs to the column.
QVBoxLayout* ItemInspector::section(const QString& title) {
    titles_ << title;
    auto* header = new QLabel(title, content_);
    header->setObjectName(QStringLiteral("inspectorSection"));
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    column_->addSpacing(8);
    column_->addWidget(header);
    auto* body = new QVBoxLayout();
    body->setSpacing(4);
    column_->addLayout(body);
    return body;
}

void ItemInspector::addRow(QVBoxLayout* into, const QString& label, const QString& value) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(label, content_));
    // The label keeps its natural width and the value shortens in what is left, aligned to the
    // right edge.
    auto* shown = new ElidedLabel(value, content_);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(shown, 1);
    into->addLayout(row);
}

// Sections whose data is absent are left out entirely, header included; "When", "Details" and
// "Files" appear for every item. The facts are only read during the call, so anything needed
// later, such as a file path, has to be copied.
void ItemInspector::show(const Facts& facts) {
    // Everything shown before goes; the column is built anew.
    titles_.clear();
    content_ = new QWidget(this);
    column_ = new QVBoxLayout(content_);
    // The scroll area deletes its previous widget here, and with it each label and button of the
    // item shown before. A revealer's answer can still arrive after that.
    setWidget(content_);
    const AssetRecord& item = facts.item;

    QVBoxLayout* when = section(QStringLiteral("When"));
    addRow(when, QStringLiteral("Taken"),
           item.creationDate ? LibraryTexts::dateTime(*item.creationDate, LibraryTexts::DateStyle::long_)
                             : QStringLiteral("Unknown"));
    if (item.timeZoneIdentifier)
        addRow(when, QStringLiteral("Time zone"), QString::fromStdString(*item.timeZoneIdentifier));

    // In native mode the section appears even without locations, because addStoredOn then says
    // that there is no backup yet.
    if (facts.native) addStoredOn(section(QStringLiteral("Stored on")), facts.locations);

    // Either fact is enough for the section, and each adds its own line.
    if (item.placeName || item.location) {
        QVBoxLayout* place = section(QStringLiteral("Place"));
        if (item.placeName)
            place->addWidget(
                symbolText(QStringLiteral("mappin.and.ellipse"), QString::fromStdString(*item.placeName), content_));
        if (item.location) addRow(place, QStringLiteral("Coordinates"), LibraryTexts::coordinates(*item.location));
    }
    // Pointers avoid copying the lists. An empty list is skipped before section() is called, so it
    // leaves no bare header.
    const std::pair<const char*, const std::vector<std::string>*> chips[] = {
        {"People", &item.people}, {"Albums", &item.albums}, {"Labels", &item.labels}};
    for (const auto& [title, list] : chips)
        if (!list->empty()) section(QString::fromLatin1(title))->addWidget(new ChipGrid(*list, content_));
    if (item.aiCaption) {
        auto* text = wrapping(new QLabel(QString::fromStdString(*item.aiCaption), content_));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        section(QStringLiteral("Caption"))->addWidget(text);
    }
    if (item.ocrText) {
        auto* text = wrapping(new QLabel(QString::fromStdString(*item.ocrText), content_));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        section(QStringLiteral("Text in photo"))->addWidget(text);
    }

    QVBoxLayout* details = section(QStringLiteral("Details"));
    addRow(details, QStringLiteral("Type"), LibraryTexts::kindText(item.kind));
    // A width of zero or less counts as unknown and gives no row.
    if (item.pixelWidth > 0)
        addRow(details, QStringLiteral("Dimensions"),
               QStringLiteral("%1 \u00d7 %2").arg(item.pixelWidth).arg(item.pixelHeight));
    if (item.duration) addRow(details, QStringLiteral("Duration"), Fmt::duration(*item.duration));
    if (item.isFavorite)
        details->addWidget(symbolText(QStringLiteral("heart.fill"), QStringLiteral("Favorite"), content_,
                                      QColor(255, 45, 85)));

    addFiles(section(QStringLiteral("Files")), facts);
    // Keeps the sections at the top when they are shorter than the viewport.
    column_->addStretch(1);
}

// One block per location: the drive with its online state, then the backup's name, file count and
// size, then any marks.
void ItemInspector::addStoredOn(QVBoxLayout* into, const std::vector<AssetStorageLocation>& locations) {
    if (locations.empty()) {
        // A scale of 1.0 keeps this at full size, since it is the section's only content.
        into->addWidget(secondary(QStringLiteral("Not backed up to any destination yet."), content_, 1.0));
        return;
    }
    const LocaleFormats formats = LocaleFormats::user();
    for (const AssetStorageLocation& location : locations) {
        auto* block = new QWidget(content_);
        block->setObjectName(QStringLiteral("storedOn"));
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(3);
        auto* top = new QHBoxLayout();
        const QString drive = QString::fromStdString(location.name);
        top->addWidget(symbolText(location.isOnline ? QStringLiteral("externaldrive.fill")
                                                    : QStringLiteral("externaldrive.badge.xmark"),
                                  drive, block),
                       1);
        top->addWidget(new StatusPill(location.isOnline, block));
        lines->addLayout(top);
        // The backup is named after the drive as it was called then.
        lines->addWidget(secondary(withDestinationName(QString::fromStdString(location.chunkName), drive) +
                                       QStringLiteral(" \u00b7 ") +
                                       LibraryTexts::counted(location.resourceCount, "file", "files") +
                                       QStringLiteral(" \u00b7 ") + formats.bytes(location.bytes),
                                   block));
        // The two marks are independent: a location can show both, one or neither.
        auto* marks = new QHBoxLayout();
        marks->setSpacing(10);
        // The date needs backedUpAt; when that is missing the mark still appears and reads
        // "SHA-256 verified when copied".
        if (location.verifiedAtBackup)
            marks->addWidget(symbolText(
                QStringLiteral("checkmark.seal"),
                QStringLiteral("SHA-256 verified ") +
                    (location.backedUpAt
                         ? LibraryTexts::dateTime(*location.backedUpAt, LibraryTexts::DateStyle::abbreviated)
                         : QStringLiteral("when copied")),
                block));
        if (!location.isCurrentVersion)
            marks->addWidget(symbolText(QStringLiteral("clock.arrow.circlepath"), QStringLiteral("Older version"),
                                        block, QColor(255, 149, 0)));
        lines->addLayout(marks);
        into->addWidget(block);
    }
}

// One block per resource, in the item's order. The paths in facts.files are matched to the
// resources by index, so both lists must be in the same order.
void ItemInspector::addFiles(QVBoxLayout* into, const Facts& facts) {
    const LocaleFormats formats = LocaleFormats::user();
    for (std::size_t i = 0; i < facts.item.resources.size(); ++i) {
        const ResourceFile& resource = facts.item.resources[i];
        auto* block = new QWidget(content_);
        block->setObjectName(QStringLiteral("fileRow"));
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 2, 0, 2);
        lines->setSpacing(4);
        auto* role = new ElidedLabel(LibraryTexts::roleLabel(resource.role), block);
        QFont font = role->font();
        font.setWeight(QFont::Medium);
        role->setFont(font);
        lines->addWidget(role);
        // A camera's long file name keeps its start and its extension.
        lines->addWidget(secondary(new ElidedLabel(QString::fromStdString(resource.originalFilename), block,
                                                   Qt::ElideMiddle)));
        auto* bottom = new QHBoxLayout();
        // No recorded size reads as not downloaded. A recorded size of zero is still shown as a
        // size.
        bottom->addWidget(secondary(new ElidedLabel(
                              resource.byteSize ? formats.bytes(*resource.byteSize) : onScreen("Not downloaded"),
                              block)),
                          1);
        // The path list may be shorter than the resources or have gaps. With three resources and
        // two entries, the second of them empty, only the first resource gets a button.
        if (i < facts.files.size() && facts.files[i]) {
            auto* reveal = new QPushButton(onScreen("Show in Finder"), block);
            reveal->setObjectName(QStringLiteral("showFile"));
            // Copied for the click handler, which runs long after the facts passed to show may be
            // gone.
            const std::filesystem::path file = *facts.files[i];
            // A desktop without a file manager would otherwise leave the
            // click without any answer; the folder's path is the help left.
            auto* failed = secondary(QStringLiteral("No file manager could show this file. It is in %1.")
                                         .arg(QString::fromStdString(file.parent_path().string())),
                                     block);
            failed->setObjectName(QStringLiteral("revealFailed"));
            failed->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // Hidden before it joins the layout, because a layout shows the children it takes in
            // unless they were hidden explicitly.
            failed->hide();
            connect(reveal, &QPushButton::clicked, this, [this, file, failed = QPointer<QLabel>(failed)] {
                // Clears the message of an earlier attempt. No check is needed here: the label
                // sits in the same block as the button, so it exists while the button can be
                // clicked.
                failed->hide();
                // The answer comes later, and another item may have been shown by then, its
                // content replacing this label. The guarded pointer is null in that case and the
                // failure is dropped. The callback holds nothing else, so it does not depend on
                // the inspector either.
                revealer_.reveal(file, [failed] {
                    if (failed) failed->show();
                });
            });
            bottom->addWidget(reveal);
            lines->addLayout(bottom);
            // Below the size and button, so that the message gets the full width to wrap in.
            lines->addWidget(failed);
        } else {
            lines->addLayout(bottom);
        }
        into->addWidget(block);
    }
}

} // namespace pelorin
