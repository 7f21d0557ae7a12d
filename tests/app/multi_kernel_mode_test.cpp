// The --multi-kins variance run end to end: the built program on small kernel
// files and a phenotype table whose records are shuffled against the kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "genotype/kinship_files.h"
#include "reml_reference.h"
#include "reml_multi/multi_fixtures.h"
#include "reml_multi/pcg_slq_reml.h"
#include "test_util.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;
using namespace multi_fixtures;

// 90 animals in the kernels; 80 of them have a record (listed in another
// order), and two records belong to animals without a kernel row.
class MultiKernelRun : public ::testing::Test {
protected:
    // The shuffle in SetUp takes its products modulo this number, and the record count of 80 also
    // follows from it. Change the three together.
    static constexpr int N = 90;
    testutil::TempDir dir;
    std::vector<std::string> ids;
    // SetUp first holds the full 90 x 90 kernels here and then replaces each by its 80 x 80 block
    // in record order. The tests see only the blocks, which no longer match the files row by row.
    std::vector<Eigen::MatrixXd> kernels;  // as written (float) and read back
    // Counts only animals that have a kernel row. The two strangers in the phenotype file have no
    // entry, so r here is not the row number in the file.
    std::vector<int> records;              // kernel index of each phenotype row
    Eigen::VectorXd y;
    Eigen::MatrixXd X;

    void SetUp() override {
        // The IDs run from an1000 to an1089, and the strangers written below cannot match any of
        // them.
        for (int i = 0; i < N; ++i) ids.push_back("an" + std::to_string(1000 + i));
        const std::vector<Eigen::MatrixXd> exact = {family_kernel(N, 6, 300, 71), group_kernel(N, 9)};
        const std::vector<std::string> names = {"G", "D"};
        for (std::size_t k = 0; k < exact.size(); ++k) {
            // The reference fits must use the numbers that the program reads, so the kernels pass
            // through float before they are kept in double.
            const Eigen::MatrixXf f = exact[k].cast<float>();
            WriteGRMBin(dir.file(names[k]), f, ids, std::cout);
            kernels.push_back(f.cast<double>());
        }
        Eigen::MatrixXd Xall(N, 2);
        Xall << Eigen::VectorXd::Ones(N), design(N, 72).col(1);
        // The response is simulated for all 90 animals from the kernels as stored, with the
        // variances 2.0, 1.0 and 1.5 for the two kernels and the residual. The records are picked
        // from it afterwards.
        const Eigen::VectorXd yall =
            simulate_y(kernels, Xall, Eigen::Vector2d(10, 0.5), Eigen::Vector3d(2.0, 1.0, 1.5), 73);
        // The values of i with remainder 4 by 9 are left out, 10 of 90, which leaves 80. The first
        // picks are 0, 37, 74 and then 111 - 90 = 21, so a run that ignored the IDs would pair
        // records with the wrong kernel rows.
        for (int i = 0; i < N; ++i)
            if (i % 9 != 4) records.push_back((i * 37) % N);  // a shuffle: 37 is prime to 90
        // The loop has already produced 80 entries, so this changes nothing. It states the count
        // that the fixed sizes below rely on.
        records.resize(80);
        std::ostringstream phe;
        phe.precision(17);  // the records as the tests hold them, to the last bit
        phe << "ID\tWT\tAGE\n";
        // One stranger stands before the real records and one after them. A reader that kept them
        // would report 82 samples instead of 80, and one that dropped them without moving the
        // other rows up would shift the alignment.
        phe << "stranger1\t3.5\t1\n";
        for (int i : records) phe << ids[static_cast<std::size_t>(i)] << "\t" << yall[i] << "\t" << Xall(i, 1) << "\n";
        phe << "stranger2\t4.5\t2\n";
        testutil::write_file(dir.file("phe.txt"), phe.str());
        // Both follow the order of the phenotype file without the strangers, the same order that
        // the kernels get below.
        y.resize(80);
        X.resize(80, 2);
        for (int r = 0; r < 80; ++r) {
            y[r] = yall[records[static_cast<std::size_t>(r)]];
            X.row(r) = Xall.row(records[static_cast<std::size_t>(r)]);
        }
        // The kernels in record order, as the run must align them.
        for (auto& K : kernels) {
            // A separate matrix is needed because the block is smaller than K and its entries come
            // from scattered places. Writing into K itself would destroy values that are still to
            // be read.
            Eigen::MatrixXd aligned(80, 80);
            for (int a = 0; a < 80; ++a)
                for (int b = 0; b < 80; ++b)
                    aligned(a, b) = K(records[static_cast<std::size_t>(a)], records[static_cast<std::size_t>(b)]);
            K = aligned;
        }
    }

    // The default engine: no --multi-var-method.
    Args default_command(const Args& extra, const std::string& out = "M") const {
        Args args = {"--reml", "--multi-kins", dir.file("G") + "," + dir.file("D"), "--component-names", "A,D",
                     "--phefile", dir.file("phe.txt"), "--phe-pos", "2", "--qcovar-pos", "3", "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // A result file without its run-time line, which names the start second.
    std::string result_without_time(const std::string& out = "M") const {
        std::string text;
        for (const auto& line : testutil::read_lines(dir.file(out + ".multi_component.txt")))
            if (line.rfind("Run time: ", 0) != 0) text += line + "\n";
        return text;
    }

    // Names the exact engine, whose estimates depend on no random probes and so can be held
    // against a reference. The prefix is fixed to M, so each run replaces the files of the one
    // before.
    Args command(const Args& extra) const {
        Args args = {"--reml", "--multi-kins", dir.file("G") + "," + dir.file("D"), "--component-names", "A,D",
                     "--multi-var-method", "exact-ai", "--phefile", dir.file("phe.txt"), "--phe-pos", "2",
                     "--qcovar-pos", "3", "--out", dir.file("M")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // The rows of the iteration trace, every field as a number (header left out).
    std::vector<std::vector<double>> trace_rows() const {
        std::vector<std::vector<double>> rows;
        const auto lines = testutil::read_lines(dir.file("M.iteration.csv"));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::vector<double> row;
            std::stringstream fields(lines[i]);
            for (std::string field; std::getline(fields, field, ',');) row.push_back(std::stod(field));
            rows.push_back(row);
        }
        return rows;
    }

    // The Variance column of the result file's table (rows A, D, Residual).
    std::vector<double> variances() const {
        const auto lines = testutil::read_lines(dir.file("M.multi_component.txt"));
        const auto title = std::find(lines.begin(), lines.end(), "Variance Components:");
        std::vector<double> values;
        // The title, two lines below it and three component rows make six lines. With fewer, the
        // loop would run past the end of the file.
        if (title == lines.end() || lines.end() - title < 6) return values;
        // The variance stands in a fixed-width column of 15 characters from position 20. stod
        // skips the padding in front of the number.
        for (auto row = title + 3; row != title + 6; ++row) values.push_back(std::stod(row->substr(20, 15)));
        return values;
    }
};

TEST_F(MultiKernelRun, ExactAiWritesLogResultsAndTrace) {
    const auto r = testutil::run_quennix(command({}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("M.log"));
    // Of the 90 animals in the kernels, 80 are loaded, so the pieces also show that the strangers
    // and the animals without a record were set aside.
    for (const std::string& piece :
         {std::string("👉 Multi-component mode:\n   A: ") + dir.file("G") + "\n   D: " + dir.file("D") +
              "\n👉 Multi-component REML method: exact-ai\n",
          std::string("=== Multi-Component REML Analysis ===\n\t90 individuals were detected in the kinship file.\n"
                      "80 samples loaded\n\n🧮 Using multi-component exact-ai REML algorithm...\n"
                      "   Maximum likelihood estimation\n\n"),
          std::string("🚀 Multi-component AI-REML (deterministic Cholesky)\n"),
          std::string("📊 Multi-Component Analysis Results\n"),
          std::string("✓ Results saved to: ") + dir.file("M.multi_component.txt") + "\n✓ Iteration trace saved to: " +
              dir.file("M.iteration.csv") + "\n"})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    EXPECT_EQ(log.find("All finished"), std::string::npos);

    const std::string result = testutil::read_file(dir.file("M.multi_component.txt"));
    EXPECT_NE(result.find("REML engine: dense multi-component exact AI\nStep method: dogleg\n"), std::string::npos);
    // The estimates are those of the records aligned to the kernels.
    const Eigen::VectorXd best = reference::profile_reml_maximum(kernels, X, y, 8.0);
    const std::vector<double> v = variances();
    ASSERT_EQ(v.size(), 3u) << result;
    // Allows 0.005 for the two printed decimals and a relative 0.001 for the point where the
    // iterations stop. For a variance of 2.0 that is 0.007 in all.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[static_cast<std::size_t>(i)], best[i], 0.005 + 1e-3 * best[i]) << i;

    const auto trace = testutil::read_lines(dir.file("M.iteration.csv"));
    // The header and at least three iterates. The checks below index the first two lines.
    ASSERT_GE(trace.size(), 4u);
    // Twelve fixed columns and then one for each component, named as given by --component-names,
    // with the residual last. trace_rows is read by these positions, so a column added at the end
    // would shift what the tests take for variances.
    EXPECT_EQ(trace[0],
              "iter,logL,dLogL,NRfrac,rho,trust_radius,mc_logL_se,mc_score_se_max,probes_used,score_norm,active_count,"
              "accepted,A,D,Residual");
    EXPECT_EQ(trace[1].substr(0, 2), "1,");
    // The report and the trace must agree: one trace row for each iteration and one line for the
    // header.
    EXPECT_NE(result.find("Iterations: " + std::to_string(trace.size() - 1) + "\n"), std::string::npos);
}

TEST_F(MultiKernelRun, StepMethodsNameTheirRule) {
    // Each run replaces the previous result file, so the name must be read inside the loop.
    // "dogleg" is also what the exact engine reports without the option.
    for (const char* rule : {"line-search", "gcta-ai", "dogleg"}) {
        const auto r = testutil::run_quennix(command({"--step-method", rule}));
        ASSERT_EQ(r.status, 0) << rule << r.err;
        const std::string result = testutil::read_file(dir.file("M.multi_component.txt"));
        EXPECT_NE(result.find(std::string("Step method: ") + rule + "\n"), std::string::npos) << rule;
    }
}

TEST_F(MultiKernelRun, OptionAndInputErrors) {
    const std::string kins = dir.file("G") + "," + dir.file("D");
    // Holds what the cases share, without a kernel option, because the kernel files are part of
    // what is tested. The prefix E belongs to the failing runs.
    const Args base = {"--reml", "--phefile", dir.file("phe.txt"), "--phe-pos", "2", "--out", dir.file("E")};
    // Works on a copy, so options added for one case do not reach the next.
    auto with = [&](Args extra) {
        Args a = base;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    // The first 20 animals with a response that varies and a covariate that is always 5. That
    // column is five times the intercept, so the design has rank 1 instead of 2, and the run must
    // say so rather than fit it.
    testutil::write_file(dir.file("flat.txt"), "ID\tWT\tAGE\n" + [&] {
        std::string rows;
        for (int i = 0; i < 20; ++i) rows += ids[static_cast<std::size_t>(i)] + "\t" + std::to_string(i % 7) + "\t5\n";
        return rows;
    }());
    struct Case {
        Args args;
        std::string message;  // on standard error (after any progress lines of the readers)
    };
    // Whether a step method is allowed depends on the engine: gcta-ai is refused here for the
    // default engine, while StepMethodsNameTheirRule runs it with exact-ai. Such a case must name
    // or leave out --multi-var-method on purpose.
    const Case cases[] = {
        {with({"--multi-kins", dir.file("G")}), "❎ Error: --multi-kins requires at least 2 files\n"},
        {with({"--multi-kins", kins, "--multi-var-method", "fast"}),
         "❎ Error: Invalid --multi-var-method: fast\n   Valid options: exact-ai, pcg-slq, lowrank\n"},
        {with({"--multi-kins", kins, "--he", "--he-max-pairs", "0"}),
         "❎ Error: --he-max-pairs must be greater than 0 (got 0)\n"},
        {with({"--multi-kins", kins, "--repeatability"}),
         "❎ Error: --repeatability internally builds its own two-component model and cannot be combined with "
         "--multi-kins\n"},
        {with({"--multi-kins", kins, "--multi-var-method", "exact-ai", "--step-method", "multi-try"}),
         "❎ Error: --step-method multi-try is not supported for dense multi-component exact AI / repeatability / "
         "maternal-env REML\n   Supported values: default | dogleg | line-search | gcta-ai\n"},
        {with({"--multi-kins", kins, "--step-method", "gcta-ai"}),
         "❎ Error: --step-method gcta-ai is not supported for dense multi-component PCG-SLQ/low-rank REML\n"
         "   Supported values: default | dogleg | line-search\n"},
        {with({"--multi-kins", kins, "--maternal-env", "--dam-col", "3"}),
         "❎ Error: --maternal-env internally builds its own two-component model and cannot be combined with "
         "--multi-kins\n"},
        {with({"--multi-kins", kins, "--maternal-genetic", "--dam-col", "3"}),
         "❎ Error: --maternal-genetic internally builds its own two-component model and cannot be combined with "
         "--multi-kins\n"},
        {with({"--multi-kins", kins, "--snp-effect", "--bedfile", dir.file("geno")}),
         "❎ Error: --snp-effect currently supports dense single-component REML/HE only, not --multi-kins\n"},
        {{"--predict", "--h2", "0.3", "--multi-kins", kins, "--phefile", dir.file("phe.txt"), "--phe-pos", "2", "--out",
          dir.file("E")},
         "❎ Error: --h2 is not supported for multi-component analysis\n"},
        {with({"--multi-kins", dir.file("G") + "," + dir.file("nothing")}),
         "❎ Error: Cannot find kinship file: " + dir.file("nothing") + "\n   Tried formats:\n     - Binary: " +
             dir.file("nothing") + ".bin + " + dir.file("nothing") + ".id\n     - Text:   " + dir.file("nothing") + "\n"},
        {with({"--multi-kins", kins, "--component-names", "A"}), "❎ Error: Number of names != number of files\n"},
        // A covariate that is constant repeats the intercept.
        {{"--reml", "--multi-kins", kins, "--multi-var-method", "exact-ai", "--phefile", dir.file("flat.txt"),
          "--phe-pos", "2", "--qcovar-pos", "3", "--out", dir.file("E")},
         "❎ Error: The fixed-effect design is not of full column rank: "},
        // An output that would replace an input of the run.
        {{"--reml", "--multi-kins", kins, "--multi-var-method", "exact-ai", "--phefile", dir.file("E.iteration.csv"),
          "--phe-pos", "2", "--out", dir.file("E")},
         "❎ Error: Output file " + dir.file("E.iteration.csv") + " would overwrite the input file "},
    };
    // The last case reads its phenotypes from the file that its own trace would replace. The file
    // must exist before the loop, and its content is a valid table so that only the clash of names
    // can stop the run.
    testutil::write_file(dir.file("E.iteration.csv"), testutil::read_file(dir.file("phe.txt")));
    for (const auto& c : cases) {
        const auto r = testutil::run_quennix(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        // A search instead of a comparison, since the readers may print progress before the error.
        // Some expected messages are only the start of the full text.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused run must not leave a result file. As all cases share the prefix E, a file
        // written by one of them would also fail the cases after it.
        EXPECT_FALSE(std::filesystem::exists(dir.file("E.multi_component.txt"))) << c.message;
    }
    // All cases write under the prefix E, so this shows that none of the refused runs removed or
    // changed the file that stood in the place of a trace.
    EXPECT_EQ(testutil::read_file(dir.file("E.iteration.csv")), testutil::read_file(dir.file("phe.txt")));
}

TEST_F(MultiKernelRun, DefaultRunIsPcgSlqOnSinglePrecisionKernels) {
    const auto r = testutil::run_quennix(default_command({}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("M.log"));
    // The settings in these texts are the defaults of the program. They are the same numbers that
    // the library call below passes, so both must be changed together.
    for (const std::string& piece :
         {std::string("ℹ️  --multi-kins defaults to matrix-free PCG-SLQ; use --multi-var-method exact-ai for the dense "
                      "exact reference path.\n"),
          std::string("👉 Multi-component REML method: pcg-slq\n   PCG-SLQ settings: hutch-score=48, "
                      "probe-dist=rademacher, probe-seed=20260422, Lanczos k=30, PCG maxit=500, PCG tol=1e-5\n"),
          std::string("🧮 Using multi-component pcg-slq REML algorithm...\n"),
          std::string("🚀 Multi-component PCG-SLQ AI-REML\n"),
          std::string("  ✓ Compute precision: float32 dense kernel storage/matvec; optimizer/scalars remain float64\n"
                      "  Parameters: min probes=48, probe dist=rademacher, probe seed=20260422, Lanczos k=30, "
                      "PCG maxit=500, PCG tol=1e-05\n"),
          std::string("PCG-SLQ REML iterations:\n"), std::string("--- Stochastic Diagnostics ---\nFinal probes used: ")})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    const std::string result = testutil::read_file(dir.file("M.multi_component.txt"));
    EXPECT_NE(result.find("REML engine: dense multi-component PCG-SLQ\nStep method: dogleg\n"), std::string::npos);
    EXPECT_NE(result.find("Stochastic Diagnostics:\nFinal probes used: "), std::string::npos) << result;

    // The run is the library fit on the records aligned to the kernels, in single precision.
    std::vector<Eigen::MatrixXf> single;
    // Back to the type that the run computes with. The values were floats before, so the cast is
    // exact.
    for (const auto& K : kernels) single.push_back(K.cast<float>());
    multi_fixtures::TempLog t;
    // The probes are random but fixed by their seed, so the same 48 Rademacher probes give the
    // same estimates here as in the run. The values are spelled out to pin the defaults, not read
    // from constants that could move with them.
    const MultiComponentREMLResult fit = estimateVarianceByREML_PCG_SLQ(
        single, X, y, {"A", "D"}, t.log, 30, 48, 30, 500, 1e-5, SLQ_PROBE_RADEMACHER, 20260422ULL, STEP_DEFAULT,
        PRECISION_FLOAT32);
    // The result file shows two decimals; the trace twelve significant digits
    // of every iterate (logL second, the components last). The run's BLAS
    // threads may split the single-precision products otherwise than this
    // process does: rounding, which the solves carry to about 1e-8.
    const std::vector<double> v = variances();
    ASSERT_EQ(v.size(), 3u) << result;
    // Half a unit of the second decimal, as 1.2345 is shown as 1.23, and a tiny amount for a value
    // that lies right at the edge.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[static_cast<std::size_t>(i)], fit.sigma[i], 0.005 + 1e-12) << i;
    const auto rows = trace_rows();
    // The same number of iterations on both sides. It has to hold before rows and records are
    // compared pair by pair.
    ASSERT_EQ(rows.size(), fit.trace.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const auto& rec = fit.trace[r];
        EXPECT_NEAR(rows[r][1], rec.logL, 1e-6 * std::fabs(rec.logL)) << r;
        // With 15 columns the three components are the fields 12, 13 and 14. Counting from the end
        // keeps this right if columns are added before them.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(rows[r][rows[r].size() - 3 + i], rec.sigma[i], 1e-6 * std::fabs(rec.sigma[i])) << r;
    }
}

TEST_F(MultiKernelRun, PcgSlqRunsRepeatAndProbeSettingsChangeThem) {
    // Returns the report without its run time together with the trace. The pair is read at once
    // because the next run writes over both files. A failed run is recorded with EXPECT, since
    // ASSERT cannot be used in a lambda that returns a value.
    auto run = [&](const Args& extra) {
        const auto r = testutil::run_quennix(default_command(extra));
        EXPECT_EQ(r.status, 0) << r.err;
        return std::make_pair(result_without_time(), testutil::read_file(dir.file("M.iteration.csv")));
    };
    const auto first = run({});
    // The default seed is fixed and not drawn anew, so a repeat must match in the report and in
    // every digit of the trace.
    EXPECT_EQ(run({}), first);
    const auto gaussian = run({"--probe-dist", "gaussian"});
    EXPECT_EQ(run({"--probe-dist", "gaussian"}), gaussian);
    const auto seeded = run({"--probe-seed", "7"});
    EXPECT_EQ(run({"--probe-seed", "7"}), seeded);
    // Other probes, other Monte-Carlo estimates (the command lines differ too: compare the trace).
    EXPECT_NE(gaussian.second, first.second);
    EXPECT_NE(seeded.second, first.second);
    // The changed seed and the changed distribution must also differ from each other, which shows
    // that each setting has an effect of its own.
    EXPECT_NE(seeded.second, gaussian.second);
}

TEST_F(MultiKernelRun, PrecisionAndLowRankChooseTheirKernels) {
    {
        // The kernels on disk are in single precision whatever is asked for here. The option
        // decides the type they are held in and multiplied with.
        const auto r = testutil::run_quennix(default_command({"--compute-precision", "float64"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = testutil::read_file(dir.file("M.log"));
        EXPECT_NE(log.find("  ✓ Compute precision: float64 dense kernel storage/matvec and optimizer/scalars\n"),
                  std::string::npos);
    }
    // The default budget (800) holds every eigenpair of these two 80 x 80
    // kernels, and a ratio of 1 keeps them all: the low-rank fit is the exact one.
    const auto exact = testutil::run_quennix(command({}));
    ASSERT_EQ(exact.status, 0) << exact.err;
    // Taken before the low-rank run starts, because that run writes its trace to the same file.
    const std::vector<double> want = trace_rows().back();
    // "LR" is accepted as another spelling of lowrank, and the ratio of 1 appears in the log as
    // 100.00%.
    const auto r = testutil::run_quennix(default_command({"--multi-var-method", "LR", "--lowrank-ratio", "1"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = testutil::read_file(dir.file("M.log"));
    for (const std::string& piece :
         {std::string("👉 Multi-component REML method: low-rank\n   Low-rank settings: target ratio=100.00%, "
                      "max total rank=800\n"),
          std::string("🧮 Using multi-component low-rank REML algorithm...\n"),
          std::string("🚀 Multi-component Low-rank AI-REML\n"), std::string("Low-rank REML iterations:\n")})
        EXPECT_NE(log.find(piece), std::string::npos) << piece;
    const std::string result = testutil::read_file(dir.file("M.multi_component.txt"));
    EXPECT_NE(result.find("REML engine: dense multi-component low-rank\nStep method: dogleg\n"), std::string::npos);
    // The last iterate: logL (field 1) and the three components (the last fields).
    const std::vector<double> got = trace_rows().back();
    ASSERT_EQ(got.size(), want.size());
    EXPECT_NEAR(got[1], want[1], 1e-6 * std::fabs(want[1]));
    // The tolerance is a millionth of the expected variance. A variance of zero would demand an
    // exact match, so the simulated data must keep all three components above zero.
    for (std::size_t i = got.size() - 3; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6 * want[i]) << i;
}

}  // namespace

}  // namespace quennix
