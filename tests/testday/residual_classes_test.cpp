/*
 * Follows the residual classes from the text that lists their breaks, through the class of a
 * single DIM and the printed labels, to one variance per record. The tables fix the edge cases:
 * empty pieces, values on a break, no breaks at all, and class numbers beyond the last. Each test
 * builds its own data and fills only the fields it needs.
 */
#include "testday/residual_classes.h"

#include "testday/test_day_data.h"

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
        // "stod" is the message libstdc++ gives when std::stod finds no number, so the exception
        // must reach the caller unwrapped.
        parse_rr_residual_breaks_spec("30,abc");
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "stod");
    }
    // A piece holding just a blank is not empty, so it is not dropped like the gap in "60,,120,"
    // but fails to convert.
    EXPECT_THROW(parse_rr_residual_breaks_spec("30, "), std::invalid_argument);
    EXPECT_THROW(parse_rr_residual_breaks_spec("1e999"), std::out_of_range);
}

TEST(ResidualClasses, AssignmentLabelsAndBreakTexts) {
    struct AssignCase {
        double dim;
        std::vector<double> breaks;
        int expected;
    };
    // The class is the number of breaks strictly below the DIM: 200 has only 60 below it and gets
    // 1, while 201 has both and gets 2.
    const std::vector<AssignCase> assign = {
        {60, {60, 200}, 0},    // on a break: the lower class
        {60.5, {60, 200}, 1},
        {200, {60, 200}, 1},
        {201, {60, 200}, 2},
        {5, {60, 200}, 0},
        {305, {}, 0},
        {-3, {10}, 0},
    };
    for (const AssignCase& c : assign) EXPECT_EQ(assign_rr_residual_class(c.dim, c.breaks), c.expected) << c.dim;

    struct LabelCase {
        std::vector<double> breaks;
        double dim_min, dim_max;
        std::vector<std::string> labels;  // one beyond the last class too
    };
    // The first class prints its upper bound alone and the last its lower one; a single class
    // counts as the first. An index past the classes gives the bare name.
    const std::vector<LabelCase> labels = {
        {{60, 200}, 5, 305, {"Class_1 [<= 60]", "Class_2 [60, 200]", "Class_3 [> 200]", "Class_4"}},
        {{}, 5, 305, {"Class_1 [<= 305]", "Class_2"}},
        {{400}, 5, 305, {"Class_1 [<= 400]", "Class_2 [> 400]", "Class_3"}},
        {{0.00001, 150.5}, 0, 305, {"Class_1 [<= 1.00000e-05]", "Class_2 [1.00000e-05, 150.5]", "Class_3 [> 150.5]", "Class_4"}},
    };
    for (const LabelCase& c : labels) {
        DenseTestDayRRData data;
        data.n_classes = static_cast<int>(c.breaks.size()) + 1;
        // Each class starts with the whole DIM range, then break k closes class k and opens class
        // k + 1. Breaks 60 and 200 over 5..305 thus give 5..60, 60..200 and 200..305.
        data.class_lower.assign(static_cast<std::size_t>(data.n_classes), c.dim_min);
        data.class_upper.assign(static_cast<std::size_t>(data.n_classes), c.dim_max);
        for (std::size_t k = 0; k < c.breaks.size(); ++k) {
            data.class_upper[k] = c.breaks[k];
            data.class_lower[k + 1] = c.breaks[k];
        }
        for (std::size_t k = 0; k < c.labels.size(); ++k)
            EXPECT_EQ(format_rr_residual_class_label(data, static_cast<int>(k)), c.labels[k]);
    }

    struct TextCase {
        std::vector<double> breaks;
        std::string text;
    };
    const std::vector<TextCase> texts = {
        {{}, "homogeneous"}, {{60, 200}, "60,200"}, {{60.25, 1234567}, "60.25,1.23457e+06"}, {{0.00001}, "1.00000e-05"}};
    for (const TextCase& c : texts) EXPECT_EQ(format_rr_residual_breaks(c.breaks), c.text);
}

TEST(ResidualClasses, ExpandClassVariancesToRecords) {
    DenseTestDayRRData data;
    data.record_class = {0, 2, 1, 2, 5};  // the last class lies outside the variances
    Eigen::VectorXd variances(3);
    variances << 2.0, 4.0, 8.0;
    Eigen::VectorXd expected(5);
    // Row i takes the variance at its class index, so class 2 yields 8 twice. Class 5 has no entry
    // among the three and yields 0.
    expected << 2.0, 8.0, 4.0, 8.0, 0.0;
    EXPECT_EQ(expand_rr_residual_variance_to_rows(data, variances), expected);
}

}  // namespace

}  // namespace quennix
