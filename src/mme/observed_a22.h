#pragma once
// A22, the relationship block of the animals with records, from a sparse
// relationship inverse (A-inverse or H-inverse; A is its inverse), for the
// observed-only route of sparse MME REML: exact column extraction with a prepared
// inverse solver, or a Schur complement of the inverse onto the observed animals
// of their connected component followed by a dense inversion.
//
// Row and column i of A22 belong to observed[i]: A22(i, j) = A(observed[i],
// observed[j]). Every failure throws std::runtime_error with a fixed text.
#include <Eigen/Dense>

#include <string>
#include <vector>

#include "mme/sparse_inverse_solver.h"
#include "mme/sparse_products.h"

namespace quennix {

class Logger;

// What an observed-A22 route hands to the dense REML.
struct ObservedA22BuildResult {
    Eigen::MatrixXd A22;
    std::string source;              // the route, printed after "Method: "
    std::vector<std::string> notes;  // cautions for the run's warnings
    bool approximate = false;        // A22 came from iterative solves
};

// Solves the inverse against unit columns of the observed animals, 32 at a time,
// with a solver already prepared for the n x n inverse; symmetrised.
Eigen::MatrixXd extract_observed_A22_from_sparse_inverse_solver(const SparseInverseSolver& solver,
                                                               const std::vector<int>& observed, int n, Logger& log);

// The ascending positions of the connected component(s) of the inverse's graph
// that hold the observed animals (two animals are neighbours when the inverse
// stores an entry between them).
std::vector<int> collect_connected_component_from_observed_set(const SpMat& inverse, const std::vector<int>& observed);

// A22 = (Qoo - Qou Quu^-1 Quo)^-1 on the observed animals' component: the
// unobserved block Quu is solved by a fresh solver (LDLT or, for large blocks,
// PCG with maxit/tol), the reduced precision inverted densely with an escalating
// ridge when it is singular. Refuses components with more than 200,000
// unobserved animals or m * nu above 800,000,000.
ObservedA22BuildResult build_observed_A22_from_reduced_precision_ainv(const SpMat& inverse, int maxit, double tol,
                                                                      const std::vector<int>& observed, Logger& log);

}  // namespace quennix
