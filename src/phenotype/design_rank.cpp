/*
 * Finds redundant columns by growing an orthonormal basis from left to right: what is left of a
 * column after projection on the basis decides whether it joins the basis or is reported. The
 * error text is then built from the reported indices. Since earlier columns take precedence,
 * column order decides which member of a redundant set is named.
 */
#include "phenotype/design_rank.h"

#include <stdexcept>

namespace quennix {

std::vector<int> dependent_design_columns(const Eigen::MatrixXd& X, double relative_tolerance) {
    std::vector<int> dependent;
    Eigen::MatrixXd Q(X.rows(), 0);  // orthonormal basis of the independent columns so far
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
        Eigen::VectorXd v = X.col(j);
        const double norm0 = v.norm();
        // Two passes of Gram-Schmidt keep the basis orthogonal to working precision.
        for (int pass = 0; pass < 2 && Q.cols() > 0; ++pass) v.noalias() -= Q * (Q.transpose() * v);
        const double rest = v.norm();
        // For columns (1, 1) and (2, 2) the second leaves about 0 of its norm 2.83 and is
        // dependent. The negated test also catches a NaN norm.
        if (!(norm0 > 0.0) || rest <= relative_tolerance * norm0) {
            dependent.push_back(static_cast<int>(j));
            continue;
        }
        Q.conservativeResize(Eigen::NoChange, Q.cols() + 1);
        Q.col(Q.cols() - 1) = v / rest;
    }
    return dependent;
}

void require_full_column_rank(const Eigen::MatrixXd& X, const std::vector<std::string>& labels) {
    // Must come first, since NaN or infinity would spoil the norms and projections that the rank
    // search compares.
    if (!X.allFinite()) throw std::runtime_error("The fixed-effect design holds values that are not finite numbers.");
    const std::vector<int> dependent = dependent_design_columns(X);
    if (dependent.empty()) return;
    std::string names;
    for (int j : dependent) {
        if (!names.empty()) names += ", ";
        names += static_cast<std::size_t>(j) < labels.size() && !labels[static_cast<std::size_t>(j)].empty()
                     ? labels[static_cast<std::size_t>(j)]
                     : "column " + std::to_string(j + 1);
    }
    throw std::runtime_error("The fixed-effect design is not of full column rank: " + names +
                             (dependent.size() == 1 ? " is a linear combination of the columns before it (or all zero)"
                                                    : " are linear combinations of the columns before them (or all zero)") +
                             "; remove or merge these fixed effects.");
}

}  // namespace quennix
