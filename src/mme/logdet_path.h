#pragma once
// How the sparse single-trait fit ranks trial points when its score takes
// log|C| from the tr(P) slopes (PCG with finite differences). The SLQ estimate
// of log|C| carries a Monte-Carlo error that varies smoothly with the point, so
// a search ranking by it settles at the SLQ optimum, 1-2 % from the REML one,
// while the score points elsewhere. Here log|C| is carried along the path of
// accepted points instead: over a step it changes by the trapezoid rule of its
// slopes at the step's two ends (the same probes at every point, so the ranking
// and the score agree on where the optimum is). The SLQ estimate enters once,
// at the point the path starts from, so the ranked log-likelihood stays near
// the labelled estimate. The trapezoid's error over a step d is O(|d|^3),
// small against the gain of a step near the optimum, O(|d|^2).
#include <Eigen/Dense>

#include <cstdint>

#include "mme/mme_uni_model.h"

namespace quennix {

class LogdetPath {
public:
    // m probes from seed for the slopes (logdet_C_slope_uni).
    LogdetPath(const SparseInverseSolver& Asolver, const DataPack1& data, int m, std::uint64_t seed)
        : Asolver_(Asolver), data_(data), m_(m), seed_(seed) {}

    // Starts the path at params, evaluated as eval with C set up there: its
    // ranked log-likelihood is eval's. False when the slope's solves fail.
    bool restart(const Params1& params, const EvalRes1& eval, CSolver& C);

    // The ranked log-likelihood of a trial point evaluated as eval, C set up
    // there. False when the slope's solves fail or the value is not finite.
    bool rank(const Params1& trial, const EvalRes1& eval, CSolver& C, double& logL);

    // The trial ranked last becomes the path's current point.
    void advance();

    // The ranked log-likelihood of the current point.
    double logL() const { return current_.logL; }

private:
    struct Point {
        Eigen::Vector2d theta = Eigen::Vector2d::Zero();
        Eigen::Vector2d slope = Eigen::Vector2d::Zero();  // of log|C|
        double exact_part = 0.0;                           // logL without log|C|
        double logL = 0.0;                                 // ranked
    };
    bool point_at(const Params1& params, const EvalRes1& eval, CSolver& C, Point& out) const;

    const SparseInverseSolver& Asolver_;
    const DataPack1& data_;
    const int m_;
    const std::uint64_t seed_;
    Point current_, trial_;
};

}  // namespace quennix
