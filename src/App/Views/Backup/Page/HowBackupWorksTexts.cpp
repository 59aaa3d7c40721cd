/*
 * Builds the list of symbol, title and detail that HowBackupWorksView lays out as rows, top to
 * bottom. Most of the wording is fixed; the cleanup flag lengthens the first point and the floor
 * is written into the fifth. The list is built anew on each call, so a dialog already on screen
 * keeps the values it was opened with.
 */
#include "App/Views/Backup/Page/HowBackupWorksTexts.h"
#include "App/Model/ScreenWording.h"

namespace pelorin {

std::vector<HowBackupWorksPoint> howBackupWorksPoints(int64_t floorGB, bool cleanupAvailable) {
    QString neverDeletes = onScreen(
        "A backup only copies. It never deletes, moves or changes anything in Photos or iCloud, and never removes "
        "files from your drives.");
    // The extra sentence starts with a space because it is appended straight after the full stop
    // of the first text. Without a cleanup tool the point must not mention one, so it ends there.
    if (cleanupAvailable) {
        neverDeletes += onScreen(
            " Removing items from iCloud is a separate tool, Free Up iCloud Space, that only acts when you ask and "
            "confirm.");
    }
    // The order here is the reading order, and the view also numbers its rows by it, so inserting
    // a point shifts the object names of the rows after it. With floorGB 30 the fifth point reads
    // "drops below 30 GB". The "15 GB" in the same point is literal text that does not follow
    // floorGB; it has to be edited by hand if the lowest floor changes, as does the same figure in
    // spaceWaitTexts.
    return {
        {"checkmark.shield.fill", QStringLiteral("Backing up never deletes anything"), neverDeletes},
        {"externaldrive.fill", QStringLiteral("Photos go straight to your drives"),
         onScreen("Each original is copied to the drive you choose, checked (SHA-256) and filed by month. Your Mac "
                  "only holds one file at a time while it's being copied.")},
        {"arrow.up.left.and.arrow.down.right", onScreen("Works even if your library is bigger than your Mac"),
         onScreen("Terabytes are fine on a small Mac. Pelorin works through one month at a time and never downloads "
                  "your whole library to the Mac.")},
        {"folder.fill", onScreen("Keep “Optimize Mac Storage” on"),
         onScreen("To hand Pelorin an original that lives only in iCloud, Photos downloads it to your Mac. With "
                  "Optimize Mac Storage on, macOS clears those downloads again when space runs low. Check it in "
                  "Photos › Settings › iCloud.")},
        {"pause.circle.fill", onScreen("It may pause to let macOS free space"),
         onScreen("If your Mac's free space drops below %1 GB, Pelorin waits between files (“Waiting for macOS to "
                  "free space”) and carries on by itself when there's room again. You can change this floor in the "
                  "Backup view (never below 15 GB).")
             .arg(floorGB)},
        {"externaldrive.badge.plus", QStringLiteral("Plug in more drives when one fills"),
         QStringLiteral("When a drive reaches the space you asked to keep free, the backup pauses as “Drive full”. "
                        "Connect another drive and choose Continue; the remaining months go there. Both drives show "
                        "up as one library.")},
        {"arrow.clockwise.circle.fill", QStringLiteral("Quit any time and pick up where you left off"),
         QStringLiteral("Finished months are never redone. After a quit, restart or unplugged drive, choose Resume and "
                        "Pelorin carries on from the next unfinished month. Newest months go first by default, so "
                        "recent memories are safe soonest.")},
    };
}

} // namespace pelorin
