// The test entry point. With PELORIN_TEST_LOCALE set, the whole suite runs
// under that locale (C and C++ globals alike), to prove that no stored format
// depends on the process locale. Built with PELORIN_TEST_QT_APPLICATION, a
// QCoreApplication lives for the whole run, for tests of Qt objects.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <stdexcept>

#ifdef PELORIN_TEST_QT_APPLICATION
#include <QCoreApplication>
#endif
#ifdef PELORIN_TEST_QT_WIDGETS
#include <QApplication>
#endif

int main(int argc, char** argv) {
#ifdef PELORIN_TEST_QT_APPLICATION
    // Made first: on Linux it sets the locale from the environment, which the
    // test locale below must then override.
    QCoreApplication application(argc, argv);
#endif
#ifdef PELORIN_TEST_QT_WIDGETS
    // Screens are tested without a display unless the caller names a platform.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    // One style everywhere, so the grabbed screens look alike on every machine.
    QApplication::setStyle(QStringLiteral("Fusion"));
#endif
    if (const char* name = std::getenv("PELORIN_TEST_LOCALE"); name && *name) {
        try {
            std::locale::global(std::locale(name));
        } catch (const std::runtime_error&) {
            std::fprintf(stderr, "locale %s is not installed\n", name);
            return 2;
        }
        std::setlocale(LC_ALL, name);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
