#pragma once
// The trust-region controller of average-information REML: dogleg trials from
// the current point, each kept short of the components' floors, accepted when
// the log-likelihood gains enough of what the quadratic model predicts, with a
// radius that lives as long as the fit. The constants and rules in which the
// models differ are the fields of TrustRegionSettings.
#include <Eigen/Dense>

#include <functional>
#include <limits>
#include <vector>

#include "numerics/dogleg_step.h"
#include "numerics/line_search.h"

namespace quennix {

// Where the first radius comes from: the caller's Newton direction measured in
// the metric, or the Newton point of the dogleg model itself.
enum class FirstRadius { NewtonDirection, DoglegNewtonPoint };

// What happens when every dogleg trial is rejected.
enum class TrustRegionFallback {
    None,
    DiagonalStep,        // line search along score_i / AI_ii
    NewtonLineSearch,    // line search along the caller's Newton direction
};

struct TrustRegionSettings {
    DoglegScaling scaling = DoglegScaling::AiDiagonal;
    // ComponentSize scaling: d_i = max(|sigma_i|, floor_i, size_floor).
    double size_floor = 0.0;
    double min_pivot = -std::numeric_limits<double>::infinity();  // of the dogleg's Newton point
    bool scale_by_product = false;                                 // see DoglegMetric
    FirstRadius first_radius_from = FirstRadius::NewtonDirection;
    double first_radius_min = 0.25;  // the first radius is the Newton length clamped to [min, max]
    double first_radius_max = std::numeric_limits<double>::infinity();
    double first_radius_nan = 0.25;  // ... or this when that length is not finite
    double radius_cap = std::numeric_limits<double>::infinity();  // growth never passes it
    bool cap_at_least_newton = false;  // ... unless the iteration's Newton length is longer
    // Growth after an accepted trial of scaled length |z|: when rho > grow_rho
    // or |z| >= grow_edge_share * radius, radius = max(radius, grow_factor max(|z|, min_radius)).
    double grow_rho = 0.75;
    double grow_edge_share = 0.8;
    double grow_factor = 2.0;
    // Shrink after a rejected trial: r = shrink_factor * max(radius, |z|) (or of
    // the radius alone), never below min_radius.
    double shrink_factor = 0.25;
    bool shrink_from_step = true;
    double min_radius = 1e-12;
    // A dogleg step of scaled length |z| not above this is not evaluated (it
    // counts as rejected).
    double min_step_length = -std::numeric_limits<double>::infinity();
    double accept_rho = 1e-4;
    double min_predicted_gain = 1e-12;
    // rho divides by the gain the model predicted for the whole dogleg step,
    // also when the floor clip shortened it.
    bool gain_before_floor_clip = false;
    int trials = 12;
    double floor_approach = 0.95;  // share of the distance to its floor a falling component may cover
    TrustRegionFallback fallback = TrustRegionFallback::None;
    LineSearchSettings fallback_search;
};

// The multi-component engines: AI-diagonal metric, first radius the ridged
// Newton length but at least 1, growth x3 only when the model was nearly exact
// (rho > 0.99), no cap, shrink 0.25 max(r, |z|), the diagonal step as fallback.
TrustRegionSettings trust_region_uncapped_with_diagonal_fallback();
// The Direct and Cholesky methods: AI-diagonal metric, first radius the model's
// Newton length but at least 0.25, growth x2 (rho > 0.75 or the step reached
// 0.8 of the radius) up to 64 or the Newton length, no fallback; rho divides
// by the gain predicted before the floor clip.
TrustRegionSettings trust_region_capped_at_64();
// The eigen and low-rank methods: radius in relative change of the components
// (the component-size metric floored at the variance floor), first radius
// clamp(|Newton|, 0.25, 4), growth x2 up to 4, shrink r/4, and the line search
// skipping the floor as fallback.
TrustRegionSettings trust_region_relative_capped_at_4();
// The single-trait PCG-SLQ method: as above but a falling component keeps 1 %
// of its value (floors 0, approach 0.99), the metric floored at 1e-12, a NaN
// Newton length starting at the cap, steps of scaled length 1e-12 or less not
// evaluated, and a 6-fraction line search as fallback.
TrustRegionSettings trust_region_relative_keeping_one_percent();

struct TrustRegionStep {
    bool accepted = false;
    bool by_fallback = false;  // accepted by the fallback line search
    Eigen::VectorXd sigma;     // the accepted point
    double logL = -std::numeric_limits<double>::infinity();
    double newton_frac = 0.0;  // of the accepted dogleg trial (0 otherwise)
    double rho = std::numeric_limits<double>::quiet_NaN();
    double radius = std::numeric_limits<double>::quiet_NaN();  // of the accepted trial; the first one's otherwise
    double scaled_length = 0.0;  // |z| of the accepted dogleg trial
    double length = 0.0;         // its Euclidean length in parameter units
    double fraction = 0.0;       // t of the fallback's accepted point
};

// What one step starts from. `newton` is m long (0 at held components);
// `free` lists the components the step may move (AI and score are full).
struct TrustRegionStart {
    const Eigen::VectorXd& sigma;
    const Eigen::VectorXd& floors;
    double logL;
    const Eigen::VectorXd& score;
    const Eigen::MatrixXd& ai;
    const Eigen::VectorXd& newton;
    const std::vector<int>& free;
    double slack = 0.0;  // added to the gain of every trial (stochastic evaluations)
    // When given: the feasible share of a step (instead of the floors' rule),
    // which also scales the fallback direction before its search.
    const std::function<double(const Eigen::VectorXd&, const Eigen::VectorXd&)>* feasible_scale = nullptr;
};

class TrustRegionController {
public:
    // A radius not given (NaN) is set by the first step from the Newton length.
    explicit TrustRegionController(const TrustRegionSettings& settings,
                                   double radius = std::numeric_limits<double>::quiet_NaN())
        : settings_(settings), radius_(radius) {}

    TrustRegionStep step(const TrustRegionStart& at, const RemlTrialFn& trial);

    double radius() const { return radius_; }  // NaN until the first step
    const TrustRegionSettings& settings() const { return settings_; }

private:
    void shrink(double z);

    TrustRegionSettings settings_;
    double radius_ = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace quennix
