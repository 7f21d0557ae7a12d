/*
 * Turns a generalised least squares solution into direct and maternal genetic predictions for the
 * individuals of K, and computes their prediction error variances and reliabilities. Prediction
 * runs in two steps: the record-level solve yields gls.alpha, which is then summed by animal and
 * by dam and spread over the relatives through K. Reliability does not use that solution; it
 * builds and factorises V again and works through K in blocks of columns. Both paths resolve
 * record and dam ids against kinship_ids, whose order must be that of the rows of K.
 */
#include "reml_maternal/maternal_genetic_prediction.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/id_positions.h"
#include "core/run_log.h"
#include "reml_maternal/record_kernels.h"
#include "reml_maternal/record_projection.h"
#include "reml_maternal/repeatability_reliability.h"

namespace quennix {

namespace {

const char* const DIMENSION_MISMATCH = "Maternal-genetic covariance EBV prediction dimension mismatch";
constexpr int RELIABILITY_WORK_MATRICES = 4;

// Checked before V is built, since the element loops there index all three kernels by the size of
// Kd alone.
bool kernels_fit(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc, Eigen::Index n) {
    for (const Eigen::MatrixXd* M : {&Kd, &Km, &Kc})
        if (M->rows() != n || M->cols() != n) return false;
    return true;
}

}  // namespace

RecordGlsSolution solve_maternal_genetic_gls(const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km,
                                             const Eigen::MatrixXd& Kc, const Eigen::MatrixXd& X,
                                             const Eigen::VectorXd& y, const MaternalGeneticCovarianceParams& p) {
    if (!kernels_fit(Kd, Km, Kc, y.size()) || X.rows() != y.size()) throw std::runtime_error(DIMENSION_MISMATCH);
    // Stops NaN or infinite parameters here with a message of their own, before they spread
    // through V and surface as a factorisation failure.
    if (!maternal_genetic_sigma(p).allFinite())
        throw std::runtime_error("Maternal-genetic covariance EBV prediction: the parameters are not finite");
    return solve_record_gls(build_maternal_genetic_covariance_V(Kd, Km, Kc, p), X, y,
                            "Maternal-genetic covariance V factorization failed in EBV prediction");
}

// Needs gls.alpha in the order of record_ids and dam_ids, one entry per record. Individuals of K
// without records also get predictions, because the product with K carries the sums over to
// relatives.
MultiComponentResult maternal_genetic_effects_from_gls(const Eigen::MatrixXd& K,
                                                       const std::vector<std::string>& kinship_ids,
                                                       const std::vector<std::string>& record_ids,
                                                       const std::vector<std::string>& dam_ids,
                                                       const RecordGlsSolution& gls,
                                                       const MaternalGeneticCovarianceParams& p, Logger& log) {
    const auto nk = static_cast<Eigen::Index>(kinship_ids.size());
    const auto n = static_cast<Eigen::Index>(record_ids.size());
    if (K.rows() != nk || K.cols() != nk || gls.alpha.size() != n || static_cast<Eigen::Index>(dam_ids.size()) != n)
        throw std::runtime_error(DIMENSION_MISMATCH);
    const IdPositions where = last_id_positions(kinship_ids);
    const std::vector<int> dam = map_random_effect_ids_to_indices(dam_ids, kinship_ids);
    // Za'alpha and Zm'alpha side by side, so K multiplies both at once.
    Eigen::MatrixXd u = Eigen::MatrixXd::Zero(nk, 2);
    for (Eigen::Index i = 0; i < n; ++i) {
        const std::string& id = record_ids[static_cast<std::size_t>(i)];
        const auto found = where.find(id);
        if (found == where.end()) throw std::runtime_error("Phenotype ID not found in kinship IDs: " + id);
        // Accumulates instead of assigning, because several records may belong to one animal and
        // several may share a dam.
        u(found->second, 0) += gls.alpha[i];
        const int d = dam[static_cast<std::size_t>(i)];
        // A dam index outside 0..nk-1 adds nothing to the maternal column, while the record still
        // counts for its own animal. An unmatched record id, by contrast, throws above.
        if (d >= 0 && d < nk) u(d, 1) += gls.alpha[i];
    }
    const Eigen::MatrixXd g = K * u;
    MultiComponentResult r;
    r.fixed_effects = gls.b;
    // The covariance sam lets each effect borrow from the other's records. With sa2 = 2, sam =
    // -0.5, sm2 = 1 and a row of g equal to (3, 4), the direct value is 6 - 2 = 4, the maternal
    // one -1.5 + 4 = 2.5 and the total 6.5.
    r.component_ebv.push_back(p.sa2 * g.col(0) + p.sam * g.col(1));
    r.component_ebv.push_back(p.sam * g.col(0) + p.sm2 * g.col(1));
    r.total_ebv = r.component_ebv[0] + r.component_ebv[1];
    log << "✓ Correlated maternal-genetic EBV calculation complete\n";
    return r;
}

MultiComponentResult predictDenseMaternalGeneticCovarianceEffects(
    const Eigen::MatrixXd& K, const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc,
    const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const MaternalGeneticCovarianceParams& p,
    const std::vector<std::string>& record_ids, const std::vector<std::string>& dam_ids,
    const std::vector<std::string>& kinship_ids, Logger& log) {
    const auto nk = static_cast<Eigen::Index>(kinship_ids.size());
    const auto n = static_cast<Eigen::Index>(record_ids.size());
    if (K.rows() != nk || K.cols() != nk || !kernels_fit(Kd, Km, Kc, n) || X.rows() != n || y.size() != n ||
        static_cast<Eigen::Index>(dam_ids.size()) != n)
        throw std::runtime_error(DIMENSION_MISMATCH);
    log << "\n🏃 Predicting direct genetic and maternal-genetic effects (correlated block)...\n";
    const RecordGlsSolution gls = solve_maternal_genetic_gls(Kd, Km, Kc, X, y, p);
    return maternal_genetic_effects_from_gls(K, kinship_ids, record_ids, dam_ids, gls, p, log);
}

// Each error variance is the prior variance of the effect less the quadratic form of its
// covariances with the records. Unsuitable input, an unknown record id or a failed V returns
// early, before ok is set to true; a failed fixed-effect block throws instead.
RepeatabilityReliabilityStats computeDenseMaternalGeneticCovarianceReliabilityExactP(
    const Eigen::MatrixXd& K, const Eigen::MatrixXd& Kd, const Eigen::MatrixXd& Km, const Eigen::MatrixXd& Kc,
    const std::vector<std::string>& record_ids, const std::vector<std::string>& dam_ids,
    const std::vector<std::string>& kinship_ids, const Eigen::MatrixXd& X, const MaternalGeneticCovarianceParams& p,
    Logger& log) {
    RepeatabilityReliabilityStats stats;
    const Eigen::Index nk = K.rows();
    const auto n = static_cast<Eigen::Index>(record_ids.size());
    // The negated comparisons also reject NaN, and a single non-finite parameter makes the sum
    // non-finite.
    if (K.cols() != nk || !kernels_fit(Kd, Km, Kc, n) || X.rows() != n ||
        static_cast<Eigen::Index>(dam_ids.size()) != n || static_cast<Eigen::Index>(kinship_ids.size()) != nk ||
        !(p.sa2 > 0.0) || !(p.sm2 > 0.0) || !(p.se2 > 0.0) || !std::isfinite(p.sa2 + p.sm2 + p.sam + p.se2))
        return stats;
    log << "🔎 Computing maternal-genetic covariance PEV/Reliability from final exact P-operator...\n";

    const IdPositions where = last_id_positions(kinship_ids);
    // Positions are resolved once, so an unknown id returns before the costly factorisation and
    // the inner loop below needs no lookups.
    std::vector<Eigen::Index> animal(static_cast<std::size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto found = where.find(record_ids[static_cast<std::size_t>(i)]);
        if (found == where.end()) return stats;
        animal[static_cast<std::size_t>(i)] = found->second;
    }
    const std::vector<int> dam = map_random_effect_ids_to_indices(dam_ids, kinship_ids);

    Eigen::MatrixXd V = build_maternal_genetic_covariance_V(Kd, Km, Kc, p);
    // Must precede the projection, which is constructed from V as this call leaves it.
    if (!factor_record_covariance(V)) {
        log << "   ⚠️  Reliability skipped: final V factorization failed.\n";
        return stats;
    }
    const RecordProjectionQuadratic quadratic(V, X);
    if (!quadratic.ok()) throw std::runtime_error("POpChol: XtVinvX LLT failed");

    const double nan = std::numeric_limits<double>::quiet_NaN();
    stats.pev_genetic = stats.rel_genetic = stats.pev_second = stats.rel_second = Eigen::VectorXd::Constant(nk, nan);
    const Eigen::Index block = dense_reliability_block_size(n, nk, RELIABILITY_WORK_MATRICES);
    Eigen::MatrixXd B;
    for (Eigen::Index start = 0; start < nk; start += block) {
        // The last block may be narrower: with 1000 individuals and a block of 300, R runs 300,
        // 300, 300, 100.
        const Eigen::Index R = std::min(block, nk - start);
        // Columns 0..R-1: Cov(y, a_g) = sa2 Za K(:, g) + sam Zm K(:, g); then Cov(y, m_g).
        B.resize(n, 2 * R);
        for (Eigen::Index j = 0; j < R; ++j) {
            const auto Kcol = K.col(start + j);
            for (Eigen::Index i = 0; i < n; ++i) {
                const double u = Kcol[animal[static_cast<std::size_t>(i)]];
                const int d = dam[static_cast<std::size_t>(i)];
                // A record without a matched dam has no maternal term, so its covariance comes
                // from the animal alone.
                const double v = d >= 0 && d < nk ? Kcol[d] : 0.0;
                // For u = 1, v = 0.5, sa2 = 2, sam = -0.5 and sm2 = 1.2 the direct entry is 2 -
                // 0.25 = 1.75 and the maternal one -0.5 + 0.6 = 0.1.
                B(i, j) = p.sa2 * u + p.sam * v;
                B(i, R + j) = p.sam * u + p.sm2 * v;
            }
        }
        const Eigen::VectorXd q = quadratic.diagonal(B);
        for (Eigen::Index j = 0; j < R; ++j) {
            const Eigen::Index g = start + j;
            const double diagonal = K(g, g);
            for (const bool maternal : {false, true}) {
                const double prior = std::max((maternal ? p.sm2 : p.sa2) * diagonal, 0.0);
                // Keeps the result between 0 and the prior despite rounding. With a prior of 2.2,
                // q = 0.9 gives 1.3, q = -0.01 gives 2.2, and q = 2.5 gives -0.3, which the next
                // line raises to 0.
                double pev = std::min(prior, prior - q[maternal ? R + j : j]);
                if (!(pev > 0.0)) pev = 0.0;
                // A zero prior leaves no variance to relate the error to, so the reliability stays
                // NaN while the error variance is 0.
                const double rel = prior > 0.0 ? reliability_from_pev(pev, prior) : nan;
                (maternal ? stats.pev_second : stats.pev_genetic)[g] = pev;
                (maternal ? stats.rel_second : stats.rel_genetic)[g] = rel;
            }
        }
    }
    stats.ok = true;
    log << "   ✓ Reliability calculated for " << nk << " maternal-genetic covariance EBV records.\n";
    return stats;
}

}  // namespace quennix
