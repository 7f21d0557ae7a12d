#pragma once
// The exact-quadrature fixture of the PCG-SLQ tests: a diagonal kinship with
// three values (0.25, 1, 4), so the Lanczos quadrature of every +-1 probe is
// exact (z' f(K) z = tr f(K)) and Jacobi-preconditioned PCG solves V at once;
// the method then works on the exact REML likelihood.
#include <Eigen/Dense>

#include <cmath>
#include <random>

#include "numerics/random_draws.h"
#include "reml_single/reml_fixture.h"

namespace quennix {

namespace remltest {

// Intercept and one covariate; y = Xb + a + e with sigma_a2 = 1, sigma_e2 = 1.5.
inline RemlData exact_quadrature_fixture(int n) {
    RemlData d = simulate(n, 2, 1.0, 1.0, 31, 1);
    Eigen::VectorXd k(n);
    for (int i = 0; i < n; ++i) k[i] = i % 3 == 0 ? 0.25 : (i % 3 == 1 ? 1.0 : 4.0);
    d.K = k.asDiagonal();
    std::mt19937_64 gen(32);
    PolarNormal normal;
    for (int i = 0; i < n; ++i) {
        const double a = std::sqrt(k[i]) * normal.draw(gen), e = std::sqrt(1.5) * normal.draw(gen);
        d.y[i] = d.X(i, 0) + 2.0 * d.X(i, 1) + a + e;
    }
    return d;
}

}  // namespace remltest

}  // namespace quennix
