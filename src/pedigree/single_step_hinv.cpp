#include "pedigree/single_step_hinv.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "pedigree/detail/ldlt.h"

namespace quennix {

namespace {

void symmetrize(Eigen::MatrixXd& X) { X = 0.5 * (X + X.transpose()).eval(); }

// The inverse of a symmetric matrix by a pivoted LDLT of its lower triangle, or
// the error `failure` when the factor is unusable.
Eigen::MatrixXd ldlt_inverse(const Eigen::MatrixXd& M, const char* failure) {
    if (M.rows() == 0) return Eigen::MatrixXd(0, 0);
    const Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower> ldlt(M);
    if (!detail::ldlt_pivots_usable(ldlt)) throw std::runtime_error(failure);
    Eigen::MatrixXd inv = detail::ldlt_solve_columns(ldlt, Eigen::MatrixXd::Identity(M.rows(), M.cols()).eval());
    symmetrize(inv);
    return inv;
}

bool values_finite(const SparseInverseF& M) {
    for (Eigen::Index c = 0; c < M.outerSize(); ++c)
        for (SparseInverseF::InnerIterator it(M, c); it; ++it)
            if (!std::isfinite(it.value())) return false;
    return true;
}

}  // namespace

SparseMatrixWithIDsF Hinv_from_existing_A_and_Ainv(const SparseInverseF& Ainv, const std::vector<std::string>& ainv_ids,
                                                   const Eigen::MatrixXf& A, const std::vector<std::string>& ped_ids,
                                                   const Eigen::MatrixXf& G, const std::vector<std::string>& geno_ids,
                                                   float tau, float omega, float w, float e) {
    const std::int64_t n = Ainv.rows();
    const std::int64_t m = G.rows();
    if (Ainv.cols() != n) throw std::runtime_error("Ainv must be square");
    if (static_cast<std::int64_t>(ainv_ids.size()) != n) throw std::runtime_error("A_names size != Ainv dim");
    if (G.cols() != m) throw std::runtime_error("G must be square");
    if (static_cast<std::int64_t>(geno_ids.size()) != m) throw std::runtime_error("G_names size != G dim");
    if (static_cast<std::int64_t>(ped_ids.size()) != A.rows() || static_cast<std::int64_t>(ped_ids.size()) != A.cols())
        throw std::runtime_error("A_ped dim != ped_ids size");
    if (!std::isfinite(tau) || !std::isfinite(omega) || !std::isfinite(w) || !std::isfinite(e))
        throw std::runtime_error("tau, omega, blend weight and ridge must be finite");
    if (!values_finite(Ainv)) throw std::runtime_error("Ainv has non-finite values");
    if (!G.allFinite()) throw std::runtime_error("G matrix has non-finite values");

    std::unordered_map<std::string, std::int64_t> ped_pos;
    ped_pos.reserve(ped_ids.size() * 2);
    for (std::size_t i = 0; i < ped_ids.size(); ++i)
        if (!ped_pos.emplace(ped_ids[i], static_cast<std::int64_t>(i)).second)
            throw std::runtime_error("Duplicate ID in ped_ids: " + ped_ids[i]);

    // Position in A of every Ainv ID. Only the genotyped block of A is formed
    // below, never A over all Ainv IDs.
    std::vector<std::int64_t> a_pos(static_cast<std::size_t>(n));
    for (std::int64_t j = 0; j < n; ++j) {
        const auto it = ped_pos.find(ainv_ids[static_cast<std::size_t>(j)]);
        if (it == ped_pos.end())
            throw std::runtime_error("A_names ID not found in pedigree A: " + ainv_ids[static_cast<std::size_t>(j)]);
        a_pos[static_cast<std::size_t>(j)] = it->second;
    }

    std::unordered_map<std::string, std::int64_t> ainv_index;
    ainv_index.reserve(ainv_ids.size() * 2);
    for (std::size_t i = 0; i < ainv_ids.size(); ++i)
        if (!ainv_index.emplace(ainv_ids[i], static_cast<std::int64_t>(i)).second)
            throw std::runtime_error("Duplicate ID in A_names: " + ainv_ids[i]);

    std::vector<std::int64_t> gpos(static_cast<std::size_t>(m));
    for (std::int64_t j = 0; j < m; ++j) {
        const auto it = ainv_index.find(geno_ids[static_cast<std::size_t>(j)]);
        if (it == ainv_index.end())
            throw std::runtime_error("Genotyped ID not found in A_names: " + geno_ids[static_cast<std::size_t>(j)]);
        gpos[static_cast<std::size_t>(j)] = it->second;
    }

    const std::int64_t stored = static_cast<std::int64_t>(Ainv.nonZeros()) + m * m;
    if (stored > std::numeric_limits<std::int32_t>::max())
        throw std::runtime_error("H-inverse would hold " + std::to_string(stored) +
                                 " entries, more than 32-bit indices can address");

    Eigen::MatrixXd A22(m, m);
    for (std::int64_t k = 0; k < m; ++k) {
        const std::int64_t ck = a_pos[static_cast<std::size_t>(gpos[static_cast<std::size_t>(k)])];
        for (std::int64_t j = 0; j < m; ++j)
            A22(j, k) = A(a_pos[static_cast<std::size_t>(gpos[static_cast<std::size_t>(j)])], ck);
    }
    if (!A22.allFinite()) throw std::runtime_error("A matrix has non-finite values");
    symmetrize(A22);
    const Eigen::MatrixXd A22_inv = ldlt_inverse(A22, "LDLT failed on A22");

    Eigen::MatrixXd G_blend = G.cast<double>();
    symmetrize(G_blend);
    const double wd = w;
    G_blend = (1.0 - wd) * G_blend + wd * A22;
    symmetrize(G_blend);
    G_blend.diagonal().array() += static_cast<double>(e);
    const Eigen::MatrixXd G_blend_inv = ldlt_inverse(G_blend, "LDLT failed on Gblend");

    Eigen::MatrixXd D = static_cast<double>(tau) * G_blend_inv - static_cast<double>(omega) * A22_inv;
    symmetrize(D);

    std::vector<Eigen::Triplet<float, std::int32_t>> triplets;
    triplets.reserve(static_cast<std::size_t>(m * m));
    for (std::int64_t j = 0; j < m; ++j) {
        const auto gj = static_cast<std::int32_t>(gpos[static_cast<std::size_t>(j)]);
        for (std::int64_t i = j; i < m; ++i) {
            const auto gi = static_cast<std::int32_t>(gpos[static_cast<std::size_t>(i)]);
            const auto v = static_cast<float>(D(j, i));
            if (!std::isfinite(v)) throw std::runtime_error("H-inverse has non-finite values");
            triplets.emplace_back(gj, gi, v);
            if (i != j) triplets.emplace_back(gi, gj, v);
        }
    }
    SparseInverseF correction(n, n);
    correction.setFromTriplets(triplets.begin(), triplets.end());
    correction.makeCompressed();

    SparseMatrixWithIDsF result;
    result.matrix = Ainv + correction;
    result.matrix.makeCompressed();
    if (!values_finite(result.matrix)) throw std::runtime_error("H-inverse has non-finite values");
    result.ids = ainv_ids;
    return result;
}

}  // namespace quennix
