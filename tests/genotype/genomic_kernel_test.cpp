// The genomic kernels against double-precision textbook formulas, and their
// invariance to block size, BLAS routine and thread count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "genotype/genomic_kernel.h"
#include "genotype/kernel_reference.h"
#include "genotype/plink_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::GenoMatrix;

struct KernelRun {
    Eigen::MatrixXf K;
    std::vector<std::string> ids;
    std::string log;
};

KernelRun run_kernel(const std::string& prefix, const StreamKinshipConfig& config, int kernel, int method,
                     double lambda) {
    testutil::TempDir logdir;
    KernelRun run;
    {
        Logger logger(logdir.file("k.log"));
        run.K = compute_kernel_from_plink(prefix, config, logger, method, lambda, kernel, run.ids);
        logger.close();
    }
    run.log = testutil::read_file(logdir.file("k.log"));
    return run;
}

StreamKinshipConfig make_config(int block, int threads, int accum, int panel = 0) {
    StreamKinshipConfig c;
    c.block_size = block;
    c.threads = threads;
    c.blas_accum = accum;
    c.panel_width = panel;
    return c;
}

// |got - ref| within float rounding of the kernel's scale.
void expect_close(const Eigen::MatrixXf& got, const Eigen::MatrixXd& ref, double rel, const std::string& what) {
    ASSERT_EQ(got.rows(), ref.rows()) << what;
    ASSERT_EQ(got.cols(), ref.cols()) << what;
    const double scale = std::max(1.0, ref.cwiseAbs().maxCoeff());
    const double err = (got.cast<double>() - ref).cwiseAbs().maxCoeff();
    EXPECT_LE(err, rel * scale) << what << ": max error " << err << " at scale " << scale;
}

class GenomicKernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        geno_ = testutil::genotypes_with_degenerate_variants(23, 150, 2024);
        prefix_ = dir_.file("geno");
        testutil::write_plink_set(prefix_, geno_);
    }
    testutil::TempDir dir_;
    GenoMatrix geno_;
    std::string prefix_;
};

TEST_F(GenomicKernelTest, EveryMethodEqualsItsTextbookFormula) {
    struct Case {
        int kernel, method;
        double lambda;
    };
    std::vector<Case> cases;
    for (int method : {0, 1, 2, 30, 31, 32}) {
        for (double lambda : {1.0, 0.5, 2.0}) cases.push_back({1, method, lambda});
    }
    for (int method : {1, 2, 3, 30, 31, 32, 7}) {
        for (double lambda : {1.0, 0.5}) cases.push_back({2, method, lambda});
    }
    // Three blocks (64, 64, 22) updated in panels of 24, so block and panel edges both fall inside the data.
    const StreamKinshipConfig config = make_config(64, 3, BLAS_ACCUM_AUTO, 24);
    for (const Case& c : cases) {
        const std::string what = "kernel " + std::to_string(c.kernel) + " method " + std::to_string(c.method) +
                                 " lambda " + std::to_string(c.lambda);
        const KernelRun run = run_kernel(prefix_, config, c.kernel, c.method, c.lambda);
        expect_close(run.K, testutil::reference_kernel(geno_, c.kernel, c.method, c.lambda), 2e-5, what);
        EXPECT_TRUE(run.K == run.K.transpose()) << what << ": not exactly symmetric";
        if (c.method >= 30) {
            EXPECT_TRUE((run.K.diagonal().array() == 1.0f).all()) << what << ": diagonal not exactly 1";
        }
    }
}

TEST_F(GenomicKernelTest, IdsComeFromTheFamInFileOrder) {
    const KernelRun run = run_kernel(prefix_, make_config(0, 1, BLAS_ACCUM_AUTO), 1, 0, 1.0);
    ASSERT_EQ(run.ids.size(), 23u);
    for (std::size_t i = 0; i < run.ids.size(); ++i) EXPECT_EQ(run.ids[i], testutil::sample_id(i));
}

TEST_F(GenomicKernelTest, BlockSizeBlasRoutineAndThreadsGiveTheSameKernel) {
    struct Method {
        int kernel, method;
        double lambda;
    };
    const std::vector<Method> methods = {{1, 0, 1.0}, {1, 1, 1.0}, {1, 2, 0.5}, {2, 1, 1.0}, {2, 32, 0.5}};
    const std::vector<StreamKinshipConfig> configs = {
        make_config(1, 1, BLAS_ACCUM_AUTO),        make_config(7, 8, BLAS_ACCUM_SGEMM),
        make_config(150, 1, BLAS_ACCUM_SSYRK),     make_config(0, 8, BLAS_ACCUM_SSYRK),
        make_config(1000, 2, BLAS_ACCUM_AUTO, 5),  make_config(64, 8, BLAS_ACCUM_AUTO, 1),
    };
    for (const Method& m : methods) {
        const KernelRun first = run_kernel(prefix_, configs[0], m.kernel, m.method, m.lambda);
        for (std::size_t c = 1; c < configs.size(); ++c) {
            const KernelRun other = run_kernel(prefix_, configs[c], m.kernel, m.method, m.lambda);
            expect_close(other.K, first.K.cast<double>(), 2e-6,
                         "kernel " + std::to_string(m.kernel) + " method " + std::to_string(m.method) + " config " +
                             std::to_string(c));
        }
    }
}

// Large enough that decoding and standardisation run on a full team of threads.
TEST(GenomicKernelThreads, ThreadCountDoesNotChangeTheKernel) {
    testutil::TempDir dir;
    const GenoMatrix g = testutil::genotypes_with_degenerate_variants(101, 300, 77);
    const std::string prefix = dir.file("threads");
    testutil::write_plink_set(prefix, g);
    struct Case {
        int kernel, method, accum;
    };
    for (const Case& c : std::vector<Case>{{1, 0, BLAS_ACCUM_SSYRK}, {1, 2, BLAS_ACCUM_SGEMM}, {2, 1, BLAS_ACCUM_AUTO}}) {
        const KernelRun one = run_kernel(prefix, make_config(300, 1, c.accum), c.kernel, c.method, 0.5);
        const KernelRun many = run_kernel(prefix, make_config(300, 8, c.accum), c.kernel, c.method, 0.5);
        const std::string what = "kernel " + std::to_string(c.kernel) + " method " + std::to_string(c.method);
        expect_close(many.K, one.K.cast<double>(), 1e-6, what);
        expect_close(one.K, testutil::reference_kernel(g, c.kernel, c.method, 0.5), 2e-5, what);
    }
}

// Variants with no variation get weight 0, so even a huge lambda cannot turn the
// kernel into NaN through a zero variance raised to a large power.
TEST(GenomicKernelWeights, LargeLambdaWithMonomorphicVariantsStaysFinite) {
    testutil::TempDir dir;
    GenoMatrix g(12, 9);
    for (int v = 0; v < 9; ++v) {
        for (int i = 0; i < 12; ++i) g(i, v) = (i + v) % 4 == 0 ? 2 : ((i + v) % 4 == 2 ? 0 : 1);  // p = 0.5
    }
    g.col(2).setConstant(0);
    g.col(5).setConstant(-1);
    g.col(7).setConstant(2);
    const std::string prefix = dir.file("mono");
    testutil::write_plink_set(prefix, g);
    for (const auto& [kernel, method] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 2}, {2, 3}}) {
        const KernelRun run = run_kernel(prefix, make_config(4, 2, BLAS_ACCUM_AUTO), kernel, method, 40.0);
        ASSERT_TRUE(run.K.allFinite()) << "kernel " << kernel << " method " << method;
        expect_close(run.K, testutil::reference_kernel(g, kernel, method, 40.0), 2e-5,
                     "kernel " + std::to_string(kernel) + " method " + std::to_string(method));
    }
}

TEST_F(GenomicKernelTest, WeightsBeyondSinglePrecisionStopTheRun) {
    // A variant with one minor allele among 23 samples weighs (2pq)^-lambda: far past float at lambda 60.
    for (const auto& [kernel, method] : std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 2}}) {
        try {
            run_kernel(prefix_, make_config(64, 2, BLAS_ACCUM_AUTO), kernel, method, 60.0);
            ADD_FAILURE() << "no error for kernel " << kernel << " method " << method;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("--kin-lambda"), std::string::npos) << e.what();
        }
    }
}

}  // namespace

namespace {

// A missing call is imputed at 2p: additively it becomes 0 (no information), and in
// the dominance kernel it is coded by the genotype class into which 2p falls, so the
// missing sample's row of D equals the row of a sample called in that class.
TEST(GenomicKernelMissingCalls, ImputedAtTwiceTheAlleleFrequency) {
    testutil::TempDir dir;
    struct Case {
        std::vector<int> calls;  // the last sample is missing
        int same_class_as;       // index of a called sample in the class of 2p
        const char* what;
    };
    const std::vector<Case> cases = {
        {{2, 1, 1, 2, 0, -1}, 1, "2p = 1.2: heterozygote"},
        {{2, 1, 2, 1, -1}, 0, "2p = 1.5: two copies"},
        {{0, 1, 0, 1, -1}, 1, "2p = 0.5: heterozygote"},
        {{0, 1, 0, 0, 0, 0, 0, 1, -1}, 0, "2p = 0.25: no copy"},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        const auto n = static_cast<Eigen::Index>(k.calls.size());
        GenoMatrix g(n, 1);
        for (Eigen::Index i = 0; i < n; ++i) g(i, 0) = k.calls[static_cast<std::size_t>(i)];
        const std::string prefix = dir.file("miss" + std::to_string(c));
        testutil::write_plink_set(prefix, g);
        const Eigen::Index missing = n - 1;
        for (int method : {1, 2}) {
            const KernelRun d = run_kernel(prefix, make_config(0, 1, BLAS_ACCUM_AUTO), 2, method, 1.0);
            for (Eigen::Index j = 0; j < n; ++j) {
                const Eigen::Index jj = j == missing ? k.same_class_as : j;  // D(missing, missing) pairs with the class's own diagonal
                EXPECT_FLOAT_EQ(d.K(missing, j), d.K(k.same_class_as, jj)) << k.what << " method " << method << " j " << j;
            }
        }
        const KernelRun a = run_kernel(prefix, make_config(0, 1, BLAS_ACCUM_AUTO), 1, 0, 1.0);
        EXPECT_TRUE((a.K.row(missing).array() == 0.0f).all()) << k.what;
        EXPECT_GT(a.K(0, 0), 0.0f) << k.what;
    }
}

}  // namespace

}  // namespace quennix
