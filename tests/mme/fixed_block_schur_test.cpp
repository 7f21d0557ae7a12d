// The fixed-effect block of C^-1 from the Schur complement of C without its
// fixed-effect rows, on a two-trait MME built densely here (Henderson's
// equations with a tabular A, every record pattern): the block itself against
// the dense inverse of C to 1e-8, and the report's .beta and .anova under PCG
// when it takes that route, falls back past the budget, or meets a C that is
// not positive definite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/output_file.h"
#include "core/run_log.h"
#include "mme/beta_anova.h"
#include "mme/schur_complement.h"
#include "numerics/single_threaded_blas.h"
#include "test_util.h"

namespace quennix {
namespace fixed_schur_test {

using testutil::read_file;
using testutil::read_lines;
using testutil::tab_fields;
using testutil::TempDir;

// Founders, then four recorded animals per herd (one of each record pattern).
constexpr int HERDS = 100, FOUNDERS = 20, ANIMALS = FOUNDERS + 4 * HERDS;
// Per trait: intercept and herd levels 2 .. HERDS.
constexpr int PER_TRAIT = HERDS, P = 2 * PER_TRAIT;

struct TwoTraitMME {
    SpMat C;  // fixed effects, trait 1's animals, trait 2's animals, then `tail` unit rows
    Eigen::MatrixXd inverse;  // dense inverse of the leading P + 2 * ANIMALS rows
    std::vector<std::string> names;
    Eigen::VectorXd beta;
};

// A by the tabular method, on a pedigree whose parents come from anywhere
// before the animal.
Eigen::MatrixXd tabular_A() {
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(ANIMALS, ANIMALS);
    for (int i = 0; i < ANIMALS; ++i) {
        const int s = i < FOUNDERS ? -1 : (7 * i + 3) % i;
        int d = i < FOUNDERS ? -1 : (13 * i + 5) % i;
        if (d == s) d = -1;
        for (int j = 0; j < i; ++j) {
            const double v = 0.5 * ((s >= 0 ? A(j, s) : 0.0) + (d >= 0 ? A(j, d) : 0.0));
            A(i, j) = A(j, i) = v;
        }
        A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
    }
    return A;
}

// Every record pattern in every herd: both traits, trait 1 only, trait 2
// only, none. `tail` rows decoupled from them follow the animals.
TwoTraitMME make_two_trait(int tail) {
    const Eigen::MatrixXd Ainv = tabular_A().inverse();
    Eigen::Matrix2d G0, R0;
    G0 << 2.0, 0.6, 0.6, 1.5;
    R0 << 3.0, 0.8, 0.8, 2.5;
    const Eigen::Matrix2d G0inv = G0.inverse();
    const int lead = P + 2 * ANIMALS;
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(lead, lead);
    for (int t = 0; t < 2; ++t)
        for (int s = 0; s < 2; ++s) C.block(P + t * ANIMALS, P + s * ANIMALS, ANIMALS, ANIMALS) = G0inv(t, s) * Ainv;
    for (int i = FOUNDERS; i < ANIMALS; ++i) {
        // 0 both, 1 trait 1, 2 trait 2, 3 none; the founders have no records.
        const int pattern = (i - FOUNDERS) / HERDS;
        if (pattern == 3) continue;
        const bool has[2] = {pattern != 2, pattern != 1};
        std::vector<int> traits;
        for (int t = 0; t < 2; ++t)
            if (has[t]) traits.push_back(t);
        // R^-1 of the traits observed.
        Eigen::MatrixXd R(traits.size(), traits.size());
        for (std::size_t a = 0; a < traits.size(); ++a)
            for (std::size_t b = 0; b < traits.size(); ++b) R(a, b) = R0(traits[a], traits[b]);
        const Eigen::MatrixXd Rinv = R.inverse();
        const int herd = (i - FOUNDERS) % HERDS;
        // Incidence of record trait t: its intercept, herd level, animal.
        std::vector<std::vector<int>> columns(traits.size());
        for (std::size_t a = 0; a < traits.size(); ++a) {
            const int t = traits[a];
            columns[a].push_back(t * PER_TRAIT);
            if (herd > 0) columns[a].push_back(t * PER_TRAIT + herd);
            columns[a].push_back(P + t * ANIMALS + i);
        }
        for (std::size_t a = 0; a < traits.size(); ++a)
            for (std::size_t b = 0; b < traits.size(); ++b)
                for (int u : columns[a])
                    for (int v : columns[b]) C(u, v) += Rinv(a, b);
    }
    TwoTraitMME f;
    f.inverse = C.inverse();
    std::vector<Eigen::Triplet<double>> t;
    for (int j = 0; j < lead; ++j)
        for (int i = 0; i < lead; ++i)
            if (std::abs(C(i, j)) > 1e-13) t.emplace_back(i, j, C(i, j));
    // A chain apart from the rest: its factor's supernodes are merged into
    // few, where unit rows would each be one.
    for (int i = lead; i < lead + tail; ++i) {
        t.emplace_back(i, i, 2.5);
        if (i + 1 < lead + tail) {
            t.emplace_back(i, i + 1, -1.0);
            t.emplace_back(i + 1, i, -1.0);
        }
    }
    f.C.resize(lead + tail, lead + tail);
    f.C.setFromTriplets(t.begin(), t.end());
    f.C.makeCompressed();
    for (const char* trait : {"T1:", "T2:"}) {
        f.names.push_back(std::string(trait) + "Intercept");
        for (int h = 2; h <= HERDS; ++h) f.names.push_back(std::string(trait) + "herd_H" + std::to_string(h));
    }
    f.beta.resize(P);
    for (int j = 0; j < P; ++j) f.beta(j) = 0.3 * std::cos(0.7 * j + 0.1) + 0.05 * j;
    return f;
}

std::vector<int> herd_positions(int trait) {
    std::vector<int> at;
    for (int h = 1; h < HERDS; ++h) at.push_back(trait * PER_TRAIT + h);
    return at;
}

// b'((C^-1)_HH)^-1 b from the dense inverse, times 1 / scale.
double dense_wald(const TwoTraitMME& f, const std::vector<int>& at, const Eigen::VectorXd& b, double scale) {
    const Eigen::Index k = static_cast<Eigen::Index>(at.size());
    Eigen::MatrixXd V(k, k);
    for (Eigen::Index r = 0; r < k; ++r)
        for (Eigen::Index c = 0; c < k; ++c)
            V(r, c) = scale * f.inverse(at[static_cast<std::size_t>(r)], at[static_cast<std::size_t>(c)]);
    return b.dot(V.ldlt().solve(b));
}

TEST(FixedBlockSchur, InverseOfTheComplementIsTheDenseInversesFixedBlock) {
    const TwoTraitMME f = make_two_trait(5);
    std::vector<int> fixed;
    for (int j = 0; j < P; ++j) fixed.push_back(j);
    const Eigen::MatrixXd expected = f.inverse.topLeftCorner(P, P);
    for (int columns : {1, 4, P}) {
        SCOPED_TRACE(columns);
        SchurComplement schur;
        ASSERT_TRUE(schur.analyse(f.C, fixed));
        EXPECT_EQ(schur.rest(), static_cast<int>(f.C.rows()) - P);
        EXPECT_GT(schur.factor_bytes(), 0.0);
        ASSERT_TRUE(schur.factorize());
        Eigen::MatrixXd S;
        ASSERT_TRUE(schur.dense(columns, S));
        EXPECT_EQ(S, S.transpose());
        const Eigen::MatrixXd V = S.inverse();
        EXPECT_LT((V - expected).cwiseAbs().maxCoeff(), 1e-8 * expected.cwiseAbs().maxCoeff());
    }
    // One factor's statistic by one solve, its rows in any order.
    for (int trait : {0, 1}) {
        std::vector<int> at = herd_positions(trait);
        std::swap(at.front(), at.back());
        Eigen::VectorXd b(static_cast<Eigen::Index>(at.size()));
        for (std::size_t s = 0; s < at.size(); ++s) b(static_cast<Eigen::Index>(s)) = f.beta(at[s]);
        SchurComplement schur;
        ASSERT_TRUE(schur.analyse(f.C, at));
        ASSERT_TRUE(schur.factorize());
        double W = 0.0;
        ASSERT_TRUE(schur.quadratic_form(b, W));
        const double expected_W = dense_wald(f, at, b, 1.0);
        EXPECT_NEAR(W, expected_W, 1e-8 * expected_W);
    }
}

TEST(FixedBlockSchur, RefusesBadPositionsAndAnIndefiniteRest) {
    const TwoTraitMME f = make_two_trait(0);
    SchurComplement schur;
    EXPECT_FALSE(schur.analyse(f.C, {0, 1, 1}));
    EXPECT_FALSE(schur.analyse(f.C, {0, static_cast<int>(f.C.rows())}));
    EXPECT_FALSE(schur.analyse(f.C, {-1}));
    SpMat broken = f.C;
    broken.coeffRef(P + FOUNDERS + 2, P + FOUNDERS + 2) = -40.0;
    std::vector<int> fixed;
    for (int j = 0; j < P; ++j) fixed.push_back(j);
    ASSERT_TRUE(schur.analyse(broken, fixed));
    EXPECT_FALSE(schur.factorize());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string SCHUR_ROUTE =
    "   Route: sparse Cholesky of the MME coefficient matrix without its " + std::to_string(P) + " fixed-effect rows";
constexpr const char* FULL_C_ROUTE = "🔎 Fixed-effect standard errors from the selected inverse";
constexpr const char* UNIT_SOLVES = "Fixed-effect standard errors by unit-column PCG solves instead";

TEST(FixedBlockSchur, PcgReportWithoutReliabilitiesTakesTheComplement) {
    // Enough rows that the standard errors would need more than one block of
    // unit columns.
    const int tail = 90000;
    const TwoTraitMME f = make_two_trait(tail);
    const int m = static_cast<int>(f.C.rows());
    ASSERT_GT(P, fixed_effect_columns_per_block(m));
    SpMat broken = f.C;
    broken.coeffRef(P + FOUNDERS + 5, P + FOUNDERS + 5) = -40.0;
    struct Case {
        const char* name;
        double units;  // trait units: beta times this, its covariance times the square
        std::int64_t budget;
        bool broken_C;
        bool schur_route;
    };
    const Case cases[] = {{"schur", 1.0, MME_FACTOR_BUDGET_BYTES, false, true},
                          {"schur units x1e4", 1e4, MME_FACTOR_BUDGET_BYTES, false, true},
                          {"schur units x1e-4", 1e-4, MME_FACTOR_BUDGET_BYTES, false, true},
                          {"beyond budget: unit solves", 1.0, 1, false, false},
                          {"not positive definite: NA", 1.0, MME_FACTOR_BUDGET_BYTES, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SpMat& matrix = c.broken_C ? broken : f.C;
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        C.pcg_tol = 1e-9;  // the files keep six digits
        C.pcg_maxit = 2000;
        C.factor_budget_bytes = c.budget;
        ASSERT_TRUE(C.factorize_operator(
            m, [&matrix](const Eigen::VectorXd& x, Eigen::VectorXd& y) { y = matrix * x; },
            Eigen::VectorXd(matrix.diagonal()), false));
        C.assemble_C = [&matrix] { return matrix; };
        const double scale = c.units * c.units;
        const Eigen::VectorXd beta = c.units * f.beta;
        TempDir dir;
        std::ostringstream console;
        {
            Logger log(dir.file("r.log"));
            OutputSet files;
            ASSERT_TRUE(write_beta_and_anova_from_solver(files, dir.file("r"), f.names, beta, C, P, m, -1.0, -1,
                                                         console, log, scale, nullptr));
            files.commit();
            ASSERT_TRUE(log.close());
        }
        const std::string log_text = read_file(dir.file("r.log"));
        EXPECT_EQ(contains(log_text, SCHUR_ROUTE), c.schur_route) << log_text;
        EXPECT_FALSE(contains(log_text, FULL_C_ROUTE)) << log_text;
        EXPECT_EQ(contains(log_text, UNIT_SOLVES), c.budget == 1) << log_text;
        EXPECT_EQ(contains(log_text, "Wald test of"), false) << log_text;  // no per-factor factor
        const std::vector<std::string> rows = read_lines(dir.file("r.beta"));
        const std::vector<std::string> table = read_lines(dir.file("r.anova"));
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(P + 1));
        ASSERT_EQ(table.size(), 3u);
        if (c.broken_C) {
            EXPECT_TRUE(contains(log_text, "is not positive definite on its fixed effects")) << log_text;
            for (int j = 0; j < P; ++j) EXPECT_EQ(tab_fields(rows[static_cast<std::size_t>(j) + 1])[2], "NA");
            const std::string df = std::to_string(HERDS - 1);
            EXPECT_EQ(table[1], "T1:herd\t" + df + "\tNA\tNA");
            EXPECT_EQ(table[2], "T2:herd\t" + df + "\tNA\tNA");
            continue;
        }
        for (int j = 0; j < P; ++j) {
            const double se = c.units * std::sqrt(f.inverse(j, j));
            EXPECT_NEAR(std::stod(tab_fields(rows[static_cast<std::size_t>(j) + 1])[2]), se, 1e-5 * se) << rows[j + 1];
        }
        for (int trait : {0, 1}) {
            const std::vector<std::string> row = tab_fields(table[static_cast<std::size_t>(trait) + 1]);
            ASSERT_EQ(row[0], trait == 0 ? "T1:herd" : "T2:herd");
            const std::vector<int> at = herd_positions(trait);
            Eigen::VectorXd b(static_cast<Eigen::Index>(at.size()));
            for (std::size_t s = 0; s < at.size(); ++s) b(static_cast<Eigen::Index>(s)) = beta(at[s]);
            // The statistic of the unscaled trait, in any units.
            const double W = dense_wald(f, at, b / c.units, 1.0);
            EXPECT_NEAR(std::stod(row[2]), W, 1e-5 * W) << table[static_cast<std::size_t>(trait) + 1];
        }
    }
}

// Past the budget the unit-column solves begin while the complement's factor
// is analysed on a thread of its own: on one thread (no overlap) and on three
// the files and the log's lines are the same, bar the analysis's seconds.
TEST(FixedBlockSchur, UnitSolvesBegunDuringTheAnalysisGiveTheSameFiles) {
    const TwoTraitMME f = make_two_trait(90000);
    const int m = static_cast<int>(f.C.rows());
    struct Run {
        std::string beta, anova, log;
        std::vector<std::string> beta_rows;
    };
    auto run = [&](int threads) {
        const PhaseThreads team(threads);
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        C.pcg_tol = 1e-7;  // the standard errors are second order in it
        C.pcg_maxit = 2000;
        C.factor_budget_bytes = 1;
        EXPECT_TRUE(C.factorize_operator(
            m, [&f](const Eigen::VectorXd& x, Eigen::VectorXd& y) { y = f.C * x; }, Eigen::VectorXd(f.C.diagonal()),
            false));
        C.assemble_C = [&f] { return f.C; };
        TempDir dir;
        std::ostringstream console;
        {
            Logger log(dir.file("r.log"));
            OutputSet files;
            EXPECT_TRUE(write_beta_and_anova_from_solver(files, dir.file("r"), f.names, f.beta, C, P, m, -1.0, -1,
                                                         console, log, 1.0, nullptr));
            files.commit();
            EXPECT_TRUE(log.close());
        }
        std::string log_text = read_file(dir.file("r.log"));
        const std::size_t at = log_text.find("(analysed in ");
        if (at != std::string::npos) log_text.erase(at, log_text.find(')', at) - at);
        return Run{read_file(dir.file("r.beta")), read_file(dir.file("r.anova")), log_text,
                   read_lines(dir.file("r.beta"))};
    };
    const Run one = run(1), three = run(3);
    EXPECT_TRUE(contains(one.log, UNIT_SOLVES)) << one.log;
    EXPECT_EQ(one.beta, three.beta);
    EXPECT_EQ(one.anova, three.anova);
    EXPECT_EQ(one.log, three.log);
    ASSERT_EQ(three.beta_rows.size(), static_cast<std::size_t>(P + 1));
    for (int j = 0; j < P; ++j) {
        const double se = std::sqrt(f.inverse(j, j));
        EXPECT_NEAR(std::stod(tab_fields(three.beta_rows[static_cast<std::size_t>(j) + 1])[2]), se, 1e-5 * se);
    }
}

}  // namespace fixed_schur_test
}  // namespace quennix
