#include "pedigree/genotyped_relationships.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "numerics/lower_tiles.h"
#include "pedigree/inbreeding.h"

namespace quennix {

namespace {

// Bytes of column block each thread may hold over the cut pedigree.
constexpr std::int64_t BLOCK_BYTES = std::int64_t{256} << 20;

}  // namespace

Eigen::MatrixXd relationships_among(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                                    const std::vector<std::int64_t>& targets, bool inbreeding) {
    const auto n = static_cast<std::int64_t>(sire.size());
    const auto m = static_cast<std::int64_t>(targets.size());
    if (static_cast<std::int64_t>(dam.size()) != n)
        throw std::invalid_argument("relationships_among: parent lists of different lengths");

    // The targets and their ancestors; nobody else affects A among the targets.
    std::vector<char> kept(static_cast<std::size_t>(n), 0);
    for (const std::int64_t t : targets) {
        if (t < 0 || t >= n) throw std::invalid_argument("relationships_among: target outside the pedigree");
        if (kept[static_cast<std::size_t>(t)]) throw std::invalid_argument("relationships_among: repeated target");
        kept[static_cast<std::size_t>(t)] = 1;
    }
    for (std::int64_t i = n - 1; i >= 0; --i) {
        for (const std::int32_t p : {sire[i], dam[i]}) {
            if (p >= i) throw std::invalid_argument("relationships_among: a parent follows its offspring");
            if (p >= 0 && kept[i]) kept[static_cast<std::size_t>(p)] = 1;
        }
    }
    std::vector<std::int32_t> cut_position(static_cast<std::size_t>(n), -1), cut_sire, cut_dam;
    for (std::int64_t i = 0; i < n; ++i) {
        if (!kept[i]) continue;
        cut_position[i] = static_cast<std::int32_t>(cut_sire.size());
        cut_sire.push_back(sire[i] < 0 ? -1 : cut_position[static_cast<std::size_t>(sire[i])]);
        cut_dam.push_back(dam[i] < 0 ? -1 : cut_position[static_cast<std::size_t>(dam[i])]);
    }
    const auto np = static_cast<std::int64_t>(cut_sire.size());
    const std::vector<double> D = mendelian_variances(
        cut_sire, cut_dam,
        inbreeding ? inbreeding_coefficients(cut_sire, cut_dam) : std::vector<double>(static_cast<std::size_t>(np), 0.0));

    // Columns in pedigree order, so a block's upward pass starts at its youngest.
    std::vector<std::int64_t> row(static_cast<std::size_t>(m)), by_position(static_cast<std::size_t>(m));
    for (std::int64_t k = 0; k < m; ++k) row[k] = cut_position[static_cast<std::size_t>(targets[k])];
    std::iota(by_position.begin(), by_position.end(), std::int64_t{0});
    std::sort(by_position.begin(), by_position.end(), [&row](std::int64_t a, std::int64_t b) { return row[a] < row[b]; });

    const std::int64_t width =
        np == 0 ? 8 : std::clamp<std::int64_t>(BLOCK_BYTES / (8 * np) / 8 * 8, std::int64_t{8}, std::int64_t{64});
    const std::int64_t blocks = (m + width - 1) / width;
    Eigen::MatrixXd A22(m, m);

#pragma omp parallel if (blocks > 1)
    {
        // Row i of the block, the `width` columns side by side, at X[i * width].
        std::vector<double> X;
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t b = 0; b < blocks; ++b) {
            const std::int64_t first = b * width, count = std::min(width, m - first);
            X.assign(static_cast<std::size_t>(np * width), 0.0);
            std::int64_t youngest = 0;
            for (std::int64_t k = 0; k < count; ++k) {
                const std::int64_t r = row[by_position[first + k]];
                X[static_cast<std::size_t>(r * width + k)] = 1.0;
                youngest = std::max(youngest, r);
            }
            // Up: y = T' e, offspring before parents; then y = D y.
            for (std::int64_t i = youngest; i >= 0; --i) {
                double* xi = X.data() + i * width;
                for (const std::int32_t p : {cut_sire[i], cut_dam[i]}) {
                    if (p < 0) continue;
                    double* xp = X.data() + static_cast<std::int64_t>(p) * width;
                    for (std::int64_t k = 0; k < width; ++k) xp[k] += 0.5 * xi[k];
                }
                const double d = D[static_cast<std::size_t>(i)];
                for (std::int64_t k = 0; k < width; ++k) xi[k] *= d;
            }
            // Down: z = T y, parents before offspring.
            for (std::int64_t i = 0; i < np; ++i) {
                double* xi = X.data() + i * width;
                for (const std::int32_t p : {cut_sire[i], cut_dam[i]}) {
                    if (p < 0) continue;
                    const double* xp = X.data() + static_cast<std::int64_t>(p) * width;
                    for (std::int64_t k = 0; k < width; ++k) xi[k] += 0.5 * xp[k];
                }
            }
            // Row by row: each target's `count` values lie side by side in X.
            for (std::int64_t r = 0; r < m; ++r) {
                const double* xr = X.data() + row[r] * width;
                for (std::int64_t k = 0; k < count; ++k) A22(r, by_position[first + k]) = xr[k];
            }
        }
    }
    // A(i, j) came from column j and A(j, i) from column i, summed in other orders.
    for_lower_pairs_in_tiles(m, [&A22](std::int64_t i, std::int64_t j) {
        if (i != j) A22(i, j) = A22(j, i) = 0.5 * (A22(i, j) + A22(j, i));
    });
    return A22;
}

}  // namespace quennix
