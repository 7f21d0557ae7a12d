// The covariance-matrix check of relationship matrices: the Lanczos ends of the
// spectrum against a full symmetric eigensolve, and which matrices are refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "numerics/covariance_kernel.h"
#include "numerics/random_draws.h"

namespace quennix {
namespace {

// Z Z' / m from m standard normal columns: positive semi-definite, singular when m < n.
Eigen::MatrixXd gram(int n, int m, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    Eigen::MatrixXd Z(n, m);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < n; ++i) Z(i, j) = normal.draw(gen);
    return Z * Z.transpose() / m;
}

Eigen::MatrixXd random_symmetric(int n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    PolarNormal normal;
    Eigen::MatrixXd A(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) A(i, j) = normal.draw(gen);
    return 0.5 * (A + A.transpose());
}

Eigen::MatrixXd pens(int n, int groups) {
    Eigen::MatrixXd K(n, n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) K(i, j) = i % groups == j % groups ? 1.0 : 0.0;
    return K;
}

TEST(LanczosSpectrumEnds, MatchAFullEigensolve) {
    struct Case {
        const char* name;
        Eigen::MatrixXd K;
        int steps;
        double tolerance;  // relative to the spectral radius
    };
    Eigen::MatrixXd spiked = Eigen::MatrixXd::Identity(30, 30);
    spiked += Eigen::VectorXd::Ones(30) * Eigen::VectorXd::Ones(30).transpose();  // two distinct eigenvalues
    const Case cases[] = {
        // steps >= n: the Krylov space is the whole space, the ends are exact.
        {"random symmetric, n = 25", random_symmetric(25, 1), 40, 1e-10},
        {"singular gram, n = 30", gram(30, 10, 2), 40, 1e-10},
        {"identity plus ones (invariant subspace after two steps)", spiked, 40, 1e-10},
        // Pens of animals: rank 6, three distinct eigenvalues; the Krylov space of
        // one start vector is exhausted after three steps.
        {"pen kernel, n = 70", pens(70, 6), 40, 1e-6},
        // steps << n: well-separated ends converge within a few dozen steps.
        {"gram minus 2 I, n = 400", gram(400, 200, 3) - 2.0 * Eigen::MatrixXd::Identity(400, 400), 40, 1e-3},
        {"negated gram, n = 400", -gram(400, 1000, 4), 40, 5e-3},
    };
    for (const Case& c : cases) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(c.K, Eigen::EigenvaluesOnly);
        const double lo = es.eigenvalues()(0), hi = es.eigenvalues()(c.K.rows() - 1);
        const double radius = std::max(std::abs(lo), std::abs(hi));
        const SpectrumEnds ends = lanczos_spectrum_ends(c.K, c.steps, 7);
        EXPECT_NEAR(ends.lowest, lo, c.tolerance * radius) << c.name;
        EXPECT_NEAR(ends.highest, hi, c.tolerance * radius) << c.name;
        // Ritz values never leave the spectrum.
        EXPECT_GE(ends.lowest, lo - 1e-10 * radius) << c.name;
        EXPECT_LE(ends.highest, hi + 1e-10 * radius) << c.name;
        const SpectrumEnds single = lanczos_spectrum_ends(Eigen::MatrixXf(c.K.cast<float>()), c.steps, 7);
        EXPECT_NEAR(single.lowest, lo, std::max(c.tolerance, 1e-5) * radius) << c.name;
        EXPECT_NEAR(single.highest, hi, std::max(c.tolerance, 1e-5) * radius) << c.name;
    }
}

TEST(CovarianceKernel, RefusesMatricesThatCannotBeCovariances) {
    const int n = 60;
    const Eigen::MatrixXd G = gram(n, 300, 11);
    Eigen::MatrixXd zero_diagonal = G;
    zero_diagonal(4, 4) = 0.0;
    Eigen::MatrixXd huge_entry = G;
    huge_entry(7, 2) = huge_entry(2, 7) = 3e38;
    Eigen::MatrixXd nan_entry = G;
    nan_entry(9, 3) = std::numeric_limits<double>::quiet_NaN();
    // Positive diagonal, every 2 x 2 minor positive, one eigenvalue near -0.5:
    // only the spectrum shows it.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(G);
    Eigen::VectorXd lambda = es.eigenvalues();
    lambda(0) = -0.05 * lambda(n - 1);
    const Eigen::MatrixXd indefinite = es.eigenvectors() * lambda.asDiagonal() * es.eigenvectors().transpose();
    Eigen::MatrixXd rounded_singular = gram(n, 20, 12);  // rank 20, zero eigenvalues up to rounding

    struct Case {
        const char* name;
        Eigen::MatrixXd K;
        std::string message;  // empty: accepted
    };
    const std::string not_cov = "The relationship matrix K.bin is not a covariance matrix: ";
    const Case cases[] = {
        {"G", G, ""},
        {"singular G", rounded_singular, ""},
        {"K = 0", Eigen::MatrixXd::Zero(n, n), not_cov + "its diagonal entry for a1 (row 1) is 0;"},
        {"K = -G", -G, not_cov + "its diagonal entry for a1 (row 1) is "},
        {"zero diagonal", zero_diagonal, not_cov + "its diagonal entry for a5 (row 5) is 0;"},
        {"G - 2I", G - 2.0 * Eigen::MatrixXd::Identity(n, n), not_cov + "its diagonal entry for a"},
        {"G - 0.5 I", G - 0.5 * Eigen::MatrixXd::Identity(n, n), not_cov + "it has an eigenvalue of about "},
        {"random symmetric + 5 I", random_symmetric(n, 13) + 5.0 * Eigen::MatrixXd::Identity(n, n),
         not_cov + "it has an eigenvalue of about "},
        {"one entry 3e38", huge_entry, not_cov + "it has an eigenvalue of about -3.000e+38"},
        {"NaN entry", nan_entry, "The relationship matrix K.bin holds a value that is not a finite number at a10 (row 10), column 4"},
        {"indefinite, minors fine", indefinite, not_cov + "it has an eigenvalue of about "},
    };
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("a" + std::to_string(i + 1));
    for (const Case& c : cases) {
        for (int threads : {1, 3}) {
            CovarianceKernelSettings settings;
            settings.threads = threads;
            for (bool single : {false, true}) {
                std::string what;
                try {
                    if (single)
                        require_covariance_kernel(Eigen::MatrixXf(c.K.cast<float>()), "K.bin", ids, settings);
                    else
                        require_covariance_kernel(c.K, "K.bin", ids, settings);
                } catch (const std::runtime_error& e) {
                    what = e.what();
                }
                if (c.message.empty()) {
                    EXPECT_EQ(what, "") << c.name;
                } else {
                    EXPECT_EQ(what.rfind(c.message, 0), 0u) << c.name << "\n" << what;
                }
            }
        }
    }
}

}  // namespace
}  // namespace quennix
