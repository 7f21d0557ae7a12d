#pragma once
// The simulated herd of the test-day benchmarks: a pedigree kinship of cows
// and their sires and dams, and a test-day file of five records per cow
// (DIM 5..304, HTD groups of about 50 records, one covariate).
#include <Eigen/Dense>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "numerics/random_draws.h"

namespace quennix {

namespace bench_herd {

// A of a pedigree whose first tenth are unrelated sires; every later animal has
// a sire among them and, four times in five, a dam among the earlier animals
// (tabular method, parents before offspring).
inline Eigen::MatrixXd pedigree_kinship(int N, std::mt19937_64& gen) {
    const int sires = std::max(1, N / 10);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(N, N);
    for (int i = 0; i < N; ++i) {
        int s = -1, d = -1;
        if (i >= sires) {
            s = static_cast<int>(gen() % static_cast<std::uint64_t>(sires));
            if (gen() % 5 != 0) d = sires + static_cast<int>(gen() % static_cast<std::uint64_t>(i - sires + 1));
            if (d == i) d = -1;
        }
        for (int j = 0; j < i; ++j) {
            const double a = 0.5 * ((s >= 0 ? A(j, s) : 0.0) + (d >= 0 ? A(j, d) : 0.0));
            A(i, j) = A(j, i) = a;
        }
        A(i, i) = 1.0 + (s >= 0 && d >= 0 ? 0.5 * A(s, d) : 0.0);
    }
    return A;
}

// Five records for each of the last `cows` IDs: ID, yield, DIM, HTD, age.
inline void write_test_day_file(const std::string& path, const std::vector<std::string>& ids, int cows,
                                std::mt19937_64& gen) {
    PolarNormal normal;
    std::ofstream out(path);
    out << "ID\tyield\tDIM\tHTD\tage\n";
    const int n = 5 * cows, N = static_cast<int>(ids.size());
    const int htd_levels = std::max(1, n / 50);
    for (int c = 0; c < cows; ++c) {
        const int animal = N - cows + c;
        const double cow_effect = 3.0 * normal.draw(gen);
        for (int t = 0; t < 5; ++t) {
            const int dim = 5 + 60 * t + static_cast<int>(gen() % 60);
            const int htd = static_cast<int>(gen() % static_cast<std::uint64_t>(htd_levels));
            const double y = 30.0 - 0.03 * dim + cow_effect + 0.5 * (htd % 7) + 4.0 * normal.draw(gen);
            out << ids[static_cast<std::size_t>(animal)] << '\t' << y << '\t' << dim << "\tH" << htd << '\t'
                << 2.0 + normal.draw(gen) << '\n';
        }
    }
}

}  // namespace bench_herd

}  // namespace quennix
