#include "mme/beta_anova.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <ostream>
#include <thread>

#include "core/number_text.h"
#include "core/run_log.h"
#include "mme/deflated_starts.h"
#include "mme/unit_column_estimates.h"
#include "mme/unit_solves.h"
#include "mme/schur_complement.h"
#include "numerics/dense_cholesky.h"
#include "numerics/selected_inverse.h"
#include "numerics/single_threaded_blas.h"
#include "numerics/sparse_cholesky.h"
#include "report/fixed_effects.h"
#include "report/result_header.h"

namespace quennix {

namespace {

std::string plain(double x) { return result_general(x, 6); }

// Value of the digit run that starts at `from`; 0 when there is none. Saturates
// instead of overflowing on long runs.
std::int64_t digit_run_value(const std::string& text, std::size_t from) {
    std::int64_t value = 0;
    constexpr std::int64_t CAP = std::numeric_limits<std::int32_t>::max();
    for (std::size_t i = from; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min(CAP, value * 10 + (text[i] - '0'));
    return value;
}

std::string factor_of_plain_name(const std::string& name) {
    if (name == "Intercept" || name == "mu") return "";
    if (!name.empty() && (name[0] == 'F' || name[0] == 'Q')) {
        const std::int64_t k = digit_run_value(name, 1);
        if (k >= 1) return (name[0] == 'F' ? "Covar_" : "QCovar_") + std::to_string(k);
    }
    return inferAnovaFactorName(name);
}

struct Factor {
    std::string name;
    std::vector<int> positions;
};

constexpr double MIB = 1024.0 * 1024.0;
// Right-hand sides and solutions of one block of unit-column solves.
constexpr double SOLVE_BLOCK_BYTES = 256.0 * MIB;
// The fixed-effect block of C^-1 kept from the standard errors' solves for the
// ANOVA, and the largest covariance block of one factor tested.
constexpr double FIXED_BLOCK_BYTES = 1024.0 * MIB;
// The p solves of the fixed block's Schur complement are preferred to the
// full C's selected inverse unless they take more flops than a factorisation
// of the random effects' block (the full C's factor holds about that one and
// is inverted at twice its cost) and more than SCHUR_SOLVE_FLOPS_FLOOR (some
// seconds: below it either route is quick, and this one orders no long
// fixed-effect columns).
constexpr double SCHUR_SOLVE_SHARE = 1.0;
// The approximate eigenvectors the PCG unit-column solves start clear of, and
// the longest Lanczos run that finds them (one column).
constexpr int DEFLATED_START_VECTORS = 4;
constexpr int DEFLATED_START_STEPS = 150;
constexpr double SCHUR_SOLVE_FLOPS_FLOOR = 1e11;
// The random-effect block's factor is given up on, without the default's
// further orderings, when AMD's ordering alone puts it beyond this many times
// the budget. On pedigree blocks METIS gave a larger factor than AMD (1.4 and
// 1.8 times at 300,000 and 1,000,000 animals) while taking 60 % of the
// analysis's time: it would have to halve AMD's factor to fit.
constexpr double SCHUR_GIVE_UP_MARGIN = 2.0;
// Where the preconditioner lies below C, the unit-column solves stop once
// their relative error in C's norm is at most sqrt(pcg_tol): each entry of the
// fixed block, taken to second order, is then within pcg_tol sqrt(V_ii V_jj)
// of its value, at about half the iterations of the residual test. The
// entries between blocks need every earlier solution kept, in float32, up to
// UNIT_SOLUTIONS_BYTES; beyond it the residual test serves.
constexpr double UNIT_SOLUTIONS_BYTES = 4096.0 * MIB;

double dense_bytes(std::int64_t rows, std::int64_t cols) {
    return 8.0 * static_cast<double>(rows) * static_cast<double>(cols);
}

// The fixed-effect block of C^-1 (times the covariance scale). From a
// selected inverse of C when one is given: its diagonal for the standard
// errors, and a factor's block wherever it lies on the factor's pattern.
// Otherwise by unit-column solves with C, as many columns per block as 256 MiB
// of right-hand sides and solutions hold; the solves of the standard errors
// keep the whole p x p block when it fits 1 GiB, so the ANOVA needs no solve
// of its own. Under PCG every column is a full iterative solve, however the
// columns are blocked, which is why the selected inverse serves first.
// `partners`: for each fixed effect the first one of its factor (itself
// outside one), whose block the ANOVA reads; empty: the diagonal alone is read.
class FixedEffectInverse {
public:
    FixedEffectInverse(const CSolver& C, int p, int m, double scale, const SelectedInverse* inverse,
                       std::vector<Eigen::Index> partners)
        : C_(C), p_(p), m_(m), scale_(scale),
          inverse_(inverse != nullptr && inverse->size() == m && p <= m ? inverse : nullptr),
          per_block_(std::min(fixed_effect_columns_per_block(m), std::max(1, std::min(p, m)))),
          partners_(std::move(partners)) {}

    // The whole block (times the scale) computed elsewhere: every standard
    // error and factor's block is read from it.
    void use_block(Eigen::MatrixXd&& V) {
        kept_ = std::move(V);
        kept_columns_ = p_;
        given_ = true;
    }
    // No block to be had (C not positive definite): every entry NA, no solve.
    void mark_failed() { failed_ = true; }
    bool failed() const { return failed_; }

    // The diagonal; NaN from the first failed block of solves on.
    Eigen::VectorXd diagonal() {
        if (failed_) return Eigen::VectorXd::Constant(p_, std::numeric_limits<double>::quiet_NaN());
        if (given_) return kept_.diagonal();
        if (inverse_ != nullptr) return inverse_->diagonal().head(p_) * scale_;
        advance();
        return d_;
    }

    // The unit-column solves of the diagonal, from where the last call left
    // them, while go_on() says yes before each step (without it, to the end);
    // a block under way gives up, and with it the solves, where abandon()
    // says yes. Only for the route without a selected inverse or a given block.
    void advance(const std::function<bool()>& go_on = {}, const std::function<bool()>& abandon = {}) {
        if (failed_ || given_ || inverse_ != nullptr || stopped_) return;
        if (go_on && !go_on()) return;
        const int columns = std::min(p_, m_);
        if (!prepared_) {
            prepared_ = true;
            d_ = Eigen::VectorXd::Constant(p_, std::numeric_limits<double>::quiet_NaN());
            if (!partners_.empty() && columns == p_ && dense_bytes(p_, p_) <= FIXED_BLOCK_BYTES) kept_.resize(p_, p_);
            // More than one block of PCG solves: each starts from its
            // projection on the smallest eigenvectors of the preconditioned C,
            // found by one Lanczos run from all fixed-effect columns at once
            // (unless the preconditioner leaves none standing apart).
            if (C_.backend == MME_BACKEND_PCG && columns > per_block_ && C_.deflate_unit_solves) {
                Eigen::VectorXd b = Eigen::VectorXd::Zero(m_);
                b.head(columns).setOnes();
                try {
                    starts_.build(C_, b, DEFLATED_START_VECTORS, DEFLATED_START_STEPS);
                } catch (const std::bad_alloc&) {
                    starts_ = DeflatedStarts();
                }
            }
            if (unit_solves_stop_in_energy(C_, &starts_, C_.pcg_tol) &&
                (kept_.cols() != p_ || UnitColumnEstimates::kept_bytes(m_, columns) <= UNIT_SOLUTIONS_BYTES)) {
                try {
                    estimates_.emplace(m_, columns, kept_.cols() == p_, partners_);
                } catch (const std::bad_alloc&) {
                    estimates_.reset();  // the residual test serves
                }
            }
        }
        const bool block = kept_.cols() == p_;
        Eigen::MatrixXd V;
        stopped_ = !solve_leading_unit_blocks(
            C_, m_, columns, per_block_, columns, &starts_,
            [&](int j0, const Eigen::MatrixXd& X, const Eigen::MatrixXd* R) {
                const auto w = static_cast<int>(X.cols());
                const bool second_order = R != nullptr && estimates_ && estimates_->take(j0, X, *R, V);
                const int first = block ? 0 : j0;
                for (int k = 0; k < w; ++k)
                    d_(j0 + k) = (second_order ? V(j0 - first + k, k) : X(j0 + k, k)) * scale_;
                if (block) {
                    // The rows of later columns hold e_i'x_j until their own
                    // block gives them to second order (within a factor).
                    kept_.middleCols(j0, w) = X.topRows(p_) * scale_;
                    if (second_order) {
                        kept_.block(0, j0, j0 + w, w) = V * scale_;
                        kept_.block(j0, 0, w, j0) = V.topRows(j0).transpose() * scale_;
                    }
                }
                kept_columns_ = j0 + w;
            },
            kept_columns_, go_on, abandon, estimates_ ? C_.pcg_tol : 0.0);
    }

    // V(r, c) = entry (positions[r], positions[c]) from the selected inverse
    // or the block kept from the standard errors' solves; false when neither
    // holds the whole block.
    bool stored_block(const std::vector<int>& positions, Eigen::MatrixXd& V) const {
        const int k = static_cast<int>(positions.size());
        V.resize(k, k);
        if (inverse_ != nullptr && from_inverse(positions, V)) return true;
        if (kept_.cols() == p_ && kept_columns_ == p_) {
            for (int c = 0; c < k; ++c)
                for (int r = 0; r < k; ++r) V(r, c) = kept_(positions[r], positions[c]);
            return true;
        }
        return false;
    }

    // The block by unit-column solves with C; false when a solve fails.
    bool solved_block(const std::vector<int>& positions, Eigen::MatrixXd& V) const {
        const int k = static_cast<int>(positions.size());
        V.resize(k, k);
        Eigen::MatrixXd X;
        for (int c0 = 0; c0 < k; c0 += per_block_) {
            const int w = std::min(per_block_, k - c0);
            const std::vector<int> columns(positions.begin() + c0, positions.begin() + c0 + w);
            X.resize(0, 0);
            if (!solve_selected_unit_columns(C_, m_, columns, X)) return false;
            for (int c = 0; c < w; ++c)
                for (int r = 0; r < k; ++r) V(r, c0 + c) = X(positions[static_cast<std::size_t>(r)], c) * scale_;
        }
        return true;
    }

private:
    bool from_inverse(const std::vector<int>& positions, Eigen::MatrixXd& V) const {
        const int k = static_cast<int>(positions.size());
        for (int c = 0; c < k; ++c)
            for (int r = c; r < k; ++r) {
                double v = 0.0;
                if (!inverse_->entry(positions[r], positions[c], &v)) return false;
                V(r, c) = V(c, r) = v * scale_;
            }
        return true;
    }

    const CSolver& C_;
    const int p_, m_;
    const double scale_;
    const SelectedInverse* inverse_;
    const int per_block_;
    const std::vector<Eigen::Index> partners_;
    std::optional<UnitColumnEstimates> estimates_;  // the solves stop in C's norm
    Eigen::MatrixXd kept_;  // p x p, or empty
    int kept_columns_ = 0;  // the unit columns solved so far
    bool given_ = false, failed_ = false;
    bool prepared_ = false, stopped_ = false;  // stopped: a block of solves failed
    DeflatedStarts starts_;
    Eigen::VectorXd d_;
};

// Whether the report looks for C^-1's fixed block beyond unit-column solves:
// under PCG, when the standard errors would take more than one block of
// iterative unit-column solves (hours for thousands of herd-test-days), and C
// can be assembled.
bool factor_routes_apply(const CSolver& C, int p, int m) {
    return C.backend == MME_BACKEND_PCG && C.ok && C.assemble_C && p > fixed_effect_columns_per_block(m);
}

// The selected inverse of one sparse Cholesky of the assembled C, when its
// factor fits the solver's budget. Empty when it cannot be had.
void take_selected_inverse(CSolver& C, int m, SelectedInverse& Z, Logger& log) {
    log << "🔎 Fixed-effect standard errors from the selected inverse of the MME coefficient matrix...\n";
    bool ok = false;
    try {
        ok = selected_inverse_of_C(C, m, Z, log) == SelectedInverseOutcome::OK;
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) Z = SelectedInverse();
}

// The assembled C of the solver's set-up (its kept copy, or one assembled
// here on first use); null when the set-up cannot give one of order m.
class AssembledC {
public:
    AssembledC(const CSolver& C, int m) : C_(C), m_(m) {}

    const SpMat* get() {
        if (!tried_) {
            tried_ = true;
            if (C_.ok && !C_.C_copy && C_.assemble_C) own_ = C_.assemble_C();
        }
        if (!C_.ok) return nullptr;
        const SpMat* C = C_.C_copy ? C_.C_copy.get() : (own_.rows() > 0 ? &own_ : nullptr);
        return C != nullptr && C->rows() == m_ && C->cols() == m_ ? C : nullptr;
    }
    // Frees the copy assembled here; a later get() assembles it again.
    void release() {
        own_ = SpMat();
        tried_ = false;
    }

private:
    const CSolver& C_;
    const int m_;
    bool tried_ = false;
    SpMat own_;
};

// The Wald statistic of a factor H without its columns of C^-1:
// W = b'V^-1 b / scale = b'Sb / scale, one solve by a sparse Cholesky of C
// without H's rows and columns.
class SchurWald {
public:
    enum class Outcome { DONE, UNAVAILABLE, FAILED };

    SchurWald(AssembledC& C, std::int64_t budget, double scale, Logger& log)
        : C_(C), budget_(budget), scale_(scale), log_(log) {}

    // UNAVAILABLE: C cannot be assembled at this order, or the factor of C_RR
    // would pass the budget (the caller keeps its other route). FAILED: C_RR
    // is not positive definite, a solve fails or W is not finite.
    Outcome wald(const std::string& name, const std::vector<int>& positions, const Eigen::VectorXd& b, double& W) {
        try {
            const SpMat* C = C_.get();
            if (C == nullptr) return Outcome::UNAVAILABLE;
            SchurComplement schur;
            if (!schur.analyse(*C, positions, SCHUR_GIVE_UP_MARGIN * static_cast<double>(budget_)) ||
                schur.factor_bytes() > static_cast<double>(budget_))
                return Outcome::UNAVAILABLE;
            if (schur.rest() > 0)
                log_ << "   Wald test of " << name << " from the Schur complement: sparse Cholesky of the MME "
                     << "coefficient matrix without its " << positions.size() << " rows (factor "
                     << detail::fixed_text(schur.factor_bytes() / MIB, 1) << " MiB).\n";
            if (!schur.factorize() || !schur.quadratic_form(b, W)) return Outcome::FAILED;
        } catch (const std::bad_alloc&) {
            return Outcome::UNAVAILABLE;
        }
        // S is positive definite: a W below 0 is rounding in the difference
        // of its two terms, and means no evidence.
        W = std::max(0.0, W / scale_);
        return std::isfinite(W) ? Outcome::DONE : Outcome::FAILED;
    }

private:
    AssembledC& C_;
    const std::int64_t budget_;
    const double scale_;
    Logger& log_;
};

// The whole fixed-effect block of C^-1, exact, as the inverse of the Schur
// complement of C without its p fixed-effect rows: one sparse Cholesky of the
// random effects' block and p right-hand sides, in blocks within 256 MiB of
// right-hand sides and solutions. Analysed once; `run` may be asked again
// after a COSTLIER answer.
class FixedBlockBySchur {
public:
    enum class Outcome { DONE, FAILED, UNAVAILABLE, COSTLIER };

    FixedBlockBySchur(AssembledC& C, int p, std::int64_t budget, double scale, Logger& log)
        : C_(C), p_(p), budget_(budget), scale_(scale), log_(log) {}
    ~FixedBlockBySchur() {
        if (analysis_.joinable()) analysis_.join();
    }
    FixedBlockBySchur(const FixedBlockBySchur&) = delete;
    FixedBlockBySchur& operator=(const FixedBlockBySchur&) = delete;

    // Starts the assembly of C and the analysis of the random effects' block
    // on a thread of its own, so that work that does not hang on its outcome
    // runs meanwhile: both are sequential, and at a million animals they take
    // tens of seconds. run() waits for it.
    void begin_analysis() {
        if (analysed_ || analysis_.joinable() || dense_bytes(p_, p_) > FIXED_BLOCK_BYTES) return;
        open_analysis();
        analysis_ = std::thread([this] {
            omp_set_num_threads(1);
            analyse();
            finished_.store(true);
        });
    }
    // The analysis begun has finished (or none was begun).
    bool analysis_finished() const { return !analysis_.joinable() || finished_.load(); }
    // It has finished and found a factor within the budget: a factor route
    // comes next.
    bool factor_route_ahead() const {
        return analysis_.joinable() && finished_.load() && !analysis_error_ && analysable_ &&
               schur_.factor_bytes() <= static_cast<double>(budget_);
    }

    // V = (C^-1)_FF times the scale. With `weigh_cost`, COSTLIER when the p
    // solves cost more than the full C's selected inverse would (see
    // SCHUR_SOLVE_SHARE). UNAVAILABLE: C cannot be
    // assembled, the factor would pass the budget or S does not fit 1 GiB.
    // FAILED: C_RR or S is not positive definite.
    Outcome run(bool weigh_cost, Eigen::MatrixXd& V) {
        try {
            return run_inner(weigh_cost, V);
        } catch (const std::bad_alloc&) {
            V.resize(0, 0);
            return Outcome::UNAVAILABLE;
        }
    }

private:
    Outcome run_inner(bool weigh_cost, Eigen::MatrixXd& V) {
        if (dense_bytes(p_, p_) > FIXED_BLOCK_BYTES) return Outcome::UNAVAILABLE;
        if (!analysed_) {
            analysed_ = true;
            if (analysis_.joinable()) {
                analysis_.join();
            } else {
                open_analysis();
                analyse();
            }
            if (analysis_error_) std::rethrow_exception(analysis_error_);
            if (analysable_ && schur_.factor_bytes() > static_cast<double>(budget_)) {
                log_ << "   The factor of the MME coefficient matrix without its " << p_
                     << " fixed-effect rows would take " << detail::fixed_text(schur_.factor_bytes() / MIB, 1)
                     << " MiB, beyond the " << detail::fixed_text(static_cast<double>(budget_) / MIB, 0)
                     << " MiB budget (analysed in " << detail::fixed_text(analysis_seconds_, 1) << " s).\n";
                analysable_ = false;
            }
            C_.release();  // the per-factor tests are not needed once the block is had
        }
        if (!analysable_) return Outcome::UNAVAILABLE;
        const int columns = std::min(p_, fixed_effect_columns_per_block(schur_.rest()));
        const double solve_flops = 4.0 * p_ * (schur_.factor_bytes() / 8.0);
        if (weigh_cost && solve_flops > SCHUR_SOLVE_FLOPS_FLOOR &&
            solve_flops > SCHUR_SOLVE_SHARE * schur_.factor_flops()) {
            log_ << "   Its " << p_ << " solves (" << detail::fixed_text(solve_flops * 1e-9, 1)
                 << " GFlop) would cost more than the selected inverse of the whole matrix (factorisation of its "
                    "random-effect block alone "
                 << detail::fixed_text(schur_.factor_flops() * 1e-9, 1) << " GFlop).\n";
            return Outcome::COSTLIER;
        }
        const auto start = std::chrono::steady_clock::now();
        log_ << "   Route: sparse Cholesky of the MME coefficient matrix without its " << p_
             << " fixed-effect rows (factor " << detail::fixed_text(schur_.factor_bytes() / MIB, 1) << " MiB, "
             << detail::fixed_text(schur_.factor_flops() * 1e-9, 1) << " GFlop) and " << p_ << " solves, "
             << columns << " per block (" << detail::fixed_text(solve_flops * 1e-9, 1) << " GFlop).\n";
        const bool factored = schur_.factorize();
        const double factor_seconds = seconds_since(start);
        if (!factored || !schur_.dense(columns, V) || !cholesky_lower_in_place(V) || !cholesky_inverse_in_place(V)) {
            V.resize(0, 0);
            log_ << "   ⚠️  The MME coefficient matrix is not positive definite on its fixed effects (Schur "
                    "complement): their standard errors and Wald tests are written as NA.\n";
            return Outcome::FAILED;
        }
        V *= scale_;
        log_ << "   ✓ Fixed-effect block of the MME inverse from the Schur complement (factorisation "
             << detail::fixed_text(factor_seconds, 1) << " s, solves and inverse "
             << detail::fixed_text(seconds_since(start) - factor_seconds, 1) << " s).\n";
        return Outcome::DONE;
    }

    static double seconds_since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }

    // The analysis's opening line, on the calling thread.
    void open_analysis() {
        log_ << "🔎 Fixed-effect standard errors and Wald tests from the Schur complement of the fixed effects in "
                "the MME coefficient matrix...\n";
        started_ = std::chrono::steady_clock::now();
    }
    // C's assembly and the analysis. Writes nothing to the log: it may run on
    // the analysis thread, beside solves that only read what C is assembled
    // from. An exception is kept for run() to throw on the caller's thread.
    void analyse() {
        try {
            const SpMat* C = C_.get();
            std::vector<int> fixed(static_cast<std::size_t>(p_));
            for (int j = 0; j < p_; ++j) fixed[static_cast<std::size_t>(j)] = j;
            analysable_ =
                C != nullptr && schur_.analyse(*C, fixed, SCHUR_GIVE_UP_MARGIN * static_cast<double>(budget_));
        } catch (...) {
            analysable_ = false;
            analysis_error_ = std::current_exception();
        }
        analysis_seconds_ = seconds_since(started_);
    }

    AssembledC& C_;
    const int p_;
    const std::int64_t budget_;
    const double scale_;
    Logger& log_;
    bool analysed_ = false, analysable_ = false;
    SchurComplement schur_;
    std::thread analysis_;
    std::atomic<bool> finished_{false};
    std::exception_ptr analysis_error_;
    std::chrono::steady_clock::time_point started_;
    double analysis_seconds_ = 0.0;
};

}  // namespace

int fixed_effect_columns_per_block(int m) {
    return static_cast<int>(std::max(1.0, std::min(static_cast<double>(std::numeric_limits<int>::max()),
                                                   SOLVE_BLOCK_BYTES / (16.0 * std::max(1, m)))));
}

std::string mme_anova_factor_name(const std::string& name) {
    if (name.size() >= 3 && (name.compare(0, 3, "T1:") == 0 || name.compare(0, 3, "T2:") == 0)) {
        const std::string rest = factor_of_plain_name(name.substr(3));
        return rest.empty() ? "" : name.substr(0, 2) + ":" + rest;
    }
    return factor_of_plain_name(name);
}

double regularized_upper_gamma(double a, double x) {
    if (std::isnan(a) || std::isnan(x) || x < 0.0 || a <= 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return 1.0;
    const double log_front = a * std::log(x) - std::lgamma(a) - x;
    if (x < a + 1.0) {
        double ap = a, term = 1.0 / a, sum = term;
        for (int i = 0; i < 200; ++i) {
            ap += 1.0;
            term *= x / ap;
            sum += term;
            if (std::abs(term) < std::abs(sum) * 3e-14) break;
        }
        const double P = std::clamp(sum * std::exp(log_front), 0.0, 1.0);
        return 1.0 - P;
    }
    constexpr double TINY = 1e-300;
    double b = x + 1.0 - a, c = 1.0 / TINY, d = 1.0 / b, h = d;
    for (int i = 1; i <= 200; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::abs(d) < TINY) d = TINY;
        c = b + an / c;
        if (std::abs(c) < TINY) c = TINY;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::abs(del - 1.0) < 3e-14) break;
    }
    return std::clamp(std::exp(log_front) * h, 0.0, 1.0);
}

bool write_beta_and_anova_from_solver(OutputSet& files, const std::string& out_prefix,
                                      const std::vector<std::string>& names, const Eigen::VectorXd& beta,
                                      CSolver& C, int p, int m, double sigma2e, int df_res, std::ostream& out,
                                      Logger& log, double beta_cov_scale, SelectedInverse* inverse) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (p < 0 || beta.size() != p || names.size() != static_cast<std::size_t>(p))
        throw std::invalid_argument("Fixed-effect report: " + std::to_string(p) + " effects but " +
                                    std::to_string(beta.size()) + " estimates and " + std::to_string(names.size()) +
                                    " names");
    require_finite_estimates(beta.data(), static_cast<std::size_t>(p), "A fixed-effect estimate", names);
    std::vector<Factor> factors;
    for (int j = 0; j < p; ++j) {
        const std::string factor = mme_anova_factor_name(names[static_cast<std::size_t>(j)]);
        if (factor.empty()) continue;
        auto found = std::find_if(factors.begin(), factors.end(), [&](const Factor& f) { return f.name == factor; });
        if (found == factors.end()) found = factors.insert(factors.end(), Factor{factor, {}});
        found->positions.push_back(j);
    }
    std::vector<Eigen::Index> partners;
    if (!factors.empty()) {
        partners.resize(static_cast<std::size_t>(p));
        for (int j = 0; j < p; ++j) partners[static_cast<std::size_t>(j)] = j;
        for (const Factor& f : factors)
            for (const int j : f.positions) partners[static_cast<std::size_t>(j)] = f.positions.front();
    }
    SelectedInverse own;
    SelectedInverse& Z = inverse != nullptr ? *inverse : own;
    AssembledC assembled(C, m);
    Eigen::MatrixXd schur_block;
    FixedBlockBySchur::Outcome schur_outcome = FixedBlockBySchur::Outcome::UNAVAILABLE;
    // The unit-column solves, begun while the Schur complement's analysis
    // runs when that is how the standard errors may have to be had.
    std::optional<FixedEffectInverse> early;
    bool abandoned = false;
    if (Z.size() != m && p <= m && factor_routes_apply(C, p, m)) {
        // A caller that keeps the selected inverse for its reliabilities
        // takes it first; otherwise the fixed block's Schur complement, whose
        // factor leaves out the fixed effects' long columns, unless its solves
        // cost more than that selected inverse would. A factor of the random
        // effects' block beyond the budget means the whole C's is too: no
        // attempt at it then.
        FixedBlockBySchur schur(assembled, p, C.factor_budget_bytes, beta_cov_scale, log);
        const int threads = omp_get_max_threads();
        if (inverse == nullptr && threads > 1 && !omp_in_parallel()) {
            // Its ordering is sequential: the other threads solve meanwhile
            // (the solves' numbers do not depend on their thread count), and
            // what they solved serves if the factor does not fit.
            schur.begin_analysis();
            early.emplace(C, p, m, beta_cov_scale, nullptr, partners);
            const PhaseThreads others(threads - 1);
            early->advance([&schur] { return !schur.analysis_finished(); },
                           [&schur, &abandoned] { return abandoned = abandoned || schur.factor_route_ahead(); });
        }
        schur_outcome = inverse != nullptr ? FixedBlockBySchur::Outcome::COSTLIER : schur.run(true, schur_block);
        // Solves given up for a factor that then could not be had start anew.
        if (schur_outcome != FixedBlockBySchur::Outcome::UNAVAILABLE || abandoned) early.reset();
        if (schur_outcome == FixedBlockBySchur::Outcome::COSTLIER) {
            take_selected_inverse(C, m, Z, log);
            schur_outcome = Z.size() == m ? FixedBlockBySchur::Outcome::UNAVAILABLE : schur.run(false, schur_block);
        }
        if (Z.size() != m && schur_outcome == FixedBlockBySchur::Outcome::UNAVAILABLE)
            log << "   ⚠️  Fixed-effect standard errors by unit-column PCG solves instead, one per fixed effect.\n";
    }
    std::optional<FixedEffectInverse> made;
    if (!early) made.emplace(C, p, m, beta_cov_scale, Z.size() == m ? &Z : nullptr, partners);
    FixedEffectInverse& fixed_inverse = early ? *early : *made;
    if (schur_outcome == FixedBlockBySchur::Outcome::DONE) fixed_inverse.use_block(std::move(schur_block));
    if (schur_outcome == FixedBlockBySchur::Outcome::FAILED) fixed_inverse.mark_failed();
    const Eigen::VectorXd diagonal = fixed_inverse.diagonal();
    Eigen::VectorXd se = Eigen::VectorXd::Constant(p, nan);
    for (int j = 0; j < p; ++j)
        if (diagonal(j) > 0.0) se(j) = std::sqrt(diagonal(j));

    if (any_not_finite(se.data(), static_cast<std::size_t>(p)))
        out << "⚠️  Some standard errors of the fixed effects could not be computed; they are written as NA.\n";
    const std::string beta_path = out_prefix + ".beta";
    std::ostream& beta_file = files.open(beta_path);
    const char* head = "Name\tEstimate\tSE\tz\tPr(>|z|)\n";
    out << "\nSummary of estimated coefficients:\n" << head;
    beta_file << head;
    for (int j = 0; j < p; ++j) {
        const double z = se(j) > 0.0 ? beta(j) / se(j) : nan;
        // The two-sided normal tail straight from erfc keeps small p-values exact.
        const double pvalue = std::isnan(z) ? nan : std::clamp(std::erfc(std::abs(z) / std::sqrt(2.0)), 0.0, 1.0);
        const std::string row = names[static_cast<std::size_t>(j)] + "\t" + plain(beta(j)) + "\t" + plain(se(j)) +
                                "\t" + plain(z) + "\t" + plain(pvalue) + "\n";
        out << row;
        beta_file << row;
    }

    if (factors.empty()) return false;
    SchurWald schur(assembled, C.factor_budget_bytes, beta_cov_scale, log);

    const std::string anova_path = out_prefix + ".anova";
    std::ostream& anova_file = files.open(anova_path);
    const bool f_table = sigma2e > 0.0 && df_res > 0;
    if (f_table) {
        out << "\nAnalysis of variance table:\n"
                  << right_aligned("Factors", 12) << right_aligned("Df", 8) << right_aligned("SumSq", 15) << right_aligned("MeanSq", 15)
                  << right_aligned("F", 15) << right_aligned("Pr(>F)", 12) << "\n";
        anova_file << "Factor\tDf\tSumSq\tMeanSq\tF\tPr_F\n";
    } else {
        out << "\nAnalysis of variance table (Wald Chi-square):\n"
                  << "Factors\tDf\tWaldChiSq\tPr(>ChiSq)\n";
        anova_file << "Factors\tDf\tWaldChiSq\tPr(>ChiSq)\n";
    }
    for (const Factor& factor : factors) {
        const int k = static_cast<int>(factor.positions.size());
        const std::string k_text = std::to_string(k);
        Eigen::VectorXd b(k);
        for (int c = 0; c < k; ++c) b(c) = beta(factor.positions[static_cast<std::size_t>(c)]);
        double W = nan;
        bool usable = false;
        // A factor's covariance block is dense k x k: one beyond the budget is
        // taken from the Schur complement or not tested, rather than risk the
        // run's memory.
        const bool block_fits = dense_bytes(k, k) <= FIXED_BLOCK_BYTES;
        Eigen::MatrixXd V;
        bool have_block = block_fits && fixed_inverse.stored_block(factor.positions, V);
        if (!have_block && !fixed_inverse.failed()) {
            switch (schur.wald(factor.name, factor.positions, b, W)) {
                case SchurWald::Outcome::DONE: usable = true; break;
                case SchurWald::Outcome::FAILED: break;
                case SchurWald::Outcome::UNAVAILABLE:
                    if (!block_fits)
                        out << "⚠️  The Wald test of " << factor.name << " needs its " << k << " x " << k
                            << " covariance block, beyond " << static_cast<int>(FIXED_BLOCK_BYTES / MIB)
                            << " MiB; its row is written as NA.\n";
                    else
                        have_block = fixed_inverse.solved_block(factor.positions, V);
                    break;
            }
        }
        if (have_block) {
            // In place: V is dropped right after.
            Eigen::LDLT<Eigen::Ref<Eigen::MatrixXd>> ldlt(V);
            usable = ldlt.info() == Eigen::Success;
            if (usable) W = b.dot(ldlt.solve(b));
            usable = usable && std::isfinite(W);
        }
        if (!usable) {
            if (f_table) {
                out << right_aligned(factor.name, 12) << right_aligned(k_text, 8) << right_aligned("NA", 15)
                          << right_aligned("NA", 15) << right_aligned("NA", 15) << right_aligned("NA", 12) << "\n";
                anova_file << factor.name << "\t" << k_text << "\tNA\tNA\tNA\tNA\n";
            } else {
                const std::string row = factor.name + "\t" + k_text + "\tNA\tNA\n";
                out << row;
                anova_file << row;
            }
            continue;
        }
        if (f_table) {
            const double F = W / k;
            const double pvalue = F <= 0.0 ? 1.0 : calculateFPvalue(F, k, df_res);
            const double sum_sq = sigma2e * W, mean_sq = sum_sq / k;
            const std::string ss = formatAnovaNumber(sum_sq), ms = formatAnovaNumber(mean_sq),
                              f_text = result_fixed(F, 4), p_text = formatAnovaPvalue(pvalue);
            out << right_aligned(factor.name, 12) << right_aligned(k_text, 8) << right_aligned(ss,
                15) << right_aligned(ms, 15)
                      << right_aligned(f_text, 15) << right_aligned(p_text, 12) << "\n";
            anova_file << factor.name << "\t" << k_text << "\t" << ss << "\t" << ms << "\t" << f_text << "\t" << p_text
                       << "\n";
        } else {
            const std::string row = factor.name + "\t" + k_text + "\t" + plain(W) + "\t" +
                                    plain(regularized_upper_gamma(0.5 * k, 0.5 * W)) + "\n";
            out << row;
            anova_file << row;
        }
    }
    if (f_table) {
        const std::string df_text = std::to_string(df_res), ss = formatAnovaNumber(df_res * sigma2e),
                          ms = formatAnovaNumber(sigma2e);
        out << right_aligned("e", 12) << right_aligned(df_text, 8) << right_aligned(ss, 15) << right_aligned(ms, 15)
                  << std::string(15 + 12, ' ') << "\n";
        anova_file << "e\t" << df_text << "\t" << ss << "\t" << ms << "\t\t\n";
    }
    return true;
}

}  // namespace quennix
