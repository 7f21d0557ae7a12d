// The sparse test-day equations on a 60-animal pedigree whose first ten
// animals have no records, against dense references written out here: C as
// Henderson's matrix from dense designs, the dense exact evaluation, score and
// fit with K = A (A the dense inverse of the loaded A-inverse).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

#include "core/run_log.h"
#include "mme/mme_solver_settings.h"
#include "rr_fixture.h"
#include "testday/dense_rr_evaluation.h"
#include "testday/dense_rr_fit.h"
#include "testday/dense_rr_score.h"
#include "core/output_file.h"
#include "mme/beta_anova.h"
#include "mme/unit_solves.h"
#include "testday/rr_prediction.h"
#include "testday/rr_reliability.h"
#include "testday/rr_theta.h"
#include "testday/sparse_rr_evaluation.h"
#include "testday/sparse_rr_fit.h"
#include "testday/sparse_rr_model.h"
#include "testday/sparse_rr_predict.h"
#include "testday/sparse_rr_score.h"
#include "testday/test_day_data.h"

namespace quennix {

namespace {

using rrfix::rel;
using rrfix::Simulated;

// One simulated data set in the forms both routes need: the dense data with A and Kr, and the
// sparse data with Ainv. Both come from the same file, so differences between results come from
// the computation and not from the input.
struct Sparse {
    testutil::TempDir dir;
    Simulated s;
    DenseTestDayRRData data;
    SparseTestDayRRData sdata;
    SpMat Ainv;
    Eigen::MatrixXd Kr;  // the dense route's record kinship with K = A
};

// Records with genetic and PE curves: u ~ N(0, Ka (x) A), p ~ N(0, Kpe (x) I)
// and residual variance 2 (with the fixture's HTD and covariate effects), so
// the optimum lies inside the parameter space.
void simulate_curves(Simulated& s, int b, std::uint64_t seed) {
    // The offset gives these draws a different seed from the one that made the pedigree and the
    // records.
    testped::FixtureDraws draws(seed + 17);
    const int N = static_cast<int>(s.ids.size());
    Eigen::MatrixXd Ka = Eigen::MatrixXd::Zero(b, b), Kpe = Eigen::MatrixXd::Zero(b, b);
    // For b = 3 the genetic variances are 6, 3 and 2 and the PE variances 2, 1 and 2/3, so later
    // coefficients matter less.
    for (int k = 0; k < b; ++k) {
        Ka(k, k) = 6.0 / (1 + k);
        Kpe(k, k) = 2.0 / (1 + k);
    }
    // Both matrices stay positive definite, as the Cholesky factors below need: 6 * 3 exceeds 0.8
    // squared, and 2 * 1 exceeds 0.5 squared.
    if (b > 1) Ka(0, 1) = Ka(1, 0) = 0.8, Kpe(0, 1) = Kpe(1, 0) = -0.5;
    const Eigen::MatrixXd LA = Eigen::LLT<Eigen::MatrixXd>(s.A).matrixL();
    const Eigen::MatrixXd LKa = Eigen::LLT<Eigen::MatrixXd>(Ka).matrixL(), LKpe = Eigen::LLT<Eigen::MatrixXd>(Kpe).matrixL();
    Eigen::MatrixXd Zu(N, b), Zp(N, b);
    for (int a = 0; a < N; ++a)
        for (int k = 0; k < b; ++k) Zu(a, k) = draws.normal(), Zp(a, k) = draws.normal();
    // Multiplying by LA on the left correlates the animals, and by LKa' on the right the
    // coefficients, which gives the covariance Ka (x) A. PE effects have no left factor because
    // animals are independent there.
    const Eigen::MatrixXd U = LA * Zu * LKa.transpose(), P = Zp * LKpe.transpose();
    double lo = 1e300, hi = -1e300;
    for (const rrfix::Record& r : s.records) lo = std::min(lo, r.dim), hi = std::max(hi, r.dim);
    for (rrfix::Record& r : s.records) {
        // Maps the observed range of DIM to [-1, 1], where the Legendre polynomials are defined.
        // With a range of 5 to 305, day 155 becomes 0.
        const double x = 2.0 * (r.dim - lo) / (hi - lo) - 1.0;
        // The residual is drawn in the order of s.records, before any reordering for the file, so
        // a shuffled file still carries the same yields.
        double y = 20.0 + 0.5 * r.covariate + 0.3 * (r.htd[1] - '0') + std::sqrt(2.0) * draws.normal();
        for (int k = 0; k < b; ++k) y += rrfix::legendre_closed(k, x) * (U(r.animal, k) + P(r.animal, k));
        r.y = y;
    }
}

// ID 1, yield 2, DIM 3, HTD 4 (a factor), weight 5 (a covariate).
void load(Sparse& l, int b, const std::vector<double>& breaks, double y_scale = 1.0,
          const std::vector<int>& order = {}, std::uint64_t seed = 5101, int n_records = 240) {
    // The same seed gives the same records whatever the scale and the file order. The rescaling
    // and reordering tests depend on this.
    l.s = rrfix::simulate(60, n_records, 10, seed);
    simulate_curves(l.s, b, seed);
    // Scaling comes after the simulation, so it multiplies the complete yield, mean and fixed
    // effects included.
    for (rrfix::Record& r : l.s.records) r.y *= y_scale;
    testutil::write_file(l.dir.file("td.txt"), rrfix::file_text(l.s, order));
    std::ostringstream quiet;
    l.data = read_test_day_rr_dense_data(l.dir.file("td.txt"), l.s.ids, 1, 2, 3, {3}, {4}, b - 1, breaks, quiet);
    l.sdata = make_sparse_test_day_rr_data(l.data);
    l.Ainv = l.s.Ainv.sparseView(0.0, 0.0);
    l.Ainv.makeCompressed();
    // A is recomputed from the A-inverse that the sparse route uses, so both routes share one
    // kinship up to rounding. This must come after simulate_curves, which draws with the fixture's
    // A, and before Kr is built.
    l.s.A = Eigen::MatrixXd(l.s.Ainv).inverse();
    // A numerical inverse is not exactly symmetric. The eval() forms the average in a temporary
    // before s.A is overwritten, since the transpose reads from the same matrix.
    l.s.A = 0.5 * (l.s.A + l.s.A.transpose()).eval();
    l.Kr = build_rr_record_kinship(l.s.A, l.data);
}

// Draws a random valid parameter point around the variance var. Every call advances the generator,
// so repeated calls give different points, while a fixed seed reproduces the whole series.
Eigen::VectorXd some_theta(int b, int C, testped::FixtureDraws& draws, double var = 1.0) {
    Eigen::VectorXd theta(rr_theta_size(b, C));
    const int block = rr_factor_block_size(b);
    // Diagonals are logs of standard deviations between 0.6 and 1.4 times sqrt(var). The entries
    // below them are plain values and may have either sign.
    for (int blk = 0; blk < 2; ++blk)
        for (int i = 0, t = blk * block; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t)
                theta[t] = (i == j) ? std::log(std::sqrt(var) * (0.6 + 0.8 * draws.uniform())) : 0.4 * draws.normal();
    // Residuals are logs of variances, so var enters without a square root; the variances lie
    // between 0.5 and 2 times var.
    for (int c = 0; c < C; ++c) theta[2 * block + c] = std::log(var * (0.5 + 1.5 * draws.uniform()));
    return theta;
}

// The dense design W = [X | Z~ genetic | Z~ PE] in the equations' order.
Eigen::MatrixXd dense_W(const SparseTestDayRRData& d) {
    const int p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    Eigen::MatrixXd W = Eigen::MatrixXd::Zero(d.n_records, p + 2 * N * b);
    W.leftCols(p) = Eigen::MatrixXd(d.X);
    for (int i = 0; i < d.n_records; ++i) {
        const int a = d.record_id[static_cast<std::size_t>(i)];
        // Such a record keeps its row in X and has zeros in both animal parts.
        if (a < 0 || a >= N) continue;
        for (int k = 0; k < b; ++k) {
            // The genetic and PE columns get the same value. Only the priors added in dense_C tell
            // the two effects apart.
            W(i, p + k * N + a) = d.Phi(i, k);
            W(i, p + N * b + k * N + a) = d.Phi(i, k);
        }
    }
    return W;
}

// Henderson's C = W' R^-1 W + blockdiag(0, Ka^-1 (x) Ainv, Kpe^-1 (x) I).
Eigen::MatrixXd dense_C(const SparseTestDayRRData& d, const Eigen::MatrixXd& Ainv, const rrfix::Covariances& cov) {
    const int p = d.n_fixed, N = d.n_ids, b = d.n_coef;
    const Eigen::MatrixXd W = dense_W(d);
    Eigen::VectorXd rinv(d.n_records);
    // Each record is weighted by the residual variance of its own class, so R is diagonal but not
    // constant.
    for (int i = 0; i < d.n_records; ++i) rinv[i] = 1.0 / cov.resid[d.record_class[static_cast<std::size_t>(i)]];
    Eigen::MatrixXd C = W.transpose() * rinv.asDiagonal() * W;
    const Eigen::MatrixXd Kai = cov.Ka.inverse(), Kpi = cov.Kpe.inverse();
    for (int k = 0; k < b; ++k)
        for (int l = 0; l < b; ++l) {
            // Block (k, l) couples coefficients k and l over all animals: the genetic prior fills
            // it with Ainv, while the PE prior touches only its diagonal.
            C.block(p + k * N, p + l * N, N, N) += Kai(k, l) * Ainv;
            C.block(p + N * b + k * N, p + N * b + l * N, N, N).diagonal().array() += Kpi(k, l);
        }
    return C;
}

// The sparse logL leaves out the term b * log|A| of the genetic covariance's determinant, so it
// exceeds the dense logL by half of it. The term does not depend on theta and therefore moves
// neither the score nor the optimum.
double half_b_logdet_A(const Sparse& l) { return 0.5 * l.sdata.n_coef * std::log(l.s.A.determinant()); }

// Gives the solver of C and the solver of Ainv the same backend, precision and PCG limits. The
// tight tolerance of 1e-10 keeps the iteration error below the bounds used in the tests. The
// probes and Lanczos steps matter where log|C| is estimated instead of read from a factor.
void configure(CSolver& C, SparseInverseSolver& A, MMESolverBackend backend, int float32, const SpMat& Ainv) {
    MMESolverSettings s;
    s.backend = backend;
    s.precision = float32 ? PRECISION_FLOAT32 : PRECISION_FLOAT64;
    s.pcg_tol = 1e-10;
    s.pcg_maxit = 2000;
    s.slq_probes = 64;
    s.lanczos_steps = 60;
    configure_csolver(C, s);
    A.backend = backend;
    A.use_float32 = float32;
    A.pcg_tol = 1e-10;
    A.pcg_maxit = 2000;
    ASSERT_TRUE(A.factorize(Ainv));
}

TEST(SparseRRModel, CoefficientMatrixAndOperatorEqualHendersonsMatrix) {
    struct Case {
        int b;
        std::vector<double> breaks;
    };
    for (const Case& c : std::vector<Case>{{2, {}}, {3, {60, 200}}, {4, {150}}}) {
        SCOPED_TRACE("b = " + std::to_string(c.b));
        Sparse l;
        load(l, c.b, c.breaks);
        // A record without an ID of the inverse enters the fixed effects only.
        l.sdata.record_id[3] = -1;
        // C here is the number of residual classes; the coefficient matrix goes by C_ref and
        // C_sparse.
        const int N = l.sdata.n_ids, p = l.sdata.n_fixed, C = l.sdata.n_classes;
        ASSERT_EQ(N, 60);
        ASSERT_EQ(test_day_rr_mme_dimension(l.sdata), p + 2 * N * c.b);
        testped::FixtureDraws draws(31);
        const Eigen::VectorXd theta = some_theta(c.b, C, draws);
        const rrfix::Covariances cov = rrfix::covariances(theta, c.b, C);
        const Eigen::MatrixXd C_ref = dense_C(l.sdata, l.s.Ainv, cov);
        // Bounds are relative to the largest entry of C, because the entries of the blocks can
        // differ widely in size.
        const double scale = C_ref.cwiseAbs().maxCoeff();

        Eigen::VectorXd w(l.sdata.n_records);
        for (int i = 0; i < l.sdata.n_records; ++i) w[i] = 1.0 / cov.resid[l.sdata.record_class[i]];
        const SpMat C_sparse = assemble_C_test_day_rr(l.Ainv, l.sdata, cov.Ka.inverse(), cov.Kpe.inverse(), w);
        EXPECT_LT((Eigen::MatrixXd(C_sparse) - C_ref).cwiseAbs().maxCoeff(), 1e-12 * scale);

        // The pattern does not move with the parameters, also where Ka^-1 has zeros.
        const SpMat C_diag = assemble_C_test_day_rr(l.Ainv, l.sdata, Eigen::MatrixXd::Identity(c.b, c.b),
                                                    Eigen::MatrixXd::Identity(c.b, c.b), w);
        // An identity has zeros off the diagonal, yet the entry count must equal that of the full
        // matrices. A symbolic analysis can be reused only if the pattern stays put.
        EXPECT_EQ(C_diag.nonZeros(), C_sparse.nonZeros());

        // W' v and W s against the dense design.
        const Eigen::MatrixXd W = dense_W(l.sdata);
        const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(l.sdata.n_records, -1.0, 2.0);
        Eigen::VectorXd Wtv;
        Wt_times_vec_test_day_rr(l.sdata, v, Wtv);
        EXPECT_LT((Wtv - W.transpose() * v).cwiseAbs().maxCoeff(), 1e-12 * W.cwiseAbs().sum());
        const Eigen::VectorXd sol = Eigen::VectorXd::LinSpaced(W.cols(), 0.5, -0.5);
        EXPECT_LT((W_times_unknowns_test_day_rr(l.sdata, sol) - W * sol).cwiseAbs().maxCoeff(), 1e-12 * W.cols());

        // The PCG operator reproduces C column by column, in double and float32.
        for (int float32 : {0, 1}) {
            CSolver solver;
            SparseInverseSolver unused;
            configure(solver, unused, MME_BACKEND_PCG, float32, l.Ainv);
            ASSERT_TRUE(build_C_and_factorize_test_day_rr_uni(l.Ainv, l.sdata, cov.Ka, cov.Kpe, cov.resid, solver,
                                                              false));
            // The columns sit on the block borders: the first and last fixed effect, the first and
            // last animal of the first genetic coefficient, animal 7 of the second, the first PE
            // unknown and the last unknown of all. An offset error in the operator would show at
            // one of these.
            for (int j : {0, p - 1, p, p + N - 1, p + N + 7, p + N * c.b, p + 2 * N * c.b - 1}) {
                Eigen::VectorXd e = Eigen::VectorXd::Zero(C_ref.rows()), col;
                // Multiplying by a unit vector returns one column of C, so the operator can be
                // checked without ever forming its matrix.
                e[j] = 1.0;
                solver.C_matvec(e, col);
                EXPECT_LT((col - C_ref.col(j)).cwiseAbs().maxCoeff(), (float32 ? 1e-6 : 1e-12) * scale)
                    << "column " << j << (float32 ? " (float32)" : "");
            }
            // The diagonal is held to the double bound in both runs: float32 applies to the
            // product, not to the accuracy of the preconditioner's diagonal.
            EXPECT_LT((solver.jacobi_diag - C_ref.diagonal()).cwiseAbs().maxCoeff(), 1e-12 * scale);
        }
    }
}

TEST(SparseRRModel, BuildRefusesBadResidualsAndClasses) {
    Sparse l;
    // One break gives two residual classes, so a valid residual vector has two entries.
    load(l, 2, {150});
    CSolver solver;
    const Eigen::MatrixXd K = Eigen::MatrixXd::Identity(2, 2);
    struct Case {
        const char* what;
        Eigen::VectorXd resid;
    };
    for (const Case& c : {Case{"wrong length", Eigen::VectorXd::Ones(1)}, Case{"zero", Eigen::Vector2d(1.0, 0.0)},
                          Case{"negative", Eigen::Vector2d(-1.0, 1.0)}, Case{"NaN", Eigen::Vector2d(NAN, 1.0)}}) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(build_C_and_factorize_test_day_rr_uni(l.Ainv, l.sdata, K, K, c.resid, solver, true));
        // A refusal must also clear the solver's own state, or a later solve could use a factor
        // that does not belong to the request.
        EXPECT_FALSE(solver.ok);
    }
    // The same solver accepts a valid point straight after the refusals, so a failed build does
    // not block it.
    EXPECT_TRUE(build_C_and_factorize_test_day_rr_uni(l.Ainv, l.sdata, K, K, Eigen::Vector2d(1, 2), solver, true));
    // Two variances allow only classes 0 and 1. Class 5 would read past the end of the residual
    // vector if it were not refused.
    l.sdata.record_class[0] = 5;
    EXPECT_FALSE(build_C_and_factorize_test_day_rr_uni(l.Ainv, l.sdata, K, K, Eigen::Vector2d(1, 2), solver, true));
    // A singular Ka is refused, not inverted.
    l.sdata.record_class[0] = 0;
    EXPECT_FALSE(build_C_and_factorize_test_day_rr_uni(l.Ainv, l.sdata, Eigen::MatrixXd::Zero(2, 2), K,
                                                       Eigen::Vector2d(1, 2), solver, true));
}

TEST(SparseRRModel, EquationsBeyondThirtyTwoBitIndicesAreANamedError) {
    // Only the counts are read before the refusal: nothing of that size is allocated.
    DenseTestDayRRData data;
    data.n_records = 10;
    data.n_fixed = 3;
    data.n_coef = 4;
    data.n_ids = 300000000;  // 3 + 2 * 4 * 3e8 unknowns
    try {
        make_sparse_test_day_rr_data(data);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The full count 3 + 2 * 4 * 300000000 must appear in the message, so it has to be formed
        // in 64 bits. In 32 bits it would wrap before the comparison with the limit.
        EXPECT_NE(std::string(e.what()).find("2400000003 unknowns"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("2147483647"), std::string::npos) << e.what();
    }
}

TEST(SparseRREvaluation, LikelihoodProjectionAndDerivativesEqualTheDenseOnes) {
    Sparse l;
    const int b = 3;
    load(l, b, {60, 200});
    const int C = l.sdata.n_classes;
    testped::FixtureDraws draws(41);
    // These inputs feed the covariance written out in the fixture. They take the reader's X, so
    // the columns are in the same order as in the tested data.
    const rrfix::ModelInputs in = rrfix::model_inputs(l.s.records, l.data.X, b, {60, 200}, l.s);
    for (int point = 0; point < 3; ++point) {
        SCOPED_TRACE("point " + std::to_string(point));
        const Eigen::VectorXd theta = some_theta(b, C, draws);
        const TestDayRRDenseEval dense = eval_test_day_rr_dense(l.data, l.Kr, theta);
        ASSERT_TRUE(dense.ok);
        // New solvers for each point, so no result can lean on the setup of the previous one.
        CSolver solver;
        SparseInverseSolver Asolver;
        configure(solver, Asolver, MME_BACKEND_LDLT, 0, l.Ainv);
        const TestDayRRSparseEval e = eval_test_day_rr_sparse(l.sdata, l.Ainv, theta, solver, true);
        ASSERT_TRUE(e.ok);
        // The gap between the two likelihoods must be the constant term and nothing else, at every
        // point.
        EXPECT_NEAR(e.logL - dense.logL, half_b_logdet_A(l), 1e-9 * std::max(1.0, std::abs(dense.logL)));
        EXPECT_LT((e.Py - dense.Py).cwiseAbs().maxCoeff(), 1e-9 * dense.Py.cwiseAbs().maxCoeff());

        // P X beta = 0 for any beta.
        Eigen::VectorXd PXb;
        const Eigen::VectorXd beta = Eigen::VectorXd::LinSpaced(l.sdata.n_fixed, 3.0, -2.0);
        ASSERT_TRUE(apply_P_test_day_rr(l.sdata, e.resid_var, solver, l.data.X * beta, PXb));
        EXPECT_LT(PXb.cwiseAbs().maxCoeff(), 1e-10 * (l.data.X * beta).cwiseAbs().maxCoeff());

        // dV_k x against dV written out: (Phi dK Phi') o Kr, o Gr, or the class diagonal.
        const rrfix::Covariances cov = rrfix::covariances(theta, b, C);
        const int q = rr_factor_block_size(b);
        const Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(l.sdata.n_records, -1.0, 1.0);
        Eigen::MatrixXd all;
        // Computes dV_k x for all k at once, one column per parameter. The loop below checks each
        // column and also the function that handles a single k.
        ASSERT_TRUE(apply_dV_all_test_day_rr(Asolver, l.sdata, e, x, all));
        const Eigen::MatrixXd La = rrfix::factor_from(theta, 0, b), Lpe = rrfix::factor_from(theta, q, b);
        for (int k = 0; k < rr_theta_size(b, C); ++k) {
            Eigen::MatrixXd dV;
            const Eigen::VectorXd no_resid = Eigen::VectorXd::Zero(C);
            const Eigen::MatrixXd zero = Eigen::MatrixXd::Zero(b, b);
            // The first q parameters belong to La, the next q to Lpe and the rest to the residual
            // classes.
            if (k < 2 * q) {
                const Eigen::MatrixXd& L = k < q ? La : Lpe;
                // Recovers row and column from the packed index. For e_ = 4 the loop passes 1 and
                // 3 and stops before 6, which gives r = 2 and c = 4 - 3 = 1.
                int e_ = k < q ? k : k - q, r = 0;
                while ((r + 1) * (r + 2) / 2 <= e_) ++r;
                const int c = e_ - r * (r + 1) / 2;
                Eigen::MatrixXd dL = Eigen::MatrixXd::Zero(b, b);
                // The diagonal is stored as a log, so its derivative is the diagonal value itself;
                // an entry below it is stored as it is and has derivative 1.
                dL(r, c) = r == c ? L(r, r) : 1.0;
                // The product rule applied to K = L * L'. Both terms are needed to keep dK
                // symmetric.
                const Eigen::MatrixXd dK = dL * L.transpose() + L * dL.transpose();
                dV = k < q ? rrfix::dense_V(in, {dK, zero, no_resid}) : rrfix::dense_V(in, {zero, dK, no_resid});
            } else {
                Eigen::VectorXd unit = no_resid;
                // The residual parameter is a log as well, so the derivative of the variance is
                // the variance, placed at its own class only.
                unit[k - 2 * q] = cov.resid[k - 2 * q];
                dV = rrfix::dense_V(in, {zero, zero, unit});
            }
            const Eigen::VectorXd ref = dV * x;
            Eigen::VectorXd one;
            ASSERT_TRUE(apply_dV_test_day_rr_theta(Asolver, l.sdata, e, x, k, one));
            EXPECT_LT((one - ref).cwiseAbs().maxCoeff(), 1e-10 * std::max(1.0, ref.cwiseAbs().maxCoeff())) << k;
            EXPECT_LT((all.col(k) - ref).cwiseAbs().maxCoeff(), 1e-10 * std::max(1.0, ref.cwiseAbs().maxCoeff())) << k;
        }
        Eigen::VectorXd out;
        // The index one past the last parameter is refused through the return value.
        EXPECT_FALSE(apply_dV_test_day_rr_theta(Asolver, l.sdata, e, x, rr_theta_size(b, C), out));

        // Under PCG the log-determinant is a Lanczos estimate: within its error,
        // and the same twice.
        CSolver pcg;
        SparseInverseSolver Apcg;
        configure(pcg, Apcg, MME_BACKEND_PCG, 0, l.Ainv);
        const TestDayRRSparseEval ep = eval_test_day_rr_sparse(l.sdata, l.Ainv, theta, pcg, true);
        ASSERT_TRUE(ep.ok);
        // log|C| enters logL with a factor of one half, so four standard errors of log|C| become
        // two of logL. The small second term allows for the error of the iterative solves.
        EXPECT_LT(std::abs(ep.logL - e.logL), 0.5 * (4.0 * pcg.logdet_se) + 1e-6 * std::abs(e.logL));
        // Exact equality holds only if the probes are the same in both calls. Otherwise two points
        // could not be compared, as the noise would change between them.
        EXPECT_EQ(eval_test_day_rr_sparse(l.sdata, l.Ainv, theta, pcg, false).logL, ep.logL);
    }
    // A theta of the wrong length or with a residual that underflows.
    CSolver solver;
    EXPECT_FALSE(eval_test_day_rr_sparse(l.sdata, l.Ainv, Eigen::VectorXd::Zero(3), solver, false).ok);
    Eigen::VectorXd under = Eigen::VectorXd::Zero(rr_theta_size(b, C));
    // The exponential of -10000 is 0 in double precision, so the last class would have no residual
    // variance.
    under[under.size() - 1] = -1e4;
    const TestDayRRSparseEval bad = eval_test_day_rr_sparse(l.sdata, l.Ainv, under, solver, false);
    EXPECT_FALSE(bad.ok);
    // Minus infinity compares below any finite logL, so a search for the maximum cannot prefer a
    // refused point.
    EXPECT_EQ(bad.logL, -std::numeric_limits<double>::infinity());
}

TEST(SparseRRScore, FiniteDifferenceAndHutchinsonScoresAgreeWithTheDenseExactScore) {
    Sparse l;
    const int b = 2;
    load(l, b, {150});
    const int C = l.sdata.n_classes;
    testped::FixtureDraws draws(43);
    const Eigen::VectorXd theta = some_theta(b, C, draws);
    const TestDayRRDenseEval dense = eval_test_day_rr_dense(l.data, l.Kr, theta);
    Eigen::VectorXd score_ref;
    Eigen::MatrixXd AI_ref;
    // The exact dense score and average information matrix are the common reference for all three
    // trace modes below.
    ASSERT_TRUE(compute_score_ai_test_day_rr_dense(l.data, l.Kr, theta, dense, score_ref, AI_ref));

    CSolver solver;
    SparseInverseSolver Asolver;
    configure(solver, Asolver, MME_BACKEND_LDLT, 0, l.Ainv);
    const TestDayRRSparseEval e = eval_test_day_rr_sparse(l.sdata, l.Ainv, theta, solver, true);
    ASSERT_TRUE(e.ok);
    Eigen::VectorXd score;
    Eigen::MatrixXd AI;
    TestDayRRHutchScoreDiag diag;
    ASSERT_TRUE(compute_score_ai_test_day_rr_sparse_dispatch(TRACE_FDIFF, l.sdata, l.Ainv, Asolver, theta, e, solver,
                                                             48, score, AI, &diag));
    EXPECT_EQ(diag.probes_used, 0);
    // Differences have no sampling error. NaN marks the standard error as not available, where 0
    // would read as a measured value.
    EXPECT_TRUE(std::isnan(diag.mc_score_se_max));
    for (Eigen::Index k = 0; k < score.size(); ++k) EXPECT_LT(rel(score[k], score_ref[k]), 1e-4) << k;
    // The bound is much tighter than that of the score, and the Hutchinson run further down meets
    // the same one, so AI carries neither the difference error nor the sampling error.
    EXPECT_LT((AI - AI_ref).cwiseAbs().maxCoeff(), 1e-7 * AI_ref.cwiseAbs().maxCoeff());
    EXPECT_TRUE(AI == AI.transpose());
    // The solver holds C at theta again: P y is unchanged.
    Eigen::VectorXd Py;
    ASSERT_TRUE(apply_P_test_day_rr(l.sdata, e.resid_var, solver, l.sdata.y, Py));
    EXPECT_LT((Py - e.Py).cwiseAbs().maxCoeff(), 1e-12 * e.Py.cwiseAbs().maxCoeff());

    // "exact" is served by differences too.
    Eigen::VectorXd score_exact;
    ASSERT_TRUE(compute_score_ai_test_day_rr_sparse_dispatch(TRACE_EXACT, l.sdata, l.Ainv, Asolver, theta, e, solver,
                                                             48, score_exact, AI, &diag));
    // Equal to the last bit, which also shows that the first call left the solver and the
    // evaluation as it found them.
    EXPECT_EQ(score_exact, score);

    // Hutchinson: within four standard errors; the same probes twice.
    Eigen::VectorXd hutch, hutch2;
    ASSERT_TRUE(compute_score_ai_test_day_rr_sparse_dispatch(TRACE_HUTCH, l.sdata, l.Ainv, Asolver, theta, e, solver,
                                                             300, hutch, AI, &diag));
    EXPECT_EQ(diag.probes_used, 300);
    // The standard error must be positive before it serves as a bound; with 0 the comparison below
    // could not pass.
    ASSERT_GT(diag.mc_score_se_max, 0.0);
    for (Eigen::Index k = 0; k < score.size(); ++k)
        EXPECT_LT(std::abs(hutch[k] - score_ref[k]), 4.0 * diag.mc_score_se_max) << k;
    EXPECT_LT((AI - AI_ref).cwiseAbs().maxCoeff(), 1e-7 * AI_ref.cwiseAbs().maxCoeff());
    ASSERT_TRUE(compute_score_ai_test_day_rr_sparse_dispatch(TRACE_HUTCH, l.sdata, l.Ainv, Asolver, theta, e, solver,
                                                             300, hutch2, AI, &diag));
    // Repeating the call draws the same probes, so the score is a fixed function of theta and the
    // data for a given number of probes.
    EXPECT_EQ(hutch, hutch2);
}

TEST(SparseRRScore, ModeResolutionAndProbeScheduleTables) {
    struct ModeCase {
        TraceMode requested;
        bool explicit_mode;
        int n_records, b, classes;
        MMESolverBackend backend;
        TraceMode expected;
    };
    // An exact request becomes differences, and an explicit Hutchinson or difference request is
    // kept. A default Hutchinson request turns to differences on LDLT. On PCG the size decides: at
    // 5000 records a theta of 6 + 18 = 24 entries uses differences and one of 25 does not. At 2000
    // records even 30 entries do, and at 5001 not even 7.
    const std::vector<ModeCase> modes = {
        {TRACE_EXACT, true, 100000, 3, 3, MME_BACKEND_PCG, TRACE_FDIFF},
        {TRACE_EXACT, false, 100000, 3, 3, MME_BACKEND_PCG, TRACE_FDIFF},
        {TRACE_HUTCH, true, 100, 2, 1, MME_BACKEND_LDLT, TRACE_HUTCH},
        {TRACE_FDIFF, true, 100000, 2, 1, MME_BACKEND_PCG, TRACE_FDIFF},
        {TRACE_HUTCH, false, 100000, 3, 3, MME_BACKEND_LDLT, TRACE_FDIFF},
        {TRACE_HUTCH, false, 2000, 4, 10, MME_BACKEND_PCG, TRACE_FDIFF},
        {TRACE_HUTCH, false, 5000, 2, 18, MME_BACKEND_PCG, TRACE_FDIFF},
        {TRACE_HUTCH, false, 5000, 2, 19, MME_BACKEND_PCG, TRACE_HUTCH},
        {TRACE_HUTCH, false, 5001, 2, 1, MME_BACKEND_PCG, TRACE_HUTCH},
        {TRACE_HUTCH, false, 5000, 4, 4, MME_BACKEND_PCG, TRACE_FDIFF},
        {TRACE_HUTCH, false, 5000, 4, 5, MME_BACKEND_PCG, TRACE_HUTCH},
    };
    for (const ModeCase& c : modes) {
        // Only the three counts are filled in, as the choice depends on sizes and not on any
        // record.
        SparseTestDayRRData d;
        d.n_records = c.n_records;
        d.n_coef = c.b;
        d.n_classes = c.classes;
        EXPECT_EQ(resolve_sparse_rr_score_mode(c.requested, c.explicit_mode, d, c.backend), c.expected)
            << c.n_records << " records, b " << c.b << ", " << c.classes << " classes";
    }
    struct ScheduleCase {
        int floor_in, floor, batch, cap;
    };
    // The floor is at least 5. The rows agree with a batch of min(floor, 8) and a cap of four
    // times the floor, limited to 256 but never below the floor: 48 gives 192, 100 gives 256 and
    // 300 stays 300.
    for (const ScheduleCase& c : std::vector<ScheduleCase>{{0, 5, 5, 20},    {1, 5, 5, 20},   {5, 5, 5, 20},
                                                           {6, 6, 6, 24},    {48, 48, 8, 192}, {64, 64, 8, 256},
                                                           {100, 100, 8, 256}, {256, 256, 8, 256}, {300, 300, 8, 300}}) {
        const RRHutchSchedule s = rr_hutch_schedule(c.floor_in);
        EXPECT_EQ(s.floor, c.floor) << c.floor_in;
        EXPECT_EQ(s.batch, c.batch) << c.floor_in;
        EXPECT_EQ(s.cap, c.cap) << c.floor_in;
    }
    // The seed follows the data sizes in 64 bits.
    SparseTestDayRRData d;
    d.n_records = 2000000000;
    d.n_coef = 3;
    d.n_classes = 3;
    // The first product alone is 34000000000, beyond 32 bits. The suffix on the constants keeps
    // the expected value in 64 bits too.
    EXPECT_EQ(rr_hutch_seed(d), 17ULL * 2000000000ULL + 131ULL * 3 + 977ULL * 3 + 20260430ULL);
    // The retry budgets.
    for (const auto& c : std::vector<std::pair<int, int>>{{600, 1200}, {300, 600}, {150, 350}})
        EXPECT_EQ(raised_pcg_cap(c.first), c.second);
}

// A fit's variances on the scale of var(y).
struct Estimates {
    Eigen::MatrixXd Ka, Kpe;
    Eigen::VectorXd resid;
};

// All components are measured against one scale, the largest entry of b. A small covariance may
// thus differ by much in relation to itself and still pass, which suits estimates whose small
// entries are poorly determined.
void expect_same_estimates(const Estimates& a, const Estimates& b, double tol) {
    const double scale = std::max({b.Ka.cwiseAbs().maxCoeff(), b.Kpe.cwiseAbs().maxCoeff(), b.resid.maxCoeff()});
    EXPECT_LT((a.Ka - b.Ka).cwiseAbs().maxCoeff(), tol * scale);
    EXPECT_LT((a.Kpe - b.Kpe).cwiseAbs().maxCoeff(), tol * scale);
    EXPECT_LT((a.resid - b.resid).cwiseAbs().maxCoeff(), tol * scale);
}

// Every call sets up its own solvers and log file, so fits compared with each other share no
// factor, probe or workspace.
TestDayRRDenseFit sparse_fit(Sparse& l, MMESolverBackend backend, TraceMode mode, std::ostream* out = nullptr) {
    CSolver solver;
    SparseInverseSolver Asolver;
    configure(solver, Asolver, backend, 0, l.Ainv);
    testutil::TempDir dir;
    Logger log(dir.file("fit.log"));
    std::ostringstream sink;
    (void)out;
    return fit_test_day_rr_sparse(l.data, l.sdata, l.Ainv, Asolver, mode, 30, 48, solver, log);
}

TEST(SparseRRFit, EqualsTheDenseExactFitAndKeepsItsEstimatesUnderRescalingAndReordering) {
    Sparse l;
    const int b = 2;
    // The fits use 600 records instead of the default 240, which gives the variance components
    // more information.
    load(l, b, {150}, 1.0, {}, 5101, 600);
    std::ostringstream quiet;
    const TestDayRRDenseFit dense = fit_test_day_rr_dense(l.data, l.Kr, 50, quiet);
    ASSERT_TRUE(dense.ok);
    ASSERT_TRUE(dense.converged);
    const TestDayRRDenseFit fit = sparse_fit(l, MME_BACKEND_LDLT, TRACE_FDIFF);
    ASSERT_TRUE(fit.ok);
    EXPECT_TRUE(fit.converged);
    // A fit that meets its criteria leaves the reason empty and does not claim a plateau.
    EXPECT_TRUE(fit.convergence_reason.empty());
    EXPECT_FALSE(fit.practical_plateau);
    EXPECT_EQ(fit.order, 1);
    // The constant offset is removed before comparing, so this bound measures only how close the
    // two optima are.
    EXPECT_NEAR(fit.logL - half_b_logdet_A(l), dense.logL, 1e-4);
    // The dense estimates serve as the reference for the plain, rescaled and reordered fits alike.
    const Estimates ref{dense.eval.Ka, dense.eval.Kpe, dense.eval.resid_var};
    expect_same_estimates({fit.eval.Ka, fit.eval.Kpe, fit.eval.resid_var}, ref, 1e-3);
    ASSERT_FALSE(fit.trace.empty());
    // Each row records how its step was decided. With differences no probes are drawn in any
    // iteration.
    for (const TestDayRRIterRecord& row : fit.trace) {
        EXPECT_EQ(row.probes_used, 0);
        EXPECT_TRUE(row.accepted_reason == "dogleg" || row.accepted_reason == "rejected" ||
                    row.accepted_reason == "diag_fallback" || row.accepted_reason == "diag_pred_nonpos")
            << row.accepted_reason;
    }
    EXPECT_EQ(fit.eval.resid_var_rows.size(), l.data.n_records);
    EXPECT_EQ(fit.eval.Py.size(), l.data.n_records);

    // The trait x 1e4 and x 1e-4: the same estimates on the trait's scale.
    for (double scale : {1e4, 1e-4}) {
        SCOPED_TRACE("trait x " + std::to_string(scale));
        Sparse scaled;
        load(scaled, b, {150}, scale, {}, 5101, 600);
        const TestDayRRDenseFit f = sparse_fit(scaled, MME_BACKEND_LDLT, TRACE_FDIFF);
        ASSERT_TRUE(f.ok);
        // Variances scale with the square of the trait: a factor of 1e4 multiplies them by 1e8.
        // Dividing brings them back to the scale of the reference.
        const double s2 = scale * scale;
        expect_same_estimates({f.eval.Ka / s2, f.eval.Kpe / s2, f.eval.resid_var / s2}, ref, 2e-3);
    }
    // Records in another order: the same fit.
    std::vector<int> order(600);
    // A permutation, since 7 and 600 have no common factor: every record appears exactly once, in
    // the order 0, 7, 14 and so on, with i = 86 giving 602 - 600 = 2.
    for (int i = 0; i < 600; ++i) order[static_cast<std::size_t>(i)] = (i * 7) % 600;
    Sparse shuffled;
    load(shuffled, b, {150}, 1.0, order, 5101, 600);
    const TestDayRRDenseFit f = sparse_fit(shuffled, MME_BACKEND_LDLT, TRACE_FDIFF);
    ASSERT_TRUE(f.ok);
    // Not compared for equality, because sums taken in another order round differently and the
    // iterations carry this along.
    EXPECT_NEAR(f.logL, fit.logL, 1e-6 * std::abs(fit.logL));
    expect_same_estimates({f.eval.Ka, f.eval.Kpe, f.eval.resid_var}, ref, 1e-3);
}

TEST(SparseRRFit, PcgHutchinsonFitLandsNearTheExactOptimum) {
    Sparse l;
    // No breaks, so there is a single residual class and resid_var[0] is the whole residual part.
    load(l, 2, {}, 1.0, {}, 5101, 600);
    std::ostringstream quiet;
    const TestDayRRDenseFit dense = fit_test_day_rr_dense(l.data, l.Kr, 50, quiet);
    ASSERT_TRUE(dense.ok);
    const TestDayRRDenseFit fit = sparse_fit(l, MME_BACKEND_PCG, TRACE_HUTCH);
    ASSERT_TRUE(fit.ok);
    ASSERT_FALSE(fit.trace.empty());
    for (const TestDayRRIterRecord& row : fit.trace) {
        // The 48 probes passed by sparse_fit are the floor of the schedule; an iteration may add
        // more but never uses fewer.
        EXPECT_GE(row.probes_used, 48);
        EXPECT_TRUE(std::isfinite(row.mc_score_se_max));
    }
    // A stochastic score and SLQ log|C| land near, not on, the exact optimum;
    // the total variance is well determined.
    const double total_dense = dense.eval.Ka(0, 0) + dense.eval.Kpe(0, 0) + dense.eval.resid_var[0];
    const double total = fit.eval.Ka(0, 0) + fit.eval.Kpe(0, 0) + fit.eval.resid_var[0];
    EXPECT_LT(std::abs(total - total_dense) / total_dense, 0.1);
}


// max |a - b| over max(1, max |b|).
double max_rel_gap(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return (a - b).cwiseAbs().maxCoeff() / std::max(1.0, b.cwiseAbs().maxCoeff());
}

// The b x b blocks of one animal as a matrix, row by row.
Eigen::MatrixXd animal_block(const std::vector<double>& blocks, int a, int b) {
    // The blocks of all animals lie one after another. With b = 3, entry (1, 2) of animal 2 is at
    // 2 * 9 + 1 * 3 + 2 = 23.
    Eigen::MatrixXd m(b, b);
    for (int r = 0; r < b; ++r)
        for (int c = 0; c < b; ++c) m(r, c) = blocks[static_cast<std::size_t>(a * b * b + r * b + c)];
    return m;
}

TEST(SparseRRPredict, BlupEqualsTheDensePredictionWithKEqualToA) {
    struct Case {
        int b;
        std::vector<double> breaks;
        MMESolverBackend backend;
        double tol;
    };
    // The direct backend is held to 1e-7 and the iterative one to 1e-5, since its solutions stop
    // at a residual tolerance.
    for (const Case& c : std::vector<Case>{{3, {60, 200}, MME_BACKEND_LDLT, 1e-7},
                                           {2, {}, MME_BACKEND_LDLT, 1e-7},
                                           {3, {60, 200}, MME_BACKEND_PCG, 1e-5}}) {
        SCOPED_TRACE("b " + std::to_string(c.b) + " backend " + mme_backend_name(c.backend));
        Sparse l;
        load(l, c.b, c.breaks);
        testped::FixtureDraws draws(77);
        const Eigen::VectorXd theta = some_theta(c.b, l.sdata.n_classes, draws);
        const TestDayRRDenseEval dense = eval_test_day_rr_dense(l.data, l.Kr, theta);
        ASSERT_TRUE(dense.ok);
        // The dense route predicts from Py and the covariances, without the mixed model equations,
        // so it is an independent reference.
        const TestDayRRPrediction ref = predict_test_day_rr_dense(l.s.A, l.data, dense);
        ASSERT_TRUE(ref.ok);
        CSolver solver;
        SparseInverseSolver Asolver;
        configure(solver, Asolver, c.backend, 0, l.Ainv);
        // The covariances are taken from the dense evaluation rather than unpacked again, so both
        // predictions use identical numbers.
        const BLUPSolTestDayRR blup =
            solve_blup_test_day_rr_uni(l.Ainv, l.sdata, dense.Ka, dense.Kpe, dense.resid_var, solver);
        ASSERT_TRUE(blup.ok);
        EXPECT_LT(max_rel_gap(blup.genetic_coef, ref.genetic_coef), c.tol);
        EXPECT_LT(max_rel_gap(blup.pe_coef, ref.pe_coef), c.tol);
        EXPECT_LT(max_rel_gap(blup.beta, dense.beta), c.tol);
        // Animals 0..9 have no records: their PE coefficients are 0.
        EXPECT_EQ(blup.pe_coef.topRows(10).cwiseAbs().maxCoeff(), 0.0);
        // The solver remembers the variance components it was set up at. The reliabilities check
        // this before they read its factor.
        EXPECT_TRUE(solver.set_up_at(test_day_rr_setup_point(dense.Ka, dense.Kpe, dense.resid_var)));

        // A residual vector of another length is no solution.
        const Eigen::VectorXd short_resid = dense.resid_var.head(dense.resid_var.size() - 1);
        EXPECT_FALSE(solve_blup_test_day_rr_uni(l.Ainv, l.sdata, dense.Ka, dense.Kpe, short_resid, solver).ok);
    }
}

TEST(SparseRRPredict, ReliabilityBlocksEqualTheDenseInverseOfC) {
    const int b = 3;
    Sparse l;
    load(l, b, {60, 200});
    testped::FixtureDraws draws(91);
    const Eigen::VectorXd theta = some_theta(b, l.sdata.n_classes, draws);
    const TestDayRRDenseEval dense = eval_test_day_rr_dense(l.data, l.Kr, theta);
    ASSERT_TRUE(dense.ok);
    const rrfix::Covariances cov{dense.Ka, dense.Kpe, dense.resid_var};
    // The plain inverse of the whole matrix is affordable for 60 animals and contains every block
    // tested below.
    const Eigen::MatrixXd Cinv = dense_C(l.sdata, l.s.Ainv, cov).inverse();
    testutil::TempDir dir;
    std::ostringstream quiet;
    // A second reference that does not pass through C, so an error shared by the layout of C and
    // its dense copy would still be noticed.
    const TestDayRRReliabilityStats exact_p = computeDenseTestDayRRReliabilityExactP(l.s.A, l.data, dense, quiet);
    ASSERT_TRUE(exact_p.ok);
    const int p = l.sdata.n_fixed, N = l.sdata.n_ids;
    for (MMESolverBackend backend : {MME_BACKEND_LDLT, MME_BACKEND_PCG}) {
        SCOPED_TRACE(mme_backend_name(backend));
        CSolver solver;
        SparseInverseSolver Asolver;
        configure(solver, Asolver, backend, 0, l.Ainv);
        // Must come before the reliabilities: they read the inverse of the C that this call sets
        // up in the solver, at these same covariances.
        ASSERT_TRUE(solve_blup_test_day_rr_uni(l.Ainv, l.sdata, dense.Ka, dense.Kpe, dense.resid_var, solver).ok);
        Logger log(dir.file(std::string("rel_") + mme_backend_name(backend) + ".log"));
        // Receives the selected inverse computed for the reliabilities, so that the standard
        // errors below can take their diagonal from it instead of solving again.
        SelectedInverse kept;
        const TestDayRRReliabilityStats s =
            computeMMETestDayRRReliability(solver, l.sdata, dense.Ka, dense.Kpe, dense.resid_var, log, &kept);
        ASSERT_TRUE(s.ok);
        ASSERT_EQ(kept.size(), test_day_rr_mme_dimension(l.sdata));
        ASSERT_EQ(s.n_ids, N);
        ASSERT_EQ(s.n_coef, b);
        const double scale = Cinv.diagonal().cwiseAbs().maxCoeff();
        double gap = 0.0, gap_exact_p = 0.0;
        for (int a = 0; a < N; ++a) {
            Eigen::MatrixXd G(b, b), P(b, b), X(b, b);
            for (int r = 0; r < b; ++r)
                for (int c = 0; c < b; ++c) {
                    // G and P are the animal's genetic and PE blocks of the inverse. X has genetic
                    // rows and PE columns, so it is in general not symmetric and its orientation
                    // matters.
                    G(r, c) = Cinv(p + r * N + a, p + c * N + a);
                    P(r, c) = Cinv(p + N * b + r * N + a, p + N * b + c * N + a);
                    X(r, c) = Cinv(p + r * N + a, p + N * b + c * N + a);
                }
            gap = std::max({gap, (animal_block(s.pev_block_genetic, a, b) - G).cwiseAbs().maxCoeff(),
                            (animal_block(s.pev_block_pe, a, b) - P).cwiseAbs().maxCoeff(),
                            (animal_block(s.pev_block_cross, a, b) - X).cwiseAbs().maxCoeff()});
            for (const auto* blocks : {&s.pev_block_genetic, &s.pev_block_pe, &s.pev_block_cross}) {
                // Picks the matching block of the other result by comparing addresses, which keeps
                // the three pairs in one loop.
                const auto* other = blocks == &s.pev_block_genetic ? &exact_p.pev_block_genetic
                                    : blocks == &s.pev_block_pe    ? &exact_p.pev_block_pe
                                                                   : &exact_p.pev_block_cross;
                gap_exact_p = std::max(
                    gap_exact_p, (animal_block(*blocks, a, b) - animal_block(*other, a, b)).cwiseAbs().maxCoeff());
            }
            for (int r = 0; r < b; ++r) {
                // The PEV is capped at the prior variance, because rounding could lift it slightly
                // above Ka(r, r) and make the reliability negative.
                EXPECT_NEAR(s.pev_genetic(a, r), std::min(G(r, r), dense.Ka(r, r)), 1e-10 * scale);
                // Reliability is checked against the reported PEV, so cap and reliability have to
                // agree with each other.
                EXPECT_NEAR(s.rel_genetic(a, r), 1.0 - s.pev_genetic(a, r) / dense.Ka(r, r), 1e-12);
                EXPECT_NEAR(s.rel_pe(a, r), 1.0 - s.pev_pe(a, r) / dense.Kpe(r, r), 1e-12);
            }
        }
        EXPECT_LT(gap, 1e-10 * scale);
        EXPECT_LT(gap_exact_p, 1e-7 * scale);
        // An animal without records: PE block = Kpe, no genetic-PE covariance.
        EXPECT_LT((animal_block(s.pev_block_pe, 0, b) - dense.Kpe).cwiseAbs().maxCoeff(), 1e-10 * scale);
        EXPECT_EQ(animal_block(s.pev_block_cross, 0, b).cwiseAbs().maxCoeff(), 0.0);
        // The fixed-effect SEs: the square roots of the fixed block's diagonal,
        // by unit-column solves and from the reliabilities' selected inverse.
        for (SelectedInverse* inverse : {static_cast<SelectedInverse*>(nullptr), &kept}) {
            // The loop runs both ways of obtaining the diagonal: a null pointer asks for solves,
            // and kept supplies the values already computed.
            SCOPED_TRACE(inverse ? "selected inverse" : "unit-column solves");
            OutputSet files;
            std::ostringstream table;
            // Zero estimates are passed for beta because only the standard errors are read back.
            // The scale of 1.0 leaves them in the units of C.
            write_beta_and_anova_from_solver(files, dir.file("fixed"), l.data.fixed_names,
                                             Eigen::VectorXd::Zero(p), solver, p,
                                             static_cast<int>(test_day_rr_mme_dimension(l.sdata)),
                                             dense.mean_resid_var, l.sdata.n_records - p, table, log, 1.0, inverse);
            // The table is read from its final path, so the output has to be committed first.
            files.commit();
            const std::vector<std::string> rows = testutil::read_lines(dir.file("fixed.beta"));
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(p) + 1);
            for (int j = 0; j < p; ++j) {
                // The header takes the first line, so effect j is on row j + 1, with its standard
                // error in the third column. The value has passed through printed text, which is
                // why the bound is only 1e-5.
                const double se = std::stod(rrfix::split_tabs(rows[static_cast<std::size_t>(j) + 1])[2]);
                EXPECT_NEAR(se, std::sqrt(Cinv(j, j)), 1e-5 * std::sqrt(Cinv(j, j))) << rows[j + 1];
            }
        }
        // The log must be closed before it is read back, so that all of its lines are in the file.
        ASSERT_TRUE(log.close());
        const std::string text = testutil::read_file(dir.file(std::string("rel_") + mme_backend_name(backend) + ".log"));
        EXPECT_TRUE(rrfix::contains(text, "🔎 Computing RR coefficient PEV/Reliability from sparse MME inverse diagonal...\n"));
        EXPECT_TRUE(rrfix::contains(text, "   ✓ Reliability calculated for 60 animals across 3 RR coefficients.\n"));
    }
}

TEST(SparseRRPredict, ReliabilityRefusesAnotherPointAndAFactorBeyondTheBudget) {
    const int b = 2;
    Sparse l;
    load(l, b, {});
    testped::FixtureDraws draws(5);
    const rrfix::Covariances cov = rrfix::covariances(some_theta(b, 1, draws), b, 1);
    const Eigen::VectorXd resid = cov.resid;
    testutil::TempDir dir;
    struct Case {
        MMESolverBackend backend;
        bool other_point;
        std::int64_t budget;
        const char* line;
    };
    // The first case asks for reliabilities at twice the Ka that the solver was set up with. The
    // second leaves one byte for a factor: PCG solves the equations without it, but the
    // reliabilities need one.
    for (const Case& c : std::vector<Case>{
             {MME_BACKEND_LDLT, true, MME_FACTOR_BUDGET_BYTES, "not set up at the reported variance components"},
             {MME_BACKEND_PCG, false, 1, "does not fit in memory"}}) {
        CSolver solver;
        SparseInverseSolver Asolver;
        configure(solver, Asolver, c.backend, 0, l.Ainv);
        // Set before the solve, so the limit already holds when the solver is set up.
        solver.factor_budget_bytes = c.budget;
        ASSERT_TRUE(solve_blup_test_day_rr_uni(l.Ainv, l.sdata, cov.Ka, cov.Kpe, resid, solver).ok);
        Logger log(dir.file("r.log"));
        // The conversion gives both branches one type: 2.0 * Ka on its own is an unevaluated
        // expression, not a matrix.
        const Eigen::MatrixXd Ka = c.other_point ? Eigen::MatrixXd(2.0 * cov.Ka) : cov.Ka;
        const TestDayRRReliabilityStats s = computeMMETestDayRRReliability(solver, l.sdata, Ka, cov.Kpe, resid, log);
        EXPECT_FALSE(s.ok);
        // A refused request returns nothing half filled: no animals and no blocks.
        EXPECT_EQ(s.n_ids, 0);
        EXPECT_TRUE(s.pev_block_genetic.empty());
        ASSERT_TRUE(log.close());
        const std::string text = testutil::read_file(dir.file("r.log"));
        EXPECT_TRUE(rrfix::contains(text, c.line)) << text;
        if (c.backend == MME_BACKEND_PCG) {
            // Besides the refusal, the message says how much memory the factor would need, so a
            // user can judge the budget.
            EXPECT_TRUE(rrfix::contains(text, "would take")) << text;
        }
    }
    // Shapes that do not fit the data: empty, silently.
    CSolver solver;
    testutil::TempDir quiet_dir;
    Logger log(quiet_dir.file("q.log"));
    // A 3 x 3 Ka does not fit data with two coefficients. This is tested before the solver is
    // used, so a solver never set up does no harm here.
    EXPECT_FALSE(computeMMETestDayRRReliability(solver, l.sdata, Eigen::MatrixXd::Identity(3, 3), cov.Kpe, resid, log).ok);
    ASSERT_TRUE(log.close());
    EXPECT_TRUE(testutil::read_file(quiet_dir.file("q.log")).empty());
}

TEST(SparseRRPredict, SelectedInverseBlocksEqualUnitColumnSolvesOnALargerPedigree) {
    // The equations have over 8000 unknowns, too many for a dense inverse in a test, so single
    // columns of the inverse serve as the reference.
    const int b = 2, N = 2000;
    testutil::TempDir dir;
    // The yields are used as simulated, without curves: the inverse of C depends on the design and
    // the variances, not on the trait values.
    const Simulated s = rrfix::simulate(N, 3000, 200, 7301);
    testutil::write_file(dir.file("td.txt"), rrfix::file_text(s));
    std::ostringstream quiet;
    const DenseTestDayRRData data =
        read_test_day_rr_dense_data(dir.file("td.txt"), s.ids, 1, 2, 3, {3}, {4}, b - 1, {150}, quiet, true);
    const SparseTestDayRRData sdata = make_sparse_test_day_rr_data(data);
    SpMat Ainv = s.Ainv.sparseView(0.0, 0.0);
    Ainv.makeCompressed();
    testped::FixtureDraws draws(3);
    const rrfix::Covariances cov = rrfix::covariances(some_theta(b, 2, draws), b, 2);
    CSolver solver;
    SparseInverseSolver Asolver;
    configure(solver, Asolver, MME_BACKEND_LDLT, 0, Ainv);
    ASSERT_TRUE(solve_blup_test_day_rr_uni(Ainv, sdata, cov.Ka, cov.Kpe, cov.resid, solver).ok);
    Logger log(dir.file("r.log"));
    const TestDayRRReliabilityStats st = computeMMETestDayRRReliability(solver, sdata, cov.Ka, cov.Kpe, cov.resid, log);
    ASSERT_TRUE(st.ok);
    const int p = sdata.n_fixed, dim = static_cast<int>(test_day_rr_mme_dimension(sdata));
    // Animals with and without records, the first and the last.
    std::vector<int> animals = {0, 1, 150, 199, 200, 201, 777, 1500, N - 2, N - 1};
    // Lists the unknowns whose columns are solved: for each animal, and for each coefficient in
    // turn, the genetic one and then the PE one. The lookup below depends on this order.
    std::vector<int> columns;
    for (int a : animals)
        for (int k = 0; k < b; ++k) columns.push_back(p + k * N + a), columns.push_back(p + N * b + k * N + a);
    Eigen::MatrixXd X;
    // Column j of X is the column of the inverse of C that belongs to columns[j], with all
    // unknowns as rows.
    ASSERT_TRUE(solve_selected_unit_columns(solver, dim, columns, X));
    double gap = 0.0, scale = 0.0;
    for (std::size_t ai = 0; ai < animals.size(); ++ai) {
        const int a = animals[ai];
        for (int r = 0; r < b; ++r)
            for (int c = 0; c < b; ++c) {
                // Each animal takes 2 * b columns and each coefficient two of them. With b = 2,
                // the second animal's second coefficient is at 4 + 2 = 6, with its PE column next
                // to it at 7.
                const Eigen::Index col_g = static_cast<Eigen::Index>(ai * 2 * b + 2 * c),
                                   col_e = col_g + 1;
                // The cross term takes a genetic row and a PE column, the same orientation as in
                // the stored cross block.
                const double G = X(p + r * N + a, col_g), P = X(p + N * b + r * N + a, col_e),
                             GP = X(p + r * N + a, col_e);
                // The scale grows only from the genetic and PE blocks, whose diagonals hold the
                // largest values. The cross block is then judged on the same scale.
                scale = std::max({scale, std::abs(G), std::abs(P)});
                gap = std::max({gap, std::abs(animal_block(st.pev_block_genetic, a, b)(r, c) - G),
                                std::abs(animal_block(st.pev_block_pe, a, b)(r, c) - P),
                                std::abs(animal_block(st.pev_block_cross, a, b)(r, c) - GP)});
            }
    }
    EXPECT_LT(gap, 1e-9 * scale);
}

}  // namespace

}  // namespace quennix
