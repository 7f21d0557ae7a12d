/*
 * Predicts fixed effects and one random-effect vector per variance component from variances that
 * are already estimated. The three public variants share one path: check shapes and finiteness,
 * solve the mixed-model equations once in solve_gls, multiply the resulting alpha by each kernel
 * and its variance, and let make_result add up the total. They differ in how a record finds its
 * row among the predicted individuals: by position, by one ID, or by a separate ID for each
 * component. Bad input throws std::runtime_error, while a failed factorisation or solve throws
 * NumericalFailure. No state is kept between calls.
 */
#include "reml_multi/multi_component_ebv.h"

#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/id_positions.h"
#include "core/run_log.h"
#include "numerics/jitter.h"
#include "numerics/symmetric_lapack.h"
#include "numerics/trait_scale.h"
#include "phenotype/cell_rules.h"

namespace quennix {

namespace {

// Added to the diagonal of V after the variances are divided by s^2, so its size in trait units
// follows the trait: with s = 20 it amounts to 1e-6 * 400 = 4e-4.
constexpr double V_RIDGE = 1e-6;
// Added to the diagonal of X'V^-1 X, so that collinear design columns do not leave that matrix
// singular. It pulls the standardised b slightly towards zero, which means b in trait units is
// pulled towards the least-squares fit.
constexpr double C_RIDGE = 1e-6;

// The checks every variant makes on entry, beyond its own.
void check_common_inputs(int K, Eigen::Index n, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                         const Eigen::VectorXd& sigma) {
    // The order in sigma is one variance per kernel, in kernel order, then the residual last; two
    // kernels need three entries. solve_gls reads sigma[K] without testing the size itself, so
    // this check has to come first.
    if (sigma.size() != K + 1)
        throw std::runtime_error("EBV prediction: " + std::to_string(sigma.size()) + " variance components for " +
                                 std::to_string(K) + " kernels and the residual");
    // Only NaN and infinity are refused. A negative variance passes, and V may then be indefinite,
    // a case the factorisation in solve_gls allows for.
    if (!sigma.allFinite()) throw std::runtime_error("EBV prediction: the variance components are not finite");
    if (X.rows() != n)
        throw std::runtime_error("EBV prediction: the fixed-effect design has " + std::to_string(X.rows()) +
                                 " rows for " + std::to_string(n) + " records");
    // One NaN or infinity in a single record would spread through the joint solve into the
    // predictions of other individuals too.
    if (!y.allFinite() || !X.allFinite())
        throw std::runtime_error("EBV prediction: the records hold values that are not finite");
}

// b and alpha of the mixed-model equations at the given variances.
struct GlsSolution {
    // One entry per column of X, empty when the design has no columns.
    Eigen::VectorXd b;
    // One entry per record, in units of 1 / trait; a variance (trait squared) times alpha
    // therefore gives a prediction in trait units.
    Eigen::VectorXd alpha;
};

// V is factorised (Cholesky, or symmetric pivoting when it is not positive
// definite) and solved with for X and y at once. The equations are solved for
// the standardised trait (variances over s^2), where the two ridges are small
// whatever the trait's units or offset; b and alpha come back in the trait's
// units.
GlsSolution solve_gls(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                      const Eigen::VectorXd& y_given, const Eigen::VectorXd& sigma_given,
                      const std::string& decomposition_error, Logger& log) {
    // X is needed here because the least-squares fit on X is taken out of y before scaling;
    // trait.beta puts it back at the end.
    const TraitScale trait = standardise_trait(X, y_given);
    const Eigen::VectorXd& y = trait.y;
    // trait.variance(1.0) is a standardised variance of 1 expressed in trait units, that is s^2.
    // With s = 20, a given variance of 100 becomes 0.25.
    const Eigen::VectorXd sigma = sigma_given / trait.variance(1.0);
    const Eigen::Index n = y.size(), p = X.cols();
    const int K = static_cast<int>(kernels.size());
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(n, n);
    // The kernels must have the same order as sigma. With no kernels the loop does nothing and V
    // is the residual diagonal alone.
    for (int k = 0; k < K; ++k) V.noalias() += sigma[k] * kernels[static_cast<std::size_t>(k)];
    V.diagonal().array() += sigma[K];
    V.diagonal().array() += V_RIDGE;
    // V is moved into the factor to avoid a second n x n matrix, so it must not be read after this
    // line.
    const SymmetricFactor<double> factor(std::move(V));
    // The message comes from the caller, so the error tells which prediction variant failed.
    if (!factor.usable()) throw NumericalFailure(decomposition_error);

    // X and y sit side by side in one n x (p + 1) matrix, so a single in-place solve turns the
    // first p columns into V^-1 X and the last one into V^-1 y.
    Eigen::MatrixXd rhs(n, p + 1);
    rhs.leftCols(p) = X;
    rhs.col(p) = y;
    factor.solve_in_place(rhs);
    // These two are views into rhs, not copies: rhs must stay alive and unchanged until alpha has
    // been computed.
    const auto VinvX = rhs.leftCols(p);
    const auto Vinvy = rhs.col(p);

    GlsSolution s;
    if (p > 0) {
        Eigen::MatrixXd C = X.transpose() * VinvX;
        // Rounding leaves the two triangles slightly different, so they are averaged. The eval()
        // is required because C stands on both sides; without it, entries would be read through
        // the transpose after being overwritten.
        C = 0.5 * (C + C.transpose()).eval();
        C.diagonal().array() += C_RIDGE;
        const Eigen::LDLT<Eigen::MatrixXd> c_factor(C);
        if (!ldlt_factor_ok(c_factor))
            throw NumericalFailure("EBV prediction: the fixed-effect equations could not be factorised");
        // Solves for the standardised effects, using X'V^-1 y_s as the right-hand side. The
        // finiteness test that follows catches a factor that was accepted but still gave an
        // unusable solution.
        s.b = c_factor.solve(X.transpose() * Vinvy);
        if (!s.b.allFinite()) throw NumericalFailure("EBV prediction: the fixed-effect equations could not be solved");
    } else {
        // With no fixed effects, VinvX * s.b below is a zero vector of length n, so alpha reduces
        // to V^-1 y_s / s.
        s.b = Eigen::VectorXd::Zero(0);
    }
    log << "   ✓ Fixed effects computed\n";
    // alpha = V^-1 (y - X b) scales as 1 / s, b as the trait.
    s.alpha = (Vinvy - VinvX * s.b) / trait.s;
    // Has to follow alpha, which needs b on the standardised scale; converting b first would mix
    // the two scales in the subtraction.
    s.b = trait.beta(s.b);
    return s;
}

// The length is passed in so that the total is a zero vector of the right size even without
// components. Each component must have that length, and the sum is taken before the vectors are
// moved into the result.
MultiComponentResult make_result(const Eigen::VectorXd& b, std::vector<Eigen::VectorXd>&& components,
                                 Eigen::Index predicted) {
    MultiComponentResult r;
    r.fixed_effects = b;
    r.total_ebv = Eigen::VectorXd::Zero(predicted);
    for (const Eigen::VectorXd& u : components) r.total_ebv += u;
    r.component_ebv = std::move(components);
    return r;
}

// sigma_k Kc_k s, where s collects alpha at the complete-ID position of each
// record (several records of one ID add up); a position of -1 takes no part.
Eigen::VectorXd carry_to_complete(const Eigen::MatrixXd& Kc, const std::vector<std::int64_t>& positions,
                                  const Eigen::VectorXd& alpha, double sigma_k) {
    // For positions {0, 2, 0} and alpha {0.5, -0.1, 0.3} with three complete IDs, s becomes {0.8,
    // 0, -0.1}.
    Eigen::VectorXd s = Eigen::VectorXd::Zero(Kc.cols());
    for (std::size_t j = 0; j < positions.size(); ++j)
        if (positions[j] >= 0) s[positions[j]] += alpha[static_cast<Eigen::Index>(j)];
    // An ID without any record has a zero in s but still gets a prediction, through its kernel
    // entries with the IDs that do have records.
    return sigma_k * (Kc * s);
}

// Indexes both lists at k, so callers compare the list lengths first. The kernel number in these
// messages counts from 0, while the progress lines count components from 1.
void check_complete_dimensions(const std::vector<Eigen::MatrixXd>& complete, const std::vector<Eigen::MatrixXd>& phen,
                               int k, Eigen::Index N, Eigen::Index n, bool with_sizes) {
    const Eigen::MatrixXd& Kc = complete[static_cast<std::size_t>(k)];
    if (Kc.rows() != N || Kc.cols() != N) {
        std::string message = "Complete kinship " + std::to_string(k) + " has wrong dimensions";
        if (with_sizes)
            message += ": " + std::to_string(Kc.rows()) + "×" + std::to_string(Kc.cols()) + ", expected: " +
                       std::to_string(N) + "×" + std::to_string(N);
        throw std::runtime_error(message);
    }
    const Eigen::MatrixXd& Kp = phen[static_cast<std::size_t>(k)];
    if (Kp.rows() != n || Kp.cols() != n)
        throw std::runtime_error("Phenotype kinship " + std::to_string(k) + " has wrong dimensions");
}

void log_counts(Logger& log, Eigen::Index n, Eigen::Index N, int K) {
    log << "   Samples with phenotype: " << n << "\n   Total samples: " << N << "\n   Components: " << K << "\n\n";
}

}  // namespace

// Here the same kernels build V and carry alpha to the predictions, so no ID lookup is needed and
// entry i of every result belongs to record i.
MultiComponentResult getMultiComponentEBV_Simple(const std::vector<Eigen::MatrixXd>& kernels, const Eigen::MatrixXd& X,
                                                 const Eigen::VectorXd& y, const MultiComponentREMLResult& reml,
                                                 Logger& logger) {
    const int K = static_cast<int>(kernels.size());
    const Eigen::Index n = y.size();
    logger << "\n🏃 Multi-component breeding value prediction...\n";
    logger << "   Samples: " << n << "\n   Components: " << K << "\n";
    check_common_inputs(K, n, X, y, reml.sigma);
    for (int k = 0; k < K; ++k)
        if (kernels[static_cast<std::size_t>(k)].rows() != n || kernels[static_cast<std::size_t>(k)].cols() != n)
            throw std::runtime_error("Kinship " + std::to_string(k) + " has wrong dimensions");

    const GlsSolution s = solve_gls(kernels, X, y, reml.sigma, "V matrix decomposition failed", logger);
    std::vector<Eigen::VectorXd> components;
    for (int k = 0; k < K; ++k) {
        // The ridge on V is not part of any component: only the kernel's own share, sigma_k K_k
        // alpha, is predicted.
        components.push_back(reml.sigma[k] * (kernels[static_cast<std::size_t>(k)] * s.alpha));
        logger << "   ✓ Component " << (k + 1) << " predicted\n";
    }
    MultiComponentResult r = make_result(s.b, std::move(components), n);
    logger << "✓ EBV calculation complete\n";
    return r;
}

// The phenotype kernels (n x n) serve to build V, the complete kernels (N x N) to spread alpha
// over all N individuals. Only sizes are checked, so the caller must supply both lists in the
// order of sigma, with each pair describing the same relationship.
MultiComponentResult getMultiComponentEBV_Fixed(const std::vector<Eigen::MatrixXd>& complete_kinships,
                                                const std::vector<Eigen::MatrixXd>& phenotype_kinships,
                                                const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                                const MultiComponentREMLResult& reml,
                                                const std::vector<std::string>& phenotype_ids,
                                                const std::vector<std::string>& complete_ids, Logger& logger) {
    const int K = static_cast<int>(phenotype_kinships.size());
    const Eigen::Index n = y.size();
    const auto N = static_cast<Eigen::Index>(complete_ids.size());
    logger << "\n🏃 Multi-component breeding value prediction (Fixed)...\n";
    log_counts(logger, n, N, K);
    if (static_cast<int>(complete_kinships.size()) != K)
        throw std::runtime_error("Number of complete kinships doesn't match components");
    for (int k = 0; k < K; ++k) check_complete_dimensions(complete_kinships, phenotype_kinships, k, N, n, true);
    check_common_inputs(K, n, X, y, reml.sigma);
    // IDs and alpha are paired by record index in carry_to_complete, so their lengths have to
    // agree.
    if (static_cast<Eigen::Index>(phenotype_ids.size()) != n)
        throw std::runtime_error("EBV prediction: " + std::to_string(phenotype_ids.size()) + " phenotype IDs for " +
                                 std::to_string(n) + " records");

    logger << "   Step 1: Computing V matrix and its inverse...\n";
    logger << "   Step 2: Solving for fixed effects...\n";
    const GlsSolution s =
        solve_gls(phenotype_kinships, X, y, reml.sigma, "V matrix decomposition failed in EBV prediction", logger);

    logger << "   Step 3: Predicting component-specific breeding values...\n";
    const IdPositions where = last_id_positions(complete_ids);
    std::vector<std::int64_t> positions(phenotype_ids.size());
    for (std::size_t j = 0; j < phenotype_ids.size(); ++j) {
        // IDs are compared exactly as given, without the normalising step of the flexible variant.
        // A record whose ID is not among the complete IDs stops the prediction instead of being
        // left out.
        const auto found = where.find(phenotype_ids[j]);
        if (found == where.end())
            throw std::runtime_error("Phenotype ID not found in complete kinship IDs: " + phenotype_ids[j]);
        positions[j] = found->second;
    }
    std::vector<Eigen::VectorXd> components;
    for (int k = 0; k < K; ++k) {
        components.push_back(carry_to_complete(complete_kinships[static_cast<std::size_t>(k)], positions, s.alpha,
                                               reml.sigma[k]));
        logger << "   ✓ Component " << (k + 1) << " predicted (" << N << " samples)\n";
    }
    logger << "   Step 4: Computing total breeding values...\n";
    MultiComponentResult r = make_result(s.b, std::move(components), N);
    logger << "   ✓ Total breeding values computed\n✓ Multi-component EBV calculation complete\n";
    return r;
}

// Differs from the fixed variant in building the positions anew for each component, since one
// record may point to different IDs in different components. The equations are still solved once,
// with a single alpha for all components.
MultiComponentResult getMultiComponentEBV_FlexibleIncidence(
    const std::vector<Eigen::MatrixXd>& complete_kinships, const std::vector<Eigen::MatrixXd>& phenotype_kinships,
    const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const MultiComponentREMLResult& reml,
    const std::vector<std::vector<std::string>>& incidence_ids, const std::vector<std::string>& complete_ids,
    Logger& logger) {
    const int K = static_cast<int>(phenotype_kinships.size());
    const Eigen::Index n = y.size();
    const auto N = static_cast<Eigen::Index>(complete_ids.size());
    logger << "\n🏃 Multi-component breeding value prediction (Flexible incidence)...\n";
    log_counts(logger, n, N, K);
    // All three lists are indexed by the same k below, so their lengths must agree before the loop
    // starts.
    if (static_cast<int>(complete_kinships.size()) != K || static_cast<int>(incidence_ids.size()) != K)
        throw std::runtime_error("Flexible-incidence EBV input size mismatch");
    for (int k = 0; k < K; ++k) {
        check_complete_dimensions(complete_kinships, phenotype_kinships, k, N, n, false);
        if (static_cast<Eigen::Index>(incidence_ids[static_cast<std::size_t>(k)].size()) != n)
            throw std::runtime_error("Component incidence IDs do not match phenotype rows for component " +
                                     std::to_string(k + 1));
    }
    check_common_inputs(K, n, X, y, reml.sigma);

    logger << "   Step 1: Computing V matrix and its inverse...\n";
    logger << "   Step 2: Solving for fixed effects...\n";
    const GlsSolution s = solve_gls(phenotype_kinships, X, y, reml.sigma,
                                    "V matrix decomposition failed in flexible-incidence EBV prediction", logger);

    const IdPositions where = last_id_positions(complete_ids);
    logger << "   Step 3: Predicting component-specific effects...\n";
    std::vector<Eigen::VectorXd> components;
    for (int k = 0; k < K; ++k) {
        const std::vector<std::string>& ids = incidence_ids[static_cast<std::size_t>(k)];
        // Starts at -1, the value carry_to_complete skips, so a record without an ID needs no
        // further handling.
        std::vector<std::int64_t> positions(ids.size(), -1);
        std::int64_t without = 0;
        for (std::size_t j = 0; j < ids.size(); ++j) {
            // Normalised IDs "A12", "" and "A12" give positions {p, -1, p}: the first and third
            // alpha add up at p and the second is left out of this component. That record still
            // took part in solving for b and alpha.
            const std::string id = normalize_random_effect_group_id(ids[j]);
            if (id.empty()) {
                ++without;
                continue;
            }
            const auto found = where.find(id);
            if (found == where.end())
                throw std::runtime_error("Effect incidence ID not found in complete kinship IDs: " + id);
            positions[j] = found->second;
        }
        if (without > 0)
            logger << "   ℹ️  Component " << (k + 1) << " has " << without
                   << " phenotype rows with zero incidence IDs.\n";
        // If no record has an ID in this component, s stays zero and the component is a zero
        // vector of length N, which adds nothing to the total.
        components.push_back(carry_to_complete(complete_kinships[static_cast<std::size_t>(k)], positions, s.alpha,
                                               reml.sigma[k]));
        logger << "   ✓ Component " << (k + 1) << " predicted (" << N << " samples)\n";
    }
    logger << "   Step 4: Computing combined per-ID effect sum...\n";
    MultiComponentResult r = make_result(s.b, std::move(components), N);
    logger << "   ✓ Combined effect vector computed\n✓ Multi-component EBV calculation complete\n";
    return r;
}

}  // namespace quennix
