// Direct and maternal breeding values of the correlated maternal-genetic model
// and their exact PEV and reliability against Henderson's mixed-model
// equations for the same model, [X Za Zm] with Var([a, m]) = G0 (x) K, solved
// and inverted densely in this test; the checks on sizes and IDs.
#include <gtest/gtest.h>

#include <cmath>

#include "reml_maternal/maternal_genetic_fixture.h"
#include "reml_maternal/maternal_genetic_prediction.h"

namespace quennix {

namespace {

using namespace mg_fixture;
using multi_fixtures::TempLog;

// Solutions and prediction error variances from one dense solve; a and m, like their PEVs, run
// over the animals of K and not over the records.
struct Henderson {
    Eigen::VectorXd b, a, m, pev_a, pev_m;
};

Henderson solve_henderson(const MaternalRecords& d, const MaternalGeneticCovarianceParams& q) {
    const Eigen::Index N = d.K.rows(), p = d.X.cols(), n = d.y.size();
    Eigen::MatrixXd W(n, p + 2 * N);
    // The column order, fixed effects, then direct, then maternal effects, decides which segments
    // of the solution and of the inverse are read below.
    W << d.X, d.Za, d.Zm;
    Eigen::MatrixXd G(2 * N, 2 * N);
    // G is the 2 x 2 covariance matrix of the direct and maternal effects expanded by K. It can be
    // inverted if K is nonsingular and sam^2 < sa2 * sm2; for the first point that is 0.0625 <
    // 0.6.
    G << q.sa2 * d.K, q.sam * d.K, q.sam * d.K, q.sm2 * d.K;
    // The data part is divided by se2 here instead of multiplying G inverse by a variance ratio,
    // so the inverse of C is already on the variance scale and needs no factor se2 afterwards.
    Eigen::MatrixXd C = W.transpose() * W / q.se2;
    // The leading p rows and columns get nothing added, which is what makes those effects fixed.
    C.bottomRightCorner(2 * N, 2 * N) += G.inverse();
    const Eigen::MatrixXd Cinv = C.inverse();
    const Eigen::VectorXd s = Cinv * (W.transpose() * d.y / q.se2);
    Henderson h;
    h.b = s.head(p);
    h.a = s.segment(p, N);
    h.m = s.tail(N);
    // For the random effects, the diagonal of the inverse is the variance of prediction error,
    // Var(a - a_hat), with the estimation of the fixed effects accounted for.
    h.pev_a = Cinv.diagonal().segment(p, N);
    h.pev_m = Cinv.diagonal().tail(N);
    return h;
}

double max_relative_gap(const Eigen::VectorXd& x, const Eigen::VectorXd& ref) {
    // Scaled by the largest reference entry rather than entry by entry, so a breeding value close
    // to zero does not demand a precision of its own. The reference must not be all zero.
    return (x - ref).cwiseAbs().maxCoeff() / ref.cwiseAbs().maxCoeff();
}

TEST(MaternalGeneticPrediction, BreedingValuesAndPevEqualHendersonsEquations) {
    const MaternalRecords d = make_maternal_records(6, 4, 20, 200, 9);
    // The 30 animals are 6 + 4 + 20, but there are just 20 records, so animals without a record
    // are predicted too.
    ASSERT_EQ(d.K.rows(), 30);
    ASSERT_EQ(d.dams[3], "0");  // a record without a dam
    const Eigen::MatrixXd Kd = d.Kd(), Km = d.Km(), Kc = d.Kc();
    // One negative and one positive covariance, so that a sign error in the cross terms cannot go
    // unnoticed.
    for (const MaternalGeneticCovarianceParams& q : {params(1.0, 0.6, -0.25, 1.4), params(0.4, 0.9, 0.3, 0.7)}) {
        const Henderson h = solve_henderson(d, q);
        TempLog t;
        // The component order is fixed: entry 0 holds the direct effects and entry 1 the maternal
        // ones.
        const MultiComponentResult r = predictDenseMaternalGeneticCovarianceEffects(
            d.K, Kd, Km, Kc, d.X, d.y, q, d.record_ids, d.dams, d.animal_ids, t.log);
        ASSERT_EQ(r.component_ebv.size(), 2u);
        EXPECT_LT(max_relative_gap(r.fixed_effects.col(0), h.b), 1e-6);
        EXPECT_LT(max_relative_gap(r.component_ebv[0], h.a), 1e-6);
        EXPECT_LT(max_relative_gap(r.component_ebv[1], h.m), 1e-6);
        EXPECT_LT(max_relative_gap(r.total_ebv, h.a + h.m), 1e-6);

        const RepeatabilityReliabilityStats s = computeDenseMaternalGeneticCovarianceReliabilityExactP(
            d.K, Kd, Km, Kc, d.record_ids, d.dams, d.animal_ids, d.X, q, t.log);
        ASSERT_TRUE(s.ok);
        EXPECT_LT(max_relative_gap(s.pev_genetic, h.pev_a), 1e-8);
        EXPECT_LT(max_relative_gap(s.pev_second, h.pev_m), 1e-8);
        for (Eigen::Index g = 0; g < d.K.rows(); ++g) {
            // The reference variance of an animal is sa2 * K(g, g), not sa2 alone, so an animal
            // whose diagonal differs from 1 is scaled by its own value.
            EXPECT_NEAR(s.rel_genetic[g], 1.0 - h.pev_a[g] / (q.sa2 * d.K(g, g)), 1e-8);
            EXPECT_NEAR(s.rel_second[g], 1.0 - h.pev_m[g] / (q.sm2 * d.K(g, g)), 1e-8);
        }
        // Both calls write to the same log, so one text holds the prediction and the reliability
        // messages. The count of 30 is the number of animals, not of records.
        const std::string log = t.text();
        for (const char* line : {"\n🏃 Predicting direct genetic and maternal-genetic effects (correlated block)...\n",
                                 "✓ Correlated maternal-genetic EBV calculation complete\n",
                                 "🔎 Computing maternal-genetic covariance PEV/Reliability from final exact P-operator...\n",
                                 "   ✓ Reliability calculated for 30 maternal-genetic covariance EBV records.\n"})
            EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST(MaternalGeneticPrediction, SizesAndIdsAreChecked) {
    const MaternalRecords d = make_maternal_records(6, 4, 20, 200, 9);
    const Eigen::MatrixXd Kd = d.Kd(), Km = d.Km(), Kc = d.Kc();
    const MaternalGeneticCovarianceParams q = params(1.0, 0.6, -0.25, 1.4);
    TempLog t;
    const Eigen::MatrixXd short_X = d.X.topRows(19);
    const Eigen::VectorXd short_y = d.y.head(19);
    // Shortens one input at a time, from 20 rows to 19, so that X and y are each shown to be
    // checked.
    for (const auto& [X, y] : {std::make_pair(short_X, d.y), std::make_pair(d.X, short_y)}) {
        try {
            predictDenseMaternalGeneticCovarianceEffects(d.K, Kd, Km, Kc, X, y, q, d.record_ids, d.dams, d.animal_ids,
                                                         t.log);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Maternal-genetic covariance EBV prediction dimension mismatch");
        }
    }
    EXPECT_EQ(t.text().find("Predicting"), std::string::npos);  // refused before anything was done

    std::vector<std::string> ids = d.record_ids;
    // The ID replaces a valid one, so all sizes still match and the call gets past the dimension
    // check to the ID lookup.
    ids[5] = "stranger";
    try {
        predictDenseMaternalGeneticCovarianceEffects(d.K, Kd, Km, Kc, d.X, d.y, q, ids, d.dams, d.animal_ids, t.log);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Phenotype ID not found in kinship IDs: stranger");
    }
    // The same unknown ID is not an exception here: the reliability function reports failure
    // through ok, and its callers have to test that flag.
    EXPECT_FALSE(computeDenseMaternalGeneticCovarianceReliabilityExactP(d.K, Kd, Km, Kc, ids, d.dams, d.animal_ids,
                                                                        d.X, q, t.log)
                     .ok);
    // Sets sa2, sm2 and se2 to zero in turn. With a zero sa2 or sm2 the reliability 1 - PEV /
    // (variance * K(g, g)) has no denominator.
    for (const MaternalGeneticCovarianceParams& zero : {params(0, 0.6, 0, 1), params(1, 0, 0, 1), params(1, 1, 0, 0)})
        EXPECT_FALSE(computeDenseMaternalGeneticCovarianceReliabilityExactP(d.K, Kd, Km, Kc, d.record_ids, d.dams,
                                                                            d.animal_ids, d.X, zero, t.log)
                         .ok);
}

}  // namespace

}  // namespace quennix
