/*
 * Computes prediction error variances and reliabilities of two random effects for every animal of
 * a dense kinship matrix. Record and level IDs are first mapped to kinship positions, from which
 * the covariance V of the records is built and factorised. A projection quadratic made from V and
 * X then processes the animals in blocks, so the work matrices stay bounded however many animals
 * there are. Unusable input, unknown IDs or a failed factorisation of V return a result that is
 * not ok, whereas a failed projection setup throws.
 */
#include "reml_maternal/repeatability_reliability.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/run_log.h"
#include "reml_maternal/record_projection.h"
#include "phenotype/cell_rules.h"
#include "report/reliability_stats.h"

namespace quennix {

namespace {

constexpr double BLOCK_BUDGET_BYTES = 100663296.0;  // 96 MiB for the n x block work matrices

// V over the records in its lower triangle: sigma_g K(a_i, a_j), plus sigma_s
// where two records share a second-effect level, plus sigma_e on the diagonal.
Eigen::MatrixXd record_covariance(const Eigen::MatrixXd& K, const std::vector<Eigen::Index>& animal,
                                  const std::vector<std::vector<Eigen::Index>>& records_of_level, double sigma_g,
                                  double sigma_s, double sigma_e) {
    const auto n = static_cast<Eigen::Index>(animal.size());
    Eigen::MatrixXd V(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        // Column j of V needs only the kinship column of record j's animal. Two records of one
        // animal pick up its diagonal element, so repeated records are covered without a special
        // case.
        const auto Kcol = K.col(animal[static_cast<std::size_t>(j)]);
        for (Eigen::Index i = j; i < n; ++i) V(i, j) = sigma_g * Kcol[animal[static_cast<std::size_t>(i)]];
    }
    // Each pair within a level is visited in both orders and a >= b keeps the lower one. A level
    // with records 2 and 5 adds sigma_s at (2,2), (5,2) and (5,5), so the diagonal is included. A
    // record without a level appears in no list and gets nothing.
    for (const std::vector<Eigen::Index>& members : records_of_level)
        for (const Eigen::Index a : members)
            for (const Eigen::Index b : members)
                if (a >= b) V(a, b) += sigma_s;
    V.diagonal().array() += sigma_e;
    return V;
}

}  // namespace

// Picks how many animals to handle at once from the memory budget for work_matrices matrices of
// doubles. With 100000 records and 2 matrices the quotient is 62.9, so 62 animals; with 10000
// records it is 629, cut to 256. The lower limit of 16 wins over the budget for very many records,
// and the block never exceeds the number of animals. Counting at least one record avoids a
// division by zero.
Eigen::Index dense_reliability_block_size(Eigen::Index n_records, Eigen::Index n_animals, int work_matrices) {
    const double q = std::floor(BLOCK_BUDGET_BYTES / (8.0 * work_matrices *
                                                      static_cast<double>(std::max<Eigen::Index>(n_records, 1))));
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
    // Writing the tests as !(x > 0.0) also rejects NaN, which x <= 0.0 would let through; the
    // isfinite test catches infinite variances.
    if (K.cols() != N || X.rows() != n || static_cast<Eigen::Index>(kinship_ids.size()) != N ||
        static_cast<Eigen::Index>(second_effect_ids.size()) != n || !(sigma_e > 0.0) || !(sigma_g > 0.0) ||
        !(sigma_s > 0.0) || !std::isfinite(sigma_g + sigma_s + sigma_e))
        return stats;
    logger << "🔎 Computing " << model_label << " PEV/Reliability from final exact P-operator...\n";

    std::unordered_map<std::string, Eigen::Index> where;
    where.reserve(2 * kinship_ids.size() + 1);
    // Assignment overwrites, so an ID listed twice resolves to its last position.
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
    // Indexed by kinship position, not by order of appearance, so that the block loop can look up
    // the records of animal start + j directly.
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
    // The projection below takes V after this call, so the factorisation must come first and
    // succeed.
    if (!factor_record_covariance(V)) {
        logger << "   ⚠️  Reliability skipped: final V factorization failed.\n";
        return stats;
    }
    const RecordProjectionQuadratic quadratic(V, X);
    if (!quadratic.ok()) throw std::runtime_error("POpChol: XtVinvX LLT failed");

    const Eigen::Index block = dense_reliability_block_size(n, N);
    logger << "   Exact PEV blocks: " << block << " animals per solve block.\n";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Every vector starts as NaN, so an entry that was not computed could not pass for a real
    // value.
    stats.pev_genetic = stats.rel_genetic = stats.pev_second = stats.rel_second =
        Eigen::VectorXd::Constant(N, nan);
    Eigen::MatrixXd B;
    for (Eigen::Index start = 0; start < N; start += block) {
        // The last block may be shorter: 600 animals in blocks of 256 run as 256, 256 and 88.
        const Eigen::Index R = std::min(block, N - start);
        // Genetic effect: the columns of Z K for this block.
        B.resize(n, R);
        // Column j holds the kinship of animal start + j with the animal of each record, so an
        // animal without records is handled like the others.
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
            // The genetic prior variance includes the animal's own diagonal. With sigma_g 2, a
            // diagonal of 1.1 and q_g 0.3, the prior is 2.2 and the PEV is 2.2 - 4 * 0.3 = 1.0.
            // The two steps below hold the PEV between zero and the prior against rounding.
            const double prior = K(c, c) > 0.0 ? sigma_g * K(c, c) : 0.0;
            const double value = prior - sigma_g * sigma_g * q_g[j];
            double pev = value < prior ? value : prior;
            if (!(pev > 0.0)) pev = 0.0;
            stats.pev_genetic[c] = pev;
            stats.rel_genetic[c] = reliability_from_pev(pev, sigma_g);
            // The prior here is sigma_s for every level: 0.5 with q_s 0.8 gives 0.5 - 0.25 * 0.8 =
            // 0.3. An animal that no record names as its level has a zero column, so its PEV stays
            // at sigma_s.
            double pev_s = std::min(sigma_s, sigma_s - sigma_s * sigma_s * q_s[j]);
            if (!(pev_s > 0.0)) pev_s = 0.0;
            stats.pev_second[c] = pev_s;
            stats.rel_second[c] = reliability_from_pev(pev_s, sigma_s);
        }
    }
    // Set only after the last block, so callers can take ok to mean that every animal was filled
    // in.
    stats.ok = true;
    logger << "   ✓ Reliability calculated for " << N << " " << model_label << " records (genetic + "
           << second_effect_label << ").\n";
    return stats;
}

RepeatabilityReliabilityStats computeDenseRepeatabilityReliabilityExactP(
    const Eigen::MatrixXd& K, const std::vector<std::string>& record_ids, const std::vector<std::string>& kinship_ids,
    const Eigen::MatrixXd& X, double sigma_g, double sigma_s, double sigma_e, Logger& logger) {
    // The record IDs serve as the second-effect IDs too, so all records of one animal share a
    // level.
    return computeDenseRepeatabilityReliabilityExactP(K, record_ids, record_ids, kinship_ids, X, sigma_g, sigma_s,
                                                      sigma_e, logger, "permanent environment", "repeatability");
}

}  // namespace quennix
