#pragma once
// Loaders of the sparse MME models with a second random effect besides the
// animal. They share the single-trait loader's table and cell rules, trait
// variance and fixed-effect design:
// - repeated records: every usable row is a record, in table order, and the
//   second effect is the record's own animal (its permanent environment);
// - maternal: the first usable row of each animal is its record, in animal
//   order, and the second effect is the dam named in column dam_col (-1, no
//   incidence, when the dam is missing or not among the IDs).
// Counts go to `out`; an unreadable table or no record throws FatalInputError.
#include <ostream>
#include <string>
#include <vector>

#include "phenotype/mme_packs.h"

namespace quennix {

DataPackRepeat1 read_repeatability_with_covars_allow_missing(const std::string& phe_file,
                                                             const std::vector<std::string>& ainv_ids, int trait_col,
                                                             const std::vector<int>& factor_cols,
                                                             const std::vector<int>& covar_cols, std::ostream& out);

DataPackRepeat1 read_maternal_env_with_covars_allow_missing(const std::string& phe_file,
                                                            const std::vector<std::string>& ainv_ids, int trait_col,
                                                            int dam_col, const std::vector<int>& factor_cols,
                                                            const std::vector<int>& covar_cols,
                                                            const std::string& effect_name, bool maternal_genetic,
                                                            std::ostream& out);

// The maternal loader with the effect "MaternalGenetic" and the flag set.
DataPackRepeat1 read_maternal_genetic_with_covars_allow_missing(const std::string& phe_file,
                                                                const std::vector<std::string>& ainv_ids,
                                                                int trait_col, int dam_col,
                                                                const std::vector<int>& factor_cols,
                                                                const std::vector<int>& covar_cols, std::ostream& out);

}  // namespace quennix

namespace quennix {

// The two-trait loader: each trait has its own trait, factor and covariate
// columns, and a row gives a trait-1 record, a trait-2 record or both, each
// part judged on its own cells (a later row replaces only the parts it
// supplies). Records are grouped by animal, trait 1 before trait 2; the first
// p1 columns of X belong to trait 1 ("T1:..."), the rest to trait 2 ("T2:...").
// rp_raw is the correlation of the rows that supplied both traits (0 for two
// or fewer). Counts go to `out`; an unreadable table or no record throws
// FatalInputError.
DataPack2 read_bivar_with_covars_allow_missing(const std::string& phe_file, const std::vector<std::string>& ainv_ids,
                                               int trait1_col, int trait2_col, const std::vector<int>& factor_cols1,
                                               const std::vector<int>& factor_cols2,
                                               const std::vector<int>& covar_cols1,
                                               const std::vector<int>& covar_cols2, std::ostream& out);

}  // namespace quennix
