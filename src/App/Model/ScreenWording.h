#pragma once
// The on-screen texts first written for a Mac, each with what the program
// says on Linux instead: "this Mac" becomes "this computer", the Photos app
// becomes the photo library folder, iCloud downloads and the Mac's storage
// setting become what happens here (originals are local files, copied one
// at a time), Apple Maps becomes the offline place names and the "iPhone"
// section becomes "Phone". The table is the one place to review them.
//
// Screens pass the original text through `onScreen` where they show it; a
// text without an entry is shown as it is. Placeholders ("%1", "%2", …) of
// the original are kept by its rewording, so callers fill them with
// QString::arg after the look-up; a rewording that names the photo library
// folder adds one for it. Texts that a peer, a stored file or the phone protocol carries
// never go through here.
//
// Stateless; any thread.

#include <QString>

#include <span>

namespace pelorin {

/// One reworded text.
struct Rewording {
    const char* original;
    const char* reworded;
};

/// Every entry, in the order of the screens that show them.
std::span<const Rewording> screenRewordings();

/// The Linux wording of `text`, or `text` itself when it has none.
QString onScreen(const char* text);
QString onScreen(const QString& text);

} // namespace pelorin
