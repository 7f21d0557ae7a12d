/*
 * Lays out a simulated genome and passes alleles through a pedigree to get marker counts and
 * unscaled breeding values. build_genome_map places markers and QTL in the map order that
 * drop_genes relies on. For one chromosome at a time, drop_genes first works out which base
 * haplotypes each animal inherited, then walks the loci and asks which of those haplotypes carry
 * the derived allele; an animal's count is the sum over its two copies. The cursors behind both
 * steps only move forward, so loci must be visited by position. Draws come from several streams of
 * one seed, and reordering draws within a stream changes the data set.
 */
#include "genome_sim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qsim {

namespace {

// Historical recombination in the base population, per cM: how often the
// template genealogy is redrawn and how often a base haplotype switches the
// template it copies. Together they set how far linkage disequilibrium reaches.
constexpr double kTreeChangesPerCm = 0.5;
constexpr double kTemplateSwitchesPerCm = 2.0;
// Crossovers of one meiosis: a Poisson process at one per Morgan.
constexpr double kCrossoversPerCm = 0.01;

double chromosome_length_cm(std::int64_t c, std::int64_t n_chromosomes) {
    // From 150 cM down to 50 cM, as autosomes shrink with their number.
    if (n_chromosomes == 1) return 100.0;
    // Three chromosomes get 150, 100 and 50 cM. The divisor would be zero for a single chromosome,
    // hence the early return above.
    return 150.0 - 100.0 * static_cast<double>(c) / static_cast<double>(n_chromosomes - 1);
}

}  // namespace

// Needs at least one chromosome and at least as many markers as chromosomes; otherwise the number
// of extra markers below would be negative. parse_sim_options enforces both.
GenomeMap build_genome_map(const SimOptions& opts) {
    SimRng rng(opts.seed, Stream::Map);
    GenomeMap map;
    const std::int64_t n_chr = opts.chromosomes;
    const std::int64_t m = opts.markers;

    double total_cm = 0.0;
    for (std::int64_t c = 0; c < n_chr; ++c) {
        SimChromosome chr;
        chr.number = static_cast<std::int32_t>(c + 1);
        chr.length_cm = chromosome_length_cm(c, n_chr);
        total_cm += chr.length_cm;
        map.chromosomes.push_back(chr);
    }

    // One marker per chromosome, the rest in proportion to length (largest remainders).
    const std::int64_t extra = m - n_chr;
    std::vector<double> remainder(static_cast<std::size_t>(n_chr));
    std::int64_t assigned = 0;
    for (std::int64_t c = 0; c < n_chr; ++c) {
        // Ten markers on chromosomes of 150, 100 and 50 cM leave 7 extra: shares 3.5, 2.33 and
        // 1.17 give 3, 2 and 1 whole markers, and the one left over goes to the largest remainder,
        // the first. The counts end as 5, 3 and 2.
        const double share = static_cast<double>(extra) * map.chromosomes[c].length_cm / total_cm;
        const std::int64_t whole = static_cast<std::int64_t>(std::floor(share));
        map.chromosomes[c].n_markers = 1 + whole;
        remainder[static_cast<std::size_t>(c)] = share - static_cast<double>(whole);
        assigned += whole;
    }
    std::vector<std::int64_t> order(static_cast<std::size_t>(n_chr));
    std::iota(order.begin(), order.end(), 0);
    // A stable sort settles equal remainders by chromosome number, so the same options give the
    // same counts.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return remainder[static_cast<std::size_t>(a)] > remainder[static_cast<std::size_t>(b)];
    });
    // Rounding down loses less than one marker per chromosome, so one pass over the order is
    // normally enough; the modulo keeps the index in range whatever floating-point error does to
    // the shares.
    for (std::int64_t k = 0; k < extra - assigned; ++k)
        ++map.chromosomes[static_cast<std::size_t>(order[static_cast<std::size_t>(k % n_chr)])].n_markers;

    // Markers spread evenly with jitter, so positions strictly increase.
    static const char kAllelePairs[12][2] = {{'A', 'C'}, {'A', 'G'}, {'A', 'T'}, {'C', 'A'}, {'C', 'G'}, {'C', 'T'},
                                              {'G', 'A'}, {'G', 'C'}, {'G', 'T'}, {'T', 'A'}, {'T', 'C'}, {'T', 'G'}};
    map.marker_cm.reserve(static_cast<std::size_t>(m));
    map.marker_bp.reserve(static_cast<std::size_t>(m));
    map.allele1.reserve(static_cast<std::size_t>(m));
    map.allele2.reserve(static_cast<std::size_t>(m));
    std::int64_t first = 0;
    for (SimChromosome& chr : map.chromosomes) {
        chr.first_marker = first;
        const double slot = chr.length_cm / static_cast<double>(chr.n_markers);
        std::int64_t prev_bp = 0;
        for (std::int64_t j = 0; j < chr.n_markers; ++j) {
            // A uniform draw between 0 and 1 puts the marker between 10% and 90% of its slot, so
            // neighbours stay at least a fifth of a slot apart.
            const double cm = (static_cast<double>(j) + 0.1 + 0.8 * rng.uniform()) * slot;
            // On a dense map two distinct cM positions can round to the same base pair. Taking at
            // least prev_bp + 1 keeps the positions strictly increasing and the first one at 1 or
            // more.
            const std::int64_t bp = std::max(prev_bp + 1, static_cast<std::int64_t>(std::llround(cm * kBasePairsPerCm)));
            prev_bp = bp;
            const auto& pair = kAllelePairs[rng.below(12)];
            map.marker_cm.push_back(cm);
            map.marker_bp.push_back(bp);
            map.allele1.push_back(pair[0]);
            map.allele2.push_back(pair[1]);
        }
        first += chr.n_markers;
    }

    // QTL draws have their own generator, so changing the number of QTL leaves the marker
    // positions and alleles as they were.
    SimRng qrng(opts.seed, Stream::Qtl);
    if (opts.qtl_on_markers) {
        // The chosen markers come in ascending order, so the chromosome index only has to move
        // forward and is not reset for each QTL.
        std::size_t c = 0;
        for (std::int64_t j : choose_sorted_subset(m, opts.qtl, qrng)) {
            while (j >= map.chromosomes[c].first_marker + map.chromosomes[c].n_markers) ++c;
            SimQtl q;
            q.chromosome = static_cast<std::int32_t>(c);
            q.cm = map.marker_cm[static_cast<std::size_t>(j)];
            q.bp = map.marker_bp[static_cast<std::size_t>(j)];
            q.marker = j;
            q.effect = qrng.normal();
            map.qtl.push_back(q);
        }
    } else {
        for (std::int64_t k = 0; k < opts.qtl; ++k) {
            SimQtl q;
            // The point is drawn on all chromosomes laid end to end, then each length passed is
            // subtracted. With 150, 100 and 50 cM, a draw of 200 lands at 50 cM on the second
            // chromosome.
            double at = qrng.uniform() * total_cm;
            std::size_t c = 0;
            while (c + 1 < map.chromosomes.size() && at >= map.chromosomes[c].length_cm) at -= map.chromosomes[c++].length_cm;
            q.chromosome = static_cast<std::int32_t>(c);
            // The walk stops at the last chromosome even if rounding in total_cm leaves a little
            // too much, so the position is capped at its length.
            q.cm = std::min(at, map.chromosomes[c].length_cm);
            q.bp = std::max<std::int64_t>(1, std::llround(q.cm * kBasePairsPerCm));
            q.effect = qrng.normal();
            map.qtl.push_back(q);
        }
        // drop_genes takes QTL with a single forward index, so one out of order would be reached
        // at the wrong place or not at all.
        std::stable_sort(map.qtl.begin(), map.qtl.end(), [](const SimQtl& a, const SimQtl& b) {
            return a.chromosome != b.chromosome ? a.chromosome < b.chromosome : a.cm < b.cm;
        });
    }
    if (opts.two_traits) {
        SimRng rng2(opts.seed, Stream::SecondTrait);
        // Mixing the first effect with an independent normal draw in the proportions rg and sqrt(1
        // - rg^2) gives correlation rg and keeps the variance at 1. For rg 0.5 the weights are 0.5
        // and 0.866.
        const double own = std::sqrt(1.0 - opts.rg * opts.rg);
        for (SimQtl& q : map.qtl) q.effect2 = opts.rg * q.effect + own * rng2.normal();
    }
    return map;
}

// Turns the frequency floor into a count of templates, rounded up: 0.05 of 64 is 3.2, so 4
// templates must carry the rarer allele. The 1e-9 stops rounding error from lifting an exact
// product by one, and the floor is at least 1 even for min_maf 0. Both generators are held by
// reference and must outlive the object.
BaseHaplotypes::BaseHaplotypes(std::int32_t n_base_haps, double min_maf, SimRng& genealogy_rng, SimRng& mosaic_rng)
    : genealogy_rng_(genealogy_rng),
      mosaic_rng_(mosaic_rng),
      min_minor_count_(std::max(1, static_cast<int>(std::ceil(min_maf * kTemplates - 1e-9)))),
      copied_template_(static_cast<std::size_t>(n_base_haps)),
      next_switch_cm_(static_cast<std::size_t>(n_base_haps)) {
    draw_tree();
    next_tree_cm_ = genealogy_rng_.exponential(kTreeChangesPerCm);
    for (std::size_t h = 0; h < copied_template_.size(); ++h) {
        copied_template_[h] = static_cast<std::uint8_t>(mosaic_rng_.below(kTemplates));
        next_switch_cm_[h] = mosaic_rng_.exponential(kTemplateSwitchesPerCm);
    }
}

void BaseHaplotypes::draw_tree() {
    // Kingman coalescent of the templates: each merge joins two random lineages
    // after an exponential wait at rate k(k-1)/2 for k lineages.
    constexpr int kNodes = 2 * kTemplates - 1;
    // Leaves are nodes 0 to 63 and the 63 merges take the numbers after them. Bit i of a node's
    // mask is set when template i descends from it.
    std::vector<std::uint64_t> mask(kNodes);
    std::vector<double> time(kNodes, 0.0), parent_time(kNodes, 0.0);
    std::vector<int> lineages(kTemplates);
    for (int i = 0; i < kTemplates; ++i) {
        mask[i] = std::uint64_t{1} << i;
        lineages[i] = i;
    }
    double t = 0.0;
    for (int next = kTemplates; next < kNodes; ++next) {
        const double k = static_cast<double>(lineages.size());
        t += genealogy_rng_.exponential(k * (k - 1.0) / 2.0);
        const std::size_t i = genealogy_rng_.below(lineages.size());
        // Drawing from one fewer lineage and stepping over i gives a uniform choice among the
        // others, so a lineage never merges with itself.
        std::size_t j = genealogy_rng_.below(lineages.size() - 1);
        if (j >= i) ++j;
        mask[next] = mask[lineages[i]] | mask[lineages[j]];
        time[next] = t;
        parent_time[lineages[i]] = t;
        parent_time[lineages[j]] = t;
        // The new node must be stored before the last entry moves into slot j: if i is the last
        // slot, it is the new node that has to move there, and pop_back would otherwise drop it.
        lineages[i] = next;
        lineages[j] = lineages.back();
        lineages.pop_back();
    }
    // A mutation falls on a branch in proportion to its length; weighting also
    // by the minor count mimics SNP-chip ascertainment (a flat spectrum of
    // minor allele frequencies rather than mostly rare variants).
    branch_mask_.assign(mask.begin(), mask.end() - 1);
    // The root was left out above: it has no parent branch, and a mutation there would be carried
    // by all templates.
    branch_cumulative_.assign(branch_mask_.size(), 0.0);
    double total = 0.0;
    int best_minor = -1;
    std::size_t best = 0;
    for (std::size_t b = 0; b < branch_mask_.size(); ++b) {
        const int carriers = __builtin_popcountll(branch_mask_[b]);
        const int minor = std::min(carriers, kTemplates - carriers);
        // A branch below the floor adds nothing, so its cumulative value equals the one before it
        // and the draw cannot land on it. With a floor of 4, a branch with 60 carriers counts as 4
        // and passes.
        if (minor >= min_minor_count_) total += (parent_time[b] - time[b]) * minor;
        branch_cumulative_[b] = total;
        if (minor > best_minor) {
            best_minor = minor;
            best = b;
        }
    }
    if (!(total > 0.0)) {
        // No branch passes the frequency floor: use the most common split.
        std::fill(branch_cumulative_.begin(), branch_cumulative_.end(), 0.0);
        // A step from 0 to 1 at the best branch makes each draw below 1 pick that branch.
        for (std::size_t b = best; b < branch_cumulative_.size(); ++b) branch_cumulative_[b] = 1.0;
    }
}

std::uint64_t BaseHaplotypes::draw_mutation_mask() {
    // upper_bound finds the first entry strictly above u, which skips zero-weight branches,
    // including those at the front when u is 0. The draw must stay below the last entry, or no
    // branch would be found.
    const double u = genealogy_rng_.uniform() * branch_cumulative_.back();
    const auto it = std::upper_bound(branch_cumulative_.begin(), branch_cumulative_.end(), u);
    return branch_mask_[static_cast<std::size_t>(it - branch_cumulative_.begin())];
}

void BaseHaplotypes::next_locus(double cm, std::vector<std::uint8_t>& derived) {
    // Several changes may fall between two loci. Only the tree in force at cm matters, so the
    // change points are all passed first and one tree is drawn.
    if (cm >= next_tree_cm_) {
        while (cm >= next_tree_cm_) next_tree_cm_ += genealogy_rng_.exponential(kTreeChangesPerCm);
        draw_tree();
    }
    const std::uint64_t mask = draw_mutation_mask();
    derived.resize(copied_template_.size());
    // Each haplotype keeps its own switch point, and the newly drawn template may be the same as
    // before. The allele is then the template's bit in the mutation mask.
    for (std::size_t h = 0; h < copied_template_.size(); ++h) {
        if (cm >= next_switch_cm_[h]) {
            while (cm >= next_switch_cm_[h]) next_switch_cm_[h] += mosaic_rng_.exponential(kTemplateSwitchesPerCm);
            copied_template_[h] = static_cast<std::uint8_t>(mosaic_rng_.below(kTemplates));
        }
        derived[h] = static_cast<std::uint8_t>((mask >> copied_template_[h]) & 1u);
    }
}

// Parents must stand before their offspring in pop.animals, because meiosis reads the parent's
// finished segments. An unknown parent contributes one whole base haplotype.
ChromosomeTransmission::ChromosomeTransmission(const Population& pop, double length_cm, SimRng& meiosis_rng) {
    const std::size_t n_haps = 2 * pop.animals.size();
    begin_.resize(n_haps);
    end_.resize(n_haps);
    segments_.reserve(n_haps * 4);
    // The gamete is built in its own buffer because meiosis reads segments_ while it runs;
    // appending there directly could move the storage under it.
    std::vector<Segment> gamete;
    for (std::size_t i = 0; i < pop.animals.size(); ++i) {
        const SimAnimal& a = pop.animals[i];
        for (int side = 0; side < 2; ++side) {
            const std::int64_t parent = side == 0 ? a.sire : a.dam;
            gamete.clear();
            if (parent < 0) gamete.push_back({0.0, side == 0 ? a.sire_base_hap : a.dam_base_hap});
            else meiosis(parent, length_cm, meiosis_rng, gamete);
            begin_[2 * i + side] = static_cast<std::int64_t>(segments_.size());
            segments_.insert(segments_.end(), gamete.begin(), gamete.end());
            end_[2 * i + side] = static_cast<std::int64_t>(segments_.size());
        }
    }
    // The reading cursors start at each haplotype's first segment, ready for loci from the start
    // of the chromosome.
    cursor_ = begin_;
}

void ChromosomeTransmission::meiosis(std::int64_t parent, double length_cm, SimRng& rng,
                                     std::vector<Segment>& gamete) const {
    constexpr double kEnd = std::numeric_limits<double>::infinity();
    // One cursor for each of the parent's two haplotypes; both only advance, since lo grows with
    // every crossover.
    std::int64_t cursor[2] = {begin_[static_cast<std::size_t>(2 * parent)],
                              begin_[static_cast<std::size_t>(2 * parent + 1)]};
    int strand = static_cast<int>(rng.below(2));
    double lo = 0.0;
    double crossover = rng.exponential(kCrossoversPerCm);
    for (;;) {
        // The piece after the last crossover is open-ended, so it takes all remaining segments.
        // Say strand 0 holds base haplotype 3 from 0 and 7 from 40 cM, strand 1 holds 5
        // throughout, and the length is 100. Starting on strand 0 with crossovers at 60 and 130,
        // the gamete becomes 3 from 0, 7 from 40 and 5 from 60.
        const double hi = crossover < length_cm ? crossover : kEnd;
        const std::int64_t end = end_[static_cast<std::size_t>(2 * parent + strand)];
        std::int64_t& c = cursor[strand];
        while (c + 1 < end && segments_[static_cast<std::size_t>(c + 1)].start_cm <= lo) ++c;
        for (std::int64_t k = c; k < end && segments_[static_cast<std::size_t>(k)].start_cm < hi; ++k) {
            // A new segment starts only where the base haplotype changes, so a crossover between
            // identical stretches costs no memory. The start is clipped to lo because the source
            // segment may begin before the crossover.
            const Segment& s = segments_[static_cast<std::size_t>(k)];
            if (gamete.empty() || gamete.back().base_hap != s.base_hap)
                gamete.push_back({std::max(s.start_cm, lo), s.base_hap});
        }
        if (hi == kEnd) break;
        lo = hi;
        strand ^= 1;
        crossover += rng.exponential(kCrossoversPerCm);
    }
}

void drop_genes(const SimOptions& opts, const Population& pop, const GenomeMap& map, const MarkerSink& marker_sink,
                std::vector<double>& raw_tbv, std::vector<double>* raw_tbv2) {
    // The generators live outside the chromosome loop, so each chromosome continues the streams
    // instead of repeating the draws of the one before.
    SimRng genealogy_rng(opts.seed, Stream::Genealogy);
    SimRng mosaic_rng(opts.seed, Stream::Mosaic);
    SimRng meiosis_rng(opts.seed, Stream::Meiosis);
    const std::int64_t n = static_cast<std::int64_t>(pop.animals.size());
    raw_tbv.assign(static_cast<std::size_t>(n), 0.0);
    if (raw_tbv2 != nullptr) raw_tbv2->assign(static_cast<std::size_t>(n), 0.0);
    std::vector<std::uint8_t> derived;
    std::vector<std::uint8_t> counts(pop.genotyped.size());

    std::size_t q = 0;
    for (std::size_t c = 0; c < map.chromosomes.size(); ++c) {
        const SimChromosome& chr = map.chromosomes[c];
        ChromosomeTransmission tx(pop, chr.length_cm, meiosis_rng);
        BaseHaplotypes base(pop.n_base_haps, opts.min_maf, genealogy_rng, mosaic_rng);
        // Reads the alleles left by the latest next_locus call, so cm must be the position of that
        // locus. It also moves the cursors of animal i, which cannot go back.
        auto dosage = [&](std::int64_t i, double cm) {
            return static_cast<std::uint8_t>(derived[static_cast<std::size_t>(tx.base_hap_at(2 * i, cm))] +
                                             derived[static_cast<std::size_t>(tx.base_hap_at(2 * i + 1, cm))]);
        };
        // Breeding values cover the whole population, while marker counts cover just the genotyped
        // animals.
        auto add_qtl = [&](const SimQtl& qtl) {
            for (std::int64_t i = 0; i < n; ++i) {
                const double d = dosage(i, qtl.cm);
                raw_tbv[static_cast<std::size_t>(i)] += qtl.effect * d;
                if (raw_tbv2 != nullptr) (*raw_tbv2)[static_cast<std::size_t>(i)] += qtl.effect2 * d;
            }
        };
        std::int64_t j = chr.first_marker;
        const std::int64_t end = chr.first_marker + chr.n_markers;
        for (;;) {
            // The index q carries over between chromosomes; a QTL of a later chromosome waits here
            // until its turn.
            const bool qtl_here = q < map.qtl.size() && map.qtl[q].chromosome == static_cast<std::int32_t>(c);
            // A QTL between markers comes first when it lies before the next marker.
            if (qtl_here && map.qtl[q].marker < 0 &&
                (j >= end || map.qtl[q].cm < map.marker_cm[static_cast<std::size_t>(j)])) {
                base.next_locus(map.qtl[q].cm, derived);
                add_qtl(map.qtl[q++]);
                continue;
            }
            // Checked after the QTL branch, so that QTL beyond the last marker are still dropped.
            if (j >= end) break;
            const double cm = map.marker_cm[static_cast<std::size_t>(j)];
            // A QTL that is itself a marker reuses this draw below. Another next_locus call would
            // give it a different mutation from the one written for the marker.
            base.next_locus(cm, derived);
            for (std::size_t k = 0; k < pop.genotyped.size(); ++k) counts[k] = dosage(pop.genotyped[k], cm);
            marker_sink(j, counts);
            while (q < map.qtl.size() && map.qtl[q].marker == j) add_qtl(map.qtl[q++]);
            ++j;
        }
    }
}

}  // namespace qsim
