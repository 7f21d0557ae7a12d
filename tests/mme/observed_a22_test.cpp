// A22 of the observed animals: every route (dense file, pedigree closure,
// recovered pedigree, reduced-precision elimination, solves with the inverse)
// against the block of a dense inverse of Ainv; the scale of a rescaled inverse;
// the refusal of a dense file that is not A; the pedigree recovery's patterns and
// the automatic trigger.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/run_log.h"
#include "genotype/kinship_files.h"
#include "mme/ainv_pedigree_recovery.h"
#include "mme/observed_a22_loader.h"
#include "mme/observed_a22_pedigree.h"
#include "mme_fixture.h"
#include "pedigree/ainv.h"
#include "test_util.h"

namespace quennix {
namespace {

using testutil::TempDir;

// A parents-first pedigree of 150 animals (some with one or no known parent), its
// Henderson inverse as the program builds it, the dense inverse of that, and 45
// observed animals (more than one block of 32 and of 24 columns).
struct Herd {
    std::vector<std::string> ids;
    std::vector<std::int32_t> sire, dam;
    SpMat Ainv;
    Eigen::MatrixXd A, A_exact;  // the inverse of Ainv (held in single precision), and A exactly
    std::vector<int> observed;
    std::string pedigree_text;

    Herd() {
        const int N = 150;
        testmme::FixtureDraws draws(21);
        std::ostringstream ped;
        ped << "ID\tSire\tDam\n";
        for (int i = 0; i < N; ++i) {
            ids.push_back("cow" + std::to_string(1000 + i));
            int s = -1, d = -1;
            if (i >= 15) {
                if (draws.uniform() < 0.9) s = draws.below(i);
                if (draws.uniform() < 0.8) d = draws.below(i);
                if (d == s) d = -1;
            }
            sire.push_back(s);
            dam.push_back(d);
            ped << ids[i] << "\t" << (s >= 0 ? ids[s] : "0") << "\t" << (d >= 0 ? ids[d] : "NA") << "\n";
            if (i % 10 == 4 || i % 10 == 7 || i % 10 == 9) observed.push_back(i);
        }
        pedigree_text = ped.str();
        Ainv = ainv_from_parent_positions(sire, dam).cast<double>();
        Ainv.makeCompressed();
        A = Eigen::MatrixXd(Ainv).inverse();
        // A = T D T' in double precision, T = (I - P)^-1 with P holding 1/2 per
        // known parent, D by Henderson's rules without inbreeding.
        Eigen::MatrixXd I_minus_P = Eigen::MatrixXd::Identity(N, N);
        Eigen::VectorXd D(N);
        for (int i = 0; i < N; ++i) {
            for (int p : {sire[i], dam[i]})
                if (p >= 0) I_minus_P(i, p) -= 0.5;
            D(i) = sire[i] >= 0 && dam[i] >= 0 ? 0.5 : (sire[i] >= 0 || dam[i] >= 0 ? 0.75 : 1.0);
        }
        const Eigen::MatrixXd T = I_minus_P.triangularView<Eigen::Lower>().solve(Eigen::MatrixXd::Identity(N, N));
        A_exact = T * D.asDiagonal() * T.transpose();
    }
    Eigen::MatrixXd block(double scale = 1.0, bool exact = false) const {
        const int m = static_cast<int>(observed.size());
        Eigen::MatrixXd B(m, m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < m; ++j) B(i, j) = (exact ? A_exact : A)(observed[i], observed[j]) / scale;
        return B;
    }
    std::vector<std::string> observed_ids() const {
        std::vector<std::string> out;
        for (int o : observed) out.push_back(ids[o]);
        return out;
    }
};

const Herd& herd() {
    static const Herd h;
    return h;
}

void prepare(SparseInverseSolver& s, const SpMat& Ainv, MMESolverBackend backend) {
    s.backend = backend;
    s.use_float32 = 0;
    s.pcg_tol = 1e-10;
    s.pcg_maxit = 5000;
    EXPECT_TRUE(s.factorize(Ainv));
}

double max_abs_diff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    if (a.rows() != b.rows() || a.cols() != b.cols()) return INFINITY;
    return (a - b).cwiseAbs().maxCoeff();
}

TEST(ObservedA22, EveryRouteReturnsTheObservedBlockOfTheInverse) {
    const Herd& h = herd();
    TempDir dir;
    Logger log(dir.file("a22.log"));
    const Eigen::MatrixXd expected = h.block();
    const int N = static_cast<int>(h.ids.size());
    // Dense A written as the kinship mode writes it (single precision).
    WriteGRMBin(dir.file("dense"), h.A.cast<float>(), h.ids, std::cout);
    testutil::write_file(dir.file("ped.txt"), h.pedigree_text);
    SparseInverseSolver ldlt;
    prepare(ldlt, h.Ainv, MME_BACKEND_LDLT);
    SparseInverseSolver pcg;
    prepare(pcg, h.Ainv, MME_BACKEND_PCG);
    const auto chooser = [&](const std::string& prefix, const std::string& pedigree) {
        return load_or_extract_observed_A22_for_mme_reml(h.Ainv, 1.0, prefix, pedigree, ldlt, h.ids, h.observed, 600,
                                                         1e-8, log);
    };

    struct Case {
        const char* route;
        ObservedA22BuildResult result;
        const char* source;
        double tol;
        bool exact = false;  // against A = T D T' rather than the inverse of the stored Ainv
    };
    const Eigen::MatrixXd exact = h.block(1.0, true);
    const Case cases[] = {
        {"dense file", chooser(dir.file("dense"), ""), "Observed-only dense A22 from matching dense kinship", 1e-6},
        // Both pedigree routes apply A = T D T' in double precision.
        {"pedigree closure", chooser(dir.file("none"), dir.file("ped.txt")),
         "Observed-only dense A22 from pedigree closure", 1e-10, true},
        {"recovered pedigree", chooser(dir.file("none"), ""), "Observed-only dense A22 from pedigree recovered in Ainv",
         1e-10, true},
        {"elimination", build_observed_A22_from_reduced_precision_ainv(h.Ainv, 600, 1e-8, h.observed, log),
         "Reduced-precision observed A22 from Ainv [ldlt]", 1e-10},
        {"direct solves ldlt", extract_observed_A22_from_ainv(ldlt, h.observed, log),
         "Observed-only A22 from direct Ainv solves [ldlt]", 1e-10},
        {"direct solves pcg", extract_observed_A22_from_ainv(pcg, h.observed, log),
         "Observed-only A22 from direct Ainv solves [pcg]", 1e-7},
        {"block extraction", {extract_observed_A22_from_sparse_inverse_solver(ldlt, h.observed, N, log), "", {}, false},
         "", 1e-10},
    };
    for (const Case& c : cases) {
        EXPECT_LT(max_abs_diff(c.result.A22, c.exact ? exact : expected), c.tol) << c.route;
        EXPECT_EQ(c.result.source, c.source) << c.route;
        EXPECT_TRUE(c.result.A22.isApprox(c.result.A22.transpose(), 0.0)) << c.route;  // exactly symmetric
    }
    // The iterative direct route says it is approximate.
    EXPECT_TRUE(cases[5].result.approximate);
    EXPECT_EQ(cases[5].result.notes.size(), 1u);
    EXPECT_FALSE(cases[2].result.approximate);

    // An observed set that is a whole component: no unobserved block is solved.
    std::vector<int> everyone(N);
    for (int i = 0; i < N; ++i) everyone[i] = i;
    const ObservedA22BuildResult whole = build_observed_A22_from_reduced_precision_ainv(h.Ainv, 600, 1e-8, everyone, log);
    EXPECT_EQ(whole.source, "Reduced-precision observed A22 from Ainv [exact]");
    EXPECT_LT(max_abs_diff(whole.A22, h.A), 1e-10);
}

TEST(ObservedA22, ARescaledInverseGivesA22AtItsOwnScale) {
    // --normalize multiplies the inverse by c: every route must return the block
    // of (c Ainv)^-1, the A of the BLUP that follows.
    const Herd& h = herd();
    const double c = 0.8;
    const SpMat scaled = c * h.Ainv;
    TempDir dir;
    Logger log(dir.file("scale.log"));
    WriteGRMBin(dir.file("dense"), h.A.cast<float>(), h.ids, std::cout);
    testutil::write_file(dir.file("ped.txt"), h.pedigree_text);
    SparseInverseSolver solver;
    prepare(solver, scaled, MME_BACKEND_LDLT);
    const Eigen::MatrixXd expected = h.block(c);
    struct Case {
        std::string prefix, pedigree, source;
        double tol;
    };
    const Case cases[] = {
        {dir.file("dense"), "", "Observed-only dense A22 from matching dense kinship", 1e-6},
        {dir.file("none"), dir.file("ped.txt"), "Observed-only dense A22 from pedigree closure", 1e-5},
        {dir.file("none"), "", "Observed-only dense A22 from pedigree recovered in Ainv", 1e-6},
    };
    for (const Case& k : cases) {
        const ObservedA22BuildResult r = load_or_extract_observed_A22_for_mme_reml(
            scaled, c, k.prefix, k.pedigree, solver, h.ids, h.observed, 600, 1e-8, log);
        EXPECT_EQ(r.source, k.source);
        EXPECT_LT(max_abs_diff(r.A22, expected), k.tol) << k.source;
    }
    // Without the scale the recovery cannot read the inverse; elimination works
    // on it as it is.
    const ObservedA22BuildResult unscaled_view = load_or_extract_observed_A22_for_mme_reml(
        scaled, 1.0, dir.file("none"), "", solver, h.ids, h.observed, 600, 1e-8, log);
    EXPECT_EQ(unscaled_view.source, "Reduced-precision observed A22 from Ainv [ldlt]");
    EXPECT_LT(max_abs_diff(unscaled_view.A22, expected), 1e-10);
}

TEST(ObservedA22, ADenseFileThatIsNotTheInverseOfAinvIsRejected) {
    const Herd& h = herd();
    TempDir dir;
    const std::string log_path = dir.file("reject.log");
    SparseInverseSolver solver;
    prepare(solver, h.Ainv, MME_BACKEND_LDLT);
    // A genomic-like matrix under the prefix, A itself under prefix.A.
    Eigen::MatrixXd G = h.A;
    testmme::FixtureDraws draws(4);
    for (Eigen::Index i = 0; i < G.rows(); ++i)
        for (Eigen::Index j = 0; j <= i; ++j) G(i, j) = G(j, i) = G(i, j) + 0.05 * (draws.uniform() - 0.5);
    WriteGRMBin(dir.file("k"), G.cast<float>(), h.ids, std::cout);
    WriteGRMBin(dir.file("k.A"), h.A.cast<float>(), h.ids, std::cout);
    // A file that misses one observed animal.
    std::vector<std::string> fewer = h.ids;
    fewer[h.observed[3]] = "someone_else";
    WriteGRMBin(dir.file("m"), h.A.cast<float>(), fewer, std::cout);
    ObservedA22BuildResult picked, missing;
    {
        Logger log(log_path);
        picked = load_or_extract_observed_A22_for_mme_reml(h.Ainv, 1.0, dir.file("k"), "", solver, h.ids, h.observed,
                                                           600, 1e-8, log);
        missing = load_or_extract_observed_A22_for_mme_reml(h.Ainv, 1.0, dir.file("m"), "", solver, h.ids, h.observed,
                                                            600, 1e-8, log);
    }
    EXPECT_EQ(picked.source, "Observed-only dense A22 from matching dense kinship");
    EXPECT_LT(max_abs_diff(picked.A22, h.block()), 1e-6);
    EXPECT_EQ(missing.source, "Observed-only dense A22 from pedigree recovered in Ainv");
    const std::string text = testutil::read_file(log_path);
    EXPECT_NE(text.find("Dense candidate rejected: it is not the inverse of the loaded Ainv"), std::string::npos) << text;
    const std::string m = std::to_string(h.observed.size());
    EXPECT_NE(text.find("Dense candidate rejected by ID overlap: expected " + m + ", observed overlap " +
                        std::to_string(h.observed.size() - 1)),
              std::string::npos)
        << text;
}

TEST(ObservedA22, PedigreeClosureRulesAndErrors) {
    TempDir dir;
    Logger log(dir.file("ped.log"));
    // Full sibs of founder parents written with several unknown-parent codes; an
    // unrelated family does not enter.
    testutil::write_file(dir.file("p.txt"),
                         "animal sire dam\nS 0 NA\nD . -\nX1 S D\nX2 S D\nU1 na 0\nU2 U1 0\n");
    testutil::write_file(dir.file("q.txt"), "animal sire dam\nS 0 0\nD 0 0\nX1 S D\nX2 S D\n");
    const std::vector<std::string> sibs = {"X1", "X2", "X1"};
    Eigen::MatrixXd expected(3, 3);
    expected << 1, 0.5, 1, 0.5, 1, 0.5, 1, 0.5, 1;
    for (const char* file : {"p.txt", "q.txt"})
        EXPECT_LT(max_abs_diff(build_observed_A22_from_pedigree_selective(dir.file(file), sibs, log),
                               expected),
                  1e-12)
            << file;
    try {
        build_observed_A22_from_pedigree_selective(dir.file("q.txt"), {"X1", "nobody"}, log);
        ADD_FAILURE() << "no error for an animal outside the pedigree";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Observed ID not found in pedigree: nobody");
    }
}

SpMat sparse_of(const Eigen::MatrixXd& M) {
    SpMat s = M.sparseView(0.0, 0.0);
    s.makeCompressed();
    return s;
}

TEST(AinvPedigreeRecovery, PatternsTolerancesAndFailures) {
    TempDir dir;
    Logger log(dir.file("rec.log"));
    struct Case {
        const char* name;
        Eigen::MatrixXd inverse;
        std::vector<std::int32_t> sire, dam;
        std::string error;
    };
    const double t = 2.0 / 3.0;
    std::vector<Case> cases = {
        {"founder", Eigen::MatrixXd::Constant(1, 1, 1.0), {-1}, {-1}, ""},
        {"founder off", Eigen::MatrixXd::Constant(1, 1, 1.002), {}, {},
         "Founder pattern mismatch at index 0 (diag=1.002000)"},
        {"family", (Eigen::MatrixXd(3, 3) << 1.5, 0.5, -1, 0.5, 1.5, -1, -1, -1, 2).finished(), {-1, -1, 0},
         {-1, -1, 1}, ""},
        {"family within tolerance",
         (Eigen::MatrixXd(3, 3) << 1.5004, 0.5003, -1.0004, 0.5003, 1.4996, -0.9997, -1.0004, -0.9997, 2.0008)
             .finished(),
         {-1, -1, 0}, {-1, -1, 1}, ""},
        {"one parent", (Eigen::MatrixXd(2, 2) << 2 * t, -t, -t, 2 * t).finished(), {-1, 0}, {-1, -1}, ""},
        {"scaled", 1.1 * (Eigen::MatrixXd(3, 3) << 1.5, 0.5, -1, 0.5, 1.5, -1, -1, -1, 2).finished(), {}, {},
         "Two-parent pattern mismatch at index 2"},
    };
    for (const Case& c : cases) {
        const RecoveredAinvPedigree rec = recover_pedigree_from_topological_ainv(sparse_of(c.inverse), log);
        EXPECT_EQ(rec.ok, c.error.empty()) << c.name;
        EXPECT_EQ(rec.error, c.error) << c.name;
        if (rec.ok) {
            EXPECT_EQ(rec.sire, c.sire) << c.name;
            EXPECT_EQ(rec.dam, c.dam) << c.name;
        }
    }
    EXPECT_EQ(recover_pedigree_from_topological_ainv(SpMat(2, 3), log).error, "Ainv must be square and non-empty");
    EXPECT_TRUE(recover_pedigree_from_topological_ainv(SpMat(), log).sire.empty());

    // The herd's inverse gives its parents back, the lower position as sire.
    const Herd& h = herd();
    const RecoveredAinvPedigree rec = recover_pedigree_from_topological_ainv(h.Ainv, log);
    ASSERT_TRUE(rec.ok) << rec.error;
    for (std::size_t i = 0; i < h.ids.size(); ++i) {
        const int s = h.sire[i], d = h.dam[i];
        const int lo = s >= 0 && d >= 0 ? std::min(s, d) : std::max(s, d);
        const int hi = s >= 0 && d >= 0 ? std::max(s, d) : -1;
        EXPECT_EQ(rec.sire[i], lo) << i;
        EXPECT_EQ(rec.dam[i], hi) << i;
    }
}

TEST(ObservedA22, AutomaticTrigger) {
    const struct {
        int n_all, nobs;
        bool expected;
    } cases[] = {{6000, 1000, true},     {5999, 1000, false},   {8000, 2000, true},  {7999, 2000, false},
                 {120000, 30000, true},  {150000, 30000, true}, {119999, 30000, false}, {10000000, 30001, false},
                 {6000, 0, false},       {0, 1, false}};
    for (const auto& c : cases)
        EXPECT_EQ(should_use_observed_dense_reml_for_mme(c.n_all, c.nobs), c.expected) << c.n_all << " " << c.nobs;
}

}  // namespace
}  // namespace quennix
