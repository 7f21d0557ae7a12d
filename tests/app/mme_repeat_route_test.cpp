// `quennix --reml --MME --repeatability` end to end on a 70-animal pedigree
// with 0-5 records per animal: its files and log lines under every trace
// mode and backend, the estimates equal to the dense repeatability run on the
// same records with the kinship inv(Ainv), the test-day labels, and the
// refusals of unusable input.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/mme_model_files.h"
#include "core/number_text.h"
#include "mme/mme_fixture.h"
#include "test_util.h"

namespace quennix {
namespace mme_repeat_route_test {

using Args = std::vector<std::string>;
using testutil::read_file;
using testutil::read_lines;
using testutil::run_quennix;
using testmmefiles::contains_text;
using testmmefiles::Result;
using testmmefiles::result_of;

// Simulates one pedigree with repeated records, has the program turn it into a sparse inverse
// kinship, and also stores the dense inverse of that result. The tests then run the REML route on
// these files and read back its log, result tables and exit status. They all share one directory,
// built on first use, so each run needs its own output prefix. The first test ties the sparse fit
// to a dense one; the later ones compare backends, check labels, or feed input that leaves nothing
// to fit.
struct Files {
    testutil::TempDir dir;
    int n_animals = 70;
    Files() {
        // The fixed seed makes the data reproducible. Adding, removing or reordering a draw
        // changes each value drawn after it, and with it the estimates the tolerances below were
        // met with.
        testmme::FixtureDraws draws(11);
        std::ostringstream ped, phe;
        ped << "animal\tsire\tdam\n";
        phe << "ID\therd\ttrait\thtd\tdim\n";
        std::vector<double> bv(n_animals);
        for (int i = 0; i < n_animals; ++i) {
            const std::string id = "an" + std::to_string(i + 1);
            std::string sire = "0", dam = "0";
            // Founders get variance 2. Later animals overwrite this value, but the draw still
            // advances the sequence.
            bv[i] = std::sqrt(2.0) * draws.normal();
            if (i >= 12) {
                // Parents always precede their offspring: sires take even indices and dams odd
                // ones, so no animal is both. For i = 13, i / 2 is 6, giving s in 0..10 and d in
                // 1..11. IDs are one higher than the index, so index 0 is an1.
                const int s = draws.below(i / 2) * 2, d = 1 + draws.below(i / 2) * 2;
                sire = "an" + std::to_string(s + 1);
                dam = "an" + std::to_string(d + 1);
                // Unit sampling variance keeps the breeding-value variance at 2 when the parents
                // are unrelated and not inbred: 0.25 * (2 + 2) + 1 = 2.
                bv[i] = 0.5 * (bv[s] + bv[d]) + draws.normal();
            }
            ped << id << "\t" << sire << "\t" << dam << "\n";
            // Drawn once per animal, outside the record loop, so its records share it (variance
            // 0.81). That sharing is what separates the permanent environment from the residual,
            // which is redrawn for each record.
            const double pe = 0.9 * draws.normal();
            // Zero is a possible count: such an animal has no phenotype row but stays in the
            // pedigree and must still get a predicted value.
            const int n = draws.below(6);
            for (int r = 0; r < n; ++r) {
                const int herd = draws.below(3);
                const double y = 10.0 + herd + bv[i] + pe + draws.normal();
                phe << id << "\tH" << herd << "\t" << detail::general_text(y, 12) << "\tT" << draws.below(4) << "\t"
                    << (20 + draws.below(280)) << "\n";
            }
        }
        // Two rows that cannot be used, one with an ID outside the pedigree and one with a missing
        // trait. The fits must succeed with them present.
        phe << "stranger\tH1\t3.0\tT1\t40\n" << "an5\tH1\tNA\tT1\t40\n";
        testutil::write_file(dir.file("ped.txt"), ped.str());
        testutil::write_file(dir.file("rep.txt"), phe.str());
        const auto r = run_quennix({"--kinship", "--pedigree", dir.file("ped.txt"), "--Ainv", "--out", dir.file("ped")});
        // A non-fatal check, because GoogleTest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(r.status, 0) << r.err;
        // The dense run's kinship: inv(Ainv) in the inverse's ID order.
        half_logdet_A = testmmefiles::write_dense_inverse_of(dir.file("ped"), dir.file("A"));
    }
    // Set at the end of the constructor. The sparse route's log-likelihood exceeds the dense one
    // by this amount, which does not depend on the variances and so does not move the optimum.
    double half_logdet_A = 0.0;
    // Column positions count from 1 with the ID as column 1, so 3 is the trait and 2 the herd. The
    // extra arguments go after the common ones.
    testutil::RunResult mme(const std::string& out, const Args& extra) const {
        Args args = {"--reml", "--MME", "--repeatability", "--kin-file", dir.file("ped"), "--phefile",
                     dir.file("rep.txt"), "--phe-pos", "3", "--covar-pos", "2", "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quennix(args);
    }
};

// The function-local static runs the simulation and the kinship step once, whichever test comes
// first.
const Files& files() {
    static const Files f;
    return f;
}


TEST(MMERepeatRoute, ExactFitEqualsTheDenseRepeatabilityRunAndWritesEveryFile) {
    const Files& f = files();
    // Exact traces with the direct solver leave no sampling noise, which is what allows the tight
    // tolerances against the dense run.
    const auto r = f.mme("R", {"--trace-mode", "exact", "--mme-solver", "ldlt", "--predict", "--reliability"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto d = run_quennix({"--reml", "--repeatability", "--kin-file", f.dir.file("A"), "--phefile",
                                f.dir.file("rep.txt"), "--phe-pos", "3", "--covar-pos", "2", "--multi-var-method",
                                "exact-ai", "--out", f.dir.file("D")});
    ASSERT_EQ(d.status, 0) << d.err;
    const Result sparse = result_of(f.dir.file("R.variance_components.txt"));
    const Result dense = result_of(f.dir.file("D.variance_components.txt"));
    for (const char* name : {"Genetic", "PermanentEnv", "Residual"})
        EXPECT_NEAR(sparse.variance.at(name), dense.variance.at(name), 1e-3 * dense.variance.at(name)) << name;
    // Subtracting the constant puts both likelihoods on the same scale. For a dense value of -300
    // the allowed gap is 3e-4 + 5e-5 = 3.5e-4.
    EXPECT_NEAR(sparse.logL - f.half_logdet_A, dense.logL, 1e-6 * std::fabs(dense.logL) + 5e-5);

    const std::string log = read_file(f.dir.file("R.log"));
    // Newlines inside the expected strings pin where a line starts or ends, so a heading with
    // added words would not match.
    for (const std::string& line : std::vector<std::string>{
         "\n========== Univariate repeatability mode ==========\n",
          "\n========== AI-REML (UNI repeatability, FULL Ainv + Z + PE) ==========\n",
          "\n  Iter          LogL         sa2       spe2         se2       rpt      ΔLogL   NRfrac     |score|   active\n" +
              std::string(111, '-') + "\n",
          ", trace=exact MME-column solve\n", "(dogleg trust-region criteria)\n",
          "\n========== Step6: BLUP (repeatability EBV) + Fixed effects inference ==========\n"})
        EXPECT_TRUE(contains_text(log, line)) << line;
    EXPECT_TRUE(contains_text(log, "\n✓ Converged at iteration ")) << log;
    const std::string vc = read_file(f.dir.file("R.variance_components.txt"));
    for (const char* line : {"Single-Trait Repeatability Model Results\n",
                             "Method: AI-REML-Dogleg, FULL Ainv + Z + PE [ldlt]\n",
                             "  Analysis: MME single-trait repeatability REML\n", "  MME solver: ldlt\n",
                             "  Total animals: 70\n", "REML engine: sparse MME repeatability AI-REML\n"})
        EXPECT_TRUE(contains_text(vc, line)) << line;
    for (const char* suffix : {".iteration.csv", ".beta", ".anova"})
        EXPECT_TRUE(std::filesystem::exists(f.dir.file(std::string("R") + suffix))) << suffix;
    // One header plus 70 animals, including those without records.
    const std::vector<std::string> ebv = read_lines(f.dir.file("R.ebv"));
    ASSERT_EQ(ebv.size(), 71u);  // every ID of the inverse
    EXPECT_EQ(ebv[0], "ID\tEBV\tSE_EBV\tPEV_EBV\tReliability_EBV\tPermanentEnv\tSE_PermanentEnv\tPEV_PermanentEnv\t"
                      "Reliability_PermanentEnv\tTotal");
}

TEST(MMERepeatRoute, EveryTraceModeAndBackendFitsAndLabelsItsMethod) {
    const Files& f = files();
    // The lambda returns a value, so the status check inside it has to be non-fatal too.
    const Result exact = [&] {
        EXPECT_EQ(f.mme("E", {"--trace-mode", "exact", "--mme-solver", "ldlt"}).status, 0);
        return result_of(f.dir.file("E.variance_components.txt"));
    }();
    // The log identifies the trace mode and the result file the backend, so both texts are needed
    // to tell the cases apart. The tolerance widens with the method's error: for an exact estimate
    // of 2.0, 1e-3 accepts 1.998 to 2.002, while 0.5 accepts 1.0 to 3.0.
    struct Case {
        Args extra;
        std::string method, trace_text;
        double tolerance;  // relative, against the exact fit
    } cases[] = {
        {{"--trace-mode", "fdiff", "--mme-solver", "ldlt"}, "[ldlt]", ", trace=finite-difference score\n", 1e-3},
        {{"--trace-mode", "hutch", "--mme-solver", "ldlt", "--hutch-score", "3"}, "[ldlt]", ", trace=Hutchinson, m=5\n", 0.5},
        {{"--trace-mode", "exact", "--mme-solver", "pcg", "--mme-pcg-tol", "1e-10"}, "[pcg/slq]",
         ", trace=exact MME-column solve\n", 0.05},
        {{"--trace-mode", "hutch", "--mme-solver", "pcg"}, "[pcg/slq]", ", trace=Hutchinson, m=48\n", 0.5},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string out = "M" + std::to_string(k++);
        const auto r = f.mme(out, c.extra);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains_text(read_file(f.dir.file(out + ".log")), c.trace_text)) << c.trace_text;
        EXPECT_TRUE(contains_text(read_file(f.dir.file(out + ".variance_components.txt")),
                        "Method: AI-REML-Dogleg, FULL Ainv + Z + PE " + c.method + "\n"));
        const Result fit = result_of(f.dir.file(out + ".variance_components.txt"));
        for (const char* name : {"Genetic", "Residual"})
            EXPECT_NEAR(fit.variance.at(name), exact.variance.at(name), c.tolerance * exact.variance.at(name))
                << out << " " << name;
        EXPECT_FALSE(std::filesystem::exists(f.dir.file(out + ".ebv")));  // no --predict
    }
}

TEST(MMERepeatRoute, TestDayLabelsAndColumns) {
    const Files& f = files();
    // Without an HTD column the log line must go straight to DIM, and the result file must show NA
    // for it.
    struct Case {
        Args extra;
        std::string log_line, htd, dim;
    } cases[] = {
        {{"--htd-col", "4", "--dim-col", "5"}, "Test-day fixed effects: HTD column 4, DIM column 5\n", "4", "5"},
        {{"--dim-col", "5"}, "Test-day fixed effects: DIM column 5\n", "NA", "5"},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string out = "T" + std::to_string(k++);
        // Built here rather than through mme(), because --test-day takes the place of
        // --repeatability.
        Args args = {"--reml", "--MME", "--test-day", "--kin-file", f.dir.file("ped"), "--phefile", f.dir.file("rep.txt"),
                     "--phe-pos", "3", "--covar-pos", "2", "--trace-mode", "exact", "--out", f.dir.file(out)};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto r = run_quennix(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = read_file(f.dir.file(out + ".log"));
        EXPECT_TRUE(contains_text(log, "\n========== Univariate test-day repeatability mode ==========\n"));
        EXPECT_TRUE(contains_text(log, c.log_line)) << c.log_line;
        EXPECT_TRUE(contains_text(log, "\n========== AI-REML (UNI test-day repeatability, FULL Ainv + Z + PE) ==========\n"));
        const std::string vc = read_file(f.dir.file(out + ".variance_components.txt"));
        EXPECT_TRUE(contains_text(vc, "Single-Trait Test-Day Repeatability Model Results\n"));
        EXPECT_TRUE(contains_text(vc, "  Analysis: MME single-trait test-day repeatability REML\n"));
        EXPECT_TRUE(contains_text(vc, "  HTD column: " + c.htd + "\n"));
        EXPECT_TRUE(contains_text(vc, "  DIM column: " + c.dim + "\n"));
    }
}

TEST(MMERepeatRoute, UnusableInputEndsWithOnlyTheLog) {
    const Files& f = files();
    // Neither row yields a usable record: the first ID is not in the pedigree and the second has
    // no trait value. The other case names a file that is never written.
    testutil::write_file(f.dir.file("none.txt"), "ID\therd\ttrait\nstranger\tH1\t2.0\nan3\tH1\tNA\n");
    struct Case {
        std::string phe;
        int status;
    } cases[] = {{"missing.txt", 1}, {"none.txt", 1}};
    int k = 0;
    for (const Case& c : cases) {
        const std::string out = "B" + std::to_string(k++);
        // --predict is passed so that a missing .ebv says something: a successful run without it
        // writes none either.
        Args args = {"--reml", "--MME", "--repeatability", "--kin-file", f.dir.file("ped"), "--phefile",
                     f.dir.file(c.phe), "--phe-pos", "3", "--covar-pos", "2", "--predict", "--out", f.dir.file(out)};
        const auto r = run_quennix(args);
        EXPECT_EQ(r.status, c.status) << c.phe << r.err;
        for (const char* suffix : {".variance_components.txt", ".iteration.csv", ".beta", ".ebv"})
            EXPECT_FALSE(std::filesystem::exists(f.dir.file(out + suffix))) << c.phe << suffix;
    }
}

}  // namespace mme_repeat_route_test
}  // namespace quennix
