// Hutchinson traces of P and PK, and the sampled-pair HE start of the Cholesky
// method: exact streams, independent references and their edge cases.
#include "reml_single/hutchinson_traces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "reml_reference.h"
#include "reml_single/reml_fixture.h"
#include "reml_single/robust_he.h"

namespace quennix {

namespace {

struct Projection {
    Eigen::MatrixXd V, X, K, P;
    Eigen::LLT<Eigen::MatrixXd> llt;
};

Projection make_projection(int n, std::uint64_t seed) {
    const remltest::RemlData d = remltest::simulate(n, 2, 1.0, 1.0, seed);
    Projection p;
    p.K = d.K.cast<float>().cast<double>();
    p.X = d.X;
    p.V = 0.7 * p.K + 0.4 * Eigen::MatrixXd::Identity(n, n);
    p.llt.compute(p.V);
    p.P = reference::dense_P(p.V, p.X);
    return p;
}

// The first `probes` probes of a fresh MT19937-64 seeded with `seed`: column
// after column, +1 for a set top bit.
Eigen::MatrixXd first_probes(int n, int probes, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd Z(n, probes);
    for (int c = 0; c < probes; ++c)
        for (int i = 0; i < n; ++i) Z(i, c) = (gen() >> 63) ? 1.0 : -1.0;
    return Z;
}

TEST(HutchinsonTraces, ACallUsesTheNextProbesOfTheStreamItIsGiven) {
    const int n = 60;
    const Projection p = make_projection(n, 31);
    const POpChol P(p.llt, p.X);
    const Eigen::MatrixXf Kf = p.K.cast<float>();
    for (const std::uint64_t seed : {HUTCHINSON_PROBE_SEED, std::uint64_t{7}}) {
        const Eigen::MatrixXd Z = first_probes(n, 96, seed);
        const auto want = [&](int first) {
            const Eigen::MatrixXd Zc = Z.middleCols(first, 48);
            return std::pair<double, double>((Zc.transpose() * p.P * Zc).trace() / 48.0,
                                             (Zc.transpose() * p.K * p.P * Zc).trace() / 48.0);
        };
        // Two calls on one stream take probes 0-47, then 48-95; the float
        // instance given a fresh stream of the same seed takes 0-47 again.
        std::mt19937_64 stream(seed), float_stream(seed);
        double got[3][2];
        trace_P_and_PG(P, p.K, got[0][0], got[0][1], stream);
        trace_P_and_PG(P, p.K, got[1][0], got[1][1], stream);
        trace_P_and_PG(P, Kf, got[2][0], got[2][1], float_stream);
        for (const auto& [row, first] : {std::pair{0, 0}, std::pair{1, 48}, std::pair{2, 0}}) {
            const auto [want_p, want_pk] = want(first);
            EXPECT_NEAR(got[row][0], want_p, 1e-10 * std::abs(want_p)) << seed << " " << row;
            EXPECT_NEAR(got[row][1], want_pk, 1e-5 * std::abs(want_pk)) << seed << " " << row;
        }
        // A fresh stream of the same seed repeats the first call bit for bit.
        std::mt19937_64 again(seed);
        double repeat[2];
        trace_P_and_PG(P, p.K, repeat[0], repeat[1], again);
        EXPECT_EQ(repeat[0], got[0][0]);
        EXPECT_EQ(repeat[1], got[0][1]);
    }

    // No records: both traces 0.
    const Eigen::LLT<Eigen::MatrixXd> none(Eigen::MatrixXd(0, 0));
    const Eigen::MatrixXd no_x(0, 1), no_k(0, 0);
    const POpChol P0(none, no_x);
    double empty_p = 1.0, empty_pk = 1.0;
    std::mt19937_64 unused(HUTCHINSON_PROBE_SEED);
    trace_P_and_PG(P0, no_k, empty_p, empty_pk, unused);
    EXPECT_EQ(empty_p, 0.0);
    EXPECT_EQ(empty_pk, 0.0);
}

// Averaged over many calls the estimates approach the exact traces, with the
// spread Var(z'Az) = 2 sum_{i != j} S_ij^2 / 48 (S the symmetric part) predicts.
TEST(HutchinsonTraces, UnbiasedWithTheSpreadOfRademacherProbes) {
    const int n = 40, calls = 200;
    const Projection p = make_projection(n, 32);
    const POpChol P(p.llt, p.X);
    const Eigen::MatrixXd PK = p.P * p.K, S = 0.5 * (PK + PK.transpose());
    const auto spread = [](const Eigen::MatrixXd& A) {
        return std::sqrt(2.0 * (A.squaredNorm() - A.diagonal().squaredNorm()) / 48.0);
    };
    double sum_p = 0.0, sum_pk = 0.0, sq_p = 0.0;
    std::mt19937_64 stream(HUTCHINSON_PROBE_SEED);
    for (int c = 0; c < calls; ++c) {
        double tp = 0.0, tpk = 0.0;
        trace_P_and_PG(P, p.K, tp, tpk, stream);
        sum_p += tp, sum_pk += tpk, sq_p += tp * tp;
    }
    const double mean_p = sum_p / calls, mean_pk = sum_pk / calls;
    EXPECT_NEAR(mean_p, p.P.trace(), 4.0 * spread(p.P) / std::sqrt(calls));
    EXPECT_NEAR(mean_pk, PK.trace(), 4.0 * spread(S) / std::sqrt(calls));
    const double sd_p = std::sqrt(sq_p / calls - mean_p * mean_p);
    EXPECT_NEAR(sd_p, spread(p.P), 0.3 * spread(p.P));
}

// The sampled-pair start, against a reference that draws the same pairs with its
// own Lemire draws: i in {1..n-1}, then j in {0..i-1}, two outputs at least per pair.
std::uint64_t lemire(std::mt19937_64& gen, std::uint64_t range) {
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(gen()) * range;
        const std::uint64_t low = static_cast<std::uint64_t>(m);
        if (low >= (0 - range) % range) return static_cast<std::uint64_t>(m >> 64);
    }
}

// The pairs the start draws for n records, in order.
std::vector<std::pair<Eigen::Index, Eigen::Index>> drawn_pairs(Eigen::Index n) {
    std::mt19937_64 gen(20251123);
    const std::int64_t m = std::min<std::int64_t>(n * (n - 1) / 2, 1000000);
    std::vector<std::pair<Eigen::Index, Eigen::Index>> pairs;
    for (std::int64_t d = 0; d < m; ++d) {
        const auto i = static_cast<Eigen::Index>(1 + lemire(gen, n - 1));
        pairs.emplace_back(i, static_cast<Eigen::Index>(lemire(gen, i)));
    }
    return pairs;
}

RobustHE reference_robust_he(const Eigen::MatrixXd& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const Eigen::Index n = y.size();
    const Eigen::VectorXd r = y - X * X.colPivHouseholderQr().solve(y);
    const double c = K.diagonal().mean(), s = std::abs(c - 1.0) > 1e-8 ? 1.0 / c : 1.0;
    const double vy = r.squaredNorm() / n;
    double sk = 0, sk2 = 0, skrr = 0;
    std::int64_t count = 0;
    for (const auto& [i, j] : drawn_pairs(n)) {
        const double k = s * K(i, j);
        if (std::abs(k) > 0.4) continue;
        ++count, sk += k, sk2 += k * k, skrr += k * r(i) * r(j);
    }
    const double mk = sk / count, vk = sk2 / count - mk * mk;
    double a = (skrr / count - mk * vy) / vk, e = vy - s * c * a;
    if (a < 0) a = 1e-6 * vy;
    if (e < 0) e = 1e-3 * vy;
    double h2 = a / (a + e);
    if (h2 < 0.02 || h2 > 0.98) {
        h2 = h2 < 0.02 ? 0.02 : 0.98;
        const double t = a + e;
        a = h2 * t, e = (1 - h2) * t;
    }
    return {a, e, h2, count};
}

TEST(RobustHe, SampledPairsMatchAnIndependentDrawOfTheSameStream) {
    for (int n : {30, 300, 1500}) {
        remltest::RemlData d = remltest::simulate(n, 2, 1.0, 1.0, 40 + n, 200);
        d.K *= 1.7;  // a mean diagonal away from 1: the start rescales K
        const RobustHE want = reference_robust_he(d.K, d.X, d.y);
        std::ostringstream line;
        const RobustHE got = Robust_HE_init(d.K, d.X, d.y, line);
        EXPECT_EQ(got.pairs, want.pairs) << n;
        EXPECT_NEAR(got.sigma_a2, want.sigma_a2, 1e-9 * std::abs(want.sigma_a2)) << n;
        EXPECT_NEAR(got.sigma_e2, want.sigma_e2, 1e-9 * std::abs(want.sigma_e2)) << n;
        EXPECT_EQ(line.str().rfind("[Robust_HE_init] pairs=" + std::to_string(want.pairs) + "  sa2=", 0), 0u);
        EXPECT_NE(line.str().find("  (K normalized)  (|Kij|<0.400000)\n"), std::string::npos);
        // The same K with its diagonal mean at 1 gives the same start.
        std::ostringstream quiet;
        const RobustHE unit = Robust_HE_init(Eigen::MatrixXd(d.K / d.K.diagonal().mean()), d.X, d.y, quiet);
        EXPECT_NEAR(unit.sigma_a2, got.sigma_a2, 1e-9 * std::abs(got.sigma_a2));
    }
}

TEST(RobustHe, CutOffFallbackAndClamps) {
    std::ostringstream out;
    const Eigen::MatrixXd X = Eigen::MatrixXd::Ones(4, 1);
    const Eigen::VectorXd y = (Eigen::VectorXd(4) << 1.0, -2.0, 0.5, 3.0).finished();
    // The pairs of the last row at exactly 0.4 enter; the others, above the
    // cut-off, do not: the kept draws are the draws of that row.
    Eigen::MatrixXd K = Eigen::MatrixXd::Constant(4, 4, 0.41);
    K.diagonal().setOnes();
    K.row(3).head(3).setConstant(0.4);
    std::int64_t in_row_3 = 0;
    for (const auto& pair : drawn_pairs(4)) in_row_3 += pair.first == 3;
    ASSERT_GT(in_row_3, 0);
    ASSERT_LT(in_row_3, 6);
    EXPECT_EQ(Robust_HE_init(K, X, y, out).pairs, in_row_3);
    // Just above it: no draw is kept, and every pair enters once instead.
    K.row(3).head(3).setConstant(0.4000001);
    EXPECT_EQ(Robust_HE_init(K, X, y, out).pairs, 6);
    // Two records: one pair, no spread of relationships: sigma_a2 from the 0.02 clamp.
    const RobustHE two = Robust_HE_init(Eigen::MatrixXd(K.topLeftCorner(2, 2)), Eigen::MatrixXd(X.topRows(2)),
                                        Eigen::VectorXd(y.head(2)), out);
    EXPECT_EQ(two.pairs, 1);
    EXPECT_DOUBLE_EQ(two.h2, 0.02);
    const double vy = 2.25;  // residuals +-1.5
    EXPECT_DOUBLE_EQ(two.sigma_a2 + two.sigma_e2, vy);
    EXPECT_THROW(Robust_HE_init(Eigen::MatrixXd(K.topLeftCorner(3, 3)), X, y, out), std::runtime_error);
    try {
        Robust_HE_init(K, Eigen::MatrixXd(X.topRows(3)), y, out);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Robust_HE_init: dimension mismatch");
    }
}

}  // namespace

}  // namespace quennix
