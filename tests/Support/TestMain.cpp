// The test entry point. With PELORIN_TEST_LOCALE set, the whole suite runs
// under that locale (C and C++ globals alike), to prove that no stored format
// depends on the process locale.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <stdexcept>

int main(int argc, char** argv) {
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
