/*
 * Swaps whole screen texts for the wording shown on this platform, by exact look-up in a fixed
 * table. The table is a constant array of pairs; screenRewordings hands it out as it stands, while
 * onScreen turns it into a hash map on its first call and answers from that map afterwards. The
 * QString overload converts its text to UTF-8 and goes through the same look-up, so both overloads
 * give one answer for one text. Nothing here fills placeholders: a marker such as %1 comes back in
 * the result, and the caller must fill it after the look-up, not before.
 */
#include "App/Model/ScreenWording.h"

#include <string_view>
#include <unordered_map>

namespace pelorin {

namespace {

// The left text is a key and must match byte for byte what the screen passes, including spaces,
// quotes, the … character and ** marks; change one side alone and the original shows again without
// any error. Neighbouring literals join into one string, so a space lost at a line break also
// breaks the key. Some keys are fragments that begin with a space, such as " downloaded", and
// their rewordings keep it so that text put in front stays separated. Singular and plural need an
// entry each: " parallel download" does not cover " parallel downloads".
constexpr Rewording kRewordings[] = {
    // Sidebar, tray menu and the phone settings.
    {"iPhone", "Phone"},
    {"Serving to iPhone", "Serving to phones"},
    {"iPhone access off", "Phone access off"},
    {"Serve library to iPhone", "Serve library to phone"},
    {"Phones on the same Wi-Fi can browse and download the library after pairing. Everything between your iPhone "
     "and this Mac is encrypted (TLS 1.3) and the iPhone only talks to this Mac's own certificate. The iPhone shows "
     "the same security code.",
     "Phones on the same Wi-Fi can browse and download the library after pairing. Everything between your phone and "
     "this computer is encrypted (TLS 1.3) and the phone only talks to this computer's own certificate. The phone "
     "shows the same security code."},
    {"Serving the library to iPhone is not available in this version of Pelorin Photos.",
     "Serving the library to phones is not available in this version of Pelorin Photos."},
    {"Couldn't create this Mac's encryption identity: ", "Couldn't create this computer's encryption identity: "},
    // The phone page.
    {"Connect your iPhone", "Connect your phone"},
    {"Serve to iPhone", "Serve to phone"},
    {"Open Pelorin on your iPhone and scan this code.", "Open Pelorin on your phone and scan this code."},
    {"Your iPhone shows the same code after pairing. The connection is encrypted and only works with this Mac.",
     "Your phone shows the same code after pairing. The connection is encrypted and only works with this computer."},
    {"Pair a new iPhone", "Pair a new phone"},
    {"Pair new iPhone", "Pair new phone"},
    {"Paired iPhones", "Paired phones"},
    {"On the same Wi-Fi, your iPhone finds this Mac automatically. Away from home, install Tailscale on this Mac and "
     "your iPhone, then pair as usual.",
     "On the same Wi-Fi, your phone finds this computer automatically. Away from home, install Tailscale on this "
     "computer and your phone, then pair as usual."},
    {"Everything between your iPhone and this Mac is encrypted (TLS 1.3), and the iPhone only accepts this Mac's own "
     "certificate from the pairing code. Each iPhone also gets its own key and every request is signed. Unpairing a "
     "phone revokes its access.",
     "Everything between your phone and this computer is encrypted (TLS 1.3), and the phone only accepts this "
     "computer's own certificate from the pairing code. Each phone also gets its own key and every request is "
     "signed. Unpairing a phone revokes its access."},
    {"Place names use Apple Maps to turn coordinates into city names. Only coordinates are sent, never photos.",
     "Place names come from an offline list of places on this computer. Coordinates and photos are never sent "
     "anywhere."},

    // Onboarding.
    {"Pelorin Photos keeps a complete copy of your iCloud Photos library on this Mac, and analyzes it privately "
     "on-device.",
     "Pelorin Photos keeps a complete copy of your photo library, the folder %1, and analyzes it privately on this "
     "computer."},
    {"Allow Photos access", "Allow access to your photos"},
    {"Pelorin reads your library through Photos so it can back up every photo and video, with edits, Live Photo "
     "videos and album membership.",
     "Pelorin reads your photo library, the folder %1, so it can back up every photo and video, with edits, the "
     "videos of live photos and album membership."},
    {"Originals download from iCloud even when Optimize Storage is on. A large library can take a while the first "
     "time.",
     "Originals are read straight from the folder, one at a time. A large library can take a while the first time."},
    {"Photos access is restricted by this Mac's policy. Contact the Mac administrator to allow access.",
     "Access to the photo library is restricted on this computer. Contact its administrator to allow access."},
    {"This Mac restricts Photos access.", "This computer restricts access to the photo library."},
    {"Photos access is off. Open the folder below to enable it.",
     "Access to the photo library is off. Open the folder below to enable it."},
    {"Pick any folder you can write to: an internal disk, an external drive, a NAS share, or a cloud-synced folder "
     "such as iCloud Drive, Dropbox or Google Drive.",
     "Pick any folder you can write to: an internal disk, an external drive, a NAS share, or a cloud-synced folder "
     "such as Nextcloud, Dropbox or Google Drive."},

    // The photo-database access card (onboarding's destination page, Settings,
    // the setup preview): the details come from the library folder's own index.
    {"Preserve Photos-only metadata", "Preserve your library folder's metadata"},
    {"Camera metadata stays in the originals. Photos-only titles, captions, keywords, named people and album "
     "hierarchy also live in Photos' database. We preserve a read-only SQLite snapshot, including committed changes; "
     "these fields are not yet normalized for search.",
     "Camera metadata stays in the originals. Titles, captions, keywords, named people and album hierarchy that the "
     "folder %1 keeps in its .xmp sidecars and library.json are read from the folder's own index and kept with every "
     "backup, with nothing to set up; these fields are not yet normalized for search."},
    {"Change source Photos library…", "Read details from another folder…"},
    {"Choose source Photos library…", "Choose the folder to read details from…"},
    {"Use this Photos library", "Use this folder"},
    {"Choose the Photos library currently open in Photos", "Choose the photo library folder to read details from"},
    {"Photos database is readable", "The library folder's index is readable"},
    {"Choose your source Photos library first.", "Choose your photo library folder first."},
    {"Cannot read this library’s Photos database: ", "Cannot read this library folder’s index: "},
    {". If access is denied, enable Pelorin Photos in Full Disk Access, reopen the app, and check again. Nothing was "
     "changed in Photos.",
     ". If access is denied, make sure your account can read the library folder and its index, and check again. "
     "Nothing was changed in the library folder."},

    // The Backup page's header line names the library's folder.
    {"Photos library on this Mac", "Photos in %1"},

    // The Backup page's disk card and its waits.
    {"This Mac", "This computer"},
    {"Pause backups when this Mac has less than", "Pause backups when this computer has less than"},
    {"Photos downloads each iCloud original to this Mac before Pelorin copies it to your drive; with Optimize Mac "
     "Storage on, macOS clears those copies again. Below this point Pelorin waits between files and resumes on its "
     "own above %1. A backup never deletes anything.",
     "Pelorin copies each original straight from your photo library folder to your drive, one file at a time. Below "
     "this point Pelorin waits between files and resumes on its own above %1. A backup never deletes anything."},
    {"Photos is clearing originals it downloaded for the backup. Nothing is deleted from your library or iCloud.",
     "Pelorin waits for free space on this computer to grow. Nothing is deleted from your library."},
    {"• Check Photos › Settings › iCloud is set to “Optimize Mac Storage”. With “Download Originals”, macOS never "
     "clears them.",
     "• Empty the trash: files moved there still take space on this computer."},
    {"• Free space on this Mac yourself (Apple menu › System Settings › General › Storage).",
     "• Free space on this computer yourself, for example with your desktop's disk usage tool."},
    {"Waiting for macOS to free space", "Waiting for free space on this computer"},
    {"Waiting for space on this Mac", "Waiting for space on this computer"},

    // How Backup Works.
    {"A backup only copies. It never deletes, moves or changes anything in Photos or iCloud, and never removes files "
     "from your drives.",
     "A backup only copies. It never deletes, moves or changes anything in your photo library folder, and never "
     "removes files from your drives."},
    {" Removing items from iCloud is a separate tool, Free Up iCloud Space, that only acts when you ask and confirm.",
     " Removing items from the library is a separate tool, Free Up iCloud Space, that only acts when you ask and "
     "confirm."},
    {"Each original is copied to the drive you choose, checked (SHA-256) and filed by month. Your Mac only holds one "
     "file at a time while it's being copied.",
     "Each original is copied to the drive you choose, checked (SHA-256) and filed by month. Your computer only "
     "holds one file at a time while it's being copied."},
    {"Works even if your library is bigger than your Mac", "Works even if your library is bigger than your disk"},
    {"Terabytes are fine on a small Mac. Pelorin works through one month at a time and never downloads your whole "
     "library to the Mac.",
     "Terabytes are fine on a small computer. Pelorin works through one month at a time and never gathers your whole "
     "library in one place on it."},
    {"Keep “Optimize Mac Storage” on", "Originals are read where they are"},
    {"To hand Pelorin an original that lives only in iCloud, Photos downloads it to your Mac. With Optimize Mac "
     "Storage on, macOS clears those downloads again when space runs low. Check it in Photos › Settings › iCloud.",
     "Your originals are ordinary files in your photo library folder. Pelorin reads each one in place and copies it "
     "to your drive; nothing is fetched or moved first."},
    {"It may pause to let macOS free space", "It may pause when this computer runs low on space"},
    {"If your Mac's free space drops below %1 GB, Pelorin waits between files (“Waiting for macOS to free space”) "
     "and carries on by itself when there's room again. You can change this floor in the Backup view (never below "
     "15 GB).",
     "If this computer's free space drops below %1 GB, Pelorin waits between files (“Waiting for free space on this "
     "computer”) and carries on by itself when there's room again. You can change this floor in the Backup view "
     "(never below 15 GB)."},

    // Free Up iCloud Space: its sentences say what happens to the folder library.
    {"It isn't available in this mode on this Mac.", "It isn't available in this mode on this computer."},
    {"Remove photos and videos from iCloud Photos once they're safely on your own drives.",
     "Remove photos and videos from your photo library folder once they're safely on your own drives."},
    {"Fixture mode: generated photos and folders. Your real Photos library and iCloud are not used.",
     "Fixture mode: generated photos and folders. Your real photo library folder is not used."},
    {"Deleting here deletes from iCloud Photos on **every device** signed in to your Apple Account \u2014 iPhone, "
     "iPad and Mac.",
     "Deleting here removes items from your photo library folder, and from **every device** that syncs that "
     "folder."},
    {"Photos keeps deleted items in **Recently Deleted for 30 days**. You can recover them there. After that they're "
     "gone from iCloud for good and **your drives hold the only copies**.",
     "Deleted items wait in the library's **Recently Deleted** folder (inside its .pelorin-photo-library folder). "
     "You can recover them there. Once it's emptied they're gone from the library for good and **your drives hold "
     "the only copies**."},
    {"Every deletion is recorded on your drives and on this Mac. Restore to Photos brings items back from a drive "
     "(the original, Live Photo video and edits where Photos allows; captions, keywords and people stay in the "
     "backup's description files).",
     "Every deletion is recorded on your drives and on this computer. Restore brings items back from a drive into "
     "the library's Restored folder (the original, the video of a live photo and edits, albums and flags; captions, "
     "keywords and people stay in the backup's description files)."},
    {"2. What would be removed from iCloud", "2. What would be removed from the library"},
    {"of iCloud space", "of library space"},
    {"skipped (kept in iCloud)", "skipped (kept in the library)"},
    {"No longer in Photos", "No longer in the photo library"},
    {"In an iCloud Shared Library", "In a shared library"},
    {"Photos doesn't allow deleting it", "The photo library doesn't allow deleting it"},
    {"Couldn't confirm it's in your personal library", "Couldn't confirm it's your own and not shared"},
    {"I understand this deletes these items from iCloud Photos on all my devices.",
     "I understand this removes these items from my photo library folder, and from every device that syncs it."},
    {"I understand they stay in Recently Deleted for 30 days, then they're only on my drives.",
     "I understand they stay in Recently Deleted until it's emptied, then they're only on my drives."},
    {"Photos asks you to confirm each batch of up to %1 items. Before every batch Pelorin re-reads each item from "
     "Photos and re-checks every backed-up file on your drives.",
     "You confirm each batch of up to %1 items here before it moves. Before every batch Pelorin re-reads each item "
     "from your photo library folder and re-checks every backed-up file on your drives."},
    {" kept by Photos \u00B7 ", " kept in the library \u00B7 "},
    {"Recorded on your drives and on this Mac. Recover from Photos \u203A Recently Deleted within 30 days, or use "
     "Restore below.",
     "Recorded on your drives and on this computer. Recover from the library's Recently Deleted folder, or use "
     "Restore below."},
    {"%1 items removed from iCloud by Pelorin", "%1 items removed from the library by Pelorin"},
    {"restored to Photos", "restored to the library"},
    {"Restore %1 to Photos", "Restore %1 to the Library"},
    {"Still in Recently Deleted? Recover it in Photos instead \u2014 that keeps everything.",
     "Still in Recently Deleted? Its files wait there; moved back by hand they return as a new item, so Restore "
     "keeps more."},
    {"Restored %1 to Photos.", "Restored %1 to the library."},
    {" %1 already back in Photos (recovered from Recently Deleted).",
     " %1 already back in the library (put back from Recently Deleted)."},
    {"Free Up iCloud Space is turned off on this Mac.", "Free Up iCloud Space is turned off on this computer."},
    {"Nothing in this range can be safely removed from iCloud.",
     "Nothing in this range can be safely removed from the library."},

    // Where the originals are: the space check's line.
    {"macOS doesn't let apps read the Photos storage setting, so this is an estimate from a sample of %1 photos.",
     "Every size is read from the files themselves; Pelorin looked at a sample of %1 photos."},
    {"more than this Mac can hold", "more than this computer can hold"},
    {"%1 of %2 sampled originals are only in iCloud; reading them means downloading %3, more than this Mac's free "
     "space. That works only with Optimize Mac Storage on. ",
     "%1 of %2 sampled originals are not on this computer yet; reading them means fetching %3, more than this "
     "computer's free space. That works only because Pelorin fetches and copies them one at a time. "},
    {"%1 of %2 sampled originals are only in iCloud and will be downloaded one at a time. ",
     "%1 of %2 sampled originals are not on this computer yet and will be fetched one at a time. "},
    {"Checking where Photos keeps your originals…", "Checking where your photo library keeps its originals…"},

    // The New Backup sheet.
    {"Photos doesn't report the size of originals stored in iCloud before they're downloaded, so the total can't be "
     "known in advance.",
     "Some originals are not on this computer and don't report their size before they're fetched, so the total "
     "can't be known in advance."},
    {"Free on this Mac", "Free on this computer"},
    {"Files (originals, edits, Live Photo video…)", "Files (originals, edits, live photo videos…)"},
    {"Skipped (Photos lists no files)", "Skipped (no files found)"},
    {"Counting photos (nothing is downloaded)\u2026", "Counting photos (nothing is copied yet)\u2026"},
    {"Choose Check Space to count what's in this range, what's already on the destination, and whether it fits. "
     "Nothing is downloaded.",
     "Choose Check Space to count what's in this range, what's already on the destination, and whether it fits. "
     "Nothing is copied yet."},
    {"1. Open Photos › Settings › iCloud.", "1. Make sure this computer stays connected to the network."},
    {"2. Choose “Optimize Mac Storage” (not “Download Originals”).",
     "2. Leave the free-space pause on, so fetched originals never fill this computer."},
    {"With Download Originals, Photos keeps every original it downloads on this Mac and the backup would stop for "
     "lack of space.",
     "Pelorin holds each fetched original only until it's on your drive; without the pause the backup could stop "
     "for lack of space."},
    {"Optimize Mac Storage is on in Photos", "I understand originals are fetched one at a time"},

    // Destinations and an adopted older backup.
    {"Pelorin stops tracking this destination on this Mac. Nothing on the drive is deleted or changed. Photos stored "
     "only there leave your library until you add the folder again, which restores them.",
     "Pelorin stops tracking this destination on this computer. Nothing on the drive is deleted or changed. Photos "
     "stored only there leave your library until you add the folder again, which restores them."},
    {" paired iPhone", " paired phone"},
    // The server's name when the system gives no host name.
    {"My Mac", "this computer"},
    {"Fixture mode: generated photos, disposable folders. Your Photos library is not used.",
     "Fixture mode: generated photos, disposable folders. Your photo library folder is not used."},
    // The folder-copy dashboard: originals are copied from the folder, and
    // the copy keeps what is later deleted from it.
    {" downloaded", " copied"},
    {"Nothing left to download", "Nothing left to copy"},
    {" parallel download", " parallel copy"},
    {" parallel downloads", " parallel copies"},
    {"Safe to reset iCloud once backup shows 100% \u2014 everything up to today stays here.",
     "Safe to tidy up your photo library folder once backup shows 100% \u2014 everything up to today stays here."},
    {"Photos you delete later are removed from iCloud only. This backup keeps every original.",
     "Photos you delete from the library folder later stay in this copy. It keeps every original."},
    // the library screens
    {"Show in Finder", "Show in File Manager"},
    {"Live Photo video", "Live photo video"},
    {"Edited Live Photo video", "Edited live photo video"},
    {"Edit base Live Photo video", "Edit base live photo video"},
    {"Additional Photos resource", "Additional file"},
    // A file of the library folder is read where it is; one without a size
    // is one the folder could not measure.
    {"Not downloaded", "Size unknown"},
    {"People come from the People album in Photos. Name faces there, and they'll show up here after the next backup.",
     "People come from the faces named in your photo library folder (%1). Name faces there, and they'll show up "
     "here after the next backup."},
    // The AI Connections screen: the packs are models already on this
    // computer, checked rather than downloaded, under no extra licence.
    {"EmbeddingGemma 2 + Liquid d1 on this Mac. Explanations load only when you ask.",
     "Picture matching and labels on this computer. Explanations load only when you ask."},
    {"Models are downloaded only after you choose a pack.", "Models are checked only after you choose a pack."},
    {"Downloading and verifying the selected pack…", "Verifying the selected pack…"},
    {"Download Default pack", "Set up Default pack"},
    {"Download Quality pack", "Set up Quality pack"},
    {"Download Plus pack", "Set up Plus pack"},
    {"Plus: 8B explanations", "Plus explanations"},
    {"Try \u2018red bike at the beach\u2019", "Try \u2018night\u2019, \u2018blue\u2019 or a place name"},
    {"Download and verify", "Verify and set up"},
    {"Default downloads approximately 3.4 GB of model files. Quality adds approximately 3.1 GB; Plus adds "
     "approximately 5.8 GB instead and requires 24 GB+ RAM. Images and search queries stay on this Mac; only model "
     "downloads use the network.",
     "Nothing is downloaded: the packs use the face and text models already on this computer (OpenCV and "
     "Tesseract), checked against their known SHA-256 digests. Plus requires 24 GB+ RAM. Images and search queries "
     "stay on this computer."},
    {"Default alternates embedding and classification to limit memory. Quality loads only on request. Synthetic pack "
     "workflow verified on 16 GB M5 Air; full-library performance still needs qualification. Plus requires 24 GB+ "
     "RAM. Face-identity matching is disabled.",
     "Indexing describes each picture, then labels it. Search matches words: labels, colours and places. "
     "Explanations are written from stored labels and places, only on request. Plus requires 24 GB+ RAM. "
     "Face-identity matching is disabled."},
    {"This AI runtime requires Apple Silicon, 16 GB RAM and macOS 26.2 or later. Backup and browsing remain available.",
     "This AI runtime needs its worker program, pelorin-ai-worker, which is missing from this installation. Backup "
     "and browsing remain available."},
    // The Settings summary of the packs says what the AI screen says.
    {"Default: EmbeddingGemma 2 text + vision and Liquid d1 classifier. Quality: Qwen3-VL 4B, loaded only for "
     "requested explanations.",
     "Default: picture descriptors and labels from the program's own picture heuristics, with the face and text "
     "models already on this computer. Quality: explanations written from stored labels and places, only when you "
     "ask."},
    {"No automatic captioning at ingest. Packs are downloaded only after you agree to each download.",
     "No automatic captioning at ingest. Nothing is downloaded: setting up a pack checks the models already on this "
     "computer."},
    {"Copies move to the Duplicates folder inside your library. Nothing is deleted, and you can restore any file "
     "from Finder.",
     "Copies move to the Duplicates folder inside your library. Nothing is deleted, and you can restore any file "
     "from the file manager."},
};

} // namespace

// The span borrows the static array and owns nothing; it stays valid for the whole run, and its
// length comes from the array type, so a new entry needs no count to be updated. Callers get the
// pairs in written order, without the map being built: a repeated original would appear twice here
// although the look-up uses only its first entry. Since the array has internal linkage, this is
// the way for other source files to reach it. The entries are const, so no wording can be changed
// through the span.
std::span<const Rewording> screenRewordings() { return kRewordings; }

// Compares the whole text, never a part of it. "Serving to iPhone" gives "Serving to phones"
// through its own entry; the shorter entry "iPhone" plays no part, and a longer sentence that
// contains "iPhone" but has no entry comes back untouched. The same holds for filled placeholders:
// "Restore %1 to Photos" finds "Restore %1 to the Library", but "Restore 3 to Photos" finds
// nothing and keeps the original wording. One look-up is made per call, and its result isn't
// looked up again. The text must be null-terminated UTF-8, not a null pointer.
QString onScreen(const char* text) {
    // Built by the first call that gets here and kept for later ones. The language guarantees that
    // one thread runs the lambda while others arriving at the same time wait for it. The map is
    // const afterwards and find doesn't change it, so look-ups need no lock. Being local, it is
    // also ready for a call made while other static objects are still being set up, which a map at
    // namespace scope might not be. If the lambda throws, for instance when memory runs out, the
    // table counts as not built and the next call tries again.
    static const std::unordered_map<std::string_view, const char*> table = [] {
        // Keys are views so that hashing and equality work on the characters. With const char*
        // keys the standard hash would use the address, and the same words held in another buffer,
        // such as the one the QString overload makes, would miss. A view copies nothing and
        // doesn't own its text; that works here because the keys point into string literals, which
        // last as long as the program. Entries read from a temporary buffer or a file would need
        // owning strings instead. The value stays a plain pointer because QString::fromUtf8
        // accepts a null-terminated string.
        std::unordered_map<std::string_view, const char*> map;
        // emplace leaves an existing key alone, so with two entries for one original the earlier
        // line in the table wins and the later one has no effect on screen. Assigning with
        // map[key] would turn that around. A new wording for a text that is already listed must
        // therefore replace the old pair, not follow it. The key's length is measured here, when
        // the view is made from the literal up to its terminating null; leading and trailing
        // spaces count, so " downloaded" is an 11-character key and differs from "downloaded".
        for (const Rewording& entry : kRewordings) map.emplace(entry.original, entry.reworded);
        // Returning the local by name lets it be constructed in place or moved, so the entries
        // aren't copied. The order of the table is lost in the map: an unordered map has no order
        // to rely on, so code that must follow the order of the screens has to read the array
        // through screenRewordings. From here on nothing is added or removed, so iterators into
        // the map stay valid, and a wording changes only by editing the table and building the
        // program again.
        return map;
    }();
    // The pointer turns into a string_view here, which reads up to the null to find the length; a
    // null pointer would be undefined behaviour. The match is by bytes, without folding case or
    // punctuation. "Cannot read this library’s Photos database: " has a curly apostrophe and a
    // trailing space, and the same words with a straight apostrophe or without the space miss. A
    // miss is an ordinary outcome, not an error: table.end() marks it for the next line. No string
    // is allocated for the search.
    const auto found = table.find(text);
    return QString::fromUtf8(found == table.end() ? text : found->second);
}

// toUtf8 makes a temporary byte array that lives until the end of the full expression, which
// covers the whole call; the result holds its own copy, so nothing points into the array once it's
// gone. Keeping only the constData pointer in a variable would leave it dangling before the
// look-up. Encoding to UTF-8 gives the bytes the table's literals hold, so "…" in a QString
// matches "…" in a key. A null or empty QString still yields a valid pointer to an empty text,
// which has no entry and comes back empty. An embedded null character ends the text.
QString onScreen(const QString& text) { return onScreen(text.toUtf8().constData()); }

} // namespace pelorin
