#pragma once
// Element-wise running mean and spread of equally long vector samples
// (Welford's one-pass update), with the standard error of the mean.
#include <Eigen/Dense>

namespace quennix {

struct OnlineVectorMoments {
    int n = 0;             // samples added
    Eigen::VectorXd mean;  // running mean
    Eigen::VectorXd M2;    // running sum of squared deviations from the mean

    // d = 0 lets the first sample set the length.
    explicit OnlineVectorMoments(int d = 0);

    void add(const Eigen::Ref<const Eigen::VectorXd>& x);
    // sqrt(M2 / (n (n - 1))) per element; zeros after one sample, empty before any.
    Eigen::VectorXd se() const;
};

}  // namespace quennix
