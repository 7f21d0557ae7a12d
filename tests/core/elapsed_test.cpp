/*
 * Compares format_elapsed_seconds with a table of exact strings, printing the input when one
 * differs.
 */
#include "core/elapsed.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quennix {

namespace {

TEST(ElapsedSeconds, DecimalsByMagnitudeThenTrimmed) {
    struct Case {
        double seconds;
        const char* expected;
    };
    // Trailing zeros go but one decimal stays, so 12.0 gives "12.0"; rounding comes first, so
    // 99.9999 gives "100.0".
    const Case cases[] = {
        {123.456, "123.46"}, {100.0, "100.0"},   {12.0, "12.0"},       {1.5, "1.5"},
        {0.5, "0.5"},        {0.000123, "0.000123"}, {0.0000001, "0.0"}, {99.9999, "100.0"},
        {0.25, "0.25"},      {0.0, "0.0"},       {1.0005, "1.0"},      {3600.129, "3600.13"},
        {-2.5, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_elapsed_seconds(c.seconds), c.expected) << c.seconds;
}

}  // namespace

}  // namespace quennix
