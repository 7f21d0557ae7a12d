#pragma once
// LD pruning of the genotype QC: within each chromosome, of two variants whose
// squared genotype correlation exceeds the threshold the one with the smaller
// minor allele frequency is dropped (the later one on equal frequencies).
#include <cstdint>
#include <vector>

#include "genotype/genotype_options.h"
#include "genotype/qc_input.h"

namespace quennix {

class Logger;

// Squared correlation of the dosages of two .bed rows over the listed samples
// called in both; all_samples: samples is every .fam sample in file order.
double qc_snp_ld_r2(const QCBedData& bed, std::int64_t snp_a, std::int64_t snp_b,
                    const std::vector<std::int32_t>& samples, bool all_samples);

// Returns the retained subsequence of snps (file order). Windows follow the
// (chromosome, position) order; threads is the run's thread count.
std::vector<std::int32_t> qc_ld_prune_global(const QCBedData& bed, const std::vector<QCPlinkBimRecord>& bim_records,
                                             const std::vector<std::int32_t>& samples,
                                             const std::vector<std::int32_t>& snps, const QCLdPruneSpec& prune,
                                             int threads, Logger& logger);

}  // namespace quennix
