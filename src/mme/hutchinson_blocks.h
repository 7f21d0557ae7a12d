#pragma once
// Hutchinson traces tr(P dV_k) of several variance components from Rademacher
// probes that are solved a block of columns at a time, so the work memory is
// bounded by a byte budget rather than growing with the records and animals.
//
// Component i owns columns i m .. i m + m - 1 of one conceptual probe matrix
// Z (records x components m), drawn column by column, record by record, from
// its own MT19937-64 seeded with seeds[i]. A block is generated when it is
// needed and dropped after use. Each trace is accumulated exactly as the sum of
// the whole component's P Z .* dV Z at once would be, so the estimates are the
// same bit for bit for every block width, provided the products treat their
// columns independently (the block solves do: every column runs its own
// recurrence).
#include <Eigen/Dense>

#include <cstdint>
#include <functional>
#include <vector>

namespace quennix {

struct ProbeBlockPlan {
    Eigen::Index rows = 0;             // records
    int per_component = 0;             // m, the probes of each component
    std::vector<std::uint64_t> seeds;  // one generator seed per component
    int width = 1;                     // probe columns per block
};

// PZ = P Z for a block Z of probe columns.
using ProbeBlockProduct = std::function<bool(const Eigen::MatrixXd& Z, Eigen::MatrixXd& PZ)>;
// D = dV_i Z for component i and a block Z of that component's probe columns.
using ComponentBlockProduct = std::function<bool(std::size_t component,
                                                const Eigen::Ref<const Eigen::MatrixXd>& Z, Eigen::MatrixXd& D)>;

// traces[i] = (1/m) sum over component i's probes z of z' P dV_i z. False when a
// product fails or returns a block of another shape; traces is then unspecified.
bool hutchinson_traces_in_blocks(const ProbeBlockPlan& plan, const ProbeBlockProduct& P_block,
                                 const ComponentBlockProduct& dV_block, std::vector<double>& traces);

// Probe columns per block: as many as fit budget_bytes at bytes_per_column, at
// most total_columns and at least 2 (a single column would take the sparse
// factor's one-vector solve, whose sums can differ in the last bit from a
// block's); a width of 8 or more is rounded down to a multiple of 8 so that a
// block keeps the threads of a block solve busy. It depends on the sizes
// alone, never on the thread count.
int probe_block_width(int total_columns, double bytes_per_column, std::int64_t budget_bytes);

// The sum of a(i) b(i) over a sequence handed over in consecutive pieces, equal
// bit for bit to Eigen's (a.array() * b.array()).sum() over the whole sequence
// at once (the vectorised reduction with its two packet accumulators, the
// packet fold and then the scalar tail, in that order).
class StreamedProductSum {
public:
    explicit StreamedProductSum(std::int64_t total_size);
    // The next n entries of the sequence; false when more than total_size
    // entries would have been added.
    bool add(const double* a, const double* b, std::int64_t n);
    // The sum once every entry has been added (0 for an empty sequence);
    // NaN before.
    double value() const;

private:
    void take_packet(const double* a, const double* b);
    void fold_packets();

    std::int64_t size_;
    std::int64_t seen_ = 0;
    std::int64_t aligned_end2_ = 0, aligned_end_ = 0;
    std::int64_t packets_taken_ = 0;
    bool folded_ = false;
    double result_ = 0.0;
    // Two packet accumulators and a staging packet for entries that straddle
    // two pieces, stored as plain lanes (the packet width of this build).
    std::vector<double> acc0_, acc1_, stage_a_, stage_b_;
    int staged_ = 0;
};

}  // namespace quennix
