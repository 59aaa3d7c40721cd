/*
 * Passes once the test binary builds and starts.
 */
#include <gtest/gtest.h>
TEST(PlatformSmoke, Builds) { SUCCEED(); }
