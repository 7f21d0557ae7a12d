#pragma once
// The animal-level files of a random-regression test-day prediction, whichever
// engine made it: ".rrcoef" (Legendre coefficients), ".rrcurve" (curves at the
// eleven DIM points) and ".rr305" (305-day values), each with SE and PEV (and
// the coefficients' reliabilities) when a usable reliability pack is given.
//
// The files go into the caller's output set, so a file that cannot be opened
// or written is an error naming its path and nothing is kept of a failed set.
// Each writer returns the lines to log once the set is committed; warnings
// go to `log` at once. A coefficient that is not finite throws
// NumericalFailure before the file is opened; more IDs than prediction rows,
// or genetic and PE matrices of different shapes, throw std::invalid_argument.
#include <Eigen/Dense>

#include <ostream>
#include <string>
#include <vector>

#include "testday/rr_prediction.h"
#include "testday/rr_reliability.h"
#include "testday/test_day_data.h"

namespace quennix {

class OutputSet;

// The one rule by which the three writers take a reliability pack: given, ok,
// n_ids and n_coef the shape of the coefficients, the four matrices that
// shape, and the three block vectors n_ids * n_coef^2 values each.
bool test_day_rr_reliability_usable(const TestDayRRReliabilityStats* stats, const TestDayRRPrediction& pred);

std::string write_test_day_rr_coefficients(const TestDayRRPrediction& pred, const std::vector<std::string>& ids,
                                           const std::string& prefix, std::ostream& log,
                                           const TestDayRRReliabilityStats* stats, OutputSet& files);

// Rows point by point (outer), animal by animal (inner); the residual
// variance, h2, pe2 and repeatability of the point on every row.
std::string write_test_day_rr_curves(const TestDayRRPrediction& pred, const DenseTestDayRRData& data,
                                     const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                     const Eigen::VectorXd& resid_var, const std::vector<std::string>& ids,
                                     const std::string& prefix, std::ostream& log,
                                     const TestDayRRReliabilityStats* stats, OutputSet& files);

// Six "#" lines with the population 305-day variances and ratios, a header
// and one row per ID with its genetic, PE and total 305-day values.
std::string write_test_day_rr_305(const TestDayRRPrediction& pred, const DenseTestDayRRData& data,
                                  const Eigen::MatrixXd& Ka, const Eigen::MatrixXd& Kpe,
                                  const Eigen::VectorXd& resid_var, const std::vector<std::string>& ids,
                                  const std::string& prefix, std::ostream& log, const TestDayRRReliabilityStats* stats,
                                  OutputSet& files);

}  // namespace quennix
