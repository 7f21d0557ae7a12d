#pragma once
// Haseman-Elston regression of the model V = sum_k sigma_k K_k + sigma_e I: a
// moment estimate without iterations or a likelihood. The phenotype is
// adjusted for fixed effects by least squares, the products of adjusted
// phenotypes of record pairs (over the phenotypic variance) are regressed on
// the kernel entries of the same pairs plus an intercept, and each kernel's
// coefficient is its share of the variance. Kernels nearly proportional to the
// identity cannot be told from the residual by off-diagonal pairs; they are
// left out and set to the boundary.
#include <Eigen/Dense>

#include <cstdint>
#include <string>
#include <vector>

#include "reml_multi/multi_reml_records.h"

namespace quennix {

class Logger;

constexpr int HE_DEFAULT_MAX_PAIRS = 100000;
// The pair stream of sampling mode starts afresh from the caller's seed (this
// one unless its settings say otherwise) on every call, so runs repeat.
constexpr std::uint64_t HE_PAIR_SEED = 12345ULL;
constexpr double HE_IDENTITY_CORR_THRESHOLD = 0.95;

// The result record of the multi-component fits with method "HE": converged,
// no iterations, no trace, logL 0. Kernels are n x n in the order of y; X (may
// be null or have no columns: the phenotype is then only centred) has n rows.
// Uses every pair when there are at most max_pairs of them, otherwise
// max_pairs pairs drawn with replacement. Throws std::runtime_error on
// invalid input (sizes, non-finite values, max_pairs < 1) and when the
// adjusted phenotype has no variance.
MultiComponentREMLResult estimateVarianceByHE(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::VectorXd& y,
                                              const std::vector<std::string>& names, Logger& logger, int maxPairs,
                                              const Eigen::MatrixXd* X, std::uint64_t pair_seed = HE_PAIR_SEED);

}  // namespace quennix
