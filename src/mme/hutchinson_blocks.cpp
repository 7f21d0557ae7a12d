/*
 * Draws the sign probes a block at a time, has the two callbacks multiply them, and feeds matching
 * columns of both products to one running sum per component. Generators and sums outlive the
 * blocks, so a component cut by a block boundary resumes both where they stopped. The sums
 * reproduce the rounding of Eigen's packet reduction, which makes the order of the entries
 * binding: columns must arrive ascending and without gaps.
 */
#include "mme/hutchinson_blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "numerics/random_draws.h"

namespace quennix {

namespace {

using Packet = Eigen::internal::packet_traits<double>::type;
constexpr int PACKET = Eigen::internal::packet_traits<double>::size;
// Widths from this many columns on are multiples of it.
constexpr int PROBE_WIDTH_STEP = 8;

}  // namespace

StreamedProductSum::StreamedProductSum(std::int64_t total_size)
    : size_(std::max<std::int64_t>(total_size, 0)),
      acc0_(PACKET, 0.0),
      acc1_(PACKET, 0.0),
      stage_a_(PACKET, 0.0),
      stage_b_(PACKET, 0.0) {
    // The split of the reduction over [0, size): packets up to aligned_end_,
    // the two accumulators alternating up to aligned_end2_, then scalars.
    aligned_end2_ = (size_ / (2 * PACKET)) * (2 * PACKET);
    // With four-lane packets and 15 entries, aligned_end2_ is 8 and aligned_end_ is 12: one pair
    // of packets, one odd packet, three scalars.
    aligned_end_ = (size_ / PACKET) * PACKET;
}

void StreamedProductSum::take_packet(const double* a, const double* b) {
    using namespace Eigen::internal;
    const Packet p = pmul(ploadu<Packet>(a), ploadu<Packet>(b));
    const std::int64_t q = packets_taken_, start = q * PACKET;
    if (q == 0) {
        pstoreu(acc0_.data(), p);
    } else if (q == 1) {
        pstoreu(acc1_.data(), p);
    } else if (start < aligned_end2_) {
        std::vector<double>& acc = q % 2 == 0 ? acc0_ : acc1_;
        pstoreu(acc.data(), padd(ploadu<Packet>(acc.data()), p));
    } else {
        // The odd packet after the pairs: added after the accumulators are folded.
        fold_packets();
        pstoreu(acc0_.data(), padd(ploadu<Packet>(acc0_.data()), p));
    }
    ++packets_taken_;
    if (packets_taken_ * PACKET == aligned_end_) {
        fold_packets();
        result_ = predux(ploadu<Packet>(acc0_.data()));
    }
}

void StreamedProductSum::fold_packets() {
    using namespace Eigen::internal;
    // The flag keeps acc1_ from being added twice: an odd last packet folds before it is added,
    // and the closing call asks again. A lone packet never fills acc1_, so there is nothing to
    // fold.
    if (folded_ || aligned_end_ <= PACKET) return;
    pstoreu(acc0_.data(), padd(ploadu<Packet>(acc0_.data()), ploadu<Packet>(acc1_.data())));
    folded_ = true;
}

bool StreamedProductSum::add(const double* a, const double* b, std::int64_t n) {
    // Tested before anything changes, so a rejected piece leaves the sum as it was.
    if (n < 0 || n > size_ - seen_) return false;
    std::int64_t i = 0;
    while (i < n && seen_ < aligned_end_) {
        // Input is read directly only while the staging packet is empty; otherwise lanes would
        // shift. With four lanes, pieces of 6 and 6 give one direct packet and two staged entries,
        // then two more to complete that packet, then one direct.
        if (staged_ == 0 && n - i >= PACKET) {
            take_packet(a + i, b + i);
            i += PACKET;
            seen_ += PACKET;
            continue;
        }
        stage_a_[static_cast<std::size_t>(staged_)] = a[i];
        stage_b_[static_cast<std::size_t>(staged_)] = b[i];
        ++i;
        ++seen_;
        if (++staged_ == PACKET) {
            take_packet(stage_a_.data(), stage_b_.data());
            staged_ = 0;
        }
    }
    for (; i < n; ++i, ++seen_) {
        const double product = a[i] * b[i];
        // Without packets the first product is assigned, since adding it to 0.0 would turn a sum
        // of -0.0 into +0.0.
        result_ = aligned_end_ == 0 && seen_ == 0 ? product : result_ + product;
    }
    return true;
}

double StreamedProductSum::value() const {
    return seen_ == size_ ? result_ : std::numeric_limits<double>::quiet_NaN();
}

int probe_block_width(int total_columns, double bytes_per_column, std::int64_t budget_bytes) {
    if (total_columns <= 1) return 1;
    const double fit = bytes_per_column > 0.0 ? static_cast<double>(budget_bytes) / bytes_per_column : total_columns;
    // The cast is reached only when fit is below total_columns. For 100 columns, a fit of 21.7
    // gives 21 and then 16, 5.3 stays at 5, and 1.5 is raised to 2, above the budget.
    int width = fit >= total_columns ? total_columns : std::max(2, static_cast<int>(fit));
    if (width < total_columns && width >= PROBE_WIDTH_STEP) width -= width % PROBE_WIDTH_STEP;
    return width;
}

bool hutchinson_traces_in_blocks(const ProbeBlockPlan& plan, const ProbeBlockProduct& P_block,
                                 const ComponentBlockProduct& dV_block, std::vector<double>& traces) {
    const int m = plan.per_component;
    const Eigen::Index rows = plan.rows;
    const std::size_t components = plan.seeds.size();
    if (m <= 0 || plan.width < 1 || rows < 0) return false;
    const std::int64_t total = static_cast<std::int64_t>(components) * m;
    std::vector<std::mt19937_64> generators;
    std::vector<StreamedProductSum> sums;
    for (const std::uint64_t seed : plan.seeds) {
        generators.emplace_back(seed);
        sums.emplace_back(static_cast<std::int64_t>(rows) * m);
    }
    Eigen::MatrixXd Z, PZ, D;
    for (std::int64_t c0 = 0; c0 < total; c0 += plan.width) {
        const Eigen::Index b = static_cast<Eigen::Index>(std::min<std::int64_t>(plan.width, total - c0));
        // Columns c0 .. c0 + b - 1, each from its component's generator, which
        // goes on where the previous block left it.
        Z.resize(rows, b);
        for (Eigen::Index c = 0; c < b; ++c) {
            // Each column is filled completely before the next, so the draws do not depend on the
            // width.
            std::mt19937_64& gen = generators[static_cast<std::size_t>((c0 + c) / m)];
            for (Eigen::Index r = 0; r < rows; ++r) Z(r, c) = rademacher_sign(gen());
        }
        if (!P_block(Z, PZ) || PZ.rows() != rows || PZ.cols() != b) return false;
        for (std::size_t i = 0; i < components; ++i) {
            // The component's share of this block. With m = 10 and width 8, the block at c0 = 8
            // gives component 1 lo = 10 and hi = 16, hence first = 2 and count = 6.
            const std::int64_t lo = std::max<std::int64_t>(c0, static_cast<std::int64_t>(i) * m);
            const std::int64_t hi = std::min<std::int64_t>(c0 + b, static_cast<std::int64_t>(i + 1) * m);
            if (lo >= hi) continue;
            const Eigen::Index first = static_cast<Eigen::Index>(lo - c0), count = static_cast<Eigen::Index>(hi - lo);
            if (!dV_block(i, Z.middleCols(first, count), D) || D.rows() != rows || D.cols() != count) return false;
            // Column-major storage makes the component's columns of PZ contiguous, so one pointer
            // spans them all.
            if (!sums[i].add(PZ.col(first).data(), D.data(), static_cast<std::int64_t>(rows) * count)) return false;
        }
    }
    traces.assign(components, 0.0);
    for (std::size_t i = 0; i < components; ++i) traces[i] = sums[i].value() / m;
    return true;
}

}  // namespace quennix
