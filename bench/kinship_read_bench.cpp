// Reading a large binary kinship pair: throughput of the full and subset reads in both
// precisions, against a plain sequential read of the same file, and each read's peak
// memory. Every measurement runs in its own child process, so its peak RSS is its own.
//
// Usage: kinship_read_bench [n=20000] [threads=omp default] [dir=system temp]
#include <fcntl.h>
#include <omp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "genotype/kinship_read.h"

using namespace quennix;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Writes base.bin row by row (K(i,j) = 1 for i == j, else a small value of i and j) and
// base.id, without ever holding the matrix.
void write_pair(const std::string& base, long n) {
    std::FILE* bin = std::fopen((base + ".bin").c_str(), "wb");
    if (!bin) throw std::runtime_error("cannot write " + base + ".bin");
    std::vector<float> row(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        for (long j = 0; j <= i; ++j) row[static_cast<std::size_t>(j)] = i == j ? 1.0f : 1e-3f * static_cast<float>((i * 31 + j) % 97);
        if (std::fwrite(row.data(), sizeof(float), static_cast<std::size_t>(i + 1), bin) != static_cast<std::size_t>(i + 1))
            throw std::runtime_error("short write");
    }
    std::fflush(bin);
    fsync(fileno(bin));
    std::fclose(bin);
    std::ofstream id(base + ".id");
    for (long i = 0; i < n; ++i) id << "animal_" << i << '\n';
}

// Drops the file's pages from the page cache, so the next read comes from the disk.
void evict(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

struct Figures {
    double seconds = 0;
    long peak_kb = 0;
    bool ok = false;
};

// Runs `job` in a child; the child writes its elapsed seconds to a pipe.
Figures measure(const std::function<void()>& job) {
    int fds[2];
    std::fflush(stdout);  // the child must not repeat what is still buffered
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto t0 = Clock::now();
        job();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (write(fds[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    const bool got = read(fds[0], &f.seconds, sizeof f.seconds) == static_cast<ssize_t>(sizeof f.seconds);
    close(fds[0]);
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    f.peak_kb = ru.ru_maxrss;
    f.ok = got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return f;
}

void report(const char* label, const Figures& f, double file_mb, double result_mb) {
    if (!f.ok) {
        std::printf("%-34s failed\n", label);
        return;
    }
    const double peak_mb = static_cast<double>(f.peak_kb) / 1024.0;
    std::printf("%-34s %8.3f s %9.0f MB/s   peak RSS %8.0f MB   result %7.0f MB   beyond result %6.0f MB\n", label,
                f.seconds, file_mb / f.seconds, peak_mb, result_mb, peak_mb - result_mb);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 20000;
    if (argc > 2) omp_set_num_threads(std::atoi(argv[2]));
    const fs::path dir = fs::path(argc > 3 ? argv[3] : fs::temp_directory_path().string()) /
                         ("kinship_read_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string base = (dir / "G").string();
    const std::string bin = base + ".bin";

    std::printf("Writing %ld x %ld pair to %s ...\n", n, n, dir.c_str());
    write_pair(base, n);
    const double file_mb = static_cast<double>(fs::file_size(bin)) / 1048576.0;
    std::printf(".bin size %.0f MB, %d OpenMP threads\n\n", file_mb, omp_get_max_threads());

    // A subset in record order: 3/4 of the IDs, shuffled, as after matching phenotypes.
    std::vector<std::string> subset;
    for (long i = 0; i < n; ++i)
        if (i % 4 != 3) subset.push_back("animal_" + std::to_string(i));
    std::shuffle(subset.begin(), subset.end(), std::mt19937(42));
    const double m = static_cast<double>(subset.size());
    const double full_d = static_cast<double>(n) * n * 8 / 1048576.0, full_f = full_d / 2;
    const double sub_d = m * m * 8 / 1048576.0, sub_f = sub_d / 2;

    const auto plain_read = [&] {
        std::ifstream in(bin, std::ios::binary);
        std::vector<char> buf(std::size_t(16) << 20);
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        }
    };
    // The floor of any reader that returns a fresh matrix: the kernel must hand over
    // and zero every page of it.
    const auto touch = [n](std::size_t scalar_bytes) {
        const std::size_t bytes = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * scalar_bytes;
        char* p = static_cast<char*>(std::malloc(bytes));
        const std::uintptr_t huge = std::uintptr_t(2) << 20;  // the same hint the reader gives
        const std::uintptr_t a = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
        madvise(reinterpret_cast<void*>(a), (reinterpret_cast<std::uintptr_t>(p) + bytes - a) & ~(huge - 1), MADV_HUGEPAGE);
#pragma omp parallel for schedule(static)
        for (long c = 0; c < n; ++c) std::memset(p + static_cast<std::size_t>(c) * (bytes / n), 1, bytes / n);
        std::free(p);
    };
    const auto quiet = [] { (void)std::freopen("/dev/null", "w", stderr); };
    struct Job {
        const char* label;
        std::function<void()> run;
        double result_mb;
    };
    const std::vector<Job> jobs = {
        {"plain sequential read (16 MB)", plain_read, 0},
        {"first write of a fresh n x n double", [&] { touch(8); }, full_d},
        {"first write of a fresh n x n float", [&] { touch(4); }, full_f},
        {"full read, double", [&] { quiet(); read_kinship_auto(std::cerr, base); }, full_d},
        {"full read, float", [&] { quiet(); read_kinship_auto_float(std::cerr, base); }, full_f},
        {"subset read 3/4 shuffled, double", [&] { quiet(); read_kinship_auto(std::cerr, base, subset); }, sub_d},
        {"subset read 3/4 shuffled, float", [&] { quiet(); read_kinship_auto_float(std::cerr, base, subset); }, sub_f},
    };
    for (const bool cold : {false, true}) {
        std::printf("%s page cache:\n", cold ? "Cold" : "Warm");
        for (const auto& job : jobs) {
            if (cold) evict(bin);
            else measure(plain_read);  // bring the file into the cache
            report(job.label, measure(job.run), file_mb, job.result_mb);
        }
        std::printf("\n");
    }
    std::printf("(MB/s = .bin file size / time; the subset reads need the rows of 3/4 of the IDs.)\n");
    fs::remove_all(dir);
    return 0;
}
