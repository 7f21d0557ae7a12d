#pragma once
// The genotype QC mode: loads one PLINK file set, applies the ID-list, call-rate,
// MAF, HWE and LD filters in a fixed order and writes the survivors as a new set.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "genotype/genotype_options.h"
#include "genotype/qc_input.h"

namespace quennix {

class Logger;

// Empty list paths and negative thresholds turn a step off. Every failure is a
// runtime error whose text is the message; no output file exists unless every
// filter passed.
void run_plink_qc_filter(const std::string& bed_prefix, const std::string& out_prefix, const std::string& extract,
                         const std::string& exclude, const std::string& keep, const std::string& remove, double maf,
                         double hwe, double geno_rate, double indv_rate, const QCLdPruneSpec& prune, int threads,
                         Logger& logger);

// Writes the retained rows and sample slots of bed to path as a SNP-major .bed;
// codes are copied unchanged and unused slots of each row's last byte are 00.
void write_qc_bed_subset(const std::string& path, const QCBedData& bed, const std::vector<std::int32_t>& samples,
                         const std::vector<std::int32_t>& snps);
// The same into an open stream (one file of an output set); `path` names it in errors.
void write_qc_bed_subset(std::ostream& out, const std::string& path, const QCBedData& bed,
                         const std::vector<std::int32_t>& samples, const std::vector<std::int32_t>& snps);

}  // namespace quennix
