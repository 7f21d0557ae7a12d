#pragma once
// Double-precision textbook kernels computed straight from the genotype matrix,
// without blocks, byte tables or single precision: the independent side of the
// kernel tests.
//
// Additive: z = x - 2p with p the called-allele frequency and missing z = 0.
//   0: G = sum z z' / sum 2pq (VanRaden)
//   1: G = sum z z' / (M (2pq + 1e-8)^lambda)
//   2: G = sum z z' / (M s2^lambda), s2 = mean(z^2) + 1e-8
// Dominance (Vitezica codes -2p^2, 2pq, -2q^2 by genotype; a missing call is coded
// by the class of 2p):
//   1: D = sum h h' / sum (2pq)^2
//   2, 3 and other values: D = sum h h' / (M (mean(h^2) + 2e-8)^lambda)
// Methods 1 and 2 (additive) and 2, 3 (dominance) are divided by their mean diagonal
// when lambda != 1; 30, 31, 32 are the cosine-normalised forms of 0/1/2 (additive)
// or 1/2/3 (dominance). Variants whose calls are all equal, or that have none,
// are left out of every sum; M counts all variants.
#include <Eigen/Dense>
#include <cmath>

#include "genotype/plink_fixture.h"

namespace quennix {

namespace testutil {

struct VariantFreq {
    double p = 0.0;
    bool informative = false;
};

inline VariantFreq variant_frequency(const GenoMatrix& g, Eigen::Index v) {
    int called = 0, sum = 0, lo = 3, hi = -1;
    for (Eigen::Index i = 0; i < g.rows(); ++i) {
        const int x = g(i, v);
        if (x < 0) continue;
        ++called;
        sum += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    VariantFreq f;
    f.p = called > 0 ? sum / (2.0 * called) : 0.0;
    f.informative = called > 0 && lo != hi;
    return f;
}

inline Eigen::MatrixXd cosine_normalized(const Eigen::MatrixXd& K) {
    Eigen::VectorXd d = K.diagonal().array().sqrt();
    Eigen::MatrixXd C = K.array() / (d * d.transpose()).array();
    C.diagonal().setOnes();
    return C;
}

inline Eigen::MatrixXd reference_kernel(const GenoMatrix& g, int kernel, int method, double lambda) {
    const Eigen::Index n = g.rows(), M = g.cols();
    const bool cosine = method >= 30 && method <= 32;
    const int base = cosine ? method - 30 + (kernel == 2 ? 1 : 0) : method;
    const bool vanraden_like = (kernel == 1 && base == 0) || (kernel == 2 && base == 1);
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
    double denominator = 0.0;
    for (Eigen::Index v = 0; v < M; ++v) {
        const VariantFreq f = variant_frequency(g, v);
        if (!f.informative) continue;
        const double p = f.p, q = 1.0 - p, pq2 = 2.0 * p * q;
        Eigen::VectorXd col(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            const int x = g(i, v);
            if (kernel == 1) {
                col(i) = x < 0 ? 0.0 : x - 2.0 * p;
            } else {
                const double xv = x < 0 ? 2.0 * p : x;
                col(i) = xv < 0.5 ? -2.0 * p * p : (xv < 1.5 ? pq2 : -2.0 * q * q);
            }
        }
        double weight = 1.0;
        if (vanraden_like) {
            denominator += kernel == 1 ? pq2 : pq2 * pq2;
        } else if (kernel == 1 && base == 1) {
            weight = 1.0 / (static_cast<double>(M) * std::pow(pq2 + 1e-8, lambda));
        } else {
            const double s2 = col.squaredNorm() / static_cast<double>(n) + 1e-8;
            weight = 1.0 / (static_cast<double>(M) * std::pow(kernel == 1 ? s2 : s2 + 1e-8, lambda));
        }
        K += weight * col * col.transpose();
    }
    if (vanraden_like) {
        K /= denominator;
    } else if (lambda != 1.0) {
        K /= K.diagonal().mean();
    }
    return cosine ? cosine_normalized(K) : K;
}

}  // namespace testutil

}  // namespace quennix
