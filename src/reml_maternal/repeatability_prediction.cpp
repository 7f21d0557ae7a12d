/*
 * Solves the generalised least squares of the records at fixed variances and spreads the solution
 * over the animals of the kinship matrix. A covariance matrix, either assembled from kernels or
 * handed in, is factorised once, giving fixed effects, their covariance and one weighted residual
 * alpha per record. The prediction functions need that alpha in the same record order as their ID
 * lists: they sum it by animal and by second-effect level, then scale by the variances. Mismatched
 * sizes and unknown IDs throw runtime errors, while failed factorisations throw NumericalFailure.
 */
#include "reml_maternal/repeatability_prediction.h"

#include <cmath>
#include <stdexcept>

#include "core/errors.h"
#include "core/id_positions.h"
#include "core/run_log.h"
#include "numerics/jitter.h"
#include "numerics/symmetric_lapack.h"
#include "phenotype/cell_rules.h"

namespace quennix {

RecordGlsSolution solve_record_gls(const std::vector<Eigen::MatrixXd>& record_kernels, const Eigen::VectorXd& sigma,
                                   const Eigen::MatrixXd& X, const Eigen::VectorXd& y) {
    const Eigen::Index n = y.size();
    const auto K = static_cast<Eigen::Index>(record_kernels.size());
    // Sigma carries one variance per kernel plus the residual in last place, so two kernels need
    // three entries.
    if (sigma.size() != K + 1)
        throw std::runtime_error("Record GLS: " + std::to_string(sigma.size()) + " variance components for " +
                                 std::to_string(K) + " kernels and the residual");
    if (X.rows() != n) throw std::runtime_error("Record GLS: the fixed-effect design does not match the records");
    for (const Eigen::MatrixXd& Kk : record_kernels)
        if (Kk.rows() != n || Kk.cols() != n) throw std::runtime_error("Record GLS: a record kernel has wrong dimensions");
    if (!sigma.allFinite() || !y.allFinite() || !X.allFinite())
        throw std::runtime_error("Record GLS: the variances or the records are not finite");

    // Only the lower triangle is read by the factorisation.
    Eigen::MatrixXd V(n, n);
    // The upper triangle of V stays uninitialised from here on, so nothing may read it.
    V.triangularView<Eigen::Lower>().setZero();
    for (Eigen::Index k = 0; k < K; ++k)
        V.triangularView<Eigen::Lower>() += sigma[k] * record_kernels[static_cast<std::size_t>(k)];
    V.diagonal().array() += sigma[K];
    // V is moved into the overload, which avoids a second n x n matrix; the default failure text
    // applies.
    return solve_record_gls(std::move(V), X, y);
}

RecordGlsSolution solve_record_gls(Eigen::MatrixXd V, const Eigen::MatrixXd& X, const Eigen::VectorXd& y,
                                   const std::string& v_failure) {
    const Eigen::Index n = y.size(), p = X.cols();
    if (V.rows() != n || V.cols() != n || X.rows() != n)
        throw std::runtime_error("Record GLS: the covariance matrix or the design does not match the records");
    if (!y.allFinite() || !X.allFinite()) throw std::runtime_error("Record GLS: the records are not finite");
    const SymmetricFactor<double> factor(std::move(V));
    if (!factor.usable()) throw NumericalFailure(v_failure);

    // X and y share one right-hand side so that V is solved against once: 1000 records with 3
    // fixed effects make a 1000 x 4 block whose last column is y.
    Eigen::MatrixXd rhs(n, p + 1);
    rhs.leftCols(p) = X;
    rhs.col(p) = y;
    factor.solve_in_place(rhs);
    // VinvX and Vinvy are views into rhs, not copies, so rhs must stay unchanged until alpha has
    // been formed.
    const auto VinvX = rhs.leftCols(p);
    const auto Vinvy = rhs.col(p);

    RecordGlsSolution s;
    if (p > 0) {
        Eigen::MatrixXd C = X.transpose() * VinvX;
        // Averaging with the transpose removes rounding asymmetry: entries 2.0 and 2.2 both become
        // 2.1. The eval() is required because C is read and overwritten in the same statement.
        C = 0.5 * (C + C.transpose()).eval();
        const Eigen::LDLT<Eigen::MatrixXd> c_factor(C);
        if (!ldlt_factor_ok(c_factor))
            throw NumericalFailure("The fixed-effect equations X'V^-1X could not be factorised");
        s.b = c_factor.solve(X.transpose() * Vinvy);
        s.b_cov = c_factor.solve(Eigen::MatrixXd::Identity(p, p));
    } else {
        // Without fixed effects b is empty, the product with the n x 0 block is a zero vector, and
        // alpha reduces to V^-1 y.
        s.b = Eigen::VectorXd::Zero(0);
        s.b_cov = Eigen::MatrixXd::Zero(0, 0);
    }
    // This equals V^-1 (y - X b) but reuses the columns already solved for, so no further solve
    // with V is needed.
    s.alpha = Vinvy - VinvX * s.b;
    // A factorisation can pass its check and still yield overflowed values, so the results are
    // tested before they leave.
    if (!s.b.allFinite() || !s.b_cov.allFinite() || !s.alpha.allFinite())
        throw NumericalFailure("The mixed-model equations of the records could not be solved");
    return s;
}

MultiComponentResult predict_two_effects(const Eigen::MatrixXd& K, const std::vector<std::string>& kinship_ids,
                                         const std::vector<std::string>& record_ids,
                                         const std::vector<std::string>& second_effect_ids,
                                         const RecordGlsSolution& gls, const Eigen::VectorXd& sigma, Logger& logger) {
    const auto N = static_cast<Eigen::Index>(kinship_ids.size());
    if (K.rows() != N || K.cols() != N)
        throw std::runtime_error("Prediction: the kinship matrix has " + std::to_string(K.rows()) + "×" +
                                 std::to_string(K.cols()) + " entries for " + std::to_string(N) + " IDs");
    if (static_cast<Eigen::Index>(record_ids.size()) != gls.alpha.size() ||
        second_effect_ids.size() != record_ids.size())
        throw std::runtime_error("Prediction: the record IDs do not match the records");
    if (sigma.size() < 3 || !sigma.allFinite())
        throw std::runtime_error("Prediction: three finite variance components are needed");

    // Z' alpha and W' alpha: each record's alpha added at its animal's and at
    // its second level's position.
    const IdPositions where = last_id_positions(kinship_ids);
    // Repeated records accumulate: an animal with alphas 0.2 and 0.3 gets 0.5. A kinship ID
    // without records keeps zero.
    Eigen::VectorXd z_alpha = Eigen::VectorXd::Zero(N), w_alpha = Eigen::VectorXd::Zero(N);
    for (std::size_t j = 0; j < record_ids.size(); ++j) {
        const double a = gls.alpha[static_cast<Eigen::Index>(j)];
        const auto found = where.find(record_ids[j]);
        if (found == where.end()) throw std::runtime_error("Phenotype ID not found in kinship IDs: " + record_ids[j]);
        z_alpha[found->second] += a;
        const std::string level = normalize_random_effect_group_id(second_effect_ids[j]);
        // The skip comes after the genetic sum, so a record with no second level still informs its
        // animal's breeding value.
        if (level.empty()) continue;
        const auto at = where.find(level);
        if (at == where.end()) throw std::runtime_error("Effect incidence ID not found in kinship IDs: " + level);
        w_alpha[at->second] += a;
    }
    MultiComponentResult r;
    r.fixed_effects = gls.b;
    // Multiplying by the full K passes information to relatives, so animals without records also
    // get a genetic value. The second effect below has no such matrix: an animal that no record
    // names as its level gets exactly zero.
    r.component_ebv.push_back(sigma[0] * (K * z_alpha));
    r.component_ebv.push_back(sigma[1] * w_alpha);
    r.total_ebv = r.component_ebv[0] + r.component_ebv[1];
    logger << "   ✓ Genetic and second random effects predicted (" << N << " animals)\n";
    return r;
}

MultiComponentResult predict_repeatability_effects(const Eigen::MatrixXd& K, const std::vector<std::string>& kinship_ids,
                                                   const std::vector<std::string>& record_ids,
                                                   const RecordGlsSolution& gls, const Eigen::VectorXd& sigma,
                                                   Logger& logger) {
    // Passing the record IDs twice makes each animal its own second-effect level, which is the
    // permanent environment.
    return predict_two_effects(K, kinship_ids, record_ids, record_ids, gls, sigma, logger);
}

Result fixed_effect_result(const RecordGlsSolution& gls, double sigma_e2) {
    Result fit;
    fit.beta = gls.b;
    fit.beta_cov = gls.b_cov;
    fit.sigma_e2 = sigma_e2;
    // Rounding can leave a diagonal entry slightly below zero; clamping it gives a standard error
    // of 0 instead of NaN.
    fit.se_beta = gls.b_cov.diagonal().cwiseMax(0.0).cwiseSqrt();
    return fit;
}

}  // namespace quennix
