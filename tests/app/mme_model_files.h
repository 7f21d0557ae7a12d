#pragma once
// What the end-to-end tests of the sparse models with a second random effect
// share: the inverse a pedigree run wrote, inverted densely for the dense run
// of the same model, and the numbers of a result file.
#include <Eigen/Dense>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "genotype/kinship_files.h"
#include "pedigree/sparse_inverse_files.h"
#include "test_util.h"

namespace quennix {
namespace testmmefiles {

// Writes inv(Ainv) of inverse_prefix as the binary kinship kinship_prefix (in
// the inverse's ID order); returns 0.5 log|A|.
inline double write_dense_inverse_of(const std::string& inverse_prefix, const std::string& kinship_prefix) {
    std::ostringstream sink;
    const SparseMatrixWithIDs inverse = readSparseAinvBin(inverse_prefix, sink);
    const Eigen::MatrixXd A = Eigen::MatrixXd(inverse.matrix).inverse();
    WriteGRMBin(kinship_prefix, A.cast<float>(), inverse.ids, sink);
    return 0.5 * std::log(A.determinant());
}

// Variance rows and the log-likelihood of a result file.
struct Result {
    std::map<std::string, double> variance;
    double logL = NAN;
};
inline Result result_of(const std::string& path) {
    Result r;
    for (const std::string& line : testutil::read_lines(path)) {
        std::istringstream in(line);
        std::string name;
        double value;
        if (line.rfind("Log-Likelihood: ", 0) == 0) r.logL = std::atof(line.c_str() + 16);
        if (in >> name >> value) r.variance.emplace(name, value);
    }
    return r;
}

inline bool contains_text(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace testmmefiles
}  // namespace quennix
