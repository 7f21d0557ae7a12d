/*
 * Writes the text and binary files of a simulated data set: PLINK files, pedigree, phenotypes and
 * the true values behind them. The text writers share one path: open_output, rows streamed in
 * stored order, then finish_output, which turns a failed write into an exception. BedWriter stays
 * open instead, taking one marker per write_marker call until close(), and carries its gap to the
 * next missing genotype from marker to marker. Its sample order comes from the caller and has to
 * match the rows write_fam takes from pop.genotyped.
 */
#include "output_files.h"

#include <charconv>
#include <stdexcept>

namespace qsim {

std::ofstream open_output(const std::string& path, std::ios::openmode mode) {
    std::ofstream out(path, mode | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + path + " for writing");
    return out;
}

// Closing flushes the buffer, so an error such as a full disk may show only here. Error flags stay
// set on the stream, so this one check also covers the writes made before it.
void finish_output(std::ofstream& out, const std::string& path) {
    out.close();
    if (out.fail()) throw std::runtime_error("error writing " + path);
}

std::string herd_label(std::int32_t herd) { return "H" + std::to_string(herd + 1); }

namespace {

// Returns a reference, so the text for an unknown parent is static and outlives the call. PLINK
// also reads 0 as an unknown parent.
const std::string& parent_id(const Population& pop, std::int64_t parent) {
    static const std::string kUnknown = "0";
    return parent < 0 ? kUnknown : pop.animals[static_cast<std::size_t>(parent)].id;
}

// Population variance (divisor n) and mean of the selected values.
struct Moments {
    double mean = 0.0, variance = 0.0;
};
// Two passes, since the mean has to be final before deviations are summed. Empty input gives zeros
// instead of a division by 0. The values 1 and 3 give mean 2 and variance (1 + 1) / 2 = 1.
template <typename Get>
Moments moments(std::size_t n, Get get) {
    Moments m;
    if (n == 0) return m;
    for (std::size_t i = 0; i < n; ++i) m.mean += get(i);
    m.mean /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) m.variance += (get(i) - m.mean) * (get(i) - m.mean);
    m.variance /= static_cast<double>(n);
    return m;
}

}  // namespace

std::string format_exact(double value) {
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) throw std::runtime_error("number too long to format");
    return std::string(buf, ptr);
}

std::string format_fixed(double value, int decimals) {
    // Fixed notation spells out the whole integer part, up to 309 digits for the largest double.
    // With a sign, the point and 6 decimals that makes 317 characters, so 400 leaves room.
    char buf[400];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (ec != std::errc()) throw std::runtime_error("number too long to format");
    return std::string(buf, ptr);
}

// Four samples share a byte, rounded up: 5 samples take (5 + 3) / 4 = 2 bytes. The first gap has
// to be drawn here, because until_missing_ starts at 0, which would mark the first genotype
// missing whatever the rate.
BedWriter::BedWriter(const std::string& path, std::int64_t n_samples, double missing_rate, std::uint64_t seed)
    : path_(path),
      out_(open_output(path, std::ios::out | std::ios::binary)),
      row_(static_cast<std::size_t>((n_samples + 3) / 4)),
      rng_(seed, Stream::Missing),
      missing_rate_(missing_rate),
      log_not_missing_(portable_log1p(-missing_rate)) {
    const char magic[3] = {0x6C, 0x1B, 0x01};  // SNP-major
    out_.write(magic, 3);
    draw_gap();
}

// until_missing_ counts the called genotypes before the next missing one, so random numbers are
// spent per missing genotype and not per genotype. At rate 0 nothing is drawn and the next missing
// one is put out of reach.
void BedWriter::draw_gap() { until_missing_ = missing_rate_ > 0.0 ? rng_.geometric_failures(log_not_missing_) : INT64_MAX; }

// counts needs one entry per sample, in .fam order. Its values index kCode, so they must be 0, 1
// or 2, and its length must fit the row sized in the constructor.
void BedWriter::write_marker(const std::vector<std::uint8_t>& counts) {
    // 2-bit codes, sample k of a byte in bits 2k and 2k+1: 00 two copies of the
    // first allele, 10 one, 11 none, 01 missing. Slots past the last sample stay 00.
    static const unsigned char kCode[3] = {0x3, 0x2, 0x0};
    const std::size_t n = counts.size();
    std::size_t i = 0;
    for (std::size_t b = 0; b < row_.size(); ++b) {
        unsigned char byte = 0;
        // Counts 2, 0, 1, 2 become codes 0, 3, 2, 0 at shifts 0, 2, 4, 6, which gives 12 + 32 =
        // 44, or 0x2C.
        for (int k = 0; k < 4 && i < n; ++k, ++i) byte |= static_cast<unsigned char>(kCode[counts[i]] << (2 * k));
        row_[b] = static_cast<char>(byte);
    }
    // Missing genotypes: the gaps between them run on across markers.
    for (std::size_t pos = 0;;) {
        // n - pos genotypes are left in this marker. A gap at least that long ends the marker and
        // carries its remainder over: with 5 samples, pos 0 and a gap of 7, 2 remain, so the next
        // marker's sample 2 (0-based) goes missing.
        if (until_missing_ >= static_cast<std::int64_t>(n - pos)) {
            until_missing_ -= static_cast<std::int64_t>(n - pos);
            break;
        }
        pos += static_cast<std::size_t>(until_missing_);
        auto& byte = reinterpret_cast<unsigned char&>(row_[pos / 4]);
        const int shift = 2 * static_cast<int>(pos % 4);
        // Both bits are cleared before the low one is set, since the called code may have set the
        // high one. Sample 5 sits in byte 1 at shift 2.
        byte = static_cast<unsigned char>((byte & ~(0x3u << shift)) | (0x1u << shift));
        ++n_missing_;
        ++pos;
        draw_gap();
    }
    out_.write(row_.data(), static_cast<std::streamsize>(row_.size()));
}

void BedWriter::close() { finish_output(out_, path_); }

// Family and individual ID are both the animal's ID, sex prints as the enum's 1 or 2, and -9 is
// PLINK's missing phenotype. A parent is named even if it is not genotyped and so has no row of
// its own.
void write_fam(const std::string& path, const Population& pop) {
    std::ofstream out = open_output(path);
    for (std::int64_t i : pop.genotyped) {
        const SimAnimal& a = pop.animals[static_cast<std::size_t>(i)];
        out << a.id << ' ' << a.id << ' ' << parent_id(pop, a.sire) << ' ' << parent_id(pop, a.dam) << ' '
            << static_cast<int>(a.sex) << " -9\n";
    }
    finish_output(out, path);
}

void write_bim(const std::string& path, const GenomeMap& map) {
    std::ofstream out = open_output(path);
    for (const SimChromosome& chr : map.chromosomes) {
        for (std::int64_t j = chr.first_marker; j < chr.first_marker + chr.n_markers; ++j) {
            const auto k = static_cast<std::size_t>(j);
            // The name is built from chromosome number and position exactly as in write_qtl, so
            // QTL that are markers can be matched to this file.
            out << chr.number << "\tsnp" << chr.number << '_' << map.marker_bp[k] << '\t'
                << format_fixed(map.marker_cm[k], 6) << '\t' << map.marker_bp[k] << '\t' << map.allele1[k] << '\t'
                << map.allele2[k] << '\n';
        }
    }
    finish_output(out, path);
}

void write_pedigree(const std::string& path, const Population& pop) {
    std::ofstream out = open_output(path);
    out << "animal\tsire\tdam\n";
    for (const SimAnimal& a : pop.animals)
        out << a.id << '\t' << parent_id(pop, a.sire) << '\t' << parent_id(pop, a.dam) << '\n';
    finish_output(out, path);
}

void write_phenotypes(const std::string& path, const Population& pop, const TraitSimulation& trait) {
    std::ofstream out = open_output(path);
    out << "ID\ttrait\therd\tage\n";
    for (const PhenotypeRecord& r : trait.records) {
        out << pop.animals[static_cast<std::size_t>(r.animal)].id << '\t'
            << (r.missing ? std::string("NA") : format_fixed(r.value, 6)) << '\t' << herd_label(r.herd) << '\t'
            << r.age_days << '\n';
    }
    finish_output(out, path);
}

// Needs one TBV and one record per animal, in population order, as simulate_phenotypes builds
// them. The realised variances use divisor n, and the residual one includes records whose trait is
// written as NA.
void write_truth(const std::string& path, const SimOptions& opts, const Population& pop, const TraitSimulation& trait) {
    const PhenotypeModel& m = trait.model;
    const Moments tbv_all = moments(trait.tbv.size(), [&](std::size_t i) { return trait.tbv[i]; });
    const Moments residual = moments(trait.records.size(), [&](std::size_t k) { return trait.records[k].residual; });
    std::ofstream out = open_output(path);
    out << "# quennix-simulate truth: trait = mean + herd + age_coefficient * age + TBV + residual\n"
        << "# sigma_a2 is the additive variance of the founders (the base population)\n"
        << "# seed\t" << opts.seed << '\n'
        << "# h2\t" << format_exact(opts.h2) << '\n'
        << "# sigma_a2\t" << format_exact(m.sigma_a2) << '\n'
        << "# sigma_e2\t" << format_exact(m.sigma_e2) << '\n'
        << "# mean\t" << format_exact(m.mean) << '\n'
        << "# age_coefficient\t" << format_exact(m.age_coefficient) << '\n';
    for (std::size_t h = 0; h < m.herd_effect.size(); ++h)
        out << "# herd\t" << herd_label(static_cast<std::int32_t>(h)) << '\t' << format_exact(m.herd_effect[h])
            << '\n';
    out << "# realised_var_tbv_all_animals\t" << format_fixed(tbv_all.variance, 6) << '\n'
        << "# realised_var_residual\t" << format_fixed(residual.variance, 6) << '\n'
        << "ID\tgeneration\tsex\tgenotyped\tTBV\tresidual\n";
    // One record per animal, in animal order, so record i holds animal i's residual.
    for (std::size_t i = 0; i < pop.animals.size(); ++i) {
        const SimAnimal& a = pop.animals[i];
        out << a.id << '\t' << a.generation << '\t' << (a.sex == Sex::Male ? 'M' : 'F') << '\t' << (a.genotyped ? 1 : 0)
            << '\t' << format_fixed(trait.tbv[i], 6) << '\t' << format_fixed(trait.records[i].residual, 6) << '\n';
    }
    finish_output(out, path);
}

void write_qtl(const std::string& path, const GenomeMap& map, const TraitSimulation& trait) {
    std::ofstream out = open_output(path);
    out << "chr\tbp\tcM\tmarker\teffect\n";
    for (const SimQtl& q : map.qtl) {
        const std::int32_t chr = map.chromosomes[static_cast<std::size_t>(q.chromosome)].number;
        out << chr << '\t' << q.bp << '\t' << format_fixed(q.cm, 6) << '\t';
        if (q.marker >= 0) out << "snp" << chr << '_' << map.marker_bp[static_cast<std::size_t>(q.marker)];
        else out << '.';
        // The stored effect is on the raw scale; qtl_scale brings it to the scale of the TBVs in
        // the truth file.
        out << '\t' << format_fixed(q.effect * trait.qtl_scale, 6) << '\n';
    }
    finish_output(out, path);
}

}  // namespace qsim
