#pragma once
// Per-variant genotype counts and the call-rate, minor-allele-frequency and
// Hardy-Weinberg filters of the genotype QC.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "genotype/qc_input.h"

namespace quennix {

class Logger;

// Counts of one variant over a sample list; dosages count copies of the first
// .bim allele.
struct QCVariantStats {
    std::int32_t n_nonmiss = 0;
    std::int32_t n_miss = 0;
    std::int32_t alt_sum = 0;
    std::int32_t n_hom0 = 0;
    std::int32_t n_het = 0;
    std::int32_t n_hom2 = 0;
};

// all_samples: samples is every .fam sample in file order (whole bytes are counted).
QCVariantStats qc_variant_stats(const QCBedData& bed, std::int64_t snp, const std::vector<std::int32_t>& samples,
                                bool all_samples);
// Per listed sample, the number of .bed rows (all of them) where it is missing.
std::vector<std::int32_t> qc_sample_missing_counts(const QCBedData& bed, const std::vector<std::int32_t>& samples);

double qc_maf(const QCVariantStats& stats);
// Exact test of Wigginton, Cutler and Abecasis (2005), two-sided, no mid-p.
double qc_hwe_exact_p(std::int32_t n_hom0, std::int32_t n_het, std::int32_t n_hom2);

// Keeps samples whose call rate over all rows is >= threshold.
std::vector<std::int32_t> qc_filter_samples_by_call_rate(const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                                         double threshold, Logger& logger);
// Keeps the variants whose counts over samples satisfy the predicate; name is the
// option named in the log line and in the error for an emptied list.
std::vector<std::int32_t> qc_filter_variants(const std::string& name,
                                             const std::function<bool(const QCVariantStats&)>& predicate,
                                             const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                             const std::vector<std::int32_t>& snps, Logger& logger);
// The counts of every listed variant over samples, indexed by .bed row (other rows
// stay zero), so several filters over the same samples count each row once.
std::vector<QCVariantStats> qc_variant_stats_by_row(const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                                    const std::vector<std::int32_t>& snps);
// qc_filter_variants on counts made by qc_variant_stats_by_row over the current samples.
std::vector<std::int32_t> qc_filter_variants(const std::string& name,
                                             const std::function<bool(const QCVariantStats&)>& predicate,
                                             const std::vector<QCVariantStats>& stats_by_row,
                                             const std::vector<std::int32_t>& snps, Logger& logger);
// qc_maf of each listed variant over samples, in list order.
std::vector<double> qc_precompute_maf_for_snps(const QCBedData& bed, const std::vector<std::int32_t>& samples,
                                               const std::vector<std::int32_t>& snps);

}  // namespace quennix
