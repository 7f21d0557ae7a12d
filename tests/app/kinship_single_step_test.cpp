// End to end: quennix --kinship with a pedigree and a PLINK set builds the
// single-step H; checked against the textbook formula on A and G computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "genotype/kernel_reference.h"
#include "genotype/kinship_test_files.h"
#include "genotype/plink_fixture.h"
#include "pedigree/single_step_reference.h"
#include "test_util.h"

namespace quennix {

namespace {

const char* SINGLE_STEP_TOTAL_TIME = "⏱️  Total run time: ";

// Ten genotyped individuals (ind1..ind10 in .fam order) inside a pedigree of
// founders and descendants without genotype. The file lists every individual
// parents first, so the pedigree order is the file order.
class SingleStepRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        geno_ = testutil::random_genotypes(10, 300, 0.0, 17);
        testutil::write_plink_set(dir_.file("geno"), geno_);
        auto add = [this](const std::string& id, const std::string& s, const std::string& d) {
            auto pos = [this](const std::string& p) {
                for (std::size_t i = 0; i < ped_.ids.size(); ++i)
                    if (ped_.ids[i] == p) return static_cast<int>(i);
                return -1;
            };
            ped_text_ += id + "\t" + s + "\t" + d + "\n";
            ped_.sire.push_back(pos(s));
            ped_.dam.push_back(pos(d));
            ped_.ids.push_back(id);
        };
        ped_text_ = "animal\tsire\tdam\n";
        add("f1", "0", "0");
        add("m1", "0", "0");
        add("m2", "0", "0");
        add("ind3", "f1", "m1");
        add("ind1", "f1", "m2");
        add("ind2", "f1", "m1");
        add("ind4", "0", "m2");
        add("x1", "ind3", "ind4");
        add("ind5", "ind1", "ind4");
        add("ind6", "ind3", "m2");
        add("ind7", "ind5", "ind2");
        add("x2", "ind5", "0");
        add("ind8", "0", "0");
        add("ind9", "ind8", "ind7");
        add("ind10", "ind6", "ind7");
        add("x3", "ind10", "x2");
        testutil::write_file(dir_.file("ped.txt"), ped_text_);
    }
    testutil::RunResult run(const std::vector<std::string>& args) {
        return testutil::run_quennix(args, dir_.path().string());
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // The textbook H in the order the program writes: without genotype in
    // pedigree order, then ind1..ind10.
    Eigen::MatrixXd expected_H(double tau, double omega, std::vector<std::string>& ids) const {
        std::vector<int> order;
        std::vector<int> genotyped;
        for (std::size_t i = 0; i < ped_.ids.size(); ++i)
            if (ped_.ids[i][0] != 'i') order.push_back(static_cast<int>(i));
        const auto n1 = static_cast<Eigen::Index>(order.size());
        for (int g = 1; g <= 10; ++g)
            for (std::size_t i = 0; i < ped_.ids.size(); ++i)
                if (ped_.ids[i] == "ind" + std::to_string(g)) order.push_back(static_cast<int>(i));
        ids.clear();
        for (int p : order) ids.push_back(ped_.ids[static_cast<std::size_t>(p)]);
        const Eigen::MatrixXd A = ssref::permuted(ssref::tabular_A(ped_), order);
        const Eigen::MatrixXd G = testutil::reference_kernel(geno_, 1, 0, 1.0);
        const Eigen::MatrixXd G_star =
            ssref::textbook_G_star(G, A.bottomRightCorner(10, 10), tau, omega, static_cast<double>(1e-4f));
        return ssref::textbook_H(A, n1, G_star);
    }

    // The weights as the single-precision numbers the program uses.
    static Eigen::MatrixXd blend(const Eigen::MatrixXd& G, const Eigen::MatrixXd& A22) {
        const double w = static_cast<double>(0.05f);
        return (1 - w) * G + w * A22 + static_cast<double>(1e-6f) * Eigen::MatrixXd::Identity(G.rows(), G.cols());
    }

    // Ainv + P (tau Gblend^-1 - omega A22^-1) P' over the given ID order, with
    // Ainv by Henderson's rules without inbreeding (as the A-inverse route builds
    // it; the pedigree has inbred parents, so it is not inverse(A)), dense
    // inverses and Gblend = 0.95 G + 0.05 A22 + 1e-6 I.
    Eigen::MatrixXd expected_Hinv(const std::vector<std::string>& ids, double tau, double omega) const {
        std::vector<int> order, geno_order;
        auto pos = [this](const std::string& id) {
            return static_cast<int>(std::find(ped_.ids.begin(), ped_.ids.end(), id) - ped_.ids.begin());
        };
        for (const auto& id : ids) order.push_back(pos(id));
        std::vector<int> rows;
        for (int g = 1; g <= 10; ++g) {
            const std::string id = "ind" + std::to_string(g);
            geno_order.push_back(pos(id));
            rows.push_back(static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
        }
        const Eigen::MatrixXd A = ssref::tabular_A(ped_);
        const Eigen::MatrixXd A22 = ssref::permuted(A, geno_order);
        const Eigen::MatrixXd G_blend =
            blend(testutil::reference_kernel(geno_, 1, 0, 1.0).cast<float>().cast<double>(), A22);
        Eigen::MatrixXd H_inv = ssref::permuted(ssref::henderson_Ainv(ped_), order);
        H_inv(rows, rows) += tau * ssref::inverse(G_blend) - omega * ssref::inverse(A22);
        return H_inv;
    }

    testutil::TempDir dir_;
    testutil::GenoMatrix geno_;
    ssref::SmallPedigree ped_;
    std::string ped_text_;
};

TEST_F(SingleStepRouteTest, WritesTextbookHWithItsIds) {
    const auto r = run({"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno", "--out", "H"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::vector<std::string> ids, expect_ids;
    const Eigen::MatrixXd H = kintest::read_bin_pair(file("H"), &ids);
    const Eigen::MatrixXd ref = expected_H(1.0, 1.0, expect_ids);
    EXPECT_EQ(ids, expect_ids);
    EXPECT_LT(ssref::max_abs_diff(H, ref), 1e-4 * ref.cwiseAbs().maxCoeff());

    const std::string log = testutil::read_file(file("H.log"));
    const auto pos_a = log.find("👉 Calculating pedigree relationship matrix.\n");
    const auto pos_h = log.find("👉 Calculating H matrix ...\n");
    ASSERT_NE(pos_a, std::string::npos) << log;
    ASSERT_NE(pos_h, std::string::npos) << log;
    EXPECT_LT(pos_a, pos_h);
    EXPECT_NE(log.find("\n😊 All finished!\n"), std::string::npos);
    // How many genotyped animals H leaves out is in the run log too.
    EXPECT_NE(log.find("0 individuals of G were not included in A.\n"), std::string::npos) << log;
    EXPECT_NE(r.out.find("[CHECK] max|H22 - G22| = "), std::string::npos);
    EXPECT_NE(r.out.find("0 individuals of G were not included in A.\n6 individuals of A were not included in G.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("\n👏 Kinship saved: H.bin &H.id\n"), std::string::npos);
    EXPECT_NE(r.out.find(SINGLE_STEP_TOTAL_TIME), std::string::npos);
}

TEST_F(SingleStepRouteTest, TauAndOmegaWeighTheGenomicBlock) {
    const auto r = run({"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno", "--kin-tau", "0.8",
                        "--kin-omega", "0.5", "--kin-bin", "--out", "Hw"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::vector<std::string> ids, expect_ids;
    const Eigen::MatrixXd H = kintest::read_bin_pair(file("Hw"), &ids);
    const Eigen::MatrixXd ref = expected_H(0.8, 0.5, expect_ids);
    EXPECT_EQ(ids, expect_ids);
    // G is singular (centred), so its ridged inverse in single precision costs digits.
    EXPECT_LT(ssref::max_abs_diff(H, ref), 2e-3 * ref.cwiseAbs().maxCoeff());
    EXPECT_EQ(r.out.find("[CHECK]"), std::string::npos);
    EXPECT_NE(testutil::read_file(file("Hw.log")).find("👏 Kinship matrix written to binary files.\n"),
              std::string::npos);
}

TEST_F(SingleStepRouteTest, FailuresEndWithStatusOneAndKeepInputs) {
    testutil::write_file(file("Hped.txt"), ped_text_);
    testutil::fs::create_directory(file("W.bin"));
    testutil::write_file(file("bad.txt"), "animal sire dam\na b b\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--kinship", "--pedigree", "Hped.txt", "--bedfile", "geno", "--also-text", "--out", "Hped"},
         "Output file Hped.txt would overwrite the input file Hped.txt"},
        {{"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno", "--out", "W"}, "W.bin"},
        {{"--kinship", "--pedigree", "bad.txt", "--bedfile", "geno", "--out", "B"},
         "Program terminated due to parents crossover."},
        {{"--kinship", "--pedigree", "ped.txt", "--bedfile", "absent", "--out", "M"},
         "File not found: absent.bim or .fam"},
    };
    for (const Case& c : cases) {
        const auto r = run(c.args);
        const std::string out = c.args.back();
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(testutil::read_file(file(out + ".log")).find(c.message), std::string::npos)
            << out << ": " << testutil::read_file(file(out + ".log"));
        EXPECT_EQ(r.out.find(SINGLE_STEP_TOTAL_TIME), std::string::npos) << out;
        EXPECT_EQ(r.err.find("Kinship saved"), std::string::npos) << out;
    }
    EXPECT_EQ(testutil::read_file(file("Hped.txt")), ped_text_);
}

TEST_F(SingleStepRouteTest, HinvRouteWritesTheSparseHInverse) {
    struct Case {
        std::vector<std::string> weights;
        double tau, omega;
    };
    const Case cases[] = {{{}, 1.0, 1.0}, {{"--kin-tau", "0.8", "--kin-omega", "0.6"}, 0.8f, 0.6f}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--kinship", "--pedigree", "ped.txt", "--bedfile", "geno", "--Hinv", "--out",
                                         "X"};
        args.insert(args.end(), c.weights.begin(), c.weights.end());
        const auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        std::vector<std::string> ids;
        const Eigen::MatrixXd got = kintest::read_inverse_pair(file("X"), ids);
        ASSERT_EQ(ids.size(), ped_.ids.size());
        const Eigen::MatrixXd expect = expected_Hinv(ids, c.tau, c.omega);
        EXPECT_LT(ssref::max_abs_diff(got, expect), 2e-5 * expect.cwiseAbs().maxCoeff()) << c.tau;

        const std::string log = testutil::read_file(file("X.log"));
        std::size_t at = 0;
        for (const char* line : {"========== Build Ainv from pedigree ==========\n",
                                 "👉 Calculating A22 from pedigree relationship matrix.\n", "😊 All finished!\n"}) {
            const auto found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << log;
            at = found;
        }
        EXPECT_NE(r.out.find("✓ Saved: X.inv.bin + X.inv.id\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(SINGLE_STEP_TOTAL_TIME), std::string::npos);
    }
    // That it is the inverse of the textbook H with the blended genomic block
    // when the A-inverse is exact is shown on the H-inverse unit tests.
}

TEST_F(SingleStepRouteTest, HinvRouteFailuresWriteNoInverse) {
    // A genotyped animal missing from the pedigree.
    std::string partial = ped_text_;
    partial.erase(partial.find("ind10\t"));
    testutil::write_file(file("partial.txt"), partial);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--pedigree", "partial.txt", "--bedfile", "geno", "--out", "P"}, "Genotyped ID not found in A_names: ind10"},
        {{"--pedigree", "ped.txt", "--out", "E"}, "File not found: .bim or .fam"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--kinship", "--Hinv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        const std::string out = c.args.back();
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(testutil::read_file(file(out + ".log")).find(c.message), std::string::npos)
            << out << ": " << testutil::read_file(file(out + ".log"));
        EXPECT_FALSE(testutil::fs::exists(file(out + ".inv.bin"))) << out;
        EXPECT_FALSE(testutil::fs::exists(file(out + ".inv.id"))) << out;
        EXPECT_EQ(r.out.find(SINGLE_STEP_TOTAL_TIME), std::string::npos) << out;
    }
}

// The H-inverse reads its pedigree once, by the sparse routes' rules: every
// spelling of one pedigree gives the same files, and on a pedigree without inbred
// parents they hold the inverse of H built with the blended G.
TEST_F(SingleStepRouteTest, HinvIsOneMatrixForEverySpellingOfThePedigree) {
    // Parents first; ind7 is selfed (inbred, but a parent of nobody) and the
    // others' parents are not inbred, so Henderson's A-inverse is exact.
    const std::vector<std::array<std::string, 3>> rows = {
        {"f1", "0", "0"},      {"m1", "0", "0"},      {"m2", "0", "0"},     {"ind1", "f1", "m1"},
        {"ind2", "f1", "m2"},  {"ind3", "0", "m1"},   {"x1", "ind1", "0"},  {"ind4", "ind1", "ind3"},
        {"ind5", "f1", "m1"},  {"ind6", "x1", "ind3"}, {"ind7", "ind2", "ind2"}, {"ind8", "0", "0"},
        {"ind9", "ind8", "0"}, {"ind10", "0", "m2"}};
    auto text = [&rows](const std::string& header, const std::string& unknown, bool comments) {
        std::string t = header;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (comments && i == 4) t += "# a comment of several words\n";
            auto code = [&](const std::string& p) { return p == "0" ? unknown : p; };
            t += rows[i][0] + " " + code(rows[i][1]) + "\t" + code(rows[i][2]) + "\n";
        }
        return t;
    };
    const std::vector<std::string> spellings = {
        text("ID sire dam\n", "0", false), text("", "0", false),     text("animal sire dam\n", ".", false),
        text("", "NA", true),              text("# two words\n", "0", true),
        // A repeated row: the later one counts, as for --Ainv.
        text("", "0", false) + "ind9 ind8 0\n"};
    std::string first_bin, first_id;
    for (std::size_t k = 0; k < spellings.size(); ++k) {
        SCOPED_TRACE(k);
        testutil::write_file(file("sp.txt"), spellings[k]);
        const auto r = run({"--kinship", "--pedigree", "sp.txt", "--bedfile", "geno", "--Hinv", "--out", "S"});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        if (k == 0) {
            first_bin = testutil::read_file(file("S.inv.bin"));
            first_id = testutil::read_file(file("S.inv.id"));
            continue;
        }
        EXPECT_EQ(testutil::read_file(file("S.inv.bin")), first_bin);
        EXPECT_EQ(testutil::read_file(file("S.inv.id")), first_id);
    }

    std::vector<std::string> ids;
    const Eigen::MatrixXd got = kintest::read_inverse_pair(file("S"), ids);
    ssref::SmallPedigree ped;
    for (const auto& row : rows) {
        auto pos = [&ped](const std::string& p) {
            const auto it = std::find(ped.ids.begin(), ped.ids.end(), p);
            return it == ped.ids.end() ? -1 : static_cast<int>(it - ped.ids.begin());
        };
        ped.sire.push_back(pos(row[1]));
        ped.dam.push_back(pos(row[2]));
        ped.ids.push_back(row[0]);
    }
    // H in the order: without genotype, then ind1..ind10; G* = the blended G.
    std::vector<int> order, to_h;
    for (std::size_t i = 0; i < ped.ids.size(); ++i)
        if (ped.ids[i].rfind("ind", 0) != 0) order.push_back(static_cast<int>(i));
    const auto n1 = static_cast<Eigen::Index>(order.size());
    for (int g = 1; g <= 10; ++g)
        order.push_back(static_cast<int>(std::find(ped.ids.begin(), ped.ids.end(), "ind" + std::to_string(g)) -
                                         ped.ids.begin()));
    const Eigen::MatrixXd A = ssref::permuted(ssref::tabular_A(ped), order);
    const Eigen::MatrixXd G_blend =
        blend(testutil::reference_kernel(geno_, 1, 0, 1.0).cast<float>().cast<double>(), A.bottomRightCorner(10, 10));
    const Eigen::MatrixXd H = ssref::textbook_H(A, n1, G_blend);
    for (const auto& id : ids)
        to_h.push_back(static_cast<int>(std::find(order.begin(), order.end(),
                                                  std::find(ped.ids.begin(), ped.ids.end(), id) - ped.ids.begin()) -
                                        order.begin()));
    const Eigen::MatrixXd expect = ssref::inverse(ssref::permuted(H, to_h));
    EXPECT_LT(ssref::max_abs_diff(got, expect), 2e-5 * expect.cwiseAbs().maxCoeff());
}

// A22 comes from the genotyped animals and their ancestors alone: a pedigree far
// too large for a dense A (100,000 animals: 40 GB in single precision) runs.
TEST_F(SingleStepRouteTest, HinvOfALargePedigreeNeedsNoMatrixOverIt) {
    // Ten generations of 10,000, each animal from a sire and a dam of the
    // generation before, drawn by a fixed linear congruential sequence.
    std::string text = "animal sire dam\n";
    const int per_generation = 10000, generations = 10, n = per_generation * generations;
    std::uint64_t state = 12345;
    auto draw = [&state](int below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(below));
    };
    auto parent = [&](int generation, int sex) {
        return "a" + std::to_string((generation - 1) * per_generation + 2 * draw(per_generation / 2) + sex);
    };
    for (int i = 0; i < n; ++i) {
        const int generation = i / per_generation;
        text += "a" + std::to_string(i) + " " + (generation == 0 ? "0" : parent(generation, 0)) + " " +
                (generation == 0 ? "0" : parent(generation, 1)) + "\n";
    }
    // The ten genotyped animals are offspring of the last generation.
    for (int g = 1; g <= 10; ++g)
        text += "ind" + std::to_string(g) + " " + parent(generations, 0) + " " + parent(generations, 1) + "\n";
    testutil::write_file(file("big.txt"), text);
    const auto r = run({"--kinship", "--pedigree", "big.txt", "--bedfile", "geno", "--Hinv", "--out", "B"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(testutil::read_lines(file("B.inv.id")).size(), static_cast<std::size_t>(n + 10));
    const std::string bin = testutil::read_file(file("B.inv.bin"));
    std::int32_t entries = 0;
    ASSERT_GE(bin.size(), 4u);
    std::memcpy(&entries, bin.data(), 4);
    EXPECT_EQ(bin.size(), 4 + 12 * static_cast<std::size_t>(entries));
}

// The simulated demo population: the genotyped block of H is the G of the
// genomic route, and every pedigree individual gets a row.
TEST(SingleStepDemo, GenotypedBlockEqualsG) {
    testutil::TempDir dir;
    const std::string demo = std::string(QUENNIX_TEST_DATA) + "/../../examples/demo";
    const auto h = testutil::run_quennix({"--kinship", "--pedigree", demo + ".pedigree.txt", "--bedfile", demo,
                                          "--threads", "2", "--out", "H"},
                                         dir.path().string());
    ASSERT_EQ(h.status, 0) << h.err << h.out;
    const auto g = testutil::run_quennix({"--kinship", "--bedfile", demo, "--out", "G"}, dir.path().string());
    ASSERT_EQ(g.status, 0) << g.err;
    std::vector<std::string> h_ids, g_ids;
    const Eigen::MatrixXd H = kintest::read_bin_pair(dir.file("H"), &h_ids);
    const Eigen::MatrixXd G = kintest::read_bin_pair(dir.file("G"), &g_ids);
    ASSERT_EQ(h_ids.size(), testutil::read_lines(demo + ".pedigree.txt").size() - 1);
    const auto n2 = static_cast<Eigen::Index>(g_ids.size());
    const std::vector<std::string> tail(h_ids.end() - n2, h_ids.end());
    EXPECT_EQ(tail, g_ids);
    EXPECT_LT(ssref::max_abs_diff(H.bottomRightCorner(n2, n2), G), 1e-5 * G.cwiseAbs().maxCoeff());
    // H stays positive definite: the smallest eigenvalue of the written matrix.
    EXPECT_GT(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(H).eigenvalues()(0), -1e-4);
}

// The simulated demo population: H-inverse minus A-inverse is zero outside the
// genotyped block and tau Gb^-1 - omega A22^-1 inside it, with G and A22 taken
// from the G and A routes' files and inverted here.
TEST(SingleStepDemo, HinvCorrectsOnlyTheGenotypedBlock) {
    testutil::TempDir dir;
    const std::string demo = std::string(QUENNIX_TEST_DATA) + "/../../examples/demo";
    const std::string ped = demo + ".pedigree.txt";
    const std::vector<std::vector<std::string>> runs = {
        {"--kinship", "--pedigree", ped, "--bedfile", demo, "--Hinv", "--kin-tau", "0.9", "--out", "X"},
        {"--kinship", "--pedigree", ped, "--Ainv", "--out", "Y"},
        {"--kinship", "--pedigree", ped, "--out", "A"},
        {"--kinship", "--bedfile", demo, "--out", "G"},
    };
    for (const auto& args : runs) {
        const auto r = testutil::run_quennix(args, dir.path().string());
        ASSERT_EQ(r.status, 0) << args.back() << r.err << r.out;
    }
    std::vector<std::string> x_ids, y_ids, a_ids, g_ids;
    const Eigen::MatrixXd X = kintest::read_inverse_pair(dir.file("X"), x_ids);
    const Eigen::MatrixXd Y = kintest::read_inverse_pair(dir.file("Y"), y_ids);
    const Eigen::MatrixXd A = kintest::read_bin_pair(dir.file("A"), &a_ids);
    const Eigen::MatrixXd G = kintest::read_bin_pair(dir.file("G"), &g_ids);
    ASSERT_EQ(x_ids, y_ids);

    auto rows_of = [&g_ids](const std::vector<std::string>& ids) {
        std::vector<int> rows;
        for (const auto& id : g_ids) rows.push_back(static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin()));
        return rows;
    };
    const std::vector<int> x_rows = rows_of(x_ids), a_rows = rows_of(a_ids);
    const Eigen::MatrixXd A22 = A(a_rows, a_rows);
    const double w = static_cast<double>(0.05f);
    const Eigen::MatrixXd G_blend =
        (1 - w) * G + w * A22 + static_cast<double>(1e-6f) * Eigen::MatrixXd::Identity(G.rows(), G.cols());
    const Eigen::MatrixXd correction = static_cast<double>(0.9f) * ssref::inverse(G_blend) - ssref::inverse(A22);

    Eigen::MatrixXd diff = X - Y;
    EXPECT_LT(ssref::max_abs_diff(diff(x_rows, x_rows), correction), 1e-4 * correction.cwiseAbs().maxCoeff());
    diff(x_rows, x_rows).setZero();
    EXPECT_EQ(diff.cwiseAbs().maxCoeff(), 0.0);
}

}  // namespace

}  // namespace quennix
