// The two-trait MME loader: each trait's part of a row judged on its own
// cells, records grouped by animal with trait 1 first, the two designs side by
// side, the complete-case correlation, the counts and the fatal ends.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "core/errors.h"
#include "phenotype/mme_repeat_loader.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::TempDir;

// Columns: ID, herd (factor of both traits), y1, y2, age (covariate of trait 2).
DataPack2 load_bivar(const std::string& path, const std::vector<std::string>& ids, std::ostringstream& out,
                     int trait2_col = 3) {
    return read_bivar_with_covars_allow_missing(path, ids, 2, trait2_col, {1}, {1}, {}, {4}, out);
}

TEST(MMEBivarLoader, EachTraitsPartStandsOnItsOwnCells) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    testutil::write_file(path,
                         "ID\therd\ty1\ty2\tage\n"
                         "d\tH1\t4.0\t40\t3\n"    // both
                         "a\tH2\t1.0\tNA\t2\n"    // trait 2 missing: only trait 1
                         "b\tH1\t2.0\t20\tNA\n"   // trait-2 covariate missing: only trait 1
                         "c\tH1\tNA\t30\t1\r\n"   // trait 1 missing: only trait 2 (CR LF)
                         "e\tNA\t5\t50\t1\n"      // shared factor missing: no part usable
                         "x\tH1\t1\t1\t1\n"       // not in the inverse
                         "\n"
                         "f\tH2\t6.0\tNA\t1\n"    // f: trait 1 from this row ...
                         "f\tH1\tNA\t66\t2\n"     // ... trait 2 from this one: both, no complete case
                         "g\tH2\t7.0\t70\t2\n"
                         "h\tH1\t8.0\t85\t4\n");
    std::ostringstream out;
    const DataPack2 pk = load_bivar(path, {"a", "b", "c", "d", "e", "f", "g", "h", "none"}, out);
    EXPECT_EQ(pk.N, 9);
    EXPECT_EQ(pk.used_animals, (std::vector<std::int32_t>{0, 1, 2, 3, 5, 6, 7}));
    EXPECT_EQ(pk.rec_animal, (std::vector<std::int32_t>{0, 1, 2, 3, 3, 5, 5, 6, 6, 7, 7}));
    EXPECT_EQ(pk.rec_trait, (std::vector<std::int32_t>{0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(pk.animal_rec1, (std::vector<std::int32_t>{0, 1, -1, 3, -1, 5, 7, 9, -1}));
    EXPECT_EQ(pk.animal_rec2, (std::vector<std::int32_t>{-1, -1, 2, 4, -1, 6, 8, 10, -1}));
    EXPECT_EQ(pk.nobs, 11);
    EXPECT_EQ(pk.n_trait1, 6);
    EXPECT_EQ(pk.n_trait2, 5);
    EXPECT_EQ(pk.n_both, 4);
    EXPECT_EQ(pk.n_only1, 2);
    EXPECT_EQ(pk.n_only2, 1);
    Eigen::VectorXd y(11);
    y << 1, 2, 30, 4, 40, 6, 66, 7, 70, 8, 85;
    EXPECT_EQ(pk.y, y);
    // Complete cases d, g, h (f's traits came from two rows).
    const double m1 = 19.0 / 3, m2 = 195.0 / 3;
    const double c = ((4 - m1) * (40 - m2) + (7 - m1) * (70 - m2) + (8 - m1) * (85 - m2)) / 2;
    const double v1 = ((4 - m1) * (4 - m1) + (7 - m1) * (7 - m1) + (8 - m1) * (8 - m1)) / 2;
    const double v2 = ((40 - m2) * (40 - m2) + (70 - m2) * (70 - m2) + (85 - m2) * (85 - m2)) / 2;
    EXPECT_NEAR(pk.rp_raw, c / std::sqrt(v1 * v2), 1e-12);
    // Every usable part as read, the trait-1 part of f included.
    const std::vector<double> t1 = {4, 1, 2, 6, 7, 8}, t2 = {40, 30, 66, 70, 85};
    const auto var = [](const std::vector<double>& v) {
        double m = 0, s = 0;
        for (double x : v) m += x;
        m /= v.size();
        for (double x : v) s += (x - m) * (x - m);
        return s / (v.size() - 1);
    };
    EXPECT_NEAR(pk.var_y1, var(t1), 1e-12);
    EXPECT_NEAR(pk.var_y2, var(t2), 1e-12);
    // T1: intercept, herd H2; T2: intercept, herd H2, age.
    EXPECT_EQ(pk.beta_names,
              (std::vector<std::string>{"T1:Intercept", "T1:herd_H2", "T2:Intercept", "T2:herd_H2", "T2:age"}));
    EXPECT_EQ(pk.p, 5);
    const Eigen::MatrixXd X = Eigen::MatrixXd(pk.X);
    // Trait-1 rows use only the first two columns, trait-2 rows the last three.
    for (int r = 0; r < pk.nobs; ++r) {
        if (pk.rec_trait[r] == 0) EXPECT_EQ(X.row(r).tail(3).norm(), 0.0) << r;
        else EXPECT_EQ(X.row(r).head(2).norm(), 0.0) << r;
    }
    EXPECT_EQ(X.row(0), (Eigen::RowVectorXd(5) << 1, 1, 0, 0, 0).finished());   // a: H2
    EXPECT_EQ(X.row(6), (Eigen::RowVectorXd(5) << 0, 0, 1, 0, 2).finished());   // f trait 2: H1, age 2
    EXPECT_EQ(X.row(10), (Eigen::RowVectorXd(5) << 0, 0, 1, 0, 4).finished());  // h trait 2
    const std::string text = out.str();
    EXPECT_NE(text.find("⚠️ Skipped 1 missing/invalid rows\n⚠️ Skipped 1 ids not in Ainv\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("✓ Valid animals (>=1 trait, covars ok): M=7\n"
                        "✓ nobs=11 (trait1=6, trait2=5, both=4, only1=2, only2=1)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("X built: 11 x 5 (p1=2, p2=3), nnz="), std::string::npos) << text;
}

TEST(MMEBivarLoader, EdgeCases) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    struct Case {
        const char* what;
        const char* table;
        int trait2_col;
        int n_trait1, n_trait2, n_both;
        double rp_raw;
        double var_y2;
    };
    const Case cases[] = {
        // Two complete cases: no correlation is measured.
        {"two complete cases", "ID\th\ty1\ty2\tage\na\tH\t1\t2\t1\nb\tH\t2\t5\t1\nc\tH\t3\tNA\t1\n", 3, 3, 2, 2, 0.0,
         4.5},
        // A trait-2 column beyond every row: no trait-2 record, its variance 1.
        {"trait 2 beyond the rows", "ID\th\ty1\na\tH\t1\nb\tH\t2\nc\tH\t4\n", 7, 3, 0, 0, 0.0, 1.0},
        // Negative column likewise.
        {"negative trait-2 column", "ID\th\ty1\ty2\tage\na\tH\t1\t2\t1\nb\tH\t2\t3\t1\n", -1, 2, 0, 0, 0.0, 1.0},
        // A later row replaces only the part it supplies.
        {"later row keeps the other trait", "ID\th\ty1\ty2\tage\na\tH\t1\t9\t1\na\tH\t2\tNA\t1\nb\tH\t3\t4\t1\n", 3, 2,
         2, 2, 0.0, 12.5},
    };
    for (const Case& c : cases) {
        testutil::write_file(path, c.table);
        std::ostringstream out;
        const DataPack2 pk = load_bivar(path, {"a", "b", "c"}, out, c.trait2_col);
        EXPECT_EQ(pk.n_trait1, c.n_trait1) << c.what;
        EXPECT_EQ(pk.n_trait2, c.n_trait2) << c.what;
        EXPECT_EQ(pk.n_both, c.n_both) << c.what;
        EXPECT_EQ(pk.nobs, pk.n_trait1 + pk.n_trait2) << c.what;
        EXPECT_EQ(pk.rp_raw, c.rp_raw) << c.what;
        EXPECT_NEAR(pk.var_y2, c.var_y2, 1e-12) << c.what;
        EXPECT_EQ(pk.X.rows(), pk.nobs) << c.what;
    }
    // The later row's trait 1 replaced the first (y1 = 2, trait 2 still 9).
    testutil::write_file(path, cases[3].table);
    std::ostringstream out;
    EXPECT_EQ(load_bivar(path, {"a", "b"}, out).y, Eigen::Vector4d(2, 9, 3, 4));
}

TEST(MMEBivarLoader, NoRecordOrNoTableEndsTheRun) {
    TempDir dir;
    const std::string path = dir.file("phe.txt");
    testutil::write_file(path, "ID\th\ty1\ty2\tage\na\tNA\t1\t2\t1\nz\tH\t1\t1\t1\n");
    std::ostringstream out;
    try {
        load_bivar(path, {"a"}, out);
        FAIL() << "no record was accepted";
    } catch (const FatalInputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "❎ Error: Bivariate MME phenotype loader: no valid phenotype records remained after filtering "
                  "(phenotype file: " + path + ", skipped missing/invalid=1, skipped IDs not in Ainv/Hinv=1)");
        EXPECT_EQ(e.exit_status(), 1);
    }
    EXPECT_THROW(load_bivar(dir.file("absent.txt"), {"a"}, out), FatalInputError);
}

}  // namespace
}  // namespace quennix
