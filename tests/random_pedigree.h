#pragma once
// Deterministic draws for test fixtures (not the program's random streams), and a
// random pedigree with its A-inverse factors by Henderson's rules.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>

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

}  // namespace testped

}  // namespace quennix
