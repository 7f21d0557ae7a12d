// Hutchinson traces from probe blocks: the streamed reduction against Eigen's
// own sum over the whole sequence, the block width from a byte budget, and the
// traces against the quadratic forms of independently drawn probes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mme/hutchinson_blocks.h"

namespace quennix {
namespace {

// Entries spread over many binades, so that a change of summation order shows.
Eigen::MatrixXd spread_values(Eigen::Index rows, Eigen::Index cols, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd M(rows, cols);
    for (Eigen::Index j = 0; j < cols; ++j)
        for (Eigen::Index i = 0; i < rows; ++i) {
            const double u = static_cast<double>(gen() >> 11) / 9007199254740992.0;
            const int exponent = static_cast<int>(gen() % 40) - 20;
            M(i, j) = (u - 0.3) * std::ldexp(1.0, exponent);
        }
    return M;
}

TEST(HutchinsonBlocks, StreamedSumEqualsEigensSumOverTheWholeSequence) {
    struct Case {
        Eigen::Index rows, cols;
    };
    const std::vector<Case> sizes = {{0, 3}, {1, 1}, {1, 2}, {3, 1}, {1, 5}, {7, 3}, {64, 2}, {333, 9}, {1001, 4}};
    // Pieces of these lengths, repeated; 0 hands over whole columns.
    const std::vector<std::int64_t> piece_lengths = {0, 1, 2, 3, 7, 1000000};
    for (const Case& c : sizes) {
        const Eigen::MatrixXd A = spread_values(c.rows, c.cols, 11 + c.rows), B = spread_values(c.rows, c.cols, 5);
        const double whole = (A.array() * B.array()).sum();
        // The same as the columns of a wider matrix (how the traces met it before).
        Eigen::MatrixXd wide = Eigen::MatrixXd::Zero(c.rows, c.cols + 2);
        wide.middleCols(1, c.cols) = A;
        ASSERT_EQ(whole, (wide.middleCols(1, c.cols).array() * B.array()).sum());
        const std::int64_t size = static_cast<std::int64_t>(A.size());
        for (const std::int64_t piece : piece_lengths) {
            StreamedProductSum sum(size);
            const std::int64_t step = piece == 0 ? std::max<std::int64_t>(c.rows, 1) : piece;
            for (std::int64_t at = 0; at < size; at += step)
                ASSERT_TRUE(sum.add(A.data() + at, B.data() + at, std::min(step, size - at)));
            EXPECT_EQ(sum.value(), whole) << c.rows << " x " << c.cols << " in pieces of " << piece;
        }
        // Unfinished: NaN; one entry too many: refused.
        if (size > 0) {
            StreamedProductSum part(size);
            ASSERT_TRUE(part.add(A.data(), B.data(), size - 1));
            EXPECT_TRUE(std::isnan(part.value()));
            EXPECT_FALSE(part.add(A.data(), B.data(), 2));
        }
    }
}

TEST(HutchinsonBlocks, BlockWidthFollowsTheByteBudget) {
    struct Case {
        int total;
        double column_bytes;
        std::int64_t budget;
        int width;
    };
    const std::vector<Case> cases = {
        {144, 1000.0, 1000000, 144},      // everything fits
        {144, 1000.0, 100000, 96},        // 100 columns, down to a multiple of 8
        {144, 1000.0, 7500, 7},           // below 8 columns as it comes
        {144, 1.8e8, std::int64_t{2} << 30, 8},  // 1M animals, 1.5M records: 11 fit
        {144, 1e12, 1000, 2},             // not even one: two at a time
        {5, 1000.0, 6000, 5},             // a small total is never rounded
        {1, 1e12, 1, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(probe_block_width(c.total, c.column_bytes, c.budget), c.width)
            << c.total << " " << c.column_bytes << " " << c.budget;
}

// The probes as documented, drawn here directly: column j of component i is
// MT19937-64(seeds[i]) words m_i j rows .. , +1 where the top bit is set.
Eigen::MatrixXd documented_probes(Eigen::Index rows, int m, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    Eigen::MatrixXd Z(rows, m);
    for (int j = 0; j < m; ++j)
        for (Eigen::Index r = 0; r < rows; ++r) Z(r, j) = (gen() >> 63) != 0 ? 1.0 : -1.0;
    return Z;
}

TEST(HutchinsonBlocks, TracesAreTheProbesQuadraticFormsForEveryBlockWidth) {
    const Eigen::Index rows = 23;
    const int m = 6;
    const Eigen::MatrixXd P = spread_values(rows, rows, 3) / 1e6;
    const std::vector<Eigen::MatrixXd> dV = {spread_values(rows, rows, 4), spread_values(rows, rows, 9),
                                             Eigen::MatrixXd::Identity(rows, rows)};
    ProbeBlockPlan plan;
    plan.rows = rows;
    plan.per_component = m;
    plan.seeds = {101, 202, 303};
    // Column by column, as the block solves treat them (a dense product of a
    // whole block would round by its own blocking).
    const auto by_columns = [](const Eigen::MatrixXd& M, const Eigen::Ref<const Eigen::MatrixXd>& Z) {
        Eigen::MatrixXd out(M.rows(), Z.cols());
        for (Eigen::Index j = 0; j < Z.cols(); ++j) out.col(j) = M * Eigen::VectorXd(Z.col(j));
        return out;
    };
    const ProbeBlockProduct P_block = [&](const Eigen::MatrixXd& Z, Eigen::MatrixXd& PZ) {
        PZ = by_columns(P, Z);
        return true;
    };
    const ComponentBlockProduct dV_block = [&](std::size_t i, const Eigen::Ref<const Eigen::MatrixXd>& Z,
                                               Eigen::MatrixXd& D) {
        D = by_columns(dV[i], Z);
        return true;
    };
    std::vector<double> one_block;
    plan.width = 3 * m;
    ASSERT_TRUE(hutchinson_traces_in_blocks(plan, P_block, dV_block, one_block));
    for (std::size_t i = 0; i < 3; ++i) {
        const Eigen::MatrixXd Z = documented_probes(rows, m, plan.seeds[i]);
        double expected = 0.0;
        for (int j = 0; j < m; ++j) expected += (P * Z.col(j)).dot(dV[i] * Z.col(j));
        expected /= m;
        EXPECT_NEAR(one_block[i], expected, 1e-10 * std::abs(expected)) << i;
    }
    // Widths that split components and cut across their boundaries.
    for (int width : {1, 2, 4, 5, 7, 11, 17}) {
        plan.width = width;
        std::vector<double> traces;
        ASSERT_TRUE(hutchinson_traces_in_blocks(plan, P_block, dV_block, traces));
        EXPECT_EQ(traces, one_block) << "width " << width;
    }
    // A failed product or one of the wrong shape fails the traces.
    std::vector<double> traces;
    const ProbeBlockProduct failing = [](const Eigen::MatrixXd&, Eigen::MatrixXd&) { return false; };
    EXPECT_FALSE(hutchinson_traces_in_blocks(plan, failing, dV_block, traces));
    const ComponentBlockProduct narrow = [&](std::size_t, const Eigen::Ref<const Eigen::MatrixXd>& Z,
                                             Eigen::MatrixXd& D) {
        D = Z.leftCols(Z.cols() - 1);
        return true;
    };
    plan.width = 4;
    EXPECT_FALSE(hutchinson_traces_in_blocks(plan, P_block, narrow, traces));
}

}  // namespace
}  // namespace quennix
