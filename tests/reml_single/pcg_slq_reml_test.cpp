// Tolvary_PCG_SLQ end to end on small data: estimates against an independent
// dense REML optimum (exactly on a fixture whose quadrature is exact, within
// the traces' Monte-Carlo error on a genomic kinship), its stop rules, what it
// refuses, what it prints and what it publishes.
#include "reml_single/pcg_slq_reml.h"

#include <cblas.h>
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reml_reference.h"
#include "reml_single/dense_single_result.h"
#include "pcg_slq_fixture.h"
#include "reml_single/reml_fixture.h"

namespace quennix {

namespace {

// Drives the PCG-SLQ fit and judges it by its returned record and its captured text. The tests
// that expect a fit go through fit(), which runs Tolvary_PCG_SLQ with default settings into a
// string stream and returns record and text together. Accuracy tests compare the record with dense
// reference values computed from the same K, X and y. Output tests split or search the text, so
// they depend on its exact wording and line order. The refusal test calls Tolvary_PCG_SLQ
// directly, because it must still read the stream after the exception.
struct PcgFit {
    double h2;
    DenseSingleVarianceRecord record;
    std::string out;
};

// KMatrix picks the kernel type: an Eigen::MatrixXf runs in float, while an Eigen::MatrixXd runs
// in the precision asked for. That precision defaults to float32, so a test that wants double
// products must pass PRECISION_FLOAT64 as well as a double K.
template <typename KMatrix>
PcgFit fit(const KMatrix& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int max_iter = 30,
        StepMethod step = STEP_DEFAULT, ComputePrecision precision = PRECISION_FLOAT32) {
    std::ostringstream out;
    PcgFit f;
    f.record = Tolvary_PCG_SLQ(K, X, y, max_iter, step, precision, PcgSlqSettings{}, out);
    f.h2 = f.record.h2;
    f.out = out.str();
    return f;
}

// The error is relative to the second argument, so the reference goes there and must not be zero:
// pcg_rel(1.1, 1.0) is 0.1, but pcg_rel(1.0, 1.1) is about 0.091. A NaN estimate gives NaN, which
// fails every EXPECT_LT.
double pcg_rel(double a, double b) { return std::abs(a - b) / std::abs(b); }

TEST(PcgSlqReml, ExactQuadratureFixtureReachesTheDenseOptimum) {
    const remltest::RemlData d = remltest::exact_quadrature_fixture(240);
    const reference::RemlOptimum best = reference::profile_reml_optimum(d.K, d.X, d.y);
    const reference::DenseReml at_best = reference::dense_reml(d.K, d.X, d.y, best.sigma_a2, best.sigma_e2);
    // The diagonal of the inverse AI matrix at the optimum holds the variances of the two
    // estimates; their square roots are the standard errors expected below.
    const Eigen::Matrix2d AI_inv = at_best.AI.inverse();
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    struct Case {
        const char* what;
        bool float_kernel;
        StepMethod step;
        double tol;
    };
    // The fit stops when the log-likelihood changes by less than 1e-6 of itself:
    // the estimates are that close to the optimum in log-likelihood, and to
    // about 1e-4 in value.
    for (const Case& c : {Case{"float64 line-search", false, STEP_DEFAULT, 1e-4},
                          Case{"float64 dogleg", false, STEP_DOGLEG, 1e-4},
                          Case{"float32 line-search", true, STEP_LINE_SEARCH, 1e-4},
                          Case{"float32 dogleg", true, STEP_DOGLEG, 1e-4}}) {
        SCOPED_TRACE(c.what);
        // The float rows rely on fit()'s float32 default. The double rows must name
        // PRECISION_FLOAT64, or the double K would be run with float32 products.
        const PcgFit f = c.float_kernel ? fit(Kf, d.X, d.y, 30, c.step)
                                     : fit(d.K, d.X, d.y, 30, c.step, PRECISION_FLOAT64);
        ASSERT_TRUE(f.record.converged) << f.out;
        EXPECT_TRUE(f.record.valid);
        EXPECT_LT(pcg_rel(f.record.sigma_a2, best.sigma_a2), c.tol);
        EXPECT_LT(pcg_rel(f.record.sigma_e2, best.sigma_e2), c.tol);
        // The log-likelihood is recomputed densely at the fitted pair, so the check does not lean
        // on the method's own stochastic estimate of it.
        const double logL = reference::dense_reml(d.K, d.X, d.y, f.record.sigma_a2, f.record.sigma_e2).logL;
        // Only a shortfall is bounded, since no pair can beat the optimum beyond rounding. With a
        // log-likelihood of -200, the fit may fall short by at most 2e-4.
        EXPECT_LE(at_best.logL - logL, 1e-6 * std::abs(at_best.logL));
        EXPECT_EQ(f.h2, f.record.h2);
        EXPECT_DOUBLE_EQ(f.h2, f.record.sigma_a2 / (f.record.sigma_a2 + f.record.sigma_e2));
        // The fit takes its standard errors at its own last pair, not at the exact optimum, so
        // they get a tolerance ten times wider than the estimates.
        EXPECT_LT(pcg_rel(f.record.se_sigma_a2, std::sqrt(AI_inv(0, 0))), 1e-3);
        EXPECT_LT(pcg_rel(f.record.se_sigma_e2, std::sqrt(AI_inv(1, 1))), 1e-3);
    }
}

// On a genomic kinship the traces come from 8 probes: the estimates may miss
// the exact optimum by the Monte-Carlo error those probes leave, computed here
// from the dense matrices (four standard deviations, plus the fit's own
// convergence tolerance).
TEST(PcgSlqReml, GenomicKinshipEstimatesAreWithinTheTraceMonteCarloError) {
    const remltest::RemlData d = remltest::simulate(300, 2, 0.5, 0.5, 41);
    const reference::RemlOptimum best = reference::profile_reml_optimum(d.K, d.X, d.y);
    // The last argument must equal the probe count of the default settings, which the method
    // prints as probes=8. With another count the bound would no longer describe the traces the fit
    // used.
    const Eigen::Vector2d sd = reference::trace_monte_carlo_sd(d.K, d.X, d.y, best.sigma_a2, best.sigma_e2, 8);
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    const PcgFit single = fit(Kf, d.X, d.y);
    // A double K with float32 products: it shares the rounded kernel with the first fit and the
    // double input with the third, which separates the effect of rounding from that of the input
    // type.
    const PcgFit copy = fit(d.K, d.X, d.y, 30, STEP_DEFAULT, PRECISION_FLOAT32);
    const PcgFit exact = fit(d.K, d.X, d.y, 30, STEP_DOGLEG, PRECISION_FLOAT64);
    for (const PcgFit* f : {&single, &copy, &exact}) {
        ASSERT_TRUE(f->record.converged) << f->out;
        // The Monte-Carlo part normally dominates: with sd 0.02 and an optimum of 0.5, the margin
        // is 0.08 + 0.00005.
        EXPECT_NEAR(f->record.sigma_a2, best.sigma_a2, 4.0 * sd(0) + 1e-4 * best.sigma_a2);
        EXPECT_NEAR(f->record.sigma_e2, best.sigma_e2, 4.0 * sd(1) + 1e-4 * best.sigma_e2);
    }
    // A float kinship and a double one rounded to float give the same products;
    // only the HE start (on the unrounded K) differs, so the fits agree to
    // their convergence tolerance.
    EXPECT_NEAR(single.record.sigma_a2, copy.record.sigma_a2, 1e-5 * best.sigma_a2);
    EXPECT_NEAR(single.record.sigma_e2, copy.record.sigma_e2, 1e-5 * best.sigma_e2);
}

// Results may differ across BLAS thread counts only by the rounding of the
// float products.
TEST(PcgSlqReml, BlasThreadCountChangesOnlyRounding) {
    const remltest::RemlData d = remltest::simulate(400, 1, 0.3, 0.7, 43);
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    // The thread count is global to the process, so it is saved here and put back for the tests
    // that run later.
    const int saved = openblas_get_num_threads();
    openblas_set_num_threads(1);
    const PcgFit one = fit(Kf, d.X, d.y);
    openblas_set_num_threads(3);
    const PcgFit three = fit(Kf, d.X, d.y);
    // Restored before the ASSERT below, which returns from the test on failure and would otherwise
    // leave three threads set.
    openblas_set_num_threads(saved);
    ASSERT_TRUE(one.record.converged && three.record.converged);
    EXPECT_LT(pcg_rel(three.record.sigma_a2, one.record.sigma_a2), 1e-5);
    EXPECT_LT(pcg_rel(three.record.sigma_e2, one.record.sigma_e2), 1e-5);
}

TEST(PcgSlqReml, IterationLimitEndsUnconvergedWithNaNStandardErrors) {
    const remltest::RemlData d = remltest::simulate(120, 2, 0.5, 0.5, 47);
    // Limits 0 and 3 must behave alike, because the method runs at least three iterations. The
    // data must not converge within those three, or the warning would not appear.
    for (int max_iter : {0, 3}) {
        // eval() turns the cast expression into a real MatrixXf; without it KMatrix would be
        // deduced as an Eigen expression type.
        const PcgFit f = fit(d.K.cast<float>().eval(), d.X, d.y, max_iter);
        EXPECT_FALSE(f.record.converged);
        // Valid and converged are separate flags: the last iterate is still published as usable,
        // and only its standard errors are withheld as NaN.
        EXPECT_TRUE(f.record.valid);
        EXPECT_TRUE(std::isnan(f.record.se_sigma_a2) && std::isnan(f.record.se_sigma_e2) &&
                    std::isnan(f.record.se_h2));
        EXPECT_DOUBLE_EQ(f.h2, f.record.sigma_a2 / (f.record.sigma_a2 + f.record.sigma_e2));
        EXPECT_NE(f.out.find("\n⚠️  PCG-SLQ REML did not satisfy convergence criteria within 3 iterations.\n"
                             "   Reporting the last iterate; increase --max-iter or use --step-method line-search if "
                             "dogleg stalls.\n"),
                  std::string::npos)
            << f.out;
        // Row 3 must be in the table and row 4 must not, which pins the number of iterations run
        // for both limits.
        EXPECT_NE(f.out.find("\n   3 "), std::string::npos);
        EXPECT_EQ(f.out.find("\n   4 "), std::string::npos);
        EXPECT_EQ(f.out.find("REML Variance Component Estimates"), std::string::npos);
    }
}

TEST(PcgSlqReml, RefusedInputsPrintAndPublishNothing) {
    const remltest::RemlData d = remltest::simulate(20, 2, 0.5, 0.5, 53);
    struct Case {
        Eigen::MatrixXd K, X;
        Eigen::VectorXd y;
        std::string message;
    };
    // A constant response has no variance to split between the two components.
    const Eigen::VectorXd constant = Eigen::VectorXd::Constant(20, 3.0);
    Eigen::VectorXd with_nan = d.y;
    with_nan[4] = std::nan("");
    // Each case breaks one rule and keeps the others, so the expected message is the one reached.
    // The 20 by 0 X still has the right row count, and the two-record case cuts K, X and y
    // together, leaving n - p = 0 without a dimension mismatch.
    const std::vector<Case> cases = {
        {d.K.leftCols(19), d.X, d.y, "Tolvary_PCG_SLQ: dimension mismatch"},
        {d.K, d.X.topRows(19), d.y, "Tolvary_PCG_SLQ: dimension mismatch"},
        {d.K, d.X, d.y.head(19), "Tolvary_PCG_SLQ: dimension mismatch"},
        {d.K, Eigen::MatrixXd(20, 0), d.y, "Tolvary_PCG_SLQ: p<=0 not supported"},
        {d.K.topLeftCorner(2, 2), d.X.topRows(2), d.y.head(2), "Tolvary_PCG_SLQ: 2 records and 2 fixed-effect columns"},
        {d.K, d.X, constant, "Tolvary_PCG_SLQ: the response has the same value in all 20 records"},
        {d.K, d.X, with_nan, "Tolvary_PCG_SLQ: the response holds a value that is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::ostringstream out;
        try {
            Tolvary_PCG_SLQ(c.K, c.X, c.y, 30, STEP_DEFAULT, PRECISION_FLOAT64, PcgSlqSettings{}, out);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // rfind with start 0 finds the message only at the very beginning, so this is a prefix
            // test and the rest of the text is free to vary.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        // An empty stream shows that the inputs are checked before the first line is printed.
        EXPECT_EQ(out.str(), "");
    }
}

// Blank lines are kept as empty strings, and a final newline adds no extra entry: "a\n\nb\n" gives
// "a", "" and "b". The fixed line indices used below depend on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(PcgSlqReml, PrintsItsHeadRowsAndResultBox) {
    const remltest::RemlData d = remltest::simulate(90, 2, 0.5, 0.5, 59);
    const Eigen::MatrixXf Kf = d.K.cast<float>();
    struct Case {
        int instance;  // 0 float K, 1 double K float32, 2 double K float64
        StepMethod step;
        std::string precision_line, step_line;
    };
    const std::vector<Case> cases = {
        {0, STEP_DEFAULT, "Compute precision: float32 kernel matvec; REML optimizer/scalars remain float64",
         "Step method: line-search (backtracking line search)"},
        {1, STEP_DOGLEG, "Compute precision: float32 kernel matvec; REML optimizer/scalars remain float64",
         "Step method: dogleg (trust-region dogleg with line-search fallback)"},
        {2, STEP_MULTI_TRY, "Compute precision: float64 kernel matvec and REML optimizer/scalars",
         "Step method: multi-try (backtracking line search)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step_line);
        const PcgFit f = c.instance == 0   ? fit(Kf, d.X, d.y, 30, c.step)
                      : c.instance == 1 ? fit(d.K, d.X, d.y, 30, c.step, PRECISION_FLOAT32)
                                        : fit(d.K, d.X, d.y, 30, c.step, PRECISION_FLOAT64);
        const std::vector<std::string> lines = lines_of(f.out);
        // Fatal, because the checks that follow index the first lines directly.
        ASSERT_GT(lines.size(), 20u) << f.out;
        EXPECT_EQ(lines[0], "🔧 SLQ precompute: probes=8, lanczos_k=30");
        EXPECT_EQ(lines[1], c.precision_line);
        EXPECT_EQ(lines[2].rfind("📊 PCG-SLQ HE initial values: sa2=", 0), 0u);
        EXPECT_EQ(lines[3], "🏁 Tolvary_PCG_SLQ (dense G, n=90, p=2, pcg_tol=1e-06)");
        EXPECT_EQ(lines[4], c.step_line);
        // The Init line must repeat the starting pair of the HE line character for character, so
        // the start values need not be recomputed here.
        EXPECT_EQ(lines[5], "Init: " + lines[2].substr(lines[2].find("sa2=")));
        EXPECT_EQ(lines[6],
                  "Iter    LogLik(est)           sa2           se2       |score|        h2     pcgIt");
        EXPECT_EQ(lines[7], std::string(89, '-'));
        // The four six-decimal fields are the log-likelihood, sa2, se2 and score; h2, the PCG
        // iteration count and the relative change follow. A single digit is allowed for the
        // iteration, so the data must converge within nine rows.
        const std::regex row(R"( {3}[1-9]( +-?\d+\.\d{6}){4} +\d\.\d{4} +\d+   relLL=\d\.\d{3}e[+-]\d\d)");
        std::size_t i = 8;
        while (i < lines.size() && std::regex_match(lines[i], row)) ++i;
        EXPECT_GE(i, 13u) << "at least five iterations";
        // i + 11 is the furthest line read below, so this keeps every later index in range.
        ASSERT_LT(i + 11, lines.size());
        EXPECT_EQ(lines[i], "✓ Converged by relative LL change < 0.000001");
        EXPECT_EQ(lines[i + 1], "");
        EXPECT_EQ(lines[i + 2], std::string(67, '='));
        EXPECT_EQ(lines[i + 3], "             REML Variance Component Estimates (Quennix PCG-SLQ)");
        EXPECT_EQ(lines[i + 5], "Component             Estimate          SE");
        // The name fills 22 characters and the estimate is right-aligned in nine, so values up to
        // 999.999999 match.
        const std::regex genetic(R"(Genetic\(sa2\) {10}[ \d]{2}\d\.\d{6} {7}\d\.\d{3})");
        EXPECT_TRUE(std::regex_match(lines[i + 7], genetic)) << lines[i + 7];
        EXPECT_EQ(lines[i + 8].rfind("Residual(se2)         ", 0), 0u);
        const std::regex heritability(R"(Heritability {12}  \d\.\d{4} {7}\d\.\d{3})");
        EXPECT_TRUE(std::regex_match(lines[i + 10], heritability)) << lines[i + 10];
        EXPECT_EQ(lines[i + 11], std::string(67, '='));
    }
}

}  // namespace

}  // namespace quennix
