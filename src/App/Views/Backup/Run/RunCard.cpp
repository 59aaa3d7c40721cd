/*
 * Shows the controller's current run and offers Pause or Resume. Three controller signals lead to
 * the same update(), which derives a fresh RunCardContent and copies it into widgets made once in
 * the constructor. Clicks only call the controller; the card changes when the controller signals
 * back. The last content is kept because the Resume click reads its plan id.
 */
#include "App/Views/Backup/Run/RunCard.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/Page/MacDiskTexts.h"
#include "App/Views/Backup/Run/BadgeColors.h"
#include "App/Views/Backup/Run/PhaseBadgeView.h"
#include "App/Views/Backup/Run/ProgressRing.h"
#include "App/Views/Backup/Shared/ButtonGroupStates.h"
#include "App/Views/Components/SymbolIcons.h"
#include "PelorinCatalog/Execution/BackupRunner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelorin {

namespace {

// The name becomes the object name, by which the label can be found from outside; the text is
// filled in later by update().
QLabel* secondaryLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    setToneColor(*label, PhaseBadge::Tone::secondary);
    return label;
}

} // namespace

RunCard::RunCard(NativeStorageController& controller, LocaleFormats formats, QWidget* parent)
    : GlassCard(22, parent), controller_(controller), formats_(std::move(formats)) {
    setObjectName("runCard");
    auto* row = new QWidget(this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(28);
    ring_ = new ProgressRing(row);
    rowLayout->addWidget(ring_, 0, Qt::AlignVCenter);

    auto* details = new QWidget(row);
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    badge_ = new PhaseBadgeView(details);
    column->addWidget(badge_, 0, Qt::AlignLeft);

    planName_ = new QLabel(details);
    planName_->setObjectName("runPlanName");
    QFont title = planName_->font();
    title.setPointSizeF(title.pointSizeF() * 1.25);
    title.setWeight(QFont::DemiBold);
    planName_->setFont(title);
    column->addWidget(planName_);

    detail_ = secondaryLabel("runDetailLine", details);
    column->addWidget(detail_);

    // The three waiting labels share this container, so showSpaceWait() can hide them all with one
    // call.
    spaceWait_ = new QWidget(details);
    spaceWait_->setObjectName("spaceWaitDetail");
    auto* waitColumn = new QVBoxLayout(spaceWait_);
    waitColumn->setContentsMargins(0, 0, 0, 0);
    waitColumn->setSpacing(4);
    spaceWaitSummary_ = secondaryLabel("spaceWaitSummary", spaceWait_);
    spaceWaitClearing_ = secondaryLabel("spaceWaitClearing", spaceWait_);
    spaceWaitStalled_ = new QLabel(spaceWait_);
    spaceWaitStalled_->setObjectName("spaceWaitStalled");
    setToneColor(*spaceWaitStalled_, PhaseBadge::Tone::orange);
    for (QLabel* label : {spaceWaitSummary_, spaceWaitClearing_, spaceWaitStalled_}) {
        label->setWordWrap(true);
        waitColumn->addWidget(label);
    }
    // This label gets markup from showSpaceWait() for its bold first line, so any text put into it
    // must be escaped.
    spaceWaitStalled_->setTextFormat(Qt::RichText);
    column->addWidget(spaceWait_);

    auto* metrics = new QHBoxLayout();
    metrics->setSpacing(14);
    bytes_ = secondaryLabel("runBytesWritten", details);
    timeLeft_ = secondaryLabel("backupETA", details);
    order_ = secondaryLabel("runOrder", details);
    metrics->addWidget(bytes_);
    metrics->addWidget(timeLeft_);
    metrics->addWidget(order_);
    metrics->addStretch(1);
    column->addLayout(metrics);

    auto* buttons = new QHBoxLayout();
    pause_ = new QPushButton(SymbolIcons::icon("pause.fill"), "Pause", details);
    pause_->setObjectName("pauseBackupButton");
    resume_ = new QPushButton(SymbolIcons::icon("play.fill"), "Resume", details);
    resume_->setObjectName("resumeBackupButton");
    resume_->setDefault(true);
    buttons->addWidget(pause_);
    buttons->addWidget(resume_);
    buttons->addStretch(1);
    column->addLayout(buttons);

    rowLayout->addWidget(details, 1);
    addContent(row);

    connect(pause_, &QPushButton::clicked, this, [this] { controller_.pause(); });
    // Reads content_ at the time of the click, so it starts the plan shown then, not the one known
    // when the card was made. Without a plan id the click does nothing.
    connect(resume_, &QPushButton::clicked, this, [this] {
        if (content_.planID) controller_.start(*content_.planID);
    });
    // Each signal refills the whole card, so the order in which they arrive does not matter.
    connect(&controller_, &NativeStorageController::progressChanged, this, &RunCard::update);
    connect(&controller_, &NativeStorageController::plansChanged, this, &RunCard::update);
    connect(&controller_, &NativeStorageController::isRunningChanged, this, &RunCard::update);
    // Fills the card before the first signal arrives. It touches every widget, so it has to stay
    // after all of them are made.
    update();
}

// Hides QWidget::update(), so a plain update() in this class refills the card and does not merely
// schedule a repaint.
void RunCard::update() {
    const BackupProgress& progress = controller_.progress();
    // Replaces the stored content as a whole, so nothing of an earlier run stays behind. The
    // remaining seconds and the locale are passed in, and the time-left text comes back as part of
    // the content.
    content_ = RunCardContent::make(progress, controller_.plans(), controller_.isRunning(),
                                    BackupRunner::etaSeconds(progress), formats_.localeName());
    ring_->setValues(content_.finished, content_.total, content_.fraction);
    badge_->setBadge(content_.badge);
    // Optional lines all follow this pattern: without a value the label is hidden and its text
    // emptied, so it takes no room in the layout and holds no old text.
    planName_->setVisible(content_.planName.has_value());
    planName_->setText(content_.planName.value_or(QString()));
    detail_->setVisible(content_.detailLine.has_value());
    detail_->setText(content_.detailLine.value_or(QString()));
    showSpaceWait(content_.spaceWait);
    // Unlike its neighbours this line has no optional value and is shown even at zero bytes.
    bytes_->setText(formats_.bytes(content_.bytesWritten) + QStringLiteral(" written this run"));
    timeLeft_->setVisible(content_.timeLeft.has_value());
    timeLeft_->setText(content_.timeLeft.value_or(QString()));
    order_->setVisible(content_.orderText.has_value());
    order_->setText(content_.orderText.value_or(QString()));
    // The content names a single button, so at most one of these two flags is true.
    applyButtonStates(*this, {{pause_, content_.button == RunCardContent::Button::pause},
                              {resume_, content_.button == RunCardContent::Button::resume}});
}

void RunCard::showSpaceWait(const std::optional<SpaceWait>& wait) {
    spaceWait_->setVisible(wait.has_value());
    // Without a wait the labels keep their old texts, but the container is hidden, and they are
    // written again before it is next shown with a wait.
    if (!wait) return;
    const SpaceWaitTexts texts = spaceWaitTexts(*wait, formats_);
    spaceWaitSummary_->setText(texts.summary);
    spaceWaitClearing_->setText(texts.clearing);
    // Advice exists only in some waits, so this label is hidden on its own while the other two
    // stay.
    spaceWaitStalled_->setVisible(!texts.stalledAdvice.isEmpty());
    QStringList lines;
    // Each line is escaped before the tags are added, so a "<" or "&" in it shows as typed and is
    // not read as markup. Only the first line is bold: with three lines, the second and third
    // follow in normal weight.
    for (qsizetype i = 0; i < texts.stalledAdvice.size(); ++i)
        lines << (i == 0 ? "<b>" + texts.stalledAdvice[i].toHtmlEscaped() + "</b>" : texts.stalledAdvice[i].toHtmlEscaped());
    // An empty list gives an empty text, which also removes the advice of an earlier wait.
    spaceWaitStalled_->setText(lines.join("<br>"));
}

} // namespace pelorin
