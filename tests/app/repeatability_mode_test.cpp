// The dense repeatability run end to end: the built program on a kinship
// file and repeated records (interleaved, with a record of an animal outside
// the kinship), its files against independent references, its engine and
// test-day choices, and the metamorphic checks on the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "genotype/kinship_files.h"
#include "reml_maternal/repeated_records_fixture.h"
#include "reml_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using namespace repeated_fixture;

// The numbers of a "name value ..." row of a result file.
std::map<std::string, std::vector<double>> table_rows(const std::string& path) {
    std::map<std::string, std::vector<double>> rows;
    for (const std::string& line : testutil::read_lines(path)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        std::vector<double> values;
        // NA becomes NaN, and other text that is not a number becomes 0 through atof. The line
        // "HTD column: NA" is thus stored under HTD as 0 and NaN, so callers should ask only for
        // rows known to be numeric.
        for (std::string cell; in >> cell;) values.push_back(cell == "NA" ? NAN : std::atof(cell.c_str()));
        // The first row with a given name wins, so a later line that starts with the same word
        // cannot replace it. A line with a single word has no values and is dropped.
        if (!values.empty() && !rows.count(name)) rows[name] = values;
    }
    return rows;
}

Eigen::Vector3d components(const std::string& prefix) {
    // The order genetic, permanent environment, residual is the one in which the tests index sigma
    // and in which the reference takes its kernels. A missing row makes at() throw instead of
    // passing as zero.
    auto rows = table_rows(prefix + ".variance_components.txt");
    return {rows.at("Genetic").at(0), rows.at("PermanentEnv").at(0), rows.at("Residual").at(0)};
}

// ID -> EBV, PermanentEnv, Total of the .ebv file, and the IDs in file order.
struct EbvFile {
    // The map sorts by ID, so the order of the file is kept separately for the test that compares
    // it with the kinship order.
    std::vector<std::string> ids;
    std::map<std::string, Eigen::Vector3d> values;
};
EbvFile read_ebv(const std::string& path) {
    EbvFile f;
    const std::vector<std::string> lines = testutil::read_lines(path);
    // This reader fits only the four-column layout. A run with --reliability writes ten columns
    // and is parsed in its own test.
    EXPECT_EQ(lines.at(0), "ID\tEBV\tPermanentEnv\tTotal");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string id;
        Eigen::Vector3d v;
        in >> id >> v[0] >> v[1] >> v[2];
        f.ids.push_back(id);
        f.values[id] = v;
    }
    return f;
}

// Each test has its own directory holding the kinship G and the records rep.txt. Tests vary the
// options, the output prefix or the phenotype file through run(), and write further record files
// from d when they need another order, scale or design.
class RepeatabilityRun : public ::testing::Test {
protected:
    testutil::TempDir dir;
    RepeatedRecords d = make_repeated_records();

    void SetUp() override {
        // The kinship goes to disk in single precision, so d.K is replaced by the rounded matrix
        // after writing. References built from the unrounded one would solve a slightly different
        // problem from the run.
        const Eigen::MatrixXf Kf = d.K.cast<float>();
        WriteGRMBin(dir.file("G"), Kf, d.animal_ids, std::cout);
        d.K = Kf.cast<double>();  // as the run reads it
        write_records(d, "rep.txt");
    }

    // ID, trait, covariate, a test-day class; a record outside the kinship first.
    void write_records(const RepeatedRecords& data, const std::string& name, double unit = 1.0,
                       const std::vector<std::size_t>& order = {}) const {
        std::ostringstream phe;
        // Seventeen significant digits bring a double back unchanged, so the run and the
        // references work on the same trait and covariate values.
        phe.precision(17);
        // The stranger is not in the kinship and has to be dropped, which is why the number of
        // effective records expected later is d.y.size() and not one more.
        phe << "ID\ttrait\tcov\thtd\nstranger\t1.5\t0.2\tT1\n";
        for (std::size_t k = 0; k < data.record_ids.size(); ++k) {
            // order lists which record goes on each line, and an empty list keeps the original
            // order. The test-day class comes from j, the record, and not from k, the line, so a
            // record keeps its class when it is moved.
            const std::size_t j = order.empty() ? k : order[k];
            // unit scales the trait alone; the covariate stays as it is, so a change of unit
            // should pass straight into the estimates.
            phe << data.record_ids[j] << "\t" << unit * data.y[static_cast<Eigen::Index>(j)] << "\t"
                << data.X(static_cast<Eigen::Index>(j), 1) << "\tT" << (j % 3) << "\n";
        }
        testutil::write_file(dir.file(name), phe.str());
    }

    testutil::RunResult run(const Args& extra, const std::string& out = "R", const std::string& phe = "rep.txt") const {
        // The paths are absolute, so the run does not depend on the working directory. Column 2 is
        // the trait; the covariate (3) and the test-day class (4) come into the model only when a
        // test names them.
        Args args = {"--reml", "--repeatability", "--kin-file", dir.file("G"), "--phefile", dir.file(phe),
                     "--phe-pos", "2", "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return testutil::run_quennix(args);
    }
};

TEST_F(RepeatabilityRun, PredictionRunWritesEveryFileAndMatchesTheReferences) {
    const auto r = run({"--qcovar-pos", "3", "--predict"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("R.log"));
    for (const char* line :
         {"=== Single-Trait Repeatability REML Analysis ===\n",
          "ℹ️  Repeatability model uses multi-component method exact-ai by default.\n",
          "\t110 individuals were detected in the kinship file.\n", "\t100 animals with records\n",
          "📊 Single-Trait Repeatability Model Results\n", "\n🏃 Predicting repeatability random effects...\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The simulated records do repeat animals, so the warning about a missing repeat structure
    // must not appear here.
    EXPECT_EQ(log.find("No repeated IDs"), std::string::npos);
    for (const char* suffix : {".variance_components.txt", ".iteration.csv", ".ebv", ".beta", ".anova"})
        EXPECT_TRUE(std::filesystem::exists(dir.file(std::string("R") + suffix))) << suffix;
    const std::string result = testutil::read_file(dir.file("R.variance_components.txt"));
    for (const std::string& row : {"  Effective records: " + std::to_string(d.y.size()), std::string("  Animals with records: 100"),
                                  std::string("  Total animals: 110"), std::string("  HTD column: NA"),
                                  std::string("  Fixed effects: 2")})
        EXPECT_NE(result.find(row + "\n"), std::string::npos) << row;

    // Estimates: the profile-REML maximum over the explicit V (the default
    // dogleg stops a few 1e-4 short of it).
    const Eigen::Vector3d sigma = components(dir.file("R"));
    const Eigen::VectorXd best = reference::profile_reml_maximum(d.explicit_kernels(), d.X, d.y, 50.0);
    // The tolerance is relative to each component: a reference value of 0.5 allows a difference of
    // 0.001.
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(sigma[k], best[k], 2e-3 * best[k]) << k;

    // Every kinship ID in kinship order; values as Henderson's equations give
    // them at the reported variances (six significant digits in the file).
    const EbvFile ebv = read_ebv(dir.file("R.ebv"));
    EXPECT_EQ(ebv.ids, d.animal_ids);
    const Eigen::Index q = d.X.cols(), N = d.K.rows();
    // The columns are the fixed effects, then N genetic effects, then N permanent environment
    // effects. With 2 fixed effects and 110 animals that makes 222. Both random effects use the
    // same Z, because every record belongs to one animal in both roles.
    Eigen::MatrixXd W(d.y.size(), q + 2 * N);
    W << d.X, d.Z, d.Z;
    Eigen::MatrixXd C = W.transpose() * W;
    // The equations are multiplied through by the residual variance, so each random block gains a
    // variance ratio: K inverse times residual over genetic here, and the identity times residual
    // over permanent environment next. For variances 2, 1 and 4 the factors are 2 and 4. Without
    // these terms Z would enter twice and the system would be singular.
    C.block(q, q, N, N) += d.K.inverse() * (sigma[2] / sigma[0]);
    C.block(q + N, q + N, N, N).diagonal().array() += sigma[2] / sigma[1];
    const Eigen::VectorXd s = C.fullPivLu().solve(W.transpose() * d.y);
    // Tolerances use the largest effect of each kind, because single effects can be close to zero.
    // The 10 animals without records have a permanent environment solution of 0, for which a
    // relative tolerance would allow no error.
    const double g_scale = s.segment(q, N).cwiseAbs().maxCoeff(), p_scale = s.tail(N).cwiseAbs().maxCoeff();
    for (Eigen::Index a = 0; a < N; ++a) {
        // Values are looked up by ID, so a wrong order shows up in the ID comparison above and not
        // as a long list of wrong numbers.
        const Eigen::Vector3d& v = ebv.values.at(d.animal_ids[static_cast<std::size_t>(a)]);
        EXPECT_NEAR(v[0], s[q + a], 1e-5 * g_scale);
        EXPECT_NEAR(v[1], s[q + N + a], 1e-5 * p_scale);
        // Total is compared with the sum of two numbers that were themselves rounded for printing,
        // so it can match only to within their combined rounding.
        EXPECT_NEAR(v[2], v[0] + v[1], 1e-5 * (g_scale + p_scale));
    }

    // .beta: GLS estimates and sqrt(diag((X'V^-1X)^-1)); .anova: F = Wald / Df, e row sigma_e.
    const Eigen::MatrixXd Vinv = reference::dense_V(d.explicit_kernels(), sigma).inverse();
    // The reference inverts V directly at the variances the run reported, so a difference here
    // comes from the fixed-effect step and not from the variance search.
    const Eigen::MatrixXd cov = (d.X.transpose() * Vinv * d.X).inverse();
    const Eigen::VectorXd b = cov * d.X.transpose() * Vinv * d.y;
    const std::vector<std::string> beta = testutil::read_lines(dir.file("R.beta"));
    // A header and one line for each of the two fixed effects.
    ASSERT_EQ(beta.size(), 3u);
    for (int j = 0; j < 2; ++j) {
        // The + 1 skips the header, so line j + 1 belongs to column j of X.
        std::istringstream in(beta[static_cast<std::size_t>(j + 1)]);
        std::string label;
        double estimate = 0, se = 0;
        in >> label >> estimate >> se;
        // The small absolute term keeps the check usable when an estimate is near zero and the
        // relative part vanishes.
        EXPECT_NEAR(estimate, b[j], 1e-5 * std::fabs(b[j]) + 1e-6);
        EXPECT_NEAR(se, std::sqrt(cov(j, j)), 1e-4 * std::sqrt(cov(j, j)) + 1e-6);
    }
    const std::vector<std::string> anova_lines = testutil::read_lines(dir.file("R.anova"));
    std::istringstream last(anova_lines.back());
    std::string e_label;
    double df = 0, ss = 0, ms = 0;
    last >> e_label >> df >> ss >> ms;
    EXPECT_EQ(e_label, "e");
    EXPECT_NEAR(ms, sigma[2], 0.5 + 1e-6);  // the ANOVA prints mean squares without decimals
    ASSERT_EQ(anova_lines.size(), 3u);  // header, the covariate, e
    std::istringstream covariate(anova_lines[1]);
    std::string factor;
    double df1 = 0, ss1 = 0, ms1 = 0, F = 0;
    covariate >> factor >> df1 >> ss1 >> ms1 >> F;
    // With one degree of freedom the Wald statistic is the squared estimate over its variance, and
    // F equals it. An estimate of 0.6 with variance 0.04 gives 0.36 / 0.04 = 9.
    const double wald = b[1] * b[1] / cov(1, 1);
    EXPECT_EQ(df1, 1.0);
    EXPECT_NEAR(F, wald, 1e-3 * wald);
}

TEST_F(RepeatabilityRun, ReliabilityAddsItsColumnsForBothEffects) {
    ASSERT_EQ(run({"--qcovar-pos", "3", "--predict", "--reliability"}, "Rel").status, 0);
    const std::vector<std::string> lines = testutil::read_lines(dir.file("Rel.ebv"));
    // The header plus all 110 kinship animals, including the 10 without records.
    ASSERT_EQ(lines.size(), 111u);
    EXPECT_EQ(lines[0], "ID\tEBV\tSE_EBV\tPEV_EBV\tReliability_EBV\tPermanentEnv\tSE_PermanentEnv\tPEV_PermanentEnv\t"
                        "Reliability_PermanentEnv\tTotal");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string id;
        // Positions follow the header without ID: 0 to 3 are EBV, SE, PEV and reliability, 4 to 7
        // the same for the permanent environment, and 8 is the total. The checks below index by
        // these positions.
        std::vector<double> v(9);
        in >> id;
        for (double& x : v) in >> x;
        // An SE of 0.5 must stand beside a PEV of 0.25. The tolerance leaves room for both having
        // been rounded in the file.
        EXPECT_NEAR(v[1] * v[1], v[2], 1e-5 * v[2] + 1e-12) << lines[i];  // SE^2 = PEV
        EXPECT_NEAR(v[8], v[0] + v[4], 1e-5 * (std::fabs(v[0]) + std::fabs(v[4])) + 1e-9) << lines[i];
        // A reliability that is NaN fails both comparisons, so this also catches a value that
        // could not be computed.
        for (const double rel : {v[3], v[7]}) EXPECT_TRUE(rel >= 0.0 && rel <= 1.0) << lines[i];
    }
    EXPECT_NE(testutil::read_file(dir.file("Rel.log"))
                  .find("🔎 Computing repeatability PEV/Reliability from final exact P-operator...\n"),
              std::string::npos);
}

TEST_F(RepeatabilityRun, EngineAndTestDayChoices) {
    struct Case {
        Args extra;
        std::vector<std::string> in_log;
        std::string method;
        // Empty by default, so only the cases that forbid a message have to list one.
        std::vector<std::string> not_in_log = {};
    };
    // Expected when PCG-SLQ really fits the model and forbidden under --he, where the same method
    // is requested but the REML iterations are skipped.
    const std::string f32 = "   Compute precision: float32 record-level kernels for repeatability PCG-SLQ";
    // The cases cover the test-day columns singly and together, the single-trait --var-method
    // numbers that are translated to multi-component methods (3 to exact-ai, 5 to pcg-slq), and a
    // method named directly. The direct choice must not report a translation. In the last case
    // --he takes precedence over the named engine, so the result file says HE regression.
    const std::vector<Case> cases = {
        {{"--test-day", "--htd-col", "4", "--qcovar-pos", "3"},
         {"=== Single-Trait Test-Day Repeatability REML Analysis ===\n",
          "ℹ️  Test-day repeatability model uses multi-component method exact-ai by default.\n",
          "👉 Test-day fixed effects: HTD column 4\n", "📊 Single-Trait Test-Day Repeatability Model Results\n",
          "🧮 Using test-day repeatability exact-ai REML algorithm...\n"},
         "dense multi-component exact AI"},
        {{"--test-day", "--dim-col", "3"}, {"👉 Test-day fixed effects: DIM column 3\n"}, "dense multi-component exact AI"},
        {{"--test-day", "--htd-col", "4", "--dim-col", "3"},
         {"👉 Test-day fixed effects: HTD column 4, DIM column 3\n"},
         "dense multi-component exact AI"},
        {{"--var-method", "3"},
         {"ℹ️  Repeatability model maps --var-method eigen-decomposition to multi-component method exact-ai.\n"},
         "dense multi-component exact AI"},
        {{"--var-method", "5", "--predict"},
         {"ℹ️  Repeatability model maps --var-method pcg_slq to multi-component method pcg-slq.\n", f32,
          "   Prediction/reliability requires full dense double kinship; reloading full GRM as float64.\n",
          "✓ Repeatability EBV saved to: "},
         "dense multi-component PCG-SLQ"},
        {{"--multi-var-method", "lowrank"}, {"🧮 Using repeatability low-rank REML algorithm...\n"},
         "dense multi-component low-rank", {"maps --var-method", "is ignored"}},
        {{"--he", "--multi-var-method", "pcg-slq"},
         {"=== Single-Trait Repeatability HE Analysis ===\n",
          "   REML iterations will be skipped because --he/--he-regression was specified.\n"},
         "HE regression", {f32}},
    };
    int k = 0;
    for (const Case& c : cases) {
        // Each case gets its own prefix, E0, E1 and so on, from its place in the list. The check
        // after the loop reads E1, the case with only --dim-col, so a case inserted before it
        // would shift that name.
        const std::string out = "E" + std::to_string(k++);
        const auto r = run(c.extra, out);
        ASSERT_EQ(r.status, 0) << c.extra[0] << " " << c.extra[1] << "\n" << r.err;
        const std::string log = testutil::read_file(dir.file(out + ".log"));
        for (const std::string& line : c.in_log) EXPECT_NE(log.find(line), std::string::npos) << line;
        for (const std::string& line : c.not_in_log) EXPECT_EQ(log.find(line), std::string::npos) << line;
        const std::vector<std::string> file = testutil::read_lines(dir.file(out + ".variance_components.txt"));
        // The search compares whole lines, so a method name that merely begins with the expected
        // text does not pass.
        EXPECT_NE(std::find(file.begin(), file.end(), "Method: " + c.method), file.end()) << c.method;
    }
    const std::string dim_only = testutil::read_file(dir.file("E1.variance_components.txt"));
    // A test-day run with only a DIM column must still print the HTD row, as NA, directly above
    // it.
    EXPECT_NE(dim_only.find("  HTD column: NA\n  DIM column: 3\n"), std::string::npos);
    EXPECT_NE(dim_only.find("  Analysis: Single-trait test-day repeatability model\n"), std::string::npos);
}

TEST_F(RepeatabilityRun, RecordOrderAndUnitsChangeNeitherRatiosNorBreedingValues) {
    ASSERT_EQ(run({"--qcovar-pos", "3", "--predict"}, "base").status, 0);
    std::vector<std::size_t> order(d.record_ids.size());
    // A fixed shuffle: for ten records it would start 1, 4, 7. It visits each position exactly
    // once as long as the number of records is not a multiple of 53.
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = (k * 53 + 11) % order.size();
    // Confirms that no index repeats. A repeated index would drop one record and duplicate
    // another, and the fits would then differ for a reason other than order.
    ASSERT_EQ(std::set<std::size_t>(order.begin(), order.end()).size(), order.size());
    write_records(d, "permuted.txt", 1.0, order);
    // Multiplying the trait by 10,000 multiplies the variances by 10^8 and the breeding values by
    // 10^4, while ratios such as h2 should stay the same.
    write_records(d, "big.txt", 1e4);
    ASSERT_EQ(run({"--qcovar-pos", "3", "--predict"}, "permuted", "permuted.txt").status, 0);
    ASSERT_EQ(run({"--qcovar-pos", "3", "--predict"}, "big", "big.txt").status, 0);

    const auto base = table_rows(dir.file("base.variance_components.txt"));
    const EbvFile base_ebv = read_ebv(dir.file("base.ebv"));
    // The added 1 keeps the tolerance away from zero even if the first animal's values are tiny.
    const double scale = base_ebv.values.at(d.animal_ids[0]).cwiseAbs().maxCoeff() + 1.0;
    for (const auto& [name, unit] : std::vector<std::pair<std::string, double>>{{"permuted", 1.0}, {"big", 1e4}}) {
        const auto rows = table_rows(dir.file(name + ".variance_components.txt"));
        for (const char* ratio : {"h2", "pe2", "repeatability"})
            EXPECT_NEAR(rows.at(ratio).at(0), base.at(ratio).at(0), 1e-4 * base.at(ratio).at(0)) << name << ratio;
        // Dividing by unit below brings the values back to the original scale: 0.35 in the base
        // run should appear as 3500 in the big one.
        const EbvFile ebv = read_ebv(dir.file(name + ".ebv"));
        for (const auto& [id, v] : base_ebv.values)
            EXPECT_LT((ebv.values.at(id) / unit - v).cwiseAbs().maxCoeff(), 1e-3 * scale) << name << " " << id;
    }
}

TEST_F(RepeatabilityRun, ThreadCountChangesNoResult) {
    ASSERT_EQ(run({"--qcovar-pos", "3", "--predict", "--reliability", "--threads", "1"}, "T1").status, 0);
    ASSERT_EQ(run({"--qcovar-pos", "3", "--predict", "--reliability", "--threads", "3"}, "T3").status, 0);
    // Drops the lines that differ between any two of these runs, namely the command, the run time
    // and the output prefix. Everything else in the result file takes part in the comparison.
    const auto body = [&](const std::string& name) {
        std::string text;
        for (const std::string& line : testutil::read_lines(dir.file(name + ".variance_components.txt")))
            if (line.rfind("Command: ", 0) != 0 && line.rfind("Run time: ", 0) != 0 && line.rfind("  Output prefix", 0) != 0)
                text += line + "\n";
        return text;
    };
    // This compares text, not numbers within a tolerance, so each printed digit has to agree
    // between one and three threads.
    EXPECT_EQ(body("T1"), body("T3"));
    for (const char* suffix : {".ebv", ".beta", ".anova"})
        EXPECT_EQ(testutil::read_file(dir.file(std::string("T1") + suffix)),
                  testutil::read_file(dir.file(std::string("T3") + suffix)))
            << suffix;
}

TEST_F(RepeatabilityRun, OneRecordPerAnimalWarnsAndStillFits) {
    // Only the records change to one per animal; the kinship file is still the one from SetUp. The
    // permanent environment then has the same covariance structure over the records as the
    // residual, so the data cannot separate the two.
    write_records(make_repeated_records(true), "single.txt");
    const auto r = run({"--qcovar-pos", "3"}, "S", "single.txt");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testutil::read_file(dir.file("S.log"))
                  .find("⚠️  No repeated IDs were found after filtering. Permanent environment variance may converge to "
                        "the boundary.\n"),
              std::string::npos);
    const auto rows = table_rows(dir.file("S.variance_components.txt"));
    // Because that split is not determined, the test asks only that each component is present and
    // finite and expects no particular values.
    for (const char* row : {"Genetic", "PermanentEnv", "Residual"}) EXPECT_TRUE(std::isfinite(rows.at(row).at(0)));
}

TEST_F(RepeatabilityRun, AResultFileThatCannotBeWrittenIsAnError) {
    // A directory that already has the result file's name makes opening it for writing fail,
    // whatever permissions the user has.
    std::filesystem::create_directory(dir.file("B.variance_components.txt"));
    const auto r = run({"--qcovar-pos", "3", "--predict"}, "B");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("❎ Error: "), std::string::npos) << r.err;
    // The message must contain the full path, so that a user can see which file could not be
    // written.
    EXPECT_NE(r.err.find(dir.file("B.variance_components.txt")), std::string::npos) << r.err;
    // The failed run may leave neither breeding values nor an iteration table behind, since they
    // would look like the output of a finished analysis.
    EXPECT_FALSE(std::filesystem::exists(dir.file("B.ebv")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("B.iteration.csv")));
}

}  // namespace

}  // namespace quennix
