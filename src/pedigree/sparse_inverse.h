#pragma once
// The sparse relationship inverse as the pedigree code builds, writes and reads it:
// square, both triangles stored, compressed column by column with 32-bit indices.
#include <Eigen/Sparse>

#include <cstdint>
#include <string>
#include <vector>

namespace quennix {

template <typename Scalar>
using SparseInverseMatrix = Eigen::SparseMatrix<Scalar, Eigen::ColMajor, std::int32_t>;
using SparseInverseF = SparseInverseMatrix<float>;
using SparseInverseD = SparseInverseMatrix<double>;

// A sparse inverse with the ID of each row and column (ids[i] names row i).
// Double precision as read from the sparse inverse files, single precision as
// built for the H-inverse.
template <typename Scalar>
struct SparseMatrixWithIDsT {
    SparseInverseMatrix<Scalar> matrix;
    std::vector<std::string> ids;
};
using SparseMatrixWithIDs = SparseMatrixWithIDsT<double>;
using SparseMatrixWithIDsF = SparseMatrixWithIDsT<float>;

}  // namespace quennix
