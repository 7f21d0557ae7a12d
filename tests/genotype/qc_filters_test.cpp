/*
 * Checks the sample and variant filters against answers worked out a second way: log-factorial
 * probabilities, counts taken straight from a dosage table, and small cases done by hand. The
 * tests that need genotypes write a PLINK set into a TempDir, load its .bed back and pass index
 * lists to the counting code. Expected counts come from the table and not from the packed bytes,
 * so an error in unpacking cannot cancel out.
 */
#include "genotype/qc_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "genotype/detail/qc_bytes.h"
#include "core/run_log.h"
#include "qc_fixture.h"
#include "test_util.h"

namespace quennix {

namespace {

using testutil::TempDir;

// Independent exact-test p-value: the heterozygote-count distribution given the
// allele counts, P(h) = N! / (h0! h! h2!) * 2^h / C(2N, rare), from log-factorials.
double hwe_reference(int hom0, int het, int hom2) {
    const int n = hom0 + het + hom2;
    // Twice the smaller homozygote count plus the heterozygotes: 10/2/3 gives 2 * 3 + 2 = 8 rare
    // alleles among 15 samples. This never exceeds n, which keeps homc from going negative below.
    const int rare = 2 * std::min(hom0, hom2) + het;
    if (n == 0 || rare == 0) return 1.0;
    // lgamma(k + 1) is log k!. The sum stays in logs because factorials of counts in the thousands
    // do not fit a double.
    auto log_p = [&](int h) {
        const int homr = (rare - h) / 2, homc = n - h - homr;
        return std::lgamma(n + 1.0) - std::lgamma(homr + 1.0) - std::lgamma(h + 1.0) - std::lgamma(homc + 1.0) +
               h * std::log(2.0) - (std::lgamma(2.0 * n + 1) - std::lgamma(rare + 1.0) - std::lgamma(2.0 * n - rare + 1));
    };
    const double obs = log_p(het);
    double tail = 0.0, total = 0.0;
    // Heterozygotes take one rare allele each and homozygotes two, so h has the parity of rare and
    // the halving in log_p is exact. For 8 rare alleles h runs over 0, 2, 4, 6, 8.
    for (int h = rare % 2; h <= rare; h += 2) {
        const double lp = log_p(h);
        total += std::exp(lp);
        // The p-value adds up the tables that are no more likely than the observed one. The slack
        // of 1e-9 keeps equally likely tables in the tail when their logs differ by rounding.
        if (lp <= obs + 1e-9) tail += std::exp(lp);
    }
    return std::min(tail / total, 1.0);
}

TEST(QcFilters, HweExactTest) {
    // With 100 samples and both alleles at 1/2, 50 heterozygotes is the most likely count, so
    // every table belongs to the tail. The next line has none at all, the far end of the
    // distribution.
    EXPECT_DOUBLE_EQ(qc_hwe_exact_p(25, 50, 25), 1.0);
    EXPECT_LT(qc_hwe_exact_p(50, 0, 50), 1e-20);
    EXPECT_NEAR(qc_hwe_exact_p(30, 40, 30), 0.0469, 5e-5);
    EXPECT_DOUBLE_EQ(qc_hwe_exact_p(0, 0, 40), 1.0);
    EXPECT_DOUBLE_EQ(qc_hwe_exact_p(0, 0, 0), 1.0);

    struct Case {
        int hom0, het, hom2;
    };
    std::vector<Case> cases = {{1, 0, 0}, {0, 1, 0}, {3, 1, 0}, {10, 2, 3}, {7, 9, 1}, {100, 20, 5}, {1, 98, 1},
                               {400, 420, 180}, {4900, 4200, 900}, {3000, 4000, 3000}, {9000, 990, 10},
                               // About 50,000 samples: 32-bit products of these counts overflow.
                               {12500, 25000, 12500}, {12000, 25400, 12600}, {30000, 16000, 4000}};
    qcfix::Rng rng(7);
    // The fixed seed gives the same 40 count triples, each count from 0 to 59, on every run.
    for (int k = 0; k < 40; ++k) cases.push_back({rng.below(60), rng.below(60), rng.below(60)});
    for (const auto& c : cases) {
        const double p = qc_hwe_exact_p(c.hom0, c.het, c.hom2);
        const double ref = hwe_reference(c.hom0, c.het, c.hom2);
        // The tolerance is relative because p-values span many orders of magnitude; the tiny
        // absolute term keeps it above zero if the reference underflows to 0.
        EXPECT_NEAR(p, ref, 1e-6 * ref + 1e-300) << c.hom0 << "/" << c.het << "/" << c.hom2;
        // The early-stopping form used by the filter makes the same decisions.
        for (double threshold : {1e-300, 1e-50, 1e-6, 0.01, 0.05, 0.5, 0.999, 1.0})
            EXPECT_EQ(detail::qc_hwe_exact_p_bounded(c.hom0, c.het, c.hom2, threshold) >= threshold, p >= threshold)
                << c.hom0 << "/" << c.het << "/" << c.hom2 << " at " << threshold;
        // Swapping the homozygote classes changes nothing.
        EXPECT_DOUBLE_EQ(p, qc_hwe_exact_p(c.hom2, c.het, c.hom0));
    }
}

TEST(QcFilters, Maf) {
    struct Case {
        QCVariantStats stats;
        double maf;
    };
    // The frequency is alt_sum / (2 * n_nonmiss), folded to the smaller side: 3 / 20 is 0.15, and
    // 17 / 20 = 0.85 folds to 0.15 as well. The 2 missing calls in those rows do not enter the
    // denominator.
    const Case cases[] = {
        {{10, 0, 10, 0, 10, 0}, 0.5},  // alt_sum == n_nonmiss: p = 0.5 exactly
        {{10, 0, 20, 0, 0, 10}, 0.0},  // only dosage 2
        {{0, 10, 0, 0, 0, 0}, 0.0},    // nothing called
        {{10, 2, 3, 8, 1, 1}, 0.15},
        {{10, 2, 17, 1, 1, 8}, 0.15},
    };
    for (const auto& c : cases) EXPECT_NEAR(qc_maf(c.stats), c.maf, 1e-15);
}

// All counting paths agree with a count made from the dosage table, also with
// garbage (missing codes) in the padding slots.
TEST(QcFilters, VariantCountsAndSampleMissingness) {
    TempDir dir;
    const std::string p = dir.file("d");
    // Four samples fill their byte exactly; the other sizes leave 1 to 3 padding slots in the last
    // byte of a row, where a count running past sample n would pick up extra missing calls.
    for (int n : {1, 4, 31, 75, 130}) {
        const qcfix::Genotypes g = qcfix::random_genotypes(n, 12, 100 + n, 0.2);
        qcfix::write_plink(p, g, /*padding=*/1);
        const QCBedData bed = load_qc_bed_data(p, n, 12);
        const std::vector<std::int32_t> all = qc_make_index_sequence(n);
        std::vector<std::int32_t> subset;
        for (int s = 0; s < n; ++s)
            if (s % 3 != 1) subset.push_back(s);
        const std::vector<std::int32_t> snps = qc_make_index_sequence(12);
        const auto by_row_all = qc_variant_stats_by_row(bed, all, snps);
        const auto by_row_subset = qc_variant_stats_by_row(bed, subset, snps);

        for (int v = 0; v < 12; ++v) {
            const std::vector<std::int32_t>* lists[] = {&all, &subset};
            for (const std::vector<std::int32_t>* list : lists) {
                QCVariantStats ref;
                for (int s : *list) {
                    const int d = g.at(v, s);
                    if (d < 0) continue;
                    ref.n_nonmiss++;
                    ref.alt_sum += d;
                    (d == 0 ? ref.n_hom0 : d == 1 ? ref.n_het : ref.n_hom2)++;
                }
                // Called and missing calls add up to the length of the list, not to the number of
                // samples in the file.
                ref.n_miss = static_cast<int>(list->size()) - ref.n_nonmiss;
                std::vector<QCVariantStats> got = {qc_variant_stats(bed, v, *list, false),
                                                   (list == &all ? by_row_all : by_row_subset)[v]};
                // The last argument is true only together with the list that holds every sample in
                // file order; for the subset it has to be false.
                if (list == &all) got.push_back(qc_variant_stats(bed, v, all, true));
                for (const auto& s : got) {
                    EXPECT_EQ(s.n_nonmiss, ref.n_nonmiss) << n << " " << v;
                    EXPECT_EQ(s.n_miss, ref.n_miss);
                    EXPECT_EQ(s.alt_sum, ref.alt_sum);
                    EXPECT_EQ(s.n_hom0, ref.n_hom0);
                    EXPECT_EQ(s.n_het, ref.n_het);
                    EXPECT_EQ(s.n_hom2, ref.n_hom2);
                }
            }
        }
        const auto missing = qc_sample_missing_counts(bed, subset);
        // Results follow the order of the list: missing[k] belongs to sample subset[k]. The size
        // is asserted first because the loop indexes by it.
        ASSERT_EQ(missing.size(), subset.size());
        for (std::size_t k = 0; k < subset.size(); ++k) {
            int ref = 0;
            for (int v = 0; v < 12; ++v) ref += g.at(v, subset[k]) < 0;
            EXPECT_EQ(missing[k], ref) << n << " sample " << subset[k];
        }
    }
}

// Thresholds are inclusive: a sample missing in 5 of 100 variants has call rate
// 0.95 and stays at 0.95; the variant filters keep everything at threshold 0.
TEST(QcFilters, ThresholdsAreInclusive) {
    TempDir dir;
    const std::string p = dir.file("d");
    qcfix::Genotypes g;
    g.n = 4;
    for (int v = 0; v < 100; ++v) {
        g.variants.push_back({"1", "rs" + std::to_string(v), v});
        // sample 0 missing in 5 rows, sample 1 in 6, variant 99 all missing, the rest monomorphic
        g.dosage.push_back({v < 5 ? -1 : 2, v < 6 ? -1 : 2, v == 99 ? -1 : 2, v == 99 ? -1 : 2});
    }
    qcfix::write_plink(p, g);
    const QCBedData bed = load_qc_bed_data(p, 4, 100);
    Logger log(dir.file("t.log"));
    const auto all = qc_make_index_sequence(4);
    // Sample 0 has 95 / 100 calls and just stays, sample 1 has 94 / 100 and goes, and samples 2
    // and 3 have 99 / 100.
    EXPECT_EQ(qc_filter_samples_by_call_rate(bed, all, 0.95, log), (std::vector<std::int32_t>{0, 2, 3}));

    const auto snps = qc_make_index_sequence(100);
    // A double, so that the call-rate predicate does not divide integers.
    const double n_listed = 4.0;
    const std::function<bool(const QCVariantStats&)> predicates[] = {
        [&](const QCVariantStats& s) { return s.n_nonmiss / n_listed >= 0.0; },
        [&](const QCVariantStats& s) { return qc_maf(s) >= 0.0; },
        [&](const QCVariantStats& s) { return qc_hwe_exact_p(s.n_hom0, s.n_het, s.n_hom2) >= 0.0; },
    };
    for (const auto& pred : predicates) EXPECT_EQ(qc_filter_variants("--x", pred, bed, all, snps, log), snps);

    // Emptied lists stop with the step's message.
    EXPECT_EQ(qcfix::error_of([&] { qc_filter_samples_by_call_rate(bed, all, 1.0, log); }),
              "All samples removed by --indv-rate filter");
    // Every call in the fixture has dosage 2, so each minor allele frequency is 0 and falls below
    // 0.01. The option name in the message is the first argument of the call.
    EXPECT_EQ(qcfix::error_of([&] {
                  qc_filter_variants("--maf", [](const QCVariantStats& s) { return qc_maf(s) >= 0.01; }, bed, all,
                                     snps, log);
              }),
              "All SNPs removed by --maf filter");
    log.close();
    const std::string text = testutil::read_file(dir.file("t.log"));
    // Searched for as a substring, because the later filter calls write to the same log.
    EXPECT_NE(text.find("--indv-rate: filtering samples with call rate >= 0.95\n--indv-rate: 3 samples retained\n"),
              std::string::npos);
    EXPECT_NE(text.find("--x: 100 variants retained\n"), std::string::npos);
}

}  // namespace

}  // namespace quennix
