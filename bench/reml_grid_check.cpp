// The independent oracle of bench/honest_estimates_bench.sh.
//
//   reml_grid_check simulate <kinship> <h2> <seed> <out.txt>
//       writes "ID trait" with trait = 10 + a + e, a ~ N(0, h2 K), e ~ N(0, (1 - h2) I)
//       for every ID of the kinship (h2 = 1: no residual; h2 = 0: no a).
//   reml_grid_check at <kinship> <phenotypes.txt> <sigma_a2> <sigma_e2>
//       the exact REML log-likelihood at the given variances (same convention).
//   reml_grid_check optimum <kinship> <phenotypes.txt>
//       the REML optimum of y = mu + a + e on the records of the file (column 2,
//       "NA" skipped) whose ID is in the kinship, by brute force: K's
//       eigendecomposition (Eigen's own solver), sigma^2 profiled out, the
//       profile log-likelihood on a 2,001-point h2 grid over [0, 1], then a
//       golden-section refinement around the best grid point. Prints
//       "sigma_a2 sigma_e2 h2 logL" (logL without its constant, as quennix's
//       tables: -(log|V| + log|X'V^-1X| + y'Py) / 2).
// No iteration of the program's own is used, so it judges every method.
#include <Eigen/Dense>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "genotype/kinship_read.h"

namespace {

struct Profile {
    double logL, sigma2;
};

// The REML log-likelihood at h2 with sigma^2 at its profile maximum, in the
// eigenbasis of K (H = h2 K + (1 - h2) I = U diag(d) U').
Profile profile(const Eigen::VectorXd& lambda, const Eigen::VectorXd& uy, const Eigen::VectorXd& ux, double h2) {
    const Eigen::Index n = lambda.size();
    const Eigen::VectorXd d = (h2 * lambda.array().max(0.0) + (1.0 - h2)).max(1e-300).matrix();
    const double xhx = (ux.array().square() / d.array()).sum();
    const double xhy = (ux.array() * uy.array() / d.array()).sum();
    const double yhy = (uy.array().square() / d.array()).sum();
    const double yPy = yhy - xhy * xhy / xhx;  // y'P_H y with one fixed effect
    const double df = static_cast<double>(n - 1);
    const double sigma2 = yPy / df;
    // log|V| = n log s2 + log|H|; log|X'V^-1X| = log(xhx) - log s2; y'V^-1..y = df.
    const double logL = -0.5 * (df * std::log(sigma2) + d.array().log().sum() + std::log(xhx) + df);
    return {logL, sigma2};
}

struct Records {
    Eigen::VectorXd lambda, uy, ux;
};

// The records of the file with an ID in the kinship, rotated into K's eigenbasis.
Records load(const std::string& kinship, const std::string& phenotypes) {
    std::map<std::string, double> trait;
    std::ifstream in(phenotypes);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string id, value;
        if (!(row >> id >> value) || value == "NA") continue;
        trait[id] = std::stod(value);
    }
    std::vector<std::string> ids;
    for (const std::string& id : quennix::read_kinship_ids_auto(std::cerr, kinship))
        if (trait.count(id)) ids.push_back(id);
    const Eigen::MatrixXd K = quennix::read_kinship_auto(std::cerr, kinship, ids, false).first;
    const Eigen::Index n = K.rows();
    Eigen::VectorXd y(n);
    for (Eigen::Index i = 0; i < n; ++i) y(i) = trait[ids[static_cast<std::size_t>(i)]];
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(K);
    const Eigen::MatrixXd& U = eig.eigenvectors();
    return {eig.eigenvalues(), U.transpose() * y, U.transpose() * Eigen::VectorXd::Ones(n)};
}

int loglik_at(const std::string& kinship, const std::string& phenotypes, double sigma_a2, double sigma_e2) {
    const Records r = load(kinship, phenotypes);
    const double sigma2 = sigma_a2 + sigma_e2, h2 = sigma_a2 / sigma2;
    const Eigen::VectorXd d = (h2 * r.lambda.array().max(0.0) + (1.0 - h2)).max(1e-300).matrix();
    const double xhx = (r.ux.array().square() / d.array()).sum();
    const double xhy = (r.ux.array() * r.uy.array() / d.array()).sum();
    const double yPy = ((r.uy.array().square() / d.array()).sum() - xhy * xhy / xhx) / sigma2;
    const double n = static_cast<double>(r.lambda.size());
    const double logL =
        -0.5 * (n * std::log(sigma2) + d.array().log().sum() + std::log(xhx) - std::log(sigma2) + yPy);
    std::printf("%.9f\n", logL);
    return 0;
}

int optimum(const std::string& kinship, const std::string& phenotypes) {
    const Records r = load(kinship, phenotypes);
    const Eigen::VectorXd &lambda = r.lambda, &uy = r.uy, &ux = r.ux;

    constexpr int GRID = 2000;
    double best_h2 = 0.0, best = -INFINITY;
    for (int k = 0; k <= GRID; ++k) {
        const double h2 = static_cast<double>(k) / GRID;
        const double l = profile(lambda, uy, ux, h2).logL;
        if (l > best) best = l, best_h2 = h2;
    }
    // Golden section within one grid step of the best point, kept inside [0, 1].
    double a = std::max(0.0, best_h2 - 1.0 / GRID), b = std::min(1.0, best_h2 + 1.0 / GRID);
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    for (int it = 0; it < 100; ++it) {
        const double c = b - g * (b - a), d = a + g * (b - a);
        if (profile(lambda, uy, ux, c).logL > profile(lambda, uy, ux, d).logL) b = d;
        else a = c;
    }
    double h2 = 0.5 * (a + b);
    if (profile(lambda, uy, ux, best_h2).logL > profile(lambda, uy, ux, h2).logL) h2 = best_h2;
    const Profile p = profile(lambda, uy, ux, h2);
    std::printf("%.9g %.9g %.9g %.9f\n", h2 * p.sigma2, (1.0 - h2) * p.sigma2, h2, p.logL);
    return 0;
}

int simulate(const std::string& kinship, double h2, unsigned long long seed, const std::string& out_path) {
    const quennix::KinshipWithIds k = quennix::read_kinship_auto(std::cerr, kinship, {}, false);
    const Eigen::Index n = k.first.rows();
    // K + 1e-8 I: a genomic K of fewer markers than animals is singular.
    const Eigen::MatrixXd L =
        Eigen::LLT<Eigen::MatrixXd>(k.first + 1e-8 * Eigen::MatrixXd::Identity(n, n)).matrixL();
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    Eigen::VectorXd z(n), e(n);
    for (Eigen::Index i = 0; i < n; ++i) z(i) = normal(gen);
    for (Eigen::Index i = 0; i < n; ++i) e(i) = normal(gen);
    const Eigen::VectorXd y =
        Eigen::VectorXd::Constant(n, 10.0) + std::sqrt(h2) * (L * z) + std::sqrt(1.0 - h2) * e;
    std::ofstream out(out_path);
    out << "ID\ttrait\n";
    out.precision(17);
    for (Eigen::Index i = 0; i < n; ++i) out << k.second[static_cast<std::size_t>(i)] << "\t" << y(i) << "\n";
    return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 3 && a[0] == "optimum") return optimum(a[1], a[2]);
        if (a.size() == 5 && a[0] == "at") return loglik_at(a[1], a[2], std::stod(a[3]), std::stod(a[4]));
        if (a.size() == 5 && a[0] == "simulate") return simulate(a[1], std::stod(a[2]), std::stoull(a[3]), a[4]);
    } catch (const std::exception& e) {
        std::cerr << "reml_grid_check: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: reml_grid_check optimum <kinship> <phenotypes.txt>\n"
                 "       reml_grid_check at <kinship> <phenotypes.txt> <sigma_a2> <sigma_e2>\n"
                 "       reml_grid_check simulate <kinship> <h2> <seed> <out.txt>\n";
    return 2;
}
