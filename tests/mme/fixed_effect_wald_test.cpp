// The fixed-effect report's Wald tests and standard errors by each of its
// routes: a factor's block from the selected inverse when it lies on the
// factor's pattern, from the Schur complement of C without the factor's rows
// when it does not, from unit-column solves when that factor passes the
// budget; under PCG the selected inverse taken by the report itself and
// reused by the reliabilities. Every figure against a dense inverse of C.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/output_file.h"
#include "core/run_log.h"
#include "mme/beta_anova.h"
#include "mme/unit_solves.h"
#include "test_util.h"

namespace quennix {
namespace fixed_wald_test {

using testutil::read_file;
using testutil::read_lines;
using testutil::tab_fields;
using testutil::TempDir;

// Intercept, 100 herd levels and 99 age levels, then `tail` animals of
// which the first 500 have records in the herds. Herd levels meet only the
// intercept and their own animals, so no herd pair is on the pattern of the
// factor; the age levels are coupled among themselves, so theirs is. The
// animals past the first 500 are decoupled (a unit diagonal), so the fixed
// block of C^-1 is that of the dense inverse of the leading p + 50 rows.
constexpr int HERDS = 100, AGES = 99, P = 1 + HERDS + AGES, RECORDED = 5 * HERDS;

struct Fixture {
    SpMat C;
    std::vector<std::string> names;
    Eigen::VectorXd beta;
    Eigen::MatrixXd lead_inverse;  // dense inverse of the leading P + RECORDED rows
};

Fixture make_fixture(int tail) {
    Fixture f;
    const int m = P + tail;
    Eigen::MatrixXd lead = Eigen::MatrixXd::Zero(P + RECORDED, P + RECORDED);
    lead(0, 0) = 600.0;
    for (int h = 1; h <= HERDS; ++h) {
        lead(h, h) = 6.0 + 0.1 * h;
        lead(0, h) = lead(h, 0) = 1.0 + 0.01 * h;
    }
    for (int a = HERDS + 1; a < P; ++a) {
        lead(a, a) = 40.0 + 0.05 * a;
        lead(0, a) = lead(a, 0) = 0.7;
        for (int b = HERDS + 1; b < a; ++b) lead(a, b) = lead(b, a) = 0.1 + 0.001 * (a + b - 2 * HERDS);
    }
    for (int k = 0; k < RECORDED; ++k) {
        const int row = P + k, herd = 1 + k % HERDS;
        lead(row, row) = 3.0 + 0.02 * k;
        lead(row, herd) = lead(herd, row) = 0.8;
        lead(row, 0) = lead(0, row) = 0.5;
    }
    f.lead_inverse = lead.inverse();
    std::vector<Eigen::Triplet<double>> t;
    for (int j = 0; j < P + RECORDED; ++j)
        for (int i = 0; i < P + RECORDED; ++i)
            if (lead(i, j) != 0.0) t.emplace_back(i, j, lead(i, j));
    for (int i = P + RECORDED; i < m; ++i) t.emplace_back(i, i, 1.0);
    f.C.resize(m, m);
    f.C.setFromTriplets(t.begin(), t.end());
    f.C.makeCompressed();
    f.names.push_back("Intercept");
    for (int h = 1; h <= HERDS; ++h) f.names.push_back("herd_" + std::to_string(h));
    for (int a = 1; a <= AGES; ++a) f.names.push_back("age_" + std::to_string(a));
    f.beta.resize(P);
    for (int j = 0; j < P; ++j) f.beta(j) = 0.4 * std::sin(1.3 * j + 0.2) + (j > HERDS ? 0.3 : 0.0);
    return f;
}

// b' V^-1 b with V the block of C^-1 at `at` (times scale), from the dense inverse.
double dense_wald(const Fixture& f, const std::vector<int>& at, const Eigen::VectorXd& beta, double scale) {
    const Eigen::Index k = static_cast<Eigen::Index>(at.size());
    Eigen::MatrixXd V(k, k);
    Eigen::VectorXd b(k);
    for (Eigen::Index r = 0; r < k; ++r) {
        b(r) = beta(at[static_cast<std::size_t>(r)]);
        for (Eigen::Index c = 0; c < k; ++c)
            V(r, c) = scale * f.lead_inverse(at[static_cast<std::size_t>(r)], at[static_cast<std::size_t>(c)]);
    }
    return b.dot(V.ldlt().solve(b));
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The report's files and log for one solver; SEs and the two Wald rows
// checked against the dense inverse (rows "NA" where `na_herd`).
void check_report(CSolver& C, const Fixture& f, SelectedInverse* inverse, double scale, double beta_units,
                  bool na_herd, double tol, std::string& log_text) {
    TempDir dir;
    const Eigen::VectorXd beta = beta_units * f.beta;
    {
        Logger log(dir.file("r.log"));
        OutputSet files;
        std::ostringstream console;
        ASSERT_TRUE(write_beta_and_anova_from_solver(files, dir.file("r"), f.names, beta, C, P,
                                                     static_cast<int>(f.C.rows()), -1.0, -1, console, log, scale,
                                                     inverse));
        files.commit();
        ASSERT_TRUE(log.close());
    }
    log_text = read_file(dir.file("r.log"));
    const std::vector<std::string> rows = read_lines(dir.file("r.beta"));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(P + 1));
    for (int j = 0; j < P; ++j) {
        const double se = std::sqrt(scale * f.lead_inverse(j, j));
        EXPECT_NEAR(std::stod(tab_fields(rows[static_cast<std::size_t>(j) + 1])[2]), se, tol * se) << rows[j + 1];
    }
    const std::vector<std::string> table = read_lines(dir.file("r.anova"));
    ASSERT_EQ(table.size(), 3u);
    const std::vector<std::string> herd = tab_fields(table[1]), age = tab_fields(table[2]);
    ASSERT_EQ(herd[0], "herd");
    ASSERT_EQ(age[0], "age");
    if (na_herd) {
        EXPECT_EQ(table[1], "herd\t" + std::to_string(HERDS) + "\tNA\tNA");
    } else {
        const double W = dense_wald(f, range(1, HERDS + 1), beta, scale);
        EXPECT_NEAR(std::stod(herd[2]), W, tol * W) << table[1];
    }
    const double W_age = dense_wald(f, range(HERDS + 1, P), beta, scale);
    EXPECT_NEAR(std::stod(age[2]), W_age, tol * W_age) << table[2];
}

TEST(FixedEffectWald, LdltRoutesEqualTheDenseInverse) {
    const Fixture f = make_fixture(RECORDED + 30);
    const int m = static_cast<int>(f.C.rows());
    // The same pattern, not positive definite: a Schur complement taken from
    // it cannot be factored.
    SpMat broken = f.C;
    broken.coeffRef(P + 3, P + 3) = -50.0;
    struct Case {
        const char* name;
        bool given_inverse;
        std::int64_t budget;
        bool broken_C;
        double units;  // trait units: beta times this, its covariance times the square
        bool schur_line;
        bool na_herd;
    };
    const Case cases[] = {{"kept block", false, MME_FACTOR_BUDGET_BYTES, false, 1.0, false, false},
                          {"schur", true, MME_FACTOR_BUDGET_BYTES, false, 1.0, true, false},
                          {"schur units x1e4", true, MME_FACTOR_BUDGET_BYTES, false, 1e4, true, false},
                          {"schur units x1e-4", true, MME_FACTOR_BUDGET_BYTES, false, 1e-4, true, false},
                          {"beyond budget: unit solves", true, 1, false, 1.0, false, false},
                          {"schur not factored: NA", true, MME_FACTOR_BUDGET_BYTES, true, 1.0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSolver C;
        ASSERT_TRUE(C.factorize(f.C));
        const SpMat& assembled = c.broken_C ? broken : f.C;
        C.assemble_C = [&assembled] { return assembled; };
        C.factor_budget_bytes = c.budget;
        SelectedInverse Z;
        if (c.given_inverse) {
            TempDir dir;
            Logger log(dir.file("z.log"));
            ASSERT_EQ(selected_inverse_of_C(C, m, Z, log), SelectedInverseOutcome::OK);
            double off = 0.0;
            ASSERT_FALSE(Z.entry(1, 2, &off));  // the herd block is off the pattern
            ASSERT_TRUE(Z.entry(HERDS + 1, HERDS + 2, &off));  // the age block is on it
        }
        std::string log_text;
        check_report(C, f, &Z, c.units * c.units, c.units, c.na_herd, 1e-5, log_text);
        EXPECT_EQ(has(log_text, "   Wald test of herd from the Schur complement"), c.schur_line || c.broken_C)
            << log_text;
        EXPECT_FALSE(has(log_text, "Wald test of age")) << log_text;
        EXPECT_FALSE(has(log_text, "🔎 Fixed-effect standard errors")) << log_text;  // LDLT takes none
    }
}

TEST(FixedEffectWald, PcgTakesTheSelectedInverseOnceForTheReportAndTheReliabilities) {
    // Enough rows that the standard errors would need two blocks of unit
    // columns: the report takes the selected inverse instead.
    const int tail = 90000;
    ASSERT_GT(P, fixed_effect_columns_per_block(P + tail));
    const Fixture f = make_fixture(tail);
    const int m = static_cast<int>(f.C.rows());
    struct Case {
        const char* name;
        std::int64_t budget;
    };
    for (const Case& c : {Case{"factor within budget", MME_FACTOR_BUDGET_BYTES}, Case{"beyond budget", 1}}) {
        SCOPED_TRACE(c.name);
        CSolver C;
        C.backend = MME_BACKEND_PCG;
        C.pcg_tol = 1e-9;  // the files keep six digits
        C.pcg_maxit = 2000;
        C.factor_budget_bytes = c.budget;
        const SpMat& matrix = f.C;
        ASSERT_TRUE(C.factorize_operator(
            m, [&matrix](const Eigen::VectorXd& x, Eigen::VectorXd& y) { y = matrix * x; },
            Eigen::VectorXd(f.C.diagonal()), false));
        C.assemble_C = [&matrix] { return matrix; };
        SelectedInverse Z;
        std::string log_text;
        const bool within = c.budget > 1;
        check_report(C, f, &Z, 1.0, 1.0, false, 1e-5, log_text);  // six digits in the files
        EXPECT_TRUE(has(log_text, "🔎 Fixed-effect standard errors from the selected inverse of the MME coefficient "
                                  "matrix...\n"))
            << log_text;
        EXPECT_EQ(has(log_text, "   Route: sparse Cholesky of the final MME coefficient matrix"), within) << log_text;
        EXPECT_EQ(has(log_text, "unit-column PCG solves instead"), !within) << log_text;
        EXPECT_EQ(has(log_text, "   Wald test of herd from the Schur complement"), within) << log_text;
        EXPECT_EQ(Z.size(), within ? m : 0);
        if (!within) continue;
        // The reliabilities read the inverse the report left: no second factor.
        TempDir dir;
        ReliabilityStats stats;
        {
            Logger log(dir.file("rel.log"));
            stats = computeMMEUnivariateReliability(C, P, tail, 2.0, log, &Z);
            ASSERT_TRUE(log.close());
        }
        ASSERT_TRUE(stats.valid);
        const std::string rel_log = read_file(dir.file("rel.log"));
        EXPECT_TRUE(has(rel_log, "Route: the selected inverse already taken")) << rel_log;
        EXPECT_FALSE(has(rel_log, "sparse Cholesky")) << rel_log;
        for (int k : {0, 7, RECORDED - 1, RECORDED, tail - 1}) {
            const double pev = k < RECORDED ? f.lead_inverse(P + k, P + k) : 1.0;
            EXPECT_NEAR(stats.pev(k), pev, 1e-10 * pev) << k;
        }
    }
}

TEST(FixedEffectWald, PcgWithoutReliabilitiesTakesTheFixedBlocksSchurComplement) {
    const int tail = 90000;
    const Fixture f = make_fixture(tail);
    const int m = static_cast<int>(f.C.rows());
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    C.pcg_tol = 1e-9;
    C.pcg_maxit = 2000;
    const SpMat& matrix = f.C;
    ASSERT_TRUE(C.factorize_operator(
        m, [&matrix](const Eigen::VectorXd& x, Eigen::VectorXd& y) { y = matrix * x; },
        Eigen::VectorXd(f.C.diagonal()), false));
    C.assemble_C = [&matrix] { return matrix; };
    std::string log_text;
    // No caller keeps an inverse: the whole fixed block from one factor of
    // the animals' rows, no per-factor factor and no selected inverse of C.
    check_report(C, f, nullptr, 1.0, 1.0, false, 1e-5, log_text);
    EXPECT_TRUE(has(log_text, "   Route: sparse Cholesky of the MME coefficient matrix without its " +
                                  std::to_string(P) + " fixed-effect rows"))
        << log_text;
    EXPECT_FALSE(has(log_text, "🔎 Fixed-effect standard errors from the selected inverse")) << log_text;
    EXPECT_FALSE(has(log_text, "Wald test of")) << log_text;
}

}  // namespace fixed_wald_test
}  // namespace quennix
