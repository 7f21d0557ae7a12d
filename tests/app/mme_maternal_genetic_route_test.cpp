// `quennix --reml --MME --maternal-genetic` end to end on a 120-animal pedigree
// with about 40 dams (unknown and outside dams, dams without records, dams
// that are offspring with records themselves, an animal not in the pedigree):
// the fit and breeding values against the dense maternal-genetic run with the
// kinship inv(Ainv), the log blocks and files of every trace mode and backend,
// and the runs on unusable or weak input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/mme_model_files.h"
#include "core/number_text.h"
#include "mme/mme_fixture.h"
#include "test_util.h"

namespace quennix {
namespace mme_maternal_genetic_route_test {

using Args = std::vector<std::string>;
using testutil::read_file;
using testutil::read_lines;
using testutil::run_quennix;
using testmmefiles::contains_text;
using testmmefiles::Result;
using testmmefiles::result_of;

const char* const COMPONENTS[] = {"Genetic", "MaternalGenetic", "DirectMaternalCov", "Residual"};

// Pedigree of `animals` (the first 12 founders, dams at odd positions among the
// first 80) and one record per animal from the seventh on: y = 30 + herd + ad +
// am(dam) + e, (ad, am) drawn from G0 (x) A by Mendelian sampling with
// G0 = [[1.0, -0.3], [-0.3, 1.5]].
std::string write_population(const testutil::TempDir& dir, const std::string& name, int animals,
                             const std::string& dam_of_every_record = "") {
    testmme::FixtureDraws draws(23);
    std::ostringstream ped, phe;
    ped << "animal\tsire\tdam\n";
    phe << "ID\therd\ttrait\tdam\n";
    std::vector<double> ad(animals), am(animals);
    const Eigen::Matrix2d G0 = (Eigen::Matrix2d() << 1.0, -0.3, -0.3, 1.5).finished();
    const Eigen::Matrix2d L = G0.llt().matrixL();
    for (int i = 0; i < animals; ++i) {
        const std::string id = "an" + std::to_string(i + 1);
        const Eigen::Vector2d z(draws.normal(), draws.normal());
        std::string sire = "0", dam = "0";
        Eigen::Vector2d u = L * z;
        if (i >= 12) {
            const int pool = std::min(i, 80) / 2;
            const int s = draws.below(pool) * 2, d = 1 + draws.below(std::min(pool, 40)) * 2;
            sire = "an" + std::to_string(s + 1);
            dam = "an" + std::to_string(d + 1);
            u = std::sqrt(0.5) * u + 0.5 * Eigen::Vector2d(ad[s] + ad[d], am[s] + am[d]);
        }
        ad[i] = u(0);
        am[i] = u(1);
        ped << id << "\t" << sire << "\t" << dam << "\n";
        if (i < 6 || i >= 130) continue;  // founders without records: dams without records among them
        std::string record_dam = dam;
        if (i % 23 == 7) record_dam = "0";          // unknown dam
        if (i % 29 == 11) record_dam = "outsider";  // a dam outside the inverse
        if (record_dam == "0" && i < 12 && i % 23 != 7) record_dam = "an" + std::to_string(2 + 2 * (i % 3));
        if (!dam_of_every_record.empty()) record_dam = dam_of_every_record;
        double y = 30.0 + ad[i] + draws.normal();
        const int herd = draws.below(3);
        y += herd;
        const auto dam_index = record_dam.rfind("an", 0) == 0 ? std::stoi(record_dam.substr(2)) - 1 : -1;
        if (dam_index >= 0 && dam_index < animals) y += am[static_cast<std::size_t>(dam_index)];
        phe << id << "\tH" << herd << "\t" << detail::general_text(y, 12) << "\t" << record_dam << "\n";
    }
    phe << "stranger\tH1\t3.0\tan3\n";
    testutil::write_file(dir.file(name + ".ped.txt"), ped.str());
    testutil::write_file(dir.file(name + ".txt"), phe.str());
    return dir.file(name + ".txt");
}

struct Files {
    testutil::TempDir dir;
    int n_animals = 120;
    double half_logdet_A = 0.0;
    Files() {
        write_population(dir, "wean", n_animals);
        const auto r =
            run_quennix({"--kinship", "--pedigree", dir.file("wean.ped.txt"), "--Ainv", "--out", dir.file("ped")});
        EXPECT_EQ(r.status, 0) << r.err;
        half_logdet_A = testmmefiles::write_dense_inverse_of(dir.file("ped"), dir.file("A"));
    }
    testutil::RunResult mme(const std::string& out, const Args& extra, const std::string& phe = "wean.txt",
                            const std::string& inverse = "ped") const {
        Args args = {"--reml", "--MME", "--maternal-genetic", "--dam-col", "4", "--kin-file", dir.file(inverse),
                     "--phefile", dir.file(phe), "--phe-pos", "3", "--covar-pos", "2", "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quennix(args);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

// ID -> the numeric columns of an EBV file.
std::map<std::string, std::vector<double>> ebv_rows(const std::string& path) {
    std::map<std::string, std::vector<double>> rows;
    const std::vector<std::string> lines = read_lines(path);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string id, cell;
        in >> id;
        std::vector<double>& row = rows[id];
        while (in >> cell) row.push_back(std::atof(cell.c_str()));
    }
    return rows;
}

TEST(MMEMaternalGeneticRoute, FitAndBreedingValuesEqualTheDenseRunAndItsFilesAreWritten) {
    const Files& f = files();
    const auto r = f.mme("R", {"--trace-mode", "fdiff", "--mme-solver", "ldlt", "--predict", "--reliability"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto d = run_quennix({"--reml", "--maternal-genetic", "--dam-col", "4", "--kin-file", f.dir.file("A"),
                                "--phefile", f.dir.file("wean.txt"), "--phe-pos", "3", "--covar-pos", "2",
                                "--compute-precision", "float64", "--predict", "--reliability", "--out",
                                f.dir.file("D")});
    ASSERT_EQ(d.status, 0) << d.err;
    const Result sparse = result_of(f.dir.file("R.variance_components.txt"));
    const Result dense = result_of(f.dir.file("D.variance_components.txt"));
    const double size = std::sqrt(dense.variance.at("Genetic") * dense.variance.at("MaternalGenetic"));
    for (const char* name : COMPONENTS)
        EXPECT_NEAR(sparse.variance.at(name), dense.variance.at(name),
                    1e-3 * std::max(std::fabs(dense.variance.at(name)), size))
            << name;
    // Two genetic effects over A: log|A| twice in the dense likelihood.
    EXPECT_NEAR(sparse.logL - 2.0 * f.half_logdet_A, dense.logL, 1e-6 * std::fabs(dense.logL) + 5e-5);

    const std::string log = read_file(f.dir.file("R.log"));
    for (const std::string& line : std::vector<std::string>{
             "\n========== Univariate maternal genetic mode ==========\n",
             "Covariates: --covar-pos (factor) & --qcovar-pos (numeric)\n",
             "Maternal genetic incidence: phenotype column 4 (--dam-col)\n",
             " records have zero maternal-genetic incidence (missing/unknown dam); those rows inform only direct "
             "genetic and residual terms.\n",
             "\n========== AI-REML (UNI maternal genetic covariance, FULL Ainv + Za + Zm) ==========\n"
             "N_all=120, M_used=114, nobs=114, p=3, dams_used=",
             ", trace=finite-difference score\n",
             "\n  Iter          LogL         sa2         sm2         sam         se2       r_am      ΔLogL   NRfrac     "
             "|score|   active\n" + std::string(125, '-') + "\n     1 ",
             "\n✓ Converged at iteration ",
             "📊 Single-Trait Maternal Genetic Model Results",
             "\n========== Step6: BLUP (direct + maternal genetic effects) + Fixed effects inference ==========\n",
             "🔎 Computing maternal-genetic covariance PEV/Reliability from sparse MME inverse diagonal...\n",
             "ℹ️  No per-ID total effect column is written"})
        EXPECT_TRUE(contains_text(log, line)) << line;
    EXPECT_FALSE(contains_text(log, "Observed-only maternal-genetic A22"));
    EXPECT_FALSE(contains_text(log, "(<20)"));

    const std::string vc = read_file(f.dir.file("R.variance_components.txt"));
    for (const char* line :
         {"Single-Trait Maternal Genetic Model Results\n", "Method: AI-REML-Dogleg correlated, FULL Ainv + Za + Zm [ldlt]\n",
          "  Analysis: MME single-trait maternal genetic REML\n", "  Ainv/Hinv prefix: ", "  Phenotype position: 3\n",
          "  Dam column: 4\n", "  Effective records: 114\n", "  Offspring with records: 114\n", "  Valid dam rows: ",
          "  Zero-incidence rows: ", "  Dams with records: ", "  Total animals: 120\n", "  Fixed effects: 3\n",
          "  MME solver: ldlt\n", "  MME REML mode: auto\n", "  Output prefix: ",
          "  - 9 records have zero maternal-genetic incidence", "h2+m2", "r_am"})
        EXPECT_TRUE(contains_text(vc, line)) << line;
    EXPECT_LT(vc.find("  MME REML mode: auto\n"), vc.find("  Output prefix: "));

    // The trace: the direct component is named after the inverse.
    const std::vector<std::string> trace = read_lines(f.dir.file("R.iteration.csv"));
    ASSERT_GE(trace.size(), 4u);
    EXPECT_NE(trace[0].find(",accepted,ped,MaternalGenetic,G3,Residual"), std::string::npos) << trace[0];

    // Breeding values of every animal of the inverse, direct and maternal, no total.
    const std::vector<std::string> ebv = read_lines(f.dir.file("R.ebv"));
    ASSERT_EQ(ebv.size(), 121u);
    EXPECT_EQ(ebv[0], "ID\tEBV\tSE_EBV\tPEV_EBV\tReliability_EBV\tMaternalGenetic\tSE_MaternalGenetic\t"
                      "PEV_MaternalGenetic\tReliability_MaternalGenetic");
    const auto sparse_ebv = ebv_rows(f.dir.file("R.ebv"));
    const auto dense_ebv = ebv_rows(f.dir.file("D.ebv"));
    ASSERT_EQ(sparse_ebv.size(), dense_ebv.size());
    double spread = 0.0;
    for (const auto& [id, row] : dense_ebv) spread = std::max({spread, std::fabs(row[0]), std::fabs(row[4])});
    for (const auto& [id, row] : dense_ebv) {
        const std::vector<double>& s = sparse_ebv.at(id);
        ASSERT_EQ(s.size(), 8u) << id;
        ASSERT_EQ(row.size(), 8u) << id;
        // At estimates equal to 1e-3: values to 1e-2 of their spread, PEVs to 1e-2.
        for (int k : {0, 4}) EXPECT_NEAR(s[k], row[k], 1e-2 * spread) << id << " " << k;
        for (int k : {2, 6}) EXPECT_NEAR(s[k], row[k], 1e-2 * row[k]) << id << " " << k;
        // The sparse reliability is 1 - PEV / sigma, the dense one 1 - PEV / (sigma A_ii):
        // the same for the founders (A_ii = 1).
        if (std::stoi(id.substr(2)) <= 12) {
            for (int k : {3, 7}) EXPECT_NEAR(s[k], row[k], 1e-2) << id << " " << k;
        }
    }
    for (const char* suffix : {".beta", ".anova"})
        EXPECT_TRUE(std::filesystem::exists(f.dir.file("R" + std::string(suffix)))) << suffix;
}

TEST(MMEMaternalGeneticRoute, EveryTraceModeAndBackend) {
    const Files& f = files();
    // Exact traces are announced and taken by finite differences: the same fit.
    const auto x = f.mme("X", {"--trace-mode", "exact", "--mme-solver", "ldlt", "--mme-reml-mode", "full"});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(contains_text(read_file(f.dir.file("X.log")),
                              ", trace=requested exact MME-column solve (correlated maternal-genetic block currently "
                              "uses finite-difference score)\n"));
    const auto fd = f.mme("F", {"--trace-mode", "fdiff", "--mme-solver", "ldlt", "--mme-reml-mode", "full"});
    ASSERT_EQ(fd.status, 0) << fd.err;
    const Result exact = result_of(f.dir.file("X.variance_components.txt"));
    const Result fdiff = result_of(f.dir.file("F.variance_components.txt"));
    for (const char* name : COMPONENTS) EXPECT_EQ(exact.variance.at(name), fdiff.variance.at(name)) << name;
    EXPECT_TRUE(contains_text(read_file(f.dir.file("X.variance_components.txt")), "  MME REML mode: full\n"));
    // Without --predict: the result and trace files only.
    for (const char* suffix : {".beta", ".anova", ".ebv"})
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("X" + std::string(suffix)))) << suffix;
    EXPECT_TRUE(std::filesystem::exists(f.dir.file("X.iteration.csv")));

    // Hutchinson scores under either backend reach the same optimum within
    // their Monte-Carlo error; PCG labels its method.
    struct Case {
        const char* solver;
        const char* method;
    } cases[] = {{"ldlt", "[ldlt]\n"}, {"pcg", "[pcg/slq]\n"}};
    for (const Case& c : cases) {
        const std::string out = std::string("H") + c.solver;
        const auto r = f.mme(out, {"--mme-solver", c.solver, "--mme-pcg-tol", "1e-10", "--mme-pcg-probes", "40",
                                   "--mme-pcg-lanczos", "40", "--predict"});
        ASSERT_EQ(r.status, 0) << c.solver << r.err;
        const std::string vc = read_file(f.dir.file(out + ".variance_components.txt"));
        EXPECT_TRUE(contains_text(vc, std::string("Method: AI-REML-Dogleg correlated, FULL Ainv + Za + Zm ") + c.method))
            << c.solver;
        const Result h = result_of(f.dir.file(out + ".variance_components.txt"));
        const double total = fdiff.variance.at("Genetic") + fdiff.variance.at("MaternalGenetic") +
                             fdiff.variance.at("Residual");
        for (const char* name : COMPONENTS)
            EXPECT_NEAR(h.variance.at(name), fdiff.variance.at(name), 0.1 * total) << c.solver << " " << name;
        EXPECT_EQ(read_lines(f.dir.file(out + ".ebv")).size(), 121u) << c.solver;
    }
}

TEST(MMEMaternalGeneticRoute, WeakOrUnusableInput) {
    const Files& f = files();
    // No valid dam: the fit still runs, with the warning in the log and the file.
    write_population(f.dir, "nodam", f.n_animals, "0");
    // Three dams only.
    {
        std::ostringstream three;
        const std::vector<std::string> lines = read_lines(f.dir.file("wean.txt"));
        three << lines[0] << "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::string line = lines[i];
            line = line.substr(0, line.rfind('\t')) + "\tan" + std::to_string(1 + 2 * (i % 3));
            three << line << "\n";
        }
        testutil::write_file(f.dir.file("three.txt"), three.str());
    }
    struct Case {
        const char* phe;
        std::string warning;
    } cases[] = {
        {"nodam.txt",
         "No valid dam incidence remained after filtering; maternal genetic variance is not identifiable and may "
         "collapse to the boundary."},
        {"three.txt",
         "Very few distinct dams remain after filtering (<5); maternal genetic variance will be weakly identified."},
    };
    int k = 0;
    for (const Case& c : cases) {
        const std::string out = "W" + std::to_string(k++);
        const auto r = f.mme(out, {"--trace-mode", "fdiff", "--mme-solver", "ldlt"}, c.phe);
        ASSERT_EQ(r.status, 0) << c.phe << r.err;
        EXPECT_TRUE(contains_text(read_file(f.dir.file(out + ".log")), "⚠️  " + c.warning + "\n")) << c.phe;
        EXPECT_TRUE(contains_text(read_file(f.dir.file(out + ".variance_components.txt")), "  - " + c.warning + "\n"))
            << c.phe;
    }
    EXPECT_TRUE(contains_text(read_file(f.dir.file("W0.variance_components.txt")), "  Valid dam rows: 0\n"));

    // Refusals: status 1 and nothing but the log.
    const auto observed = f.mme("O", {"--mme-reml-mode", "observed-only", "--predict"});
    EXPECT_EQ(observed.status, 1);
    EXPECT_TRUE(contains_text(observed.err,
                              "❎ Error: --MME --maternal-genetic does not yet support --mme-reml-mode observed-only"));
    testutil::write_file(f.dir.file("none.txt"), "ID\therd\ttrait\tdam\nstranger\tH1\t2.0\tan3\nan9\tH1\tNA\tan3\n");
    const auto none = f.mme("N", {"--predict"}, "none.txt");
    EXPECT_EQ(none.status, 1) << none.err;
    for (const char* out : {"O", "N"})
        for (const char* suffix : {".variance_components.txt", ".iteration.csv", ".beta", ".ebv"})
            EXPECT_FALSE(std::filesystem::exists(f.dir.file(out + std::string(suffix)))) << out << suffix;
}

// A birth date written yyyymmdd as a covariate (a large offset: the
// fixed-effect block of C is ill-conditioned) and PCG capped at its fewest
// iterations with a tolerance it cannot reach: no evaluation of the start
// succeeds, so the fit stops before any result file. The same records fit
// with the default cap.
TEST(MMEMaternalGeneticRoute, AFitWithoutAUsableEvaluationEndsWithStatusTwoAndOnlyTheLog) {
    const Files& f = files();
    {
        std::ostringstream dated;
        const std::vector<std::string> lines = read_lines(f.dir.file("wean.txt"));
        dated << lines[0] << "\tdate\n";
        for (std::size_t i = 1; i < lines.size(); ++i) dated << lines[i] << "\t" << 20260400 + (37 * i) % 11 << "\n";
        testutil::write_file(f.dir.file("dated.txt"), dated.str());
    }
    const Args pcg = {"--qcovar-pos", "5", "--mme-solver", "pcg", "--predict", "--reliability"};
    const auto fits = f.mme("Dated", pcg, "dated.txt");
    EXPECT_EQ(fits.status, 0) << fits.err;
    Args capped = pcg;
    capped.insert(capped.end(), {"--mme-pcg-maxit", "20", "--mme-pcg-tol", "1e-10"});
    const auto r = f.mme("U", capped, "dated.txt");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains_text(r.err, "❎ Error: Initial maternal-genetic eval failed.")) << r.err;
    EXPECT_TRUE(contains_text(read_file(f.dir.file("U.log")), "Initial maternal-genetic eval failed."));
    for (const char* suffix : {".variance_components.txt", ".iteration.csv", ".beta", ".anova", ".ebv"})
        EXPECT_FALSE(std::filesystem::exists(f.dir.file("U" + std::string(suffix)))) << suffix;
}

}  // namespace mme_maternal_genetic_route_test
}  // namespace quennix
