#pragma once
// Residual classes of the random-regression test-day model: days-in-milk cut
// points given on the command line. Class c holds t_(c-1) < DIM <= t_c, so a DIM
// on a break belongs to the lower class.
#include <Eigen/Dense>

#include <string>
#include <vector>

namespace quennix {

struct DenseTestDayRRData;

// Splits the text at commas, drops empty pieces and reads each piece as a real
// (leading blanks skipped, trailing text ignored), in the order given; neither
// sorts nor checks. A piece without a leading number throws
// std::invalid_argument("stod"); a number beyond double range std::out_of_range.
std::vector<double> parse_rr_residual_breaks_spec(const std::string& text);

// "homogeneous" without breaks, else the breaks as result numbers joined by ",".
std::string format_rr_residual_breaks(const std::vector<double>& breaks);

// The class of a raw DIM: the first c with dim <= breaks[c], else the last class.
int assign_rr_residual_class(double dim, const std::vector<double>& breaks);

// "Class_1 [<= 60]", "Class_2 [60, 200]", "Class_3 [> 200]" from the data set's
// class bounds; a class index beyond the count gives the bare "Class_<c+1>".
std::string format_rr_residual_class_label(const DenseTestDayRRData& data, int c);

// The variance of each record's class (0 for a class outside the vector).
Eigen::VectorXd expand_rr_residual_variance_to_rows(const DenseTestDayRRData& data,
                                                    const Eigen::Ref<const Eigen::VectorXd>& class_variances);

}  // namespace quennix
