#pragma once
// The accent colours of the first-run and setup screens, chosen to read on
// both light and dark backgrounds. Main thread (QColor is a plain value, but
// the screens are the only users).

#include <QColor>

namespace pelorin::SetupColours {

inline QColor indigo() { return {0x58, 0x56, 0xD6}; }
inline QColor cyan() { return {0x32, 0xAD, 0xE6}; }
/// Warnings and problems the user can fix.
inline QColor orange() { return {0xE8, 0x86, 0x00}; }
/// A refusal of what the user asked.
inline QColor red() { return {0xE0, 0x3A, 0x3E}; }
/// A check that passed.
inline QColor green() { return {0x2E, 0xA0, 0x4E}; }

} // namespace pelorin::SetupColours
