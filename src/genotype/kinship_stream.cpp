/*
 * Builds an n x n single-precision relationship matrix from a PLINK .bed file while holding one
 * block of raw genotypes at a time. Each block is read whole, then decoded, centred and weighted
 * panel by panel in a reused float buffer, and each panel is added to the running matrix K by a
 * rank-k update. After the last block K is checked for any signal, scaled, optionally
 * cosine-normalised and tested for non-finite entries, in that order. The scaling and the final
 * test work on the lower triangle, diagonal included, so that is the half of the result to rely
 * on.
 */
#include "genotype/kinship_stream.h"


#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "genotype/bed_block.h"
#include "genotype/detail/omp_team.h"
#include "genotype/plink_lut.h"
#include "genotype/qc_input.h"
#include "numerics/tiled_rank_update.h"
#include "core/number_text.h"

namespace quennix {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

const char* additive_base_label(int base) {
    switch (base) {
        case 0: return "VanRaden additive GRM";
        case 1: return "Allele-frequency weighted additive GRM";
        case 2: return "Empirical-variance weighted additive GRM";
        default: return "Unknown additive kinship method";
    }
}

// Codes 30 to 32 are the base methods 0 to 2 followed by cosine normalisation at the end.
bool is_cosine_method(int kin_method) { return kin_method == 30 || kin_method == 31 || kin_method == 32; }

// Maps a method code to the scheme number that selects the marker weights. Additive codes count
// from 0, so 1 and 31 both give scheme 2; dominance codes already are scheme numbers, and only the
// cosine codes are shifted, so 31 gives 31 - 29 = 2.
int scheme_of(int kin_method, int kernel) {
    if (kernel == KERNEL_DOMINANCE) return is_cosine_method(kin_method) ? kin_method - 29 : kin_method;
    switch (kin_method) {
        case 0: case 30: return 1;
        case 1: case 31: return 2;
        case 2: case 32: return 3;
        default: return kin_method;
    }
}

// The additive label shows the base counted from 0 and the dominance label shows the scheme
// counted from 1, as the two kernels number their methods: code 30 reads "base=0" for additive and
// "base=1" for dominance.
std::string method_label(int kin_method, int scheme, int kernel) {
    if (kernel == KERNEL_ADDITIVE) {
        if (is_cosine_method(kin_method)) {
            const int base = kin_method - 30;
            return std::string("Cosine-normalized ") + additive_base_label(base) + "; base=" + std::to_string(base);
        }
        return additive_base_label(kin_method);
    }
    std::string label;
    switch (scheme) {
        case 1: label = "Vitezica dominance GRM"; break;
        case 2: label = "Allele-frequency weighted dominance GRM"; break;
        case 3: label = "Empirical-variance weighted dominance GRM"; break;
        default: label = "Unknown dominance kinship method"; break;
    }
    if (is_cosine_method(kin_method)) label += "; cosine-normalized, base=" + std::to_string(scheme);
    return label;
}

// Opens the .bed file once the shared checks (regular file, magic bytes, a size
// that matches the .bim and .fam counts) have passed, before anything is
// allocated or computed.
std::ifstream open_checked_bed(const std::string& bed_path, std::uint64_t n, std::uint64_t m,
                               std::uint64_t& file_size) {
    file_size = check_plink_bed_file(bed_path, n, m);
    std::ifstream in(bed_path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("Cannot open BED file: " + bed_path);
    return in;
}

// Fills `buffer` with exactly `bytes` bytes from an absolute file offset or throws; the buffer
// must already be that large.
void read_block(std::ifstream& in, std::uint64_t offset, std::uint8_t* buffer, std::uint64_t bytes) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    std::uint64_t got = 0;
    while (got < bytes) {
        in.read(reinterpret_cast<char*>(buffer + got), static_cast<std::streamsize>(bytes - got));
        const std::streamsize r = in.gcount();
        if (r <= 0) throw std::runtime_error("Failed to read BED block");
        got += static_cast<std::uint64_t>(r);
        // A short read sets the end-of-file and fail bits, and a stream in that state reads
        // nothing more; clearing them lets the loop ask for the rest. A read that yields no bytes
        // ends the loop with the exception above.
        in.clear();
    }
}

// Multiplies the lower triangle (diagonal included) by `factor`.
void scale_lower(Eigen::MatrixXf& K, float factor) {
    const std::int64_t n = K.rows();
#pragma omp parallel for schedule(static) num_threads(detail::omp_team_for(n * n, n))
    for (std::int64_t i = 0; i < n; ++i) {
        // Eigen stores columns contiguously by default, so column i starts at i * n and its lower
        // part is the run from i to n - 1. Each thread writes its own columns only.
        float* col = K.data() + i * n;
        for (std::int64_t j = i; j < n; ++j) col[j] *= factor;
    }
}

void standardize_by_mean_diagonal(Eigen::MatrixXf& K) {
    const std::int64_t n = K.rows();
    double sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) sum += K(i, i);
    const float d = static_cast<float>(sum / static_cast<double>(n));
    // A mean diagonal at or below 1e-6 leaves the matrix unscaled, which avoids dividing by zero
    // or blowing up a negligible kernel.
    if (d > 1e-6f) scale_lower(K, 1.0f / d);
}

bool lower_is_finite(const Eigen::MatrixXf& K) {
    const std::int64_t n = K.rows();
    bool finite = true;
#pragma omp parallel for schedule(static) reduction(&& : finite) num_threads(detail::omp_team_for(n * n, n))
    for (std::int64_t i = 0; i < n; ++i) {
        const float* col = K.data() + i * n;
        for (std::int64_t j = i; j < n; ++j) finite = finite && std::isfinite(col[j]);
    }
    return finite;
}

// Variants decoded and accumulated per BLAS call. A block is read whole, but its
// float copy is built a panel at a time so that it stays a small share of the n x n
// kernel (at least 32 MiB, at most an eighth of the kernel); the rank-k update is
// just as fast at these widths.
std::int64_t panel_width(std::int64_t n, std::int64_t block) {
    // In double, because n * n * 4 is a byte count that grows quickly. The budget is divided by
    // the 4n bytes of one variant: n = 1000 gives 32 MiB / 4000 = 8388 variants, rounded down to
    // 8384, a multiple of 64; n = 100000 gives an eighth of the kernel, 12500 variants, rounded to
    // 12480. A block that fits is taken whole.
    const double kernel_bytes = static_cast<double>(n) * static_cast<double>(n) * 4.0;
    const double budget = std::max(kernel_bytes / 8.0, 32.0 * 1024.0 * 1024.0);
    auto width = static_cast<std::int64_t>(budget / (4.0 * static_cast<double>(n)));
    if (width >= block) return block;
    if (width >= 64) width -= width % 64;
    return std::max<std::int64_t>(width, 1);
}

}  // namespace

// Checks the arguments first, then the file, and only then allocates. `n` and `m` are the sample
// and variant counts, which the .bed size must match. Throws std::invalid_argument for bad
// arguments and std::runtime_error for data that give no usable matrix.
Eigen::MatrixXf compute_kinship_streaming(const std::string& bed_path, std::uint64_t n, std::uint64_t m,
                                          const StreamKinshipConfig& config, Logger& logger, int kin_method,
                                          double lambda, int kernel) {
    if (kernel != KERNEL_ADDITIVE && kernel != KERNEL_DOMINANCE) {
        throw std::invalid_argument("compute_kinship_streaming: kernel must be 1 (additive) or 2 (dominance)");
    }
    // Later steps divide by n, for the panel width and the mean diagonal, and the block count
    // divides by the block size, so neither may be zero.
    if (n == 0 || m == 0) throw std::invalid_argument("compute_kinship_streaming: no samples or no variants");
    if (config.block_size <= 0) throw std::invalid_argument("compute_kinship_streaming: block size must be positive");
    if (!std::isfinite(lambda)) throw std::invalid_argument("--kin-lambda must be a finite number");
    const int scheme = scheme_of(kin_method, kernel);
    if (kernel == KERNEL_ADDITIVE && (scheme < 1 || scheme > 3)) {
        throw std::invalid_argument("Unknown additive kinship method: " + std::to_string(kin_method));
    }
    // The work uses at least one thread, while the log line below shows the configured number as
    // given.
    const int threads = std::max(config.threads, 1);
    std::ostream& log = logger.stream;

    log << "=== Stream Kinship calculation ===\n";
    log << "Individual number: " << n << "\n";
    log << "Marker number: " << m << "\n";
    log << "Block size: " << config.block_size << "\n";
    log << "Threads: " << config.threads << "\n";
    log << "Method: " << kin_method << " (" << method_label(kin_method, scheme, kernel) << ")\n";
    if (scheme == 2 || scheme == 3) log << "Lambda: " << number_text(lambda) << "\n";

    const Clock::time_point t_start = Clock::now();

    // Four genotypes are packed in a byte and each variant starts on a new byte, so the count is
    // rounded up: 5 samples take 2 bytes.
    const std::uint64_t row_bytes = (n + 3) / 4;
    std::uint64_t file_size = 0;
    std::ifstream bed = open_checked_bed(bed_path, n, m, file_size);
    log << "BED size: " << number_text(static_cast<double>(file_size) * std::ldexp(1.0, -30))
        << " GiB; I/O backend: block-read\n";

    const auto block = static_cast<std::uint64_t>(config.block_size);
    log << "Block size forced by user: " << config.block_size << "\n";
    // Rounded up so that a shorter last block is counted: 1000 variants in blocks of 300 make 4
    // blocks, the last with 100.
    const std::uint64_t n_blocks = (m + block - 1) / block;
    log << "Start split blocks (" << n_blocks << " blocks)...\n";
    log << "Using block_size=" << block << "\n";

    const bool use_ssyrk =
        config.blas_accum == BLAS_ACCUM_SSYRK || (config.blas_accum == BLAS_ACCUM_AUTO && n > 4000);
    log << "BLAS accumulation: " << (use_ssyrk ? "ssyrk" : "sgemm")
        << (config.blas_accum == BLAS_ACCUM_AUTO ? " (auto)" : "") << "\n";

    const auto nn = static_cast<std::int64_t>(n);
    const std::int64_t max_block = static_cast<std::int64_t>(std::min<std::uint64_t>(block, m));
    // A configured width is capped at the largest block; zero or a negative value selects the
    // width from the memory budget.
    const std::int64_t panel =
        config.panel_width > 0 ? std::min<std::int64_t>(config.panel_width, max_block) : panel_width(nn, max_block);
    Eigen::MatrixXf K = Eigen::MatrixXf::Zero(nn, nn);
    // The buffers are sized for the largest panel and block, then reused; a shorter last one fills
    // only their front.
    std::vector<float> panel_matrix(static_cast<std::size_t>(panel * nn), 0.0f);
    std::vector<OnlineStats> stats(static_cast<std::size_t>(panel), OnlineStats{0.0f, 0.0f, 0, false});
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(max_block) * row_bytes);

    // Additive schemes 1 and 2 are decoded straight to centred values in one pass. The other cases
    // need per-variant statistics first, so they decode, standardise and scale in separate steps.
    const bool fused = kernel == KERNEL_ADDITIVE && (scheme == 1 || scheme == 2);
    if (fused) {
        log << "Using Fendro-style fast additive BED path: block LUT MAF + direct centered float decode\n";
        ensure_plink_byte_luts();
    }

    double total_weight = 0.0;
    double t_decode = 0.0, t_stats = 0.0, t_blas = 0.0;
    for (std::uint64_t bi = 0; bi < n_blocks; ++bi) {
        const std::uint64_t start = bi * block;
        const std::uint64_t end = std::min(m, start + block);
        const auto b = static_cast<std::int64_t>(end - start);
        if (bi % 20 == 0 || bi + 1 == n_blocks) {
            log << "Computing block " << (bi + 1) << "/" << n_blocks << " (SNP " << start << "-" << end << ")"
                << std::endl;
        }
        const Clock::time_point t_block = Clock::now();
        // Variant data follow the 3 magic bytes of the .bed file. With 2 bytes per variant, a
        // block starting at variant 300 begins at byte 3 + 600 = 603.
        read_block(bed, 3 + start * row_bytes, raw.data(), static_cast<std::uint64_t>(b) * row_bytes);
        t_decode += seconds_between(t_block, Clock::now());

        // Shared by all panels of the block, so the floor applied after the panel loop acts once
        // per block.
        double block_weight = 0.0;
        for (std::int64_t p0 = 0; p0 < b; p0 += panel) {
            const std::int64_t pb = std::min(panel, b - p0);
            const std::uint8_t* raw_panel = raw.data() + static_cast<std::uint64_t>(p0) * row_bytes;
            const Clock::time_point t0 = Clock::now();
            Clock::time_point t1;
            if (fused) {
                decode_additive_centered_block_raw_lut_float(raw_panel, pb, nn, scheme, lambda, m, panel_matrix.data(),
                                                             block_weight, threads);
                t1 = Clock::now();
            } else {
                decode_bed_block_raw_float(raw_panel, pb, nn, panel_matrix.data(), threads);
                t1 = Clock::now();
                // Must run before the two calls below, which read the statistics it leaves in
                // `stats`.
                compute_stats_and_standardize_float(panel_matrix.data(), nn, pb, stats.data(), scheme, kernel, threads);
                if (kernel == KERNEL_DOMINANCE && scheme == 1) block_weight += dominance_block_weight(stats.data(), pb);
                if (kernel == KERNEL_DOMINANCE || scheme == 3) {
                    scale_by_method(panel_matrix.data(), nn, pb, stats.data(), scheme, lambda, m, kernel, threads);
                }
            }
            const Clock::time_point t2 = Clock::now();
            // Outside any parallel region: fixed tiles on the OpenMP threads when the
            // BLAS runs on one thread (the same sums for any thread count), else one
            // call on the BLAS threads.
            const Clock::time_point t3 = Clock::now();
            // Adds this panel's products to K, so it has to finish before the next panel
            // overwrites the buffer.
            tiled_rank_update_lower(K.data(), panel_matrix.data(), nn, pb, !use_ssyrk, threads, config.blas_threads);
            const Clock::time_point t4 = Clock::now();
            // The decode time also includes the file read above. On the fused path t1 is taken
            // after the combined step, so centring counts as decoding and the stats time stays
            // near zero.
            t_decode += seconds_between(t0, t1);
            t_stats += seconds_between(t1, t2);
            t_blas += seconds_between(t3, t4);
        }
        // Only scheme 1 divides by a total weight. The floor of 1e-10 keeps that divisor positive
        // even when no variant contributes.
        if (scheme == 1) total_weight += std::max(block_weight, 1e-10);
    }

    log << "Time breakdown: decode=" << number_text(t_decode) << " stats=" << number_text(t_stats)
        << " blas=" << number_text(t_blas) << "\n";

    // Every variant uninformative (all calls equal or missing) leaves nothing but
    // zeros, before any scaling: no relationship can be read from such data.
    bool any_signal = false;
    // A diagonal entry sums the squares of one sample's values, so a diagonal of zeros means that
    // nothing was accumulated. A NaN counts as signal here, since it differs from zero, and is
    // left to the finiteness test.
    for (std::int64_t i = 0; i < nn && !any_signal; ++i) any_signal = K(i, i) != 0.0f;
    if (!any_signal) {
        throw std::runtime_error("No variant varies among the samples in " + bed_path +
                                 ": every variant has equal or missing calls, so no kinship can be built");
    }
    // Scheme 1 is normalised by its accumulated weight; the other schemes are brought to a mean
    // diagonal of 1, except when lambda is exactly 1, where the accumulated values stay as they
    // are.
    if (scheme == 1) {
        log << (kernel == KERNEL_ADDITIVE ? "Final additive normalization (total_weight = "
                                          : "Final dominance normalization (total_weight = ")
            << number_text(total_weight) << ")...\n";
        scale_lower(K, 1.0f / static_cast<float>(total_weight));
    } else if (lambda != 1.0) {
        log << (kernel == KERNEL_ADDITIVE ? "Additive diagonal standardization...\n"
                                          : "Dominance diagonal standardization...\n");
        standardize_by_mean_diagonal(K);
    }
    if (is_cosine_method(kin_method)) {
        log << "Applying cosine normalization to kinship matrix...\n";
        cosine_normalize_kinship(K, logger);
    }
    // Placed after all scaling so that it catches overflow from the accumulation as well as from
    // the normalisation.
    if (!lower_is_finite(K)) {
        throw std::runtime_error("The kinship matrix has non-finite entries: the marker weights overflow single "
                                 "precision (use a smaller --kin-lambda)");
    }
    bed.close();

    log << "=== Finished ===\n";
    log << "Total time: " << number_text(seconds_between(t_start, Clock::now())) << " seconds\n";
    // Counts the matrix alone, at 4 bytes per entry in decimal gigabytes: 50000 samples give 10
    // GB. The panel and block buffers come on top.
    log << "Peak Memory Estimation: " << number_text(static_cast<double>(n) * static_cast<double>(n) * 4e-9)
        << " GB\n";
    return K;
}

// Divides each lower entry by the square roots of its two diagonal entries: with K(0,0) = 4,
// K(1,1) = 9 and K(1,0) = 3 the result is 3 / (2 * 3) = 0.5. The upper triangle is left as it was.
void cosine_normalize_kinship(Eigen::MatrixXf& K, Logger& /*logger*/) {
    const std::int64_t n = K.rows();
    std::vector<float> d(static_cast<std::size_t>(n));
    // The diagonal is copied first because the division loop overwrites it while other columns
    // still need the old values.
    for (std::int64_t i = 0; i < n; ++i) d[static_cast<std::size_t>(i)] = K(i, i);
#pragma omp parallel for schedule(static) num_threads(detail::omp_team_for(n, n))
    for (std::int64_t i = 0; i < n; ++i) {
        float& v = d[static_cast<std::size_t>(i)];
        // A diagonal below 1e-12, zero and negative values included, takes the divisor 1e-6, the
        // square root of that limit, so there is no division by zero or root of a negative number.
        v = v < 1e-12f ? 1e-6f : std::sqrt(v);
    }
#pragma omp parallel for schedule(static) num_threads(detail::omp_team_for(n * n, n))
    for (std::int64_t i = 0; i < n; ++i) {
        float* col = K.data() + i * n;
        const float di = d[static_cast<std::size_t>(i)];
        for (std::int64_t j = i; j < n; ++j) col[j] /= (d[static_cast<std::size_t>(j)] * di);
    }
    // Sets the diagonal to exactly 1, which removes rounding and also covers samples whose divisor
    // was replaced by the floor.
    for (std::int64_t i = 0; i < n; ++i) K(i, i) = 1.0f;
}

}  // namespace quennix
