/*
 * Turns plain state into the screen's answers: which buttons may be pressed, which policy a check
 * uses, and the finished sentences for counts, dates, runs and history. Everything comes in
 * through arguments and goes out as a return value, so the calls need no order and share nothing.
 * Sentences with a number that need rewording pass through onScreen as templates, before the
 * number is filled in.
 */
#include "App/Views/Cleanup/CleanupTexts.h"

#include "App/Model/ScreenWording.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <QStringList>

#include <algorithm>
#include <set>

namespace pelorin {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// Digits without grouping: 1234 stays "1234". Texts that want grouped digits call
// LocaleFormats::count instead.
QString plain(int64_t value) { return QString::number(value); }

} // namespace

// The last term blocks a check while the single-copy choice is on without its risk accepted.
// Acceptance alone, with the choice off, changes nothing.
bool CleanupTexts::checkEnabled(bool checking, bool running, bool backupRunning, bool allowSingle, bool acceptSingle) {
    return !checking && !running && !backupRunning && !(allowSingle && !acceptSingle);
}

// Both flags are needed. A choice without acceptance, or an acceptance still ticked after the
// choice was turned off, gives the recommended policy.
CleanupPolicy CleanupTexts::policyFor(bool allowSingle, bool acceptSingle) {
    if (allowSingle && acceptSingle) return CleanupPolicy{1, true, 100};
    return CleanupPolicy::recommended();
}

// Only the ends are trimmed; case and inner spaces must match. For the phrase "DELETE 12", typing
// " DELETE 12 " passes, while "delete 12" and "DELETE  12" fail.
bool CleanupTexts::phraseMatches(const std::string& typed, const std::string& phrase) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto first = typed.begin();
    // The first loop may run to the end on input that is all blanks. The second then stops at once
    // because the two iterators meet, and the empty result equals only an empty phrase.
    auto last = typed.end();
    while (first != last && blank(*first)) ++first;
    while (last != first && blank(*(last - 1))) --last;
    return std::string(first, last) == phrase;
}

bool CleanupTexts::moveEnabled(const CleanupPreview& preview, bool ackSync, bool ackRecentlyDeleted, bool ackSingle,
                               const std::string& typed, bool running) {
    if (!ackSync || !ackRecentlyDeleted || running) return false;
    // The question is put to the preview's own policy, not to the toggles on the page, so changing
    // a toggle after a check doesn't alter what this preview needs confirmed.
    if (isSingleCopy(preview.policy) && !ackSingle) return false;
    return phraseMatches(typed, preview.confirmationPhrase());
}

QString CleanupTexts::moveLabel(int64_t eligible, const LocaleFormats& formats) {
    // "Items" even for one: the label names the action, not a count phrase.
    return QStringLiteral("Move ") + formats.count(eligible) + QStringLiteral(" Items to Recently Deleted");
}

QString CleanupTexts::typePrompt(const std::string& phrase) {
    // The label reads this as rich text, so the phrase is escaped; a "<" or "&" in it would
    // otherwise be taken as markup.
    return QStringLiteral("Type <b>") + qt(phrase).toHtmlEscaped() + QStringLiteral("</b> to confirm:");
}

QString CleanupTexts::batchNote(const CleanupPolicy& policy) {
    return onScreen("Photos asks you to confirm each batch of up to %1 items. Before every batch Pelorin re-reads each "
                    "item from Photos and re-checks every backed-up file on your drives.")
        .arg(plain(policy.effectiveBatchSize()));
}

QString CleanupTexts::batchQuestionTitle(int64_t count, const LocaleFormats& formats) {
    return QStringLiteral("Move ") + formats.count(count) + QStringLiteral(" items to Recently Deleted?");
}

QString CleanupTexts::batchQuestionText() {
    return QStringLiteral("They leave your photo library folder and wait in its Recently Deleted folder (inside "
                          ".pelorin-photo-library) until it's emptied; their copies on your drives stay as they are. "
                          "Keep them, and nothing of this batch moves and the cleanup stops.");
}

QString CleanupTexts::histogramLine(const std::map<int64_t, int64_t>& histogram, const LocaleFormats& formats) {
    QStringList parts;
    // The map is walked in ascending key order, so the fewest drives come first. Only a key of 1
    // gets the singular "drive"; "items" stays plural even for one.
    for (const auto& [drives, items] : histogram) {
        parts << plain(drives) + (drives == 1 ? QStringLiteral(" separate drive: ") : QStringLiteral(" separate drives: ")) +
                     formats.count(items) + QStringLiteral(" items");
    }
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString CleanupTexts::unavailableLine(const std::vector<std::string>& names) {
    QStringList quoted;
    for (const auto& name : names) quoted << qt(name);
    return QStringLiteral("Not checked (not connected or busy): ") + quoted.join(QStringLiteral(", ")) +
           QStringLiteral(". Connect them to count their copies.");
}

QString CleanupTexts::reasonTitle(CleanupSkipReason reason) { return onScreen(std::string(title(reason)).c_str()); }

QString CleanupTexts::skipLine(const QString& label, const CleanupSkip& skip) {
    if (!skip.detail) return label;
    return label + QStringLiteral(" \u2014 ") + qt(*skip.detail);
}

QString CleanupTexts::andMore(int64_t more) { return QStringLiteral("and ") + plain(more) + QStringLiteral(" more"); }

QString CleanupTexts::runningTitle(const CleanupProgress& progress) {
    return QStringLiteral("Batch ") + plain(progress.batch) + QStringLiteral(" of ") + plain(progress.batchCount) +
           QStringLiteral(" \u00B7 ") + qt(progress.phase);
}

QString CleanupTexts::runningCounts(const CleanupProgress& progress) {
    return plain(progress.deleted) + QStringLiteral(" moved to Recently Deleted \u00B7 ") + plain(progress.notDeleted) +
           QStringLiteral(" kept \u00B7 ") + plain(progress.skipped) + QStringLiteral(" skipped");
}

// The batch under way doesn't count as finished: batch 3 of 5 gives 2 out of 5, and the last batch
// still leaves the bar one short. Before the first batch, 0 of 0 becomes 0 out of 1, which avoids
// a negative value and a zero total.
std::pair<double, double> CleanupTexts::runningBar(const CleanupProgress& progress) {
    return {static_cast<double>(std::max<int64_t>(progress.batch - 1, 0)),
            static_cast<double>(std::max<int64_t>(progress.batchCount, 1))};
}

SymbolLine CleanupTexts::lastRunTitle(CleanupRunState state) {
    switch (state) {
    case CleanupRunState::finished: return {QStringLiteral("Done"), StatusTone::green, "checkmark.circle.fill"};
    case CleanupRunState::stopped:
        return {QStringLiteral("Stopped \u2014 nothing more will be deleted"), StatusTone::orange, "pause.circle.fill"};
    case CleanupRunState::failed:
        return {QStringLiteral("Stopped after a problem \u2014 nothing more will be deleted"), StatusTone::orange,
                "pause.circle.fill"};
    case CleanupRunState::interrupted:
        return {QStringLiteral("Interrupted \u2014 the record was completed on relaunch"), StatusTone::orange,
                "pause.circle.fill"};
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumerators. Having no default label lets a compiler warn when a new state is added without
    // a case.
    case CleanupRunState::running: break;
    }
    return {QStringLiteral("Running"), StatusTone::orange, "pause.circle.fill"};
}

QString CleanupTexts::lastRunCounts(const CleanupRun& run, const LocaleFormats& formats) {
    return formats.count(run.deleted) + QStringLiteral(" moved to Recently Deleted \u00B7 ") +
           formats.count(run.notDeleted) + onScreen(" kept by Photos \u00B7 ") +
           formats.count(static_cast<int64_t>(run.skippedAtDeletion.size())) +
           QStringLiteral(" skipped at the final check");
}

QString CleanupTexts::lastRunNote() {
    return onScreen("Recorded on your drives and on this Mac. Recover from Photos \u203A Recently Deleted within 30 "
                    "days, or use Restore below.");
}

QString CleanupTexts::historyCount(int64_t rows, const LocaleFormats& formats) {
    return onScreen("%1 items removed from iCloud by Pelorin").arg(formats.count(rows));
}

QString CleanupTexts::historyDetail(const CleanupLedgerEntry& entry, const LocaleFormats& formats) {
    QStringList names;
    for (const auto& copy : entry.candidate.copies) names << qt(copy.destinationName);
    // An entry counts as restored only in that one state; otherwise it reads as removed, dated by
    // its deletion or, when that is unset, by the time it was recorded.
    const QString outcome = entry.state == CleanupEntryState::restored
                                ? onScreen("restored to Photos")
                                : QStringLiteral("removed ") +
                                      formats.abbreviatedDateTime(entry.deletedAt.value_or(entry.recordedAt));
    return QStringLiteral("Copies: ") + names.join(QStringLiteral(", ")) + QStringLiteral(" \u00B7 ") + outcome;
}

QString CleanupTexts::historyMore(int64_t more) {
    return QStringLiteral("and ") + plain(more) + QStringLiteral(" more in the record on your drives");
}

QString CleanupTexts::restoreLabel(int64_t selected) { return onScreen("Restore %1 to Photos").arg(plain(selected)); }

QString CleanupTexts::itemLabel(const std::string& assetID, const std::optional<AssetRecord>& record,
                                const LocaleFormats& formats) {
    // The cut is made after the conversion to QString, so it counts UTF-16 units, not bytes, and
    // can't split a UTF-8 sequence. A shorter identifier is kept whole.
    if (!record) return qt(assetID).left(12);
    const auto resource = record->primaryResource();
    const QString name = resource ? qt(resource->originalFilename) : QStringLiteral("Item");
    const QString date = record->creationDate ? formats.abbreviatedDate(*record->creationDate, formats.timeZone())
                                              : QStringLiteral("Undated");
    return name + QStringLiteral(" \u00B7 ") + date;
}

} // namespace pelorin
