#include "pedigree/relationship_matrix.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace quennix {

Eigen::MatrixXf build_relationship_matrix(const Pedigree& pedigree) {
    const auto n = static_cast<Eigen::Index>(pedigree.ids.size());
    // n^2 single-precision values: refuse plainly instead of dying in the allocator.
    const double bytes = static_cast<double>(n) * static_cast<double>(n) * sizeof(float);
    Eigen::MatrixXf A;
    try {
        if (bytes > static_cast<double>(std::numeric_limits<std::int64_t>::max())) throw std::bad_alloc();
        A = Eigen::MatrixXf::Identity(n, n);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Not enough memory for the pedigree relationship matrix of " + std::to_string(n) +
                                 " individuals (" + std::to_string(bytes / 1e9) + " GB).");
    }
    if (n <= 1) return A;

    for (Eigen::Index o = 1; o < n; ++o) {
        const Eigen::Index s = pedigree.sire[o];
        const Eigen::Index d = pedigree.dam[o];
        if (s >= o || d >= o)
            throw std::invalid_argument("Pedigree is not in parents-first order at " + pedigree.ids[o] + ".");
        // Parents precede their offspring, so columns s and d are final and the
        // entries A(j, s) for j < o are their first o rows.
        if (s >= 0 && d >= 0) {
            A(o, o) = static_cast<float>(1.0 + 0.5 * static_cast<double>(A(s, d)));
            A.col(o).head(o) = (A.col(s).head(o) + A.col(d).head(o)) * 0.5f;
        } else if (s >= 0) {
            A.col(o).head(o) = 0.5f * A.col(s).head(o);
        } else if (d >= 0) {
            A.col(o).head(o) = 0.5f * A.col(d).head(o);
        } else {
            continue;
        }
        A.row(o).head(o) = A.col(o).head(o).transpose();
        A(o, o) = std::max(A(o, o), 1.0f);
    }
    return A;
}

}  // namespace quennix
