// `quennix --reml --MME` end to end on a 60-animal pedigree: the files of the full
// route with each backend and trace mode, the estimates at a stationary point of
// the dense REML likelihood, breeding values equal to the dense BLUP there, and
// the refusals of inputs that cannot be used.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/mme_single_trait.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "mme/mme_fixture.h"
#include "pedigree/sparse_inverse_files.h"
#include "phenotype/mme_loader.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::read_lines;
using testutil::run_quennix;
using testutil::TempDir;

// Pedigree and phenotype files of a simulated herd; the inverse is written by the
// program's own pedigree route.
struct Files {
    TempDir dir;
    std::string ainv, phe;
    int n_animals = 60;
    Files() {
        testmme::FixtureDraws draws(5);
        std::ostringstream ped, phe_text;
        ped << "animal\tsire\tdam\n";
        phe_text << "ID\ttrait\therd\tweight\n";
        // Breeding values passed down the pedigree: half of each parent's plus
        // Mendelian sampling (variance 3 in the founders), residual variance 1.
        std::vector<double> bv(n_animals);
        for (int i = 0; i < n_animals; ++i) {
            const std::string id = "an" + std::to_string(i + 1);
            std::string sire = "0", dam = "0";
            bv[i] = std::sqrt(3.0) * draws.normal();
            if (i >= 10) {
                const int s = draws.below(i / 2) * 2, d = 1 + draws.below(i / 2) * 2;
                sire = "an" + std::to_string(s + 1);
                dam = "an" + std::to_string(d + 1);
                bv[i] = 0.5 * (bv[s] + bv[d]) + std::sqrt(1.5) * draws.normal();
            }
            ped << id << "\t" << sire << "\t" << dam << "\n";
            if (i % 6 == 5) continue;  // animals without records
            const int herd = draws.below(3);
            const double weight = 3.0 + draws.normal();
            const double y = 20.0 + 1.5 * herd + 0.8 * weight + bv[i] + draws.normal();
            phe_text << id << "\t" << detail::general_text(y, 12) << "\tH" << herd << "\t"
                     << detail::general_text(weight, 12) << "\n";
        }
        phe_text << "stranger\t1.0\tH1\t2.0\n" << "an3\tNA\tH1\t2.0\n";
        testutil::write_file(dir.file("ped.txt"), ped.str());
        phe = dir.file("phe.txt");
        testutil::write_file(phe, phe_text.str());
        ainv = dir.file("ainv");
        const auto r = run_quennix({"--kinship", "--pedigree", dir.file("ped.txt"), "--Ainv", "--out", ainv});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    testutil::RunResult reml(const std::string& out, const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--reml", "--MME", "--kin-file", ainv, "--phefile", phe, "--phe-pos", "2",
                                         "--covar-pos", "3", "--qcovar-pos", "4", "--predict", "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quennix(args);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

// "Genetic" and "Residual" variances from the result table.
std::pair<double, double> estimates(const std::string& path) {
    double sa2 = NAN, se2 = NAN;
    for (const std::string& line : read_lines(path)) {
        std::istringstream in(line);
        std::string name;
        double value;
        if (!(in >> name >> value)) continue;
        if (name == "Genetic") sa2 = value;
        if (name == "Residual") se2 = value;
    }
    return {sa2, se2};
}

std::string text_of(const std::string& path) { return testutil::read_file(path); }

// The dense model of the files: the inverse as written and the records as loaded.
testmme::Model dense_model() {
    const Files& f = files();
    testmme::Model m;
    const SparseMatrixWithIDs inv = readSparseAinvBin(f.ainv, std::cout);
    m.Ainv = inv.matrix;
    m.A = Eigen::MatrixXd(m.Ainv).inverse();
    m.pack = read_uni_with_covars_allow_missing(f.phe, inv.ids, 1, {2}, {3}, std::cout);
    m.X = Eigen::MatrixXd(m.pack.X);
    m.Z = Eigen::MatrixXd::Zero(m.pack.nobs, m.pack.N);
    for (int r = 0; r < m.pack.nobs; ++r) m.Z(r, m.pack.rec_animal[r]) = 1.0;
    return m;
}

// The number after "Log-Likelihood: " and the SE after "Monte-Carlo SE ".
double logl_in(const std::string& result) {
    const std::string lead = "Log-Likelihood: ";
    return std::stod(result.substr(result.find(lead) + lead.size()));
}
double monte_carlo_se_in(const std::string& result) {
    const std::string lead = "(SLQ estimate, Monte-Carlo SE ";
    return std::stod(result.substr(result.find(lead) + lead.size()));
}

TEST(MMESingleTraitRun, EveryBackendAndTraceModeWritesTheResultFiles) {
    const Files& f = files();
    std::map<std::string, std::pair<double, double>> found, logl_estimates;
    for (const char* solver : {"ldlt", "pcg"}) {
        for (const char* trace : {"hutch", "fdiff", "exact"}) {
            const std::string out = std::string("M_") + solver + "_" + trace;
            const auto r = f.reml(out, {"--mme-solver", solver, "--trace-mode", trace, "--reliability"});
            ASSERT_EQ(r.status, 0) << out << "\n" << r.err;
            const std::string log = text_of(f.dir.file(out + ".log"));
            // Under PCG log|C| is a Lanczos estimate: the table and the files say so.
            const bool pcg = std::string(solver) == "pcg";
            EXPECT_NE(log.find(pcg ? "  Iter     LogL(est)         sa2         se2        h2      ΔLogL"
                                   : "  Iter          LogL         sa2         se2        h2      ΔLogL"),
                      std::string::npos);
            const std::string result = text_of(f.dir.file(out + ".variance_components.txt"));
            EXPECT_EQ(result.find("(SLQ estimate, Monte-Carlo SE ") != std::string::npos, pcg) << result;
            if (pcg) logl_estimates[trace] = {logl_in(result), monte_carlo_se_in(result)};
            EXPECT_NE(log.find("Convergence: "), std::string::npos);
            EXPECT_NE(log.find(std::string("MME solver backend: ") + solver), std::string::npos) << log;
            const std::vector<std::string> ebv = read_lines(f.dir.file(out + ".ebv"));
            ASSERT_EQ(ebv.size(), static_cast<std::size_t>(f.n_animals + 1)) << out;
            EXPECT_EQ(ebv[0], "ID\tEBV\tSE\tPEV\tReliability");
            EXPECT_EQ(read_lines(f.dir.file(out + ".beta"))[0], "Name\tEstimate\tSE\tz\tPr(>|z|)");
            const std::vector<std::string> anova = read_lines(f.dir.file(out + ".anova"));
            ASSERT_EQ(anova.size(), 4u);  // head, herd, weight, residual
            EXPECT_EQ(anova[1].substr(0, 7), "herd\t2\t");
            found[out] = estimates(f.dir.file(out + ".variance_components.txt"));
            EXPECT_GT(found[out].first, 0.0) << out;
        }
    }
    // Exact traces give the same stationary point on both backends; the other
    // modes reach it within their own error.
    const auto [sa2, se2] = found["M_ldlt_exact"];
    for (const auto& [name, value] : found) {
        EXPECT_NEAR(value.first, sa2, 0.05 * (sa2 + se2)) << name;
        EXPECT_NEAR(value.second, se2, 0.05 * (sa2 + se2)) << name;
    }
    EXPECT_NEAR(found["M_pcg_exact"].first, sa2, 2e-3 * (sa2 + se2));
    // The PCG log-likelihood at nearly LDLT's exact-trace optimum is within a
    // few of its Monte-Carlo SEs of LDLT's exact value there.
    const double exact = logl_in(text_of(f.dir.file("M_ldlt_exact.variance_components.txt")));
    const auto [estimate, mc_se] = logl_estimates["exact"];
    EXPECT_GT(mc_se, 0.0);
    EXPECT_LT(std::abs(estimate - exact), 4.0 * mc_se + 0.05) << estimate << " against " << exact;
}

TEST(MMESingleTraitRun, EstimatesAreAStationaryPointOfTheDenseLikelihoodAndEbvTheDenseBlup) {
    const Files& f = files();
    const auto r = f.reml("D", {"--mme-solver", "ldlt", "--trace-mode", "exact"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto [sa2, se2] = estimates(f.dir.file("D.variance_components.txt"));
    const testmme::Model m = dense_model();
    const reference::DenseReml d = testmme::dense_reml(m, sa2, se2);
    const Eigen::Vector2d step = d.AI.ldlt().solve(d.score);
    // The Newton step from the printed (6-digit) estimates is below their rounding.
    EXPECT_LT(std::abs(step(0)), 1e-4 * (sa2 + se2));
    EXPECT_LT(std::abs(step(1)), 1e-4 * (sa2 + se2));

    Eigen::VectorXd b, u;
    testmme::dense_blup(m, sa2, se2, b, u);
    const std::vector<std::string> ebv = read_lines(f.dir.file("D.ebv"));
    const SparseMatrixWithIDs inv = readSparseAinvBin(f.ainv, std::cout);
    ASSERT_EQ(ebv.size(), inv.ids.size() + 1);
    for (std::size_t i = 0; i < inv.ids.size(); ++i) {
        std::istringstream in(ebv[i + 1]);
        std::string id;
        double value;
        in >> id >> value;
        EXPECT_EQ(id, inv.ids[i]);
        EXPECT_NEAR(value, u(static_cast<Eigen::Index>(i)), 1e-4 * (1.0 + std::abs(u(static_cast<Eigen::Index>(i)))));
    }
    const std::vector<std::string> beta = read_lines(f.dir.file("D.beta"));
    ASSERT_EQ(beta.size(), static_cast<std::size_t>(m.pack.p + 1));
    std::istringstream intercept(beta[1]);
    std::string name;
    double estimate;
    intercept >> name >> estimate;
    EXPECT_EQ(name, "Intercept");
    EXPECT_NEAR(estimate, b(0), 1e-4 * std::abs(b(0)));
}

// The numbers of the columns after the first of a tab-separated file, row by row
// (the head skipped); NaN for a text cell.
std::vector<std::vector<double>> numeric_rows(const std::string& path) {
    std::vector<std::vector<double>> rows;
    const std::vector<std::string> lines = read_lines(path);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string cell;
        std::getline(in, cell, '\t');
        std::vector<double> row;
        while (std::getline(in, cell, '\t')) {
            char* end = nullptr;
            const double v = std::strtod(cell.c_str(), &end);
            row.push_back(end != cell.c_str() && *end == '\0' ? v : std::numeric_limits<double>::quiet_NaN());
        }
        rows.push_back(row);
    }
    return rows;
}

std::string convergence_line(const std::string& path) {
    for (const std::string& line : read_lines(path))
        if (line.rfind("Convergence:", 0) == 0) return line;
    return "";
}

// The route's files with the trait as c y + shift: the label, h2 and the
// reliabilities unchanged; variances and PEVs times c^2; EBVs and fixed-effect
// SEs times c; the F statistics unchanged.
TEST(MMESingleTraitRun, FilesFollowTheTraitsUnits) {
    const Files& f = files();
    const std::vector<std::string> extra = {"--mme-solver", "ldlt", "--trace-mode", "exact", "--reliability"};
    ASSERT_EQ(f.reml("U1", extra).status, 0);
    const auto [sa2, se2] = estimates(f.dir.file("U1.variance_components.txt"));
    const auto ebv = numeric_rows(f.dir.file("U1.ebv"));
    const auto beta = numeric_rows(f.dir.file("U1.beta"));
    const auto anova = numeric_rows(f.dir.file("U1.anova"));
    struct Case {
        const char* name;
        double c, shift;
    };
    for (const Case& k : {Case{"U_small", 1e-6, 0.0}, Case{"U_large", 1e6, 0.0}, Case{"U_offset", 1.0, 1e9}}) {
        std::ostringstream text;
        const std::vector<std::string> lines = read_lines(f.phe);
        text << lines[0] << "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::istringstream in(lines[i]);
            std::string id, y, rest;
            std::getline(in, id, '\t');
            std::getline(in, y, '\t');
            std::getline(in, rest);
            text << id << "\t" << (y == "NA" ? y : detail::general_text(k.c * std::stod(y) + k.shift, 17)) << "\t"
                 << rest << "\n";
        }
        const std::string phe = f.dir.file(std::string(k.name) + ".txt");
        testutil::write_file(phe, text.str());
        std::vector<std::string> args = {"--reml", "--MME", "--kin-file", f.ainv, "--phefile", phe,
                                         "--phe-pos", "2", "--covar-pos", "3", "--qcovar-pos", "4",
                                         "--predict", "--out", f.dir.file(k.name)};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto r = run_quennix(args);
        ASSERT_EQ(r.status, 0) << k.name << "\n" << r.err;
        const std::string result = f.dir.file(std::string(k.name) + ".variance_components.txt");
        EXPECT_EQ(convergence_line(result), convergence_line(f.dir.file("U1.variance_components.txt"))) << k.name;
        const double c2 = k.c * k.c;
        const auto [sa2_c, se2_c] = estimates(result);
        EXPECT_NEAR(sa2_c / c2, sa2, 2e-5 * sa2) << k.name;  // six printed digits
        EXPECT_NEAR(se2_c / c2, se2, 2e-5 * se2) << k.name;
        const auto ebv_c = numeric_rows(f.dir.file(std::string(k.name) + ".ebv"));
        ASSERT_EQ(ebv_c.size(), ebv.size()) << k.name;
        for (std::size_t i = 0; i < ebv.size(); ++i) {
            // EBV, SE, PEV, reliability
            EXPECT_NEAR(ebv_c[i][0] / k.c, ebv[i][0], 1e-4 * (1.0 + std::abs(ebv[i][0]))) << k.name << " row " << i;
            EXPECT_NEAR(ebv_c[i][1] / k.c, ebv[i][1], 1e-5 * ebv[i][1]) << k.name << " row " << i;
            EXPECT_NEAR(ebv_c[i][2] / c2, ebv[i][2], 1e-5 * ebv[i][2]) << k.name << " row " << i;
            EXPECT_NEAR(ebv_c[i][3], ebv[i][3], 1e-5) << k.name << " row " << i;
        }
        const auto beta_c = numeric_rows(f.dir.file(std::string(k.name) + ".beta"));
        ASSERT_EQ(beta_c.size(), beta.size()) << k.name;
        for (std::size_t j = 1; j < beta.size(); ++j) {  // the intercept takes the offset
            EXPECT_NEAR(beta_c[j][0] / k.c, beta[j][0], 1e-4 * std::abs(beta[j][0])) << k.name << " effect " << j;
            EXPECT_NEAR(beta_c[j][1] / k.c, beta[j][1], 1e-4 * beta[j][1]) << k.name << " effect " << j;
        }
        EXPECT_NEAR(beta_c[0][0], k.c * beta[0][0] + k.shift, 1e-4 * std::abs(k.c * beta[0][0] + k.shift)) << k.name;
        const auto anova_c = numeric_rows(f.dir.file(std::string(k.name) + ".anova"));
        ASSERT_EQ(anova_c.size(), anova.size()) << k.name;
        for (std::size_t j = 0; j + 1 < anova.size(); ++j)  // Df SumSq MeanSq F Pr_F per factor
            EXPECT_NEAR(anova_c[j][3], anova[j][3], 1e-3 * anova[j][3]) << k.name << " factor " << j;
    }
}

// Reliability is measured against each animal's own prior variance sa2 A_ii,
// as on the dense routes: an inbred animal (A_ii > 1) is not credited with the
// part of its PEV that its inbreeding adds to the prior.
TEST(MMESingleTraitRun, ReliabilityIsAgainstEachAnimalsOwnRelationshipDiagonal) {
    const Files& f = files();
    const auto r = f.reml("REL", {"--mme-solver", "ldlt", "--trace-mode", "exact", "--reliability"});
    ASSERT_EQ(r.status, 0) << r.err;
    const double sa2 = estimates(f.dir.file("REL.variance_components.txt")).first;
    const testmme::Model m = dense_model();
    const SparseMatrixWithIDs inv = readSparseAinvBin(f.ainv, std::cout);
    std::map<std::string, Eigen::Index> row;
    for (std::size_t k = 0; k < inv.ids.size(); ++k) row[inv.ids[k]] = static_cast<Eigen::Index>(k);
    const std::vector<std::string> lines = read_lines(f.dir.file("REL.ebv"));
    ASSERT_EQ(lines[0], "ID\tEBV\tSE\tPEV\tReliability");
    int inbred = 0;
    for (std::size_t k = 1; k < lines.size(); ++k) {
        std::istringstream in(lines[k]);
        std::string id;
        double ebv = 0.0, se = 0.0, pev = 0.0, reliability = 0.0;
        ASSERT_TRUE(in >> id >> ebv >> se >> pev >> reliability) << lines[k];
        const double a_ii = m.A(row.at(id), row.at(id));
        if (a_ii > 1.01) ++inbred;
        EXPECT_NEAR(reliability, 1.0 - pev / (sa2 * a_ii), 2e-5) << id << " A_ii " << a_ii;
    }
    EXPECT_GT(inbred, 0) << "the fixture must hold inbred animals for this test to tell the definitions apart";
}

TEST(MMESingleTraitRun, HutchinsonRunsRepeatExactly) {
    const Files& f = files();
    ASSERT_EQ(f.reml("H1", {"--mme-solver", "pcg"}).status, 0);
    ASSERT_EQ(f.reml("H2", {"--mme-solver", "pcg"}).status, 0);
    EXPECT_EQ(text_of(f.dir.file("H1.ebv")), text_of(f.dir.file("H2.ebv")));
    EXPECT_EQ(estimates(f.dir.file("H1.variance_components.txt")), estimates(f.dir.file("H2.variance_components.txt")));
}

TEST(MMESingleTraitRun, RefusalsEndWithAMessage) {
    const Files& f = files();
    const auto missing = run_quennix({"--reml", "--MME", "--kin-file", f.dir.file("nothing"), "--phefile", f.phe,
                                      "--phe-pos", "2", "--out", f.dir.file("X")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Cannot open " + f.dir.file("nothing") + ".inv.id"), std::string::npos) << missing.err;

    // An output that would replace an input stops the run before anything is read.
    testutil::write_file(f.dir.file("C.ebv"), "ID\ttrait\n");
    const auto clash2 = run_quennix({"--reml", "--MME", "--kin-file", f.ainv, "--phefile", f.dir.file("C.ebv"),
                                     "--phe-pos", "2", "--predict", "--out", f.dir.file("C")});
    EXPECT_EQ(clash2.status, 1);
    EXPECT_NE(clash2.err.find("would overwrite the input file"), std::string::npos) << clash2.err;
    EXPECT_EQ(text_of(f.dir.file("C.ebv")), "ID\ttrait\n");
}

}  // namespace
}  // namespace quennix

namespace quennix {
namespace {

TEST(MMESingleTraitParts, PcgCapRaiseSaturatesAndFailedBlupIsANumericalFailure) {
    EXPECT_EQ(raised_pcg_cap(600), 1200);
    EXPECT_EQ(raised_pcg_cap(50), 250);
    EXPECT_EQ(raised_pcg_cap(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
    EXPECT_EQ(raised_pcg_cap(1500000000), std::numeric_limits<int>::max());

    // A BLUP whose solve fails ends as a numerical failure and writes no file.
    const testmme::Model m = testmme::make_model();
    TempDir dir;
    RunOptions o;
    o.out = dir.file("B");
    o.predict_single = true;
    Logger log(dir.file("B.log"));
    CSolver C;
    C.backend = MME_BACKEND_PCG;
    C.pcg_maxit = 1;
    C.pcg_tol = 1e-12;
    std::vector<std::string> ids;
    for (int i = 0; i < m.pack.N; ++i) ids.push_back("a" + std::to_string(i));
    EXPECT_THROW(write_mme_uni_blup(o, log, m.Ainv, ids, m.pack, Params1{0.5, 1.0, true}, C), NumericalFailure);
    EXPECT_FALSE(std::filesystem::exists(dir.file("B.ebv")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("B.beta")));
}

// A stochastic fit that stopped on a rejected step keeps its label and adds
// how far it is to the log and the result file, with its SEs.
TEST(MMESingleTraitParts, StochasticStopReportsItsDistanceInLogAndFile) {
    const testmme::Model m = testmme::make_model();
    struct Case {
        double norm;
        const char* verdict;
    };
    for (const Case& c : {Case{0.5, "within the traces' Monte-Carlo error of the optimum"},
                          Case{3.0, "beyond the traces' Monte-Carlo error; the optimum was not reached"}}) {
        TempDir dir;
        RunOptions o;
        o.out = dir.file("S");
        MMEUniFullResult r;
        r.params = Params1{0.6, 1.1, true};
        r.se.se = Eigen::Vector2d(0.2, 0.15);
        r.se.se_h2 = 0.1;
        r.se.ok = true;
        r.se_valid = true;
        r.step_name = "line-search";
        r.method_label = "AI-REML";
        r.stopped_in_noise_check = true;
        r.score_norm = c.norm;
        r.score_mc_se = 1.0;
        {
            Logger log(dir.file("S.log"));
            report_mme_uni_full(o, log, m.pack, r);
        }
        const std::string line = std::string("Score norm at the final point: ") +
                                 (c.norm < 1.0 ? "5.000e-01, 0.50" : "3.000e+00, 3.00") +
                                 " times its Monte-Carlo SE (1.000e+00): " + c.verdict + "\n";
        for (const std::string& path : {dir.file("S.log"), dir.file("S.variance_components.txt")}) {
            const std::string text = text_of(path);
            EXPECT_NE(text.find("Convergence: Not converged\n"), std::string::npos) << path;
            EXPECT_NE(text.find(line), std::string::npos) << path << "\n" << text;
        }
        EXPECT_NE(text_of(dir.file("S.variance_components.txt")).find("0.2"), std::string::npos);
    }
}

}  // namespace
}  // namespace quennix
