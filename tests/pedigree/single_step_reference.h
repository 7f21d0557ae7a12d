#pragma once
// Independent double-precision references for the single-step tests: A by the
// recursive (tabular) definition, a genomic matrix from random genotypes, and H
// and H-inverse by the textbook formulas with explicit dense inverses.
#include <Eigen/Dense>
#include <random>
#include <string>
#include <vector>

#include "pedigree/pedigree_reference.h"

namespace quennix {

namespace ssref {

// A small pedigree in parents-first order: parent positions, -1 unknown.
struct SmallPedigree {
    std::vector<std::string> ids;
    std::vector<int> sire, dam;
};

// Three generations with a full-sib mating, a half-sib line and a one-parent
// individual, so A has inbreeding and every parent case.
inline SmallPedigree three_generations() {
    SmallPedigree p;
    auto add = [&](const std::string& id, int s, int d) {
        p.ids.push_back(id);
        p.sire.push_back(s);
        p.dam.push_back(d);
    };
    add("s1", -1, -1);  // 0
    add("d1", -1, -1);  // 1
    add("d2", -1, -1);  // 2
    add("c1", 0, 1);    // 3
    add("c2", 0, 1);    // 4  full sib of c1
    add("c3", 0, 2);    // 5  half sib
    add("c4", -1, 2);   // 6  dam only
    add("g1", 3, 4);    // 7  full-sib mating
    add("g2", 3, 5);    // 8
    add("g3", 5, 6);    // 9
    add("g4", 3, -1);   // 10 sire only
    add("h1", 7, 9);    // 11
    return p;
}

inline Eigen::MatrixXd tabular_A(const SmallPedigree& p) {
    const auto n = static_cast<Eigen::Index>(p.ids.size());
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int s = p.sire[i], d = p.dam[i];
        for (Eigen::Index j = 0; j < i; ++j) {
            const double as = s >= 0 ? A(s, j) : 0.0, ad = d >= 0 ? A(d, j) : 0.0;
            A(i, j) = A(j, i) = 0.5 * (as + ad);
        }
        A(i, i) = 1.0 + ((s >= 0 && d >= 0) ? 0.5 * A(s, d) : 0.0);
    }
    return A;
}

// VanRaden-style G of n individuals from m random loci, with a small diagonal
// lift so it is safely positive definite.
inline Eigen::MatrixXd random_G(Eigen::Index n, Eigen::Index m, unsigned seed) {
    std::mt19937 rng(seed);
    auto uniform = [&rng] { return rng() / 4294967296.0; };
    Eigen::MatrixXd Z(n, m);
    double denom = 0;
    for (Eigen::Index k = 0; k < m; ++k) {
        const double p = 0.1 + 0.8 * uniform();
        for (Eigen::Index i = 0; i < n; ++i) Z(i, k) = (uniform() < p) + (uniform() < p) - 2 * p;
        denom += 2 * p * (1 - p);
    }
    Eigen::MatrixXd G = Z * Z.transpose() / denom;
    G.diagonal().array() += 0.05;
    return G;
}

// The A-inverse the program builds (Henderson's rules without inbreeding), in
// pedigree order.
inline Eigen::MatrixXd henderson_Ainv(const SmallPedigree& p) {
    std::map<std::string, pedref::Parents> parents;
    auto id = [&](int at) { return at < 0 ? std::string() : p.ids[static_cast<std::size_t>(at)]; };
    for (std::size_t i = 0; i < p.ids.size(); ++i) parents[p.ids[i]] = {id(p.sire[i]), id(p.dam[i])};
    return pedref::henderson_inverse(parents, p.ids);
}

inline Eigen::MatrixXd inverse(const Eigen::MatrixXd& M) { return M.fullPivLu().inverse(); }

// Textbook H for A ordered with the n1 individuals without genotype first.
inline Eigen::MatrixXd textbook_H(const Eigen::MatrixXd& A, Eigen::Index n1, const Eigen::MatrixXd& G_star) {
    const Eigen::Index n2 = A.rows() - n1;
    const Eigen::MatrixXd A12 = A.topRightCorner(n1, n2), A21 = A.bottomLeftCorner(n2, n1);
    const Eigen::MatrixXd A22inv = inverse(A.bottomRightCorner(n2, n2));
    const Eigen::MatrixXd C = G_star - A.bottomRightCorner(n2, n2);
    Eigen::MatrixXd H = A;
    H.topLeftCorner(n1, n1) += A12 * A22inv * C * A22inv * A21;
    H.topRightCorner(n1, n2) += A12 * A22inv * C;
    H.bottomLeftCorner(n2, n1) += C * A22inv * A21;
    H.bottomRightCorner(n2, n2) += C;
    return H;
}

// G* of the dense H: G itself for tau = omega = 1, else the ridged blend.
inline Eigen::MatrixXd textbook_G_star(const Eigen::MatrixXd& G22, const Eigen::MatrixXd& A22, double tau,
                                       double omega, double ridge) {
    if (tau == 1.0 && omega == 1.0) return G22;
    const Eigen::MatrixXd ridged = G22 + ridge * Eigen::MatrixXd::Identity(G22.rows(), G22.cols());
    return inverse(tau * inverse(ridged) + (1.0 - omega) * inverse(A22));
}

// A permuted to the given order of positions.
inline Eigen::MatrixXd permuted(const Eigen::MatrixXd& M, const std::vector<int>& order) {
    const auto n = static_cast<Eigen::Index>(order.size());
    Eigen::MatrixXd out(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) out(i, j) = M(order[i], order[j]);
    return out;
}

inline double max_abs_diff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return (a - b).cwiseAbs().maxCoeff();
}

}  // namespace ssref

}  // namespace quennix
