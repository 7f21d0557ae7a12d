#pragma once
// The dense single-step relationship matrix H of every pedigree individual, from
// the pedigree relationship matrix A and the genomic relationship matrix G.
#include <Eigen/Dense>
#include <ostream>
#include <string>
#include <vector>

namespace quennix {

// A dense symmetric relationship matrix (both triangles filled) with the ID of
// each row and column.
struct MatrixWithIDs {
    Eigen::MatrixXf matrix;
    std::vector<std::string> ids;
};

// H over the pedigree IDs: first those without genotype, in pedigree order, then
// the genotyped ones, in genotype order. IDs match byte for byte; genotype IDs
// absent from the pedigree are counted and left out. tau and omega weigh the
// genomic and the pedigree inverse in the genotyped block (1 and 1: the standard
// H, whose genotyped block is G itself). Progress, the counts of individuals left
// out and the H22/G22 check go to `report` (the run log in a run, so they reach
// the console and the log file). Throws std::runtime_error on sizes that
// disagree with the ID lists, repeated IDs, non-finite values in A or G and a
// failed factorisation.
MatrixWithIDs Hkin(const Eigen::MatrixXf& A, const Eigen::MatrixXf& G, const std::vector<std::string>& ped_ids,
                   const std::vector<std::string>& geno_ids, double tau, double omega,
                   std::ostream& report);

}  // namespace quennix
