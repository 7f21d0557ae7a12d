#pragma once
// Large dense work blocks of the iterative solves, on transparent huge pages
// where the kernel grants them (core/huge_pages.h says why).
#include <Eigen/Dense>

#include "core/huge_pages.h"

namespace quennix {

// M becomes rows x cols, its entries unspecified; storage newly allocated for it
// is advised onto huge pages before anything touches it. The same shape keeps
// its storage.
inline void resize_work_block(Eigen::MatrixXd& M, Eigen::Index rows, Eigen::Index cols) {
    if (M.rows() == rows && M.cols() == cols) return;
    M.resize(rows, cols);
    detail::advise_huge_pages_for(M.data(), sizeof(double) * static_cast<std::size_t>(M.size()));
}

}  // namespace quennix
