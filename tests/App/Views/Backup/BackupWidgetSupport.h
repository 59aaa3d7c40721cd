#pragma once
// Reading the Backup cards' widgets in tests: children by object name, the
// full list of child widgets (to prove an update made none and dropped
// none), and pictures at the width the page gives a card.

#include "ChildWidgets.h"
#include "ScreenGrab.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

namespace pelorin::test {

inline QString textOf(const QWidget& parent, const char* name) { return child<QLabel>(parent, name)->text(); }

inline QList<QWidget*> allChildren(const QWidget& widget) { return widget.findChildren<QWidget*>(); }

/// Shown as the page would show it, `width` wide and as high as it wants,
/// then grabbed in light and dark.
inline void grabAt(QWidget& widget, const QString& name, int width) {
    const auto fit = [&] {
        widget.resize(width, widget.hasHeightForWidth() ? widget.heightForWidth(width) : widget.sizeHint().height());
    };
    fit();
    widget.show();
    QApplication::processEvents();
    fit();
    grabScreens(widget, name);
}

} // namespace pelorin::test
