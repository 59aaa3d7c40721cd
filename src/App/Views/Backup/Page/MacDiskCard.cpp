/*
 * Shows this computer's free space and lets the user set the floor at which backups pause. Data
 * flows in a loop: the stepper writes the floor to the controller, and the controller's change
 * signals lead to refreshFromController, which reads everything again and refills the widgets. The
 * card keeps no copy of the controller's values. The wording comes from macDiskTexts, and the
 * stepper's signals are blocked during a refresh so the loop does not feed itself.
 */
#include "App/Views/Backup/Page/MacDiskCard.h"
#include "App/Model/ScreenWording.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/Page/MacDiskTexts.h"
#include "App/Views/Backup/Shared/PhotosAssessmentLine.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"

#include <QFontMetrics>
#include <QSignalBlocker>
#include <QHBoxLayout>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace pelorin {

MacDiskCard::MacDiskCard(NativeStorageController& storage, LocaleFormats formats, QWidget* parent)
    : GlassCard(16, parent), storage_(storage), formats_(std::move(formats)) {
    setObjectName(QStringLiteral("macDiskCard"));
    contentLayout()->setSpacing(10);

    auto* header = new QWidget(this);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* symbol = new SymbolView(QStringLiteral("macDiskSymbol"),
                                  QFontMetrics(styledFont(TextStyle::title2)).height(), header);
    symbol->setSymbol("laptopcomputer", std::nullopt);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new ToneLabel(QStringLiteral("macDiskTitle"), TextStyle::headline, StatusTone::primary, header);
    title->setText(onScreen("This Mac"));
    freeSpace_ = new ToneLabel(QStringLiteral("macDiskFreeSpace"), TextStyle::callout, StatusTone::secondary, header);
    titles->addWidget(title);
    titles->addWidget(freeSpace_);
    pill_ = new StatusBadge(QStringLiteral("macDiskPill"), header);
    headerRow->addWidget(symbol);
    headerRow->addLayout(titles, 1);
    headerRow->addWidget(pill_, 0, Qt::AlignVCenter);
    addContent(header);

    auto* floorRow = new QWidget(this);
    auto* floorLayout = new QHBoxLayout(floorRow);
    floorLayout->setContentsMargins(0, 0, 0, 0);
    auto* floorLabel =
        new ToneLabel(QStringLiteral("macFloorLabel"), TextStyle::body, StatusTone::primary, floorRow);
    floorLabel->setText(onScreen("Pause backups when this Mac has less than"));
    stepper_ = new QSpinBox(floorRow);
    stepper_->setObjectName(QStringLiteral("macFloorStepper"));
    // The range is set before the first refresh gives the stepper its value, because a spin box
    // limits a value to the range it has at that moment.
    stepper_->setRange(kMacFloorMinimumGB, kMacFloorMaximumGB);
    stepper_->setSingleStep(kMacFloorStepGB);
    stepper_->setSuffix(QStringLiteral(" GB free"));
    // While a number is typed, valueChanged waits until editing ends. Otherwise typing 45 could
    // pass on intermediate values and move the pause point under a running backup.
    stepper_->setKeyboardTracking(false);
    floorLayout->addWidget(floorLabel, 1);
    floorLayout->addWidget(stepper_);
    addContent(floorRow);

    explanation_ =
        new ToneLabel(QStringLiteral("macDiskExplanation"), TextStyle::caption, StatusTone::secondary, this);
    addContent(explanation_);
    // Uses the member, because the formats parameter was moved into it in the initializer list.
    assessment_ = new PhotosAssessmentLine(formats_, this);
    addContent(assessment_);

    // Fills the card at once; the signals connected below report only later changes.
    refreshFromController();
    connect(stepper_, &QSpinBox::valueChanged, this, [this](int value) {
        // A value the controller already holds is not written again.
        if (value != storage_.macFloorGB()) storage_.setMacFloorGB(value);
    });
    // The braced list compiles only while all these signals have the same signature. A signal with
    // other parameters needs its own connect call.
    for (auto signal : {&NativeStorageController::macDisksChanged, &NativeStorageController::macFloorGBChanged,
                        &NativeStorageController::progressChanged, &NativeStorageController::isRunningChanged,
                        &NativeStorageController::photosAssessmentChanged,
                        &NativeStorageController::assessingPhotosChanged}) {
        connect(&storage_, signal, this, &MacDiskCard::refreshFromController);
    }
}

void MacDiskCard::refreshFromController() {
    // Floor and hysteresis come from the policy of a guard made by the controller, so the limits
    // on the card are those of that guard, not figures worked out here.
    const InternalDiskPolicy policy = storage_.makeGuard().policy();
    // Both conditions are needed: a run that stopped while waiting may leave that phase in the
    // progress, and it must not read as waiting now.
    const bool waiting =
        storage_.isRunning() && storage_.progress().phase.kind == BackupProgress::Phase::Kind::waitingForSpace;
    const MacDiskTexts texts =
        macDiskTexts({storage_.macDisks(), policy.floorBytes, policy.hysteresisBytes, waiting}, formats_);
    freeSpace_->setText(texts.freeSpaceLine);
    pill_->setLook(texts.pill.text, texts.pill.tone);
    explanation_->setText(texts.explanation);
    {
        // Setting the value would otherwise emit valueChanged and could write to the controller. A
        // stored floor below kMacFloorMinimumGB, for example, is shown as the minimum, and that
        // differing value would replace the stored one just because the card was redrawn.
        const QSignalBlocker quiet(stepper_);
        // Clamped as a 64-bit number before the cast, so a very large floor cannot be cut to a
        // wrong int.
        stepper_->setValue(static_cast<int>(std::clamp<qint64>(storage_.macFloorGB(), kMacFloorMinimumGB,
                                                               kMacFloorMaximumGB)));
    }
    assessment_->setState(storage_.photosAssessment(), storage_.assessingPhotos(),
                          storage_.services().photoLibraryFolder);
}

} // namespace pelorin
