#pragma once
// Small PLINK file sets written from a genotype matrix, and a seeded generator of
// such matrices, for the genotype and kinship tests.
#include <Eigen/Dense>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace quennix {

namespace testutil {

// Genotypes are n x m: copies of the first .bim allele (0, 1, 2) or -1 for missing.
using GenoMatrix = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic>;

inline std::vector<std::uint8_t> bed_bytes(const GenoMatrix& g) {
    const std::int64_t n = g.rows(), m = g.cols(), bpr = (n + 3) / 4;
    std::vector<std::uint8_t> bytes = {0x6C, 0x1B, 0x01};
    bytes.resize(3 + static_cast<std::size_t>(m * bpr), 0);
    for (std::int64_t v = 0; v < m; ++v) {
        for (std::int64_t i = 0; i < n; ++i) {
            const int d = g(i, v);
            // The SNP-major codes: 00 two copies, 10 one, 11 none, 01 missing.
            const int code = d == 2 ? 0 : d == 1 ? 2 : d == 0 ? 3 : 1;
            bytes[3 + static_cast<std::size_t>(v * bpr + i / 4)] |= static_cast<std::uint8_t>(code << (2 * (i % 4)));
        }
    }
    return bytes;
}

inline std::string sample_id(std::int64_t i) { return "ind" + std::to_string(i + 1); }

inline void write_plink_set(const std::string& prefix, const GenoMatrix& g) {
    const auto bytes = bed_bytes(g);
    std::ofstream bed(prefix + ".bed", std::ios::binary);
    bed.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::ofstream bim(prefix + ".bim");
    for (std::int64_t v = 0; v < g.cols(); ++v) bim << "1\tsnp" << v + 1 << "\t0\t" << (v + 1) * 1000 << "\tA\tC\n";
    std::ofstream fam(prefix + ".fam");
    for (std::int64_t i = 0; i < g.rows(); ++i) fam << "fam" << i + 1 << " " << sample_id(i) << " 0 0 0 -9\n";
    if (!bed || !bim || !fam) throw std::runtime_error("cannot write PLINK fixture " + prefix);
}

// Hardy-Weinberg genotypes at random frequencies with a share of missing calls.
inline GenoMatrix random_genotypes(std::int64_t n, std::int64_t m, double missing_rate, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    auto uniform = [&rng]() { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
    GenoMatrix g(n, m);
    for (std::int64_t v = 0; v < m; ++v) {
        const double p = 0.05 + 0.9 * uniform();
        for (std::int64_t i = 0; i < n; ++i) {
            g(i, v) = (uniform() < p) + (uniform() < p);
            if (uniform() < missing_rate) g(i, v) = -1;
        }
    }
    return g;
}

// random_genotypes with the variants that carry no information placed among them:
// all missing, all 0, all 2, all heterozygous, a single call, all missing but one.
inline GenoMatrix genotypes_with_degenerate_variants(std::int64_t n, std::int64_t m, std::uint64_t seed) {
    GenoMatrix g = random_genotypes(n, m, 0.08, seed);
    g.col(3).setConstant(-1);
    g.col(10).setConstant(0);
    g.col(17).setConstant(2);
    g.col(25).setConstant(1);
    g.col(31).setConstant(-1);
    g(5, 31) = 2;
    g.col(40).setConstant(0);
    g(2, 40) = -1;
    g(7, 40) = 1;  // one heterozygote among homozygotes: informative
    return g;
}

}  // namespace testutil

}  // namespace quennix
