/*
 * Keeps a mean and a sum of squared deviations per element, updated by add without storing the
 * samples, from which se derives the standard error on demand.
 */
#include "numerics/vector_moments.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quennix {

OnlineVectorMoments::OnlineVectorMoments(int d) {
    if (d < 0) throw std::invalid_argument("OnlineVectorMoments: negative dimension");
    mean = Eigen::VectorXd::Zero(d);
    M2 = Eigen::VectorXd::Zero(d);
}

void OnlineVectorMoments::add(const Eigen::Ref<const Eigen::VectorXd>& x) {
    if (mean.size() == 0) {
        mean = Eigen::VectorXd::Zero(x.size());
        M2 = Eigen::VectorXd::Zero(x.size());
    }
    if (x.size() != mean.size()) throw std::invalid_argument("OnlineVectorMoments: sample length differs");
    ++n;
    // The deviation from the old mean times that from the new one is the exact growth of M2.
    // Samples 2 and 4 give d = 2, mean 3, M2 = 2 x 1 = 2 and a standard error of 1.
    const Eigen::VectorXd d = x - mean;
    mean += d * (1.0 / static_cast<double>(n));
    M2.array() += d.array() * (x - mean).array();
}

Eigen::VectorXd OnlineVectorMoments::se() const {
    if (n < 1 || mean.size() == 0) return Eigen::VectorXd();
    if (n == 1) return Eigen::VectorXd::Zero(mean.size());
    const double nd = static_cast<double>(n);
    const double f = 1.0 / (nd * (nd - 1.0));
    Eigen::VectorXd out(mean.size());
    for (Eigen::Index i = 0; i < out.size(); ++i) out[i] = std::sqrt(std::max(0.0, f * M2[i]));
    return out;
}

}  // namespace quennix
