// `quennix --reml --MME` by the observed-only route end to end: the estimates of
// dense REML on A22 equal those of the full equations (both exact), with and
// without --pedigree; the automatic choice of the route on a pedigree much larger
// than the records and the fall-back when A22 cannot be had; --normalize puts
// every route on the scale of the rescaled inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "dense_result_file.h"
#include "mme/mme_fixture.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::run_quennix;
using testutil::TempDir;

// A simulated herd: pedigree file, its A-inverse written by the program, and
// records (with a herd factor and a covariate) on every `record_every`-th animal,
// or for a negative value on all but every |record_every|-th.
struct Herd {
    TempDir dir;
    std::string ped, phe, ainv;
    std::string first_recorded;
    Herd(int n_animals, int record_every, std::uint64_t seed) {
        testmme::FixtureDraws draws(seed);
        std::ostringstream ped_text, phe_text;
        ped_text << "animal\tsire\tdam\n";
        phe_text << "ID\ttrait\therd\tweight\n";
        std::vector<double> bv(n_animals);
        const int founders = std::max(10, n_animals / 20);
        for (int i = 0; i < n_animals; ++i) {
            const std::string id = "an" + std::to_string(i + 1);
            std::string sire = "0", dam = "0";
            bv[i] = draws.normal();
            if (i >= founders) {
                // Parents among the last 60 animals, as in a herd of overlapping
                // generations (random mates over the whole pedigree would make the
                // factor of the equations nearly dense).
                const int lo = std::max(0, i - 60) / 2 * 2;
                const int s = lo + draws.below((i - lo) / 2) * 2, d = lo + 1 + draws.below((i - lo) / 2) * 2;
                sire = "an" + std::to_string(s + 1);
                dam = "an" + std::to_string(d + 1);
                bv[i] = 0.5 * (bv[s] + bv[d]) + std::sqrt(0.5) * draws.normal();
            }
            ped_text << id << "\t" << sire << "\t" << dam << "\n";
            const bool recorded =
                record_every > 0 ? i % record_every == record_every - 1 : i % -record_every != 0;
            if (!recorded) continue;
            if (first_recorded.empty()) first_recorded = id;
            const int herd = draws.below(3);
            const double weight = 3.0 + draws.normal();
            phe_text << id << "\t" << detail::general_text(20.0 + 1.5 * herd + 0.8 * weight + bv[i] + 1.2 * draws.normal(), 12)
                     << "\tH" << herd << "\t" << detail::general_text(weight, 12) << "\n";
        }
        ped = dir.file("ped.txt");
        phe = dir.file("phe.txt");
        ainv = dir.file("ainv");
        testutil::write_file(ped, ped_text.str());
        testutil::write_file(phe, phe_text.str());
        const auto r = run_quennix({"--kinship", "--pedigree", ped, "--Ainv", "--out", ainv});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    testutil::RunResult reml(const std::string& out, const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"--reml",      "--MME", "--kin-file", ainv, "--phefile", phe, "--phe-pos", "2",
                                         "--covar-pos", "3",     "--qcovar-pos", "4", "--out", dir.file(out)};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_quennix(args);
    }
    std::string log_of(const std::string& out) const { return testutil::read_file(dir.file(out + ".log")); }
    testutil::FileEstimates estimates(const std::string& out) const {
        return testutil::estimates_in(testutil::read_file(dir.file(out + ".variance_components.txt")));
    }
};

// 240 animals, 200 of them with records.
const Herd& small_herd() {
    static const Herd h(240, -6, 5);
    return h;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(MMEObservedRoute, EstimatesEqualTheFullEquationsWithAndWithoutPedigree) {
    const Herd& h = small_herd();
    const auto full = h.reml("full", {"--mme-reml-mode", "full", "--mme-solver", "ldlt", "--trace-mode", "exact"});
    ASSERT_EQ(full.status, 0) << full.err;
    const testutil::FileEstimates reference = h.estimates("full");
    struct Case {
        const char* out;
        std::vector<std::string> extra;
        const char* source;
        double tol;  // relative to the phenotypic variance
    };
    const Case cases[] = {
        {"rec", {"--var-method", "direct"}, "Observed-only dense A22 from pedigree recovered in Ainv", 1e-4},
        {"ped", {"--var-method", "direct", "--pedigree", h.ped}, "Observed-only dense A22 from pedigree closure", 1e-4},
        {"dbl", {"--var-method", "direct", "--compute-precision", "float64"},
         "Observed-only dense A22 from pedigree recovered in Ainv", 1e-4},
        // The default dense method takes its traces from random probes.
        {"chol", {"--predict", "--reliability"}, "Observed-only dense A22 from pedigree recovered in Ainv", 0.05},
    };
    const double total = reference.sigma_a2 + reference.sigma_e2;
    for (const Case& c : cases) {
        std::vector<std::string> extra = {"--mme-reml-mode", "observed-only"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        const auto r = h.reml(c.out, extra);
        ASSERT_EQ(r.status, 0) << c.out << "\n" << r.err;
        const std::string log = h.log_of(c.out);
        EXPECT_TRUE(has(log, "   MME REML mode: observed-only (forced)")) << log;
        EXPECT_TRUE(has(log, std::string("Method: ") + c.source + " -> dense REML [")) << log;
        const testutil::FileEstimates e = h.estimates(c.out);
        EXPECT_NEAR(e.sigma_a2, reference.sigma_a2, c.tol * total) << c.out;
        EXPECT_NEAR(e.sigma_e2, reference.sigma_e2, c.tol * total) << c.out;
        EXPECT_TRUE(has(testutil::read_file(h.dir.file(std::string(c.out) + ".variance_components.txt")),
                        "MME REML mode: observed-only"));
    }
    // With --predict the BLUP of every animal follows, reliabilities included.
    const std::vector<std::string> ebv = testutil::read_lines(h.dir.file("chol.ebv"));
    EXPECT_EQ(ebv.size(), 241u);
    EXPECT_EQ(ebv[0], "ID\tEBV\tSE\tPEV\tReliability");
    EXPECT_EQ(testutil::read_lines(h.dir.file("chol.beta"))[0], "Name\tEstimate\tSE\tz\tPr(>|z|)");
}

TEST(MMEObservedRoute, NormalizeKeepsEveryRouteOnTheScaleOfTheRescaledInverse) {
    // With A/c in place of A the REML optimum has c sa2 in place of sa2 and the
    // same se2, whichever way A22 was obtained.
    const Herd& h = small_herd();
    const std::vector<std::string> base = {"--mme-reml-mode", "observed-only", "--var-method", "direct"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), base.begin(), base.end());
        return extra;
    };
    ASSERT_EQ(h.reml("raw", with({"--pedigree", h.ped})).status, 0);
    const testutil::FileEstimates raw = h.estimates("raw");
    for (const char* out : {"norm_ped", "norm_rec"}) {
        const bool pedigree = std::string(out) == "norm_ped";
        const auto r = h.reml(out, pedigree ? with({"--normalize", "--pedigree", h.ped}) : with({"--normalize"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string log = h.log_of(out);
        const std::size_t at = log.find("Applied: Ainv *= ");
        ASSERT_NE(at, std::string::npos) << log;
        const double c = std::stod(log.substr(at + 17));
        EXPECT_GT(std::abs(c - 1.0), 0.01);  // a real rescaling
        const testutil::FileEstimates e = h.estimates(out);
        EXPECT_NEAR(e.sigma_a2, c * raw.sigma_a2, 2e-4 * (e.sigma_a2 + e.sigma_e2)) << out;
        EXPECT_NEAR(e.sigma_e2, raw.sigma_e2, 2e-4 * (e.sigma_a2 + e.sigma_e2)) << out;
    }
}

TEST(MMEObservedRoute, AutoTakesTheRouteOnALargePedigreeAndFallsBackWhenA22IsUnavailable) {
    // 5,100 animals and 34 records: more animals than the trigger needs.
    const Herd big(5100, 150, 9);
    const auto ok = big.reml("auto", {"--var-method", "direct"});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(has(big.log_of("auto"), "   MME REML mode: auto (auto-selected)"));
    EXPECT_TRUE(has(big.log_of("auto"), "Method: Observed-only dense A22 from pedigree recovered in Ainv"));

    // A pedigree that lacks a recorded animal (its own row gone, its offspring's
    // parent unknown): auto falls back to the full equations, a forced route
    // ends as a numerical failure.
    std::string cut;
    for (const std::string& row : testutil::read_lines(big.ped)) {
        std::istringstream in(row);
        std::string id, sire, dam;
        in >> id >> sire >> dam;
        if (id == big.first_recorded) continue;
        cut += id + "\t" + (sire == big.first_recorded ? "0" : sire) + "\t" + (dam == big.first_recorded ? "0" : dam) +
               "\n";
    }
    const std::string bad = big.dir.file("bad_ped.txt");
    testutil::write_file(bad, cut);
    const auto fallback = big.reml("fallback", {"--pedigree", bad, "--mme-solver", "ldlt", "--max-iter", "3"});
    ASSERT_EQ(fallback.status, 0) << fallback.err;
    const std::string log = big.log_of("fallback");
    EXPECT_TRUE(has(log, "⚠️  Observed-only REML acceleration unavailable: Observed ID not found in pedigree: " +
                             big.first_recorded))
        << log;
    EXPECT_TRUE(has(log, "   Falling back to legacy full-Ainv MME REML.")) << log;
    EXPECT_TRUE(has(log, "📊 Univariate REML Analysis Results\n")) << log;

    const auto forced = big.reml("forced", {"--pedigree", bad, "--mme-reml-mode", "observed-only"});
    EXPECT_EQ(forced.status, 2);
    EXPECT_TRUE(has(forced.err, "Observed-only MME REML requested but unavailable: Observed ID not found in pedigree: " +
                                    big.first_recorded))
        << forced.err;

    // Below the trigger auto stays on the full equations.
    ASSERT_EQ(small_herd().reml("small_auto", {"--mme-solver", "ldlt", "--max-iter", "3"}).status, 0);
    EXPECT_FALSE(has(small_herd().log_of("small_auto"), "Observed-only REML acceleration"));
}

TEST(MMEObservedRoute, APedigreeThatIsNotTheInversesStopsTheRun) {
    const Herd& h = small_herd();
    // Every parent unknown: the relationships of another population.
    std::string founders;
    for (const std::string& row : testutil::read_lines(h.ped)) {
        std::istringstream in(row);
        std::string id;
        in >> id;
        founders += id + (id == "animal" ? "\tsire\tdam\n" : "\t0\t0\n");
    }
    const std::string wrong = h.dir.file("founders_ped.txt");
    testutil::write_file(wrong, founders);
    const auto r = h.reml("wrong", {"--pedigree", wrong, "--mme-reml-mode", "observed-only", "--var-method", "direct"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "The pedigree " + wrong + " does not match the loaded inverse")) << r.err;
    EXPECT_FALSE(testutil::fs::exists(h.dir.file("wrong.variance_components.txt")));
}

}  // namespace
}  // namespace quennix
