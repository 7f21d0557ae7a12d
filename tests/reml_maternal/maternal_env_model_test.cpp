// The maternal-environment model on records with dams: each record's dam from
// the line the phenotype reader kept, estimates against a profile-REML
// maximiser over the explicit V = sigma_g Z K Z' + sigma_c W W' + sigma_e I,
// breeding values and PEVs against Henderson's equations.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "phenotype/dense_phenotype.h"
#include "reml_maternal/dam_records_fixture.h"
#include "reml_maternal/group_column.h"
#include "reml_maternal/record_kernels.h"
#include "reml_maternal/repeatability_prediction.h"
#include "reml_maternal/repeatability_reliability.h"
#include "reml_multi/exact_reml.h"
#include "reml_multi/multi_fixtures.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

using multi_fixtures::TempLog;
using namespace dam_fixture;
using Ids = std::vector<std::string>;

TEST(DamColumn, EveryRecordKeepsTheDamOfItsOwnLine) {
    testutil::TempDir dir;
    // A header, CRLF line ends, blanks around cells, an animal twice (the first
    // complete line counts), a line without trait, a line of an animal outside
    // the kinship, a short line and an empty dam.
    const std::string text = "ID\ttrait\tdam\r\n"
                             "a1\tNA\tWRONG1\r\n"
                             "a1\t1.5\t d1 \r\n"
                             "x9\t2.0\tWRONG2\r\n"
                             "\r\n"
                             "a2\t2.5\td2\r\n"
                             "a1\t3.0\tWRONG3\r\n"
                             "a3\t4.0\r\n"
                             "a4\t5.0\t0\r\n";
    testutil::write_file(dir.file("p.txt"), text);
    const std::unordered_set<std::string> kinship = {"a1", "a2", "a3", "a4"};
    std::ostringstream out, err;
    std::vector<std::uint64_t> lines;
    const DensePhenotype p = readPhenotype(dir.file("p.txt"), 1, {}, {}, kinship, false, {out, err}, &lines);
    EXPECT_EQ(std::get<3>(p), (Ids{"a1", "a2", "a3", "a4"}));
    EXPECT_EQ(lines, (std::vector<std::uint64_t>{3, 6, 8, 9}));
    EXPECT_EQ(extract_group_ids_for_selected_samples(dir.file("p.txt"), 2, lines, std::get<3>(p)),
              (Ids{"d1", "d2", "", ""}));

    EXPECT_THROW(
        {
            try {
                extract_group_ids_for_selected_samples(dir.file("p.txt"), 3, lines, std::get<3>(p));
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Group column index 4 is out of bounds for phenotype file " +
                                                     dir.file("p.txt"));
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(extract_group_ids_for_selected_samples(dir.file("p.txt"), 2, {3, 40}, {"a1", "a2"}),
                 std::runtime_error);
    EXPECT_THROW(extract_group_ids_for_selected_samples(dir.file("none.txt"), 2, {1}, {"a1"}), std::runtime_error);
}

std::vector<Eigen::MatrixXd> record_kernels(const DamRecords& d) {
    return {buildRecordLevelKinshipFromEffectIdsTyped<double>(d.K, d.record_ids, d.animal_ids),
            buildGroupingKernelTyped<double>(d.dams)};
}

TEST(MaternalEnvModel, EstimatesPredictionAndPevsAgainstIndependentReferences) {
    const DamRecords d = make_dam_records();
    const std::vector<Eigen::MatrixXd> kernels = record_kernels(d);
    const std::vector<Eigen::MatrixXd> exact = d.explicit_kernels();
    EXPECT_EQ(kernels[1], exact[1]);
    EXPECT_EQ(kernels[0], exact[0]);

    TempLog t;
    const MultiComponentREMLResult fit =
        estimateVarianceByREML_Fast(kernels, d.X, d.y, {"G", "MaternalEnv"}, t.log, 50, STEP_GCTA_AI);
    const Eigen::VectorXd best = reference::profile_reml_maximum(exact, d.X, d.y, 50.0);
    EXPECT_LT(((fit.sigma - best).cwiseAbs().array() / best.array()).maxCoeff(), 1e-4)
        << fit.sigma.transpose() << " vs " << best.transpose();

    // Henderson's equations over all N animals: [X Z W], K^-1 se/sg, I se/sc.
    const Eigen::VectorXd& s = fit.sigma;
    const Eigen::Index q = d.X.cols(), N = d.K.rows();
    Eigen::MatrixXd M(d.y.size(), q + 2 * N);
    M << d.X, d.Z, d.W;
    Eigen::MatrixXd C = M.transpose() * M;
    C.block(q, q, N, N) += d.K.inverse() * (s[2] / s[0]);
    C.block(q + N, q + N, N, N).diagonal().array() += s[2] / s[1];
    const Eigen::MatrixXd Cinv = C.inverse();
    const Eigen::VectorXd sol = Cinv * (M.transpose() * d.y);

    const RecordGlsSolution gls = solve_record_gls(kernels, s, d.X, d.y);
    const MultiComponentResult r = predict_two_effects(d.K, d.animal_ids, d.record_ids, d.dams, gls, s, t.log);
    const auto close = [](const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
        return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
    };
    EXPECT_LT(close(r.component_ebv[0], sol.segment(q, N)), 1e-8);
    EXPECT_LT(close(r.component_ebv[1], sol.tail(N)), 1e-8);
    EXPECT_LT(close(gls.b, sol.head(q)), 1e-8);

    const RepeatabilityReliabilityStats rel = computeDenseRepeatabilityReliabilityExactP(
        d.K, d.record_ids, d.dams, d.animal_ids, d.X, s[0], s[1], s[2], t.log, "maternal environment",
        "maternal-environment");
    ASSERT_TRUE(rel.ok);
    for (Eigen::Index a = 0; a < N; ++a) {
        const double pev_g = s[2] * Cinv(q + a, q + a), pev_c = s[2] * Cinv(q + N + a, q + N + a);
        EXPECT_NEAR(rel.pev_genetic[a], pev_g, 1e-8 * pev_g) << a;
        EXPECT_NEAR(rel.pev_second[a], pev_c, 1e-8 * pev_c) << a;
        EXPECT_NEAR(rel.rel_second[a], std::clamp(1.0 - pev_c / s[1], 0.0, 1.0), 1e-8) << a;
    }
    // Animals that are nobody's dam: no maternal-environment information.
    EXPECT_EQ(rel.pev_second[N - 1], s[1]);
    EXPECT_EQ(r.component_ebv[1][N - 1], 0.0);
}

}  // namespace

}  // namespace quennix
