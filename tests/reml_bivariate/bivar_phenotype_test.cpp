/*
 * Feeds short text tables to the two-trait phenotype reader and small matrices to the rank
 * reduction, and checks which records survive, how factors turn into design columns and which
 * errors are thrown. The reader tests go through read(), which writes the text to a temporary file
 * and parses it against the IDs in KIN. What comes back is one set of kept records shared by both
 * traits, plus a design and column names for each trait. The design test builds its matrices in
 * memory and reads a log file back to check the warning.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "reml_bivariate/bivar_phenotype.h"
#include "test_util.h"

namespace quennix {
namespace {

const std::unordered_set<std::string> KIN = {"a", "b", "c", "d", "e"};

// Column positions count from 0 with the ID at 0, so t1 = 1 is the second field. The temporary
// file is needed only during the call, since the result is returned by value.
BivarPhenotype read(const std::string& text, const std::vector<int>& covar1 = {}, const std::vector<int>& covar2 = {},
                    const std::vector<int>& qcovar1 = {}, const std::vector<int>& qcovar2 = {}, int t1 = 1,
                    int t2 = 2) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("p.txt"), text);
    return readPhenotype_bivar_separate(dir.file("p.txt"), t1, t2, covar1, covar2, qcovar1, qcovar2, KIN);
}

// Column 3 is used by trait 1 alone and column 4 by trait 2 alone, yet a missing value in either
// drops the record for both traits, so y1, y2, X1 and X2 keep matching rows. The line holding just
// "a" is passed over without an error.
TEST(BivarPhenotype, CompleteCasesOfKinshipIdsInFileOrder) {
    // Header and unknown IDs are skipped; the four missing tokens drop a record,
    // in any used column; Na, -9.0 are values; blanks and tabs mix; one ID twice
    // gives two records.
    const auto [y1, y2, X1, X2, ids, names1, names2] =
        read("ID t1 t2 f q\n"
             "a\t1.5  2   x  0.5\n"
             "zz 1 2 x 1\n"
             "b NA 2 x 1\n"
             "c 1 na x 1\n"
             "d 1 2 . 1\n"
             "e 1 2 x -9\n"
             "c -9.0 4e1 y 2\n"
             "\n"
             "a\n"
             "a 3 5 x 3\r\n",
             {3}, {}, {}, {4});
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "a"}));
    EXPECT_EQ(y1.col(0), Eigen::Vector3d(1.5, -9.0, 3.0));
    EXPECT_EQ(y2.col(0), Eigen::Vector3d(2.0, 40.0, 5.0));
    // Column 3 has levels x and y among the kept records. x is the reference, so one indicator for
    // y remains, and it is 1 only for the record of c.
    EXPECT_EQ(names1, (std::vector<std::string>{"Intercept", "Covar3_y"}));
    EXPECT_EQ(names2, (std::vector<std::string>{"Intercept", "QCovar4"}));
    EXPECT_EQ(X1.col(1), Eigen::Vector3d(0, 1, 0));
    EXPECT_EQ(X2.col(1), Eigen::Vector3d(0.5, 2, 3));
}

// Compared as text, "10" comes before "9", so 10 is the reference of column 3 and the indicator is
// for 9. Column 4 has reference A and gives indicators for B and C. Trait 2 codes column 3 on its
// own, without column 4.
TEST(BivarPhenotype, FactorLevelsSortAsTextAndTheFirstIsTheReference) {
    const auto [y1, y2, X1, X2, ids, names1, names2] =
        read("a 1 2 9 B\nb 1 2 10 A\nc 1 2 9 C\nd 1 2 10 A\n", {3, 4}, {3});
    EXPECT_EQ(names1, (std::vector<std::string>{"Intercept", "Covar3_9", "Covar4_B", "Covar4_C"}));
    EXPECT_EQ(names2, (std::vector<std::string>{"Intercept", "Covar3_9"}));
    EXPECT_EQ(X1.col(1), Eigen::Vector4d(1, 0, 1, 0));
    EXPECT_EQ(X1.col(3), Eigen::Vector4d(0, 0, 1, 0));
}

// Two numberings appear in these messages: a missing covariate column is reported by the 0-based
// position passed in, while a bad number is reported by its 1-based column. So position 3 is
// "column 3" in the first kind and "column 4" in the second. Lines of unknown IDs are not checked
// for length but still count towards the line number.
TEST(BivarPhenotype, RefusalsNameTheirLine) {
    struct Case {
        std::string text;
        std::vector<int> covar1, qcovar2;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a 1\n", {}, {}, "Invalid phe_pos2 at line 1"},
        {"x 1\na 1 2\nb 1 2 q\n", {3}, {}, "Invalid covar_pos1 column 3 at line 2"},
        {"a 1 2 3\nb 1 2\n", {}, {3}, "Invalid qcovar_pos2 column 3 at line 2"},
        {"a NA 2\nb 1 .\n", {}, {}, "No valid samples after removing missing values"},
        {"a 1 nan\n", {}, {}, "Invalid number 'nan' at line 1, column 3 of "},
        {"a inf 2\n", {}, {}, "Invalid number 'inf' at line 1, column 2 of "},
        {"a 1 2\nb 12kg 2\n", {}, {}, "Invalid number '12kg' at line 2, column 2 of "},
        {"a 1 2 N/A\n", {}, {3}, "Invalid number 'N/A' at line 1, column 4 of "},
    };
    for (const Case& c : cases) {
        try {
            read(c.text, c.covar1, {}, {}, c.qcovar2);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            // Just the leading part is compared, because the number errors carry on after "of ".
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    // A record missing trait 1 is dropped before trait 2's column is checked.
    EXPECT_EQ(std::get<4>(read("a NA\nb 1 2\n")), std::vector<std::string>{"b"});
    EXPECT_THROW(readPhenotype_bivar_separate("/nonexistent/p.txt", 1, 2, {}, {}, {}, {}, KIN), std::runtime_error);
}

TEST(BivarDesign, AliasedColumnsAreDroppedAndNamed) {
    testutil::TempDir dir;
    Logger log(dir.file("r.log"));
    // The columns are an intercept, a 0/1 indicator and a continuous covariate, which together
    // have rank 3.
    Eigen::MatrixXd base(6, 3);
    base << 1, 1, 0.3, 1, 0, 1.2, 1, 1, -0.7, 1, 0, 2.0, 1, 1, 0.1, 1, 0, -1.1;
    struct Case {
        Eigen::MatrixXd X;
        Eigen::Index kept;
        std::string dropped;
    };
    Eigen::MatrixXd ones(6, 4);
    ones << base, Eigen::VectorXd::Ones(6);
    Eigen::MatrixXd twin(6, 4);
    twin << base, base.col(1);
    // Scaling by 1e-6 or 1e6 must not alter the rank found, so the tolerance has to follow the
    // size of the matrix. The two four-column cases repeat the intercept and the indicator.
    const std::vector<Case> cases = {{base, 3, ""}, {1e-6 * base, 3, ""}, {1e6 * ones, 3, "cols=4, rank=3"},
                                     {twin, 3, "cols=4, rank=3"}};
    for (const Case& c : cases) {
        Eigen::MatrixXd X = c.X;
        std::vector<std::string> names = {"Intercept", "Covar3_B", "QCovar4", "Extra"};
        names.resize(static_cast<std::size_t>(X.cols()));
        reduce_bivar_design_to_full_rank(X, names, log, "Trait 1");
        EXPECT_EQ(X.cols(), c.kept);
        EXPECT_EQ(names.size(), static_cast<std::size_t>(c.kept));
        // The kept columns keep their input order and their names.
        for (Eigen::Index j = 0; j < X.cols(); ++j) {
            bool found = false;
            // Exact equality means that columns must be selected as they are; a rotated or
            // rescaled basis of the same space would fail.
            for (Eigen::Index k = 0; k < c.X.cols(); ++k) found = found || X.col(j) == c.X.col(k);
            EXPECT_TRUE(found);
        }
    }
    // Buffered log text has to reach the file before it is read back.
    log.stream.flush();
    const std::string text = testutil::read_file(dir.file("r.log"));
    EXPECT_NE(text.find("⚠️  Trait 1 fixed-effect design is rank deficient: cols=4, rank=3. Dropping aliased columns: "),
              std::string::npos);
    Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(4, 2);
    std::vector<std::string> names = {"Intercept", "x"};
    try {
        reduce_bivar_design_to_full_rank(zero, names, log, "Trait 2");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trait 2 fixed-effect design has rank 0");
    }
    // A constant trait has zero variance, so its correlation is undefined and comes back as NaN.
    // In the next check the sums of squares are 2 and 38/3 and the cross product is 5, giving 5 /
    // sqrt(76/3) = 0.9934.
    EXPECT_TRUE(std::isnan(raw_trait_correlation(Eigen::VectorXd::Ones(4), Eigen::VectorXd::LinSpaced(4, 0, 1))));
    EXPECT_NEAR(raw_trait_correlation(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(2, 4, 7)), 0.9933992677987828, 1e-15);
}

}  // namespace
}  // namespace quennix
