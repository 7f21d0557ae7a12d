// The record checks every route makes before a fit, on small designs whose
// defect is known by construction.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "phenotype/fit_records.h"

namespace quennix {
namespace {

TEST(RecordsBeforeFit, RefuseSetsWithNothingToEstimate) {
    // The constant-trait message below quotes this count, so the two must change together.
    const int n = 12;
    Eigen::VectorXd age(n), y(n);
    for (int i = 0; i < n; ++i) {
        // Ages run from 1 to 5 and start again, so the first five records hold each level once.
        age(i) = 1.0 + (i % 5);
        // Records 0 and 5 share age 1 but have y of 3.0 and 4.1, so no function of age fits the
        // trait exactly and residual variance remains.
        y(i) = 3.0 + 0.1 * i * i - 0.7 * (i % 3);
    }
    auto design = [&](std::vector<Eigen::VectorXd> columns) {
        Eigen::MatrixXd X(n, static_cast<Eigen::Index>(columns.size()) + 1);
        X.col(0).setOnes();
        for (std::size_t c = 0; c < columns.size(); ++c) X.col(static_cast<Eigen::Index>(c) + 1) = columns[c];
        return X;
    };
    // Age as a factor: one indicator per level but the first.
    std::vector<Eigen::VectorXd> levels;
    for (int level = 2; level <= 5; ++level) levels.push_back((age.array() == level).cast<double>().matrix());
    std::vector<Eigen::VectorXd> levels_and_age = levels;
    // Age equals the intercept plus 1, 2, 3 and 4 times the indicators of levels 2 to 5 (age 4 is
    // 1 + 3), so this column adds no rank.
    levels_and_age.push_back(age);
    Eigen::VectorXd y_nan = y;
    y_nan(3) = std::numeric_limits<double>::quiet_NaN();

    struct Case {
        const char* name;
        Eigen::VectorXd y;
        Eigen::MatrixXd X;
        std::vector<std::string> labels;
        std::string message;  // empty: accepted
    };
    // In a dependent set the later column is the one named. The 1e6 factors check that the rank
    // decision does not hang on a column's units. The 1e306 factors check that large values do not
    // upset the verdict: y reaches about 1.37e307, whose square is past the largest double. Five
    // records with five columns leave 5 - 5 = 0 degrees of freedom.
    const Case cases[] = {
        {"intercept and age", y, design({age}), {"Intercept", "age"}, ""},
        {"age and 2 age (scaled by 1e6)", y, design({1e6 * age, 2e6 * age}), {"Intercept", "age", "age2"},
         "The fixed-effect design is not of full column rank: age2 is a linear combination"},
        {"a column given twice", y, design({age, age}), {"Intercept", "age", "age"},
         "The fixed-effect design is not of full column rank: age is a linear combination"},
        {"age as factor and covariate", y, design(levels_and_age),
         {"Intercept", "age_2", "age_3", "age_4", "age_5", "age"},
         "The fixed-effect design is not of full column rank: age is a linear combination"},
        {"constant trait", Eigen::VectorXd::Constant(n, 7.5), design({age}), {"Intercept", "age"},
         "the response has the same value in all 12 records; there is no variance to partition"},
        {"trait explained exactly", (2.0 - 3.0 * age.array()).matrix(), design({age}), {"Intercept", "age"},
         "the fixed effects explain the response exactly; there is no variance left to partition"},
        {"as many columns as records", y.head(5), design(levels).topRows(5), {},
         "5 records and 5 fixed-effect columns leave no residual degrees of freedom"},
        {"trait near the largest double", (1e306 * y.array()).matrix(), design({age}), {"Intercept", "age"}, ""},
        {"trait explained exactly, near the largest double", (1e306 * (2.0 - 3.0 * age.array())).matrix(),
         design({age}), {"Intercept", "age"},
         "the fixed effects explain the response exactly; there is no variance left to partition"},
        {"trait not finite", y_nan, design({age}), {"Intercept", "age"},
         "the response holds a value that is not a finite number"},
    };
    for (const Case& c : cases) {
        // The dense design and the sparse one of the sparse routes give the same verdict.
        for (bool sparse : {false, true}) {
            // Declared inside the loop so that a message from one run cannot pass for the next
            // one's.
            std::string what;
            try {
                if (sparse)
                    check_records_before_fit(c.y, MMEDesign(c.X.sparseView()), c.labels);
                else
                    check_records_before_fit(c.y, c.X, c.labels);
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
            // A backward search from position 0 can match only at the start, so the message may go
            // on after the expected text.
            if (c.message.empty())
                EXPECT_EQ(what, "") << c.name << (sparse ? " (sparse)" : "");
            else
                EXPECT_EQ(what.rfind(c.message, 0), 0u) << c.name << (sparse ? " (sparse)" : "") << "\n" << what;
        }
    }
}

// Many records: the sparse design is reduced block by block, and a dependence
// that only the records of every block together show is still found.
TEST(RecordsBeforeFit, SparseDesignsOfManyRecordsAreReducedByBlocks) {
    const Eigen::Index n = 10000;
    Eigen::MatrixXd X(n, 4);
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const double x = std::sin(0.37 * static_cast<double>(i));
        // The last column is 3 times x minus 2 times the intercept in every record. The third is 1
        // for the first 5000 records and 0 after, so within either half alone it would look
        // dependent too; only both halves together show that it is not.
        X.row(i) << 1.0, x, (i < 5000 ? 1.0 : 0.0), 3.0 * x - 2.0;
        y(i) = std::cos(0.11 * static_cast<double>(i)) + 0.5 * x;
    }
    const std::vector<std::string> labels = {"Intercept", "x", "herd_B", "z"};
    const auto verdict = [&](const Eigen::MatrixXd& design) {
        try {
            check_records_before_fit(y, MMEDesign(design.sparseView()), labels);
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(verdict(X).rfind("The fixed-effect design is not of full column rank: z is a linear combination", 0), 0u)
        << verdict(X);
    // Without z the design has full rank and is accepted, although labels still holds four names.
    EXPECT_EQ(verdict(X.leftCols(3)), "");
}

}  // namespace
}  // namespace quennix
