/*
 * Checks the test-day coefficient predictions, their error variances and the three result files
 * against the inverse of Henderson's equations, and the fixed-effect estimates against the dense
 * GLS formula. The numerical tests take one path: simulated records are written to a text file,
 * read back, evaluated once at a random theta, and the evaluation is handed to the prediction and
 * the reliability code. No REML maximum is sought, so the references only have to hold at the
 * theta used. The file-layout tests skip the evaluation and feed the writers small hand-made
 * inputs whose output can be worked out on paper. Row a of every per-animal result belongs to
 * entry a of the ID list, and the extra animals sit at the end of it.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "core/errors.h"
#include "core/output_file.h"
#include "core/run_log.h"
#include "report/fixed_effects.h"
#include "report/result_header.h"
#include "rr_fixture.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/rr_prediction.h"
#include "testday/rr_prediction_files.h"
#include "testday/rr_reliability.h"
#include "testday/rr_theta.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

using rrfix::Simulated;
using rrfix::split_tabs;

// theta of the same model for the trait multiplied by `scale`: every
// variance times scale^2.
Eigen::VectorXd scaled_theta(Eigen::VectorXd theta, int b, int C, double scale) {
    // theta holds the lower triangle of the genetic factor row by row, then that of the
    // permanent-environment factor, then one log residual variance per class. With b = 3 and C = 2
    // these are entries 0 to 5, 6 to 11 and 12 to 13.
    const int block = rr_factor_block_size(b);
    // A covariance is L L', so multiplying it by scale^2 multiplies L by scale. Diagonal entries
    // of L are stored as logs and therefore take an added log(scale), which is about 9.21 for a
    // scale of 1e4; the off-diagonal ones are multiplied directly.
    for (int blk = 0; blk < 2; ++blk)
        for (int i = 0, t = blk * block; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t) theta[t] = (i == j) ? theta[t] + std::log(scale) : theta[t] * scale;
    // The class entries are logs of variances, not of standard deviations, hence twice the log:
    // about 18.42 for a scale of 1e4.
    for (int c = 0; c < C; ++c) theta[2 * block + c] += 2.0 * std::log(scale);
    return theta;
}

// The pedigree's animals, then "U" (unrelated to everyone, K = 1) and "Z"
// (a zero row and column of K): neither has records.
struct Kinship {
    // ids[a] names row and column a of K; the two must grow together.
    std::vector<std::string> ids;
    Eigen::MatrixXd K;
};

// The extras are appended after the pedigree, so pedigree animals keep their index and the tests
// can address U as N and Z as N + 1. Only U's diagonal is set afterwards; the zero fill supplies
// all the other entries of both.
Kinship with_extra_animals(const Simulated& s) {
    Kinship k;
    k.ids = s.ids;
    k.ids.push_back("U");
    k.ids.push_back("Z");
    const Eigen::Index N = s.A.rows();
    k.K = Eigen::MatrixXd::Zero(N + 2, N + 2);
    k.K.topLeftCorner(N, N) = s.A;
    k.K(N, N) = 1.0;
    return k;
}

// A data set read from the simulated records (yield column scaled), its
// record kinship and one exact evaluation.
struct Fitted {
    // Held for as long as the data, because tests also write their result files into this
    // directory.
    testutil::TempDir dir;
    DenseTestDayRRData data;
    // The kinship between records, which only the evaluation reads; prediction and reliability
    // take the kinship between animals instead.
    Eigen::MatrixXd Kr;
    TestDayRRDenseEval eval;
};

// Fills f in a fixed order, each step reading what the one before it stored. theta must suit b and
// the breaks: two triangles of b(b + 1)/2 entries plus one entry per class, where {150} gives two
// classes and an empty list one. Whether the evaluation succeeded is left for the caller to check
// through eval.ok or the results built on it.
void fit_at(Fitted& f, const Simulated& s, const Kinship& kin, int b, const std::vector<double>& breaks,
            const Eigen::VectorXd& theta, const std::vector<int>& order = {}) {
    testutil::write_file(f.dir.file("td.txt"), rrfix::file_text(s, order));
    std::ostringstream quiet;
    // The IDs are those of the enlarged kinship, so that the record indices address rows of kin.K.
    // A polynomial of order b - 1 has b coefficients.
    f.data = read_test_day_rr_dense_data(f.dir.file("td.txt"), kin.ids, 1, 2, 3, {3}, {4}, b - 1, breaks, quiet);
    f.Kr = build_rr_record_kinship(kin.K, f.data);
    f.eval = eval_test_day_rr_dense(f.data, f.Kr, theta);
}

// Works on its own copy, so the caller's records stay at the original scale. It goes with
// scaled_theta: the model is the same one in other units only if both are applied with the same
// factor.
Simulated scaled_records(Simulated s, double scale) {
    for (rrfix::Record& r : s.records) r.y *= scale;
    return s;
}

// The b x b block of animal a, row by row, as a matrix.
Eigen::MatrixXd block_of(const std::vector<double>& blocks, Eigen::Index a, Eigen::Index b) {
    // The blocks of all animals lie end to end in one array, b * b values each. For b = 2, entry
    // (1, 0) of animal 1 is at 1 * 4 + 1 * 2 + 0 = 6.
    Eigen::MatrixXd B(b, b);
    for (Eigen::Index k = 0; k < b; ++k)
        for (Eigen::Index l = 0; l < b; ++l) B(k, l) = blocks[static_cast<std::size_t>(a * b * b + k * b + l)];
    return B;
}

// A printed number (six significant digits) against its reference.
void expect_printed(const std::string& text, double expected, double scale, const std::string& what) {
    // Rounding to six significant digits moves a number by at most 5e-6 of its size, just inside
    // the 6e-6 allowed. The term in scale keeps the test meaningful where the expected value is 0
    // and a relative bound would allow nothing. A field reading NA makes std::stod throw, which
    // fails the test as well.
    const double got = std::stod(text);
    EXPECT_LE(std::abs(got - expected), 6e-6 * std::abs(expected) + 1e-12 * scale)
        << what << ": " << text << " vs " << expected;
}

// first_recorded is only handed to the simulation. Which animals have no records is read later
// from the equation system, where they have no permanent-environment equation.
struct OracleCase {
    int n_animals, first_recorded, b;
};

// Two routes to the same numbers. The tested code works from the evaluation of V, while the
// reference solves Henderson's equations for all effects at once; the diagonal blocks of that
// inverse are the prediction error covariances. The reference covers the pedigree animals only,
// since a kinship containing Z is singular and has no inverse; the values for U and Z follow from
// theory and are filled in by hand.
TEST(DenseRRPrediction, CoefficientsPevBlocksCurvesAnd305DayValuesEqualHendersonsEquations) {
    // 60 animals (10 without records) at b = 2 and 4; 230 animals at b = 2
    // take two solve blocks (192 + 40).
    const std::vector<OracleCase> cases = {{60, 10, 2}, {60, 10, 4}, {230, 30, 2}};
    // One break makes two residual classes, which is the 2 passed to random_theta and covariances
    // below.
    const std::vector<double> breaks = {150};
    testped::FixtureDraws draws(4811);
    for (const OracleCase& oc : cases) {
        SCOPED_TRACE("N = " + std::to_string(oc.n_animals) + ", b = " + std::to_string(oc.b));
        const Simulated s = rrfix::simulate(oc.n_animals, 300, oc.first_recorded, 4800 + oc.b);
        const Kinship kin = with_extra_animals(s);
        const Eigen::VectorXd theta = rrfix::random_theta(oc.b, 2, draws);
        Fitted f;
        fit_at(f, s, kin, oc.b, breaks, theta);
        ASSERT_TRUE(f.eval.ok);
        ASSERT_EQ(f.data.n_records, 300);
        const Eigen::Index b = oc.b, N = oc.n_animals;

        std::ostringstream log;
        const TestDayRRPrediction pred = predict_test_day_rr_dense(kin.K, f.data, f.eval);
        const TestDayRRReliabilityStats stats = computeDenseTestDayRRReliabilityExactP(kin.K, f.data, f.eval, log);
        ASSERT_TRUE(pred.ok);
        ASSERT_TRUE(stats.ok);
        // The block size cannot exceed the number of animals: 62 for the cases with 60 pedigree
        // animals, 192 for the case with 232 in all.
        EXPECT_NE(log.str().find("🔎 Computing random-regression coefficient PEV/Reliability from final exact "
                                 "P-operator...\n   Exact RR PEV blocks: " +
                                 std::to_string(std::min<Eigen::Index>(N + 2, 192)) + " animals per solve block.\n"),
                  std::string::npos)
            << log.str();
        EXPECT_NE(log.str().find("   ✓ Reliability calculated for " + std::to_string(N + 2) + " animals across " +
                                 std::to_string(b) + " RR coefficients.\n"),
                  std::string::npos);

        // The covariances are rebuilt from theta by the fixture rather than taken from f.eval, so
        // a mistake in how the evaluation unpacks theta would show up as a difference.
        const rrfix::Covariances cov = rrfix::covariances(theta, oc.b, 2);
        // X is borrowed from the data set that was read, so its rows must be in the order of
        // s.records. That holds here because the file is written without a reordering.
        const rrfix::ModelInputs in = rrfix::model_inputs(s.records, f.data.X, oc.b, breaks, s);
        const rrfix::HendersonSystem h = rrfix::henderson_system(in, cov);
        const Eigen::MatrixXd Cinv = h.C.inverse();
        const Eigen::VectorXd sol = Cinv * h.rhs;
        // The first h.p solutions are the fixed effects. They are left out, as a large mean among
        // them would loosen the tolerance for the random coefficients.
        const double coef_scale = sol.tail(sol.size() - h.p).cwiseAbs().maxCoeff();
        const double var_scale = std::max(cov.Ka.cwiseAbs().maxCoeff(), cov.Kpe.cwiseAbs().maxCoeff());

        // Per animal: the coefficient vectors and the three error blocks.
        std::vector<Eigen::VectorXd> g_hat(N + 2), p_hat(N + 2);
        // Bg and Bp are the error covariances within the genetic and permanent-environment
        // coefficients. Bx is the one between them, genetic in rows and permanent environment in
        // columns, so it is not symmetric.
        std::vector<Eigen::MatrixXd> Bg(N + 2), Bp(N + 2), Bx(N + 2);
        for (Eigen::Index a = 0; a < N; ++a) {
            // A negative index means the animal has no permanent-environment equation. Its
            // coefficients are then 0, its error covariance is the full prior Kpe and its cross
            // block is 0. The genetic equation exists for every pedigree animal, since relatives
            // can inform it.
            const bool recorded = h.pe(static_cast<int>(a), 0) >= 0;
            g_hat[a] = sol.segment(h.genetic(a, 0), b);
            p_hat[a] =
                recorded ? Eigen::VectorXd(sol.segment(h.pe(static_cast<int>(a), 0), b)) : Eigen::VectorXd::Zero(b);
            Bg[a] = Cinv.block(h.genetic(a, 0), h.genetic(a, 0), b, b);
            Bp[a] = recorded
                        ? Eigen::MatrixXd(Cinv.block(h.pe(static_cast<int>(a), 0), h.pe(static_cast<int>(a), 0), b, b))
                        : cov.Kpe;
            Bx[a] = recorded ? Eigen::MatrixXd(Cinv.block(h.genetic(a, 0), h.pe(static_cast<int>(a), 0), b, b))
                             : Eigen::MatrixXd::Zero(b, b);
        }
        // U: the prior throughout; Z: no genetic variance at all.
        g_hat[N] = g_hat[N + 1] = p_hat[N] = p_hat[N + 1] = Eigen::VectorXd::Zero(b);
        // The genetic prior of an animal is K(a, a) times Ka: once Ka for U, zero times Ka for Z.
        // The permanent environment does not pass through K, so both keep Kpe.
        Bg[N] = cov.Ka;
        Bg[N + 1] = Eigen::MatrixXd::Zero(b, b);
        Bp[N] = Bp[N + 1] = cov.Kpe;
        Bx[N] = Bx[N + 1] = Eigen::MatrixXd::Zero(b, b);

        for (Eigen::Index a = 0; a < N + 2; ++a) {
            SCOPED_TRACE("animal " + kin.ids[static_cast<std::size_t>(a)]);
            EXPECT_LE((pred.genetic_coef.row(a).transpose() - g_hat[a]).cwiseAbs().maxCoeff(), 1e-8 * coef_scale);
            EXPECT_LE((pred.pe_coef.row(a).transpose() - p_hat[a]).cwiseAbs().maxCoeff(), 1e-8 * coef_scale);
            EXPECT_LE((block_of(stats.pev_block_genetic, a, b) - Bg[a]).cwiseAbs().maxCoeff(), 1e-8 * var_scale);
            EXPECT_LE((block_of(stats.pev_block_pe, a, b) - Bp[a]).cwiseAbs().maxCoeff(), 1e-8 * var_scale);
            EXPECT_LE((block_of(stats.pev_block_cross, a, b) - Bx[a]).cwiseAbs().maxCoeff(), 1e-8 * var_scale);
            for (Eigen::Index k = 0; k < b; ++k) {
                // Genetic reliability is measured against the animal's own prior, which grows with
                // inbreeding: with K(a, a) = 1.25, Ka(k, k) = 2 and an error variance of 1 it is 1
                // - 1 / 2.5 = 0.6. A zero prior leaves the ratio undefined, and NaN is required
                // then rather than 0 or 1.
                const double prior_g = kin.K(a, a) * cov.Ka(k, k);
                EXPECT_NEAR(stats.pev_genetic(a, k), Bg[a](k, k), 1e-8 * var_scale);
                EXPECT_NEAR(stats.pev_pe(a, k), Bp[a](k, k), 1e-8 * var_scale);
                if (prior_g > 0.0)
                    EXPECT_NEAR(stats.rel_genetic(a, k), 1.0 - Bg[a](k, k) / prior_g, 1e-8);
                else
                    EXPECT_TRUE(std::isnan(stats.rel_genetic(a, k)));
                // No kinship factor here: the permanent-environment prior is Kpe(k, k) for every
                // animal.
                EXPECT_NEAR(stats.rel_pe(a, k), 1.0 - Bp[a](k, k) / cov.Kpe(k, k), 1e-8);
            }
        }
        for (Eigen::Index k = 0; k < b; ++k) {
            // Compared exactly. With zero kinship to every record, the reduction of the prior is a
            // sum of zeros and leaves nothing to round.
            EXPECT_EQ(stats.rel_genetic(N, k), 0.0);  // unrelated to every recorded animal
            EXPECT_EQ(stats.rel_pe(N, k), 0.0);
            EXPECT_EQ(stats.pev_genetic(N + 1, k), 0.0);  // K(a, a) = 0
        }

        // The three files, against phi'u and sqrt(phi' B phi) from the inverse.
        OutputSet files;
        const std::string prefix = f.dir.file("R");
        std::string notes = write_test_day_rr_coefficients(pred, kin.ids, prefix, log, &stats, files);
        notes += write_test_day_rr_curves(pred, f.data, f.eval.Ka, f.eval.Kpe, f.eval.resid_var, kin.ids, prefix, log,
                                          &stats, files);
        notes += write_test_day_rr_305(pred, f.data, f.eval.Ka, f.eval.Kpe, f.eval.resid_var, kin.ids, prefix, log,
                                       &stats, files);
        // All three writers share this set, and it has to be committed before the files are read
        // back below.
        files.commit();
        EXPECT_EQ(notes,
                  "✓ Random-regression coefficients saved to: " + prefix +
                      ".rrcoef\nℹ️  RR coefficient reliability is written per Legendre coefficient; DIM-point "
                      "SE/PEV are also written to .rrcurve.\n✓ Random-regression curves saved to: " +
                      prefix + ".rrcurve\n✓ 305-day cumulative RR summary saved to: " + prefix + ".rr305\n");

        // Value v'u and its standard error for effect 0 (genetic), 1 (permanent environment) or 2
        // (their sum). The variance of the sum needs the cross block and its transpose besides the
        // two own blocks. v is the basis at one DIM for the curves and the basis summed over days
        // for the 305-day file. The floor at 0 keeps a tiny negative rounding result out of the
        // square root.
        const auto value_and_se = [&](Eigen::Index a, const Eigen::VectorXd& v, int effect) {
            const Eigen::MatrixXd B = effect == 0   ? Bg[a]
                                      : effect == 1 ? Bp[a]
                                                    : Eigen::MatrixXd(Bg[a] + Bp[a] + Bx[a] + Bx[a].transpose());
            const double value = effect == 0   ? v.dot(g_hat[a])
                                 : effect == 1 ? v.dot(p_hat[a])
                                               : v.dot(g_hat[a] + p_hat[a]);
            return std::make_pair(value, std::sqrt(std::max(0.0, v.dot(B * v))));
        };
        const double lo = f.data.dim_min, hi = f.data.dim_max;
        // DIM is mapped linearly so that the lowest observed day becomes -1 and the highest 1;
        // with a range of 5 to 305, day 155 becomes 0. Days outside the range fall beyond -1 and
        // 1, which the 305-day sum makes use of.
        const auto basis_at = [&](double d) {
            Eigen::VectorXd phi(b);
            for (Eigen::Index k = 0; k < b; ++k)
                phi[k] = rrfix::legendre_closed(static_cast<int>(k), 2.0 * (d - lo) / (hi - lo) - 1.0);
            return phi;
        };

        const std::vector<std::string> coef = testutil::read_lines(prefix + ".rrcoef");
        ASSERT_EQ(coef.size(), static_cast<std::size_t>(N + 3));
        // Each coefficient takes four columns (value, SE, PEV, reliability), all genetic ones
        // before the permanent-environment ones. With b = 2 that is 17 columns, and
        // PermanentEnv_L0 is column 9.
        ASSERT_EQ(split_tabs(coef[0]).size(), static_cast<std::size_t>(1 + 8 * b));
        EXPECT_EQ(split_tabs(coef[0])[1], "Genetic_L0");
        EXPECT_EQ(split_tabs(coef[0])[4], "Reliability_Genetic_L0");
        EXPECT_EQ(split_tabs(coef[0])[1 + 4 * b], "PermanentEnv_L0");

        const std::vector<std::string> curve = testutil::read_lines(prefix + ".rrcurve");
        ASSERT_EQ(curve.size(), static_cast<std::size_t>(1 + 11 * (N + 2)));
        EXPECT_EQ(curve[0],
                  "ID\tDIM\tGenetic\tSE_Genetic\tPEV_Genetic\tPermanentEnv\tSE_PermanentEnv\tPEV_PermanentEnv\tTotal\t"
                  "SE_Total\tPEV_Total\tResidualVar\th2_Genetic\tpe2_PermanentEnv\trepeatability");
        // Eleven equally spaced days from the lowest to the highest observed DIM. The file runs
        // through all animals at one day before it moves on to the next day, which is what the row
        // index below relies on.
        for (int point = 0; point < 11; ++point) {
            const double d = lo + point * (hi - lo) / 10.0;
            const Eigen::VectorXd phi = basis_at(d);
            // Goes one by one through the first three animals and from N - 1 on, and by seven in
            // between: for N = 60 the indices are 0, 1, 2, 3, 10, 17 and so on to 52, 59, 60, 61.
            for (Eigen::Index a = 0; a < N + 2; a += (a < 3 || a >= N - 1) ? 1 : 7) {
                const std::vector<std::string> row =
                    split_tabs(curve[static_cast<std::size_t>(1 + point * (N + 2) + a)]);
                ASSERT_EQ(row.size(), 15u);
                EXPECT_EQ(row[0], kin.ids[static_cast<std::size_t>(a)]);
                expect_printed(row[1], d, hi, "DIM");
                // Value, SE and PEV stand together for each effect: genetic in columns 2 to 4,
                // permanent environment in 5 to 7, total in 8 to 10.
                for (int effect = 0; effect < 3; ++effect) {
                    const auto [value, se] = value_and_se(a, phi, effect);
                    expect_printed(row[static_cast<std::size_t>(2 + 3 * effect)], value, coef_scale, "curve value");
                    expect_printed(row[static_cast<std::size_t>(3 + 3 * effect)], se, std::sqrt(var_scale), "curve SE");
                }
                // A break belongs to the class below it, so day 150 itself still has the first
                // residual variance.
                const double resid = d <= breaks[0] ? cov.resid[0] : cov.resid[1];
                expect_printed(row[11], resid, var_scale, "residual variance");
                // The variance ratios describe the population at this DIM. They use Ka and Kpe
                // without the animal's kinship, so each animal has the same figure on a given day.
                const double vg = phi.dot(cov.Ka * phi), vpe = phi.dot(cov.Kpe * phi);
                expect_printed(row[12], vg / (vg + vpe + resid), 1.0, "h2");
            }
        }

        const std::vector<std::string> r305 = testutil::read_lines(prefix + ".rr305");
        // Seven lines precede the animals: six starting with # and the column heading.
        ASSERT_EQ(r305.size(), static_cast<std::size_t>(7 + N + 2));
        // The cumulative value is linear in the coefficients, so summing the basis over the days
        // first gives the same result as summing daily values. The error variance then takes a
        // single product c' B c, which includes the covariances between days.
        Eigen::VectorXd c = Eigen::VectorXd::Zero(b);
        for (int d = 1; d <= 305; ++d) c += basis_at(d);
        for (Eigen::Index a = 0; a < N + 2; ++a) {
            const std::vector<std::string> row = split_tabs(r305[static_cast<std::size_t>(7 + a)]);
            ASSERT_EQ(row.size(), 17u);
            for (int effect = 0; effect < 3; ++effect) {
                const auto [value, se] = value_and_se(a, c, effect);
                // A sum over 305 days may carry 305 times the rounding of one day, and the
                // absolute part of the tolerance is widened to match.
                expect_printed(row[static_cast<std::size_t>(1 + 3 * effect)], value, 305.0 * coef_scale, "305 value");
                expect_printed(row[static_cast<std::size_t>(2 + 3 * effect)], se, 305.0 * std::sqrt(var_scale),
                               "305 SE");
            }
        }
    }
}

// Multiplying the trait by s while theta is moved to match must multiply coefficients by s and
// error variances by s^2, and leave reliabilities alone. The results are therefore divided back
// before they are compared with the base run. Reordering records permutes the rows of every
// record-level matrix but no per-animal result.
TEST(DenseRRPrediction, TraitUnitsAndRecordOrderLeaveCoefficientsAndReliabilitiesUnchanged) {
    const Simulated s = rrfix::simulate(60, 300, 10, 4821);
    const Kinship kin = with_extra_animals(s);
    testped::FixtureDraws draws(4822);
    const int b = 3, C = 2;
    const std::vector<double> breaks = {150};
    const Eigen::VectorXd theta = rrfix::random_theta(b, C, draws);
    Fitted base;
    fit_at(base, s, kin, b, breaks, theta);
    std::ostringstream log;
    const TestDayRRPrediction p0 = predict_test_day_rr_dense(kin.K, base.data, base.eval);
    const TestDayRRReliabilityStats r0 = computeDenseTestDayRRReliabilityExactP(kin.K, base.data, base.eval, log);
    ASSERT_TRUE(p0.ok && r0.ok);
    const double coef_scale = p0.genetic_coef.cwiseAbs().maxCoeff();

    std::vector<int> reversed(s.records.size());
    // Entry i names the record counted from the end: with 300 records, entry 0 is 299.
    for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i] = static_cast<int>(reversed.size() - 1 - i);
    struct Variant {
        double scale;
        std::vector<int> order;
    };
    // The factors 1e4 and 1e-4 put the variances sixteen orders of magnitude apart, so an absolute
    // threshold anywhere in the solve would show up in at least one of them.
    for (const Variant& v : {Variant{1e4, {}}, Variant{1e-4, {}}, Variant{1.0, reversed}}) {
        SCOPED_TRACE("scale " + std::to_string(v.scale) + (v.order.empty() ? "" : ", records reversed"));
        Fitted f;
        fit_at(f, scaled_records(s, v.scale), kin, b, breaks, scaled_theta(theta, b, C, v.scale), v.order);
        const TestDayRRPrediction p = predict_test_day_rr_dense(kin.K, f.data, f.eval);
        const TestDayRRReliabilityStats r = computeDenseTestDayRRReliabilityExactP(kin.K, f.data, f.eval, log);
        ASSERT_TRUE(p.ok && r.ok);
        EXPECT_LE((p.genetic_coef / v.scale - p0.genetic_coef).cwiseAbs().maxCoeff(), 1e-8 * coef_scale);
        EXPECT_LE((p.pe_coef / v.scale - p0.pe_coef).cwiseAbs().maxCoeff(), 1e-8 * coef_scale);
        // NaN where K(a, a) = 0 in both.
        EXPECT_TRUE(((r.rel_genetic - r0.rel_genetic).cwiseAbs().array() < 1e-8 ||
                     (r.rel_genetic.array().isNaN() && r0.rel_genetic.array().isNaN()))
                        .all());
        // No NaN case is needed here, because the permanent-environment prior does not depend on K
        // and is positive for Z too.
        EXPECT_LE((r.rel_pe - r0.rel_pe).cwiseAbs().maxCoeff(), 1e-8);
        EXPECT_LE((r.pev_genetic / (v.scale * v.scale) - r0.pev_genetic).cwiseAbs().maxCoeff(),
                  1e-8 * r0.pev_genetic.maxCoeff());
    }
}

// Equality is demanded to the last bit, so the split of work among threads may not change the
// order of any sum that reaches the results. Coefficients and error blocks are compared rather
// than reliabilities, since the NaN in Z's genetic reliability would never equal itself.
TEST(DenseRRPrediction, ResultsDoNotDependOnTheThreadCount) {
    const Simulated s = rrfix::simulate(300, 1500, 30, 4831);
    const Kinship kin = with_extra_animals(s);
    testped::FixtureDraws draws(4832);
    Fitted f;
    fit_at(f, s, kin, 3, {100, 200}, rrfix::random_theta(3, 3, draws));
    ASSERT_TRUE(f.eval.ok);
    const int before = omp_get_max_threads();
    std::vector<TestDayRRPrediction> preds;
    std::vector<TestDayRRReliabilityStats> stats;
    for (int threads : {1, 3}) {
        omp_set_num_threads(threads);
        std::ostringstream log;
        preds.push_back(predict_test_day_rr_dense(kin.K, f.data, f.eval));
        stats.push_back(computeDenseTestDayRRReliabilityExactP(kin.K, f.data, f.eval, log));
    }
    // The thread count is global to the process, so it is put back for the tests that run
    // afterwards.
    omp_set_num_threads(before);
    EXPECT_TRUE(preds[0].genetic_coef == preds[1].genetic_coef);
    EXPECT_TRUE(preds[0].pe_coef == preds[1].pe_coef);
    EXPECT_TRUE(stats[0].pev_block_genetic == stats[1].pev_block_genetic);
    EXPECT_TRUE(stats[0].pev_block_pe == stats[1].pev_block_pe);
    EXPECT_TRUE(stats[0].pev_block_cross == stats[1].pev_block_cross);
}

// More records mean longer columns and hence fewer animals per block: 31 at 100,000 records, and
// no fewer than 8 at a million. The upper limit is 192, which also applies with 0 records, and the
// number of animals caps everything, even below 8.
TEST(DenseRRPrediction, SolveBlockSizeFollowsTheRecordCount) {
    struct Case {
        std::int64_t n_records, n_ids, block;
    };
    for (const Case& c : {Case{1000, 10000, 192}, Case{1000, 50, 50}, Case{100000, 10000, 31}, Case{1000000, 10000, 8},
                          Case{1000000, 5, 5}, Case{10, 5, 5}, Case{0, 300, 192}})
        EXPECT_EQ(rr_reliability_block_size(c.n_records, c.n_ids), c.block)
            << "n = " << c.n_records << ", N = " << c.n_ids;
}

TEST(DenseRRPrediction, NoRecordsOrMismatchedInputs) {
    const Simulated s = rrfix::simulate(5, 10, 0, 4841);
    const Kinship kin = with_extra_animals(s);
    testped::FixtureDraws draws(4842);
    Fitted f;
    fit_at(f, s, kin, 2, {}, rrfix::random_theta(2, 1, draws));
    ASSERT_TRUE(f.eval.ok);
    std::ostringstream log;
    const TestDayRRReliabilityStats ok = computeDenseTestDayRRReliabilityExactP(kin.K, f.data, f.eval, log);
    EXPECT_TRUE(ok.ok);
    EXPECT_NE(log.str().find("   Exact RR PEV blocks: 7 animals per solve block.\n"), std::string::npos);

    // A kinship of another size, or a failed evaluation: nothing, silently.
    std::ostringstream quiet;
    // Drops Z, leaving 6 rows against the 7 IDs the data were read with.
    const Eigen::MatrixXd other = kin.K.topLeftCorner(6, 6);
    const TestDayRRReliabilityStats mismatched = computeDenseTestDayRRReliabilityExactP(other, f.data, f.eval, quiet);
    EXPECT_FALSE(mismatched.ok);
    EXPECT_EQ(mismatched.n_ids, 0);
    EXPECT_TRUE(mismatched.pev_block_genetic.empty());
    EXPECT_FALSE(computeDenseTestDayRRReliabilityExactP(kin.K, f.data, TestDayRRDenseEval(), quiet).ok);
    // Nothing is logged before the inputs have been accepted, so a refused call leaves no trace
    // but ok = false.
    EXPECT_TRUE(quiet.str().empty());
    EXPECT_FALSE(predict_test_day_rr_dense(kin.K, f.data, TestDayRRDenseEval()).ok);

    // No records: zeros, ok.
    DenseTestDayRRData empty = f.data;
    // Phi keeps its two columns so that the number of coefficients is still known. The evaluation
    // passed along is the valid one of the full data, so the zeros come from the absence of
    // records and not from a failed fit.
    empty.n_records = 0;
    empty.record_kin_index.clear();
    empty.Phi.resize(0, 2);
    const TestDayRRPrediction none = predict_test_day_rr_dense(kin.K, empty, f.eval);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.genetic_coef.rows(), 7);
    EXPECT_TRUE(none.genetic_coef.isZero(0.0) && none.pe_coef.isZero(0.0));
}

TEST(DenseRRFixedEffects, EstimatesSeAndFFromTheFinalFactorEqualTheDenseFormula) {
    const Simulated s = rrfix::simulate(60, 300, 10, 4851);
    const Kinship kin = with_extra_animals(s);
    testped::FixtureDraws draws(4852);
    const int b = 3;
    const std::vector<double> breaks = {150};
    const Eigen::VectorXd theta = rrfix::random_theta(b, 2, draws);
    Fitted f;
    fit_at(f, s, kin, b, breaks, theta);
    ASSERT_TRUE(f.eval.ok);
    const rrfix::Covariances cov = rrfix::covariances(theta, b, 2);
    const rrfix::ModelInputs in = rrfix::model_inputs(s.records, f.data.X, b, breaks, s);
    const Eigen::MatrixXd Vinv = rrfix::dense_V(in, cov).inverse();
    const Eigen::MatrixXd& X = f.data.X;
    // Generalised least squares written out: the covariance of the estimates is the inverse of X'
    // V^-1 X, and the estimates are that matrix times X' V^-1 y.
    const Eigen::MatrixXd beta_cov = (X.transpose() * Vinv * X).inverse();
    const Eigen::VectorXd beta = beta_cov * X.transpose() * Vinv * f.data.y;
    const Eigen::VectorXd se = beta_cov.diagonal().cwiseSqrt();
    // The single residual variance reported is the plain mean over classes, not weighted by how
    // many records each class holds.
    const double sigma_e2 = cov.resid.mean();

    // The same fit is asked for through both entry points, once with the stored factor of V and
    // once with V itself; each must match the dense formula.
    const Result r = fit_dense_gls_fixed_effects(f.eval.cholV, X, f.data.y, f.eval.mean_resid_var);
    const Result from_V = fit_dense_gls_fixed_effects(f.eval.V(), X, f.data.y, f.eval.mean_resid_var);
    for (const Result* fit : {&r, &from_V}) {
        EXPECT_LE((fit->beta.col(0) - beta).cwiseAbs().maxCoeff(), 1e-8 * beta.cwiseAbs().maxCoeff());
        EXPECT_LE(((fit->se_beta - se).array() / se.array()).abs().maxCoeff(), 1e-8);
        EXPECT_NEAR(fit->sigma_e2, sigma_e2, 1e-10 * sigma_e2);
    }

    // F of each factor: the mean of its columns' squared z-values.
    {
        Logger logger(f.dir.file("R.log"));
        printFixedEffectsAndANOVA(logger, r, f.data.fixed_names, X, f.data.y, f.dir.file("R"));
        logger.close();
    }
    // Sum of squared z-values and number of columns per factor; a new key starts at 0 and 0. Two
    // columns with z = 2 and z = 1 give (4 + 1) / 2 = 2.5 on 2 degrees of freedom. Columns without
    // a factor name take no part.
    std::map<std::string, std::pair<double, int>> wald;
    for (std::size_t j = 0; j < f.data.fixed_names.size(); ++j) {
        const std::string factor = inferAnovaFactorName(f.data.fixed_names[j]);
        if (factor.empty()) continue;
        const double z = beta[static_cast<Eigen::Index>(j)] / se[static_cast<Eigen::Index>(j)];
        wald[factor].first += z * z;
        wald[factor].second += 1;
    }
    ASSERT_EQ(wald.size(), 2u);  // HTD and the covariate
    const std::vector<std::string> anova = testutil::read_lines(f.dir.file("R.anova"));
    // A heading, one row per factor and a closing residual row, which the loop below leaves out
    // and the last check reads.
    ASSERT_EQ(anova.size(), 2 + wald.size());
    for (std::size_t row = 1; row + 1 < anova.size(); ++row) {
        const std::vector<std::string> fields = split_tabs(anova[row]);
        // Must come before the lookup, since indexing the map with an unknown name would insert an
        // empty entry and divide 0 by 0.
        ASSERT_TRUE(wald.count(fields[0])) << anova[row];
        const auto [sum, df] = wald[fields[0]];
        EXPECT_EQ(fields[1], std::to_string(df));
        EXPECT_NEAR(std::stod(fields[4]), sum / df, 1e-4 + 1e-8 * sum);
    }
    EXPECT_EQ(split_tabs(anova.back())[3], formatAnovaNumber(sigma_e2));
}

// Hand-made prediction and pack: two animals, b = 2, DIM 5..300, classes at 150.
struct WriterInputs {
    TestDayRRPrediction pred;
    TestDayRRReliabilityStats stats;
    DenseTestDayRRData data;
    // With these matrices the genetic variance at a given basis vector is its squared length and
    // the permanent-environment variance half of that.
    Eigen::MatrixXd Ka = Eigen::MatrixXd::Identity(2, 2), Kpe = 0.5 * Eigen::MatrixXd::Identity(2, 2);
    Eigen::VectorXd resid = Eigen::Vector2d(1.0, 2.0);
    std::vector<std::string> ids = {"a1", "a2"};
};

// Builds a consistent set that the writers accept in full; each test then spoils or changes one
// thing in its own copy. No records are filled in, only the DIM range, the breaks and the sizes.
WriterInputs writer_inputs() {
    WriterInputs w;
    w.pred.ok = true;
    w.pred.genetic_coef = (Eigen::MatrixXd(2, 2) << 0.5, -0.25, 1.0, 0.125).finished();
    w.pred.pe_coef = (Eigen::MatrixXd(2, 2) << 0.0, 0.0, 0.25, 0.5).finished();
    TestDayRRReliabilityStats& r = w.stats;
    r.ok = true;
    r.n_ids = 2;
    r.n_coef = 2;
    r.pev_genetic = (Eigen::MatrixXd(2, 2) << 0.36, 0.49, -1e-12, 0.25).finished();
    r.rel_genetic = (Eigen::MatrixXd(2, 2) << 0.64, 0.51, 1.0, 0.75).finished();
    r.pev_pe = (Eigen::MatrixXd(2, 2) << 0.5, 0.5, 0.16, 0.09).finished();
    // The reliabilities agree with the priors 1 and 0.5 on the diagonals of Ka and Kpe: for a2's
    // first permanent-environment coefficient, 1 - 0.16 / 0.5 = 0.68.
    r.rel_pe = (Eigen::MatrixXd(2, 2) << 0.0, 0.0, 0.68, 0.82).finished();
    // The second block, a2's, has -1e-12 at both diagonal places although pev_genetic gives 0.25
    // for L1. This makes phi' B phi slightly negative at every DIM, which is what the clamping
    // checks need.
    r.pev_block_genetic = {0.36, 0.0, 0.0, 0.49, -1e-12, 0.0, 0.0, -1e-12};
    r.pev_block_pe = {0.5, 0.0, 0.0, 0.5, 0.16, 0.0, 0.0, 0.09};
    r.pev_block_cross = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    w.data.n_coef = 2;
    w.data.n_classes = 2;
    w.data.dim_min = 5;
    w.data.dim_max = 300;
    w.data.resid_breaks = {150};
    return w;
}

struct Written {
    std::string notes, log;
    std::vector<std::string> coef, curve, r305;
};

// Runs the three writers on one output set, commits and reads everything back before the temporary
// directory goes out of scope, so the result holds text and no open files. A null stats asks for
// the layout without error columns.
Written write_all(const WriterInputs& w, const TestDayRRReliabilityStats* stats) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("R");
    std::ostringstream log;
    OutputSet files;
    Written out;
    out.notes = write_test_day_rr_coefficients(w.pred, w.ids, prefix, log, stats, files);
    out.notes += write_test_day_rr_curves(w.pred, w.data, w.Ka, w.Kpe, w.resid, w.ids, prefix, log, stats, files);
    out.notes += write_test_day_rr_305(w.pred, w.data, w.Ka, w.Kpe, w.resid, w.ids, prefix, log, stats, files);
    files.commit();
    out.coef = testutil::read_lines(prefix + ".rrcoef");
    out.curve = testutil::read_lines(prefix + ".rrcurve");
    out.r305 = testutil::read_lines(prefix + ".rr305");
    out.log = log.str();
    return out;
}

TEST(DenseRRPredictionFiles, LayoutsWithAndWithoutAUsableReliabilityPack) {
    const std::string plain_coef = "ID\tGenetic_L0\tGenetic_L1\tPermanentEnv_L0\tPermanentEnv_L1";
    const std::string plain_curve =
        "ID\tDIM\tGenetic\tPermanentEnv\tTotal\tResidualVar\th2_Genetic\tpe2_PermanentEnv\trepeatability";
    const std::string plain_305 =
        "ID\tGenetic_305\tPermanentEnv_305\tTotal_305\tVarG_305\tVarPE_305\tResidual_305\tTotalVar_305\th2_305\t"
        "pe2_305\trepeatability_305";
    struct Case {
        std::string name;
        std::function<void(WriterInputs&)> change;
        bool pass_pack, with_rel;
        std::size_t animals;
    };
    // A pack that is marked as failed or has a wrong shape is not an error: the files fall back to
    // the layout used when no pack is given. An empty ID list is accepted as well, although the
    // prediction has two rows, and yields headings only.
    const std::vector<Case> cases = {
        {"no pack", [](WriterInputs&) {}, false, false, 2},
        {"usable pack", [](WriterInputs&) {}, true, true, 2},
        {"pack not ok", [](WriterInputs& w) { w.stats.ok = false; }, true, false, 2},
        {"PEV matrix of another shape", [](WriterInputs& w) { w.stats.pev_pe.resize(1, 2); }, true, false, 2},
        {"blocks of another size", [](WriterInputs& w) { w.stats.pev_block_cross.pop_back(); }, true, false, 2},
        {"empty ID list", [](WriterInputs& w) { w.ids.clear(); }, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriterInputs w = writer_inputs();
        c.change(w);
        const Written out = write_all(w, c.pass_pack ? &w.stats : nullptr);
        ASSERT_EQ(out.coef.size(), 1 + c.animals);
        ASSERT_EQ(out.curve.size(), 1 + 11 * c.animals);
        ASSERT_EQ(out.r305.size(), 7 + c.animals);
        EXPECT_EQ(out.notes.find("ℹ️  RR coefficient reliability") != std::string::npos, c.with_rel);
        if (!c.with_rel) {
            EXPECT_EQ(out.coef[0], plain_coef);
            EXPECT_EQ(out.curve[0], plain_curve);
            EXPECT_EQ(out.r305[6], plain_305);
            if (c.animals > 0) {
                EXPECT_EQ(out.coef[2], "a2\t1\t0.125\t0.25\t0.5");
                EXPECT_EQ(split_tabs(out.curve[1]).size(), 9u);
            }
            continue;
        }
        EXPECT_EQ(split_tabs(out.coef[0]).size(), 17u);
        EXPECT_EQ(split_tabs(out.r305[6]).size(), 17u);
        if (c.animals == 0) continue;
        // a2's genetic L0 PEV is stored slightly below 0: SE NA in the
        // coefficient file, a clamped 0 in the curve and 305-day files.
        EXPECT_EQ(out.coef[2],
                  "a2\t1\tNA\t-1.00000e-12\t1\t0.125\t0.5\t0.25\t0.75\t0.25\t0.4\t0.16\t0.68\t0.5\t0.3\t0.09\t0.82");
        EXPECT_NE(out.log.find("⚠️  Some standard errors in "), std::string::npos);
        EXPECT_NE(out.log.find(".rrcoef could not be computed; they are written as NA.\n"), std::string::npos);
        EXPECT_EQ(out.log.find(".rrcurve could not"), std::string::npos);
        const std::vector<std::string> first_point_a2 = split_tabs(out.curve[2]);
        EXPECT_EQ(first_point_a2[0], "a2");
        EXPECT_EQ(first_point_a2[1], "5");
        EXPECT_EQ(first_point_a2[3], "0");  // SE of phi' B phi at DIM 5 (phi = (1, -1)): -2e-12 clamped
        EXPECT_EQ(first_point_a2[4], "0");
    }
}

TEST(DenseRRPredictionFiles, PopulationValuesAndExtrapolationNotesOf305DayFile) {
    struct Case {
        double lo, hi;
        const char *below, *above;
    };
    // Days 1 and 305 are compared with the observed range. 5 to 300 is exceeded on both sides,
    // while 1 to 305 meets both ends exactly and counts as no extrapolation.
    for (const Case& c : {Case{5, 300, "yes", "yes"}, Case{1, 305, "no", "no"}}) {
        WriterInputs w = writer_inputs();
        w.data.dim_min = c.lo;
        w.data.dim_max = c.hi;
        const Written out = write_all(w, nullptr);
        EXPECT_EQ(out.r305[0], "# 305-day cumulative random-regression summary");
        EXPECT_EQ(out.r305[1], "# DIM range integrated: 1..305");
        EXPECT_EQ(out.r305[2], "# Observed DIM range: " + formatResultNumber(c.lo) + ".." + formatResultNumber(c.hi));
        EXPECT_EQ(out.r305[3], std::string("# Extrapolated below observed range: ") + c.below);
        EXPECT_EQ(out.r305[4], std::string("# Extrapolated above observed range: ") + c.above);
        // Independent population values: c_k = sum of P_k over days 1..305.
        Eigen::Vector2d cum = Eigen::Vector2d::Zero();
        for (int d = 1; d <= 305; ++d) cum += Eigen::Vector2d(1.0, 2.0 * (d - c.lo) / (c.hi - c.lo) - 1.0);
        // Genetic and permanent effects persist over days, so their variance is taken on the
        // summed basis; residuals are independent from day to day, so their variances simply add:
        // 150 days at 1 and 155 at 2 give 460. With a range of 1 to 305 the linear term cancels,
        // the summed basis is (305, 0) and the genetic variance is 305^2 = 93025.
        const double vg = cum.squaredNorm(), vpe = 0.5 * cum.squaredNorm(), res = 150.0 * 1.0 + 155.0 * 2.0;
        const double total = vg + vpe + res;
        EXPECT_EQ(out.r305[5],
                  "# VarG_305=" + formatResultNumber(vg) + " VarPE_305=" + formatResultNumber(vpe) +
                      " Residual_305=" + formatResultNumber(res) + " Total_305=" + formatResultNumber(total) +
                      " h2_305=" + formatResultNumber(vg / total) + " pe2_305=" + formatResultNumber(vpe / total) +
                      " repeatability_305=" + formatResultNumber((vg + vpe) / total));
        const std::vector<std::string> r1 = split_tabs(out.r305[7]), r2 = split_tabs(out.r305[8]);
        EXPECT_EQ(r1[1], formatResultNumber(cum.dot(Eigen::Vector2d(0.5, -0.25))));
        // Columns from the fourth on are population values, repeated unchanged for each animal;
        // column 6 is the residual.
        EXPECT_EQ(std::vector<std::string>(r1.begin() + 4, r1.end()),
                  std::vector<std::string>(r2.begin() + 4, r2.end()));
        EXPECT_EQ(r1[6], formatResultNumber(res));
    }
}

// Covers two kinds of refusal: an ID list longer than the prediction is an invalid argument, and a
// NaN coefficient is a numerical failure. The NaN sits in the last coefficient of the last animal,
// so it must be found before any row is written out.
TEST(DenseRRPredictionFiles, InconsistentInputsThrowBeforeAnyFile) {
    testutil::TempDir dir;
    const std::string prefix = dir.file("R");
    std::ostringstream log;
    WriterInputs longer = writer_inputs();
    longer.ids.push_back("a3");
    WriterInputs not_finite = writer_inputs();
    not_finite.pred.pe_coef(1, 1) = std::numeric_limits<double>::quiet_NaN();
    {
        OutputSet files;
        EXPECT_THROW(write_test_day_rr_coefficients(longer.pred, longer.ids, prefix, log, nullptr, files),
                     std::invalid_argument);
        EXPECT_THROW(write_test_day_rr_curves(not_finite.pred, not_finite.data, not_finite.Ka, not_finite.Kpe,
                                              not_finite.resid, not_finite.ids, prefix, log, nullptr, files),
                     NumericalFailure);
    }
    // Checked after the uncommitted output set has been destroyed, so leftovers of an abandoned
    // write would count as a failure too.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace

}  // namespace quennix
