// The Monte-Carlo error of the PCG-SLQ REML estimates beside an exact dense
// method on the same data. The estimator's randomness is its 8 probe vectors:
// refitting with other probe seeds shows how far its estimates scatter around
// their mean, and the default-seed estimate should lie within about three of
// those standard deviations of the exact REML estimate (the Direct method, or
// the Cholesky method when Direct is not in this build).
//
// Usage: pcg_slq_monte_carlo <kinship prefix> <phenotype file> <phe-pos> [covar-pos] [qcovar-pos]
//                            [--seeds N] [--threads T]
// Positions are 1-based as on the command line; covariate lists are
// comma-separated (use "-" for none).
#include <cblas.h>
#include <omp.h>

#include <Eigen/Dense>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/run_log.h"
#include "genotype/kinship_read.h"
#include "phenotype/dense_phenotype.h"
#include "reml_single/dense_methods.h"
#include "reml_single/dense_single_result.h"
#include "reml_single/pcg_slq_reml.h"

using namespace quennix;

namespace {

// Turns a 1-based, comma-separated list into the 0-based indices that readPhenotype takes: "4,6"
// gives {3, 5}. Both "-" and an empty text give an empty list, meaning no covariates.
std::vector<int> positions(const std::string& text) {
    std::vector<int> out;
    if (text == "-" || text.empty()) return out;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ',');) out.push_back(std::atoi(item.c_str()) - 1);
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// estimate_of fills this by position, so the order of the fields must stay the same as in its
// braces.
struct Estimate {
    double sa2, se2, h2;
    bool converged;
};

Estimate estimate_of(const DenseSingleVarianceRecord& r) {
    return {r.sigma_a2, r.sigma_e2, r.h2, r.converged};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    int seeds = 10, threads = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The bound check keeps argv[++i] inside the array, and the increment steps over the value
        // so that it is not taken as a positional argument.
        if (a == "--seeds" && i + 1 < argc) {
            seeds = std::atoi(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else {
            args.push_back(a);
        }
    }
    // At least two seeds are needed because the standard deviation below divides by seeds - 1.
    if (args.size() < 3 || seeds < 2 || threads < 1) {
        std::fprintf(stderr,
                     "usage: pcg_slq_monte_carlo <kinship prefix> <phenotype file> <phe-pos> [covar-pos] "
                     "[qcovar-pos] [--seeds N>=2] [--threads T]\n");
        return 1;
    }
    // Set before any matrix work, so the PCG-SLQ fits and the exact fit run with the same number
    // of threads and their seconds can be compared.
    omp_set_num_threads(threads);
    openblas_set_num_threads(threads);

    // The order of the three reads matters: the kinship IDs limit which records the phenotype
    // reader keeps, and the IDs it hands back then select the part of the kinship to load, so K
    // matches y and X.
    const std::vector<std::string> kin_ids = read_kinship_ids_auto(std::cerr, args[0]);
    const std::unordered_set<std::string> id_set(kin_ids.begin(), kin_ids.end());
    const DensePhenotype phe = readPhenotype(args[1], std::atoi(args[2].c_str()) - 1,
                                             positions(args.size() > 3 ? args[3] : "-"),
                                             positions(args.size() > 4 ? args[4] : "-"), id_set, false,
                                                 ConsoleStreams{std::cout, std::cerr});
    const Eigen::VectorXd y = std::get<0>(phe).col(0);
    // X and, below, K are references into phe and kin, which must therefore stay alive until the
    // last fit.
    const Eigen::MatrixXd& X = std::get<2>(phe);
    const KinshipWithIdsF kin = read_kinship_auto_float(std::cerr, args[0], std::get<3>(phe));
    const Eigen::MatrixXf& K = kin.first;
    std::printf("records %lld, fixed-effect columns %lld, threads %d, probe seeds %d\n",
                static_cast<long long>(y.size()), static_cast<long long>(X.cols()), threads, seeds);

    // Takes the progress text of the fits, so that it does not break up the table printed here.
    std::ofstream quiet("/dev/null");
    std::vector<Estimate> fits;
    std::printf("\n%-6s %-22s %-12s %-12s %-10s %-9s %-8s\n", "fit", "probe seed", "sigma_a2", "sigma_e2", "h2",
                "converged", "seconds");
    for (int k = 0; k < seeds; ++k) {
        PcgSlqSettings settings;
        // k = 0 leaves the seed at DENSE_SLQ_SEED, which makes fits.front() the default-seed
        // estimate compared with the exact one at the end. Other fits move it by a fixed step: k =
        // 2 adds 209458.
        settings.probe_seed = DENSE_SLQ_SEED + static_cast<std::uint64_t>(k) * 104729ULL;
        const auto t0 = std::chrono::steady_clock::now();
        const DenseSingleVarianceRecord fit =
            Tolvary_PCG_SLQ(K, X, y, 30, STEP_DEFAULT, PRECISION_FLOAT32, settings, quiet);
        const double s = seconds_since(t0);
        // A fit is kept whether or not it converged, so fits holds exactly one entry per seed and
        // dividing by seeds below gives a true mean.
        fits.push_back(estimate_of(fit));
        const Estimate& e = fits.back();
        std::printf("%-6d %-22llu %-12.6f %-12.6f %-10.6f %-9d %-8.1f\n", k,
                    static_cast<unsigned long long>(settings.probe_seed), e.sa2, e.se2, e.h2, e.converged ? 1 : 0, s);
    }
    double mean[3] = {0, 0, 0}, sd[3] = {0, 0, 0};
    for (const Estimate& e : fits) {
        mean[0] += e.sa2 / seeds;
        mean[1] += e.se2 / seeds;
        mean[2] += e.h2 / seeds;
    }
    // A second pass, because the deviations need the finished means. For h2 of 0.3, 0.4 and 0.5
    // the mean is 0.4, the squares add up to 0.02, and 0.02 / 2 = 0.01 gives an SD of 0.1.
    for (const Estimate& e : fits) {
        const double d[3] = {e.sa2 - mean[0], e.se2 - mean[1], e.h2 - mean[2]};
        for (int j = 0; j < 3; ++j) sd[j] += d[j] * d[j] / (seeds - 1);
    }
    // Until this step sd holds variances.
    for (double& v : sd) v = std::sqrt(v);
    // The label width 29 is 6 + 1 + 22, the first two columns with their space, so the numbers
    // line up under those of the fits.
    std::printf("%-29s %-12.6f %-12.6f %-10.6f\n", "mean over seeds", mean[0], mean[1], mean[2]);
    std::printf("%-29s %-12.6f %-12.6f %-10.6f\n", "Monte-Carlo SD", sd[0], sd[1], sd[2]);

    const DenseRemlMethod reference = dense_reml_method_available(DenseRemlMethod::Direct) ? DenseRemlMethod::Direct
                                                                                           : DenseRemlMethod::Cholesky;
    // True only when neither method is in the build. The Monte-Carlo table is already printed by
    // then, so this ends as a success.
    if (!dense_reml_method_available(reference)) {
        std::printf("\nNo exact dense method (Direct or Cholesky) in this build to compare with.\n");
        return 0;
    }
    // The exact method works in double, but on the same float-read values as the PCG-SLQ fits; the
    // cast adds no digits. It is done before the clock starts.
    const Eigen::MatrixXd Kd = K.cast<double>();
    DenseRemlSettings settings;
    settings.precision = PRECISION_FLOAT64;
    const auto t0 = std::chrono::steady_clock::now();
    DenseSingleVarianceRecord exact_fit = DENSE_SINGLE_NO_FIT;
    {
        std::ostringstream sink;  // the exact method's own progress lines
        std::streambuf* old = std::cout.rdbuf(sink.rdbuf());
        Logger log("/dev/null");
        exact_fit = run_dense_reml_method(reference, DenseRemlCall<Eigen::MatrixXd>{log, Kd, X, y, settings});
        // The old buffer must be back before sink goes out of scope, or std::cout would keep a
        // pointer to a destroyed buffer.
        std::cout.rdbuf(old);
    }
    const double s = seconds_since(t0);
    const Estimate exact = estimate_of(exact_fit);
    std::printf("\n%-29s %-12.6f %-12.6f %-10.6f %-9d %-8.1f\n",
                reference == DenseRemlMethod::Direct ? "Direct (exact REML)" : "Cholesky (exact logdet)", exact.sa2, exact.se2, exact.h2,
                exact.converged ? 1 : 0, s);
    const Estimate& first = fits.front();
    // Differences in units of the scatter between seeds: a default-seed h2 of 0.42 against an
    // exact 0.40 with an SD of 0.01 prints 2.00.
    std::printf("%-29s %-12.2f %-12.2f %-10.2f\n", "(default seed - exact) / SD", (first.sa2 - exact.sa2) / sd[0],
                (first.se2 - exact.se2) / sd[1], (first.h2 - exact.h2) / sd[2]);
    return 0;
}
