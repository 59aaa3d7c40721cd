#pragma once
// The few colours the Backup screens speak in, named by what they mean
// rather than by how they are drawn: the widgets turn a tone into a palette
// colour. Text rules return tones so that they can be checked without a
// window.

#include <QString>

#include <string>

namespace pelorin {

enum class StatusTone {
    primary,    ///< the palette's ordinary text colour
    secondary,  ///< the palette's secondary text colour: neutral facts
    indigo,     ///< work in progress, prominent buttons
    orange,     ///< warnings and waits
    green,      ///< a good state
    red,        ///< an error
};

/// A badge or a coloured line: its text and its tone.
struct ToneText {
    QString text;
    StatusTone tone = StatusTone::secondary;
    friend bool operator==(const ToneText&, const ToneText&) = default;
};

/// A coloured line with a symbol (a system symbol name, drawn through the
/// icon map).
struct SymbolLine {
    QString text;
    StatusTone tone = StatusTone::secondary;
    std::string symbol;
    friend bool operator==(const SymbolLine&, const SymbolLine&) = default;
};

} // namespace pelorin
