#pragma once
// Streaming build of one genomic relationship kernel (additive G or dominance D)
// from a PLINK .bed file, block by block, without holding the genotype matrix.
#include <Eigen/Dense>
#include <cstdint>
#include <string>

#include "genotype/genotype_options.h"
#include "core/run_log.h"

namespace quennix {

// Settings of the streaming kernel build, filled by the kinship-mode driver.
struct StreamKinshipConfig {
    int block_size = 0;                 // variants per block; 0 or less lets the front end choose
    int threads = 1;                    // OpenMP threads for decoding and standardisation
    // The threads the BLAS runs on, as the caller set them: on one, the kernel
    // update is spread in fixed tiles over the OpenMP threads (the same sums for
    // any thread count); on more, it is one call on the BLAS threads.
    int blas_threads = 1;
    int blas_accum = BLAS_ACCUM_AUTO;   // a BlasAccumMode value
    // Variants decoded per BLAS update inside a block; 0 chooses it from the kernel
    // size. No option sets it; tests use it to exercise several updates per block.
    int panel_width = 0;
};

// Builds the kernel of `kin_method` (additive 0, 1, 2, 30, 31, 32; dominance 1, 2,
// 3, 30, 31, 32, any other dominance value behaving as 3) for `kernel` (1 additive,
// 2 dominance). Only the lower triangle, diagonal included, is defined on return.
// n and m are the .fam and .bim record counts; config.block_size must be positive.
// Throws a runtime error on unreadable or inconsistent input.
Eigen::MatrixXf compute_kinship_streaming(const std::string& bed_path, std::uint64_t n, std::uint64_t m,
                                          const StreamKinshipConfig& config, Logger& logger, int kin_method,
                                          double lambda, int kernel);

// K(j,i) /= sqrt(K(i,i) K(j,j)) on the lower triangle (a diagonal below 1e-12 counts
// as 1e-12 squared), then a unit diagonal. The upper triangle is not touched.
void cosine_normalize_kinship(Eigen::MatrixXf& K, Logger& logger);

}  // namespace quennix
