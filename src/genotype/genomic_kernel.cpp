/*
 * Drives a kernel build from a PLINK file set to a dense matrix. The IDs are read first because
 * their counts n and m decide the size limit, the block size and the thread cap; those choices go
 * to the streaming accumulator in a private copy of the configuration. The accumulator's result is
 * then completed by copying its lower triangle over the upper one, so callers may read either
 * side. The summary line and the Hadamard product work on finished matrices and share no state
 * with the build.
 */
#include "genotype/genomic_kernel.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "genotype/detail/omp_team.h"
#include "genotype/qc_input.h"
#include "core/number_text.h"

namespace quennix {

namespace {

// Copies the lower triangle onto the upper one, tile by tile so both sides stay in cache.
void mirror_lower_to_upper(Eigen::MatrixXf& K) {
    const std::int64_t n = K.rows();
    // An iteration writes only upper entries in its own tile column and reads only strict lower
    // entries, which no iteration writes, so no lock is needed. Work grows with the column: n =
    // 130 gives tile columns of 1, 2 and 3 tiles, hence the dynamic schedule.
    constexpr std::int64_t T = 64;
    float* a = K.data();
#pragma omp parallel for schedule(dynamic, 1) num_threads(detail::omp_team_for(n * n, (n + T - 1) / T))
    for (std::int64_t jb = 0; jb < n; jb += T) {
        const std::int64_t j_end = std::min(n, jb + T);
        for (std::int64_t ib = 0; ib <= jb; ib += T) {
            const std::int64_t i_end = std::min(n, ib + T);
            // Upper entries (i, j) with i < j, taken from (j, i).
            for (std::int64_t j = jb; j < j_end; ++j) {
                for (std::int64_t i = ib; i < std::min(i_end, j); ++i) a[i + j * n] = a[j + i * n];
            }
        }
    }
}

}  // namespace

// Divides a budget of matrix cells by n, which must be above 0. For n = 10000 and m = 500000,
// 50331648 / 10000 rounds to 5033, and rounding down to a multiple of 64 gives 4992.
std::int64_t detail::automatic_block_size(std::uint64_t n, std::uint64_t m) {
    const double C = (n <= 8000 && m >= 1000000) ? 134217728.0 : 50331648.0;
    const auto b0 = static_cast<std::int64_t>(std::llround(C / static_cast<double>(n)));
    const auto mm = static_cast<std::int64_t>(m);
    const auto down64 = [](std::int64_t v) { return v - v % 64; };
    // With fewer variants than the target, m itself is rounded down: 1000 gives 960. Below 64 it
    // is kept as it is, since rounding would give 0.
    const auto from_m = [&]() { return mm >= 64 ? down64(mm) : mm; };
    if (b0 >= 256) {
        const std::int64_t b1 = std::min<std::int64_t>(b0, 65536);
        return mm >= b1 ? down64(b1) : from_m();
    }
    return mm >= 256 ? 256 : from_m();
}

void read_plink_bim_fam(const std::string& prefix, std::vector<std::string>& variant_ids,
                        std::vector<std::string>& sample_ids) {
    variant_ids.clear();
    sample_ids.clear();
    for (const char* ext : {".bim", ".fam"}) {
        // The error_code overload does not throw, so a probe that fails is reported as a missing
        // file too.
        std::error_code ec;
        if (!std::filesystem::exists(prefix + ext, ec))
            throw std::runtime_error("File not found: " + prefix + ".bim or .fam");
    }
    for (const QCPlinkBimRecord& record : read_qc_bim_records(prefix)) variant_ids.push_back(record.snp);
    for (const QCPlinkFamRecord& record : read_qc_fam_records(prefix)) sample_ids.push_back(record.iid);
}

// sample_ids is replaced before the size checks, so it has already changed when one of them
// throws.
Eigen::MatrixXf compute_kernel_from_plink(const std::string& prefix, const StreamKinshipConfig& config, Logger& logger,
                                          int kin_method, double lambda, int kernel,
                                          std::vector<std::string>& sample_ids) {
    std::ostream& log = logger.stream;
    std::vector<std::string> variant_ids;
    read_plink_bim_fam(prefix, variant_ids, sample_ids);
    const std::uint64_t n = sample_ids.size();
    const std::uint64_t m = variant_ids.size();
    log << "Genotype file contains " << n << " individuals with " << m << " markers.\n";
    if (n == 0) throw std::runtime_error("No samples in " + prefix + ".fam: cannot build a kinship matrix");
    if (m == 0) throw std::runtime_error("No variants in " + prefix + ".bim: cannot build a kinship matrix");

    const std::int64_t auto_block = detail::automatic_block_size(n, m);
    const int requested_threads = std::max(config.threads, 1);
    // The cap tests the automatic size even when the user sets block_size. For any n within the
    // limit below, that size falls under 512 only when m does.
    const int omp_threads = (requested_threads > 16 && auto_block < 512) ? 16 : requested_threads;

    const double cells = static_cast<double>(n) * static_cast<double>(n);
    // One cell takes 4 bytes, so cells * 2^-28 is the size in GiB. The limit equals 13.6 GiB,
    // which makes 60421 the largest n accepted.
    if (cells > 3650722201.6) {
        throw std::runtime_error("n_ind is too large to explicitly build G (float needs ~" +
                                 detail::fixed_text(cells * std::ldexp(1.0, -28), 6) +
                                 " GB), more than this build can hold.");
    }

    std::int64_t block;
    if (config.block_size > 0) {
        // A user's size is clipped to m but not rounded to a multiple of 64; zero or a negative
        // value selects the automatic size.
        block = std::min<std::int64_t>(config.block_size, static_cast<std::int64_t>(m));
        log << "Using block_size=" << block << " (USER)\n";
    } else {
        block = auto_block;
        log << "Using block_size=" << block << " (AUTO)\n";
    }

    // The threads of the kernel accumulation: the OpenMP team over the tiles when
    // the caller runs the BLAS on one thread, else the BLAS threads the caller set
    // (a library routine neither reads nor changes the process-wide settings).
    const int blas_threads = std::max(config.blas_threads, 1);
    log << "BLAS threads(auto)=" << (blas_threads == 1 ? omp_threads : blas_threads) << "\n";

    StreamKinshipConfig run_config = config;
    run_config.block_size = static_cast<int>(block);
    run_config.threads = omp_threads;
    Eigen::MatrixXf K = compute_kinship_streaming(prefix + ".bed", n, m, run_config, logger, kin_method, lambda, kernel);
    mirror_lower_to_upper(K);
    return K;
}

void log_kernel_summary(const Eigen::MatrixXf& K, const std::string& name, Logger& logger) {
    std::ostream& log = logger.stream;
    const std::int64_t n = K.rows();
    if (n == 0 || K.cols() != n) {
        log << "[" << name << "] empty kernel\n";
        return;
    }
    // Accumulated in double, since a float total over many samples would lose the small terms.
    double diag_sum = 0.0;
    float lo = K(0, 0), hi = K(0, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = K(i, i);
        diag_sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    double offdiag = 0.0;
    if (n > 1) {
        double total = 0.0;
        for (std::int64_t j = 0; j < n; ++j) total += K.col(j).cast<double>().sum();
        // Needs both triangles filled. With diagonal 1, 3 and 0.5 off it, the total is 5 and (5 -
        // 4) / (2 * 1) = 0.5; a 1 x 1 kernel reports 0.
        offdiag = (total - diag_sum) / (static_cast<double>(n) * static_cast<double>(n - 1));
    }
    log << "[" << name << "] mean(diag)=" << number_text(static_cast<float>(diag_sum / static_cast<double>(n)))
        << ", min(diag)=" << number_text(lo) << ", max(diag)=" << number_text(hi)
        << ", mean(offdiag)=" << number_text(offdiag) << "\n";
}

Eigen::MatrixXf compute_hadamard_epistasis(const Eigen::MatrixXf& K1, const Eigen::MatrixXf& K2, const std::string& name,
                                           Logger& logger) {
    logger.stream << "Constructing " << name << " epistasis matrix by Hadamard product...\n";
    if (K1.rows() != K2.rows() || K1.cols() != K2.cols()) {
        throw std::runtime_error("compute_hadamard_epistasis: matrix dimensions do not match");
    }
    Eigen::MatrixXf R = K1.cwiseProduct(K2);
    const std::int64_t n = std::min(R.rows(), R.cols());
    if (n == 0) return R;
    double diag_sum = 0.0;
    for (std::int64_t i = 0; i < n; ++i) diag_sum += R(i, i);
    const float d = static_cast<float>(diag_sum / static_cast<double>(n));
    // Diagonal products 2 and 4 have mean 3, so every entry is divided by 3 and the mean diagonal
    // becomes 1. A tiny, zero or negative mean leaves the product unscaled, which avoids a
    // division by zero or a sign flip.
    if (d > 1e-8f) R *= 1.0f / d;
    return R;
}

}  // namespace quennix
