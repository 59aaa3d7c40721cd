#include "App/Views/Components/SymbolIcons.h"

#include <iterator>

// Outside any namespace, as Qt requires: the icons' resource object lives in
// the static library, and without this reference the linker would drop it.
static void loadSymbolResources() { Q_INIT_RESOURCE(Icons); }

namespace pelorin {

namespace {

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
    {"arrow.right", "go-next", ":/symbols/arrow.right.svg"},
    {"icloud.and.arrow.down", "folder-download", ":/symbols/icloud.svg"},
    {"lock.shield", "security-high", ":/symbols/lock.shield.svg"},
};

const SymbolIcons::Entry* find(const QString& symbol) {
    for (const auto& entry : kEntries) {
        if (symbol == QLatin1String(entry.symbol)) return &entry;
    }
    return nullptr;
}

} // namespace

std::span<const SymbolIcons::Entry> SymbolIcons::entries() { return kEntries; }

QIcon SymbolIcons::bundledIcon(const QString& symbol) {
    static const bool loaded = (loadSymbolResources(), true);
    (void)loaded;
    const Entry* entry = find(symbol);
    return QIcon(QString::fromLatin1(entry ? entry->resource : kGenericResource));
}

QIcon SymbolIcons::icon(const QString& symbol) {
    const Entry* entry = find(symbol);
    const QIcon bundled = bundledIcon(symbol);
    if (!entry) return bundled;
    return QIcon::fromTheme(QString::fromLatin1(entry->themeName), bundled);
}

} // namespace pelorin
