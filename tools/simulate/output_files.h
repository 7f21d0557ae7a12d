#pragma once
// The files of a simulated data set. Every writer checks the file after
// closing it and throws std::runtime_error naming the path on failure.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "genome_sim.h"
#include "options.h"
#include "pedigree_sim.h"
#include "phenotype_sim.h"
#include "rng.h"

namespace qsim {

// Text of a number, independent of the locale: fixed-point, or the shortest
// text that reads back as the same double.
std::string format_fixed(double value, int decimals);
std::string format_exact(double value);

// Opens a file for writing (truncating) and checks it after closing; both throw
// std::runtime_error naming the path.
std::ofstream open_output(const std::string& path, std::ios::openmode mode = std::ios::out);
void finish_output(std::ofstream& out, const std::string& path);
// Herd level h (0-based) as written: H1, H2, ...
std::string herd_label(std::int32_t herd);

// A PLINK .bed written one SNP-major row at a time. Genotypes go missing at
// random at the given rate (a stream of its own, so the called genotypes do
// not depend on it).
class BedWriter {
public:
    BedWriter(const std::string& path, std::int64_t n_samples, double missing_rate, std::uint64_t seed);
    // counts: copies of the .bim's first allele per sample (0, 1 or 2).
    void write_marker(const std::vector<std::uint8_t>& counts);
    void close();
    std::int64_t missing_genotypes() const { return n_missing_; }

private:
    void draw_gap();

    std::string path_;
    std::ofstream out_;
    std::vector<char> row_;
    SimRng rng_;
    double missing_rate_;
    double log_not_missing_;
    std::int64_t until_missing_ = 0;
    std::int64_t n_missing_ = 0;
};

void write_fam(const std::string& path, const Population& pop);
void write_bim(const std::string& path, const GenomeMap& map);
void write_pedigree(const std::string& path, const Population& pop);
void write_phenotypes(const std::string& path, const Population& pop, const TraitSimulation& trait);
void write_truth(const std::string& path, const SimOptions& opts, const Population& pop, const TraitSimulation& trait);
void write_qtl(const std::string& path, const GenomeMap& map, const TraitSimulation& trait);

}  // namespace qsim
