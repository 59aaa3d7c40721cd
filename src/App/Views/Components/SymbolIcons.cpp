/*
 * Turns a symbol name into a QIcon by looking it up in one constant table. A row gives up to two
 * sources: a name to ask the user's icon theme for, and a bundled file that serves as the
 * fallback. Both icon functions go through the same lookup, and icon() builds on bundledIcon(), so
 * the resources are registered before any bundled file is named. Nothing but the flag for that
 * registration is kept between calls.
 */
#include "App/Views/Components/SymbolIcons.h"

#include <iterator>

// Outside any namespace, as Qt requires: the icons' resource object lives in
// the static library, and without this reference the linker would drop it.
static void loadSymbolResources() { Q_INIT_RESOURCE(Icons); }

namespace pelorin {

namespace {

// The table is the whole mapping: a new symbol needs a row here, and its file must be in the Icons
// resource under the same path. Symbols are unique, because the lookup stops at the first match
// and a second row for the same name would never be reached. Files and theme names may repeat:
// "folder" and "folder.fill" share both, and "photo.badge.checkmark" draws photo.svg. A null theme
// name means the bundled file is used whatever the theme offers.
constexpr SymbolIcons::Entry kEntries[] = {
    // the sidebar's sections
    {"arrow.down.circle", "go-down", ":/symbols/arrow.down.circle.svg"},
    {"icloud", "weather-overcast", ":/symbols/icloud.svg"},
    {"photo.on.rectangle.angled", "image-x-generic", ":/symbols/photo.svg"},
    {"calendar", "x-office-calendar", ":/symbols/calendar.svg"},
    {"map", "mark-location", ":/symbols/map.svg"},
    {"person.2", "system-users", ":/symbols/person.2.svg"},
    {"square.on.square", "edit-copy", ":/symbols/square.on.square.svg"},
    {"magnifyingglass", "system-search", ":/symbols/magnifyingglass.svg"},
    {"sparkles.rectangle.stack", "applications-science", ":/symbols/sparkles.svg"},
    {"iphone", "phone", ":/symbols/iphone.svg"},
    {"gearshape", "preferences-system", ":/symbols/gearshape.svg"},
    // the program's own icon and the screens' status marks
    {"photo.stack", "image-x-generic", ":/symbols/photo.stack.svg"},
    {"photo.stack.fill", "image-x-generic", ":/symbols/photo.stack.svg"},
    {"photo.badge.checkmark", "image-x-generic", ":/symbols/photo.svg"},
    {"externaldrive", "drive-harddisk", ":/symbols/externaldrive.svg"},
    {"externaldrive.fill", "drive-harddisk", ":/symbols/externaldrive.svg"},
    {"folder", "folder", ":/symbols/folder.svg"},
    {"folder.fill", "folder", ":/symbols/folder.svg"},
    {"checkmark.circle.fill", "emblem-default", ":/symbols/checkmark.circle.svg"},
    {"exclamationmark.triangle.fill", "dialog-warning", ":/symbols/exclamationmark.triangle.svg"},
    {"xmark.circle.fill", "dialog-error", ":/symbols/xmark.circle.svg"},
    {"info.circle", "dialog-information", ":/symbols/info.circle.svg"},
    {"text.bubble", nullptr, ":/symbols/text.bubble.svg"},
    {"arrow.right", "go-next", ":/symbols/arrow.right.svg"},
    {"icloud.and.arrow.down", "folder-download", ":/symbols/icloud.svg"},
    {"lock.shield", "security-high", ":/symbols/lock.shield.svg"},
    // buttons
    {"plus", "list-add", ":/symbols/plus.svg"},
    {"plus.circle", "list-add", ":/symbols/plus.circle.svg"},
    {"play.fill", "media-playback-start", ":/symbols/play.svg"},
    {"pause.fill", "media-playback-pause", ":/symbols/pause.svg"},
    {"questionmark.circle", "help-contents", ":/symbols/questionmark.circle.svg"},
    {"folder.badge.plus", "folder-new", ":/symbols/folder.badge.plus.svg"},
    // A theme's plain drive would drop the badge that carries the meaning,
    // so the badged drives are always our own.
    {"externaldrive.badge.plus", nullptr, ":/symbols/externaldrive.badge.plus.svg"},
    {"externaldrive.badge.checkmark", nullptr, ":/symbols/externaldrive.badge.checkmark.svg"},
    {"externaldrive.badge.exclamationmark", nullptr, ":/symbols/externaldrive.badge.exclamationmark.svg"},
    {"externaldrive.badge.xmark", nullptr, ":/symbols/externaldrive.badge.xmark.svg"},
    // the Backup screen's cards, badges and notes
    {"internaldrive.fill", "drive-harddisk", ":/symbols/internaldrive.svg"},
    {"laptopcomputer", "computer", ":/symbols/laptopcomputer.svg"},
    {"photo.fill", "image-x-generic", ":/symbols/photo.svg"},
    {"photo.on.rectangle", "image-x-generic", ":/symbols/photo.stack.svg"},
    {"video.fill", "video-x-generic", ":/symbols/video.svg"},
    {"arrow.down.circle.fill", "go-down", ":/symbols/arrow.down.circle.svg"},
    {"arrow.clockwise.circle.fill", "view-refresh", ":/symbols/arrow.clockwise.circle.svg"},
    {"arrow.up.left.and.arrow.down.right", "view-fullscreen", ":/symbols/arrow.up.left.and.arrow.down.right.svg"},
    {"pause.circle", "media-playback-pause", ":/symbols/pause.circle.svg"},
    {"pause.circle.fill", "media-playback-pause", ":/symbols/pause.circle.svg"},
    {"checkmark.circle", "emblem-default", ":/symbols/checkmark.circle.svg"},
    {"checkmark.seal.fill", "emblem-default", ":/symbols/checkmark.seal.svg"},
    {"checkmark.shield.fill", "security-high", ":/symbols/checkmark.shield.svg"},
    {"questionmark.circle.fill", "dialog-question", ":/symbols/questionmark.circle.svg"},
    {"exclamationmark.circle", "emblem-important", ":/symbols/exclamationmark.circle.svg"},
    {"xmark.octagon.fill", "process-stop", ":/symbols/xmark.octagon.svg"},
    {"minus.circle", "list-remove", ":/symbols/minus.circle.svg"},
    {"bolt.horizontal.circle", "network-offline", ":/symbols/bolt.horizontal.circle.svg"},
    // the phone page
    {"qrcode", "view-barcode-qr", ":/symbols/qrcode.svg"},
    {"qrcode.viewfinder", "view-barcode-qr", ":/symbols/qrcode.viewfinder.svg"},
    {"wifi", "network-wireless", ":/symbols/wifi.svg"},
    // the folder-copy page's buttons and statistics
    {"arrow.clockwise", "view-refresh", ":/symbols/arrow.clockwise.circle.svg"},
    {"clock.arrow.circlepath", "document-open-recent", ":/symbols/arrow.clockwise.circle.svg"},
    {"wand.and.stars", "tools-wizard", ":/symbols/sparkles.svg"},
    // the Free Up iCloud Space screen
    {"icloud.slash", nullptr, ":/symbols/icloud.slash.svg"},
    {"testtube.2", nullptr, ":/symbols/testtube.2.svg"},
    {"exclamationmark.shield", nullptr, ":/symbols/exclamationmark.shield.svg"},
    {"trash", "user-trash", ":/symbols/trash.svg"},
    {"checklist", nullptr, ":/symbols/checklist.svg"},
    {"stop.fill", "media-playback-stop", ":/symbols/stop.fill.svg"},
    {"arrow.uturn.backward", "edit-undo", ":/symbols/arrow.uturn.backward.svg"},
    // No theme icon means these; ours are used everywhere.
    {"arrow.triangle.merge", nullptr, ":/symbols/arrow.triangle.merge.svg"},
    {"arrow.turn.down.right", nullptr, ":/symbols/arrow.turn.down.right.svg"},
    {"rectangle.2.swap", nullptr, ":/symbols/rectangle.2.swap.svg"},
    {"tag.fill", nullptr, ":/symbols/tag.svg"},
    // the library screens
    {"square.grid.2x2", "view-grid", ":/symbols/square.grid.2x2.svg"},
    {"square.grid.3x3.fill", "view-grid", ":/symbols/square.grid.3x3.svg"},
    {"questionmark.square.dashed", "image-missing", ":/symbols/questionmark.circle.svg"},
    {"person.fill", "user-identity", ":/symbols/person.svg"},
    {"mappin.and.ellipse", "mark-location", ":/symbols/map.svg"},
    {"checkmark.seal", "emblem-default", ":/symbols/checkmark.seal.svg"},
    {"heart.fill", "emblem-favorite", ":/symbols/heart.svg"},
    {"doc.on.doc", "edit-copy", ":/symbols/square.on.square.svg"},
    {"crown.fill", nullptr, ":/symbols/crown.svg"},
};

// A linear search with an exact, case-sensitive comparison, so "folder.fill" does not fall back to
// "folder" unless it has its own row. The pointer returned leads into the constant table and stays
// valid for the life of the program; null means the symbol is unknown, and callers must test for
// it.
const SymbolIcons::Entry* find(const QString& symbol) {
    for (const auto& entry : kEntries) {
        if (symbol == QLatin1String(entry.symbol)) return &entry;
    }
    return nullptr;
}

} // namespace

// The span views the constant table itself, so nothing is copied and callers may keep it.
std::span<const SymbolIcons::Entry> SymbolIcons::entries() { return kEntries; }

// False is no error: both icon functions still return the generic icon for such a name.
bool SymbolIcons::knows(const QString& symbol) { return find(symbol) != nullptr; }

QIcon SymbolIcons::bundledIcon(const QString& symbol) {
    // A function-local static runs the registration once, at the first call, and before the
    // resource path below is used; without it the ":/symbols/" paths could name nothing.
    static const bool loaded = (loadSymbolResources(), true);
    (void)loaded;
    const Entry* entry = find(symbol);
    // The entry may be null here, and then the generic file stands in: "folder" gives
    // ":/symbols/folder.svg", a name without a row gives ":/symbols/generic.svg".
    return QIcon(QString::fromLatin1(entry ? entry->resource : kGenericResource));
}

// The bundled icon is made first because it is needed on both ways out, as the result or as the
// fallback handed to the theme lookup.
QIcon SymbolIcons::icon(const QString& symbol) {
    const Entry* entry = find(symbol);
    const QIcon bundled = bundledIcon(symbol);
    // An unknown symbol and a row without a theme name both end here. "text.bubble" has a null
    // theme name and so gets its bundled file, while "trash" goes on to ask the theme for
    // "user-trash" and gets trash.svg if the theme has no such icon.
    if (!entry || !entry->themeName) return bundled;
    return QIcon::fromTheme(QString::fromLatin1(entry->themeName), bundled);
}

} // namespace pelorin
