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
