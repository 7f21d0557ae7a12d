// What a solved single-trait MME reports beside the breeding values: prediction
// error variances and reliabilities from the diagonal of C^-1, and the ".beta" and
// ".anova" files, each checked against a dense inverse of the textbook C.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/output_file.h"
#include "core/run_log.h"
#include "mme/beta_anova.h"
#include "mme/mme_uni_model.h"
#include "mme/unit_solves.h"
#include "mme_fixture.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::read_lines;
using testutil::TempDir;

// C = [X'X X'Z; Z'X Z'Z] / se2 + diag(0, Ainv / sa2), written out densely.
Eigen::MatrixXd dense_C(const testmme::Model& m, double sa2, double se2) {
    const Eigen::Index p = m.X.cols(), N = m.Z.cols();
    Eigen::MatrixXd W(m.X.rows(), p + N);
    W << m.X, m.Z;
    Eigen::MatrixXd C = W.transpose() * W / se2;
    C.bottomRightCorner(N, N) += Eigen::MatrixXd(m.Ainv) / sa2;
    return C;
}

// The reliabilities with the lines they logged.
ReliabilityStats logged_reliability(CSolver& C, int start, int count, double sigma2, std::vector<std::string>& lines) {
    TempDir dir;
    const std::string path = dir.file("rel.log");
    ReliabilityStats stats;
    {
        Logger log(path);
        stats = computeMMEUnivariateReliability(C, start, count, sigma2, log);
    }
    lines = read_lines(path);
    return stats;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) out.push_back(f);
    return out;
}

TEST(MMEReliability, PevIsTheDiagonalOfTheDenseInverseOfCOnBothBackends) {
    // 150 animals: blocks of 64, 64 and 22 columns, behind four fixed effects.
    const testmme::Model m = testmme::make_model(150, 20, 7);
    const double sa2 = 0.6, se2 = 1.1;
    const Eigen::MatrixXd Cinv = dense_C(m, sa2, se2).inverse();
    const int p = m.pack.p, N = m.pack.N;
    TempDir dir;
    Logger log(dir.file("rel.log"));
    // PCG with the factor budget (one Cholesky of the assembled C) and without (block PCG).
    struct Case {
        MMESolverBackend backend;
        std::int64_t budget;
    };
    for (const Case c : {Case{MME_BACKEND_LDLT, 0}, Case{MME_BACKEND_PCG, MME_FACTOR_BUDGET_BYTES},
                         Case{MME_BACKEND_PCG, 0}}) {
        const MMESolverBackend backend = c.backend;
        CSolver C;
        C.backend = backend;
        C.use_float32 = 1;
        C.pcg_tol = 1e-10;
        C.pcg_maxit = 5000;
        C.factor_budget_bytes = c.budget;
        ASSERT_TRUE(build_C_and_factorize_uni(m.Ainv, m.pack, Params1{sa2, se2, true}, C, false));
        const ReliabilityStats stats = computeMMEUnivariateReliability(C, p, N, sa2, log);
        ASSERT_TRUE(stats.valid);
        ASSERT_EQ(stats.pev.size(), N);
        // The block PCG's products run in float32.
        const double tol = backend == MME_BACKEND_LDLT || c.budget > 0 ? 1e-10 : 1e-6;
        for (int i = 0; i < N; ++i) {
            const double pev = Cinv(p + i, p + i);
            EXPECT_NEAR(stats.pev(i), pev, tol * sa2) << "backend " << backend << " animal " << i;
            EXPECT_NEAR(stats.reliability(i), 1.0 - pev / sa2, tol) << i;
        }
        // The animal block must be the trailing one; a non-positive variance is no request.
        EXPECT_FALSE(computeMMEUnivariateReliability(C, p, N - 1, sa2, log).valid);
        EXPECT_FALSE(computeMMEUnivariateReliability(C, p, N, 0.0, log).valid);
    }
}

TEST(MMEReliability, LdltTakesTheSelectedInverseWithTheUnitColumnNumbers) {
    const testmme::Model m = testmme::make_model(200, 25, 19);
    const double sa2 = 0.8, se2 = 1.3;
    const int p = m.pack.p, N = m.pack.N;
    CSolver C;
    ASSERT_TRUE(build_C_and_factorize_uni(m.Ainv, m.pack, Params1{sa2, se2, true}, C, false));
    std::vector<std::string> lines;
    const ReliabilityStats stats = logged_reliability(C, p, N, sa2, lines);
    ASSERT_TRUE(stats.valid);
    Eigen::MatrixXd X;
    ASSERT_TRUE(solve_unit_block(C, p + N, p, N, X));
    for (int i = 0; i < N; ++i) {
        const double pev = X(p + i, i);
        EXPECT_NEAR(stats.pev(i), pev, 1e-10 * pev) << i;
        EXPECT_NEAR(stats.reliability(i), 1.0 - pev / sa2, 1e-10) << i;
    }
    int route_lines = 0;
    for (const std::string& line : lines)
        route_lines += line.find("Route: selected inverse of the sparse Cholesky factor") != std::string::npos;
    EXPECT_EQ(route_lines, 1);
}

TEST(MMEReliability, DiagonalEntriesThatAreNotFinitePositiveGiveNaNWithOneWarning) {
    // Pivots 1e-320 factor, but their inverse overflows.
    SpMat D(70, 70);
    for (int i = 0; i < 70; ++i) D.insert(i, i) = (i == 5 || i == 40) ? 1e-320 : 2.0;
    D.makeCompressed();
    CSolver C;
    ASSERT_TRUE(C.factorize(D));
    std::vector<std::string> lines;
    const ReliabilityStats stats = logged_reliability(C, 0, 70, 1.5, lines);
    ASSERT_TRUE(stats.valid);
    for (int i : {5, 40}) {
        EXPECT_TRUE(std::isnan(stats.pev(i)));
        EXPECT_TRUE(std::isnan(stats.reliability(i)));
    }
    EXPECT_NEAR(stats.pev(0), 0.5, 1e-15);
    int warnings = 0;
    for (const std::string& line : lines)
        if (line.find("⚠️") != std::string::npos) {
            ++warnings;
            EXPECT_NE(line.find(" 2 EBV records"), std::string::npos) << line;
        }
    EXPECT_EQ(warnings, 1);
}

TEST(MMEReliability, AnIndefiniteCIsRefusedAndAPevAboveTheVarianceIsNoReliability) {
    // An indefinite C (as a broken set-up could leave) has no Cholesky factor:
    // the factorisation refuses it, so no reliability is computed from it.
    Eigen::VectorXd d(70);
    for (int i = 0; i < 70; ++i) d(i) = 2.0 + 0.01 * i;
    d(65) = 0.5;  // PEV 2 above the variance: reliability 0
    auto diagonal = [](const Eigen::VectorXd& v) {
        SpMat M(v.size(), v.size());
        for (Eigen::Index i = 0; i < v.size(); ++i) M.insert(i, i) = v(i);
        M.makeCompressed();
        return M;
    };
    CSolver C;
    Eigen::VectorXd indefinite = d;
    indefinite(3) = -1.0;
    EXPECT_FALSE(C.factorize(diagonal(indefinite)));
    EXPECT_FALSE(C.ok);
    ASSERT_TRUE(C.factorize(diagonal(d)));
    std::vector<std::string> lines;
    const ReliabilityStats stats = logged_reliability(C, 0, 70, 1.5, lines);
    ASSERT_TRUE(stats.valid);
    EXPECT_EQ(stats.reliability(65), 0.0);
    EXPECT_NEAR(stats.reliability(0), 1.0 - 0.5 / 1.5, 1e-14);
    EXPECT_NEAR(stats.pev(3), 1.0 / d(3), 1e-14);
}

TEST(MMEFixedEffects, BetaAndAnovaFilesEqualTheDenseInverseOfC) {
    const testmme::Model m = testmme::make_model(80, 12, 3);
    const double sa2 = 0.7, se2 = 1.2;
    const int p = m.pack.p, N = m.pack.N;
    const Eigen::MatrixXd C_dense = dense_C(m, sa2, se2);
    const Eigen::MatrixXd Cinv = C_dense.inverse();
    // The GLS estimates from the dense equations.
    Eigen::MatrixXd W(m.X.rows(), p + N);
    W << m.X, m.Z;
    const Eigen::VectorXd sol = C_dense.ldlt().solve(W.transpose() * m.pack.y / se2);
    const Eigen::VectorXd beta = sol.head(p);
    CSolver C;
    ASSERT_TRUE(build_C_and_factorize_uni(m.Ainv, m.pack, Params1{sa2, se2, true}, C, false));
    // Wald statistic of a block of coefficients: b' V^-1 b, V the block of C^-1.
    const auto wald = [&](std::vector<int> at) {
        Eigen::VectorXd b(at.size());
        Eigen::MatrixXd V(at.size(), at.size());
        for (std::size_t r = 0; r < at.size(); ++r) {
            b(r) = beta(at[r]);
            for (std::size_t c = 0; c < at.size(); ++c) V(r, c) = Cinv(at[r], at[c]);
        }
        return b.dot(V.inverse() * b);
    };
    const double W_herd = wald({1, 2}), W_weight = wald({3});

    struct Case {
        const char* name;
        double sigma2e;
        int df_res;
        int m;                // order handed to the writer
        bool from_inverse;    // the selected inverse of C's factor handed over too
    };
    const Case cases[] = {{"wald", se2, -1, p + N, false},
                          {"ftable", se2, m.pack.nobs - p, p + N, false},
                          {"wrongm", se2, -1, p + N + 1, false},
                          {"selected", se2, -1, p + N, true}};
    TempDir dir;
    SelectedInverse Z;
    Logger log(dir.file("z.log"));
    ASSERT_EQ(selected_inverse_of_C(C, p + N, Z, log), SelectedInverseOutcome::OK);
    for (const Case& c : cases) {
        const std::string prefix = dir.file(c.name);
        OutputSet files;
        std::ostringstream console;
        const bool anova = write_beta_and_anova_from_solver(files, prefix, m.pack.beta_names, beta, C, p, c.m,
                                                            c.sigma2e, c.df_res, console, log, 1.0,
                                                            c.from_inverse ? &Z : nullptr);
        files.commit();
        EXPECT_TRUE(anova);
        const std::vector<std::string> rows = read_lines(prefix + ".beta");
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(p + 1)) << c.name;
        EXPECT_EQ(rows[0], "Name\tEstimate\tSE\tz\tPr(>|z|)");
        for (int j = 0; j < p; ++j) {
            const std::vector<std::string> f = fields(rows[j + 1]);
            ASSERT_EQ(f.size(), 5u);
            EXPECT_EQ(f[0], m.pack.beta_names[j]);
            EXPECT_NEAR(std::stod(f[1]), beta(j), 1e-5 * std::abs(beta(j)));
            if (std::string(c.name) == "wrongm") {
                EXPECT_EQ(f[2], "NA") << rows[j + 1];  // every unit solve refused
                EXPECT_EQ(f[4], "NA");
                continue;
            }
            const double se = std::sqrt(Cinv(j, j)), z = beta(j) / se;
            EXPECT_NEAR(std::stod(f[2]), se, 1e-5 * se);
            EXPECT_NEAR(std::stod(f[3]), z, 1e-5 * std::abs(z));
            // Two-sided normal tail as the chi-square (1 df) tail of z^2, by the
            // incomplete gamma function rather than erfc.
            const double pvalue = regularized_upper_gamma(0.5, 0.5 * z * z);
            EXPECT_NEAR(std::stod(f[4]), pvalue, 1e-5 * pvalue) << rows[j + 1];
        }
        const std::vector<std::string> table = read_lines(prefix + ".anova");
        if (c.df_res < 0 && c.m == p + N) {
            ASSERT_EQ(table.size(), 3u);
            EXPECT_EQ(table[0], "Factors\tDf\tWaldChiSq\tPr(>ChiSq)");
            const std::vector<std::string> herd = fields(table[1]), weight = fields(table[2]);
            EXPECT_EQ(herd[0], "herd");
            EXPECT_EQ(herd[1], "2");
            EXPECT_NEAR(std::stod(herd[2]), W_herd, 1e-5 * W_herd);
            // Chi-square tails in closed form: 2 df exp(-W/2), 1 df erfc(sqrt(W/2)).
            EXPECT_NEAR(std::stod(herd[3]), std::exp(-W_herd / 2), 1e-5 * std::exp(-W_herd / 2));
            EXPECT_EQ(weight[0], "weight");
            EXPECT_NEAR(std::stod(weight[2]), W_weight, 1e-5 * W_weight);
            const double p1 = std::erfc(std::sqrt(W_weight / 2));
            EXPECT_NEAR(std::stod(weight[3]), p1, 1e-5 * p1 + 1e-300);
        } else if (std::string(c.name) == "ftable") {
            ASSERT_EQ(table.size(), 4u);
            EXPECT_EQ(table[0], "Factor\tDf\tSumSq\tMeanSq\tF\tPr_F");
            EXPECT_NEAR(std::stod(fields(table[1])[4]), W_herd / 2, 1e-4);
            EXPECT_NEAR(std::stod(fields(table[2])[4]), W_weight, 1e-4);
            EXPECT_EQ(fields(table[3])[0], "e");
            EXPECT_EQ(fields(table[3])[1], std::to_string(m.pack.nobs - p));
        } else {
            ASSERT_EQ(table.size(), 3u);
            EXPECT_EQ(table[1], "herd\t2\tNA\tNA");
            EXPECT_EQ(table[2], "weight\t1\tNA\tNA");
        }
    }

    // No fixed effect: the header alone and no ".anova".
    const std::string none = dir.file("none");
    OutputSet files;
    std::ostringstream console;
    EXPECT_FALSE(write_beta_and_anova_from_solver(files, none, {}, Eigen::VectorXd(), C, 0, p + N, se2, 5, console, log));
    files.commit();
    EXPECT_EQ(read_lines(none + ".beta"), std::vector<std::string>{"Name\tEstimate\tSE\tz\tPr(>|z|)"});
    EXPECT_FALSE(std::filesystem::exists(none + ".anova"));
}

TEST(MMEFixedEffects, AFactorBlockOffTheFactorsPatternIsSolvedForInstead) {
    // C diagonal: its factor holds no (herd_1, herd_2) entry, so the herd
    // block is not in the selected inverse and its columns are solved. With
    // V = diag(1 / c_j), W = sum b_j^2 c_j; the SEs are 1 / sqrt(c_j).
    const Eigen::Vector4d c(2.0, 4.0, 0.5, 8.0), b(1.0, 0.6, -0.3, 0.0);
    SpMat M(4, 4);
    for (int i = 0; i < 4; ++i) M.insert(i, i) = c(i);
    M.makeCompressed();
    CSolver C;
    ASSERT_TRUE(C.factorize(M));
    TempDir dir;
    SelectedInverse Z;
    Logger log(dir.file("z.log"));
    ASSERT_EQ(selected_inverse_of_C(C, 4, Z, log), SelectedInverseOutcome::OK);
    double off = 0.0;
    ASSERT_FALSE(Z.entry(1, 2, &off));
    OutputSet files;
    std::ostringstream console;
    ASSERT_TRUE(write_beta_and_anova_from_solver(files, dir.file("d"), {"Intercept", "herd_1", "herd_2", "mu"},
                                                 Eigen::VectorXd(b.head(4)), C, 4, 4, -1.0, -1, console, log, 1.0, &Z));
    files.commit();
    const std::vector<std::string> rows = read_lines(dir.file("d.beta"));
    ASSERT_EQ(rows.size(), 5u);
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(std::stod(fields(rows[j + 1])[2]), 1.0 / std::sqrt(c(j)), 1e-5 / std::sqrt(c(j)));
    const std::vector<std::string> table = read_lines(dir.file("d.anova"));
    ASSERT_EQ(table.size(), 2u);
    const std::vector<std::string> herd = fields(table[1]);
    EXPECT_EQ(herd[0], "herd");
    const double W = b(1) * b(1) * c(1) + b(2) * b(2) * c(2);
    EXPECT_NEAR(std::stod(herd[2]), W, 1e-5 * W);
}

TEST(MMEFixedEffects, LargeZKeepsATinyPositivePValue) {
    // A coefficient ten standard errors away: 1 - Phi in double precision would be 0.
    SpMat M(1, 1);
    M.insert(0, 0) = 1.0;
    M.makeCompressed();
    CSolver C;
    ASSERT_TRUE(C.factorize(M));
    TempDir dir;
    OutputSet files;
    std::ostringstream console;
    Logger log(dir.file("z.log"));
    write_beta_and_anova_from_solver(files, dir.file("z"), {"Intercept"}, Eigen::VectorXd::Constant(1, 10.0), C, 1, 1,
                                     1.0, 3, console, log);
    files.commit();
    const std::vector<std::string> f = fields(read_lines(dir.file("z.beta"))[1]);
    EXPECT_NEAR(std::stod(f[4]), 1.5239706e-23, 1e-28);
}

}  // namespace
}  // namespace quennix
