#include "testday/residual_classes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quennix {

namespace {

TEST(ResidualBreaksSpec, SplitsAtCommasInGivenOrder) {
    struct Case {
        std::string text;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"30,60,120", {30, 60, 120}},
        {"60,,120,", {60, 120}},
        {",", {}},
        {"", {}},
        {" 45.5d,1e2", {45.5, 100}},  // leading blanks skipped, trailing text ignored
        {"90,30", {90, 30}},          // neither sorted nor checked
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rr_residual_breaks_spec(c.text), c.expected) << c.text;
}

TEST(ResidualBreaksSpec, ConversionFailures) {
    try {
        parse_rr_residual_breaks_spec("30,abc");
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stod");
    }
    EXPECT_THROW(parse_rr_residual_breaks_spec("30, "), std::invalid_argument);
    EXPECT_THROW(parse_rr_residual_breaks_spec("1e999"), std::out_of_range);
}

}  // namespace

}  // namespace quennix
