// The sparse H-inverse against dense inverses computed here in double, and
// against the inverse of the dense H whose genomic block is the blended G.
#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "pedigree/single_step_h.h"
#include "pedigree/single_step_hinv.h"
#include "pedigree/single_step_reference.h"

namespace quennix {

namespace {

// Checks that Hinv_from_existing_A_and_Ainv adds tau times the inverse of the blended G, minus
// omega times the inverse of A22, to the genotyped rows and columns of a sparse A-inverse. Fixture
// holds one pedigree whose matrices stand in three different ID orders, so results agree only if
// rows are matched by ID. The expected matrices come from dense inverses, and small hand-made
// inputs pin the stored pattern, the warning and the error texts. The conversion here drops
// entries up to 1e-12, so round-off left by a dense inverse does not become stored elements.
SparseInverseF sparse_of(const Eigen::MatrixXd &M) {
  std::vector<Eigen::Triplet<float, std::int32_t>> t;
  for (Eigen::Index j = 0; j < M.cols(); ++j)
    for (Eigen::Index i = 0; i < M.rows(); ++i)
      if (std::abs(M(i, j)) > 1e-12)
        t.emplace_back(static_cast<std::int32_t>(i),
                       static_cast<std::int32_t>(j),
                       static_cast<float>(M(i, j)));
  SparseInverseF S(M.rows(), M.cols());
  S.setFromTriplets(t.begin(), t.end());
  return S;
}

// An absent ID gives ids.size(), one past the last row, so callers must pass IDs known to be in
// the list.
int hinv_position(const std::vector<std::string> &ids, const std::string &id) {
  return static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
}

// The three-generation pedigree: the A-inverse in an order of its own (reversed
// pedigree order, so no hidden reliance on parents first), A in pedigree order,
// and G for five genotyped individuals in yet another order.
struct Fixture {
  // Members are initialised in the order they are declared, and A is computed from ped, so ped has
  // to stay above it.
  ssref::SmallPedigree ped = ssref::three_generations();
  Eigen::MatrixXd A = ssref::tabular_A(ped);
  std::vector<std::string> ainv_ids;
  std::vector<int> ainv_order;
  Eigen::MatrixXd Ainv_d; // in ainv_ids order
  SparseInverseF Ainv;
  std::vector<std::string> geno_ids = {"g2", "c1", "h1", "s1", "c4"};
  // The fixed seed gives the same five-individual G from 70 loci in each run, so the tolerances
  // below are tested against constant data.
  Eigen::MatrixXd G = ssref::random_G(5, 70, 11);

  Fixture() {
    // Counting down puts h1 (pedigree position 11) in row 0 and s1 (position 0) in row 11.
    // ainv_order keeps the positions so that A can be permuted the same way.
    for (int i = static_cast<int>(ped.ids.size()) - 1; i >= 0; --i) {
      ainv_order.push_back(i);
      ainv_ids.push_back(ped.ids[static_cast<std::size_t>(i)]);
    }
    // Inverting the permuted A gives the permuted inverse, so rows and columns of Ainv_d follow
    // ainv_ids.
    Ainv_d = ssref::inverse(ssref::permuted(A, ainv_order));
    Ainv = sparse_of(Ainv_d);
  }
  std::vector<int>
  geno_rows() const { // genotyped individuals' rows of the Ainv
    // With twelve individuals reversed, pedigree position p lies in row 11 - p: g2, c1, h1, s1, c4
    // give rows 3, 8, 0, 11, 5.
    std::vector<int> rows;
    for (const auto &id : geno_ids)
      rows.push_back(hinv_position(ainv_ids, id));
    return rows;
  }
  Eigen::MatrixXd A22() const {
    // Positions are looked up in ped.ids here, not ainv_ids, because A is in pedigree order. The
    // result follows geno_ids, as G does.
    std::vector<int> p;
    for (const auto &id : geno_ids)
      p.push_back(hinv_position(ped.ids, id));
    return ssref::permuted(A, p);
  }
  // The blended genomic matrix with the weights as single-precision numbers.
  Eigen::MatrixXd G_blend() const {
    // 0.05f widened to double differs slightly from the double 0.05. G also goes through float
    // first, because run passes it in single precision, so this reference starts from the same
    // rounded numbers.
    const double w = static_cast<double>(0.05f);
    return (1.0 - w) * G.cast<float>().cast<double>() + w * A22() +
           static_cast<double>(1e-6f) * Eigen::MatrixXd::Identity(5, 5);
  }
  SparseMatrixWithIDsF run(float tau, float omega) const {
    // Blend weight and ridge are left to the default arguments. G_blend has to use the same two
    // values, or the expected matrices no longer match.
    return Hinv_from_existing_A_and_Ainv(Ainv, ainv_ids, A22(), G.cast<float>(),
                                         geno_ids, tau, omega);
  }
};

TEST(HinvFromAinv, EqualsAinvPlusTheGenotypedCorrection) {
  const Fixture f;
  // The second pair has unequal weights, so swapping tau and omega, or ignoring one of them,
  // changes the result. With 1 and 1 alone that would go unnoticed.
  for (const auto &[tau, omega] :
       {std::pair<float, float>{1.0f, 1.0f}, {0.7f, 0.4f}}) {
    SCOPED_TRACE(tau);
    const SparseMatrixWithIDsF H_inv = f.run(tau, omega);
    EXPECT_EQ(H_inv.ids, f.ainv_ids);
    const std::vector<int> rows = f.geno_rows();
    Eigen::MatrixXd expect = f.Ainv_d;
    // Indexing with a list of rows adds element (k, l) of the 5 x 5 correction at (rows[k],
    // rows[l]). This works because rows, G_blend and A22 all follow geno_ids.
    expect(rows, rows) +=
        static_cast<double>(tau) * ssref::inverse(f.G_blend()) -
        static_cast<double>(omega) * ssref::inverse(f.A22());
    const Eigen::MatrixXd got = Eigen::MatrixXd(H_inv.matrix.cast<double>());
    EXPECT_LT(ssref::max_abs_diff(got, expect),
              2e-5 * expect.cwiseAbs().maxCoeff());

    // Outside the genotyped block the A-inverse is kept entry for entry.
    const Eigen::MatrixXf got_f = Eigen::MatrixXf(H_inv.matrix);
    const Eigen::MatrixXf ainv_f = Eigen::MatrixXf(f.Ainv);
    for (Eigen::Index j = 0; j < got_f.cols(); ++j)
      for (Eigen::Index i = 0; i < got_f.rows(); ++i) {
        // Both row and column must be genotyped. An entry linking a genotyped to an ungenotyped
        // individual counts as outside and must stay bit-identical, hence the exact float
        // comparison.
        const bool in_block = std::count(rows.begin(), rows.end(), i) &&
                              std::count(rows.begin(), rows.end(), j);
        if (!in_block) {
          ASSERT_EQ(got_f(i, j), ainv_f(i, j)) << i << "," << j;
        }
      }
  }
}

TEST(HinvFromAinv, IsTheInverseOfHWithTheBlendedGenomicBlock) {
  const Fixture f;
  const SparseMatrixWithIDsF H_inv = f.run(1.0f, 1.0f);

  // The dense H built by Hkin from A and Gblend, inverted here.
  std::ostringstream quiet;
  // Hkin gets the already blended G, whereas run above blends the raw G itself. With tau and omega
  // both 1, the two describe the same H.
  const MatrixWithIDs H = Hkin(f.A.cast<float>(), f.G_blend().cast<float>(),
                               f.ped.ids, f.geno_ids, 1.0, 1.0, quiet);
  // Hkin returns its own ID order in H.ids, so H is rearranged to ainv_ids before it is inverted
  // and compared.
  std::vector<int> to_h;
  for (const auto &id : f.ainv_ids)
    to_h.push_back(hinv_position(H.ids, id));
  const Eigen::MatrixXd inv_H =
      ssref::inverse(ssref::permuted(H.matrix.cast<double>(), to_h));
  const Eigen::MatrixXd got = Eigen::MatrixXd(H_inv.matrix.cast<double>());
  // The bound is a hundred times wider than for the textbook H below, because this H was built
  // from single-precision input and inversion magnifies its rounding.
  EXPECT_LT(ssref::max_abs_diff(got, inv_H),
            2e-3 * inv_H.cwiseAbs().maxCoeff());

  // The textbook H in double with G* = Gblend, genotyped last, inverted and
  // put into the A-inverse order.
  std::vector<int> order;
  // textbook_H expects ungenotyped individuals first. The loop collects seven positions (1, 2, 4,
  // 5, 7, 9, 10), which is the 7 passed below, and the genotyped ones follow in geno_ids order to
  // line up with G_blend.
  for (std::size_t i = 0; i < f.ped.ids.size(); ++i)
    if (std::find(f.geno_ids.begin(), f.geno_ids.end(), f.ped.ids[i]) ==
        f.geno_ids.end())
      order.push_back(static_cast<int>(i));
  for (const auto &id : f.geno_ids)
    order.push_back(hinv_position(f.ped.ids, id));
  const Eigen::MatrixXd H_tb =
      ssref::textbook_H(ssref::permuted(f.A, order), 7, f.G_blend());
  std::vector<int> to_tb;
  // Goes from ID to pedigree position to place in order. For example, h1 has pedigree position 11,
  // which stands at index 9 of order.
  for (const auto &id : f.ainv_ids)
    to_tb.push_back(static_cast<int>(
        std::find(order.begin(), order.end(), hinv_position(f.ped.ids, id)) -
        order.begin()));
  const Eigen::MatrixXd inv_tb = ssref::inverse(ssref::permuted(H_tb, to_tb));
  EXPECT_LT(ssref::max_abs_diff(got, inv_tb),
            2e-5 * inv_tb.cwiseAbs().maxCoeff());
}

TEST(HinvFromAinv, GenotypedBlockIsFullyStored) {
  // Three unrelated founders, two genotyped: the A-inverse stores the diagonal
  // only; the result stores the whole genotyped block, zeros included.
  const std::vector<std::string> ids = {"a", "b", "c"};
  const SparseInverseF Ainv = sparse_of(Eigen::MatrixXd::Identity(3, 3));
  Eigen::MatrixXf G(2, 2);
  // G follows the names {"c", "a"}, so 1.05 belongs to c in row 2 and 0.95 to a in row 0.
  G << 1.05f, 0.0f, 0.0f, 0.95f;
  const SparseMatrixWithIDsF H_inv = Hinv_from_existing_A_and_Ainv(
      Ainv, ids, Eigen::MatrixXd::Identity(2, 2), G, {"c", "a"}, 1.0f, 1.0f);
  EXPECT_EQ(H_inv.ids, ids);
  EXPECT_EQ(H_inv.matrix.nonZeros(),
            5); // a, b, c diagonal plus (a,c) and (c,a)
  const double w = static_cast<double>(0.05f), e = static_cast<double>(1e-6f);
  const Eigen::MatrixXd got = Eigen::MatrixXd(H_inv.matrix.cast<double>());
  // The leading 1 is the A-inverse diagonal and the final 1 the inverse of A22. For c this leaves
  // 1 / (0.95 * 1.05 + 0.05 + 1e-6), about 0.9547; for a it is about 1.0499.
  EXPECT_NEAR(got(2, 2), 1.0 + 1.0 / ((1 - w) * 1.05f + w + e) - 1.0, 1e-6);
  EXPECT_NEAR(got(0, 0), 1.0 + 1.0 / ((1 - w) * 0.95f + w + e) - 1.0, 1e-6);
  EXPECT_EQ(got(0, 2), 0.0);
  EXPECT_EQ(got(1, 1), 1.0);
}

TEST(HinvFromAinv, IndefiniteBlendedGenomicBlockIsInvertedBySymmetricPivoting) {
  // Without blending or ridge, Gblend = G: an indefinite G whose Cholesky fails
  // is still inverted (as an LDLT would), with a 2 x 2 pivot block.
  const std::vector<std::string> ids = {"a", "b", "c"};
  const SparseInverseF Ainv = sparse_of(Eigen::MatrixXd::Identity(3, 3));
  Eigen::MatrixXf G(3, 3);
  // The eigenvalues are 2, -2 and -4. The zeros on the leading diagonal rule out single pivots
  // there, so the first two rows must be eliminated together.
  G << 0.0f, 2.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, -4.0f;
  std::ostringstream report;
  const SparseMatrixWithIDsF H_inv = Hinv_from_existing_A_and_Ainv(
      Ainv, ids, Eigen::MatrixXd::Identity(3, 3), G, ids, 1.0f, 1.0f, 0.0f,
      0.0f, &report);
  // An indefinite blend is reported on the given stream but still yields a result, unlike the
  // singular one in the next test, which throws.
  EXPECT_EQ(report.str(), "⚠️  Gblend is not positive definite, so neither is "
                          "the H-inverse.\n");
  // Ainv - A22^-1 = I - I: the result is G^-1 itself.
  const Eigen::MatrixXd expect = G.cast<double>().inverse();
  EXPECT_LT(ssref::max_abs_diff(Eigen::MatrixXd(H_inv.matrix.cast<double>()),
                                expect),
            1e-7);
}

// Each case spoils one input of an otherwise valid call and expects the exact message, so a
// different check firing first also fails the test.
TEST(HinvFromAinv, RejectsInconsistentOrInvalidInput) {
  const Fixture f;
  const Eigen::MatrixXd A22 = f.A22();
  const Eigen::MatrixXf G = f.G.cast<float>();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SparseInverseF wide(12, 13), ainv_nan = f.Ainv;
  ainv_nan.coeffRef(3, 3) = nan;
  Eigen::MatrixXf G_nan = G;
  G_nan(1, 2) = nan;
  Eigen::MatrixXd A22_nan = A22;
  A22_nan(0, 4) = std::numeric_limits<double>::infinity();
  // The list is taken by value, so the fixture's own IDs stay intact for the other cases.
  auto with = [](std::vector<std::string> v, std::size_t i,
                 const std::string &id) {
    v[i] = id;
    return v;
  };
  struct Case {
    SparseInverseF Ainv;
    std::vector<std::string> ainv_ids;
    Eigen::MatrixXd A22;
    Eigen::MatrixXf G;
    std::vector<std::string> geno_ids;
    float tau, w;
    std::string message;
  };
  // Eleven names fit neither the 12 rows of Ainv nor the 5 of G, so the same list serves both size
  // checks.
  const std::vector<std::string> short_ids(f.ainv_ids.begin(),
                                           f.ainv_ids.end() - 1);
  // All ones is singular. Its case sets the blend weight to 0, since a share of A22 would make the
  // blend invertible.
  const Eigen::MatrixXf rank_one = Eigen::MatrixXf::Ones(5, 5);
  const Case cases[] = {
      {wide, f.ainv_ids, A22, G, f.geno_ids, 1, 0.05f, "Ainv must be square"},
      {f.Ainv, short_ids, A22, G, f.geno_ids, 1, 0.05f,
       "A_names size != Ainv dim"},
      {f.Ainv, f.ainv_ids, A22, Eigen::MatrixXf::Zero(5, 4), f.geno_ids, 1,
       0.05f, "G must be square"},
      {f.Ainv, f.ainv_ids, A22, G, short_ids, 1, 0.05f,
       "G_names size != G dim"},
      {f.Ainv, f.ainv_ids, A22.topLeftCorner(4, 4), G, f.geno_ids, 1, 0.05f,
       "A22 dim != G dim"},
      {f.Ainv, with(f.ainv_ids, 2, "c1"), A22, G, f.geno_ids, 1, 0.05f,
       "Duplicate ID in A_names: c1"},
      {f.Ainv, f.ainv_ids, A22, G, with(f.geno_ids, 3, "yy"), 1, 0.05f,
       "Genotyped ID not found in A_names: yy"},
      {f.Ainv, f.ainv_ids, A22, G, with(f.geno_ids, 3, "c1"), 1, 0.05f,
       "Duplicate ID in G_names: c1"},
      {f.Ainv, f.ainv_ids, Eigen::MatrixXd::Ones(5, 5), G, f.geno_ids, 1, 0.05f,
       "LDLT failed on A22"},
      {f.Ainv, f.ainv_ids, A22, rank_one, f.geno_ids, 1, 0.0f,
       "LDLT failed on Gblend"},
      {ainv_nan, f.ainv_ids, A22, G, f.geno_ids, 1, 0.05f,
       "Ainv has non-finite values"},
      {f.Ainv, f.ainv_ids, A22, G_nan, f.geno_ids, 1, 0.05f,
       "G matrix has non-finite values"},
      {f.Ainv, f.ainv_ids, A22_nan, G, f.geno_ids, 1, 0.05f,
       "A matrix has non-finite values"},
      {f.Ainv, f.ainv_ids, A22, G, f.geno_ids, nan, 0.05f,
       "tau, omega, blend weight and ridge must be finite"},
  };
  for (const Case &c : cases) {
    try {
      // A zero weight also switches the ridge off, because even 1e-6 on the diagonal would lift
      // the rank-one G out of singularity.
      Hinv_from_existing_A_and_Ainv(c.Ainv, c.ainv_ids, c.A22, c.G, c.geno_ids,
                                    c.tau, 1.0f, c.w, c.w == 0.0f ? 0.0f : 1e-6f);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error &e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

} // namespace

}  // namespace quennix
