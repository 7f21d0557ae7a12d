// The repeatability model on simulated repeated records: estimates against an
// independent profile-REML maximiser over the explicit V, breeding values and
// fixed effects against Henderson's mixed-model equations, and the
// metamorphic checks (units of the trait, order of the records).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "reml_maternal/record_kernels.h"
#include "reml_maternal/repeatability_prediction.h"
#include "reml_maternal/repeatability_reliability.h"
#include "reml_maternal/repeated_records_fixture.h"
#include "reml_multi/exact_reml.h"
#include "reml_reference.h"

namespace quennix {

namespace {

using namespace repeated_fixture;
using multi_fixtures::TempLog;

std::vector<Eigen::MatrixXd> record_kernels(const RepeatedRecords& d) {
    return {buildRecordLevelKinshipFromEffectIdsTyped<double>(d.K, d.record_ids, d.animal_ids),
            buildGroupingKernelTyped<double>(d.record_ids)};
}

MultiComponentREMLResult fit(const RepeatedRecords& d, StepMethod rule = STEP_DEFAULT) {
    TempLog t;
    return estimateVarianceByREML_Fast(record_kernels(d), d.X, d.y, {"G", "PermanentEnv"}, t.log, 50, rule);
}

double max_relative(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    return ((a - b).cwiseAbs().array() / b.cwiseAbs().array()).maxCoeff();
}

// Henderson's equations with explicit Z and K^-1 over all N animals:
// [X'X X'Z X'Z; Z'X Z'Z + K^-1 se/sg Z'Z; Z'X Z'Z Z'Z + I se/sp] [b; g; p] = [X'y; Z'y; Z'y].
struct MmeSolution {
    Eigen::VectorXd b, g, p;
};
MmeSolution henderson(const RepeatedRecords& d, const Eigen::VectorXd& sigma) {
    const Eigen::Index q = d.X.cols(), N = d.K.rows();
    Eigen::MatrixXd W(d.y.size(), q + 2 * N);
    W << d.X, d.Z, d.Z;
    Eigen::MatrixXd C = W.transpose() * W;
    C.block(q, q, N, N) += d.K.inverse() * (sigma[2] / sigma[0]);
    C.block(q + N, q + N, N, N) += Eigen::MatrixXd::Identity(N, N) * (sigma[2] / sigma[1]);
    const Eigen::VectorXd s = C.fullPivLu().solve(W.transpose() * d.y);
    return {s.head(q), s.segment(q, N), s.tail(N)};
}

TEST(RepeatabilityModel, EstimatesEqualAnIndependentProfileMaximum) {
    const RepeatedRecords d = make_repeated_records();
    const Eigen::VectorXd best = reference::profile_reml_maximum(d.explicit_kernels(), d.X, d.y, 50.0);
    // The damped AI update stops on the step size and reaches the maximum; the
    // dogleg and line-search controllers stop once logL changes by less than
    // 1e-6 of |logL| (here about 1e-4), a few 1e-4 short of it.
    struct Case {
        StepMethod rule;
        double tolerance;
    };
    for (const Case c : {Case{STEP_GCTA_AI, 1e-4}, Case{STEP_DEFAULT, 2e-3}, Case{STEP_LINE_SEARCH, 2e-3}}) {
        const MultiComponentREMLResult r = fit(d, c.rule);
        EXPECT_TRUE(r.converged);
        EXPECT_LT(max_relative(r.sigma, best), c.tolerance) << r.sigma.transpose() << " vs " << best.transpose();
        EXPECT_NEAR(r.total_h2, (r.sigma[0] + r.sigma[1]) / r.sigma.sum(), 1e-14);
    }
}

TEST(RepeatabilityModel, PredictionAndFixedEffectsEqualHendersonsEquations) {
    const RepeatedRecords d = make_repeated_records();
    const Eigen::VectorXd sigma = fit(d).sigma;
    const RecordGlsSolution gls = solve_record_gls(record_kernels(d), sigma, d.X, d.y);
    TempLog t;
    const MultiComponentResult r = predict_repeatability_effects(d.K, d.animal_ids, d.record_ids, gls, sigma, t.log);
    const MmeSolution mme = henderson(d, sigma);
    const auto scale = [](const Eigen::VectorXd& v) { return v.cwiseAbs().maxCoeff(); };
    EXPECT_LT((r.component_ebv[0] - mme.g).cwiseAbs().maxCoeff(), 1e-8 * scale(mme.g));
    EXPECT_LT((r.component_ebv[1] - mme.p).cwiseAbs().maxCoeff(), 1e-8 * scale(mme.p));
    EXPECT_LT((r.total_ebv - mme.g - mme.p).cwiseAbs().maxCoeff(), 1e-8 * scale(mme.g + mme.p));
    EXPECT_LT((gls.b - mme.b).cwiseAbs().maxCoeff(), 1e-8 * scale(mme.b));
    // Animals without a record: no permanent environment, genetic value through K only.
    EXPECT_EQ(r.component_ebv[1].tail(10), Eigen::VectorXd::Zero(10));

    // SEs of the fixed effects: sqrt(diag((X'V^-1X)^-1)) by an explicit inverse,
    // not scaled again by the residual variance, which the ANOVA carries.
    const Eigen::MatrixXd Vinv = reference::dense_V(d.explicit_kernels(), sigma).inverse();
    const Eigen::VectorXd se = (d.X.transpose() * Vinv * d.X).inverse().diagonal().cwiseSqrt();
    const Result fixed = fixed_effect_result(gls, sigma[2]);
    EXPECT_LT(max_relative(fixed.se_beta, se), 1e-8);
    EXPECT_EQ(fixed.sigma_e2, sigma[2]);
}

TEST(RepeatabilityModel, UnitsOfTheTraitAndOrderOfTheRecordsChangeNothing) {
    const RepeatedRecords d = make_repeated_records();
    const MultiComponentREMLResult base = fit(d);
    for (const double unit : {1e4, 1e-4}) {
        RepeatedRecords scaled = d;
        scaled.y *= unit;
        const MultiComponentREMLResult r = fit(scaled);
        EXPECT_LT(max_relative(r.h2, base.h2), 1e-6) << unit;
        EXPECT_LT(max_relative(r.sigma / (unit * unit), base.sigma), 1e-6) << unit;
    }

    // The records reversed and rotated: same estimates, same predictions per animal.
    std::vector<std::size_t> order(d.record_ids.size());
    std::iota(order.begin(), order.end(), 0);
    std::reverse(order.begin(), order.end());
    std::rotate(order.begin(), order.begin() + 17, order.end());
    RepeatedRecords permuted = d;
    for (std::size_t j = 0; j < order.size(); ++j) {
        const auto to = static_cast<Eigen::Index>(j), from = static_cast<Eigen::Index>(order[j]);
        permuted.record_ids[j] = d.record_ids[order[j]];
        permuted.X.row(to) = d.X.row(from);
        permuted.y[to] = d.y[from];
        permuted.Z.row(to) = d.Z.row(from);
    }
    const MultiComponentREMLResult r = fit(permuted);
    EXPECT_LT(max_relative(r.sigma, base.sigma), 1e-6);
    TempLog t;
    const auto predict = [&](const RepeatedRecords& data, const Eigen::VectorXd& sigma) {
        return predict_repeatability_effects(data.K, data.animal_ids, data.record_ids,
                                             solve_record_gls(record_kernels(data), sigma, data.X, data.y), sigma,
                                             t.log);
    };
    const MultiComponentResult a = predict(d, base.sigma), b = predict(permuted, base.sigma);
    EXPECT_LT((a.total_ebv - b.total_ebv).cwiseAbs().maxCoeff(), 1e-10 * a.total_ebv.cwiseAbs().maxCoeff());
}

TEST(RepeatabilityModel, OneRecordPerAnimalStillFitsThreeComponents) {
    const RepeatedRecords d = make_repeated_records(true);
    const MultiComponentREMLResult r = fit(d);
    ASSERT_EQ(r.sigma.size(), 3);
    EXPECT_TRUE(r.sigma.allFinite());
    // G is the identity here: the permanent environment cannot be told from the
    // residual, and the likelihood depends on their sum alone.
    EXPECT_EQ(buildGroupingKernelTyped<double>(d.record_ids), Eigen::MatrixXd::Identity(100, 100));
    const reference::RemlOptimum best = reference::profile_reml_optimum(d.Z * d.K * d.Z.transpose(), d.X, d.y, 200);
    // A flat likelihood: the fit reaches the one-kernel optimum's likelihood.
    const double at_best =
        reference::dense_reml(d.explicit_kernels(), d.X, d.y, Eigen::Vector3d(best.sigma_a2, 0.0, best.sigma_e2)).logL;
    EXPECT_NEAR(reference::dense_reml(d.explicit_kernels(), d.X, d.y, r.sigma).logL, at_best, 1e-3);
    EXPECT_NEAR(r.sigma[1] + r.sigma[2], best.sigma_e2, 0.05 * best.sigma_e2);
}

TEST(RepeatabilityModel, PredictionRefusesRecordsOutsideTheKinship) {
    const RepeatedRecords d = make_repeated_records();
    const Eigen::VectorXd sigma = Eigen::Vector3d(1.0, 0.5, 1.0);
    RecordGlsSolution gls = solve_record_gls(record_kernels(d), sigma, d.X, d.y);
    std::vector<std::string> ids = d.record_ids;
    ids[3] = "stranger";
    TempLog t;
    EXPECT_THROW(predict_repeatability_effects(d.K, d.animal_ids, ids, gls, sigma, t.log), std::runtime_error);
    EXPECT_THROW(solve_record_gls(record_kernels(d), Eigen::Vector2d(1.0, 1.0), d.X, d.y), std::runtime_error);
}

}  // namespace

}  // namespace quennix

namespace quennix {

namespace {

using namespace repeated_fixture;
using multi_fixtures::TempLog;

// PEVs from the inverse of Henderson's coefficient matrix: sigma_e times its
// diagonal blocks of g and p.
TEST(RepeatabilityReliability, PevsEqualTheInverseOfHendersonsCoefficientMatrix) {
    const RepeatedRecords d = make_repeated_records();
    const double sg = 1.1, sp = 0.55, se = 1.3;
    const Eigen::Index q = d.X.cols(), N = d.K.rows();
    Eigen::MatrixXd W(d.y.size(), q + 2 * N);
    W << d.X, d.Z, d.Z;
    Eigen::MatrixXd C = W.transpose() * W;
    C.block(q, q, N, N) += d.K.inverse() * (se / sg);
    C.block(q + N, q + N, N, N).diagonal().array() += se / sp;
    const Eigen::VectorXd pev = se * C.inverse().diagonal();

    TempLog t;
    const RepeatabilityReliabilityStats r =
        computeDenseRepeatabilityReliabilityExactP(d.K, d.record_ids, d.animal_ids, d.X, sg, sp, se, t.log);
    ASSERT_TRUE(r.ok);
    for (Eigen::Index a = 0; a < N; ++a) {
        EXPECT_NEAR(r.pev_genetic[a], pev[q + a], 1e-8 * pev[q + a]) << a;
        EXPECT_NEAR(r.pev_second[a], pev[q + N + a], 1e-8 * pev[q + N + a]) << a;
        // 1 - PEV / sigma against the component itself (not sigma K_aa), within [0, 1].
        EXPECT_NEAR(r.rel_genetic[a], std::clamp(1.0 - pev[q + a] / sg, 0.0, 1.0), 1e-8) << a;
        EXPECT_NEAR(r.rel_second[a], std::clamp(1.0 - pev[q + N + a] / sp, 0.0, 1.0), 1e-8) << a;
    }
    // Animals without a record: no information on their permanent environment.
    EXPECT_EQ(r.pev_second.tail(10), Eigen::VectorXd::Constant(10, sp));
    EXPECT_EQ(r.rel_second.tail(10), Eigen::VectorXd::Zero(10));
    const std::string log = t.text();
    EXPECT_NE(log.find("🔎 Computing repeatability PEV/Reliability from final exact P-operator...\n"), std::string::npos);
    EXPECT_NE(log.find("   Exact PEV blocks: 110 animals per solve block.\n"), std::string::npos);
    EXPECT_NE(log.find("   ✓ Reliability calculated for 110 repeatability records (genetic + permanent environment).\n"),
              std::string::npos);
}

TEST(RepeatabilityReliability, RefusalsAndTheBlockRule) {
    const RepeatedRecords d = make_repeated_records();
    struct Case {
        double sp;
        std::vector<std::string> ids;
        std::string log;  // "" : refused without a line
    };
    std::vector<std::string> trailing = d.record_ids;
    trailing[2] += " ";  // record IDs match exactly
    const std::vector<Case> cases = {
        {0.0, d.record_ids, ""},
        {0.5, trailing, "   ⚠️  Reliability skipped: phenotype ID not found in kinship IDs: " + trailing[2] + "\n"},
    };
    for (const Case& c : cases) {
        TempLog t;
        const RepeatabilityReliabilityStats r =
            computeDenseRepeatabilityReliabilityExactP(d.K, c.ids, d.animal_ids, d.X, 1.0, c.sp, 1.0, t.log);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.pev_genetic.size(), 0);
        if (c.log.empty()) EXPECT_EQ(t.text(), "");
        else EXPECT_NE(t.text().find(c.log), std::string::npos) << t.text();
    }
    // A second effect with a missing or unknown label: a note, or a refusal naming it.
    std::vector<std::string> dams(d.record_ids.size(), "cow501");
    dams[0] = " NA ";
    dams[1] = "0";
    {
        TempLog t;
        EXPECT_TRUE(computeDenseRepeatabilityReliabilityExactP(d.K, d.record_ids, dams, d.animal_ids, d.X, 1.0, 0.5,
                                                               1.0, t.log, "maternal environment", "maternal-environment")
                        .ok);
        EXPECT_NE(t.text().find("   ℹ️  2 records have missing/unknown maternal environment IDs; their second "
                                "random-effect incidence is treated as zero.\n"),
                  std::string::npos);
    }
    dams[2] = " nobody ";
    TempLog t;
    EXPECT_FALSE(computeDenseRepeatabilityReliabilityExactP(d.K, d.record_ids, dams, d.animal_ids, d.X, 1.0, 0.5, 1.0,
                                                            t.log, "maternal environment", "maternal-environment")
                     .ok);
    EXPECT_NE(t.text().find("   ⚠️  Reliability skipped: maternal environment ID not found in kinship IDs: nobody\n"),
              std::string::npos);

    struct Block {
        Eigen::Index n, N, expected;
    };
    for (const Block& b : {Block{1000, 5000, 256}, Block{1000, 100, 100}, Block{50000, 5000, 83},
                           Block{300000, 5000, 16}, Block{0, 40, 40}})
        EXPECT_EQ(dense_reliability_block_size(b.n, b.N), b.expected) << b.n;
}

}  // namespace

}  // namespace quennix
