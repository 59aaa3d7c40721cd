#pragma once
// Icons by symbol name. The screens name their icons with the symbol names of
// the original design ("photo.stack", "externaldrive"); each maps to a
// freedesktop icon-theme name where one means the same, used when the user's
// icon theme has it, and to an icon of our own bundled in the program's
// resources, used otherwise. An
// unknown symbol gets the bundled generic icon, so a screen never shows a
// blank space.
//
// The bundled icons are drawn in the colour of what they stand on: the
// window's text colour (so they read in light and dark), the highlighted
// text colour on a selected row, and a given colour on a filled button.
//
// Stateless; main thread (QIcon needs the GUI application).

#include <QColor>
#include <QIcon>
#include <QString>

#include <span>

namespace pelorin {

struct SymbolIcons {
    struct Entry {
        const char* symbol;    ///< e.g. "externaldrive"
        const char* themeName; ///< freedesktop name, e.g. "drive-harddisk"; null where none fits
        const char* resource;  ///< bundled file, e.g. ":/symbols/externaldrive.svg"
    };

    /// Every symbol with an icon of its own.
    static std::span<const Entry> entries();
    /// Whether the symbol has an icon of its own (else it gets the generic one).
    static bool knows(const QString& symbol);
    /// The theme's icon when the current theme has it, else the bundled one.
    static QIcon icon(const QString& symbol);
    /// The bundled icon alone (the generic one for an unknown symbol).
    static QIcon bundledIcon(const QString& symbol);
    /// The bundled icon drawn in `colour` in every mode (half as strong when
    /// disabled): for a button with its own fill and text colour.
    static QIcon tinted(const QString& symbol, const QColor& colour);
    /// The file of the generic icon.
    static constexpr const char* kGenericResource = ":/symbols/generic.svg";
};

} // namespace pelorin
