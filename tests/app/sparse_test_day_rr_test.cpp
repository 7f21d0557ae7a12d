// `quennix --reml --MME --test-day --rr-order` end to end on a 60-animal
// pedigree (its inverse written by the program's pedigree route): the log
// lines and files of each backend and score mode, and the runs it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/sparse_test_day_rr_mode.h"
#include "core/errors.h"
#include "mme/mme_solver_settings.h"
#include "pedigree/sparse_inverse_files.h"
#include "test_util.h"
#include "testday/rr_fixture.h"

namespace quennix {
namespace sparse_td_run {

using testutil::read_lines;
using testutil::run_quennix;
using testutil::TempDir;

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The inputs of one test: the constructor writes the pedigree and the records and has the program
// build the inverse, and run() then starts the program on them. Several runs can share one object
// if each takes its own output name.
struct Files {
    TempDir dir;
    std::string ainv, phe;
    // A non-empty extra_column is the value that each data line gets in an added last column, the
    // sixth.
    explicit Files(const std::string& extra_column = "") {
        testped::FixtureDraws draws(6101);
        const testped::HendersonFactors f = testped::random_pedigree(60, 8, draws);
        std::ostringstream ped;
        ped << "animal\tsire\tdam\n";
        for (int i = 0; i < 60; ++i) {
            std::vector<std::string> parents;
            // Parents are read off row i of T, where an entry of -0.5 marks one. If row 7 has it
            // in columns 2 and 5, the line becomes A7, A2, A5. Only columns below i are searched,
            // so parents stand above their offspring; missing ones are filled in as "0".
            for (int j = 0; j < i; ++j)
                if (f.T(i, j) == -0.5) parents.push_back("A" + std::to_string(j));
            while (parents.size() < 2) parents.push_back("0");
            ped << "A" << i << "\t" << parents[0] << "\t" << parents[1] << "\n";
        }
        testutil::write_file(dir.file("ped.txt"), ped.str());
        const rrfix::Simulated s = rrfix::simulate(60, 300, 10, 6102);
        std::string text = rrfix::file_text(s);
        if (!extra_column.empty()) {
            // Every line gains a column: the header's name, then the same value.
            std::istringstream in(text);
            std::ostringstream out;
            std::string line;
            bool head = true;
            while (std::getline(in, line)) {
                // getline has removed the line end, so it is put back after the new column. The
                // first line gets the header's name, and head is cleared straight after it.
                out << line << "\t" << (head ? "twice" : extra_column) << "\n";
                head = false;
            }
            text = out.str();
        }
        phe = dir.file("td.txt");
        testutil::write_file(phe, text);
        ainv = dir.file("ainv");
        // The output prefix is kept in ainv because run() passes the same one to --kin-file. The
        // check is not a fatal one, as gtest does not allow those in a constructor; a failure here
        // also upsets the runs that follow.
        const auto r = run_quennix({"--kinship", "--pedigree", dir.file("ped.txt"), "--Ainv", "--out", ainv});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // The output name is taken inside the temporary directory. The extra options go after the
    // common ones, so an option given in both places appears twice, with the test's value last.
    testutil::RunResult run(const std::string& out, const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--reml",      "--MME",     "--test-day", "--rr-order", "1",
                                         "--dim-col",   "3",         "--htd-col",  "4",          "--qcovar-pos",
                                         "5",           "--kin-file", ainv,        "--phefile",  phe,
                                         "--phe-pos",   "2",         "--out",      dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quennix(args);
    }
};

// Takes the same short output name as run().
std::string log_of(const Files& f, const std::string& out) { return testutil::read_file(f.dir.file(out + ".log")); }

TEST(SparseTestDayRun, LdltRunWritesTheResultFileAndTrace) {
    Files f;
    const auto r = f.run("S", {"--resid-class-breaks", "100,200"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = log_of(f, "S");
    // The run asks for no backend and no score mode, so these lines pin what the automatic choices
    // come to on a system this small: the LDLT factorization, and a finite-difference score
    // although Hutchinson is the default request.
    for (const char* line : {"MME solver backend: auto -> ldlt", "========== Sparse RR-TDM REML mainline ==========",
                             "   Requested MME REML mode: auto (auto)",
                             "   Requested score mode: Hutchinson (default)",
                             "   Effective RR score mode: finite-difference score (auto small-system deterministic)",
                             "Test-day fixed effects: HTD column 4 ; DIM column 3",
                             "Residual variance model: DIM classes at 100,200"})
        EXPECT_TRUE(has_text(log, line)) << line;
    // Follows from the effective mode above: with a finite-difference score there are no probes to
    // announce.
    EXPECT_FALSE(has_text(log, "Hutch score probes"));
    const std::string result = testutil::read_file(f.dir.file("S.variance_components.txt"));
    EXPECT_TRUE(has_text(result, "Sparse RR-TDM REML (MME, trust-region dogleg, ldlt)"));
    // Only the labels and descriptions are looked for, so the estimates can move without failing
    // this test.
    for (const char* pair : {"MME single-trait random regression test-day model", "Full sparse RR REML on Ainv/Hinv",
                             "Ainv/Hinv prefix", "Requested trace mode", "Effective RR score mode",
                             "Animals with records", "Total animals", "Requested MME REML mode", "Not requested"})
        EXPECT_TRUE(has_text(result, pair)) << pair;
    const std::vector<std::string> trace = read_lines(f.dir.file("S.rr_iteration.csv"));
    // The header and at least one iteration. This has to be fatal, because both lines are indexed
    // below.
    ASSERT_GE(trace.size(), 2u);
    EXPECT_TRUE(has_text(trace[0], "mc_score_se_max,probes_used"));
    // The path of the optimizer is not pinned: the first iteration may be a dogleg step, a
    // rejected one or one of the diag_ kinds.
    EXPECT_TRUE(has_text(trace[1], "dogleg") || has_text(trace[1], "rejected") || has_text(trace[1], "diag_"));
}

TEST(SparseTestDayRun, PcgHutchinsonAndTheModesItReportsButDoesNotRun) {
    Files f;
    // Three iterations keep the run short. It must still end with status 0, and nothing below asks
    // for convergence.
    const auto r = f.run("P", {"--mme-solver", "pcg", "--trace-mode", "hutch", "--max-iter", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = log_of(f, "P");
    EXPECT_TRUE(has_text(log, "MME solver backend: pcg"));
    // The line end is part of the search, so a longer mode name that merely starts with Hutchinson
    // does not match.
    EXPECT_TRUE(has_text(log, "   Effective RR score mode: Hutchinson\n"));
    EXPECT_TRUE(has_text(log, "   Hutch score probes: initial/min 48, adaptive cap 192"));
    EXPECT_TRUE(has_text(testutil::read_file(f.dir.file("P.variance_components.txt")),
                         "Sparse RR-TDM REML (MME, trust-region dogleg, pcg)"));
    const std::vector<std::string> trace = read_lines(f.dir.file("P.rr_iteration.csv"));
    ASSERT_GE(trace.size(), 2u);
    // probes_used is the second-to-last but one column; every row used at least the floor.
    for (std::size_t i = 1; i < trace.size(); ++i) {
        std::vector<std::string> cells;
        std::stringstream row(trace[i]);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        // Stops the test at a short row before cells[9], the tenth column, is read.
        ASSERT_GE(cells.size(), 12u);
        // 48 is the initial and minimum number of probes that the log announced above.
        EXPECT_GE(std::stoi(cells[9]), 48) << trace[i];
    }

    // Unlike the refused runs further down, these requests are accepted: the log warns, another
    // mode takes over and the status is 0.
    const auto exact = f.run("E", {"--trace-mode", "exact", "--mme-reml-mode", "observed-only", "--max-iter", "3"});
    ASSERT_EQ(exact.status, 0) << exact.err;
    const std::string elog = log_of(f, "E");
    for (const char* line : {"   Requested MME REML mode: observed-only (forced)",
                             "   ⚠️  observed-only mode is ignored for RR-TDM; using full sparse RR REML instead.",
                             "   ⚠️  exact MME-column trace is not implemented for sparse RR-TDM; using "
                             "finite-difference score with exact AI dV'PdV.",
                             "   Requested score mode: exact MME trace (user)",
                             "   Effective RR score mode: finite-difference score (fallback from unsupported exact RR "
                             "trace)"})
        EXPECT_TRUE(has_text(elog, line)) << line;
}

TEST(SparseTestDayRun, RefusedRuns) {
    // The added column holds 1 in each record, the same as an intercept, which the second case
    // needs.
    Files f("1");
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        int status;
        const char* message;
    };
    // The word looked for in the second case, "twice", is also the header the constructor gives to
    // the added sixth column.
    const std::vector<Case> cases = {
        {"line search", {"--step-method", "line-search"}, 1, "sparse MME RR-TDM"},
        {"a covariate equal to the intercept", {"--qcovar-pos", "5,6"}, 1, "twice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one output name. That works because each must leave no result behind; a
        // file left by the first would also fail the checks of the second.
        const auto r = f.run("R", c.extra);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has_text(r.err, c.message)) << r.err;
        // A refusal has to come before the result and trace files exist, so a script that looks
        // for them cannot take a refused run for a finished one.
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("R.variance_components.txt")));
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("R.rr_iteration.csv")));
    }
}

TEST(SparseTestDayRun, PredictionWritesCoefficientCurveAnd305FilesWithReliabilities) {
    Files f;
    const auto r = f.run("S", {"--predict", "--reliability", "--resid-class-breaks", "100,200"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = log_of(f, "S");
    for (const char* line :
         {"\n========== Step6: BLUP (random-regression coefficients) + Fixed effects inference ==========\n",
          "🔎 Computing RR coefficient PEV/Reliability from sparse MME inverse diagonal...\n",
          "   ✓ Reliability calculated for 60 animals across 2 RR coefficients.\n"})
        EXPECT_TRUE(has_text(log, line)) << line;
    EXPECT_TRUE(has_text(testutil::read_file(f.dir.file("S.variance_components.txt")),
                         "Full Ainv random-regression BLUP"));
    // One row per ID of the inverse, ancestors without records included.
    const std::vector<std::string> coef = read_lines(f.dir.file("S.rrcoef"));
    // 60 animals and the header. The size check is fatal because the loop at the end indexes these
    // lines.
    ASSERT_EQ(coef.size(), 61u);
    EXPECT_TRUE(has_text(coef[0], "Reliability_")) << coef[0];
    EXPECT_TRUE(has_text(testutil::read_file(f.dir.file("S.rr305")), "SE_Genetic_305"));
    EXPECT_FALSE(read_lines(f.dir.file("S.rrcurve")).empty());
    const std::vector<std::string> beta = read_lines(f.dir.file("S.beta"));
    ASSERT_GE(beta.size(), 2u);
    EXPECT_EQ(beta[0], "Name\tEstimate\tSE\tz\tPr(>|z|)");
    EXPECT_TRUE(std::filesystem::exists(f.dir.file("S.anova")));

    // Without --reliability the same files in their plain layout.
    const auto plain = f.run("N", {"--predict", "--resid-class-breaks", "100,200"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::vector<std::string> plain_coef = read_lines(f.dir.file("N.rrcoef"));
    ASSERT_EQ(plain_coef.size(), 61u);
    EXPECT_FALSE(has_text(plain_coef[0], "Reliability_"));
    EXPECT_FALSE(has_text(log_of(f, "N"), "🔎 Computing RR coefficient"));
    // Each line is cut at its second tab, which leaves the ID and the first value. In "A0", tab,
    // "1.2", tab, "0.5" the first tab is at 2, the search goes on from 3 and finds the next at 6,
    // so "A0", tab, "1.2" is compared. Later columns are left out because the two layouts differ.
    for (std::size_t i = 1; i < coef.size(); ++i) {
        // The same coefficients: the reliability step does not touch the solution.
        EXPECT_EQ(coef[i].substr(0, coef[i].find('\t', coef[i].find('\t') + 1)),
                  plain_coef[i].substr(0, plain_coef[i].find('\t', plain_coef[i].find('\t') + 1)));
    }
}

TEST(SparseTestDayRun, APredictionFileThatCannotBeWrittenFailsTheRunAndKeepsNoneOfTheSet) {
    Files f;
    // A directory under the name of one output file makes that file impossible to open for
    // writing, even for a user whom file permissions would not stop.
    std::filesystem::create_directory(f.dir.file("W.rr305"));
    const auto r = f.run("W", {"--predict", "--max-iter", "3"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has_text(r.err, "W.rr305")) << r.err;
    // The other four files of the set must be absent as well. The blocked name is not in the list,
    // since the directory made above still exists there.
    for (const char* ext : {".rrcoef", ".rrcurve", ".beta", ".anova"})
        EXPECT_FALSE(std::filesystem::exists(f.dir.file(std::string("W") + ext))) << ext;
}

TEST(SparseTestDayRun, ABLUPThatCannotBeSolvedIsANumericalFailureWithNoPredictionFile) {
    // From the command line the BLUP cannot fail after a fit: the fit's final
    // evaluation sets C up at the same point and solves the same equations.
    // So the prediction step runs here on the run's own inputs, with a PCG
    // cap of one iteration, at which no solve with C converges.
    Files f;
    // This ordinary run leaves the result and trace files under the prefix B, which the last
    // checks expect to outlive the failed prediction.
    const auto r = f.run("B", {});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ostringstream quiet;
    const SparseMatrixWithIDs inv = readSparseAinvBin(f.ainv, quiet);
    // Columns count from zero here, one below the command line: 2, 3, 4 and 5 in run() become 1,
    // 2, 3 and 4.
    const DenseTestDayRRData data =
        read_test_day_rr_dense_data(f.phe, inv.ids, 1, 2, 3, {3}, {4}, 1, {}, quiet, true);
    const SparseTestDayRRData sdata = make_sparse_test_day_rr_data(data);
    // A fit filled in by hand and marked as successful, so that the prediction step goes on to its
    // solve. The matrices are 2x2 because order 1 has two coefficients, and both are positive
    // definite: the determinants are 0.91 and 0.56. One residual variance is enough without DIM
    // classes.
    TestDayRRDenseFit fit;
    fit.ok = true;
    fit.eval.ok = true;
    fit.eval.Ka = (Eigen::Matrix2d() << 2.0, 0.3, 0.3, 0.5).finished();
    fit.eval.Kpe = (Eigen::Matrix2d() << 1.5, 0.2, 0.2, 0.4).finished();
    fit.eval.resid_var = Eigen::VectorXd::Constant(1, 3.0);
    MMESolverSettings settings;
    settings.backend = MME_BACKEND_PCG;
    CSolver C;
    configure_csolver(C, settings);
    // Set after configure_csolver, so that nothing written there can replace the cap.
    C.pcg_maxit = 1;
    RunOptions o;
    // The same prefix as the run above, so the checks at the end see the files of the fit and of
    // the prediction together.
    o.out = f.dir.file("B");
    o.predict_single = true;
    o.reliability = true;
    Logger log(f.dir.file("B.predict.log"));
    try {
        predict_sparse_test_day_rr(o, log, inv.matrix, inv.ids, data, sdata, fit, C);
        // Reached only if the prediction returns normally, which would mean that an unconverged
        // solution was accepted. An exception of another type is not caught here and fails the
        // test too.
        ADD_FAILURE() << "no error";
    } catch (const NumericalFailure& e) {
        EXPECT_EQ(std::string(e.what()), "Random-regression BLUP solve failed.");
    }
    // The fit's files stay; no prediction file is started.
    for (const char* ext : {".variance_components.txt", ".rr_iteration.csv"})
        EXPECT_TRUE(std::filesystem::exists(f.dir.file(std::string("B") + ext))) << ext;
    for (const char* ext : {".rrcoef", ".rrcurve", ".rr305", ".beta", ".anova"})
        EXPECT_FALSE(std::filesystem::exists(f.dir.file(std::string("B") + ext))) << ext;
}

TEST(SparseTestDayRun, PcgPredictionSolvesForAFewFixedEffectSEsWithoutAFactorOfC) {
    // A handful of fixed effects fit one block of unit-column PCG solves, which
    // costs less than factoring C (that serves only beyond one block; its SEs
    // are checked against C^-1 in the library's tests). The SEs agree with the
    // LDLT run's as far as the two fits agree: under PCG log|C| is a
    // stochastic estimate, so the optimum moves a little.
    Files f;
    // Both runs use the finite-difference score, so they differ in the backend and not in the way
    // the score is formed. The tight PCG tolerance keeps the solver's own error small beside the
    // 10% allowed below.
    const std::vector<std::string> common = {"--predict", "--trace-mode", "fdiff", "--mme-pcg-tol", "1e-10"};
    std::vector<std::string> pcg = common, ldlt = common;
    pcg.insert(pcg.end(), {"--mme-solver", "pcg"});
    ldlt.insert(ldlt.end(), {"--mme-solver", "ldlt"});
    const auto rp = f.run("P", pcg), rl = f.run("L", ldlt);
    ASSERT_EQ(rp.status, 0) << rp.err;
    ASSERT_EQ(rl.status, 0) << rl.err;
    EXPECT_FALSE(has_text(log_of(f, "P"), "Fixed-effect standard errors"));
    const std::vector<std::string> bp = read_lines(f.dir.file("P.beta")), bl = read_lines(f.dir.file("L.beta"));
    ASSERT_EQ(bp.size(), bl.size());
    // The header and at least two effects, so the comparison loop cannot pass by having nothing to
    // do.
    ASSERT_GE(bp.size(), 3u);
    for (std::size_t i = 1; i < bp.size(); ++i) {
        // Field 2, counted from zero, is the SE column in the header Name, Estimate, SE, z. Rows
        // are paired by position.
        const double se_p = std::stod(rrfix::split_tabs(bp[i])[2]), se_l = std::stod(rrfix::split_tabs(bl[i])[2]);
        EXPECT_GT(se_p, 0.0) << bp[i];
        // The tolerance is relative to the LDLT value: for an SE of 0.50 the PCG run may give 0.45
        // to 0.55.
        EXPECT_NEAR(se_p, se_l, 0.1 * se_l) << bp[i] << " | " << bl[i];
    }
}

}  // namespace sparse_td_run
}  // namespace quennix
