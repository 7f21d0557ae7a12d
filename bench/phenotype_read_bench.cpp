// Times the dense phenotype reader on a generated table of 1,000,000 records
// (ID, trait, herd factor with 20 levels, sex factor, one quantitative covariate,
// every 50th trait missing, 5% of IDs not in the kinship set).
// Usage: phenotype_read_bench [lines] [work folder]
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_set>

#include "phenotype/dense_phenotype.h"

using namespace quennix;

namespace {

// Appends with three decimals, 250 as "250.000". to_chars writes no terminator, so r.ptr marks the
// end. The values made here stay within 1300, far below the 32 characters of the buffer.
void append_number(std::string& out, double value) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}

// Linux gives ru_maxrss in kilobytes. It is the highest value since the process started, so
// building the ID set counts too.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::int64_t n_lines = argc > 1 ? std::stoll(argv[1]) : 1000000;
    const std::filesystem::path folder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
    const std::string path = (folder / "quennix_phenotype_bench.txt").string();

    std::unordered_set<std::string> kinship_ids;
    kinship_ids.reserve(static_cast<std::size_t>(n_lines));
    {
        std::ofstream out(path, std::ios::binary);
        std::string line;
        std::uint64_t state = 12345;
        out << "ID\tweight\therd\tsex\tage\n";
        for (std::int64_t i = 0; i < n_lines; ++i) {
            // Unsigned overflow wraps by definition, so the fixed start value gives the same table
            // on every run. The top 53 bits then give u in [0, 1).
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
            const std::string id = "ANIMAL" + std::to_string(i);
            // The herd is also i % 20, so all the IDs left out belong to herd H7. They never
            // coincide with the missing traits, whose i ends in 3 rather than 7.
            if (i % 20 != 7) kinship_ids.insert(id);
            line = id;
            line += '\t';
            if (i % 50 == 3)
                line += "NA";
            else
                append_number(line, 250.0 + 100.0 * u);
            // Sex follows the parity of i, and so does the herd number; each herd has one sex,
            // which makes the sex column a combination of herd columns.
            line += "\tH" + std::to_string(i % 20) + (i % 2 ? "\tM\t" : "\tF\t");
            append_number(line, 300.0 + 1000.0 * u);
            line += '\n';
            out << line;
        }
        // Flushing brings out write errors still hidden in the buffer, such as a full disk, before
        // the file is timed.
        if (!out.flush()) {
            std::cerr << "Cannot write " << path << "\n";
            return 1;
        }
    }
    const auto bytes = std::filesystem::file_size(path);

    const auto start = std::chrono::steady_clock::now();
    // Columns count from 0: 1 is the weight, 2 and 3 are herd and sex, 4 is the age.
    const DensePhenotype table = readPhenotype(path, 1, {2, 3}, {4}, kinship_ids, false, ConsoleStreams{std::cout,
        std::cerr});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(path);

    // One row per kept record, so its row count serves for both figures.
    const auto& X_full = std::get<2>(table);
    std::printf("lines: %lld  file: %.1f MB  kept records: %lld  full-rank design: %lld x %lld\n",
                static_cast<long long>(n_lines), static_cast<double>(bytes) / 1e6,
                static_cast<long long>(X_full.rows()), static_cast<long long>(X_full.rows()),
                static_cast<long long>(X_full.cols()));
    std::printf("readPhenotype: %.3f s  (%.2f M lines/s)  peak RSS: %.0f MB\n", seconds,
                static_cast<double>(n_lines) / seconds / 1e6, peak_rss_mb());
    return 0;
}
