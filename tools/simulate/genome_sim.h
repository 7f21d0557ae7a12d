#pragma once
// The genome: a genetic map of markers and QTL, base haplotypes in linkage
// disequilibrium, and gene dropping through the pedigree, one chromosome and
// one locus at a time so memory stays small whatever the marker count.
#include <cstdint>
#include <functional>
#include <vector>

#include "options.h"
#include "pedigree_sim.h"
#include "rng.h"

namespace qsim {

struct SimChromosome {
    std::int32_t number = 1;  // as written in the .bim, from 1
    double length_cm = 100.0;
    std::int64_t first_marker = 0;
    std::int64_t n_markers = 0;
};

struct SimQtl {
    std::int32_t chromosome = 0;  // index into GenomeMap::chromosomes
    double cm = 0.0;
    std::int64_t bp = 0;
    std::int64_t marker = -1;     // the marker it is, or -1 for a locus between markers
    double effect = 0.0;          // per copy of the derived allele, before scaling to sigma_a2
    double effect2 = 0.0;         // the same for the second trait (0 without one)
};

struct GenomeMap {
    std::vector<SimChromosome> chromosomes;
    std::vector<double> marker_cm;
    std::vector<std::int64_t> marker_bp;
    std::vector<char> allele1;  // the derived allele, counted by the .bed codes
    std::vector<char> allele2;
    std::vector<SimQtl> qtl;    // by chromosome, then position
};

// Physical length is taken as 1 cM per Mb.
constexpr double kBasePairsPerCm = 1.0e6;

GenomeMap build_genome_map(const SimOptions& opts);

// Number of base haplotype templates: a genealogy over them fits one 64-bit mask per branch.
constexpr int kTemplates = 64;

// Base haplotypes of one chromosome. Along the chromosome a genealogy of the
// templates (a coalescent tree, redrawn at historical recombinations) carries
// each marker's mutation on one branch, and every base haplotype copies one
// template at a time, switching at random points: nearby loci share both the
// tree and the copied template, so they are in linkage disequilibrium.
class BaseHaplotypes {
public:
    BaseHaplotypes(std::int32_t n_base_haps, double min_maf, SimRng& genealogy_rng, SimRng& mosaic_rng);
    // Draws a new locus at position cm (non-decreasing between calls) and
    // stores 1 for each base haplotype that carries its derived allele.
    void next_locus(double cm, std::vector<std::uint8_t>& derived);

private:
    void draw_tree();
    std::uint64_t draw_mutation_mask();

    SimRng& genealogy_rng_;
    SimRng& mosaic_rng_;
    int min_minor_count_;
    std::vector<std::uint64_t> branch_mask_;
    std::vector<double> branch_cumulative_;  // cumulative branch weights for the mutation draw
    double next_tree_cm_ = 0.0;
    std::vector<std::uint8_t> copied_template_;
    std::vector<double> next_switch_cm_;
};

// Segments of base haplotypes that make up each animal's two copies of one
// chromosome, dropped from parents to offspring by meioses without interference.
class ChromosomeTransmission {
public:
    ChromosomeTransmission(const Population& pop, double length_cm, SimRng& meiosis_rng);
    // Base haplotype at cm of haplotype h (2 i from the sire, 2 i + 1 from the
    // dam of animal i). Positions must not decrease between calls for one h.
    std::int32_t base_hap_at(std::int64_t h, double cm) {
        std::int64_t& c = cursor_[static_cast<std::size_t>(h)];
        const std::int64_t end = end_[static_cast<std::size_t>(h)];
        while (c + 1 < end && segments_[static_cast<std::size_t>(c + 1)].start_cm <= cm) ++c;
        return segments_[static_cast<std::size_t>(c)].base_hap;
    }
    std::int64_t segment_count() const { return static_cast<std::int64_t>(segments_.size()); }

private:
    struct Segment {
        double start_cm;
        std::int32_t base_hap;
    };
    void meiosis(std::int64_t parent, double length_cm, SimRng& rng, std::vector<Segment>& gamete) const;

    std::vector<Segment> segments_;
    std::vector<std::int64_t> begin_, end_, cursor_;
};

// Walks every locus in map order. For each marker, `marker_sink` gets the
// derived-allele counts (0, 1, 2) of the genotyped animals in population order;
// the QTL add effect x count to raw_tbv (one entry per animal).
using MarkerSink = std::function<void(std::int64_t marker, const std::vector<std::uint8_t>& counts)>;
// With raw_tbv2 the second trait's effects are summed there as well.
void drop_genes(const SimOptions& opts, const Population& pop, const GenomeMap& map, const MarkerSink& marker_sink,
                std::vector<double>& raw_tbv, std::vector<double>* raw_tbv2 = nullptr);

}  // namespace qsim
