/*
 * Loads several kinship matrices for one sample list, in double or single precision, through one
 * template whose precision-dependent parts sit in Precision. Each file is read, checked against
 * the sample count, tested for symmetry and averaged with its transpose when the test fails, then
 * moved into the result in path order. The test and the averaging both walk the lower triangle in
 * parallel tiles. A separate helper derives a component name from a path by string work alone,
 * without opening the file.
 */
#include "genotype/kinship_multi.h"

#include <algorithm>
#include <stdexcept>

#include "genotype/detail/lower_tiles.h"
#include "genotype/kinship_read.h"

namespace quennix {

namespace {

using Index = Eigen::Index;

// Left undefined on purpose of use: load_kinships compiles only for the scalars specialised below.
template <typename Scalar>
struct Precision;
template <>
struct Precision<double> {
    // Bounds a ratio of squared norms, so 1e-12 admits an asymmetry of about 1e-6 of the matrix
    // norm; the float value 1e-10f admits about 1e-5.
    static constexpr double tolerance = 1e-12;
    static constexpr const char* loading = " kinship matrices...\n";
    static constexpr const char* symmetrizing = " is not symmetric, symmetrizing...";
    static constexpr const char* loaded = " matrix\n";
    static KinshipWithIds read(std::ostream& notes, const std::string& path, const std::vector<std::string>& ids) {
        return read_kinship_auto(notes, path, ids, true);
    }
};
template <>
struct Precision<float> {
    static constexpr float tolerance = 1e-10f;
    static constexpr const char* loading = " kinship matrices as float32...\n";
    static constexpr const char* symmetrizing = " is not symmetric, symmetrizing in float32...";
    static constexpr const char* loaded = " matrix [float32]\n";
    static KinshipWithIdsF read(std::ostream& notes, const std::string& path, const std::vector<std::string>& ids) {
        return read_kinship_auto_float(notes, path, ids);
    }
};

// ||K - K'||^2 <= t * ||K||^2, pairing K(i,j) with K(j,i) tile by tile. Differences are
// taken in the matrix's own precision; the sums are accumulated in double.
template <typename Scalar>
bool is_symmetric(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K) {
    const Index n = K.rows();
    double diagonal = 0.0;
    for (Index i = 0; i < n; ++i) diagonal += static_cast<double>(K(i, i)) * static_cast<double>(K(i, i));
    // The tile walk can return only one sum, so this second one is shared between threads and
    // updated atomically, once per tile rather than once per element.
    double off_squares = 0.0;
    const double diff = detail::sum_over_lower_tiles(n, [&K, &off_squares](Index i0, Index i1, Index j0, Index j1) {
        double d = 0.0, s = 0.0;
        for (Index j = j0; j < j1; ++j)
            for (Index i = std::max(i0, j + 1); i < i1; ++i) {
                const double lower = K(i, j), upper = K(j, i);
                const double delta = static_cast<double>(static_cast<Scalar>(K(i, j) - K(j, i)));
                // Doubled because the full matrix K - K' holds each difference twice, at (i,j) and
                // at (j,i).
                d += 2.0 * delta * delta;
                s += lower * lower + upper * upper;
            }
#pragma omp atomic
        off_squares += s;
        return d;
    });
    const double squares = diagonal + off_squares;
    // For rows (1, 0.5) and (0.5001, 1), diff is 2e-8 and squares about 2.5, so the test fails in
    // both precisions. Using <= rather than < lets an all-zero matrix pass.
    return diff <= static_cast<double>(Precision<Scalar>::tolerance) * squares;
}

// Works in place: the mean is computed before either entry is overwritten, and a pair belongs to
// one tile only, so threads never meet. Both entries get the same value, which makes the result
// exactly symmetric.
template <typename Scalar>
void symmetrize(Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K) {
    detail::sum_over_lower_tiles(K.rows(), [&K](Index i0, Index i1, Index j0, Index j1) {
        for (Index j = j0; j < j1; ++j)
            for (Index i = std::max(i0, j + 1); i < i1; ++i) {
                const Scalar mean = (K(i, j) + K(j, i)) / Scalar(2);
                K(i, j) = mean;
                K(j, i) = mean;
            }
        // The tile walk needs a number to add up; the total is ignored here.
        return 0.0;
    });
}

template <typename Scalar>
std::vector<Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>> load_kinships(
    const std::vector<std::string>& paths, const std::vector<std::string>& sample_ids, Logger& logger) {
    using P = Precision<Scalar>;
    const Index S = static_cast<Index>(sample_ids.size());
    logger << "\n👉 Loading " << paths.size() << P::loading;
    std::vector<Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>> kinships;
    kinships.reserve(paths.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
        const std::string& path = paths[k];
        logger << "   Component " << (k + 1) << ": " << path << "\n";
        auto read = P::read(logger.console.err, path, sample_ids);
        auto& K = read.first;
        // The text reader leaves out IDs it cannot find and returns a smaller matrix; this check
        // turns that into an error, so the returned matrices all have S rows and columns.
        if (K.rows() != S || K.cols() != S)
            throw std::runtime_error("Kinship matrix " + path + " dimension mismatch with sample IDs");
        if (K.size() > 0 && !is_symmetric(K)) {
            logger << "   ⚠️  Warning: Kinship " << (k + 1) << P::symmetrizing << "\n";
            symmetrize(K);
        }
        logger << "   ✓ Loaded " << K.rows() << " × " << K.cols() << P::loaded;
        // Moving avoids a second dense copy. K refers into `read`, so the log line above must take
        // its dimensions before the move.
        kinships.push_back(std::move(K));
    }
    return kinships;
}

}  // namespace

std::vector<Eigen::MatrixXd> readMultipleKinships(const std::vector<std::string>& paths,
                                                  const std::vector<std::string>& sample_ids, Logger& logger) {
    return load_kinships<double>(paths, sample_ids, logger);
}

std::vector<Eigen::MatrixXf> readMultipleKinshipsFloat(const std::vector<std::string>& paths,
                                                       const std::vector<std::string>& sample_ids, Logger& logger) {
    return load_kinships<float>(paths, sample_ids, logger);
}

std::string default_component_name_from_kinship_path(const std::string& path) {
    std::string name = path;
    const std::size_t sep = name.find_last_of("/\\");
    if (sep != std::string::npos) name = name.substr(sep + 1);
    // The longest suffix comes first and only one is removed: "dir/my add.kinship.txt" becomes "my
    // add", then "my_add" below, whereas trying ".txt" first would leave "my add.kinship".
    for (const std::string suffix : {".kinship.txt", ".bin", ".txt"}) {
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            name.resize(name.size() - suffix.size());
            break;
        }
    }
    // Reached for a path that ends in a separator or whose file name is just a suffix, such as
    // ".bin".
    if (name.empty()) return "G";
    for (char& c : name)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') c = '_';
    return name;
}

}  // namespace quennix
