#pragma once
// Fixtures of the test-day tests: a simulated test-day file over a random
// pedigree, and the independent references the evaluation is checked against:
// Henderson's mixed-model form of the REML likelihood and the record-level V,
// both built from closed-form Legendre values.
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "random_pedigree.h"
#include "testday/rr_theta.h"
#include "test_util.h"

namespace quennix {

namespace rrfix {

// |a - b| relative to max(1, |b|).
inline double rel(double a, double b) { return std::abs(a - b) / std::max(1.0, std::abs(b)); }

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fields of a tab-separated line.
inline std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) out.push_back(field);
    return out;
}

// The lines of a result file after `heading` up to the next empty line.
inline std::vector<std::string> block_after(const std::vector<std::string>& lines, const std::string& heading) {
    std::vector<std::string> block;
    auto it = std::find(lines.begin(), lines.end(), heading);
    if (it == lines.end()) return block;
    for (++it; it != lines.end() && !it->empty(); ++it) block.push_back(*it);
    return block;
}

// The Legendre polynomials P0 .. P3 written out.
inline double legendre_closed(int k, double x) {
    switch (k) {
        case 0: return 1.0;
        case 1: return x;
        case 2: return (3.0 * x * x - 1.0) / 2.0;
        case 3: return (5.0 * x * x * x - 3.0 * x) / 2.0;
        default: return NAN;
    }
}

struct Record {
    int animal;  // row of the pedigree / ID list
    double dim;
    double y;
    std::string htd;
    double covariate;
};

// A pedigree of `n_animals`, its A and A-inverse, and test-day records of
// the animals from `first_recorded` on (founders without records included in K).
struct Simulated {
    std::vector<std::string> ids;
    Eigen::MatrixXd A, Ainv;
    std::vector<Record> records;
};

// A random pedigree of `n_animals` (8 founders), its A and A-inverse, IDs
// `id_prefix` + row, and no records yet.
inline Simulated simulated_pedigree(int n_animals, const std::string& id_prefix, testped::FixtureDraws& draws) {
    const testped::HendersonFactors f = testped::random_pedigree(n_animals, 8, draws);
    Simulated s;
    s.Ainv = f.ainv();
    s.A = s.Ainv.inverse();
    s.A = 0.5 * (s.A + s.A.transpose()).eval();
    for (int i = 0; i < n_animals; ++i) s.ids.push_back(id_prefix + std::to_string(i));
    return s;
}

inline Simulated simulate(int n_animals, int n_records, int first_recorded, std::uint64_t seed) {
    testped::FixtureDraws draws(seed);
    Simulated s = simulated_pedigree(n_animals, "A", draws);
    for (int r = 0; r < n_records; ++r) {
        Record rec;
        rec.animal = first_recorded + draws.below(n_animals - first_recorded);
        rec.dim = 5 + draws.below(301);
        rec.y = 20.0 + 3.0 * draws.normal();
        rec.htd = "H" + std::to_string(draws.below(6));
        rec.covariate = 1.0 + draws.normal();
        s.records.push_back(rec);
    }
    return s;
}

// Test-day records with real curves: every animal's genetic Legendre
// coefficients drawn from Ka (x) A, each cow's permanent-environment ones from
// Kpe, residuals from the variance of the record's DIM class (classes split
// at `breaks`), six HTD levels with effects of their own. Cows are the animals
// from `first_recorded` on, with 3 to 10 records each at DIM 5 to 305; DIM is
// scaled over 5..305 when the curves are drawn.
struct TrueCovariances {
    Eigen::MatrixXd Ka, Kpe;
    std::vector<double> resid;  // one per class
    std::vector<double> breaks;
};

inline Simulated simulate_curves(int n_animals, int first_recorded, const TrueCovariances& truth,
                                 std::uint64_t seed) {
    testped::FixtureDraws draws(seed);
    Simulated s = simulated_pedigree(n_animals, "C", draws);
    const Eigen::Index b = truth.Ka.rows();
    Eigen::MatrixXd Z(n_animals, b), W(n_animals, b);
    for (int i = 0; i < n_animals; ++i)
        for (Eigen::Index k = 0; k < b; ++k) Z(i, k) = draws.normal(), W(i, k) = draws.normal();
    const Eigen::MatrixXd La = Eigen::LLT<Eigen::MatrixXd>(truth.Ka).matrixL();
    const Eigen::MatrixXd Lpe = Eigen::LLT<Eigen::MatrixXd>(truth.Kpe).matrixL();
    const Eigen::MatrixXd LA = Eigen::LLT<Eigen::MatrixXd>(s.A).matrixL();
    const Eigen::MatrixXd genetic = LA * Z * La.transpose(), pe = W * Lpe.transpose();
    double htd_effect[6];
    for (double& h : htd_effect) h = 2.0 * draws.normal();
    for (int a = first_recorded; a < n_animals; ++a) {
        const int n_rec = 3 + draws.below(8);
        for (int r = 0; r < n_rec; ++r) {
            Record rec;
            rec.animal = a;
            rec.dim = 5 + draws.below(301);
            const int h = draws.below(6);
            rec.htd = "H" + std::to_string(h);
            rec.covariate = 1.0 + draws.normal();
            const double x = 2.0 * (rec.dim - 5.0) / 300.0 - 1.0;
            double curve = 0.0;
            for (Eigen::Index k = 0; k < b; ++k)
                curve += legendre_closed(static_cast<int>(k), x) * (genetic(a, k) + pe(a, k));
            std::size_t c = 0;
            while (c < truth.breaks.size() && rec.dim > truth.breaks[c]) ++c;
            rec.y = 25.0 + htd_effect[h] + curve + std::sqrt(truth.resid[c]) * draws.normal();
            s.records.push_back(rec);
        }
    }
    return s;
}

// The records as a test-day file: ID, yield, DIM, HTD, covariate, lines in
// the given order (all lines when `order` is empty).
inline std::string file_text(const Simulated& s, const std::vector<int>& order = {}) {
    std::ostringstream out;
    out.precision(17);
    out << "ID\tyield\tDIM\tHTD\tweight\n";
    std::vector<int> rows = order;
    if (rows.empty()) {
        rows.resize(s.records.size());
        std::iota(rows.begin(), rows.end(), 0);
    }
    for (int r : rows) {
        const Record& rec = s.records[static_cast<std::size_t>(r)];
        out << s.ids[static_cast<std::size_t>(rec.animal)] << '\t' << rec.y << '\t' << rec.dim << '\t' << rec.htd
            << '\t' << rec.covariate << '\n';
    }
    return out.str();
}

// Ka, Kpe and the class variances from theta, written out independently of
// the program's unpacking: factors row by row, log diagonals.
struct Covariances {
    Eigen::MatrixXd Ka, Kpe;
    Eigen::VectorXd resid;
};

inline Eigen::MatrixXd factor_from(const Eigen::VectorXd& theta, int offset, int b) {
    Eigen::MatrixXd L = Eigen::MatrixXd::Zero(b, b);
    for (int i = 0, t = offset; i < b; ++i)
        for (int j = 0; j <= i; ++j, ++t) L(i, j) = (i == j) ? std::exp(theta[t]) : theta[t];
    return L;
}

inline Covariances covariances(const Eigen::VectorXd& theta, int b, int C) {
    const int block = b * (b + 1) / 2;
    const Eigen::MatrixXd La = factor_from(theta, 0, b), Lpe = factor_from(theta, block, b);
    return {La * La.transpose(), Lpe * Lpe.transpose(), theta.tail(C).array().exp().matrix()};
}

// theta with log diagonals near 0, off-diagonal factor entries of a few tenths
// and log residual variances near 0.
inline Eigen::VectorXd random_theta(int b, int C, testped::FixtureDraws& draws) {
    Eigen::VectorXd theta(rr_theta_size(b, C));
    const int block = rr_factor_block_size(b);
    for (int blk = 0; blk < 2; ++blk)
        for (int i = 0, t = blk * block; i < b; ++i)
            for (int j = 0; j <= i; ++j, ++t)
                theta[t] = (i == j) ? std::log(0.6 + 0.8 * draws.uniform()) : 0.4 * draws.normal();
    for (int c = 0; c < C; ++c) theta[2 * block + c] = std::log(0.5 + 1.5 * draws.uniform());
    return theta;
}

// What the references need of a data set, taken from the raw records.
struct ModelInputs {
    Eigen::MatrixXd Phi;        // closed-form Legendre values, n x b
    Eigen::MatrixXd X;          // the design under test's columns
    Eigen::VectorXd y;
    std::vector<int> animal;    // pedigree row of each record
    std::vector<int> klass;     // residual class of each record
    Eigen::MatrixXd A, Ainv;
};

inline ModelInputs model_inputs(const std::vector<Record>& records, const Eigen::MatrixXd& X, int b,
                                const std::vector<double>& breaks, const Simulated& s) {
    ModelInputs in;
    const int n = static_cast<int>(records.size());
    double lo = records[0].dim, hi = records[0].dim;
    for (const Record& r : records) lo = std::min(lo, r.dim), hi = std::max(hi, r.dim);
    in.Phi.resize(n, b);
    in.y.resize(n);
    for (int i = 0; i < n; ++i) {
        const double x = 2.0 * (records[static_cast<std::size_t>(i)].dim - lo) / (hi - lo) - 1.0;
        for (int k = 0; k < b; ++k) in.Phi(i, k) = legendre_closed(k, x);
        in.y[i] = records[static_cast<std::size_t>(i)].y;
        in.animal.push_back(records[static_cast<std::size_t>(i)].animal);
        int c = 0;
        while (c < static_cast<int>(breaks.size()) && records[static_cast<std::size_t>(i)].dim > breaks[static_cast<std::size_t>(c)]) ++c;
        in.klass.push_back(c);
    }
    in.X = X;
    in.A = s.A;
    in.Ainv = s.Ainv;
    return in;
}

// V = (Phi Ka Phi') o Kr + (Phi Kpe Phi') o Gr + R, every matrix written out.
inline Eigen::MatrixXd dense_V(const ModelInputs& in, const Covariances& cov) {
    const Eigen::Index n = in.Phi.rows();
    Eigen::MatrixXd Kr(n, n), Gr(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) {
            Kr(i, j) = in.A(in.animal[static_cast<std::size_t>(i)], in.animal[static_cast<std::size_t>(j)]);
            Gr(i, j) = in.animal[static_cast<std::size_t>(i)] == in.animal[static_cast<std::size_t>(j)] ? 1.0 : 0.0;
        }
    Eigen::MatrixXd V = (in.Phi * cov.Ka * in.Phi.transpose()).cwiseProduct(Kr) +
                        (in.Phi * cov.Kpe * in.Phi.transpose()).cwiseProduct(Gr);
    for (Eigen::Index i = 0; i < n; ++i) V(i, i) += cov.resid[in.klass[static_cast<std::size_t>(i)]];
    return V;
}

// Henderson's mixed-model equations C s = r over all N animals of the
// pedigree, unknowns in the order fixed effects, the b genetic coefficients
// of each pedigree animal, the b PE coefficients of each recorded animal
// (ascending pedigree row): C = T' R^-1 T + blockdiag(Ainv x Ka^-1, I x Kpe^-1).
struct HendersonSystem {
    Eigen::MatrixXd C;
    Eigen::VectorXd rhs, rinv;
    std::vector<int> recorded;  // pedigree rows with records, ascending
    Eigen::Index p = 0, N = 0, b = 0;
    Eigen::Index genetic(Eigen::Index a, Eigen::Index k) const { return p + a * b + k; }
    // -1 for an animal without records.
    Eigen::Index pe(int a, Eigen::Index k) const {
        const auto at = std::lower_bound(recorded.begin(), recorded.end(), a);
        if (at == recorded.end() || *at != a) return -1;
        return p + N * b + (at - recorded.begin()) * b + k;
    }
};

inline HendersonSystem henderson_system(const ModelInputs& in, const Covariances& cov) {
    HendersonSystem h;
    const Eigen::Index n = in.Phi.rows();
    h.b = in.Phi.cols();
    h.p = in.X.cols();
    h.N = in.A.rows();
    h.recorded = in.animal;
    std::sort(h.recorded.begin(), h.recorded.end());
    h.recorded.erase(std::unique(h.recorded.begin(), h.recorded.end()), h.recorded.end());
    const Eigen::Index b = h.b, p = h.p, N = h.N, m = static_cast<Eigen::Index>(h.recorded.size());
    const Eigen::Index q = p + N * b + m * b;
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(n, q);
    T.leftCols(p) = in.X;
    h.rinv.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int a = in.animal[static_cast<std::size_t>(i)];
        for (Eigen::Index k = 0; k < b; ++k) {
            T(i, h.genetic(a, k)) = in.Phi(i, k);
            T(i, h.pe(a, k)) = in.Phi(i, k);
        }
        h.rinv[i] = 1.0 / cov.resid[in.klass[static_cast<std::size_t>(i)]];
    }
    h.C = T.transpose() * h.rinv.asDiagonal() * T;
    const Eigen::MatrixXd Ka_inv = cov.Ka.inverse(), Kpe_inv = cov.Kpe.inverse();
    for (Eigen::Index a = 0; a < N; ++a)
        for (Eigen::Index c = 0; c < N; ++c) h.C.block(p + a * b, p + c * b, b, b) += in.Ainv(a, c) * Ka_inv;
    for (Eigen::Index a = 0; a < m; ++a) h.C.block(p + N * b + a * b, p + N * b + a * b, b, b) += Kpe_inv;
    h.rhs = T.transpose() * h.rinv.asDiagonal() * in.y;
    return h;
}

// -2 logL by Henderson's mixed-model equations: log|R| + N log|Ka| + b log|A|
// + m log|Kpe| + log|C| + y'Py, with y'Py = y'R^-1 y - s'r for the MME
// solution s of C s = r.
inline double henderson_minus2_logL(const ModelInputs& in, const Covariances& cov) {
    const HendersonSystem h = henderson_system(in, cov);
    const Eigen::Index b = h.b, N = h.N, m = static_cast<Eigen::Index>(h.recorded.size());
    const Eigen::LLT<Eigen::MatrixXd> llt(h.C);
    const Eigen::VectorXd sol = llt.solve(h.rhs);
    const double yPy = in.y.dot(h.rinv.asDiagonal() * in.y) - sol.dot(h.rhs);
    const double log_C = 2.0 * llt.matrixLLT().diagonal().array().log().sum();
    const double log_R = -h.rinv.array().log().sum();
    const double log_A = std::log(in.A.determinant());
    return log_R + N * std::log(cov.Ka.determinant()) + b * log_A + m * std::log(cov.Kpe.determinant()) + log_C +
           yPy;
}

}  // namespace rrfix

}  // namespace quennix
