// LD pruning against a plain implementation of its rules. Not against plink's
// --indep-pairwise on purpose: plink walks its windows differently and breaks
// ties by other rules, so the kept sets differ; the rules here (windows in
// (chromosome, position) order, the rarer variant of a pair dropped, the later one
// on equal frequencies, r2 equal to the threshold kept) are checked on
// hand-worked cases below.
#include "genotype/qc_ld_prune.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "genotype/detail/qc_ld_planes.h"
#include "core/run_log.h"
#include "qc_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::TempDir;

// Textbook squared Pearson correlation over the samples called in both variants.
double pearson_r2(const qcfix::Genotypes& g, int a, int b, const std::vector<std::int32_t>& samples) {
    if (a == b) return 1.0;
    std::vector<double> x, y;
    for (int s : samples)
        if (g.at(a, s) >= 0 && g.at(b, s) >= 0) {
            x.push_back(g.at(a, s));
            y.push_back(g.at(b, s));
        }
    const double n = static_cast<double>(x.size());
    if (x.size() <= 1) return 0.0;
    const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n, my = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double sxx = 0, syy = 0, sxy = 0;
    for (std::size_t k = 0; k < x.size(); ++k) {
        sxx += (x[k] - mx) * (x[k] - mx);
        syy += (y[k] - my) * (y[k] - my);
        sxy += (x[k] - mx) * (y[k] - my);
    }
    if (sxx / n <= 1e-12 || syy / n <= 1e-12) return 0.0;
    return std::min(sxy * sxy / (sxx * syy), 1.0);
}

double minor_frequency(const qcfix::Genotypes& g, int v, const std::vector<std::int32_t>& samples) {
    double sum = 0, called = 0;
    for (int s : samples)
        if (g.at(v, s) >= 0) {
            sum += g.at(v, s);
            called += 2;
        }
    if (called == 0) return 0.0;
    const double p = sum / called;
    return std::min(p, 1.0 - p);
}

// The pruning rules written out plainly: sort by (chromosome text, position, list
// position); per chromosome compare within the windows; of a pair above the
// threshold drop the rarer variant, the later one on equal frequencies.
std::vector<std::int32_t> brute_prune(const qcfix::Genotypes& g, const std::vector<std::int32_t>& samples,
                                      const std::vector<std::int32_t>& snps, const QCLdPruneSpec& prune) {
    const int count = static_cast<int>(snps.size());
    std::vector<int> order(count);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const auto &va = g.variants[snps[a]], &vb = g.variants[snps[b]];
        if (va.chrom != vb.chrom) return va.chrom < vb.chrom;
        if (va.bp != vb.bp) return va.bp < vb.bp;
        return a < b;
    });
    std::vector<double> maf(count);
    for (int k = 0; k < count; ++k) maf[k] = minor_frequency(g, snps[k], samples);
    std::vector<std::vector<double>> r2(count, std::vector<double>(count));
    for (int a = 0; a < count; ++a)
        for (int b = a; b < count; ++b) r2[a][b] = r2[b][a] = pearson_r2(g, snps[a], snps[b], samples);
    std::vector<bool> kept(count, true);
    const int step = std::max(prune.step, 1);
    // flags: the keep flags a window works on; returns true when j was dropped
    auto resolve = [&](std::vector<bool>& flags, int j, int i) {
        if (!(r2[j][i] > prune.r2)) return false;
        if (maf[j] < 0.999999999999 * maf[i]) {
            flags[j] = false;
            return true;
        }
        flags[i] = false;
        return false;
    };
    for (int g0 = 0; g0 < count;) {
        int g1 = g0 + 1;
        while (g1 < count && g.variants[snps[order[g1]]].chrom == g.variants[snps[order[g0]]].chrom) ++g1;
        if (prune.mode == LD_PRUNE_KB) {
            const std::int64_t window_bp = std::llround(prune.window_kb * 1000);
            for (int a = g0; a < g1; ++a) {
                const int j = order[a];
                if (!kept[j]) continue;
                for (int b = a + 1; b < g1; ++b) {
                    const int i = order[b];
                    if (g.variants[snps[i]].bp - g.variants[snps[j]].bp > window_bp) break;
                    if (kept[i] && resolve(kept, j, i)) break;
                }
            }
        } else {
            for (int start = g0; start < g1; start += step) {
                const int end = std::min(g1, start + prune.window_snps);
                if (end - start < 2) continue;
                std::vector<bool> local = kept;
                for (int a = start; a < end; ++a) {
                    const int j = order[a];
                    if (!local[j]) continue;
                    for (int b = a + 1; b < end; ++b)
                        if (local[order[b]] && resolve(local, j, order[b])) break;
                }
                for (int a = start; a < end; ++a)
                    if (!local[order[a]]) kept[order[a]] = false;
            }
        }
        g0 = g1;
    }
    std::vector<std::int32_t> retained;
    for (int k = 0; k < count; ++k)
        if (kept[k]) retained.push_back(snps[k]);
    return retained;
}

// Variants in linkage: each copies its predecessor with a few changes, some are
// exact duplicates (equal frequency, r2 = 1), some monomorphic; positions are on
// three chromosomes labelled 1, 10 and 2, partly out of order in the .bim.
qcfix::Genotypes linked_genotypes(int n, int m, std::uint64_t seed) {
    qcfix::Rng rng(seed);
    qcfix::Genotypes g;
    g.n = n;
    const char* chroms[] = {"1", "10", "2"};
    std::vector<int> prev(n, 0);
    for (int v = 0; v < m; ++v) {
        const int c = (v * 3) / m;
        std::int64_t bp = 30000 + 10000 * (v % (m / 3 + 1)) + rng.below(9000);  // never negative
        if (v % 11 == 5) bp -= 30000;  // out of .bim order
        g.variants.push_back({chroms[c], "rs" + std::to_string(v), bp});
        std::vector<int> row(n);
        const double p = 0.05 + 0.9 * rng.uniform();
        const int kind = v % 13 == 12 ? 2 : (v % 9 == 4 ? 1 : 0);
        for (int s = 0; s < n; ++s) {
            if (kind == 1) row[s] = prev[s];            // duplicate of the previous variant
            else if (kind == 2) row[s] = 2;             // monomorphic
            else if (v > 0 && rng.uniform() < 0.8) row[s] = rng.uniform() < 0.15 ? (prev[s] + 1) % 3 : prev[s];
            else row[s] = (rng.uniform() < p) + (rng.uniform() < p);
        }
        prev = row;
        for (int s = 0; s < n; ++s)
            if (kind != 1 && rng.uniform() < 0.04) row[s] = -1;
        g.dosage.push_back(row);
    }
    return g;
}

// A linked_genotypes file set written and read back.
struct LinkedSet {
    LinkedSet(int n, int m, std::uint64_t seed) : g(linked_genotypes(n, m, seed)) {
        qcfix::write_plink(dir.file("d"), g);
        bed = load_qc_bed_data(dir.file("d"), n, m);
        bim = read_qc_bim_records(dir.file("d"));
    }
    TempDir dir;
    qcfix::Genotypes g;
    QCBedData bed;
    std::vector<QCPlinkBimRecord> bim;
};

TEST(QcLdPrune, PairwiseR2MatchesPearson) {
    TempDir dir;
    const std::string p = dir.file("d");
    const qcfix::Genotypes g = linked_genotypes(71, 30, 3);
    qcfix::write_plink(p, g, 1);
    const QCBedData bed = load_qc_bed_data(p, 71, 30);
    const auto all = qc_make_index_sequence(71);
    std::vector<std::int32_t> subset;
    for (int s = 0; s < 71; s += 2) subset.push_back(s);
    for (int a = 0; a < 30; ++a)
        for (int b = 0; b < 30; b += 3) {
            EXPECT_NEAR(qc_snp_ld_r2(bed, a, b, all, true), pearson_r2(g, a, b, all), 1e-12) << a << "," << b;
            EXPECT_NEAR(qc_snp_ld_r2(bed, a, b, all, false), pearson_r2(g, a, b, all), 1e-12);
            EXPECT_NEAR(qc_snp_ld_r2(bed, a, b, subset, false), pearson_r2(g, a, b, subset), 1e-12);
        }
    // At most one sample called in both: r2 is 0.
    qcfix::Genotypes two;
    two.n = 3;
    two.variants = {{"1", "a", 1}, {"1", "b", 2}};
    two.dosage = {{0, 2, -1}, {-1, 2, 0}};
    qcfix::write_plink(p, two);
    EXPECT_EQ(qc_snp_ld_r2(load_qc_bed_data(p, 3, 2), 0, 1, qc_make_index_sequence(3), true), 0.0);
}

// The pruned set equals the plain rules on fixtures with ties, duplicates,
// monomorphic variants and three chromosomes, for one and several threads.
TEST(QcLdPrune, MatchesBruteForceForEveryWindowKind) {
    const int n = 90, m = 120;
    LinkedSet set(n, m, 11);
    const qcfix::Genotypes& g = set.g;
    const QCBedData& bed = set.bed;
    const auto& bim = set.bim;
    Logger log(set.dir.file("t.log"));

    std::vector<std::int32_t> subset, snps;
    for (int s = 0; s < n; ++s)
        if (s % 5 != 2) subset.push_back(s);
    for (int v = 0; v < m; ++v)
        if (v % 17 != 3) snps.push_back(v);

    struct Case {
        int mode;
        double window_kb;
        int window_snps, step;
        double r2;
    };
    const Case cases[] = {
        {LD_PRUNE_KB, 50, 0, 5, 0.5},  {LD_PRUNE_KB, 25.0004, 0, 1, 0.2}, {LD_PRUNE_KB, 1000, 0, 1, 0.8},
        {LD_PRUNE_SNPS, 0, 50, 5, 0.5}, {LD_PRUNE_SNPS, 0, 5, 2, 0.3},     {LD_PRUNE_SNPS, 0, 2, 1, 0.5},
        {LD_PRUNE_SNPS, 0, 7, 3, 0.9},  {LD_PRUNE_SNPS, 0, 3, 5, 0.2},     {LD_PRUNE_SNPS, 0, 4, 4, 0.5},
        {LD_PRUNE_SNPS, 0, 6, 1, 1.0},
    };
    const std::vector<std::int32_t> all = qc_make_index_sequence(n);
    const std::vector<std::int32_t>* sample_lists[] = {&all, &subset};
    for (const auto& c : cases) {
        const QCLdPruneSpec prune{c.mode, c.window_kb, c.window_snps, c.step, c.r2};
        for (const auto* samples : sample_lists) {
            const auto expected = brute_prune(g, *samples, snps, prune);
            // The fixture prunes something and keeps something in every case but the last.
            if (c.r2 < 1.0) {
                EXPECT_LT(expected.size(), snps.size());
            }
            EXPECT_GT(expected.size(), 10u);
            for (int threads : {1, 2, 8}) {
                const auto got = qc_ld_prune_global(bed, bim, *samples, snps, prune, threads, log);
                EXPECT_EQ(got, expected) << "mode " << c.mode << " window " << c.window_kb << "/" << c.window_snps
                                         << " step " << c.step << " r2 " << c.r2 << " threads " << threads;
            }
            // The portable pair sums, where the vector ones would otherwise serve.
            detail::ld_planes_allow_avx2(false);
            EXPECT_EQ(qc_ld_prune_global(bed, bim, *samples, snps, prune, 2, log), expected) << "portable";
            detail::ld_planes_allow_avx2(true);
        }
    }
}

// Rows of more than 7 blocks of 256 samples, where the vector pair sums fold their
// byte counters, against the plain rules, on both pair-sum codes.
TEST(QcLdPrune, LongRowsMatchBruteForce) {
    const int n = 1900, m = 60;
    LinkedSet set(n, m, 17);
    Logger log(set.dir.file("t.log"));
    const auto samples = qc_make_index_sequence(n);
    const auto snps = qc_make_index_sequence(m);
    for (const QCLdPruneSpec& prune : {QCLdPruneSpec{LD_PRUNE_SNPS, 0, 10, 2, 0.3}, QCLdPruneSpec{LD_PRUNE_KB, 40, 0, 1, 0.6}}) {
        const auto expected = brute_prune(set.g, samples, snps, prune);
        EXPECT_LT(expected.size(), snps.size());
        for (bool vector_code : {true, false}) {
            detail::ld_planes_allow_avx2(vector_code);
            EXPECT_EQ(qc_ld_prune_global(set.bed, set.bim, samples, snps, prune, 1, log), expected) << vector_code;
        }
        detail::ld_planes_allow_avx2(true);
    }
}

// Large enough that the parallel paths run: 1 and 8 threads keep the same set.
TEST(QcLdPrune, ThreadCountDoesNotChangeTheResult) {
    TempDir dir;
    const std::string p = dir.file("d");
    const int n = 2000, m = 600;
    for (int chroms : {1, 3}) {
        qcfix::Genotypes g = linked_genotypes(n, m, 5);
        if (chroms == 1)
            for (auto& v : g.variants) v.chrom = "7";
        qcfix::write_plink(p, g);
        const QCBedData bed = load_qc_bed_data(p, n, m);
        const auto bim = read_qc_bim_records(p);
        Logger log(dir.file("t.log"));
        const auto samples = qc_make_index_sequence(n);
        const auto snps = qc_make_index_sequence(m);
        const QCLdPruneSpec prunes[] = {
            {LD_PRUNE_KB, 200, 0, 1, 0.3}, {LD_PRUNE_SNPS, 0, 50, 5, 0.3}, {LD_PRUNE_SNPS, 0, 40, 40, 0.3}};
        for (const auto& prune : prunes) {
            const auto one = qc_ld_prune_global(bed, bim, samples, snps, prune, 1, log);
            EXPECT_LT(one.size(), snps.size());
            for (int threads : {2, 8}) EXPECT_EQ(qc_ld_prune_global(bed, bim, samples, snps, prune, threads, log), one);
        }
    }
}

// Hand-worked: three identical variants 50,000 and 50,001 bp apart on chromosome
// 10, one on 2, and on 1 a pair whose r2 is exactly 1/2.
TEST(QcLdPrune, WindowEdgesTiesAndLogLines) {
    TempDir dir;
    const std::string p = dir.file("d");
    qcfix::Genotypes g;
    g.n = 4;
    const std::vector<int> x = {0, 1, 2, 2};
    const std::vector<int> z1 = {0, 0, 1, 1}, z2 = {0, 1, 1, 2};  // r2 = 1/2, frequencies 1/4 and 1/2
    g.variants = {{"10", "x1", 100000}, {"10", "x2", 150000}, {"10", "x3", 200001},
                  {"2", "y1", 5},       {"1", "z1", 7},       {"1", "z2", 8}};
    g.dosage = {x, x, x, x, z1, z2};
    qcfix::write_plink(p, g);
    const QCBedData bed = load_qc_bed_data(p, 4, 6);
    const auto bim = read_qc_bim_records(p);
    const auto all = qc_make_index_sequence(4);
    {
        Logger log(dir.file("t.log"));
        // x1-x2 are exactly 50 kb apart and compared: equal frequencies drop the later
        // x2; x3 is 50,001 bp from x2 and never compared. z1-z2 sit exactly at the
        // threshold and both stay.
        const QCLdPruneSpec prune{LD_PRUNE_KB, 50, 0, 5, 0.5};
        EXPECT_EQ(qc_ld_prune_global(bed, bim, all, qc_make_index_sequence(6), prune, 1, log),
                  (std::vector<std::int32_t>{0, 2, 3, 4, 5}));
        log.close();
    }
    EXPECT_EQ(testutil::read_file(dir.file("t.log")),
              "\n🔧 Running global LD pruning (--indep-pairwise-kb)...\n"
              "\n🔧 Precomputing MAF for LD pruning...\n"
              "✅ MAF precomputed for 6 variants.\n"
              "Pruned 0 variants from chromosome 1, leaving 2.\n"
              "Pruned 1 variants from chromosome 10, leaving 2.\n"
              "Pruned 0 variants from chromosome 2, leaving 1.\n"
              "Pruning complete. 1 of 6 variants removed.\n"
              "📐 Global LD pruning: 6 -> 5 SNPs retained (window=50.0 kb, step=5, r2=0.5)\n");
    {
        Logger log(dir.file("t2.log"));
        // Windows of 2: z1-z2 (r2 1/2 > 0.2, the rarer z1 goes), x1-x2 (x2 goes).
        const QCLdPruneSpec prune{LD_PRUNE_SNPS, 0, 2, 1, 0.2};
        EXPECT_EQ(qc_ld_prune_global(bed, bim, all, qc_make_index_sequence(6), prune, 1, log),
                  (std::vector<std::int32_t>{0, 2, 3, 5}));
        log.close();
        const std::string text = testutil::read_file(dir.file("t2.log"));
        EXPECT_NE(text.find("📐 Global LD pruning: 6 -> 4 SNPs retained (window=2 variants, step=1, r2=0.2)\n"),
                  std::string::npos);
    }
}

}  // namespace

}  // namespace quennix
