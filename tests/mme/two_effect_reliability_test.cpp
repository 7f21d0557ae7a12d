// PEV and reliabilities of the models with two per-animal blocks (repeated
// records with a permanent environment, maternal genetic with its G0^-1 (x)
// Ainv coupling, two traits with G0^-1 (x) Ainv and a residual covariance),
// each C assembled here from its textbook definition and checked against the
// diagonal of its dense inverse; and the selected inverse of those C's against
// the dense inverse on the whole pattern of the factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "mme/unit_solves.h"
#include "numerics/selected_inverse.h"
#include "numerics/sparse_cholesky.h"
#include "random_pedigree.h"
#include "test_util.h"

namespace quennix {
namespace two_effect_test {

using testped::FixtureDraws;
using testutil::read_lines;
using testutil::TempDir;

enum class Kind { REPEATABILITY, MATERNAL_GENETIC, TWO_TRAITS };

struct TwoEffectSystem {
    Eigen::MatrixXd C;  // order p + 2q
    int p = 0, q = 0;
    double sigma2_first = 0.0, sigma2_second = 0.0;
};

Eigen::MatrixXd kronecker(const Eigen::Matrix2d& G, const Eigen::MatrixXd& A) {
    const Eigen::Index q = A.rows();
    Eigen::MatrixXd out(2 * q, 2 * q);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) out.block(i * q, j * q, q, q) = G(i, j) * A;
    return out;
}

// q animals with random parents; records with an intercept and a two-level herd.
//  - repeatability: 1-3 records per animal (some none); W = [X Z Z],
//    G^-1 = diag(Ainv / sa2, I / spe);
//  - maternal genetic: one record per animal with a dam; W = [X Z Z_dam],
//    G^-1 = G0^-1 (x) Ainv, G0 = [sa2 sam; sam sm2];
//  - two traits: traits on animals with a record of trait 1, 2 or both, fixed
//    effects per trait (p = 2 x 2), R0 coupling an animal's two records,
//    G^-1 = G0^-1 (x) Ainv.
// C = W' R^-1 W + diag(0, G^-1).
TwoEffectSystem make_system(Kind model, int q, std::uint64_t seed) {
    FixtureDraws draws(seed);
    const Eigen::MatrixXd Ainv = testped::random_pedigree(q, std::max(6, q / 6), draws).ainv();
    TwoEffectSystem s;
    s.q = q;
    const double se2 = 1.3;
    std::vector<Eigen::RowVectorXd> rows;
    Eigen::MatrixXd Ginv = Eigen::MatrixXd::Zero(2 * q, 2 * q);
    Eigen::MatrixXd Rinv;
    if (model == Kind::REPEATABILITY || model == Kind::MATERNAL_GENETIC) {
        s.p = 2;
        for (int a = 0; a < q; ++a) {
            const int dam = a > 5 ? draws.below(a) : -1;
            const int records = model == Kind::REPEATABILITY ? draws.below(4) : (dam >= 0 ? 1 : 0);
            for (int r = 0; r < records; ++r) {
                Eigen::RowVectorXd w = Eigen::RowVectorXd::Zero(s.p + 2 * q);
                w(0) = 1.0;
                w(1) = draws.below(2);
                w(s.p + a) = 1.0;
                w(s.p + q + (model == Kind::REPEATABILITY ? a : dam)) = 1.0;
                rows.push_back(w);
            }
        }
        Rinv = Eigen::MatrixXd::Identity(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(rows.size())) / se2;
        if (model == Kind::REPEATABILITY) {
            s.sigma2_first = 0.7;
            s.sigma2_second = 0.4;
            Ginv.topLeftCorner(q, q) = Ainv / s.sigma2_first;
            Ginv.bottomRightCorner(q, q) = Eigen::MatrixXd::Identity(q, q) / s.sigma2_second;
        } else {
            Eigen::Matrix2d G0;
            G0 << 0.8, -0.25, -0.25, 0.5;
            s.sigma2_first = G0(0, 0);
            s.sigma2_second = G0(1, 1);
            Ginv = kronecker(G0.inverse(), Ainv);
        }
    } else {
        s.p = 4;
        Eigen::Matrix2d R0, G0;
        R0 << 1.2, 0.4, 0.4, 0.9;
        G0 << 0.6, 0.3, 0.3, 0.5;
        s.sigma2_first = G0(0, 0);
        s.sigma2_second = G0(1, 1);
        std::vector<std::vector<int>> traits_of;  // per record group: the traits it holds
        for (int a = 0; a < q; ++a) {
            const int kind = draws.below(4);  // 0: none, 1: trait 1, 2: trait 2, 3: both
            std::vector<int> traits;
            if (kind == 1 || kind == 3) traits.push_back(0);
            if (kind == 2 || kind == 3) traits.push_back(1);
            const int herd = draws.below(2);
            for (int t : traits) {
                Eigen::RowVectorXd w = Eigen::RowVectorXd::Zero(s.p + 2 * q);
                w(2 * t) = 1.0;
                w(2 * t + 1) = herd;
                w(s.p + t * q + a) = 1.0;
                rows.push_back(w);
            }
            if (!traits.empty()) traits_of.push_back(traits);
        }
        const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
        Eigen::MatrixXd R = Eigen::MatrixXd::Zero(n, n);
        Eigen::Index at = 0;
        for (const std::vector<int>& traits : traits_of) {
            for (std::size_t i = 0; i < traits.size(); ++i)
                for (std::size_t j = 0; j < traits.size(); ++j)
                    R(at + static_cast<Eigen::Index>(i), at + static_cast<Eigen::Index>(j)) = R0(traits[i], traits[j]);
            at += static_cast<Eigen::Index>(traits.size());
        }
        Rinv = R.inverse();
        Ginv = kronecker(G0.inverse(), Ainv);
    }
    Eigen::MatrixXd W(static_cast<Eigen::Index>(rows.size()), s.p + 2 * q);
    for (std::size_t r = 0; r < rows.size(); ++r) W.row(static_cast<Eigen::Index>(r)) = rows[r];
    s.C = W.transpose() * Rinv * W;
    s.C.bottomRightCorner(2 * q, 2 * q) += Ginv;
    return s;
}

SpMat as_sparse(const Eigen::MatrixXd& C) {
    SpMat out = C.sparseView(0.0, 0.0);
    out.makeCompressed();
    return out;
}

const std::vector<double> REPORTED_POINT = {0.7, 0.4, 1.3};

// The function of the model on C, with its log lines.
struct TwoEffectResult {
    bool ok = false;
    Eigen::VectorXd pev1, rel1, pev2, rel2;
    std::vector<std::string> lines;
};
TwoEffectResult run(Kind model, CSolver& C, const TwoEffectSystem& s, const std::vector<double>& point = REPORTED_POINT) {
    TempDir dir;
    const std::string path = dir.file("rel.log");
    TwoEffectResult r;
    {
        Logger log(path);
        if (model == Kind::TWO_TRAITS) {
            const BivarReliabilityStats b =
                computeMMEBivariateReliability(C, s.p, s.q, s.sigma2_first, s.sigma2_second, log, point);
            r = TwoEffectResult{b.ok, b.pev_t1, b.rel_t1, b.pev_t2, b.rel_t2, {}};
        } else {
            const RepeatabilityReliabilityStats b =
                model == Kind::REPEATABILITY
                    ? computeMMERepeatabilityReliability(C, s.p, s.q, s.sigma2_first, s.sigma2_second, log,
                                                         "repeatability", "permanent environment", point)
                    : computeMMEMaternalGeneticReliability(C, s.p, s.q, s.sigma2_first, s.sigma2_second, log, point);
            r = TwoEffectResult{b.ok, b.pev_genetic, b.rel_genetic, b.pev_second, b.rel_second, {}};
        }
    }
    r.lines = read_lines(path);
    return r;
}

bool logged_line(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

struct ReliabilityRoute {
    const char* name;
    MMESolverBackend backend;
    std::int64_t budget;  // PCG: bytes for the factor of C (0 forces the block PCG)
    const char* log_text;
};

TEST(TwoEffectReliability, PevIsTheDiagonalOfTheDenseInverseOnEveryRoute) {
    // q = 70 and 90 animals: blocks of 64 and the rest under block PCG.
    const ReliabilityRoute routes[] = {
        {"ldlt", MME_BACKEND_LDLT, 0, "Route: selected inverse of the sparse Cholesky factor"},
        {"pcg factor", MME_BACKEND_PCG, MME_FACTOR_BUDGET_BYTES, "Route: sparse Cholesky of the final MME"},
        {"pcg block", MME_BACKEND_PCG, 0, "Route: unit-column solves by block PCG, 64 animals per block"},
    };
    const double pcg_tol = 1e-10;
    for (Kind model : {Kind::REPEATABILITY, Kind::MATERNAL_GENETIC, Kind::TWO_TRAITS}) {
        const TwoEffectSystem s = make_system(model, model == Kind::TWO_TRAITS ? 90 : 70, 17);
        const Eigen::MatrixXd Cinv = s.C.inverse();
        for (const ReliabilityRoute& route : routes) {
            const std::string name = std::string(route.name) + " model " + std::to_string(static_cast<int>(model));
            CSolver C;
            C.backend = route.backend;
            C.use_float32 = 0;
            C.pcg_tol = pcg_tol;
            C.pcg_maxit = 20000;
            C.factor_budget_bytes = route.budget;
            ASSERT_TRUE(C.factorize(as_sparse(s.C))) << name;
            C.setup_point = REPORTED_POINT;
            const TwoEffectResult r = run(model, C, s);
            ASSERT_TRUE(r.ok) << name;
            EXPECT_TRUE(logged_line(r.lines, route.log_text)) << name;
            EXPECT_EQ(logged_line(r.lines, "still requires many iterative solves"), route.budget == 0 && route.backend == MME_BACKEND_PCG)
                << name;
            EXPECT_TRUE(logged_line(r.lines, "   ✓ Reliability calculated for " + std::to_string(s.q) + " ")) << name;
            const bool exact = route.backend == MME_BACKEND_LDLT || route.budget > 0;
            ASSERT_EQ(r.pev1.size(), s.q);
            ASSERT_EQ(r.pev2.size(), s.q);
            for (int i = 0; i < s.q; ++i) {
                const double u1 = Cinv(s.p + i, s.p + i), u2 = Cinv(s.p + s.q + i, s.p + s.q + i);
                // The block PCG within 10 tol of each PEV.
                const double tol1 = (exact ? 1e-10 : 10.0 * pcg_tol) * u1;
                const double tol2 = (exact ? 1e-10 : 10.0 * pcg_tol) * u2;
                EXPECT_NEAR(r.pev1(i), u1, tol1) << name << " animal " << i;
                EXPECT_NEAR(r.pev2(i), u2, tol2) << name << " animal " << i;
                EXPECT_NEAR(r.rel1(i), std::max(0.0, 1.0 - u1 / s.sigma2_first), exact ? 1e-10 : 1e-8) << name;
                EXPECT_NEAR(r.rel2(i), std::max(0.0, 1.0 - u2 / s.sigma2_second), exact ? 1e-10 : 1e-8) << name;
            }
        }
    }
}

TEST(TwoEffectReliability, RefusalsAndTheirLogLines) {
    const TwoEffectSystem s = make_system(Kind::REPEATABILITY, 70, 5);
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        CSolver C;
        C.backend = backend;
        C.use_float32 = 0;
        C.pcg_tol = 1e-10;
        C.pcg_maxit = 20000;
        C.factor_budget_bytes = 0;
        ASSERT_TRUE(C.factorize(as_sparse(s.C)));
        C.setup_point = REPORTED_POINT;
        // Set up at other variances than the reported ones: refused.
        const TwoEffectResult elsewhere = run(Kind::REPEATABILITY, C, s, {0.7, 0.4, 1.2});
        EXPECT_FALSE(elsewhere.ok);
        EXPECT_TRUE(elsewhere.pev1.size() == 0 && elsewhere.pev2.size() == 0);
        EXPECT_TRUE(logged_line(elsewhere.lines, "not set up at the reported variance components"));
        // A non-positive variance is no request: invalid and silent.
        TwoEffectSystem zero = s;
        zero.sigma2_second = 0.0;
        const TwoEffectResult silent = run(Kind::MATERNAL_GENETIC, C, zero);
        EXPECT_FALSE(silent.ok);
        EXPECT_TRUE(silent.lines.empty());
        // A C of another order than p + 2q: the second block is not where it should be.
        TwoEffectSystem shorter = s;
        shorter.q = s.q - 1;
        const TwoEffectResult wrong = run(Kind::REPEATABILITY, C, shorter);
        EXPECT_FALSE(wrong.ok) << "backend " << backend;
        EXPECT_TRUE(backend == MME_BACKEND_LDLT
                        ? logged_line(wrong.lines, "no selected inverse of the MME coefficient matrix")
                        : logged_line(wrong.lines, "failed to solve genetic MME inverse block"))
            << "backend " << backend;
    }
    // Under PCG a factor beyond the budget on a route that runs no unit-column
    // solves (the two-trait one): no reliabilities, the size and the warning
    // in the log, and no iterative solve made.
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    C.use_float32 = 0;
    C.factor_budget_bytes = 0;
    C.reliability_unit_solves = false;
    ASSERT_TRUE(C.factorize(as_sparse(s.C)));
    C.setup_point = REPORTED_POINT;
    const TwoEffectResult skipped = run(Kind::TWO_TRAITS, C, s);
    EXPECT_FALSE(skipped.ok);
    EXPECT_TRUE(skipped.pev1.size() == 0 && skipped.pev2.size() == 0);
    EXPECT_TRUE(logged_line(skipped.lines, "MiB, beyond the 0 MiB budget"));
    EXPECT_TRUE(logged_line(skipped.lines, "⚠️  Reliability skipped: the factor of the final MME coefficient matrix "
                                           "exceeds the memory budget"));
    EXPECT_FALSE(logged_line(skipped.lines, "Route: unit-column solves"));
    EXPECT_EQ(C.last_iters, 0);
}

TEST(TwoEffectReliability, DiagonalEntriesThatAreNotFinitePositiveGiveNaNWithOneWarning) {
    // p = 0, q = 40: pivots of 1e-320 factor, but their inverse overflows.
    SpMat D(80, 80);
    for (int i = 0; i < 80; ++i) D.insert(i, i) = (i == 5 || i == 41 || i == 77) ? 1e-320 : 2.0;
    D.makeCompressed();
    CSolver C;
    ASSERT_TRUE(C.factorize(D));
    C.setup_point = REPORTED_POINT;
    TwoEffectSystem s;
    s.q = 40;
    s.sigma2_first = s.sigma2_second = 1.5;
    const TwoEffectResult r = run(Kind::TWO_TRAITS, C, s);
    ASSERT_TRUE(r.ok);
    for (double v : {r.pev1(5), r.rel1(5), r.pev2(1), r.rel2(1), r.pev2(37), r.rel2(37)}) EXPECT_TRUE(std::isnan(v));
    EXPECT_NEAR(r.pev1(0), 0.5, 1e-15);
    EXPECT_NEAR(r.rel2(0), 1.0 - 0.5 / 1.5, 1e-15);
    int warnings = 0;
    for (const std::string& line : r.lines)
        if (line.find("⚠️") != std::string::npos) {
            ++warnings;
            EXPECT_NE(line.find(" 3 EBV records"), std::string::npos) << line;
        }
    EXPECT_EQ(warnings, 1);
}

TEST(TwoEffectReliability, SelectedInverseOfTheCoupledSystemsEqualsTheDenseInverse) {
    for (Kind model : {Kind::MATERNAL_GENETIC, Kind::TWO_TRAITS}) {
        const TwoEffectSystem s = make_system(model, 80, 23);
        const Eigen::MatrixXd Cinv = s.C.inverse();
        SparseCholesky factor;
        ASSERT_TRUE(factor.factorize(as_sparse(s.C)));
        for (int threads : {1, 3}) {
            SelectedInverse Z;
            ASSERT_TRUE(factor.selected_inverse(threads, &Z));
            const SpMat on = Z.on_pattern();
            for (Eigen::Index j = 0; j < on.outerSize(); ++j)
                for (SpMat::InnerIterator it(on, j); it; ++it)
                    EXPECT_NEAR(it.value(), Cinv(it.row(), j),
                                1e-10 * std::sqrt(Cinv(it.row(), it.row()) * Cinv(j, j)));
            // Every entry of C is on the pattern.
            const SpMat C = as_sparse(s.C);
            for (Eigen::Index j = 0; j < C.outerSize(); ++j)
                for (SpMat::InnerIterator it(C, j); it; ++it) {
                    double v = 0.0;
                    EXPECT_TRUE(Z.entry(it.row(), j, &v));
                }
        }
    }
}

}  // namespace two_effect_test
}  // namespace quennix
