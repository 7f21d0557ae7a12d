#pragma once
// One block of PLINK .bed variant rows turned into the standardised, weighted
// single-precision columns whose outer product the streaming kernel build adds to
// the kernel. Each routine is an OpenMP loop over the block's variants; a variant
// is handled by one thread, which writes only its own column and record. The team
// is the run's thread setting, capped by `max_threads` when that is above 0.
//
// The block matrix is n x b, column-major: sample i of variant k is element i + k*n.
// A raw row is ceil(n/4) bytes, four samples per byte from the low bits.
#include <cstdint>

namespace quennix {

enum GenomicKernelKind : int {
    KERNEL_ADDITIVE = 1,
    KERNEL_DOMINANCE = 2,
};

// Per-variant statistics of the general path.
struct OnlineStats {
    float mean;          // mean of the called dosages (0 when none is called)
    float sd;            // sqrt(mean square of the standardised column + 1e-8)
    std::int32_t count;  // number of called genotypes
    // False when the called genotypes are all equal or none is called: such a
    // variant carries no information and gets weight 0 in every kernel, so no
    // power of a near-zero variance can turn the kernel into inf or NaN.
    bool informative;
};

// Column k = dosage of each sample of row k as a float; a missing genotype is -1.
void decode_bed_block_raw_float(const std::uint8_t* raw, std::int64_t b, std::int64_t n, float* block,
                                int max_threads = 0);

// Mean-imputes each column and replaces it by its centred (additive) or dominance
// coded values; fills the records.
void compute_stats_and_standardize_float(float* block, std::int64_t n, std::int64_t b, OnlineStats* stats, int scheme,
                                         int kernel, int max_threads = 0);

// Multiplies each column by its scheme's scale. Throws when a scale is not finite
// (a --kin-lambda too large for the allele frequencies).
void scale_by_method(float* block, std::int64_t n, std::int64_t b, const OnlineStats* stats, int scheme, double lambda,
                     std::uint64_t M, int kernel, int max_threads = 0);

// Fused additive path of schemes 1 and 2: decodes, centres and scales in one pass
// through the byte tables (which must be built). Adds the block's sum of 2pq over
// its informative variants to `weight`, summed in variant order so the result does
// not depend on the thread count.
void decode_additive_centered_block_raw_lut_float(const std::uint8_t* raw, std::int64_t b, std::int64_t n, int scheme,
                                                  double lambda, std::uint64_t M, float* block, double& weight,
                                                  int max_threads = 0);

// Sum over the block's informative variants of (2pq)^2, the denominator share of
// the Vitezica dominance kernel.
double dominance_block_weight(const OnlineStats* stats, std::int64_t b);

}  // namespace quennix
