/*
 * Fits theta in two stages: a stochastic search, in which run_rr_reml_loop drives PCG-SLQ
 * evaluations through callbacks, then exact dense work on a double kinship. The callbacks share
 * the probe count `m`, which never falls, the noise figures of the last iterate and the latest
 * solutions, so they rely on the loop evaluating an iterate before its trials. If the search
 * stalls at the probe cap, a short exact polish goes on from its theta. The reported logL and
 * estimates come from an exact evaluation in either case. The search's own matrices are freed
 * before exact_kinship is called.
 */
#include "testday/rr_pcg_slq_fit.h"

#include <algorithm>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "report/result_header.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/rr_pcg_slq_evaluation.h"
#include "testday/rr_theta.h"

namespace quennix {

namespace {

constexpr int CAP_CEILING = 320;
constexpr int CAP_FACTOR = 8;
constexpr int CAP_EXTRA = 96;
constexpr int GROWTH_STEP = 8;
constexpr double GROWTH_SE_RATIO = 12.0;

// Copies the rows and columns of the animals with records into an m x m matrix in the data set's
// animal order, the order in which the evaluation takes K. All indices are checked before the
// copy, as the element access in the loop relies on them being in range.
template <typename KernelMatrix>
KernelMatrix gather_animal_kinship(const KernelMatrix& K, const DenseTestDayRRData& data) {
    const Eigen::Index m = data.n_animals;
    if (K.rows() != K.cols() || static_cast<Eigen::Index>(data.animal_kin_index.size()) != m)
        throw std::invalid_argument("fit_test_day_rr_dense_pcg_slq: kinship and data set do not match");
    for (const std::int64_t row : data.animal_kin_index)
        if (row < 0 || row >= K.rows())
            throw std::invalid_argument("fit_test_day_rr_dense_pcg_slq: an animal outside the kinship matrix");
    KernelMatrix Ka(m, m);
    for (Eigen::Index j = 0; j < m; ++j) {
        const Eigen::Index kj = data.animal_kin_index[static_cast<std::size_t>(j)];
        for (Eigen::Index i = 0; i < m; ++i) Ka(i, j) = K(data.animal_kin_index[static_cast<std::size_t>(i)], kj);
    }
    return Ka;
}

// A plain kinship matrix's double form for the exact steps: a float one
// widened into `store`, a double one itself.
const Eigen::MatrixXd& widened_into(const Eigen::MatrixXf& K, Eigen::MatrixXd& store) {
    store = K.cast<double>();
    return store;
}
const Eigen::MatrixXd& widened_into(const Eigen::MatrixXd& K, Eigen::MatrixXd&) { return K; }

}  // namespace

// Grows when twelve times the standard error exceeds the score norm, that is, when noise could
// hide the direction. With norm 10 and error 1 and a cap of 101, 5 probes become 13, then 26, 52
// and 101. A zero or NaN error leaves the count alone, and so does a count at or above the cap.
int TestDayRRProbeSchedule::grown(int m, double score_norm, double score_se_max) const {
    if (score_se_max > 0.0 && GROWTH_SE_RATIO * score_se_max > score_norm && m < cap)
        return std::min(cap, std::max(m + GROWTH_STEP, 2 * m));
    return m;
}

// A floor of 5 gives the cap max(40, 101) = 101, and a floor of 50 gives min(320, 400) = 320. A
// floor above 320 is its own cap, so the count cannot grow from there by the schedule.
TestDayRRProbeSchedule test_day_rr_probe_schedule(int probe_floor) {
    TestDayRRProbeSchedule s;
    s.floor = std::max(RR_PCG_SLQ_MIN_PROBES, probe_floor);
    s.cap = std::max(s.floor, std::min(CAP_CEILING, std::max(CAP_FACTOR * s.floor, s.floor + CAP_EXTRA)));
    return s;
}

// An eighth of the search's limit, held between 4 and 12: 30 iterations allow 4 for the polish, 64
// allow 8 and 200 allow 12.
int test_day_rr_polish_budget(int max_iter) { return std::min(12, std::max(4, max_iter / 8)); }

namespace {

// The fit on `K_search`, read only to gather the kinship of the animals with
// records before the search starts (so `exact_kinship` may release it), and
// on the double kinship `exact_kinship` hands over once the search is done.
template <typename KernelMatrix>
TestDayRRDenseFit fit_rr_pcg_slq_then_exact(const DenseTestDayRRData& data, const KernelMatrix& K_search,
                                            const std::function<const Eigen::MatrixXd&()>& exact_kinship,
                                            int max_iter, int probe_floor, int lanczos_steps, int pcg_maxit,
                                            double pcg_tol, SLQProbeDist probe_dist, std::uint64_t probe_seed,
                                            std::ostream& log, RRStepRule rule) {
    const Eigen::VectorXd theta0 = initial_rr_theta(data.n_coef, data.var_y, data.n_classes);
    const std::string method = rule == RRStepRule::LineSearch ? "line-search" : "dogleg";
    RRLoopResult loop;
    // Declared outside the search block because the last warning reads them after the search has
    // ended. Only iterate evaluations add to them; trials are likelihood-only and make no
    // Hutchinson solves.
    int probe_solves = 0, probe_solves_unconverged = 0;
    {
        // The only read of K_search. This copy, the stored solutions and the callbacks that refer
        // to them all end with the enclosing block, ahead of the exact stage.
        const KernelMatrix K_anim = gather_animal_kinship(K_search, data);
        const TestDayRRProbeSchedule schedule = test_day_rr_probe_schedule(probe_floor);
        // Captured by reference in the callbacks: at_iterate and after_score raise it, and the
        // next evaluation of either kind uses the new value.
        int m = schedule.floor;
        int base_probes = 0;
        double base_se = 0.0, base_score_se = 0.0, trial_se = 0.0;

        // Every solve starts from the nearest earlier solution: an iterate's
        // GLS from the accepted trial at the same theta (else the previous
        // iterate), its derivative solves from the previous iterate's, a
        // trial's GLS from its iterate's.
        TestDayRRPCGSLQSolutions iterate_solved, trial_solved, fresh;
        Eigen::VectorXd trial_theta;
        RRLoopModel model;
        model.at_iterate = [&](const Eigen::VectorXd& theta, double& logL, Eigen::VectorXd& score,
                               Eigen::MatrixXd& AI) {
            TestDayRRPCGSLQStarts starts;
            // Exact equality is meant: only the very theta of the last successful trial has its
            // solution in trial_solved. The sizes are compared first because trial_theta is empty
            // until a trial succeeds, and Eigen does not compare vectors of different sizes.
            const bool at_trial = trial_theta.size() == theta.size() && trial_theta == theta;
            starts.gls = at_trial ? &trial_solved.gls : &iterate_solved.gls;
            starts.derivatives = &iterate_solved.derivatives;
            // `m` is where this evaluation starts, not its limit: it may draw up to its plan's
            // budget until the score is precise enough. At the first iterate the start matrices
            // are empty, so they are not used.
            TestDayRRPCGSLQEval e = eval_test_day_rr_pcg_slq(data, K_anim, theta, m, lanczos_steps, pcg_maxit,
                                                             pcg_tol, probe_seed, probe_dist, true, 0, starts, &fresh);
            if (!e.ok) return false;
            // Swapped after success only, so a failed evaluation keeps the previous iterate's
            // solutions. No matrix is copied; the old ones stay in `fresh` until the next
            // successful evaluation replaces them.
            std::swap(iterate_solved, fresh);
            logL = e.logL;
            score = std::move(e.score);
            AI = std::move(e.AI);
            base_se = e.mc_logL_se;
            base_score_se = e.mc_score_se_max;
            base_probes = e.probes_used;
            probe_solves += e.probe_solves;
            probe_solves_unconverged += e.probe_solves_unconverged;
            // Later evaluations begin with at least as many probes as this one needed: if 5 grew
            // to 12 here, the trials and the next iterate start from 12. This can carry `m` past
            // the schedule's cap, since an evaluation's budget follows its own rule.
            m = std::max(m, e.probes_used);
            return true;
        };
        // Probes depend only on seed, distribution and index, so a trial repeats the iterate's
        // probes and much of the sampling noise cancels in the difference of the two logL values.
        // If after_score has raised `m`, the trial adds further probes after the shared ones.
        model.trial = [&](const Eigen::VectorXd& theta, double& logL) {
            TestDayRRPCGSLQStarts starts;
            starts.gls = &iterate_solved.gls;
            const TestDayRRPCGSLQEval e = eval_test_day_rr_pcg_slq(data, K_anim, theta, m, lanczos_steps, pcg_maxit,
                                                                   pcg_tol, probe_seed, probe_dist, false,
                                                                   base_probes, starts, &trial_solved);
            // Recorded only on success, in step with trial_solved, which a failed evaluation does
            // not write. at_iterate depends on the two belonging together.
            if (e.ok) trial_theta = theta;
            logL = e.logL;
            trial_se = e.mc_logL_se;
            return e.ok;
        };
        model.noise.iterate = [&](double& logL_se, double& score_se_max, int& probes_used) {
            logL_se = base_se;
            score_se_max = base_score_se;
            probes_used = base_probes;
        };
        model.noise.trial_logL_se = [&] { return trial_se; };
        // Runs between an iterate and its trials, so a raised count already serves those trials.
        model.noise.after_score = [&](double score_norm, double score_se_max) {
            m = schedule.grown(m, score_norm, score_se_max);
        };
        // Compared with >= because `m` can lie above the cap, through a high evaluation budget.
        model.noise.at_probe_cap = [&] { return m >= schedule.cap; };

        RRLoopSettings settings;
        settings.rule = rule;
        settings.max_iter = max_iter;
        settings.method_name = method;
        // From here on `loop` carries theta, trace and status across the stages; the polish below
        // may replace or extend them.
        loop = run_rr_reml_loop(theta0, settings, model, log);
    }

    // The polish and the final evaluation are exact, on the double kinship
    // (a float K widened once, here) read through the records' kinship rows,
    // once the search has released its own matrices: no n x n record
    // kinship is formed, so the final evaluation holds one n x n matrix (V and
    // its factor) and a polish iteration two (with P). PE records pair by
    // animal position inside the evaluation.
    const Eigen::MatrixXd& K_double = exact_kinship();
    const RRRecordKinship Kr(K_double, data.record_kin_index);
    TestDayRRDenseFit fit;
    // A curve with n_coef coefficients has order n_coef - 1, and the maximum keeps zero
    // coefficients from giving -1.
    fit.order = std::max(data.n_coef - 1, 0);
    bool polished = false;
    std::vector<std::string> polish_warnings;
    if (loop.polish_requested && !loop.converged) {
        polished = true;
        const int budget = test_day_rr_polish_budget(max_iter);
        log << "  Exact RR polish: up to " << budget << " iterations from stochastic RR-TDM iterate\n";
        // The polish starts at the search's last theta. Passing loop.iterations as the offset
        // continues the iteration numbers in the joined trace, and the prefix tells its rows from
        // the stochastic ones.
        const TestDayRRDenseFit exact =
            rule == RRStepRule::LineSearch
                ? fit_test_day_rr_dense_linesearch_from_theta(data, Kr, loop.theta, budget, log, loop.iterations,
                                                              "exact_")
                : fit_test_day_rr_dense_from_theta(data, Kr, loop.theta, budget, log, loop.iterations, "exact_");
        // A successful polish takes over theta and status even when it did not converge, and its
        // rows follow the stochastic ones. The iteration count is assigned, not added, because the
        // offset was passed in. The reason text changes only on convergence; otherwise the
        // search's own reason stays.
        if (exact.ok) {
            loop.trace.insert(loop.trace.end(), exact.trace.begin(), exact.trace.end());
            loop.theta = exact.theta;
            loop.iterations = exact.iterations;
            loop.converged = exact.converged;
            loop.practical_plateau = exact.practical_plateau;
            if (exact.converged)
                loop.convergence_reason = "exact RR " + method + " polish after stochastic PCG-SLQ plateau";
        } else {
            // The stochastic theta, trace and status stay in force, and the final evaluation below
            // is made at that theta.
            polish_warnings.push_back("Exact RR " + method +
                                      " polish after stochastic PCG-SLQ plateau failed; reporting stochastic "
                                      "iterate with exact final summary.");
        }
    }
    fit.converged = loop.converged;
    fit.practical_plateau = loop.practical_plateau;
    fit.iterations = loop.iterations;
    fit.theta = std::move(loop.theta);
    fit.trace = std::move(loop.trace);
    fit.convergence_reason = std::move(loop.convergence_reason);
    fit.warnings = std::move(polish_warnings);

    // Evaluated afresh at the final theta, so the reported logL has no Monte-Carlo error, even if
    // no polish ran.
    TestDayRRDenseEval final_eval = eval_test_day_rr_dense(data, Kr, fit.theta);
    // Without this evaluation there are no estimates to comment on, so the warnings are dropped.
    // Theta, the trace and the convergence fields still go back, and fit.ok is set only after this
    // point.
    if (!final_eval.ok) {
        fit.warnings.clear();
        return fit;
    }
    fit.ok = true;
    fit.logL = final_eval.logL;
    fit.eval = std::move(final_eval);
    if (fit.converged && fit.practical_plateau)
        fit.warnings.push_back(
            "RR-TDM PCG-SLQ REML stopped by a practical plateau criterion; the likelihood was stable relative to "
            "Monte Carlo noise, but the score did not reach the strict 1e-3 threshold.");
    if (polished)
        fit.warnings.push_back("RR-TDM PCG-SLQ switched to an exact RR " + method +
                               " polish stage after stochastic progress plateaued.");
    if (!fit.converged)
        fit.warnings.push_back(
            "Random-regression PCG-SLQ REML did not satisfy convergence criteria; covariance coefficients should be "
            "interpreted cautiously.");
    // Looks at the last trace row only. A row left at its defaults, 0 probes and a NaN error,
    // fails the test, so a fit that ends on such a row gets no advice about seeds.
    if (!fit.trace.empty() && fit.trace.back().probes_used > 0 && fit.trace.back().mc_score_se_max > 0.0)
        fit.warnings.push_back("RR-TDM PCG-SLQ final iterations used " +
                               std::to_string(fit.trace.back().probes_used) +
                               " stochastic probes; if results remain seed-sensitive, increase --hutch-score or "
                               "rerun with another --probe-seed.");
    append_rr_estimate_warnings(data, fit.eval, fit.warnings);
    // Such solves did not fail their evaluation, so this warning is the place where their effect
    // on the score becomes visible to the user.
    if (probe_solves_unconverged > 0) {
        std::ostringstream w;
        w << "RR-TDM PCG-SLQ: " << probe_solves_unconverged << " of " << probe_solves
          << " Hutchinson probe solves stopped at the " << pcg_maxit << "-iteration limit above the relative "
          << "tolerance " << formatResultNumber(pcg_tol) << "; the score traces of those probes carry extra error.";
        fit.warnings.push_back(w.str());
    }
    return fit;
}

}  // namespace

template <typename KernelMatrix>
TestDayRRDenseFit fit_test_day_rr_dense_pcg_slq(const DenseTestDayRRData& data, const KernelMatrix& K, int max_iter,
                                                int probe_floor, int lanczos_steps, int pcg_maxit, double pcg_tol,
                                                SLQProbeDist probe_dist, std::uint64_t probe_seed, std::ostream& log,
                                                RRStepRule rule) {
    Eigen::MatrixXd widened_K;
    // The widening waits until the search is over, so a float K has no double copy beside it
    // during the search. The explicit reference return type matters: a deduced one would return a
    // copy, and the std::function would hand on a reference to a temporary. widened_K lives in
    // this frame for the whole fit.
    const auto exact_kinship = [&]() -> const Eigen::MatrixXd& { return widened_into(K, widened_K); };
    return fit_rr_pcg_slq_then_exact(data, K, exact_kinship, max_iter, probe_floor, lanczos_steps, pcg_maxit, pcg_tol,
                                     probe_dist, probe_seed, log, rule);
}

// The search runs in the precision the kinship was read in, and the exact stage asks the same
// object for the double form. That request may release the single matrix, which is why the fit
// must not read K_search after the search.
TestDayRRDenseFit fit_test_day_rr_dense_pcg_slq(const DenseTestDayRRData& data, RRRunKinship& K, int max_iter,
                                                int probe_floor, int lanczos_steps, int pcg_maxit, double pcg_tol,
                                                SLQProbeDist probe_dist, std::uint64_t probe_seed, std::ostream& log,
                                                RRStepRule rule) {
    const auto exact_kinship = [&]() -> const Eigen::MatrixXd& { return K.double_precision(); };
    if (K.read_single())
        return fit_rr_pcg_slq_then_exact(data, K.single_precision(), exact_kinship, max_iter, probe_floor,
                                         lanczos_steps, pcg_maxit, pcg_tol, probe_dist, probe_seed, log, rule);
    return fit_rr_pcg_slq_then_exact(data, K.double_precision(), exact_kinship, max_iter, probe_floor, lanczos_steps,
                                     pcg_maxit, pcg_tol, probe_dist, probe_seed, log, rule);
}

// Both plain matrix types are instantiated here because the template is defined in this source
// file; the RRRunKinship overload is an ordinary function and needs no such line.
template TestDayRRDenseFit fit_test_day_rr_dense_pcg_slq<Eigen::MatrixXf>(const DenseTestDayRRData&,
                                                                          const Eigen::MatrixXf&, int, int, int, int,
                                                                          double, SLQProbeDist, std::uint64_t,
                                                                          std::ostream&, RRStepRule);
template TestDayRRDenseFit fit_test_day_rr_dense_pcg_slq<Eigen::MatrixXd>(const DenseTestDayRRData&,
                                                                          const Eigen::MatrixXd&, int, int, int, int,
                                                                          double, SLQProbeDist, std::uint64_t,
                                                                          std::ostream&, RRStepRule);

}  // namespace quennix
