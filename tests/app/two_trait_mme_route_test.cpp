// `quennix --two-traits --reml --MME` end to end on a simulated herd whose
// animals carry both traits, one or none: the log, result and iteration files
// with each step rule, trace mode and backend; swapped traits; the prediction
// files; and the failures that leave only the log.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "random_pedigree.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::read_file;
using testutil::read_lines;
using testutil::run_quennix;
using testutil::TempDir;

// Callers put line breaks into `part` where the text has to start or end a line.
bool bivar_mme_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The number after `label` + "\t" on its line.
double bivar_mme_value(const std::string& text, const std::string& label) {
    // The first match counts. A missing label gives NaN, which fails any EXPECT_NEAR it reaches,
    // so a lost log line cannot pass as an agreeing value.
    const std::size_t at = text.find(label + "\t");
    if (at == std::string::npos) return std::nan("");
    return std::stod(text.substr(at + label.size() + 1));
}

// Builds the shared input: a simulated pedigree and phenotype file, then the A-inverse made from
// that pedigree by the program itself. The tests take their command lines from args().
struct BivarMMEFiles {
    TempDir dir;
    std::string ainv, phe;
    int n_animals = 150;
    BivarMMEFiles() {
        // The fixed seed gives the same herd in each run. The draws are taken in sequence, so
        // adding, dropping or moving one changes the data after it, and with them how the fits
        // below converge.
        testped::FixtureDraws draws(17);
        std::ostringstream ped, phe_text;
        ped << "animal\tsire\tdam\n";
        phe_text << "ID\therd\tgrowth\tcarcass\n";
        std::vector<double> bv1(n_animals), bv2(n_animals);
        for (int i = 0; i < n_animals; ++i) {
            const std::string id = "an" + std::to_string(i + 1);
            std::string sire = "0", dam = "0";
            // z2 has variance 0.36 + 0.64 = 1 and correlation 0.6 with z1, which is the genetic
            // correlation of the simulated traits.
            const double z1 = draws.normal(), z2 = 0.6 * z1 + 0.8 * draws.normal();
            // Founder values, with genetic variances 1.2² = 1.44 and 0.9² = 0.81. Animals with
            // parents overwrite them below.
            bv1[i] = 1.2 * z1;
            bv2[i] = 0.9 * z2;
            // The first 15 animals are founders with unknown parents.
            if (i >= 15) {
                // Sires have even indices and dams odd ones, so no animal serves as both. Both lie
                // below i: for i = 15, i / 2 = 7 gives sires from 0 to 12 and dams from 1 to 13.
                // Parents thus already have breeding values and stand earlier in the pedigree.
                const int s = draws.below(i / 2) * 2, d = 1 + draws.below(i / 2) * 2;
                sire = "an" + std::to_string(s + 1);
                dam = "an" + std::to_string(d + 1);
                // Parent average plus a Mendelian term with half the founder variance. With
                // unrelated, non-inbred parents the variance stays at 0.25 x (1.44 + 1.44) + 0.5 x
                // 1.44 = 1.44.
                bv1[i] = 0.5 * (bv1[s] + bv1[d]) + std::sqrt(0.5) * 1.2 * z1;
                bv2[i] = 0.5 * (bv2[s] + bv2[d]) + std::sqrt(0.5) * 0.9 * z2;
            }
            ped << id << "\t" << sire << "\t" << dam << "\n";
            const int herd = draws.below(3);
            // The residuals have correlation of about 0.3 and variances close to 1, as 0.09 +
            // 0.9025 = 0.9925. They are scaled by 1.3 and 0.8 where the records are written.
            const double e1 = draws.normal(), e2 = 0.3 * e1 + 0.95 * draws.normal();
            const double u = draws.uniform();
            // Skips indices 9, 19, ..., 149, which is 15 animals. The pedigree row is already
            // written, so they stay in the inverse, and their draws are already taken, so the skip
            // does not shift later animals' values.
            if (i % 10 == 9) continue;  // animals without records
            // One uniform draw decides both traits: below 0.55 the animal has both, from 0.55 to
            // 0.9 only growth, and from 0.9 on neither, with NA in both columns.
            const std::string growth = u < 0.9 ? detail::general_text(200.0 + 5 * herd + bv1[i] + 1.3 * e1, 12) : "NA";
            const std::string carcass = u < 0.55 ? detail::general_text(60.0 + herd + bv2[i] + 0.8 * e2, 12) : "NA";
            phe_text << id << "\tH" << herd << "\t" << growth << "\t" << carcass << "\n";
        }
        // This ID is not in the pedigree. The runs must still report 150 animals in spite of its
        // record.
        phe_text << "stranger\tH1\t1.0\t2.0\n";
        testutil::write_file(dir.file("ped.txt"), ped.str());
        phe = dir.file("phe.txt");
        testutil::write_file(phe, phe_text.str());
        ainv = dir.file("ainv");
        // A constructor cannot use ASSERT, which returns from the function, so a failed run is
        // recorded here and the tests go on to meet the missing inverse.
        const auto r = run_quennix({"--kinship", "--pedigree", dir.file("ped.txt"), "--Ainv", "--out", ainv});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Positions count from 1: ID, herd, growth, carcass. The order of the list matters to
    // FailuresLeaveOnlyTheLog, which replaces element 6 (the phenotype path) and erases element 1
    // (--reml). New options belong at the end.
    std::vector<std::string> args(const std::string& out, const std::vector<std::string>& extra,
                                  const char* pos1 = "3", const char* pos2 = "4") const {
        std::vector<std::string> a = {"--two-traits", "--reml",      "--MME",        "--kin-file", ainv, "--phefile",
                                      phe,            "--phe-pos1",  pos1,           "--phe-pos2", pos2, "--covar-pos1",
                                      "2",            "--covar-pos2", "2",           "--out",      dir.file(out)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

BivarMMEFiles& bivar_mme_files() {
    // Built at the first call and kept until the program exits, so the pedigree inverse is
    // computed once. The tests share one folder and have to keep their output prefixes apart.
    static BivarMMEFiles files;
    return files;
}

const char* const BIVAR_MME_HALVING = "step method: ai-halving (AI direction with safeguarded step halving)\n";
const char* const BIVAR_MME_DOGLEG = "step method: dogleg (trust-region dogleg on the 6-parameter AI system)\n";
const char* const BIVAR_MME_LDLT = "Method: sparse bivariate MME AI-REML [ldlt]\n";
const char* const BIVAR_MME_PCG = "Method: sparse bivariate MME AI-REML [pcg/slq]\n";

// Whether a run must end converged; a Hutchinson run on the exact LDLT
// likelihood may end either way (see below), so its test takes both endings.
enum class BivarMMEEnd { Converged, Either };

struct BivarMMECase {
    std::vector<std::string> extra;
    const char* step_line;
    // Compared by pointer with BIVAR_MME_PCG in check_bivar_mme_runs, so a case must name the
    // constant; a literal with the same text might not compare equal.
    const char* method;
    BivarMMEEnd end;
};

// Runs each case and checks its log, result file and iteration file.
void check_bivar_mme_runs(BivarMMEFiles& f, const std::vector<BivarMMECase>& cases) {
    // Each case writes to the prefix R, so its files have to be checked before the next case
    // replaces them.
    for (const BivarMMECase& c : cases) {
        std::string what = "default";
        for (const auto& e : c.extra) what += " " + e;
        const auto r = run_quennix(f.args("R", c.extra));
        // A failed ASSERT leaves this function, so the remaining cases are not run.
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_TRUE(bivar_mme_has(r.out, "\n========== AI-REML (BI, FULL Ainv + Z) ==========\n")) << what;
        EXPECT_TRUE(bivar_mme_has(r.out, "N_all=150, M_used=")) << what;
        const std::string log = read_file(f.dir.file("R.log"));
        EXPECT_TRUE(bivar_mme_has(log, c.step_line)) << what;
        // The test's pedigree inverse is peeled into its fill-free factor.
        EXPECT_EQ(bivar_mme_has(log, "PCG preconditioner: the fixed effects' block with the animals' pedigree "
                                     "relationships (A-inverse factored without fill)\n"),
                  c.method == BIVAR_MME_PCG)
            << what;
        EXPECT_TRUE(bivar_mme_has(log, "  Iter          LogL         dLogL         score       mcSE       m          "
                                       "step         rho          accepted\n"))
            << what;
        const std::string file = read_file(f.dir.file("R.bivar_results.txt"));
        // The log decides which ending took place, and the result file must then tell the same
        // one. A case marked Either still has to pass these checks.
        const bool converged = bivar_mme_has(log, " (relative LL change < 1e-06)\n");
        if (c.end == BivarMMEEnd::Converged) {
            EXPECT_TRUE(converged) << what << "\n" << log;
        }
        if (converged) {
            EXPECT_TRUE(bivar_mme_has(file, "Convergence: Converged\n")) << what;
        } else {
            EXPECT_TRUE(bivar_mme_has(log, "\n⚠️  REML did not satisfy convergence criteria after ")) << what;
            EXPECT_TRUE(bivar_mme_has(file, "Convergence: Not converged\n")) << what;
            EXPECT_TRUE(bivar_mme_has(file, "  - REML did not satisfy convergence criteria; variance components should "
                                            "be interpreted cautiously.\n"))
                << what;
        }
        // Position 0 means that the banner, a rule of 80 equals signs and the title, opens the
        // file.
        EXPECT_EQ(file.find(std::string(80, '=') + "\nBivariate MME REML Analysis Results\n"), 0u) << what;
        EXPECT_TRUE(bivar_mme_has(file, c.method)) << what;
        // Counts how many of the 15 keys start a line with a two-space indent. The 6 fixed effects
        // are an intercept and two contrasts among the three herds, for each of two traits.
        std::size_t pairs = 0;
        for (const char* key : {"Analysis: MME bivariate REML", "Phenotype file: ", "Ainv/Hinv prefix: ",
                                "Trait 1 position: 3", "Trait 2 position: 4", "Observations: ", "Total animals: 150",
                                "Fixed effects: 6", "MME solver: ", "Step method: ", "Trace mode: ",
                                "Final probes used: ", "Final MC score SE max: ", "Raw phenotypic correlation: ",
                                "Output prefix: "})
            pairs += bivar_mme_has(file, std::string("\n  ") + key);
        EXPECT_EQ(pairs, 15u) << what;
        // Labels are right-aligned to 20 characters: Var(G_trait1) has 13 and needs 7 spaces
        // before it, Cov(G_12) has 9 and needs 11.
        for (const char* label : {"Var(G_trait1)", "Var(G_trait2)", "Cov(G_12)", "Var(E_trait1)", "Var(E_trait2)",
                                  "Cov(E_12)"})
            EXPECT_TRUE(bivar_mme_has(file, std::string(20 - std::string(label).size(), ' ') + label)) << label;
        for (const char* line : {"\nh2_trait1\t", "\tSE=", "\n\nCorrelation Estimates:\nrG\t", "\nrE\t", "\nrP\t",
                                 "rP_raw_complete_cases\t", "  Requested: No\n"})
            EXPECT_TRUE(bivar_mme_has(file, line)) << what << ": " << line;
        const std::vector<std::string> trace = read_lines(f.dir.file("R.iteration.csv"));
        // The header and at least three iterations. The first row is numbered 2, as the check on
        // trace[1] shows.
        ASSERT_GE(trace.size(), 4u) << what;
        EXPECT_EQ(trace[0], "iter,logL,dLogL,score_norm,step_norm,rho,trust_radius,mc_score_se_max,probes_used,"
                            "accepted,accepted_reason,trace_mode_effective,step_method");
        EXPECT_EQ(trace[1].substr(0, 2), "2,") << what;
        // No prediction files without --predict.
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("R.ebv"))) << what;
    }
}


// The first case passes no option at all, so it also pins the defaults: step halving on the LDLT
// backend.
TEST(TwoTraitMMERoute, EveryStepRuleAndTraceModeWritesItsFiles) {
    // With fixed probes the Hutchinson score vanishes near, not at, the
    // optimum of the exact LDLT likelihood: a step there may find no rise, and
    // a rejection after iteration 2 ends the fit unconverged (on these data the
    // halving run converges and the dogleg run stops so).
    check_bivar_mme_runs(bivar_mme_files(),
                         {{{}, BIVAR_MME_HALVING, BIVAR_MME_LDLT, BivarMMEEnd::Either},
                          {{"--step-method", "dogleg"}, BIVAR_MME_DOGLEG, BIVAR_MME_LDLT, BivarMMEEnd::Either},
                          {{"--trace-mode", "exact"}, BIVAR_MME_HALVING, BIVAR_MME_LDLT, BivarMMEEnd::Converged},
                          {{"--trace-mode", "exact", "--step-method", "dogleg"}, BIVAR_MME_DOGLEG, BIVAR_MME_LDLT,
                           BivarMMEEnd::Converged},
                          {{"--trace-mode", "fdiff", "--step-method", "dogleg"}, BIVAR_MME_DOGLEG, BIVAR_MME_LDLT,
                           BivarMMEEnd::Converged}});
}

// These cases also require the preconditioner line in the log, which the LDLT cases must not have.
TEST(TwoTraitMMERoute, PcgBackendWithEitherStepRule) {
    check_bivar_mme_runs(bivar_mme_files(),
                         {{{"--mme-solver", "pcg"}, BIVAR_MME_HALVING, BIVAR_MME_PCG, BivarMMEEnd::Converged},
                          // Near the optimum the dogleg steps follow the Hutchinson score's noise, and
                          // whether the last one is taken rests on the log-likelihood's sixth digit.
                          {{"--step-method", "dogleg", "--mme-solver", "pcg"}, BIVAR_MME_DOGLEG, BIVAR_MME_PCG,
                           BivarMMEEnd::Either}});
}

// The order of the traits is only a labelling, so exchanging the two phenotype columns must
// exchange the variances and leave covariances, correlation and likelihood as they are. Both
// traits use the herd column as covariate, so the fixed effects do not change.
TEST(TwoTraitMMERoute, SwappingTheTraitsSwapsTheEstimates) {
    BivarMMEFiles& f = bivar_mme_files();
    // Exact traces keep the noise of random probes out of both fits, so the estimates can be held
    // to a relative 1e-4.
    ASSERT_EQ(run_quennix(f.args("A", {"--trace-mode", "exact"})).status, 0);
    ASSERT_EQ(run_quennix(f.args("B", {"--trace-mode", "exact"}, "4", "3")).status, 0);
    const std::string a = read_file(f.dir.file("A.log")), b = read_file(f.dir.file("B.log"));
    // The left label is looked up in run A and the right one in run B. Quantities that belong to
    // both traits are paired with themselves.
    const std::pair<const char*, const char*> swapped[] = {{"Var(G_trait1)", "Var(G_trait2)"},
                                                           {"Var(E_trait1)", "Var(E_trait2)"},
                                                           {"Cov(G_12)", "Cov(G_12)"},
                                                           {"Cov(E_12)", "Cov(E_12)"},
                                                           {"h²(Trait 1)", "h²(Trait 2)"},
                                                           {"Genetic Corr (rG)", "Genetic Corr (rG)"}};
    for (const auto& [x, y] : swapped) {
        const double va = bivar_mme_value(a, x), vb = bivar_mme_value(b, y);
        EXPECT_NEAR(va, vb, 1e-4 * std::abs(va)) << x;
    }
    const auto final_logL = [](const std::string& text) {
        const std::string key = "Final Log-Likelihood: ";
        return std::stod(text.substr(text.find(key) + key.size()));
    };
    EXPECT_NEAR(final_logL(a), final_logL(b), 1e-3);
}

TEST(TwoTraitMMERoute, PredictionWritesBetaAnovaEbvAndTheOutputList) {
    BivarMMEFiles& f = bivar_mme_files();
    // Both rounds write to the prefix P. The plain run comes second, so its header check also
    // shows that the reliability columns of the first were replaced.
    for (const bool reliability : {true, false}) {
        std::vector<std::string> extra = {"--trace-mode", "exact", "--predict"};
        if (reliability) extra.push_back("--reliability");
        const auto r = run_quennix(f.args("P", extra));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(bivar_mme_has(r.out, "⏱️  Total run time: "));
        const std::vector<std::string> ebv = read_lines(f.dir.file("P.ebv"));
        ASSERT_EQ(ebv.size(), 151u);  // every animal of the inverse, with or without records
        EXPECT_EQ(ebv[0], reliability ? "ID\tEBV_T1\tSE_T1\tPEV_T1\tReliability_T1\tEBV_T2\tSE_T2\tPEV_T2\tReliability_T2"
                                      : "ID\tEBV_T1\tEBV_T2");
        const std::vector<std::string> ids = read_lines(f.ainv + ".inv.id");
        // Rows follow the ID file of the inverse. Comparing with the tab included keeps an1 from
        // matching a row of an10.
        for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ebv[i + 1].substr(0, ids[i].size() + 1), ids[i] + "\t");
        const std::vector<std::string> beta = read_lines(f.dir.file("P.beta"));
        ASSERT_EQ(beta.size(), 7u);  // header and p = 6
        EXPECT_TRUE(bivar_mme_has(beta[1], "T1:Intercept"));
        const std::string anova = read_file(f.dir.file("P.anova"));
        EXPECT_TRUE(bivar_mme_has(anova, "T1:")) << anova;
        const std::string file = read_file(f.dir.file("P.bivar_results.txt"));
        EXPECT_TRUE(bivar_mme_has(file, "  Requested: Yes\n"));
        const std::string list = "\nGenerated Output Files:\n  Fixed effects: " + f.dir.file("P") + ".beta\n  ANOVA: " +
                                 f.dir.file("P") + ".anova\n";
        EXPECT_TRUE(bivar_mme_has(file, list)) << file;
        EXPECT_TRUE(bivar_mme_has(file, std::string("  Reliability: ") +
                                            (reliability ? "SE/PEV/Reliability columns included in EBV file\n"
                                                         : "not written\n")));
        EXPECT_FALSE(bivar_mme_has(file, "EBV: not written"));
        if (reliability) {
            // Reliability = 1 - PEV / Var(G) in [0, 1], SE = sqrt(PEV).
            std::istringstream row(ebv[1]);
            std::string id;
            double e1, se1, pev1, rel1;
            // Reads the columns in header order: ID, EBV, SE, PEV and reliability of trait 1. The
            // printed values are rounded, so SE is compared with a relative tolerance.
            row >> id >> e1 >> se1 >> pev1 >> rel1;
            EXPECT_NEAR(se1, std::sqrt(pev1), 1e-5 * se1);
            EXPECT_GE(rel1, 0.0);
            EXPECT_LE(rel1, 1.0);
        }
    }
}

// Each failure has a prefix of its own (E, N, D, V) that no other test uses, so the absence of a
// result file cannot be blurred by an earlier run.
TEST(TwoTraitMMERoute, FailuresLeaveOnlyTheLog) {
    BivarMMEFiles& f = bivar_mme_files();
    // No usable record: the loader ends the run with status 1.
    testutil::write_file(f.dir.file("empty.txt"), "ID\therd\tgrowth\tcarcass\nan1\tNA\t1\t2\n");
    std::vector<std::string> a = f.args("E", {});
    // Element 6 is the value of --phefile. The only record in the new file has both trait values
    // but NA for herd, so the missing covariate alone makes it unusable.
    a[6] = f.dir.file("empty.txt");
    auto r = run_quennix(a);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bivar_mme_has(r.err, "Bivariate MME phenotype loader: no valid phenotype records remained")) << r.err;
    EXPECT_TRUE(std::filesystem::exists(f.dir.file("E.log")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("E.bivar_results.txt")));
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("E.iteration.csv")));

    // A trait without records (its column beyond every row) has nothing to fit.
    r = run_quennix(f.args("N", {}, "3", "9"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bivar_mme_has(r.err, "Trait 2: ")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("N.bivar_results.txt")));

    // An iteration file that cannot be written: an error naming it, and no result file either.
    std::filesystem::create_directory(f.dir.file("D.iteration.csv"));
    r = run_quennix(f.args("D", {"--trace-mode", "exact"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bivar_mme_has(r.err, "D.iteration.csv")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("D.bivar_results.txt")));

    // --predict without --reml stays refused before anything is read.
    std::vector<std::string> p = f.args("V", {"--predict"});
    // Element 1 is --reml. What remains still asks for --two-traits, --MME and --predict, so the
    // refusal concerns the missing option alone.
    p.erase(p.begin() + 1);  // --reml
    r = run_quennix(p);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bivar_mme_has(r.err, "must be used with --reml")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("V.bivar_results.txt")));
}

}  // namespace
}  // namespace quennix
