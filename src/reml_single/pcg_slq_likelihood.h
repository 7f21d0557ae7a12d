#pragma once
// The REML log-likelihood of y = Xb + a + e, V = sa2 K + se2 I, at one pair,
// without forming V: log|V| from stochastic Lanczos quadrature run once on K
// (V has K's eigenvectors, so a Ritz value theta of K becomes sa2 theta + se2),
// log|X'V^-1X| from a p x p Cholesky factor, and y'Py from PCG solves.
// The log-likelihood carries no constant term.
#include <Eigen/Dense>

#include <cstdint>
#include <vector>

#include "numerics/lanczos.h"
#include "reml_single/pcg_slq_operators.h"

namespace quennix {

// The method's fixed numerical settings; only tests and benchmarks change them
// (another probe seed gives another draw of the Monte-Carlo error).
struct PcgSlqSettings {
    int pcg_maxit = 200;
    double pcg_tol = 1e-6;          // solves at the current pair and in the final pass
    double trial_pcg_tol = 1e-5;    // solves of a trial evaluation
    int probes = DENSE_SLQ_PROBES;  // 8 Rademacher probes
    int lanczos_steps = DENSE_SLQ_STEPS;  // of 30 Lanczos steps
    std::uint64_t probe_seed = DENSE_SLQ_SEED;
};

// What every evaluation of one fit reads, and the warm starts that only the
// solves at the current pair move forward.
struct PcgSlqFit {
    PcgSlqFit(const PcgSlqKinship& K, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
              const PcgSlqSettings& settings);

    const PcgSlqKinship& K;
    const Eigen::MatrixXd& X;
    const Eigen::VectorXd& y;
    PcgSlqSettings settings;
    // y = X b_ols + r_ols by least squares. The solves take r_ols in place of y:
    // P y = P r_ols exactly, but a response far from zero (a mean of 100 with a
    // residual SD of 2) would make the solver's tolerance, relative to |y|,
    // leave errors in y'Py far above the log-likelihood changes the step rules
    // compare.
    Eigen::VectorXd b_ols;
    Eigen::VectorXd r_ols;
    Eigen::VectorXd kdiag;              // diagonal of K in double
    std::vector<SLQProbe> probes;       // quadrature of K, filled once per fit
    // Warm starts, n x (p + 1): V^-1 X and V^-1 r_ols at the last current pair
    // (or the accepted trial that became it); n x 2: V^-1 [K Py, Py] there,
    // the solves inside the two P products of the AI.
    Eigen::MatrixXd warm_cols_y;
    Eigen::MatrixXd warm_P_solves;
    std::int64_t pcg_iters_total = 0;   // PCG iterations spent at the current pair
};

// Runs the quadrature of K once: the probes side by side, one block product of
// K per Lanczos step.
void precompute_slq_probes(PcgSlqFit& fit);

// Estimates from the probes at a pair (a, e), m the number of probes:
// (1/m) sum_i z2_i sum_j w_ij f(a theta_ij + e).
struct SlqTraces {
    double logdet_V = 0.0;  // log|V|
    double tr_Vinv = 0.0;   // tr(V^-1)
    double tr_VinvK = 0.0;  // tr(V^-1 K)
    // Monte-Carlo SE of logdet_V: the probes' spread over the square root of
    // their number (0 with fewer than two probes).
    double logdet_V_se = 0.0;
};
SlqTraces slq_traces(const std::vector<SLQProbe>& probes, const VariancePair& pair);

// V^-1 X and V^-1 r_ols at one pair, solved together as one block, and what
// follows from them (V^-1 y = V^-1 r_ols + V^-1 X b_ols).
struct PcgSlqSolution {
    Eigen::MatrixXd VinvX;
    Eigen::MatrixXd S;                  // X' V^-1 X, ridged by 1e-10 when the first factorisation failed
    Eigen::LLT<Eigen::MatrixXd> S_llt;
    bool factor_ok = false;             // S (after at most one ridge) factorised
    Eigen::VectorXd Vinv_y, Py, beta;   // empty when the factorisation failed
    double logdet_S = 0.0;
    double yPy = 0.0;
    std::int64_t pcg_iterations = 0;    // summed over the p + 1 columns
};

// `solution` holds the start block (n x (p + 1): the columns of X, then r_ols)
// on entry and V^-1 [X r_ols] on return.
PcgSlqSolution solve_at_pair(const PcgSlqFit& fit, const VariancePair& pair, Eigen::MatrixXd& solution,
                             double tol);

// Makes an evaluated point's solutions the start of the next solves at the
// current pair (they are closer than those of the previous pair).
void adopt_warm_start(PcgSlqFit& fit, const PcgSlqPoint& point);

// -(log|V| + (log|S| + y'Py)) / 2.
double reml_log_likelihood(double logdet_V, double logdet_S, double yPy);

// The REML log-likelihood at a trial pair with the pieces that let an accepted
// trial become the next point without another solve. Solves start from copies
// of the warm starts and use the trial tolerance; the fit is not changed.
// Not ok (logL -inf) when a component is not positive (nothing solved), when S
// does not factorise even after the ridge, or when the log-likelihood is not finite.
PcgSlqTrial evaluate_trial(const PcgSlqFit& fit, double sa2, double se2);

}  // namespace quennix
