#include "reml_maternal/repeatability_reliability.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/run_log.h"
#include "numerics/dense_cholesky.h"
#include "phenotype/cell_rules.h"
#include "report/reliability_stats.h"

namespace quennix {

namespace {

constexpr double BLOCK_BUDGET_BYTES = 100663296.0;  // 96 MiB for three n x block work matrices

// V over the records in its lower triangle: sigma_g K(a_i, a_j), plus sigma_s
// where two records share a second-effect level, plus sigma_e on the diagonal.
Eigen::MatrixXd record_covariance(const Eigen::MatrixXd& K, const std::vector<Eigen::Index>& animal,
                                  const std::vector<std::vector<Eigen::Index>>& records_of_level, double sigma_g,
                                  double sigma_s, double sigma_e) {
    const auto n = static_cast<Eigen::Index>(animal.size());
    Eigen::MatrixXd V(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const auto Kcol = K.col(animal[static_cast<std::size_t>(j)]);
        for (Eigen::Index i = j; i < n; ++i) V(i, j) = sigma_g * Kcol[animal[static_cast<std::size_t>(i)]];
    }
    for (const std::vector<Eigen::Index>& members : records_of_level)
        for (const Eigen::Index a : members)
            for (const Eigen::Index b : members)
                if (a >= b) V(a, b) += sigma_s;
    V.diagonal().array() += sigma_e;
    return V;
}

// The Cholesky factor of V in its lower triangle; a failed factorisation is
// retried with a jitter of 1e-10, 1e-9, ... of the mean diagonal (ten tries).
bool factor_with_jitter(Eigen::MatrixXd& V) {
    mirror_lower_to_upper(V);
    const Eigen::VectorXd diagonal = V.diagonal();
    const double scale = diagonal.size() > 0 ? diagonal.mean() : 1.0;
    double jitter = 0.0;
    for (int attempt = 0; attempt <= 10; ++attempt) {
        if (attempt > 0) {
            jitter = jitter == 0.0 ? 1e-10 : 10.0 * jitter;
            V.triangularView<Eigen::StrictlyLower>() = V.transpose().triangularView<Eigen::StrictlyLower>();
            V.diagonal() = diagonal.array() + jitter * scale;
        }
        if (cholesky_lower_in_place(V)) return true;
    }
    return false;
}

// b'Pb for every column of B: |L^-1 b|^2 - |R^-T Xt' L^-1 b|^2, with R the
// Cholesky factor of C = Xt'Xt (upper), Xt = L^-1 X.
class ProjectionQuadratic {
public:
    ProjectionQuadratic(const Eigen::MatrixXd& factor, const Eigen::MatrixXd& X) : factor_(factor), Xt_(X) {
        cholesky_forward_in_place(factor_, Xt_);
        Eigen::MatrixXd C = Xt_.transpose() * Xt_;
        C_.compute(C);
        if (C_.info() != Eigen::Success) {
            C.diagonal().array() += 1e-12 * std::max(C.diagonal().mean(), 1e-300);
            C_.compute(C);
        }
        ok_ = C_.info() == Eigen::Success;
    }
    bool ok() const { return ok_; }
    // B is overwritten by L^-1 B.
    Eigen::VectorXd diagonal(Eigen::MatrixXd& B) const {
        cholesky_forward_in_place(factor_, B);
        Eigen::MatrixXd XtU = Xt_.transpose() * B;
        C_.matrixL().solveInPlace(XtU);
        return B.colwise().squaredNorm().transpose() - XtU.colwise().squaredNorm().transpose();
    }

private:
    const Eigen::MatrixXd& factor_;
    Eigen::MatrixXd Xt_;
    Eigen::LLT<Eigen::MatrixXd> C_;
    bool ok_ = false;
};

}  // namespace

Eigen::Index dense_reliability_block_size(Eigen::Index n_records, Eigen::Index n_animals) {
    const double q = std::floor(BLOCK_BUDGET_BYTES / (24.0 * static_cast<double>(std::max<Eigen::Index>(n_records, 1))));
    const auto block = static_cast<Eigen::Index>(std::clamp(q, 16.0, 256.0));
    return std::min(n_animals, block);
}

RepeatabilityReliabilityStats computeDenseRepeatabilityReliabilityExactP(
    const Eigen::MatrixXd& K, const std::vector<std::string>& record_ids,
    const std::vector<std::string>& second_effect_ids, const std::vector<std::string>& kinship_ids,
    const Eigen::MatrixXd& X, double sigma_g, double sigma_s, double sigma_e, Logger& logger,
    const std::string& second_effect_label, const std::string& model_label) {
    RepeatabilityReliabilityStats stats;
    const Eigen::Index N = K.rows();
    const auto n = static_cast<Eigen::Index>(record_ids.size());
    if (K.cols() != N || X.rows() != n || static_cast<Eigen::Index>(kinship_ids.size()) != N ||
        static_cast<Eigen::Index>(second_effect_ids.size()) != n || !(sigma_e > 0.0) || !(sigma_g > 0.0) ||
        !(sigma_s > 0.0) || !std::isfinite(sigma_g + sigma_s + sigma_e))
        return stats;
    logger << "🔎 Computing " << model_label << " PEV/Reliability from final exact P-operator...\n";

    std::unordered_map<std::string, Eigen::Index> where;
    where.reserve(2 * kinship_ids.size() + 1);
    for (std::size_t i = 0; i < kinship_ids.size(); ++i) where[kinship_ids[i]] = static_cast<Eigen::Index>(i);
    std::vector<Eigen::Index> animal(record_ids.size());
    for (std::size_t i = 0; i < record_ids.size(); ++i) {
        const auto found = where.find(record_ids[i]);
        if (found == where.end()) {
            logger << "   ⚠️  Reliability skipped: phenotype ID not found in kinship IDs: " << record_ids[i] << "\n";
            return stats;
        }
        animal[i] = found->second;
    }
    std::vector<std::vector<Eigen::Index>> records_of_level(static_cast<std::size_t>(N));
    std::int64_t missing = 0;
    for (std::size_t i = 0; i < second_effect_ids.size(); ++i) {
        const std::string label = normalize_random_effect_group_id(second_effect_ids[i]);
        if (label.empty()) {
            ++missing;
            continue;
        }
        const auto found = where.find(label);
        if (found == where.end()) {
            logger << "   ⚠️  Reliability skipped: " << second_effect_label << " ID not found in kinship IDs: " << label
                   << "\n";
            return stats;
        }
        records_of_level[static_cast<std::size_t>(found->second)].push_back(static_cast<Eigen::Index>(i));
    }
    if (missing >= 1)
        logger << "   ℹ️  " << missing << " records have missing/unknown " << second_effect_label
               << " IDs; their second random-effect incidence is treated as zero.\n";

    Eigen::MatrixXd V = record_covariance(K, animal, records_of_level, sigma_g, sigma_s, sigma_e);
    if (!factor_with_jitter(V)) {
        logger << "   ⚠️  Reliability skipped: final V factorization failed.\n";
        return stats;
    }
    const ProjectionQuadratic quadratic(V, X);
    if (!quadratic.ok()) throw std::runtime_error("POpChol: XtVinvX LLT failed");

    const Eigen::Index block = dense_reliability_block_size(n, N);
    logger << "   Exact PEV blocks: " << block << " animals per solve block.\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    stats.pev_genetic = stats.rel_genetic = stats.pev_second = stats.rel_second =
        Eigen::VectorXd::Constant(N, nan);
    Eigen::MatrixXd B;
    for (Eigen::Index start = 0; start < N; start += block) {
        const Eigen::Index R = std::min(block, N - start);
        // Genetic effect: the columns of Z K for this block.
        B.resize(n, R);
        for (Eigen::Index j = 0; j < R; ++j)
            for (Eigen::Index i = 0; i < n; ++i) B(i, j) = K(animal[static_cast<std::size_t>(i)], start + j);
        const Eigen::VectorXd q_g = quadratic.diagonal(B);
        // Second effect: the columns of W.
        B.setZero(n, R);
        for (Eigen::Index j = 0; j < R; ++j)
            for (const Eigen::Index i : records_of_level[static_cast<std::size_t>(start + j)]) B(i, j) = 1.0;
        const Eigen::VectorXd q_s = quadratic.diagonal(B);
        for (Eigen::Index j = 0; j < R; ++j) {
            const Eigen::Index c = start + j;
            const double prior = K(c, c) > 0.0 ? sigma_g * K(c, c) : 0.0;
            const double value = prior - sigma_g * sigma_g * q_g[j];
            double pev = value < prior ? value : prior;
            if (!(pev > 0.0)) pev = 0.0;
            stats.pev_genetic[c] = pev;
            stats.rel_genetic[c] = reliability_from_pev(pev, sigma_g);
            double pev_s = std::min(sigma_s, sigma_s - sigma_s * sigma_s * q_s[j]);
            if (!(pev_s > 0.0)) pev_s = 0.0;
            stats.pev_second[c] = pev_s;
            stats.rel_second[c] = reliability_from_pev(pev_s, sigma_s);
        }
    }
    stats.ok = true;
    logger << "   ✓ Reliability calculated for " << N << " " << model_label << " records (genetic + "
           << second_effect_label << ").\n";
    return stats;
}

RepeatabilityReliabilityStats computeDenseRepeatabilityReliabilityExactP(
    const Eigen::MatrixXd& K, const std::vector<std::string>& record_ids, const std::vector<std::string>& kinship_ids,
    const Eigen::MatrixXd& X, double sigma_g, double sigma_s, double sigma_e, Logger& logger) {
    return computeDenseRepeatabilityReliabilityExactP(K, record_ids, record_ids, kinship_ids, X, sigma_g, sigma_s,
                                                      sigma_e, logger, "permanent environment", "repeatability");
}

}  // namespace quennix
