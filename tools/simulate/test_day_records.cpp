/*
 * Simulates repeated yields along a lactation and writes them out with the true values behind
 * them. The variances from test_day_truth are factored by cholesky, and correlated_draw turns the
 * factors into a genetic curve for every animal and a permanent-environment curve for each cow.
 * Each yield then adds a herd-month effect, both curves at that day and a residual. One random
 * stream feeds all the draws, so changing their order or number changes the output for a given
 * seed. Records hold indices into the population, so the writer needs the same one.
 */
#include "test_day_records.h"

#include <algorithm>
#include <cmath>

#include "output_files.h"
#include "rng.h"

namespace qsim {

namespace {

constexpr int DIM_FIRST = 5;
constexpr int DIM_LAST = 305;
constexpr int MONTHS = 23;  // a calving day of the year plus 305 days spans 23 months of 30 days

// The lower Cholesky factor of a positive definite 3 x 3 matrix.
Covariance3 cholesky(const Covariance3& K) {
    Covariance3 L{};
    // Only the lower triangle of K is read. Each entry uses those above it and to its left, so the
    // loops must run in this order. On the diagonal s must be positive, since later rows divide by
    // its root.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) {
            double s = K[i][j];
            for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
            L[i][j] = i == j ? std::sqrt(s) : s / L[j][j];
        }
    return L;
}

Coefficients correlated_draw(const Covariance3& L, double scale, SimRng& rng) {
    // Braced initialisers are evaluated left to right, so the three normals enter z in a fixed
    // order.
    const Coefficients z = {rng.normal(), rng.normal(), rng.normal()};
    Coefficients a{};
    // The result has covariance scale squared times L L'; k stops at i because L is zero above the
    // diagonal.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k <= i; ++k) a[i] += scale * L[i][k] * z[k];
    return a;
}

Coefficients legendre_row(int dim) {
    // DIM 5 maps to -1, 155 to 0 and 305 to 1, so the row for 155 is {1, 0, -0.5}.
    const double x = 2.0 * (dim - DIM_FIRST) / double(DIM_LAST - DIM_FIRST) - 1.0;
    return {1.0, x, (3.0 * x * x - 1.0) / 2.0};
}

// Each break belongs to the lower class: 60 gives 0 and 61 gives 1, 200 gives 1 and 201 gives 2.
// The result indexes class_variance.
int residual_class(int dim) { return dim <= 60 ? 0 : dim <= 200 ? 1 : 2; }

void write_matrix_comment(std::ofstream& out, const std::string& name, const Covariance3& K) {
    for (int i = 0; i < 3; ++i) {
        out << "# " << name << '\t';
        for (int j = 0; j < 3; ++j) out << (j ? "\t" : "") << format_exact(K[i][j]);
        out << '\n';
    }
}

}  // namespace

TestDayTruth test_day_truth(const SimOptions& opts) {
    const double sigma_pe2 = opts.sigma_pe2 >= 0.0 ? opts.sigma_pe2 : 0.5 * opts.sigma_a2;
    // The floor on h2 avoids a division by zero. With sigma_a2 = 10 and h2 = 0.25 this gives 30,
    // and the class variances become 39, 30 and 34.5.
    const double sigma_e2 = opts.sigma_a2 * (1.0 - opts.h2) / std::max(opts.h2, 1e-6);
    // Both shapes must stay symmetric and positive definite for cholesky. Their leading 1 makes
    // the sigma the variance of the constant coefficient.
    const Covariance3 ka_shape = {{{1.0, 0.3, -0.15}, {0.3, 0.4, 0.05}, {-0.15, 0.05, 0.15}}};
    const Covariance3 kpe_shape = {{{1.0, -0.2, 0.1}, {-0.2, 0.5, 0.0}, {0.1, 0.0, 0.2}}};
    TestDayTruth t;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            t.Ka[i][j] = opts.sigma_a2 * ka_shape[i][j];
            t.Kpe[i][j] = sigma_pe2 * kpe_shape[i][j];
        }
    t.class_variance = {1.3 * sigma_e2, 1.0 * sigma_e2, 1.15 * sigma_e2};
    return t;
}

TestDayRecords simulate_test_day_records(const SimOptions& opts, const Population& pop) {
    TestDayRecords out;
    out.truth = test_day_truth(opts);
    SimRng rng(opts.seed, Stream::TestDay);
    const Covariance3 La = cholesky(out.truth.Ka), Lpe = cholesky(out.truth.Kpe);
    const std::size_t n_animals = pop.animals.size();

    // Parents come before their offspring, so one pass draws the pedigree.
    out.genetic.assign(n_animals, Coefficients{});
    for (std::size_t i = 0; i < n_animals; ++i) {
        const SimAnimal& a = pop.animals[i];
        int known = 0;
        Coefficients mean{};
        // A negative index marks an unknown parent, which adds nothing to the mean.
        for (std::int64_t parent : {a.sire, a.dam})
            if (parent >= 0) {
                ++known;
                for (int k = 0; k < 3; ++k) mean[k] += 0.5 * out.genetic[static_cast<std::size_t>(parent)][k];
            }
        // With two unrelated known parents the mean carries 0.25 Ka from each and the deviation
        // adds 0.5 Ka, so the total stays Ka. One known parent leaves 0.75 Ka to draw, none the
        // full Ka.
        const Coefficients m = correlated_draw(La, std::sqrt(1.0 - 0.25 * known), rng);
        for (int k = 0; k < 3; ++k) out.genetic[i][k] = mean[k] + m[k];
    }

    // A flat table, indexed herd * MONTHS + month.
    std::vector<double> htd_effect(static_cast<std::size_t>(opts.herds) * MONTHS);
    for (double& e : htd_effect) e = 2.0 * std::sqrt(opts.sigma_a2) * rng.normal();

    out.pe.assign(n_animals, Coefficients{});
    // Capping at n_animals keeps the unsigned start index of the loop below from wrapping.
    const auto cows = static_cast<std::size_t>(std::min<std::int64_t>(opts.test_day_cows, n_animals));
    // The extra 1 makes the maximum reachable: 5 to 10 records give a span of 6.
    const auto span = static_cast<std::uint64_t>(opts.test_day_max_records - opts.test_day_min_records + 1);
    for (std::size_t i = n_animals - cows; i < n_animals; ++i) {
        out.pe[i] = correlated_draw(Lpe, 1.0, rng);
        const auto herd = static_cast<std::int32_t>(rng.below(static_cast<std::uint64_t>(opts.herds)));
        const auto calving = static_cast<std::int32_t>(rng.below(365));
        const auto n_records = static_cast<std::int32_t>(opts.test_day_min_records + rng.below(span));
        std::vector<std::int32_t> dims;
        for (std::int32_t r = 0; r < n_records; ++r)
            dims.push_back(DIM_FIRST + static_cast<std::int32_t>(rng.below(DIM_LAST - DIM_FIRST + 1)));
        // Days are drawn with replacement, so a cow can have two records on the same DIM; sorting
        // puts her records in lactation order.
        std::sort(dims.begin(), dims.end());
        for (std::int32_t dim : dims) {
            // Calving day 364 and DIM 305 give 669 / 30 = 22, the last of the 23 slots; the label
            // adds 1, hence M23.
            const std::int32_t month = (calving + dim) / 30;
            const Coefficients phi = legendre_row(dim);
            double curve = 0.0;
            for (int k = 0; k < 3; ++k) curve += phi[k] * (out.genetic[i][k] + out.pe[i][k]);
            TestDayRecord r;
            r.animal = static_cast<std::int64_t>(i);
            r.dim = dim;
            r.htd = herd_label(herd) + "_M" + std::to_string(month + 1);
            r.value = 25.0 + htd_effect[static_cast<std::size_t>(herd) * MONTHS + static_cast<std::size_t>(month)] +
                      curve + std::sqrt(out.truth.class_variance[residual_class(dim)]) * rng.normal();
            out.records.push_back(r);
        }
    }
    return out;
}

void write_test_day_records(const std::string& prefix, const Population& pop, const TestDayRecords& td) {
    const std::string path = prefix + ".testday.txt";
    std::ofstream out = open_output(path);
    out << "ID\tyield\tDIM\tHTD\n";
    for (const TestDayRecord& r : td.records)
        out << pop.animals[static_cast<std::size_t>(r.animal)].id << '\t' << format_fixed(r.value, 6) << '\t' << r.dim
            << '\t' << r.htd << '\n';
    finish_output(out, path);

    const std::string truth_path = prefix + ".testday_truth.txt";
    std::ofstream truth = open_output(truth_path);
    // The scaling range and the class limits below are literal text, so they must be changed
    // together with DIM_FIRST, DIM_LAST and residual_class.
    truth << "# quennix-simulate test-day records: yield = 25 + HTD + phi(DIM)' (a + pe) + residual of the DIM "
             "class; phi = Legendre P0, P1, P2 of DIM scaled from 5..305 to [-1, 1]\n";
    write_matrix_comment(truth, "Ka", td.truth.Ka);
    write_matrix_comment(truth, "Kpe", td.truth.Kpe);
    truth << "# residual\t" << format_exact(td.truth.class_variance[0]) << '\t'
          << format_exact(td.truth.class_variance[1]) << '\t' << format_exact(td.truth.class_variance[2])
          << "\t(DIM <= 60, 60 < DIM <= 200, DIM > 200)\n";
    truth << "ID\ta0\ta1\ta2\tpe0\tpe1\tpe2\n";
    for (std::size_t i = 0; i < pop.animals.size(); ++i) {
        truth << pop.animals[i].id;
        for (double v : td.genetic[i]) truth << '\t' << format_fixed(v, 6);
        for (double v : td.pe[i]) truth << '\t' << format_fixed(v, 6);
        truth << '\n';
    }
    finish_output(truth, truth_path);
}

}  // namespace qsim
