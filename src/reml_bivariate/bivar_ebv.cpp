/*
 * Predicts two-trait breeding values from finished REML estimates and writes them, with the fixed
 * effects, as tab-separated text. getBivarEBV checks the dimensions, builds V over the records,
 * factors it once and reuses that factor for the fixed effects, the projected phenotypes and, on
 * request, the prediction error variances. Its BivarResult is then the input of the two writers,
 * which compute nothing beyond standard errors. Results follow the row order of K, so the id list
 * given to the breeding-value writer must be in that same order; only its length is checked there.
 */
#include "reml_bivariate/bivar_ebv.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/output_file.h"
#include "numerics/dense_cholesky.h"
#include "report/result_header.h"

namespace quennix {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Clamps to [0, 1]: a PEV of 0.3 with vg 0.4 gives 1 - 0.75 = 0.25. The divisor is vg without the
// diagonal of K, so an individual whose diagonal exceeds 1 can have a PEV above vg and then gets
// 0. A zero, negative or NaN vg gives NaN.
double reliability_of(double pev, double vg) {
    if (!(vg > 0.0)) return NaN;
    const double r = pev / vg;
    return r <= 0.0 ? 1.0 : (r >= 1.0 ? 0.0 : 1.0 - r);
}

}  // namespace

BivarResult getBivarEBV(const std::vector<Eigen::Index>& map, const Eigen::MatrixXd& K, const Eigen::MatrixXd& X1,
                        const Eigen::MatrixXd& X2, const Eigen::VectorXd& y1, const Eigen::VectorXd& y2,
                        const BivarREMLResult& reml, Logger& log, bool reliability) {
    const Eigen::Index n = y1.size(), q = K.rows(), p1 = X1.cols(), p2 = X2.cols(), p = p1 + p2;
    log << "\n🏃 Starting bivariate breeding value prediction...\n"
        << "   Phenotyped individuals: " << n << "\n"
        << "   Total individuals (Kinship): " << q << "\n"
        << "   Design matrix Z: " << map.size() << " × " << q << "\n"
        << "   X matrix: " << n << " × " << p << "\n";
    // These checks must precede the matrix work, which indexes K through map and y2 through n
    // without testing again.
    if (static_cast<Eigen::Index>(map.size()) != n)
        throw std::runtime_error("Dimension error: Z matrix has " + std::to_string(map.size()) + " rows but expected " +
                                 std::to_string(n) + " (phenotyped samples)");
    if (K.cols() != q)
        throw std::runtime_error("Dimension error: Z matrix has " + std::to_string(K.cols()) + " cols but Kinship has " +
                                 std::to_string(q) + " individuals.\n" +
                                 "This usually indicates a header line issue in your kinship file.");
    // -1 is the only negative position let through; the loops below test for it before indexing K.
    for (const Eigen::Index j : map)
        if (j < -1 || j >= q) throw std::runtime_error("Dimension error: a record's kinship position is out of range");
    if (X1.rows() != n || X2.rows() != n)
        throw std::runtime_error("Dimension error: X matrix rows mismatch with phenotype data");
    if (y2.size() != n) throw std::runtime_error("y1 and y2 must have the same length.");

    // params must hold at least six values in the order vg1, vg2, covg, ve1, ve2, cove, so the
    // covariance sits third in each triple, not between the variances.
    const std::vector<double>& v = reml.params;
    Eigen::Matrix2d G0, R0;
    G0 << v[0], v[2], v[2], v[1];
    R0 << v[3], v[5], v[5], v[4];
    if (!G0.allFinite() || !R0.allFinite()) throw std::runtime_error("The variance components are not finite numbers");
    // Relative to the variances, so a trait in grams and one in tonnes are judged alike.
    if (!(R0(0, 0) > 0.0 && R0(1, 1) > 0.0) || R0.determinant() <= 1e-12 * R0(0, 0) * R0(1, 1))
        throw std::runtime_error("R0 matrix is singular!");
    log << "   Solving in V-form: one Cholesky factor of V = G0 ⊗ K + R0 ⊗ I (dim = " << 2 * n
        << "); no inverse of K or of the coefficient matrix is formed\n";

    // V over the records, lower triangle; a record without an individual has no genetic part.
    Eigen::MatrixXd L(2 * n, 2 * n);
    // Only the lower triangle is assigned and the rest of L stays uninitialised. The two diagonal
    // blocks therefore start at i = j, while the cross-trait block lies wholly below the diagonal
    // and needs all n rows.
    for (Eigen::Index j = 0; j < n; ++j) {
        for (Eigen::Index i = j; i < n; ++i) {
            const double k = map[i] >= 0 && map[j] >= 0 ? K(map[i], map[j]) : 0.0;
            L(i, j) = G0(0, 0) * k;
            L(n + i, n + j) = G0(1, 1) * k;
        }
        for (Eigen::Index i = 0; i < n; ++i) L(n + i, j) = G0(0, 1) * (map[i] >= 0 && map[j] >= 0 ? K(map[i], map[j]) : 0.0);
        // Residuals covary only within a record. With n = 3 and j = 1 the three additions land on
        // (1,1), (4,4) and (4,1).
        L(j, j) += R0(0, 0);
        L(n + j, n + j) += R0(1, 1);
        L(n + j, j) += R0(0, 1);
    }
    // From here on L holds the Cholesky factor, no longer V; every later solve depends on that.
    if (!cholesky_lower_in_place(L))
        throw NumericalFailure("bivariate EBV: V is not positive definite at the REML estimates");

    // The zero off-diagonal blocks give each trait its own fixed effects: the first p1
    // coefficients belong to trait 1, the other p2 to trait 2.
    Eigen::MatrixXd X = Eigen::MatrixXd::Zero(2 * n, p);
    X.topLeftCorner(n, p1) = X1;
    X.bottomRightCorner(n, p2) = X2;
    Eigen::MatrixXd W(2 * n, p + 1);
    // y rides along as the last column, so one solve yields both V^-1 X and V^-1 y.
    W << X, (Eigen::VectorXd(2 * n) << y1, y2).finished();
    cholesky_solve_in_place(L, W);  // V^-1 [X y]
    Eigen::MatrixXd M = X.transpose() * W.leftCols(p);
    // Averaging with the transpose removes rounding asymmetry; eval() makes a temporary so that M
    // is not overwritten while its transpose is still being read.
    M = 0.5 * (M + M.transpose()).eval();
    const Eigen::LLT<Eigen::MatrixXd> mfac(M);
    if (mfac.info() != Eigen::Success) throw NumericalFailure("bivariate EBV: X'V^-1X is not positive definite");
    const Eigen::VectorXd beta = mfac.solve(X.transpose() * W.col(p));
    // Equals V^-1 (y - X beta), obtained without another solve.
    const Eigen::VectorXd Py = W.col(p) - W.leftCols(p) * beta;

    BivarResult r;
    r.fixed_trait1 = beta.head(p1);
    r.fixed_trait2 = beta.tail(p2);
    // Zb' Py per trait, then (G0 (x) K) of it.
    Eigen::MatrixXd ZtPy = Eigen::MatrixXd::Zero(q, 2);
    // Adding rather than assigning lets several records share an individual: with map {2, 0, 2},
    // row 2 collects Py[0] + Py[2] and row 0 gets Py[1]. Rows without a record stay zero.
    for (Eigen::Index i = 0; i < n; ++i) {
        if (map[i] < 0) continue;
        ZtPy(map[i], 0) += Py[i];
        ZtPy(map[i], 1) += Py[n + i];
    }
    // For symmetric G0 this is the Kronecker product applied to the stacked columns, without
    // forming it. Individuals with no record still get a value through their rows of K.
    const Eigen::MatrixXd U = K * ZtPy * G0;
    r.ebv_trait1 = U.col(0);
    r.ebv_trait2 = U.col(1);

    if (reliability) {
        r.pev_trait1.assign(static_cast<std::size_t>(q), NaN);
        r.pev_trait2.assign(static_cast<std::size_t>(q), NaN);
        const Eigen::MatrixXd Minv = mfac.solve(Eigen::MatrixXd::Identity(p, p));
        const Eigen::MatrixXd VinvX = W.leftCols(p);
        // Columns c = Zb (G0 (x) K) e_{t,j} in blocks of animals; c'Pc = |L^-1 c|^2 - (X'V^-1 c)' M^-1 (X'V^-1 c).
        const Eigen::Index block = std::max<Eigen::Index>(1, std::min<Eigen::Index>(q, 8000000 / std::max<Eigen::Index>(1, 4 * n)));
        // C holds 4 n b doubles, so the block size caps it near 8 million: n = 1000 allows 2000
        // individuals at a time, and q = 5000 runs as 2000, 2000 and 1000.
        for (Eigen::Index j0 = 0; j0 < q; j0 += block) {
            const Eigen::Index b = std::min(block, q - j0);
            // Columns 0..b-1 are for trait 1 and b..2b-1 for trait 2; rows of records without an
            // individual stay zero.
            Eigen::MatrixXd C = Eigen::MatrixXd::Zero(2 * n, 2 * b);
            for (Eigen::Index i = 0; i < n; ++i) {
                if (map[i] < 0) continue;
                for (Eigen::Index j = 0; j < b; ++j) {
                    const double k = K(map[i], j0 + j);
                    C(i, j) = G0(0, 0) * k;
                    C(n + i, j) = G0(1, 0) * k;
                    C(i, b + j) = G0(0, 1) * k;
                    C(n + i, b + j) = G0(1, 1) * k;
                }
            }
            // Must come before the forward solve below, which overwrites C.
            const Eigen::MatrixXd T = VinvX.transpose() * C;  // X'V^-1 c
            // The elementwise product summed by column gives just the diagonal of T' Minv T,
            // avoiding the full 2b x 2b matrix.
            const Eigen::RowVectorXd fixed_part = (T.array() * (Minv * T).array()).colwise().sum();
            cholesky_forward_in_place(L, C);
            const Eigen::RowVectorXd quad = C.colwise().squaredNorm();
            for (Eigen::Index j = 0; j < b; ++j) {
                const double kjj = K(j0 + j, j0 + j);
                // The prior variance minus c'Pc, where c'Pc = quad - fixed_part; uncertainty in
                // the fixed effects thus raises the PEV. The floor at 0 absorbs small negative
                // rounding results.
                r.pev_trait1[static_cast<std::size_t>(j0 + j)] = std::max(0.0, G0(0, 0) * kjj - quad[j] + fixed_part[j]);
                r.pev_trait2[static_cast<std::size_t>(j0 + j)] =
                    std::max(0.0, G0(1, 1) * kjj - quad[b + j] + fixed_part[b + j]);
            }
        }
        r.rel_trait1.resize(static_cast<std::size_t>(q));
        r.rel_trait2.resize(static_cast<std::size_t>(q));
        for (std::size_t j = 0; j < static_cast<std::size_t>(q); ++j) {
            r.rel_trait1[j] = reliability_of(r.pev_trait1[j], G0(0, 0));
            r.rel_trait2[j] = reliability_of(r.pev_trait2[j], G0(1, 1));
        }
        r.has_reliability = true;
        log << "   ✓ Reliability calculated for bivariate dense EBV records\n";
    }
    log << "   ✓ Breeding values predicted for " << q << " individuals\n";
    return r;
}

// The writer below opens these by index, so the order trait 1, trait 2, joint must be kept.
std::vector<std::string> bivar_ebv_paths(const std::string& prefix) {
    return {prefix + ".trait1.EBV.txt", prefix + ".trait2.EBV.txt", prefix + ".bivar.EBV.txt"};
}

// Stops at the shorter of names and estimates, so a surplus on either side is left out without an
// error.
void write_bivar_beta(std::ostream& out, const BivarResult& r, const std::vector<std::string>& names1,
                      const std::vector<std::string>& names2) {
    out << "Trait\tName\tEstimate\n";
    for (std::size_t j = 0; j < names1.size() && j < static_cast<std::size_t>(r.fixed_trait1.size()); ++j)
        out << "Trait1\t" << names1[j] << "\t" << result_fixed(r.fixed_trait1[static_cast<Eigen::Index>(j)], 6) << "\n";
    for (std::size_t j = 0; j < names2.size() && j < static_cast<std::size_t>(r.fixed_trait2.size()); ++j)
        out << "Trait2\t" << names2[j] << "\t" << result_fixed(r.fixed_trait2[static_cast<Eigen::Index>(j)], 6) << "\n";
}

void writeBivarRanEffToFile(const BivarResult& r, const std::vector<std::string>& ids, const std::string& prefix,
                            Logger& log) {
    const std::size_t q = ids.size();
    if (static_cast<std::size_t>(r.ebv_trait1.size()) != q || static_cast<std::size_t>(r.ebv_trait2.size()) != q)
        throw std::runtime_error("Bivariate EBV size mismatch");
    // One flag drives both header and cells, keeping them aligned; if any of the four vectors has
    // the wrong length, the file falls back to breeding values only.
    const bool rel = r.has_reliability && r.pev_trait1.size() == q && r.pev_trait2.size() == q &&
                     r.rel_trait1.size() == q && r.rel_trait2.size() == q;
    const auto columns = [&](int trait, std::size_t i) {
        const Eigen::VectorXd& ebv = trait == 1 ? r.ebv_trait1 : r.ebv_trait2;
        std::string text = result_fixed(ebv[static_cast<Eigen::Index>(i)], 6);
        if (rel) {
            const double pev = (trait == 1 ? r.pev_trait1 : r.pev_trait2)[i];
            // The standard error is the root of the PEV, so 0.04 gives 0.2; a negative PEV gives
            // NaN.
            const double se = pev < 0.0 ? NaN : std::sqrt(pev);
            text += "\t" + formatResultNumber(se) + "\t" + formatResultNumber(pev) + "\t" +
                    formatResultNumber((trait == 1 ? r.rel_trait1 : r.rel_trait2)[i]);
        }
        return text;
    };
    const auto head = [&](int trait) {
        const std::string t = std::to_string(trait);
        return "EBV_Trait" + t + (rel ? "\tSE_Trait" + t + "\tPEV_Trait" + t + "\tReliability_Trait" + t : "");
    };
    const std::vector<std::string> paths = bivar_ebv_paths(prefix);
    OutputSet files;
    std::ostream& f1 = files.open(paths[0]);
    std::ostream& f2 = files.open(paths[1]);
    std::ostream& fb = files.open(paths[2]);
    f1 << "Sample_ID\t" << head(1) << "\n";
    f2 << "Sample_ID\t" << head(2) << "\n";
    fb << "Sample_ID\t" << head(1) << "\t" << head(2) << "\n";
    for (std::size_t i = 0; i < q; ++i) {
        // Each trait's text is built once and reused, so the joint file matches the single-trait
        // files digit for digit.
        const std::string c1 = columns(1, i), c2 = columns(2, i);
        f1 << ids[i] << "\t" << c1 << "\n";
        f2 << ids[i] << "\t" << c2 << "\n";
        fb << ids[i] << "\t" << c1 << "\t" << c2 << "\n";
    }
    // Commit comes after the last row and before the log lines, so paths are reported as saved
    // only once it has returned.
    files.commit();
    log << "✓ Breeding values saved to:\n";
    for (const std::string& path : paths) log << "  - " << path << "\n";
}

}  // namespace quennix
