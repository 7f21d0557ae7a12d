/*
 * Turns packed two-bit PLINK genotypes into float columns, one variant after another with n values
 * each, centred or dominance-coded and scaled by a marker weight. There are two routes. The
 * stepwise one runs decode_bed_block_raw_float, then compute_stats_and_standardize_float, then
 * scale_by_method, which needs the statistics of the step before. The additive one does all of
 * this in one call, straight from the bytes. Threads share out whole variants, so each writes its
 * own columns and entries, and a bad weight is flagged inside the loop and thrown after it.
 */
#include "genotype/bed_block.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/number_text.h"
#include "genotype/detail/omp_team.h"
#include "genotype/plink_lut.h"

namespace quennix {

namespace {

// Four individuals share a byte and each variant starts on a new one: 5 individuals take 2 bytes.
std::int64_t row_bytes(std::int64_t n) { return (n + 3) / 4; }

[[noreturn]] void throw_weight_overflow(double lambda) {
    throw std::runtime_error("Marker weights are not finite: --kin-lambda " + number_text(lambda) +
                             " is too large for these allele frequencies");
}

// A usable scale is finite and, for a variant that carries information, not zero
// (zero would silently drop the variant).
bool scale_ok(double s, bool informative) {
    // Tested as a float because the genotypes are multiplied in float: a scale of 1e-50 is
    // positive as a double but becomes zero here.
    const float f = static_cast<float>(s);
    return std::isfinite(f) && (!informative || f > 0.0f);
}

}  // namespace

void decode_bed_block_raw_float(const std::uint8_t* raw, std::int64_t b, std::int64_t n, float* block,
                                int max_threads) {
    const std::int64_t bpr = row_bytes(n);
#pragma omp parallel for schedule(static) num_threads(detail::omp_team_for(n * b, b, max_threads))
    for (std::int64_t k = 0; k < b; ++k) {
        const std::uint8_t* row = raw + k * bpr;
        float* col = block + k * n;
        for (std::int64_t i = 0; i < n; ++i) {
            // Individual 5 (counted from 0) sits in byte 1, two bits up: 5 >> 2 is 1 and 2 * (5 &
            // 3) is 2.
            const int code = (row[i >> 2] >> (2 * (i & 3))) & 3;
            col[i] = static_cast<float>(DECODE_TABLE[code]);
        }
    }
}

void compute_stats_and_standardize_float(float* block, std::int64_t n, std::int64_t b, OnlineStats* stats, int /*scheme*/,
                                         int kernel, int max_threads) {
#pragma omp parallel for schedule(static) num_threads(detail::omp_team_for(n * b, b, max_threads))
    for (std::int64_t k = 0; k < b; ++k) {
        float* x = block + k * n;
        std::int64_t c = 0, sum = 0;
        // Start values outside the genotype range 0 to 2, so the first call replaces both. Without
        // any call they still differ, which is why `informative` also asks for c > 0.
        float lo = 3.0f, hi = -1.0f;
        for (std::int64_t i = 0; i < n; ++i) {
            const float v = x[i];
            if (v == -1.0f) continue;
            ++c;
            sum += static_cast<std::int64_t>(v);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
        const float mean = c >= 1 ? static_cast<float>(sum) / static_cast<float>(c) : 0.0f;
        const float p = mean * 0.5f;
        double sq = 0.0;
        if (kernel == KERNEL_ADDITIVE) {
            const float two_p = 2.0f * p;
            for (std::int64_t i = 0; i < n; ++i) {
                // A missing call (-1) takes the mean, which centring turns into 0, so it adds
                // nothing to the variance.
                const float v = x[i] == -1.0f ? mean : x[i];
                const float y = v - two_p;
                x[i] = y;
                sq += static_cast<double>(y) * y;
            }
        } else {
            // Dominance codes depend on the allele frequency: p = 0.25 gives -0.125, 0.375 and
            // -1.125 for 0, 1 and 2 copies.
            const float q = 1.0f - p;
            const float code_hom0 = -2.0f * p * p;
            const float code_het = 2.0f * p * q;
            const float code_hom2 = -2.0f * q * q;
            for (std::int64_t i = 0; i < n; ++i) {
                const float v = x[i] == -1.0f ? mean : x[i];
                // The mean put in for a missing call is seldom a whole number, so it takes the
                // code of the nearest genotype: 0.4 counts as 0 copies, 1.2 as 1.
                const float y = v < 0.5f ? code_hom0 : (v < 1.5f ? code_het : code_hom2);
                x[i] = y;
                sq += static_cast<double>(y) * y;
            }
        }
        stats[k].mean = mean;
        // Root mean square of the coded values over all n, missing ones included; the small term
        // keeps it above zero for a constant column.
        stats[k].sd = std::sqrt(static_cast<float>(sq / static_cast<double>(n)) + 1e-8f);
        stats[k].count = static_cast<std::int32_t>(c);
        stats[k].informative = c > 0 && lo != hi;
    }
}

void scale_by_method(float* block, std::int64_t n, std::int64_t b, const OnlineStats* stats, int scheme, double lambda,
                     std::uint64_t M, int kernel, int max_threads) {
    const double lambda_f = static_cast<double>(static_cast<float>(lambda));
    const double m_f = static_cast<double>(static_cast<float>(M));
    // An exception may not leave an OpenMP region, so threads only raise this flag. When the throw
    // comes, other columns may already be scaled, and the block is not usable.
    bool bad = false;
#pragma omp parallel for schedule(static) reduction(|| : bad) num_threads(detail::omp_team_for(n * b, b, max_threads))
    for (std::int64_t k = 0; k < b; ++k) {
        const OnlineStats& st = stats[k];
        // A variant without information keeps the scale 0, which blanks its column below.
        double s = 0.0;
        if (st.informative) {
            const float sd2 = st.sd * st.sd;
            if (kernel == KERNEL_ADDITIVE) {
                const double w = std::pow(static_cast<double>(sd2), lambda_f);
                // With sd2 = 0.5, lambda = 1 and M = 100 this is sqrt(1 / 50), about 0.141; lambda
                // = 0 gives every informative variant the same 0.1.
                s = std::sqrt(1.0 / (w * m_f));
            } else if (scheme == 1) {
                // Vitezica: D = HH' / sum (2pq)^2; the denominator is applied at the end.
                s = 1.0;
            } else {
                const double w = std::pow(static_cast<double>(sd2 + 1e-8f), lambda_f);
                s = std::sqrt(1.0 / (m_f * w));
            }
        }
        if (!scale_ok(s, st.informative)) {
            bad = true;
            continue;
        }
        const float sf = static_cast<float>(s);
        float* x = block + k * n;
        for (std::int64_t i = 0; i < n; ++i) x[i] *= sf;
    }
    if (bad) throw_weight_overflow(lambda);
}

void decode_additive_centered_block_raw_lut_float(const std::uint8_t* raw, std::int64_t b, std::int64_t n, int scheme,
                                                  double lambda, std::uint64_t M, float* block, double& weight,
                                                  int max_threads) {
    const std::int64_t bpr = row_bytes(n);
    const std::int64_t full = n / 4;
    const int tail = static_cast<int>(n % 4);
    const double m_d = static_cast<double>(M);
    std::vector<double> variant_2pq(static_cast<std::size_t>(b), 0.0);
    bool bad = false;
#pragma omp parallel for schedule(static) reduction(|| : bad) num_threads(detail::omp_team_for(n * b, b, max_threads))
    for (std::int64_t k = 0; k < b; ++k) {
        const std::uint8_t* row = raw + k * bpr;
        std::int64_t c = 0, a = 0;
        for (std::int64_t j = 0; j < full; ++j) {
            c += PLINK_BYTE_NONMISS_LUT[row[j]];
            a += PLINK_BYTE_ALTSUM_LUT[row[j]];
        }
        // The last byte is read only up to n, so its padding bits never count as genotypes; when n
        // is a multiple of 4 it is not touched.
        for (int t = 0; t < tail; ++t) {
            const int d = PLINK_BYTE_GENO_LUT[row[full]][t];
            if (d >= 0) {
                ++c;
                a += d;
            }
        }
        // An allele sum of 0 or 2c means that all calls are the same homozygote.
        bool informative = c > 0 && a != 0 && a != 2 * c;
        if (informative && a == c) {
            // Allele sum equal to the count: either a real mix or every call heterozygous.
            std::int64_t het = 0;
            for (std::int64_t j = 0; j < full; ++j) het += PLINK_BYTE_HET_LUT[row[j]];
            for (int t = 0; t < tail; ++t) het += PLINK_BYTE_GENO_LUT[row[full]][t] == 1;
            // Calls 0 and 2 give a = c = 2 with no heterozygote and stay informative; calls 1 and
            // 1 give the same sums with het = 2 and do not.
            informative = het != c;
        }

        // Indexed by the two-bit .bed code. Code 1 is a missing call and keeps 0, the centred
        // mean; a variant without information keeps all four zeros, so its column is still
        // written.
        float table[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        if (informative) {
            const float p = static_cast<float>(static_cast<double>(a) * 0.5 / static_cast<double>(c));
            const float two_p = 2.0f * p;
            const float pq2 = (1.0f - p) * two_p;
            // With p = 0.25 the codes 0, 2 and 3 become 1.5, 0.5 and -0.5.
            table[0] = 2.0f - two_p;
            table[2] = 1.0f - two_p;
            table[3] = -two_p;
            if (scheme == 1) {
                // Scheme 1 leaves the column unscaled and passes 2pq on through `weight` instead.
                variant_2pq[static_cast<std::size_t>(k)] = static_cast<double>(pq2);
            } else {
                const double w = std::pow(static_cast<double>(pq2) + 1e-8, lambda);
                const double s = std::sqrt(1.0 / (m_d * w));
                if (!scale_ok(s, true)) {
                    bad = true;
                    continue;
                }
                const float sf = static_cast<float>(s);
                for (float& e : table) e *= sf;
            }
        }

        float* col = block + k * n;
        for (std::int64_t j = 0; j < full; ++j) {
            const unsigned byte = row[j];
            float* o = col + 4 * j;
            o[0] = table[byte & 3u];
            o[1] = table[(byte >> 2) & 3u];
            o[2] = table[(byte >> 4) & 3u];
            o[3] = table[byte >> 6];
        }
        for (int t = 0; t < tail; ++t) col[4 * full + t] = table[(row[full] >> (2 * t)) & 3u];
    }
    if (bad) throw_weight_overflow(lambda);
    double sum = 0.0;
    // Summed outside the parallel loop in variant order, because floating-point sums depend on
    // order and the result would otherwise vary with the team size.
    for (double v : variant_2pq) sum += v;
    // Added to, not set, so that blocks accumulate: the caller must give it a start value before
    // the first block.
    weight += sum;
}

double dominance_block_weight(const OnlineStats* stats, std::int64_t b) {
    double sum = 0.0;
    for (std::int64_t k = 0; k < b; ++k) {
        // Skipping matters for an all-heterozygous variant: its p of 0.5 would add 0.25 to the
        // denominator although scale_by_method has zeroed its column.
        if (!stats[k].informative) continue;
        const float p = stats[k].mean * 0.5f;
        const double pq2 = 2.0 * static_cast<double>(p) * (1.0 - static_cast<double>(p));
        sum += pq2 * pq2;
    }
    return sum;
}

}  // namespace quennix
