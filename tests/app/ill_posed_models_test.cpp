// End to end: phenotype sets with nothing to estimate, redundant fixed effects
// and relationship matrices that cannot be covariance matrices are refused by
// every route before any fit (status 1, the same message, no result file); a
// relationship matrix close to the identity is fitted with a warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {
namespace {

using Args = std::vector<std::string>;

// The refusal messages below spell out "all 40 records", so a change here must be made in that
// text too. The pedigree takes its parents from the first ten IDs and needs at least that many.
constexpr int N = 40;

// Files of 40 animals: two genomic-like kernels G and D, the inverse of a
// pedigree on the same IDs, and a phenotype table with the columns
// ID trait const age age2 exact (age2 = 2 age, exact = 1 + 2 age exactly).
struct Fixture {
    testutil::TempDir dir;
    remltest::RemlData data = remltest::simulate(N, 1, 0.6, 0.4, 31);
    Fixture() {
        remltest::write_kinship_pair(dir.file("G"), data.K, data.ids);
        // Only the matrix of this second simulation is used. It is written under the IDs of the
        // first one, so that G and D describe the same animals when a route takes both.
        remltest::write_kinship_pair(dir.file("D"), remltest::simulate(N, 1, 0.5, 0.5, 32).K, data.ids);
        std::ostringstream ped, phe, few;
        ped << "animal\tsire\tdam\n";
        phe << "ID\ttrait\tconst\tage\tage2\texact\n";
        // This copies the header alone, so it has to stand after the header is written and before
        // the loop adds rows to phe.
        few << phe.str();
        for (int i = 0; i < N; ++i) {
            const std::string& id = data.ids[static_cast<std::size_t>(i)];
            // The first ten animals are founders. Every later one has a sire among IDs 0 to 4 and
            // a dam among IDs 5 to 9, so parents are listed before their offspring: i = 13 gets
            // sire 3 and dam 8.
            ped << id << "\t" << (i >= 10 ? data.ids[static_cast<std::size_t>(i % 5)] : "0") << "\t"
                << (i >= 10 ? data.ids[static_cast<std::size_t>(5 + i % 5)] : "0") << "\n";
            // Ages cycle through 1 to 5. For i = 13 the age is 4, age2 is 8 and exact is 9.
            const int age = 1 + i % 5;
            std::ostringstream row;
            row << id << "\t" << detail::general_text(data.y(i) + 0.3 * age, 12) << "\t5.5\t" << age << "\t"
                << 2 * age << "\t" << 1 + 2 * age << "\n";
            phe << row.str();
            // Two records with ages 1 and 2 make the intercept and age independent columns. The
            // set is thus refused for having no residual degrees of freedom, not for collinearity.
            if (i < 2) few << row.str();
        }
        testutil::write_file(dir.file("ped.txt"), ped.str());
        testutil::write_file(dir.file("p.txt"), phe.str());
        testutil::write_file(dir.file("few.txt"), few.str());
        // The sparse routes read this pair, which the program writes itself. The check is an
        // EXPECT because a gtest ASSERT returns from its function and cannot be used in a
        // constructor.
        const auto r = testutil::run_quennix({"--kinship", "--pedigree", "ped.txt", "--Ainv", "--out", "ainv"},
                                             dir.path().string());
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

// Built on the first call and then shared by the tests of this process, so files one test writes
// are still there for the next. New kernels and output prefixes need names of their own.
Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Route {
    const char* name;
    Args args;  // everything but the phenotype file, its columns and --out
};

// The first four routes read G or D, the last two the sparse inverse. They share one ID list, so a
// phenotype set means the same records to each route.
const std::vector<Route>& routes() {
    static const std::vector<Route> all = {
        {"dense", {"--reml", "--kin-file", "G", "--var-method", "direct"}},
        {"he", {"--reml", "--kin-file", "G", "--he"}},
        {"h2", {"--predict", "--h2", "0.4", "--kin-file", "G"}},
        {"multi", {"--reml", "--multi-kins", "G,D", "--multi-var-method", "exact-ai"}},
        {"sparse", {"--reml", "--MME", "--kin-file", "ainv", "--mme-reml-mode", "full"}},
        {"observed", {"--reml", "--MME", "--kin-file", "ainv", "--mme-reml-mode", "observed-only"}},
    };
    return all;
}

// Files the run wrote under its prefix, the log aside.
std::vector<std::string> results_of(const std::string& out) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(fixture().dir.path())) {
        const std::string name = entry.path().filename().string();
        // The dot after the prefix keeps a run named R_a from being charged with the files of a
        // run named R_ab.
        if (name.rfind(out + ".", 0) == 0 && name != out + ".log") found.push_back(name);
    }
    return found;
}

struct Refusal {
    const char* name;
    Args data;  // phenotype file and columns
    std::string message;
};

void expect_refused_by_every_route(const std::vector<Refusal>& cases, const std::vector<Route>& route_list) {
    for (const Refusal& c : cases) {
        for (const Route& route : route_list) {
            // Route and case together make the prefix, such as R_dense_const, so leftovers of one
            // run cannot count against another in the shared folder.
            const std::string out = std::string("R_") + route.name + "_" + c.name;
            Args args = route.args;
            args.insert(args.end(), c.data.begin(), c.data.end());
            args.insert(args.end(), {"--out", out});
            const auto r = testutil::run_quennix(args, fixture().dir.path().string());
            EXPECT_EQ(r.status, 1) << out << "\n" << r.err;
            EXPECT_NE(r.err.find(c.message), std::string::npos) << out << "\n" << r.err;
            EXPECT_EQ(results_of(out), std::vector<std::string>{}) << out;
        }
    }
}

TEST(IllPosedModels, DegeneratePhenotypeSetsAreRefusedByEveryRoute) {
    // Column positions count from 1 with the ID as the first: 3 is const, 4 is age and 6 is exact.
    // As exact is 1 + 2 age, the intercept and the age covariate leave a residual of zero.
    const std::vector<Refusal> cases = {
        {"const", {"--phefile", "p.txt", "--phe-pos", "3"},
         "the response has the same value in all 40 records; there is no variance to partition"},
        {"few", {"--phefile", "few.txt", "--phe-pos", "2", "--qcovar-pos", "4"},
         "2 records and 2 fixed-effect columns leave no residual degrees of freedom"},
        {"exact", {"--phefile", "p.txt", "--phe-pos", "6", "--qcovar-pos", "4"},
         "the fixed effects explain the response exactly; there is no variance left to partition"},
    };
    expect_refused_by_every_route(cases, routes());
}

TEST(IllPosedModels, CollinearFixedEffectsAreRefusedByEveryRouteNamingTheColumn) {
    const std::string rank = "The fixed-effect design is not of full column rank: ";
    // The later column of a redundant set is the one named. In the last case age is also a factor,
    // whose level columns with the intercept can reproduce any function of age, so the covariate
    // adds nothing.
    const std::vector<Refusal> cases = {
        {"twice_age", {"--phefile", "p.txt", "--phe-pos", "2", "--qcovar-pos", "4,5"},
         rank + "age2 is a linear combination of the columns before it"},
        {"same_column", {"--phefile", "p.txt", "--phe-pos", "2", "--qcovar-pos", "4,4"},
         rank + "age is a linear combination of the columns before it"},
        {"factor_and_covariate", {"--phefile", "p.txt", "--phe-pos", "2", "--covar-pos", "4", "--qcovar-pos", "4"},
         rank + "age is a linear combination of the columns before it"},
    };
    expect_refused_by_every_route(cases, routes());
}

TEST(IllPosedModels, KernelsThatAreNotCovarianceMatricesAreRefusedNamingTheFile) {
    Fixture& f = fixture();
    const Eigen::MatrixXd& G = f.data.K;
    const Eigen::MatrixXd I = Eigen::MatrixXd::Identity(N, N);
    Eigen::MatrixXd zero_diagonal = G, huge = G, random(N, N);
    // In a covariance matrix a zero variance forces the whole row to zero, which this row of G
    // does not follow.
    zero_diagonal(6, 6) = 0.0;
    // The value is finite even in single precision, whose maximum is about 3.4e38. Both mirrored
    // entries are set, so the matrix stays symmetric and its size is the only defect.
    huge(12, 3) = huge(3, 12) = 3e38;
    // The upper triangle is computed and mirrored, which also fills the matrix, uninitialised
    // until then. Adding 1.5 keeps the diagonal between 0.5 and 2.5, so a look at the diagonal
    // alone would not reveal the problem.
    for (int j = 0; j < N; ++j)
        for (int i = 0; i <= j; ++i) random(i, j) = random(j, i) = std::sin(1.0 + 7.0 * i + 13.0 * j) + (i == j ? 1.5 : 0.0);
    // Subtracting twice the identity lowers each eigenvalue of G by 2, so those below 2 turn
    // negative.
    const std::vector<std::pair<std::string, Eigen::MatrixXd>> kernels = {
        {"zero", Eigen::MatrixXd::Zero(N, N)}, {"negG", -G},       {"shift", G - 2.0 * I},
        {"zdiag", zero_diagonal},              {"random", random}, {"huge", huge},
    };
    for (const auto& [name, K] : kernels) remltest::write_kinship_pair(f.dir.file(name), K, f.data.ids);
    const Args data = {"--phefile", "p.txt", "--phe-pos", "2", "--qcovar-pos", "4"};
    for (const auto& [name, K] : kernels) {
        // The bad kernel comes second in one multi-kernel route and first in the other, so the
        // check cannot depend on its place in the list.
        const std::vector<Route> kernel_routes = {
            {"dense", {"--reml", "--kin-file", name.c_str(), "--var-method", "direct"}},
            {"dense64", {"--reml", "--kin-file", name.c_str(), "--compute-precision", "float64"}},
            {"he", {"--reml", "--kin-file", name.c_str(), "--he"}},
            {"h2", {"--predict", "--h2", "0.4", "--kin-file", name.c_str()}},
            {"multi", {"--reml", "--multi-kins", "G," + name, "--multi-var-method", "exact-ai"}},
            {"multi_pcg", {"--reml", "--multi-kins", name + ",D"}},
        };
        // The name pointer stays valid because it refers to the string inside kernels, which
        // outlives the call. The message stops before the reason, which may differ between
        // matrices.
        const std::vector<Refusal> one = {{name.c_str(), data, "The relationship matrix " + name + " is not a covariance matrix: "}};
        expect_refused_by_every_route(one, kernel_routes);
    }
}

TEST(IllPosedModels, AKernelCloseToTheIdentityIsFittedWithAWarning) {
    Fixture& f = fixture();
    // Off-diagonals shrink to 0.03 of those in G, while the 0.97 share of the identity keeps the
    // eigenvalues at 0.97 or more if G has no negative ones.
    remltest::write_kinship_pair(f.dir.file("nearI"), 0.97 * Eigen::MatrixXd::Identity(N, N) + 0.03 * f.data.K,
                                 f.data.ids);
    const std::vector<Args> route_list = {
        {"--reml", "--kin-file", "nearI", "--var-method", "direct"},
        {"--predict", "--h2", "0.4", "--kin-file", "nearI"},
    };
    for (const Args& route : route_list) {
        Args args = route;
        args.insert(args.end(), {"--phefile", "p.txt", "--phe-pos", "2", "--out", "W"});
        const auto r = testutil::run_quennix(args, f.dir.path().string());
        ASSERT_EQ(r.status, 0) << r.err;
        // Both routes write under W, so the log is read before the next run starts.
        const std::string log = testutil::read_file(f.dir.file("W.log"));
        EXPECT_NE(log.find("⚠️  Kernel nearI is highly correlated with residual I (corr="), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace quennix
