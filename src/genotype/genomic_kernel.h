#pragma once
// Front end of the genomic kernels: a PLINK file set (prefix.bed/.bim/.fam) in, a
// dense symmetric single-precision kernel with the .fam sample IDs out; plus the
// kernel summary line and the epistasis (Hadamard) products of the kinship mode.
#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <vector>

#include "genotype/kinship_stream.h"
#include "core/run_log.h"

namespace quennix {

// Reads the variant IDs (second .bim field) and sample IDs (second .fam field), one
// per record in file order, by the PLINK reader every mode shares (qc_input.h).
// Throws "File not found: " + prefix + ".bim or .fam" when either file is missing.
void read_plink_bim_fam(const std::string& prefix, std::vector<std::string>& variant_ids,
                        std::vector<std::string>& sample_ids);

// Builds the full symmetric kernel of `kin_method` for `kernel` (1 additive,
// 2 dominance); `sample_ids` receives the .fam IDs. Chooses the block size and the
// decoding team (config.threads, at most 16 with an automatic block under 512
// variants); the BLAS updates use the run's BLAS threads, set by the driver.
Eigen::MatrixXf compute_kernel_from_plink(const std::string& prefix, const StreamKinshipConfig& config, Logger& logger,
                                          int kin_method, double lambda, int kernel,
                                          std::vector<std::string>& sample_ids);

// Logs "[name] mean(diag)=…, min(diag)=…, max(diag)=…, mean(offdiag)=…".
void log_kernel_summary(const Eigen::MatrixXf& K, const std::string& name, Logger& logger);

// Element-wise product of two kernels, divided by its mean diagonal when that mean
// exceeds 1e-8.
Eigen::MatrixXf compute_hadamard_epistasis(const Eigen::MatrixXf& K1, const Eigen::MatrixXf& K2, const std::string& name,
                                           Logger& logger);

namespace detail {
// Variants per block when the user gives none, for n samples and m variants: a
// block matrix of about 192 MiB (512 MiB for at most 8000 samples and at least a
// million variants), 256 to 65536 variants, a multiple of 64 (fewer when m is small).
std::int64_t automatic_block_size(std::uint64_t n, std::uint64_t m);
}  // namespace detail

}  // namespace quennix
