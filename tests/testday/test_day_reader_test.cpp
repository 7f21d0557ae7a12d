#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/errors.h"
#include "test_util.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

// Columns: ID, yield, DIM, HTD, parity (its header cell empty), weight. CRLF
// line ends; an NA yield, an "inf" DIM, an unknown ID, a short line and an
// empty line are dropped; a1 keeps three records.
const char* const READER_FIXTURE =
    "ID\tyield\tDIM\tHTD\t\tweight\r\n"
    "a1\t10.5\t5\tH2\tP1\t3.1\r\n"
    "a2\tNA\t20\tH10\tP2\t2.0\r\n"
    "a3\t12\tinf\tH1\tP1\t1.5\r\n"
    "zz\t11\t30\tH1\tP1\t1.0\r\n"
    "a1\t11\r\n"
    "a1\t9.5\t100\tH10\tP2\t2.5\r\n"
    "\r\n"
    "a1\t8.0\t305\tH1\tP1\t1.8\r\n"
    "a4\t13\t150\tH1\tP2\t2.2\r\n"
    "a2\t12\t200\tH2\tP1\t2.9\r\n";

// a4 is listed twice: its later row (4) wins.
const std::vector<std::string> READER_IDS = {"a4", "a1", "a2", "a3", "a4"};

DenseTestDayRRData read_fixture(const std::string& text, const std::vector<double>& breaks, std::string& printed,
                                int rr_order = 2) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"), text);
    std::ostringstream out;
    try {
        DenseTestDayRRData data =
            read_test_day_rr_dense_data(dir.file("td.txt"), READER_IDS, 1, 2, 3, {4}, {5}, rr_order, breaks, out);
        printed = out.str();
        return data;
    } catch (...) {
        printed = out.str();
        throw;
    }
}

TEST(TestDayReader, KeepsTheValidRecordsWithTheirDesignClassesAndAnimals) {
    std::string printed;
    const DenseTestDayRRData d = read_fixture(READER_FIXTURE, {100, 200}, printed);
    EXPECT_EQ(printed,
              "⚠️  Skipped 3 samples with missing/invalid phenotype, DIM or covariate values\n"
              "⚠️  Skipped 1 samples not found in kinship matrix\n"
              "ℹ️  Kept 2 additional repeat records for random regression test-day model\n"
              "5 test-day records loaded\n"
              "3 animals with test-day records\n"
              "X built: 5 x 5\n"
              "DIM range: [5, 305] scaled to [-1, 1]\n"
              "Residual DIM classes: 3 (100,200)\n");

    EXPECT_EQ(d.n_ids, 5);
    EXPECT_EQ(d.n_records, 5);
    EXPECT_EQ(d.n_animals, 3);
    EXPECT_EQ(d.n_coef, 3);
    EXPECT_EQ(d.n_classes, 3);
    EXPECT_EQ(d.record_ids, (std::vector<std::string>{"a1", "a1", "a1", "a4", "a2"}));
    EXPECT_EQ(d.record_kin_index, (std::vector<std::int64_t>{1, 1, 1, 4, 2}));
    EXPECT_EQ(d.animal_kin_index, (std::vector<std::int64_t>{1, 4, 2}));  // order of first record
    EXPECT_EQ(d.record_animal, (std::vector<std::int64_t>{0, 0, 0, 1, 2}));
    Eigen::VectorXd y(5), dim(5);
    y << 10.5, 9.5, 8.0, 13, 12;
    dim << 5, 100, 305, 150, 200;
    EXPECT_EQ(d.y, y);
    EXPECT_EQ(d.dim, dim);
    EXPECT_DOUBLE_EQ(d.var_y, (y.array() - y.mean()).square().sum() / 4.0);
    EXPECT_EQ(d.dim_min, 5.0);
    EXPECT_EQ(d.dim_max, 305.0);
    for (int i = 0; i < 5; ++i) {
        const double x = 2.0 * (dim[i] - 5.0) / 300.0 - 1.0;
        EXPECT_DOUBLE_EQ(d.dim_scaled[i], x);
        EXPECT_NEAR(d.Phi(i, 2), (3 * x * x - 1) / 2, 1e-15);
    }
    ASSERT_EQ(d.Phi.cols(), 3);

    // Parity (the empty header cell) first, then HTD appended: levels in byte
    // order, so H1 is the reference and H10 comes before H2.
    EXPECT_EQ(d.fixed_names, (std::vector<std::string>{"Intercept", "Covar_5_P2", "HTD_H10", "HTD_H2", "weight"}));
    Eigen::MatrixXd X(5, 5);
    X << 1, 0, 0, 1, 3.1,  //
        1, 1, 1, 0, 2.5,   //
        1, 0, 0, 0, 1.8,   //
        1, 1, 0, 0, 2.2,   //
        1, 0, 0, 1, 2.9;
    EXPECT_EQ(d.X, X);
    EXPECT_EQ(d.n_fixed, 5);

    // DIM 100 and 200 lie on breaks: the lower class.
    EXPECT_EQ(d.record_class, (std::vector<int>{0, 0, 2, 1, 1}));
    EXPECT_EQ(d.class_records, (std::vector<std::vector<std::int64_t>>{{0, 1}, {3, 4}, {2}}));
    EXPECT_EQ(d.class_lower, (std::vector<double>{5, 100, 200}));
    EXPECT_EQ(d.class_upper, (std::vector<double>{100, 200, 305}));
    EXPECT_EQ(d.resid_breaks, (std::vector<double>{100, 200}));

    EXPECT_TRUE(d.has_htd);
    EXPECT_EQ(d.htd_levels, 3);
    EXPECT_EQ(d.htd_level_counts, (std::vector<std::int64_t>{2, 1, 2}));  // H1, H10, H2
    EXPECT_EQ(d.htd_singletons, 1);
    EXPECT_EQ(d.htd_min_records, 1);
    EXPECT_EQ(d.htd_max_records, 2);
    EXPECT_DOUBLE_EQ(d.htd_mean_records, 5.0 / 3.0);
}

TEST(TestDayReader, WithoutHtdOrBreaks) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"), READER_FIXTURE);
    std::ostringstream out;
    const DenseTestDayRRData d =
        read_test_day_rr_dense_data(dir.file("td.txt"), READER_IDS, 1, 2, -1, {}, {}, 1, {}, out);
    EXPECT_FALSE(d.has_htd);
    EXPECT_TRUE(std::isnan(d.htd_mean_records));
    EXPECT_EQ(d.fixed_names, std::vector<std::string>{"Intercept"});
    EXPECT_EQ(d.n_classes, 1);
    EXPECT_EQ(d.class_records.size(), 1u);
    EXPECT_EQ(d.n_records, 5);  // the short line still lacks its DIM
    EXPECT_EQ(out.str().find("Residual DIM classes"), std::string::npos);
}

TEST(TestDayReader, Errors) {
    struct Case {
        const char* name;
        std::string text;  // empty: no file at all
        std::vector<double> breaks;
        std::string message;
        std::string printed_start;
    };
    const std::vector<Case> cases = {
        {"no file", "", {}, "Cannot open phenotype file: ", ""},
        {"header only", "ID\tyield\tDIM\tHTD\t\tweight\n", {}, "No valid test-day records remained after filtering",
         "⚠️  Skipped 0 samples with missing/invalid phenotype, DIM or covariate values\n"},
        {"one DIM", "ID\ty\tDIM\tHTD\tP\tw\na1\t1\t30\tH1\tP1\t1\na2\t2\t30\tH1\tP1\t1\n", {},
         "DIM column has no variation after filtering; random regression is not identifiable", ""},
        {"empty class", READER_FIXTURE, {400},
         "Residual DIM class Class_2 [> 400] has no records; adjust --resid-class-breaks.", ""},
    };
    for (const Case& c : cases) {
        testutil::TempDir dir;
        const std::string path = dir.file("td.txt");
        if (!c.text.empty()) testutil::write_file(path, c.text);
        std::ostringstream out;
        try {
            read_test_day_rr_dense_data(path, READER_IDS, 1, 2, 3, {4}, {5}, 2, c.breaks, out);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FatalInputError& e) {
            const std::string expected = c.text.empty() ? c.message + path : c.message;
            EXPECT_EQ(e.what(), expected) << c.name;
            EXPECT_EQ(out.str().substr(0, c.printed_start.size()), c.printed_start) << c.name;
        }
    }
}

}  // namespace

}  // namespace quennix

namespace quennix {
namespace {

// An animal whose ID is "0" (a placeholder for an unknown parent in some
// pedigrees) is still an animal: its records share its permanent-environment
// effect and its kinship row.
TEST(TestDayReader, AnAnimalWithIdZeroKeepsItsPermanentEnvironment) {
    testutil::TempDir dir;
    testutil::write_file(dir.file("td.txt"),
                         "ID\tyield\tDIM\n0\t10\t5\n7\t11\t50\n0\t12\t150\n7\t9\t300\n0\t13\t250\n");
    std::ostringstream out;
    const DenseTestDayRRData data =
        read_test_day_rr_dense_data(dir.file("td.txt"), {"7", "0"}, 1, 2, -1, {}, {}, 1, {}, out);
    ASSERT_EQ(data.n_records, 5);
    EXPECT_EQ(data.n_animals, 2);
    EXPECT_EQ(data.record_animal, (std::vector<std::int64_t>{0, 1, 0, 1, 0}));
    EXPECT_EQ(data.record_kin_index, (std::vector<std::int64_t>{1, 0, 1, 0, 1}));
    Eigen::MatrixXd K(2, 2);
    K << 1.0, 0.25, 0.25, 1.0;
    const Eigen::MatrixXd Kr = build_rr_record_kinship(K, data);
    // Ka = 0, Kpe = diag(1, 0.25), residual 1: V(i, j) = phi_i' Kpe phi_j for
    // two records of one animal, 0 across animals.
    Eigen::VectorXd theta(rr_theta_size(2, 1));
    theta << std::log(1e-150), 0.0, std::log(1e-150), 0.0, 0.0, std::log(0.5), 0.0;
    const TestDayRRDenseEval e = eval_test_day_rr_dense(data, Kr, theta);
    ASSERT_TRUE(e.ok);
    const Eigen::MatrixXd V = e.V();
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const double pe = data.record_animal[i] == data.record_animal[j]
                                  ? 1.0 + 0.25 * data.dim_scaled[i] * data.dim_scaled[j]
                                  : 0.0;
            EXPECT_NEAR(V(i, j), pe + (i == j ? 1.0 : 0.0), 1e-12) << i << ", " << j;
        }
}

}  // namespace
}  // namespace quennix
