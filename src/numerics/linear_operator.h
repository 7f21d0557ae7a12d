#pragma once
// Linear operators as the solvers and quadratures take them: a callable that
// reads its input and overwrites its output (resizing it if need be).
#include <Eigen/Dense>

#include <functional>

namespace quennix {

// y = A x for one vector.
using VectorOperator = std::function<void(const Eigen::VectorXd&, Eigen::VectorXd&)>;
// Y = A X for a block of columns, column j of Y being A applied to column j of X.
using BlockOperator = std::function<void(const Eigen::MatrixXd&, Eigen::MatrixXd&)>;
// A block operator that also gives dots(j) = X.col(j)'Y.col(j), formed while
// the output is in cache (sparing its caller a pass over both blocks), in an
// order that does not depend on the thread count.
using BlockOperatorWithDots = std::function<void(const Eigen::MatrixXd&, Eigen::MatrixXd&, Eigen::VectorXd&)>;

}  // namespace quennix
