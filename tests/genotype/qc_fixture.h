#pragma once
// Small PLINK file sets for the QC tests, built from a dosage table (copies of the
// first .bim allele, -1 missing) and encoded here from the published code meaning.
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "genotype/qc_input.h"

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

inline int code_of(int dosage) {
    switch (dosage) {
        case 2: return 0;
        case 1: return 2;
        case 0: return 3;
        default: return 1;
    }
}

inline std::string sample_id(int s) { return "id" + std::to_string(s); }

// Writes prefix.bed/.bim/.fam; padding slots get `padding` (a 2-bit code).
inline void write_plink(const std::string& prefix, const Genotypes& g, int padding = 0) {
    std::ofstream fam(prefix + ".fam");
    for (int s = 0; s < g.n; ++s) fam << "fam" << s << " " << sample_id(s) << " 0 0 " << (1 + s % 2) << " -9\n";
    std::ofstream bim(prefix + ".bim");
    for (const auto& v : g.variants) bim << v.chrom << "\t" << v.id << "\t0\t" << v.bp << "\tA\tG\n";
    std::ofstream bed(prefix + ".bed", std::ios::binary);
    const char header[3] = {0x6C, 0x1B, 0x01};
    bed.write(header, 3);
    const int width = (g.n + 3) / 4;
    for (std::size_t v = 0; v < g.variants.size(); ++v) {
        std::vector<unsigned char> row(width, 0);
        for (int slot = 0; slot < width * 4; ++slot) {
            const int code = slot < g.n ? code_of(g.at(static_cast<int>(v), slot)) : padding;
            row[slot / 4] |= static_cast<unsigned char>(code << (2 * (slot % 4)));
        }
        bed.write(reinterpret_cast<const char*>(row.data()), width);
    }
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
        g.variants.push_back({std::to_string(1 + v % n_chrom), "rs" + std::to_string(v), 1000 + 500 * (v / n_chrom)});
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
