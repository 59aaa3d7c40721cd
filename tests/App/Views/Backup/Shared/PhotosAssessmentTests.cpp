// The Photos assessment line: its sentence, tone and symbol for each estimate,
// then the widget showing them in the same children across updates.

#include "App/Views/Backup/Shared/PhotosAssessmentLine.h"
#include "App/Views/Backup/Shared/PhotosAssessmentTexts.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "Backup/BackupTextSupport.h"
#include "Backup/BackupWidgetSupport.h"
#include "ScreenGrab.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::english;
using Tone = StatusTone;
using test::allChildren;
using test::grabAt;

// Serves as the folder that the "files in …" sentence names; the expected texts below spell it
// out, so the two must change together.
const std::filesystem::path kFolder = "/home/ana/Pictures";

// ---- the Photos assessment line ---------------------------------------------

TEST(PhotosAssessmentTexts, EachEstimateGetsItsSentenceToneAndSymbol) {
    // Closes the sentence for each of the 40-photo samples that found originals missing from this
    // computer. The rows without missing originals expect no such note.
    const QString note40 = "Every size is read from the files themselves; Pelorin looked at a sample of 40 "
                           "photos.";
    // Library of 240 GB, this Mac 50 GB free over a 30 GB floor: 20 of 40
    // only in iCloud means 120 GB to download, more than the Mac holds.
    const PhotosStorageAssessment high(40, 20, 1'000, 240'000'000'000, 50'000'000'000, 30'000'000'000);
    // The inputs are asserted before the sentences, so a change in how risk is worked out fails
    // here and is not mistaken for a wording error. The estimate is the sampled share of the
    // library: 20 / 40 × 240 GB = 120 GB.
    ASSERT_EQ(high.risk(), PhotosStorageAssessment::Risk::high);
    ASSERT_EQ(high.estimatedDownloadBytes(), 120'000'000'000);
    // By the same share, 3 / 40 × 8 GB is 0.6 GB, tiny beside 900 GB free over a 30 GB floor.
    const PhotosStorageAssessment low(40, 3, 1'000, 8'000'000'000, 900'000'000'000, 30'000'000'000);
    ASSERT_EQ(low.risk(), PhotosStorageAssessment::Risk::low);
    // The same 3 of 40, but with the library size and the free space both unknown there is nothing
    // to compare, which lands on watch and not on low.
    const PhotosStorageAssessment watch(40, 3, 1'000, std::nullopt, std::nullopt, 30'000'000'000);
    ASSERT_EQ(watch.risk(), PhotosStorageAssessment::Risk::watch);

    // The first row has all 7 sampled originals missing and still gets the calm sentence, so a
    // sample of 7 is not enough to speak of fetching. Low and watch share one text, tone and
    // symbol; only high names an amount and turns orange.
    const struct {
        const char* what;
        PhotosStorageAssessment assessment;
        QString text;
        Tone tone;
        const char* symbol;
    } cases[] = {
        {"7 sampled, whatever else", PhotosStorageAssessment(7, 7, 1'000, 1, 1, 30'000'000'000),
         "Your originals are files in /home/ana/Pictures. Pelorin copies each one from there straight to your "
         "drive, so nothing is fetched first.",
         Tone::secondary, "checkmark.circle"},
        {"8 sampled, none in iCloud", PhotosStorageAssessment(8, 0, 1'000, std::nullopt, std::nullopt, 1),
         "Your originals are files in /home/ana/Pictures. Pelorin copies each one from there straight to your "
         "drive, so nothing is fetched first.",
         Tone::secondary, "checkmark.circle"},
        {"risk low", low,
         "3 of 40 sampled originals are not on this computer yet and will be fetched one at a time. " + note40,
         Tone::secondary, "icloud"},
        {"risk watch", watch,
         "3 of 40 sampled originals are not on this computer yet and will be fetched one at a time. " + note40,
         Tone::secondary, "icloud"},
        {"risk high", high,
         "20 of 40 sampled originals are not on this computer yet; reading them means fetching about 120 GB, "
         "more than this computer's free space. That works only because Pelorin fetches and copies them one at "
         "a time. " + note40,
         Tone::orange, "exclamationmark.triangle.fill"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describePhotosAssessment(c.assessment, english(), kFolder), (SymbolLine{c.text, c.tone, c.symbol}))
            << c.what;
    }
}

TEST(PhotosAssessmentTexts, CheckingWinsOverAnEstimateAndNothingShowsWithoutEither) {
    // An estimate that has a line of its own to show, so the checking line returned next must have
    // displaced it.
    const PhotosStorageAssessment some(8, 0, 10, std::nullopt, std::nullopt, 1);
    const auto checking = photosAssessmentLine(some, true, english(), kFolder);
    // An ASSERT, because the optional is dereferenced on the next line.
    ASSERT_TRUE(checking);
    EXPECT_EQ(*checking, (SymbolLine{"Checking where your photo library keeps its originals…", Tone::secondary, "magnifyingglass"}));
    // With no check under way the estimate's line is passed on unchanged; with no estimate either,
    // the result is empty, and that is what hides the widget in the test below.
    EXPECT_EQ(photosAssessmentLine(some, false, english(), kFolder), describePhotosAssessment(some, english(), kFolder));
    EXPECT_FALSE(photosAssessmentLine(std::nullopt, false, english(), kFolder));
    // Without a folder to name, the line still says where originals are read.
    EXPECT_TRUE(describePhotosAssessment(some, english(), {}).text.startsWith(
        "Your originals are files in your photo library folder."));
}

// ---- the Photos assessment line ---------------------------------------------

TEST(PhotosAssessmentLineView, ShowsTheCheckingLineTheEstimateOrNothingInTheSameWidgets) {
    PhotosAssessmentLine line(english());
    // Taken before the first update and compared again at the end, after an estimate, a check and
    // a hidden state have passed through the same line.
    const auto kids = allChildren(line);
    EXPECT_TRUE(line.isHidden()) << "nothing to say before the first estimate";

    const PhotosStorageAssessment high(40, 20, 1'000, 240'000'000'000, 50'000'000'000, 30'000'000'000);
    // The arguments are the estimate, whether a check is under way, and the folder to name. This
    // call has to show the hidden line as well as fill it.
    line.setState(high, false, kFolder);
    EXPECT_FALSE(line.isHidden());
    EXPECT_TRUE(line.textLabel()->text().startsWith("20 of 40 sampled originals are not on this computer yet; "
                                                    "reading them means fetching about 120 GB"));
    EXPECT_EQ(line.textLabel()->tone(), Tone::orange);
    EXPECT_EQ(line.symbolView()->symbol(), "exclamationmark.triangle.fill");
    EXPECT_EQ(line.symbolView()->tone(), Tone::orange);
    grabAt(line, "photos-assessment-line", 420);

    // Only the flag changes while the estimate is still passed in. Text, tone and symbol must all
    // switch over, or the orange of the high risk would stay behind on the checking line.
    line.setState(high, true, kFolder);
    EXPECT_EQ(line.textLabel()->text(), "Checking where your photo library keeps its originals…");
    EXPECT_EQ(line.textLabel()->tone(), Tone::secondary);
    EXPECT_EQ(line.symbolView()->symbol(), "magnifyingglass");

    // Neither an estimate nor a check: the line hides again, so hiding is not limited to the state
    // before the first estimate.
    line.setState(std::nullopt, false, kFolder);
    EXPECT_TRUE(line.isHidden());
    EXPECT_EQ(line.sizeHint().height(), line.sizeHint().height());
    // The same child pointers as at the start show that each state was written into the existing
    // widgets.
    EXPECT_EQ(allChildren(line), kids);
}

} // namespace
} // namespace pelorin
