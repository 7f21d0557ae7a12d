#pragma once
// Small PLINK file sets for the QC tests, built from a dosage table (copies of the
// first .bim allele, -1 missing), with chromosome labels and positions per variant.
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "genotype/plink_fixture.h"
#include "genotype/qc_input.h"

namespace quennix {

namespace qcfix {

struct Variant {
    std::string chrom, id;
    std::int64_t bp;
};

struct Genotypes {
    int n = 0;                    // samples
    std::vector<Variant> variants;
    std::vector<std::vector<int>> dosage;  // [variant][sample]
    int at(int v, int s) const { return dosage[v][s]; }
};

inline std::string sample_id(int s) { return "id" + std::to_string(s); }

// The genotypes of the listed samples (rows) and variants (columns).
inline testutil::GenoMatrix submatrix(const Genotypes& g, const std::vector<int>& samples,
                                      const std::vector<int>& variants) {
    testutil::GenoMatrix out(static_cast<Eigen::Index>(samples.size()), static_cast<Eigen::Index>(variants.size()));
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (std::size_t v = 0; v < variants.size(); ++v) out(i, v) = g.at(variants[v], samples[i]);
    return out;
}

inline std::vector<int> sequence(int n) {
    std::vector<int> seq(n);
    for (int k = 0; k < n; ++k) seq[k] = k;
    return seq;
}

// The .bed image of the listed samples and variants, as a string.
inline std::string bed_image(const Genotypes& g, const std::vector<int>& samples, const std::vector<int>& variants) {
    const auto bytes = testutil::bed_bytes(submatrix(g, samples, variants));
    return std::string(bytes.begin(), bytes.end());
}

// Writes prefix.bed/.bim/.fam; padding slots get `padding` (a 2-bit code).
inline void write_plink(const std::string& prefix, const Genotypes& g, int padding = 0) {
    std::ofstream fam(prefix + ".fam");
    for (int s = 0; s < g.n; ++s) fam << "fam" << s << " " << sample_id(s) << " 0 0 " << (1 + s % 2) << " -9\n";
    std::ofstream bim(prefix + ".bim");
    for (const auto& v : g.variants) bim << v.chrom << "\t" << v.id << "\t0\t" << v.bp << "\tA\tG\n";
    std::string bed = bed_image(g, sequence(g.n), sequence(static_cast<int>(g.variants.size())));
    const std::size_t width = static_cast<std::size_t>(g.n + 3) / 4;
    if (g.n % 4)
        for (std::size_t v = 0; v < g.variants.size(); ++v)
            for (int slot = g.n % 4; slot < 4; ++slot) bed[3 + v * width + width - 1] |= static_cast<char>(padding << (2 * slot));
    std::ofstream(prefix + ".bed", std::ios::binary) << bed;
}

// The message of the exception f throws, or "" when it throws none.
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Reproducible uniform numbers from raw generator bits.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : gen_(seed) {}
    double uniform() { return static_cast<double>(gen_() >> 11) * (1.0 / 9007199254740992.0); }
    int below(int k) { return static_cast<int>(uniform() * k); }

private:
    std::mt19937_64 gen_;
};

// Random genotypes with missing calls: per variant an allele frequency, a missing
// rate, and (for `hwe_break` of the variants) a deficit of heterozygotes.
inline Genotypes random_genotypes(int n, int m, std::uint64_t seed, double missing = 0.05, double hwe_break = 0.2,
                                  int n_chrom = 3) {
    Rng rng(seed);
    Genotypes g;
    g.n = n;
    for (int v = 0; v < m; ++v) {
        // Chromosomes in contiguous blocks, as PLINK files have them.
        g.variants.push_back({std::to_string(1 + (v * n_chrom) / m), "rs" + std::to_string(v), 1000 + 500 * v});
        const double p = 0.02 + 0.96 * rng.uniform();
        const double miss = v % 7 == 0 ? 0.3 * rng.uniform() : missing * rng.uniform();
        const bool inbred = rng.uniform() < hwe_break;
        std::vector<int> row(n);
        for (int s = 0; s < n; ++s) {
            if (rng.uniform() < miss) {
                row[s] = -1;
            } else if (inbred) {
                row[s] = rng.uniform() < p ? 2 : 0;
            } else {
                row[s] = (rng.uniform() < p) + (rng.uniform() < p);
            }
        }
        g.dosage.push_back(row);
    }
    return g;
}

}  // namespace qcfix

}  // namespace quennix
