// `quennix --reml --MME --maternal-env` end to end on a 90-animal pedigree with
// about 30 dams (unknown and outside dams, dams without records, dams that are
// offspring with records themselves): the full route against the dense
// maternal-environment run with the kinship inv(Ainv), the observed-only
// sub-route against the full route (the same REML), their log blocks and
// files, and the guard that makes the sub-route unavailable.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/mme_model_files.h"
#include "app/mme_observed_guard.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "core/run_log.h"
#include "mme/mme_fixture.h"
#include "test_util.h"

namespace quennix {
namespace mme_maternal_env_route_test {

using Args = std::vector<std::string>;
using testutil::read_file;
using testutil::read_lines;
using testutil::run_quennix;
using testmmefiles::contains_text;
using testmmefiles::Result;
using testmmefiles::result_of;

// Holds the input files and the reference values shared by the route tests. The constructor does
// all the work: it simulates a pedigree and records, writes them, runs the program for the sparse
// inverse and then derives the dense kinship from it.
struct Files {
    testutil::TempDir dir;
    int n_animals = 90;
    // Half the log-determinant of A, returned by the helper that writes the dense kinship. The
    // full route's logL exceeds that of the dense and observed-only runs by this amount, so the
    // tests subtract it before comparing.
    double half_logdet_A = 0.0;
    Files() {
        // The data come from one seeded sequence. Adding, removing or reordering a draw below
        // changes the values after it, and with them the data that the tolerances were met on.
        testmme::FixtureDraws draws(17);
        std::ostringstream ped, phe;
        ped << "animal\tsire\tdam\n";
        phe << "ID\therd\ttrait\tdam\n";
        std::vector<double> bv(n_animals);
        std::map<std::string, double> dam_env;
        for (int i = 0; i < n_animals; ++i) {
            const std::string id = "an" + std::to_string(i + 1);
            std::string sire = "0", dam = "0";
            // A founder's breeding value has variance 2.
            bv[i] = std::sqrt(2.0) * draws.normal();
            if (i >= 15) {
                // Sires take even indices from 0 to 10 and dams odd ones up to 59, so no animal is
                // both. The bound i / 2 keeps a dam earlier in the list: for i = 15 the largest is
                // 1 + 6 * 2 = 13. Its breeding value must already be set when the offspring uses
                // it.
                const int s = draws.below(6) * 2, d = 1 + draws.below(std::min(i / 2, 30)) * 2;
                sire = "an" + std::to_string(s + 1);
                dam = "an" + std::to_string(d + 1);
                // The mean of two unrelated parents has variance 1, and the added draw of variance
                // 1 brings the offspring back to the founders' 2.
                bv[i] = 0.5 * (bv[s] + bv[d]) + draws.normal();
            }
            ped << id << "\t" << sire << "\t" << dam << "\n";
            // The pedigree row is already written at this point, so an1 to an6 belong to the 90
            // animals but have no record.
            if (i < 6) continue;  // founders without records: dams without records among them
            std::string record_dam = dam;
            // Selects i = 7, 30, 53 and 76, but 7 gets a dam again two lines below, which leaves
            // three records with an unknown dam.
            if (i % 23 == 7) record_dam = "0";              // unknown dam
            if (i % 29 == 11) record_dam = "outsider";      // a dam outside the inverse
            // Founders have no dam in the pedigree, so their records would otherwise have no
            // maternal effect. They get an2, an4 or an6, which have no records themselves: i = 7
            // gives 2 + 2 * 1, so an4. The outsider at i = 11 is kept.
            if (record_dam == "0" && i < 15) record_dam = "an" + std::to_string(2 + 2 * (i % 3));
            double env = 0.0;
            if (record_dam != "0") {
                // The effect is drawn once for each dam ID and reused, which gives records of the
                // same dam a shared environment. The outsider also gets one, while an unknown dam
                // contributes 0 and uses no draw.
                if (!dam_env.count(record_dam)) dam_env[record_dam] = draws.normal();
                env = dam_env[record_dam];
            }
            const int herd = draws.below(3);
            // The simulated variances are 2 for the breeding value, 1 for the dam's environment
            // and 1 for the residual, around a mean that depends on the herd.
            const double y = 30.0 + herd + bv[i] + env + draws.normal();
            phe << id << "\tH" << herd << "\t" << detail::general_text(y, 12) << "\t" << record_dam << "\n";
        }
        // A record whose animal is not in the pedigree, though its dam is. Runs must cope with it,
        // and the prediction table still counts only the 90 pedigree animals.
        phe << "stranger\tH1\t3.0\tan3\n";
        testutil::write_file(dir.file("ped.txt"), ped.str());
        testutil::write_file(dir.file("wean.txt"), phe.str());
        // This run has to come before the dense kinship is made, because the helper below reads
        // the inverse it writes under the prefix ped.
        const auto r = run_quennix({"--kinship", "--pedigree", dir.file("ped.txt"), "--Ainv", "--out", dir.file("ped")});
        EXPECT_EQ(r.status, 0) << r.err;
        half_logdet_A = testmmefiles::write_dense_inverse_of(dir.file("ped"), dir.file("A"));
    }
    testutil::RunResult mme(const std::string& out, const Args& extra) const {
        Args args = {"--reml", "--MME", "--maternal-env", "--dam-col", "4", "--kin-file", dir.file("ped"),
                     "--phefile", dir.file("wean.txt"), "--phe-pos", "3", "--covar-pos", "2", "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quennix(args);
    }
};

// The files are built on the first call and shared by the later ones, so the simulation and the
// kinship run happen once. As the directory is shared too, each run needs its own output prefix;
// the tests use R, D, F, O and P.
const Files& files() {
    static const Files f;
    return f;
}


// The tolerance is relative to b, which is therefore the reference run. A component missing from
// either result makes at throw, so it cannot be skipped by mistake.
void expect_components_near(const Result& a, const Result& b, double tolerance, const std::string& what) {
    for (const char* name : {"Genetic", "MaternalEnv", "Residual"})
        EXPECT_NEAR(a.variance.at(name), b.variance.at(name), tolerance * b.variance.at(name)) << what << " " << name;
}

TEST(MMEMaternalEnvRoute, FullRouteEqualsTheDenseRunAndWritesItsBlocks) {
    const Files& f = files();
    // The exact trace and the direct ldlt solver keep random trace estimates out of the fit, so it
    // can be held against the dense run within 1e-3.
    const auto r = f.mme("R", {"--trace-mode", "exact", "--mme-solver", "ldlt", "--mme-reml-mode", "full", "--predict",
                               "--reliability"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The dense run reads the same phenotypes and the kinship A derived from the sparse inverse,
    // so both routes fit one model and differ only in how they compute it.
    const auto d = run_quennix({"--reml", "--maternal-env", "--dam-col", "4", "--kin-file", f.dir.file("A"), "--phefile",
                                f.dir.file("wean.txt"), "--phe-pos", "3", "--covar-pos", "2", "--multi-var-method",
                                "exact-ai", "--out", f.dir.file("D")});
    ASSERT_EQ(d.status, 0) << d.err;
    const Result sparse = result_of(f.dir.file("R.variance_components.txt"));
    const Result dense = result_of(f.dir.file("D.variance_components.txt"));
    expect_components_near(sparse, dense, 1e-3, "full vs dense");
    // The fixed 5e-5 is added to the relative bound, so the comparison does not become too strict
    // when logL is close to zero.
    EXPECT_NEAR(sparse.logL - f.half_logdet_A, dense.logL, 1e-6 * std::fabs(dense.logL) + 5e-5);

    const std::string log = read_file(f.dir.file("R.log"));
    for (const std::string& line : std::vector<std::string>{
             "\n========== Univariate maternal environment mode ==========\n",
             "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n",
             "Maternal environment incidence: phenotype column 4 (--dam-col)\n",
             "🔎 Maternal-environment identifiability diagnostics",
             "   Kernel correlations: unavailable in this route",
             "\n========== AI-REML (UNI maternal environment, FULL Ainv + Z + C) ==========\n",
             ", dams_used=",
             "\n  Iter          LogL         sa2        sce2         se2        c2      ΔLogL   NRfrac     |score|   active\n",
             "\n========== Step6: BLUP (maternal environment effects) + Fixed effects inference ==========\n"})
        EXPECT_TRUE(contains_text(log, line)) << line;
    EXPECT_FALSE(contains_text(log, "Observed-only REML acceleration"));
    const std::string vc = read_file(f.dir.file("R.variance_components.txt"));
    for (const char* line : {"Single-Trait Maternal Environment Model Results\n",
                             "Method: AI-REML-Dogleg, FULL Ainv + Z + C [ldlt]\n",
                             "  Analysis: MME single-trait maternal environment REML\n", "  Dam column: 4\n",
                             "  MME solver: ldlt\n", "  MME REML mode: full\n"})
        EXPECT_TRUE(contains_text(vc, line)) << line;
    // The diagnostic's pairs come last, after the output prefix.
    EXPECT_LT(vc.find("  Output prefix: "), vc.find("  Distinct dams: "));
    const std::vector<std::string> ebv = read_lines(f.dir.file("R.ebv"));
    // One header and 90 animals, including those without records.
    ASSERT_EQ(ebv.size(), 91u);
    EXPECT_EQ(ebv[0], "ID\tEBV\tSE_EBV\tPEV_EBV\tReliability_EBV\tMaternalEnv\tSE_MaternalEnv\tPEV_MaternalEnv\t"
                      "Reliability_MaternalEnv");
}

TEST(MMEMaternalEnvRoute, ObservedOnlySubRouteFitsTheSameRemlAndPredictsFromTheFullInverse) {
    const Files& f = files();
    // The full route is run again here instead of reading the files of the test above, so this
    // test also works when it is run alone or in another order.
    ASSERT_EQ(f.mme("F", {"--trace-mode", "exact", "--mme-solver", "ldlt", "--mme-reml-mode", "full"}).status, 0);
    const Result full = result_of(f.dir.file("F.variance_components.txt"));
    const auto r = f.mme("O", {"--mme-reml-mode", "observed-only", "--pedigree", f.dir.file("ped.txt"), "--predict"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Result observed = result_of(f.dir.file("O.variance_components.txt"));
    expect_components_near(observed, full, 1e-3, "observed vs full");
    // The observed-only logL matches the full one only after half_logdet_A is taken off, the same
    // shift as against the dense run.
    EXPECT_NEAR(observed.logL, full.logL - f.half_logdet_A, 1e-6 * std::fabs(observed.logL) + 5e-5);
    const std::string log = read_file(f.dir.file("O.log"));
    // The text after "M_used = 90 / " is left out, as the number of animals used depends on the
    // simulated data.
    for (const char* line : {"\n========== Observed-only REML acceleration ==========\n",
                             "   MME REML mode: observed-only (forced)\n", "   N_all / M_used = 90 / ",
                             "👉 Building observed-only maternal-environment grouping kernel...\n",
                             "   Kernel correlations: corr(K_direct,K_maternal)=",
                             "ℹ️  Maternal-environment model uses multi-component method exact-ai by default.\n",
                             "\n🏃 Start observed-only dense maternal-environment REML!\n\n",
                             "\n========== Step6: BLUP (maternal environment effects) + Fixed effects inference "
                             "==========\n"})
        EXPECT_TRUE(contains_text(log, line)) << line;
    const std::string vc = read_file(f.dir.file("O.variance_components.txt"));
    for (const char* line : {"Method: Observed-only dense A22 from pedigree closure -> REML-ExactAI-Dogleg\n",
                             "  REML stage: Observed-only dense A22 from pedigree closure\n",
                             "  MME REML mode: observed-only\n", "  Prediction stage: Full Ainv MME BLUP\n"})
        EXPECT_TRUE(contains_text(vc, line)) << line;
    // Variance components come from the observed-only stage, but prediction goes back to the full
    // inverse. The table therefore still has all 90 animals and the header.
    EXPECT_EQ(read_lines(f.dir.file("O.ebv")).size(), 91u);

    // --var-method pcg_slq maps to the dense PCG-SLQ engine.
    const auto p = f.mme("P", {"--mme-reml-mode", "observed-only", "--var-method", "pcg_slq"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(contains_text(read_file(f.dir.file("P.log")),
                              "ℹ️  Maternal-environment model maps --var-method pcg_slq to multi-component method "
                              "pcg-slq.\n"));
}

TEST(MMEMaternalEnvRoute, UnavailableSubRouteEndsTheForcedRunAndFallsBackOtherwise) {
    testutil::TempDir dir;
    // The four texts are, in order, the start of the logged warning, the start of the error in a
    // forced run, the line that announces the fallback, and the warning for a PCG fit without a
    // pedigree.
    const ObservedRouteTexts texts = {"⚠️  unavailable: ", "requested but unavailable: ", "   falling back\n",
                                      "approximate fit"};
    // The rows cover a forced run, a plain fallback and a fallback with PCG but no pedigree. The
    // first row sets both flags to show that forcing wins: the guard throws and adds no
    // approximation warning.
    struct Case {
        bool forced, pcg_without_pedigree;
        bool throws;
        std::vector<std::string> warnings;
    } cases[] = {
        {true, true, true, {}},
        {false, false, false, {}},
        {false, true, false, {"approximate fit"}},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = dir.file("log" + std::to_string(k++));
        std::vector<std::string> warnings;
        {
            // The inner block ends the logger's life before the file is read below, and the
            // explicit close makes sure that the text has been written out.
            Logger log(path);
            const auto attempt = [] { throw std::runtime_error("no A22"); };
            if (c.throws) {
                try {
                    run_observed_route_guarded(attempt, c.forced, c.pcg_without_pedigree, texts, warnings, log);
                    ADD_FAILURE() << "no error";
                } catch (const NumericalFailure& e) {
                    // The error joins the forced-run text with the reason of the original
                    // exception, so the user still learns why the sub-route failed.
                    EXPECT_EQ(std::string(e.what()), "requested but unavailable: no A22");
                }
            } else {
                // False tells the caller that the sub-route gave no result and that the full route
                // has to run. An attempt that does not throw returns true, as the next check shows
                // for all three cases.
                EXPECT_FALSE(run_observed_route_guarded(attempt, c.forced, c.pcg_without_pedigree, texts, warnings, log));
            }
            EXPECT_TRUE(run_observed_route_guarded([] {}, c.forced, c.pcg_without_pedigree, texts, warnings, log));
            // An input that ends every run is not the sub-route's failure.
            EXPECT_THROW(run_observed_route_guarded([] { throw FatalInputError("bad file"); }, c.forced,
                                                    c.pcg_without_pedigree, texts, warnings, log),
                         FatalInputError);
            log.close();
        }
        // The same vector went through the failed, the successful and the fatal attempt, so
        // equality also shows that the last two added nothing to it.
        EXPECT_EQ(warnings, c.warnings);
        const std::string text = read_file(path);
        EXPECT_TRUE(contains_text(text, "⚠️  unavailable: no A22\n"));
        // The reason is logged in each case, but the fallback line only where a fallback follows;
        // a forced run ends instead.
        EXPECT_EQ(contains_text(text, "   falling back\n"), !c.forced);
        EXPECT_EQ(contains_text(text, "⚠️  approximate fit\n   Prefer --pedigree"), !c.warnings.empty());
    }
}

}  // namespace mme_maternal_env_route_test
}  // namespace quennix
