// End to end: every variance-component route gives the same h2 and the same
// convergence label when the trait is multiplied by c (1e-6 ... 1e6) or
// shifted by 1e9, its variances move by c^2 and its breeding values by c; a
// relationship matrix multiplied by c moves only its own variance, by 1/c.
// REML depends on y only through Py with PX = 0, so all of this is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/number_text.h"
#include "numerics/random_draws.h"
#include "reml_single/pedigree_kinship_fixture.h"
#include "reml_single/reml_fixture.h"
#include "test_util.h"

namespace quennix {
namespace {

using Args = std::vector<std::string>;

// Two numbers printed with 6 significant digits agree to this, relative: one
// unit in the sixth digit, since two fits equal to rounding can fall on either
// side of a printed digit (1.912565 minus or plus a hair prints 1.91256 or
// 1.91257, 5.2e-6 apart).
constexpr double PRINTED = 1e-5;

constexpr int FOUNDERS = 20;
constexpr int N = 90;

// A pedigree of 20 founders and two generations of offspring, its relationship
// matrix A (tabular method) written as a dense kinship and as the inverse the
// sparse routes read, a second genomic-like kernel D, and phenotypes
// y = 10 + 0.5 age + herd + a + e with Var(a) = A, Var(e) = 1.5 I.
struct Fixture {
    testutil::TempDir dir;
    Eigen::MatrixXd A;
    std::vector<std::string> ids;
    std::vector<double> trait;
    std::vector<int> age, herd;
    Fixture() {
        std::vector<int> sire(N, -1), dam(N, -1);
        for (int i = FOUNDERS; i < N; ++i) {
            // The second generation descends from the first; even positions
            // of a generation are sires, odd ones dams.
            const int pool = i < 55 ? 0 : FOUNDERS;
            const int pairs = i < 55 ? FOUNDERS / 2 : 17;
            sire[static_cast<std::size_t>(i)] = pool + 2 * ((i * 7) % pairs);
            dam[static_cast<std::size_t>(i)] = pool + 2 * ((i * 3) % pairs) + 1;
        }
        A = remltest::tabular_relationships(sire, dam);
        std::ostringstream ped;
        ped << "animal\tsire\tdam\n";
        for (int i = 0; i < N; ++i) {
            ids.push_back("an" + std::to_string(1000 + i));
            const auto parent = [&](int p) { return p < 0 ? std::string("0") : "an" + std::to_string(1000 + p); };
            ped << ids.back() << "\t" << parent(sire[static_cast<std::size_t>(i)]) << "\t"
                << parent(dam[static_cast<std::size_t>(i)]) << "\n";
        }
        testutil::write_file(dir.file("ped.txt"), ped.str());
        remltest::write_kinship_pair(dir.file("A"), A, ids);
        remltest::write_kinship_pair(dir.file("A_pow2"), std::ldexp(1.0, -10) * A, ids);
        remltest::write_kinship_pair(dir.file("A_tiny"), 1e-30 * A, ids);
        remltest::write_kinship_pair(dir.file("D"), remltest::simulate(N, 1, 0.5, 0.5, 77).K, ids);
        const auto r = testutil::run_quennix({"--kinship", "--pedigree", "ped.txt", "--Ainv", "--out", "ainv"},
                                             dir.path().string());
        EXPECT_EQ(r.status, 0) << r.err;

        std::mt19937_64 gen(20261218);
        PolarNormal normal;
        const Eigen::MatrixXd L = Eigen::LLT<Eigen::MatrixXd>(A).matrixL();
        Eigen::VectorXd z(N);
        for (int i = 0; i < N; ++i) z(i) = normal.draw(gen);
        const Eigen::VectorXd a = L * z;
        for (int i = 0; i < N; ++i) {
            age.push_back(1 + i % 6);
            herd.push_back(i % 3);
            trait.push_back(10.0 + 0.5 * age.back() + 0.8 * herd.back() + a(i) + std::sqrt(1.5) * normal.draw(gen));
        }
    }

    // The phenotype file with the trait as c y + shift; its name.
    std::string phenotypes(double c, double shift) {
        const std::string name = "p_" + detail::general_text(c, 3) + "_" + detail::general_text(shift, 3) + ".txt";
        std::ostringstream phe;
        phe << "ID\ttrait\therd\tage\n";
        for (int i = 0; i < N; ++i)
            phe << ids[static_cast<std::size_t>(i)] << "\t"
                << detail::general_text(c * trait[static_cast<std::size_t>(i)] + shift, 17) << "\tH"
                << herd[static_cast<std::size_t>(i)] << "\t" << age[static_cast<std::size_t>(i)] << "\n";
        testutil::write_file(dir.file(name), phe.str());
        return name;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What a result file reports: the convergence label and each component's variance.
struct Reported {
    std::string convergence;
    std::map<std::string, double> variance;  // by component name; "Residual" is the residual
    double h2() const {
        double genetic = 0.0, total = 0.0;
        for (const auto& [name, v] : variance) {
            total += v;
            if (name != "Residual") genetic += v;
        }
        return genetic / total;
    }
};

Reported read_result(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    Reported r;
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.rfind("Convergence:", 0) == 0) r.convergence = line.substr(12);
        if (line.rfind("Variance Components:", 0) == 0) {
            table = true;
            continue;
        }
        if (!table) continue;
        if (line.empty()) break;
        std::istringstream row(line);
        std::string name, value;
        if (!(row >> name >> value)) continue;
        try {
            std::size_t used = 0;
            const double v = std::stod(value, &used);
            if (used == value.size()) r.variance[name] = v;
        } catch (const std::exception&) {
            // the heading and the rule
        }
    }
    EXPECT_FALSE(r.variance.empty()) << path;
    return r;
}

// The breeding values of an EBV file, by ID.
std::map<std::string, double> read_ebv(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::map<std::string, double> ebv;
    std::string line, id, value;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        if (row >> id >> value) ebv[id] = std::stod(value);
    }
    return ebv;
}

struct UnitsRoute {
    const char* name;
    Args args;        // everything but the phenotype file, its columns and --out
    const char* result;  // the result file's suffix
    // Tolerance of the h2 and variances read back, relative: the result files
    // print 6 significant digits, the multi-kernel report 2 decimals for
    // variances of 1 and above.
    double tolerance;
};

const std::vector<UnitsRoute>& routes() {
    static const std::vector<UnitsRoute> all = {
        {"direct", {"--reml", "--kin-file", "A", "--var-method", "direct"}, ".variance_components.txt", PRINTED},
        {"cholesky", {"--reml", "--kin-file", "A", "--var-method", "cholesky"}, ".variance_components.txt", PRINTED},
        {"eigen", {"--reml", "--kin-file", "A", "--var-method", "eigen"}, ".variance_components.txt", PRINTED},
        {"lowrank", {"--reml", "--kin-file", "A", "--var-method", "lowrank"}, ".variance_components.txt", PRINTED},
        {"pcg_slq", {"--reml", "--kin-file", "A", "--var-method", "pcg_slq"}, ".variance_components.txt", PRINTED},
        {"sparse_ldlt", {"--reml", "--MME", "--kin-file", "ainv", "--mme-reml-mode", "full", "--mme-solver", "ldlt"},
         ".variance_components.txt", PRINTED},
        {"sparse_pcg", {"--reml", "--MME", "--kin-file", "ainv", "--mme-reml-mode", "full", "--mme-solver", "pcg"},
         ".variance_components.txt", PRINTED},
        {"observed_only", {"--reml", "--MME", "--kin-file", "ainv", "--mme-reml-mode", "observed-only"},
         ".variance_components.txt", PRINTED},
        {"he", {"--reml", "--kin-file", "A", "--he"}, ".variance_components.txt", 1e-2},
        {"multi_exact", {"--reml", "--multi-kins", "A,D", "--multi-var-method", "exact-ai"}, ".multi_component.txt",
         1e-2},
        {"multi_pcg_slq", {"--reml", "--multi-kins", "A,D", "--multi-var-method", "pcg-slq"}, ".multi_component.txt",
         1e-2},
        {"multi_lowrank", {"--reml", "--multi-kins", "A,D", "--multi-var-method", "lowrank"}, ".multi_component.txt",
         1e-2},
    };
    return all;
}

testutil::RunResult run(const UnitsRoute& route, const std::string& phenotypes, const std::string& out) {
    Args args = route.args;
    args.insert(args.end(), {"--phefile", phenotypes, "--phe-pos", "2", "--covar-pos", "3", "--qcovar-pos", "4",
                             "--out", out});
    return testutil::run_quennix(args, fixture().dir.path().string());
}

bool near(double a, double b, double relative) { return std::abs(a - b) <= relative * std::max(std::abs(b), 1e-300); }

struct Scale {
    double c, shift;
};
const Scale SCALES[] = {{1e-6, 0.0}, {1e-3, 0.0}, {1e3, 0.0}, {1e6, 0.0}, {1.0, 1e9}};

TEST(UnitsInvariance, EveryRouteGivesTheSameH2AndLabelInAnyUnits) {
    Fixture& f = fixture();
    const std::string given = f.phenotypes(1.0, 0.0);
    for (const UnitsRoute& route : routes()) {
        const std::string base = std::string("U_") + route.name;
        const auto r0 = run(route, given, base);
        ASSERT_EQ(r0.status, 0) << base << "\n" << r0.err;
        const Reported ref = read_result(f.dir.file(base + route.result));
        for (const Scale& s : SCALES) {
            const std::string out = base + "_" + detail::general_text(s.c, 3) + "_" + detail::general_text(s.shift, 3);
            const auto r = run(route, f.phenotypes(s.c, s.shift), out);
            ASSERT_EQ(r.status, 0) << out << "\n" << r.err;
            const Reported got = read_result(f.dir.file(out + route.result));
            EXPECT_EQ(got.convergence, ref.convergence) << out;
            EXPECT_TRUE(near(got.h2(), ref.h2(), route.tolerance)) << out << ": h2 " << got.h2() << " against "
                                                                        << ref.h2();
            ASSERT_EQ(got.variance.size(), ref.variance.size()) << out;
            for (const auto& [name, v] : ref.variance)
                EXPECT_TRUE(near(got.variance.at(name) / (s.c * s.c), v, route.tolerance))
                    << out << ": " << name << " " << got.variance.at(name) << " against " << v << " c^2";
        }
    }
}

TEST(UnitsInvariance, PredictionWithAGivenH2ScalesItsBreedingValues) {
    Fixture& f = fixture();
    const Args predict = {"--predict", "--h2", "0.4", "--kin-file", "A"};
    const UnitsRoute route{"h2", predict, ".ebv.txt", 1e-6};
    const auto r0 = run(route, f.phenotypes(1.0, 0.0), "U_h2");
    ASSERT_EQ(r0.status, 0) << r0.err;
    const auto ref = read_ebv(f.dir.file("U_h2.ebv.txt"));
    double largest = 0.0;
    for (const auto& [id, v] : ref) largest = std::max(largest, std::abs(v));
    ASSERT_EQ(ref.size(), static_cast<std::size_t>(N));
    for (const Scale& s : SCALES) {
        const std::string out = "U_h2_" + detail::general_text(s.c, 3) + "_" + detail::general_text(s.shift, 3);
        const auto r = run(route, f.phenotypes(s.c, s.shift), out);
        ASSERT_EQ(r.status, 0) << out << "\n" << r.err;
        const auto got = read_ebv(f.dir.file(out + ".ebv.txt"));
        ASSERT_EQ(got.size(), ref.size()) << out;
        // 6 significant digits printed; the EBVs' own size sets the scale of agreement.
        for (const auto& [id, v] : ref)
            EXPECT_NEAR(got.at(id) / s.c, v, 2e-5 * largest) << out << " " << id;
    }
}

TEST(UnitsInvariance, ARelationshipMatrixInOtherUnitsMovesOnlyItsVariance) {
    Fixture& f = fixture();
    const std::string given = f.phenotypes(1.0, 0.0);
    // A times 2^-10 is fitted as A itself (the division by its power of two is
    // exact): the same fit to printing precision. A times 1e-30 is fitted as
    // 1.0097 A: the same optimum, to the methods' convergence tolerance.
    struct Case {
        const char* kinship;
        double c, tolerance;
    };
    const Case cases[] = {{"A_pow2", std::ldexp(1.0, -10), PRINTED}, {"A_tiny", 1e-30, 2e-3}};
    for (const char* method : {"direct", "cholesky", "eigen", "lowrank", "pcg_slq"}) {
        const std::string out = std::string("UK_") + method;
        const UnitsRoute as_given{method, {"--reml", "--kin-file", "A", "--var-method", method}, "", 0.0};
        ASSERT_EQ(run(as_given, given, out).status, 0) << out;
        const Reported ref = read_result(f.dir.file(out + ".variance_components.txt"));
        for (const Case& k : cases) {
            // The Cholesky method ends its fit at the first step its sampled
            // score rejects, which lands at different points for two matrices
            // that are not exact multiples: it is held to the exact case.
            if (std::string(method) == "cholesky" && k.c == 1e-30) continue;
            const UnitsRoute scaled{method, {"--reml", "--kin-file", k.kinship, "--var-method", method}, "", 0.0};
            const auto r = run(scaled, given, out + k.kinship);
            ASSERT_EQ(r.status, 0) << out << k.kinship << "\n" << r.err;
            const Reported got = read_result(f.dir.file(out + k.kinship + ".variance_components.txt"));
            EXPECT_TRUE(near(got.variance.at("Genetic") * k.c, ref.variance.at("Genetic"), k.tolerance))
                << out << k.kinship << ": " << got.variance.at("Genetic") << " against " << ref.variance.at("Genetic");
            EXPECT_TRUE(near(got.variance.at("Residual"), ref.variance.at("Residual"), k.tolerance))
                << out << k.kinship << ": " << got.variance.at("Residual") << " against "
                << ref.variance.at("Residual");
        }
    }
}

}  // namespace
}  // namespace quennix
