#pragma once
// Deterministic draws for test fixtures (not the program's random streams), and a
// random pedigree with its A-inverse factors by Henderson's rules.
#include <Eigen/Dense>
#include <Eigen/Sparse>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quennix {

namespace testped {

class FixtureDraws {
public:
    explicit FixtureDraws(std::uint64_t seed) : state_(seed) {}
    double uniform() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) * (1.0 / 9007199254740992.0);
    }
    int below(int n) { return static_cast<int>(uniform() * n); }
    double normal() {
        const double u1 = std::max(uniform(), 1e-300), u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::uint64_t state_;
};

// N animals, the first `founders` without parents, the others with parents drawn
// among earlier animals (some unknown): Ainv = T' D^-1 T without inbreeding.
struct HendersonFactors {
    Eigen::MatrixXd T;
    Eigen::VectorXd Dinv;
    Eigen::MatrixXd ainv() const { return T.transpose() * Dinv.asDiagonal() * T; }
};

inline HendersonFactors random_pedigree(int N, int founders, FixtureDraws& draws) {
    HendersonFactors f{Eigen::MatrixXd::Identity(N, N), Eigen::VectorXd(N)};
    for (int i = 0; i < N; ++i) {
        int known = 0;
        if (i >= founders) {
            const int sire = draws.uniform() < 0.9 ? draws.below(i) : -1;
            int dam = draws.uniform() < 0.85 ? draws.below(i) : -1;
            if (dam == sire) dam = -1;
            for (int parent : {sire, dam})
                if (parent >= 0) {
                    f.T(i, parent) -= 0.5;
                    ++known;
                }
        }
        f.Dinv(i) = 1.0 / (1.0 - 0.25 * known);
    }
    return f;
}

// A large random pedigree without inbreeding, straight to its sparse
// A-inverse by Henderson's rules: the first `founders` animals without
// parents, the others with parents drawn among the `span` animals before
// them, a tenth of them unknown.
inline Eigen::SparseMatrix<double> sparse_random_pedigree_ainv(int N, int founders, int span, FixtureDraws& draws) {
    std::vector<Eigen::Triplet<double>> t;
    for (int i = 0; i < N; ++i) {
        int par[2] = {-1, -1};
        if (i >= founders) {
            const int lo = std::max(0, i - span);
            for (int& q : par)
                if (draws.uniform() >= 0.1) q = lo + draws.below(i - lo);
            if (par[1] == par[0]) par[1] = -1;
        }
        const int known = (par[0] >= 0) + (par[1] >= 0);
        const double k = 1.0 / (1.0 - 0.25 * known);
        t.emplace_back(i, i, k);
        for (const int x : par) {
            if (x < 0) continue;
            t.emplace_back(i, x, -k / 2);
            t.emplace_back(x, i, -k / 2);
            for (const int y : par)
                if (y >= 0) t.emplace_back(x, y, k / 4);
        }
    }
    Eigen::SparseMatrix<double> Ainv(N, N);
    Ainv.setFromTriplets(t.begin(), t.end());
    Ainv.makeCompressed();
    return Ainv;
}

}  // namespace testped

}  // namespace quennix
