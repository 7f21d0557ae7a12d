#pragma once
// Record packs of the models on the sparse mixed-model equations. A loader reads
// the phenotype table once, matches it against the IDs of the relationship
// inverse and returns one of these; the models only read it.
//
// An animal index is a position in the inverse's ID list (0 <= a < N); the animal
// effect has one level per ID, with or without records. Record r is row r of X
// and entry r of y. The animal incidence is never stored: record r has a single 1
// in the column of animal rec_animal[r].
//
// Fixed-effect columns: 0 is the intercept; then, factor by factor, one column per
// level except the reference (the smallest level by bytes); then one column per
// numeric covariate.
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <cstdint>
#include <string>
#include <vector>

namespace quennix {

using MMEDesign = Eigen::SparseMatrix<double, Eigen::RowMajor, std::int32_t>;

// Single-trait model, at most one record per animal. Records are ordered by
// animal index: rec_animal is strictly increasing and equals used_animals, and
// animal_rec is its inverse (-1 for an animal without a record).
struct DataPack1 {
    std::int32_t N = 0;
    std::int32_t nobs = 0;
    std::vector<std::int32_t> rec_animal;
    Eigen::VectorXd y;
    std::vector<std::int32_t> animal_rec;
    std::vector<std::int32_t> used_animals;
    double var_y = 1.0;
    std::int32_t p = 0;
    MMEDesign X;
    std::vector<std::string> beta_names;
};

// Models with a second random effect of N levels besides the animal: repeated
// records (the level is the record's own animal), maternal environment and
// maternal genetic (the level is the dam, -1 when the record has none).
struct DataPackRepeat1 {
    std::int32_t N = 0;
    std::int32_t nobs = 0;
    std::vector<std::int32_t> rec_animal;
    std::vector<std::int32_t> rec_level;
    Eigen::VectorXd y;
    std::vector<std::int32_t> used_animals;
    std::vector<std::int32_t> animal_nrec;
    std::vector<std::int32_t> used_levels;
    std::vector<std::int32_t> level_nrec;
    double var_y = 1.0;
    std::int32_t p = 0;
    MMEDesign X;
    std::vector<std::string> beta_names;
    std::string second_name = "PermanentEnv";
    bool maternal_genetic = false;
    // The second effect's levels are correlated by A (var(c) = A spe2) instead of independent.
    bool level_uses_A = false;
};

// Two-trait model: records grouped by animal in ascending index, an animal's
// trait-1 record before its trait-2 record. The first columns of X belong to
// trait 1 (names "T1:..."), the rest to trait 2 ("T2:...").
struct DataPack2 {
    std::int32_t N = 0;
    std::int32_t nobs = 0;
    std::vector<std::int32_t> rec_animal;
    std::vector<std::int32_t> rec_trait;  // 0 = trait 1, 1 = trait 2
    Eigen::VectorXd y;
    std::vector<std::int32_t> animal_rec1;
    std::vector<std::int32_t> animal_rec2;
    std::vector<std::int32_t> used_animals;
    std::int32_t n_trait1 = 0;
    std::int32_t n_trait2 = 0;
    std::int32_t n_both = 0;
    std::int32_t n_only1 = 0;
    std::int32_t n_only2 = 0;
    double var_y1 = 1.0;
    double var_y2 = 1.0;
    double rp_raw = 0.0;  // raw phenotypic correlation of the complete cases
    std::int32_t p = 0;
    MMEDesign X;
    std::vector<std::string> beta_names;
};

}  // namespace quennix
