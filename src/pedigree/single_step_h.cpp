/*
 * Matches the individuals of a pedigree matrix A and a genomic matrix G by ID and builds their
 * joint matrix H. Hkin checks the inputs, splits the pedigree into individuals without and with
 * genotype, and copies A into that order. single_step_h_in_place then changes the copy into H. The
 * position lists made during matching fix the order of G22, of the rows and columns of H and of
 * the returned IDs, so all of them must be built from the same lists. Progress and counts go to
 * the report stream.
 */
#include "pedigree/single_step_h.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/id_positions.h"
#include "core/number_text.h"
#include "numerics/parallel_threshold.h"
#include "pedigree/single_step_blocks.h"

namespace quennix {

namespace {

// Reaches the diagonal of G22 only when tau or omega differs from 1; a diagonal value of 1 then
// becomes 1.0001 before inversion.
constexpr float H_RIDGE = 1e-4f;

// M(rows, cols) for two position lists.
Eigen::MatrixXf take_block(const Eigen::MatrixXf& M, const std::vector<std::int64_t>& rows,
                           const std::vector<std::int64_t>& cols) {
    Eigen::MatrixXf out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols.size()));
    // Columns form the outer loop because Eigen stores these matrices column by column.
    for (std::size_t j = 0; j < cols.size(); ++j) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = M(rows[i], cols[j]);
        }
    }
    return out;
}

// Compares the last n2 rows and columns of H with G22, which works only because both hold the
// genotyped individuals in the same order. The early return keeps maxCoeff and mean from running
// on empty blocks.
void write_h22_check(const Eigen::MatrixXf& H, const Eigen::MatrixXf& G22, std::ostream& report) {
    const Eigen::Index n2 = G22.rows();
    if (n2 == 0) {
        report << "[CHECK] no genotyped individual is in the pedigree; H equals A.\n";
        return;
    }
    const float max_diff = (H.bottomRightCorner(n2, n2) - G22).cwiseAbs().maxCoeff();
    report << "[CHECK] max|H22 - G22| = " << detail::general_text(max_diff, 6) << "\n";
    report << "[CHECK] mean diag H22=" << detail::general_text(H.diagonal().tail(n2).mean(), 6)
           << " mean diag G22=" << detail::general_text(G22.diagonal().mean(), 6) << "\n";
}

}  // namespace

MatrixWithIDs Hkin(const Eigen::MatrixXf& A, const Eigen::MatrixXf& G, const std::vector<std::string>& ped_ids,
                   const std::vector<std::string>& geno_ids, double tau, double omega, std::ostream& report) {
    const auto start = std::chrono::steady_clock::now();
    report << "Comparing individuals of A and G ... " << std::endl;

    if (A.rows() != A.cols() || static_cast<std::size_t>(A.rows()) != ped_ids.size()) {
        throw std::runtime_error("A dim != pedigree IDs size");
    }
    if (G.rows() != G.cols() || static_cast<std::size_t>(G.rows()) != geno_ids.size()) {
        throw std::runtime_error("G dim != genotype IDs size");
    }
    // A NaN or infinite weight would spread through the whole blended block, so it is stopped
    // before any matrix work.
    if (!std::isfinite(tau) || !std::isfinite(omega)) throw std::runtime_error("tau and omega must be finite");
    if (!A.allFinite()) throw std::runtime_error("A matrix has non-finite values");
    if (!G.allFinite()) throw std::runtime_error("G matrix has non-finite values");

    const auto ped_pos = unique_id_positions(ped_ids, "pedigree IDs");
    const auto geno_pos = unique_id_positions(geno_ids, "genotype IDs");

    // Genotyped individuals of the pedigree, in genotype order.
    std::vector<std::int64_t> common_geno, common_ped;
    std::unordered_set<std::string> common;
    // For pedigree a, b, c, d and genotypes d, x, b, common_geno becomes 0, 2 and common_ped 3, 1:
    // entry k of both lists names the same individual. x has no pedigree entry, so its row and
    // column of G are left out.
    for (std::size_t j = 0; j < geno_ids.size(); ++j) {
        const auto it = ped_pos.find(geno_ids[j]);
        if (it == ped_pos.end()) continue;
        common_geno.push_back(static_cast<std::int64_t>(j));
        common_ped.push_back(it->second);
        common.insert(geno_ids[j]);
    }
    const auto n_ped = static_cast<std::int64_t>(ped_ids.size());
    const auto n_geno = static_cast<std::int64_t>(geno_ids.size());
    const auto m = static_cast<std::int64_t>(common_geno.size());
    report << std::to_string(n_geno - m) << " individuals of G were not included in A.\n";
    if (n_ped - m != 0) {
        report << std::to_string(n_ped - m) << " individuals of A were not included in G.\n";
    } else {
        report << std::to_string(n_ped) << " individuals of A were included in G.\n";
    }

    const Eigen::MatrixXf G22 = take_block(G, common_geno, common_geno);
    report << "Computing the H matrix... " << std::endl;

    // Individuals without genotype, in pedigree order.
    std::vector<std::int64_t> others;
    others.reserve(static_cast<std::size_t>(n_ped - m));
    for (std::int64_t i = 0; i < n_ped; ++i) {
        if (!common.count(ped_ids[static_cast<std::size_t>(i)])) others.push_back(i);
    }

    // H starts as A in the working order (without genotype in pedigree order, then
    // the genotyped in genotype order) and is turned into H in place.
    std::vector<std::int64_t> working = others;
    // Continuing the example, others is 0, 2 and working becomes 0, 2, 3, 1, that is a, c, d, b.
    working.insert(working.end(), common_ped.begin(), common_ped.end());
    const auto n = static_cast<Eigen::Index>(working.size());
    MatrixWithIDs result;
    // resize does not initialise the values; the loop below fills each entry. Iterations write
    // separate columns and only read A and working, so they can run in parallel.
    result.matrix.resize(n, n);
#pragma omp parallel for schedule(dynamic, 16) if (n * n >= PARALLEL_MIN_ITEMS)
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) result.matrix(i, j) = A(working[i], working[j]);
    // The size of others marks where the genotyped block begins, and G22 follows the order of
    // common_geno just as the tail of working does.
    single_step_h_in_place(result.matrix, static_cast<Eigen::Index>(others.size()), G22, tau, omega, H_RIDGE);
    result.ids.reserve(ped_ids.size());
    // The IDs repeat the order of working: without genotype first, then genotyped.
    for (const std::int64_t i : others) result.ids.push_back(ped_ids[static_cast<std::size_t>(i)]);
    for (const std::int64_t j : common_geno) result.ids.push_back(geno_ids[static_cast<std::size_t>(j)]);

    // With other weights G* is a blend, so H22 is not expected to equal G22 and the comparison
    // would tell nothing.
    if (std::abs(tau - 1.0) < 1e-12 && std::abs(omega - 1.0) < 1e-12) write_h22_check(result.matrix, G22, report);

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report << "\nCompleted! Time = " << detail::general_text(seconds, 6) << " seconds \n";
    return result;
}

}  // namespace quennix
