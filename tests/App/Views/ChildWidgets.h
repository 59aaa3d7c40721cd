#pragma once
// Finding a screen's widgets in tests by their object names.

#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

namespace pelorin::test {

/// The descendant of `parent` named `name` and of type T; a test failure
/// (and null) when there is none.
template <class T = QWidget>
T* child(const QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

} // namespace pelorin::test
