#pragma once
// The phenotype loaders of the sparse mixed-model equations and the pieces they
// share: the trait-variance rule, the fixed-effect design with its column names,
// and the fatal end when no record survives the filters.
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "phenotype/mme_packs.h"

namespace quennix {

// Reads the TAB-separated table (the first line is always the header) into the
// single-trait pack. Columns are 0-based cell indices: the trait, the factor
// (class) columns and the numeric covariate columns. A row is kept when its ID is
// in `ainv_ids` and its trait, factor and covariate cells are usable; a later
// usable row of an animal replaces an earlier one. Counts go to `out` (standard
// output in a run). An unreadable table ("Cannot open <path>") or no kept record
// throws FatalInputError.
DataPack1 read_uni_with_covars_allow_missing(const std::string& phe_file, const std::vector<std::string>& ainv_ids,
                                             int trait_col, const std::vector<int>& factor_cols,
                                             const std::vector<int>& covar_cols, std::ostream& out);

// The table opened for reading; a directory, a special file or an unreadable
// path throws FatalInputError ("Cannot open <path>").
std::ifstream open_mme_table(const std::string& path);

// Throws FatalInputError with "❎ Error: <label>: no valid phenotype records
// remained after filtering (phenotype file: ..., skipped missing/invalid=...,
// skipped IDs not in Ainv/Hinv=...)".
[[noreturn]] void throw_no_valid_mme_records(const std::string& label, const std::string& phe_file,
                                             std::int64_t skipped_missing, std::int64_t skipped_not_in_ainv);

// Sample variance (divisor n - 1, two passes) of the responses; 1.0 for fewer
// than two values.
double mme_trait_variance(const std::vector<double>& values);

// The fixed-effect design of a set of records: intercept, then each factor's
// levels but the smallest (by bytes), then the numeric covariates. Record r's
// factor texts are factors[r * nf + k] and its covariates covars[r * nc + c], with
// nf and nc the lengths of factor_cols and covar_cols; column names come from the
// header labels ("Covar_<col>" / "QCovar_<col>" without one), each prefixed by
// `name_prefix` ("" for one trait, "T1:" / "T2:" for two).
struct MMEFixedDesign {
    MMEDesign X;
    std::vector<std::string> names;
};
MMEFixedDesign build_mme_fixed_design(const std::vector<std::string>& header_labels,
                                      const std::vector<int>& factor_cols, const std::vector<int>& covar_cols,
                                      const std::vector<std::string>& factors, const std::vector<double>& covars,
                                      std::int64_t n_records, const std::string& name_prefix = "");

}  // namespace quennix
