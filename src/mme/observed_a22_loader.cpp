/*
 * Obtains the A22 of the recorded animals by trying sources in a fixed order: dense kinship files,
 * a given pedigree, a pedigree recovered from the inverse, reduced-precision elimination and last
 * direct solves. The first route that succeeds returns its result. A rejected dense file or a
 * failed recovery or elimination is logged and the next route is tried, whereas a given pedigree
 * ends the search either way. Matrices from files or pedigrees are divided by ainv_scale to fit
 * the inverse the run works with, and the dense and given-pedigree ones are then compared with a
 * few solves before use.
 */
#include "mme/observed_a22_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/run_log.h"
#include "genotype/kinship_read.h"
#include "mme/ainv_pedigree_recovery.h"
#include "mme/observed_a22_pedigree.h"
#include "pedigree/genotyped_relationships.h"

namespace quennix {

namespace {

constexpr const char* DIRECT_PCG_NOTE =
    "Observed-only A22 was extracted from Ainv with iterative inverse solves; treat this route as "
    "approximate/experimental when PCG is used.";

bool readable(const std::string& path) { return std::ifstream(path).is_open(); }

// The IDs of a dense candidate's ".id" file: the first word of each non-blank
// line, a header line dropped, repeats kept once.
std::vector<std::string> candidate_ids(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw FatalInputError("Could not open the kinship file: " + path + ".bin/id or .kinship.txt");
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (first) {
            first = false;
            // Tested on the first non-blank line alone, so an animal named Sample further down is
            // kept. A leading tab marks a header whose first column has no name.
            if (word == "ID" || word == "IID" || word == "Sample" || line[0] == '\t') continue;
        }
        // Repeats dropped here cannot inflate the overlap count that try_dense_candidate compares
        // with m.
        if (seen.insert(word).second) ids.push_back(word);
    }
    return ids;
}

// A few columns of the candidate against solves with the run's inverse: the
// largest difference relative to the column's scale, or +inf when a solve fails.
double spot_check_difference(const Eigen::MatrixXd& A22, const SparseInverseSolver& solver,
                             const std::vector<int>& observed) {
    const int m = static_cast<int>(observed.size());
    // First, middle and last column; the list ascends, so unique removes the repeats of small
    // sets: m = 1 leaves {0} and m = 2 leaves {0, 1}. At least one observed animal is required.
    std::vector<int> columns = {0, m / 2, m - 1};
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    double worst = 0.0;
    for (int k : columns) {
        Eigen::VectorXd e = Eigen::VectorXd::Zero(solver.n), x;
        e(observed[k]) = 1.0;
        if (!solver.solve(e, x)) return std::numeric_limits<double>::infinity();
        // The scale starts at 1, so small columns are judged by absolute difference: a largest
        // entry of 2 with a difference of 0.004 gives 0.002, within the 1e-2 for PCG but beyond
        // the 1e-3 otherwise.
        double scale = 1.0, diff = 0.0;
        for (int i = 0; i < m; ++i) {
            scale = std::max(scale, std::abs(x(observed[i])));
            diff = std::max(diff, std::abs(x(observed[i]) - A22(i, k)));
        }
        if (!(diff <= 1e300)) return std::numeric_limits<double>::infinity();  // NaN too
        worst = std::max(worst, diff / scale);
    }
    return worst;
}

// How far a candidate's columns may lie from the solves: the solves of the
// iterative backend carry its tolerance.
double spot_check_tolerance(const SparseInverseSolver& solver) {
    return solver.backend == MME_BACKEND_PCG ? 1e-2 : 1e-3;
}

// Route 1 for one candidate prefix: true with `result` filled when accepted.
bool try_dense_candidate(const std::string& candidate, double ainv_scale, const SparseInverseSolver& solver,
                         const std::vector<std::string>& observed_ids, const std::vector<int>& observed,
                         ObservedA22BuildResult& result, Logger& log) {
    // A missing file is no error: the caller just goes on to the next prefix or route.
    if (!readable(candidate + ".bin") || !readable(candidate + ".id")) return false;
    log << "👉 Trying dense kinship files for observed-only REML: " << candidate << ".bin/.id\n";
    const std::size_t m = observed_ids.size();
    try {
        const std::unordered_set<std::string> wanted(observed_ids.begin(), observed_ids.end());
        std::size_t overlap = 0;
        for (const std::string& id : candidate_ids(candidate + ".id")) overlap += wanted.count(id);
        // Each observed ID must occur in the file, while extra animals do no harm: 3 recorded
        // animals in a file of 500 give an overlap of 3.
        if (overlap != m) {
            log << "   Dense candidate rejected by ID overlap: expected " << m << ", observed overlap " << overlap
                << "\n";
            return false;
        }
        KinshipWithIds read = read_kinship_auto(log.console.err, candidate, observed_ids, true);
        Eigen::MatrixXd& K = read.first;
        // The size test stands before maxCoeff, which Eigen does not allow on an empty matrix; an
        // all-zero matrix is refused too.
        if (static_cast<std::size_t>(K.rows()) != m || K.cols() != K.rows() || K.size() == 0 ||
            !(K.cwiseAbs().maxCoeff() > 0.0)) {
            log << "   Dense candidate rejected: expected " << m << " x " << m << ", got " << K.rows() << " x "
                << K.cols() << "\n";
            return false;
        }
        // The stored matrix stands for the inverse as read; the run may have rescaled it.
        if (ainv_scale != 1.0) K /= ainv_scale;
        // A file under the same prefix need not be A (a genomic matrix, another
        // pedigree): it is used only when it is the inverse of the run's inverse.
        const double tolerance = spot_check_tolerance(solver);
        const double difference = spot_check_difference(K, solver, observed);
        // The negated test also rejects NaN, and the +inf of a failed solve counts as a mismatch
        // here, unlike for a given pedigree.
        if (!(difference <= tolerance)) {
            log << "   Dense candidate rejected: it is not the inverse of the loaded Ainv (relative difference "
                << detail::general_text(difference, 3) << " in the checked columns)\n";
            return false;
        }
        log << "   Loaded observed A22 directly: " << K.rows() << " x " << K.cols() << "\n";
        // result is first touched after the last check, so a rejected candidate leaves it as it
        // was for the next route.
        result.A22 = std::move(K);
        result.source = "Observed-only dense A22 from matching dense kinship";
        return true;
    } catch (const FatalInputError&) {
        // Fatal input errors pass through to the caller; the general handler below would turn them
        // into a mere rejection.
        throw;
    } catch (const std::exception& e) {
        log << "   Dense candidate rejected: " << e.what() << "\n";
        return false;
    }
}

}  // namespace

// Route 3: Colleau's product over the observed animals and their ancestors in
// the recovered pedigree, with Henderson's D, in double precision.
ObservedA22BuildResult build_observed_A22_from_recovered_pedigree_ainv(const SpMat& inverse, double ainv_scale,
                                                                       const std::vector<int>& observed, Logger& log) {
    if (observed.empty()) throw std::runtime_error("build_observed_A22_from_recovered_pedigree_ainv: empty observed set");
    // Recovered at the scale the inverse was built at, rescaled at the end.
    const RecoveredAinvPedigree rec = recover_pedigree_from_topological_ainv(inverse, log, 1.0 / ainv_scale);
    // Becomes an exception so that load_or_extract_observed_A22_for_mme_reml can log it and go on
    // to the elimination.
    if (!rec.ok) throw std::runtime_error("Ainv pedigree recovery failed: " + rec.error);
    const std::int64_t N = inverse.rows();
    std::vector<std::int64_t> targets;
    targets.reserve(observed.size());
    for (const int o : observed) {
        if (o < 0 || o >= N) throw std::runtime_error("Observed animal missing from recovered Ainv closure");
        // targets keeps the order of observed, which fixes the rows and columns of A22.
        targets.push_back(o);
    }
    log << "   Colleau's product over the observed animals and their ancestors in the recovered pedigree (" << N
        << " animals, " << observed.size() << " observed)\n";
    ObservedA22BuildResult result;
    // Parents always precede their offspring in a recovered pedigree.
    result.A22 = relationships_among(rec.sire, rec.dam, targets, false);
    if (ainv_scale != 1.0) result.A22 /= ainv_scale;
    result.source = "Observed-only dense A22 from pedigree recovered in Ainv";
    return result;
}

// Route 5: one solve with the run's inverse solver per observed animal.
ObservedA22BuildResult extract_observed_A22_from_ainv(const SparseInverseSolver& solver,
                                                      const std::vector<int>& observed, Logger& log) {
    log << "   Falling back to direct observed A22 extraction from Ainv solves.\n";
    const int mo = static_cast<int>(observed.size()), n = solver.n;
    if (mo <= 0 || n < 1) throw std::runtime_error("extract_observed_A22_from_ainv: invalid dimensions");
    for (int o : observed)
        if (o < 0 || o >= n) throw std::runtime_error("extract_observed_A22_from_ainv: observed index out of range");
    log << "👉 Dense kinship block not found on disk; extracting observed A22 from Ainv by iterative solves...\n"
        << "   This is exact but can still take time when only Ainv is available.\n"
        << "   Columns to solve: " << mo << "\n";
    // Above 1019 columns progress is logged about twenty times, for example every 100 of 2000;
    // smaller sets report every 50 columns.
    const int progress = mo > 1019 ? mo / 20 : 50;
    ObservedA22BuildResult result;
    result.A22.resize(mo, mo);
    Eigen::VectorXd e = Eigen::VectorXd::Zero(n), x;
    for (int c = 0; c < mo; ++c) {
        // e is reused: one entry is set before the solve and cleared after it, so each right-hand
        // side is a unit vector without refilling all n entries.
        e(observed[c]) = 1.0;
        x.resize(0);
        if (!solver.solve(e, x))
            throw std::runtime_error("extract_observed_A22_from_ainv: Ainv solve failed at observed column " +
                                     std::to_string(c + 1));
        e(observed[c]) = 0.0;
        for (int j = 0; j < mo; ++j) result.A22(j, c) = x(observed[j]);
        if ((c + 1) % progress == 0 || c + 1 == mo)
            log << "   Extracted " << (c + 1) << " / " << mo << " observed A columns\n";
    }
    result.A22 = 0.5 * (result.A22 + result.A22.transpose()).eval();
    const bool pcg = solver.backend == MME_BACKEND_PCG;
    result.source = std::string("Observed-only A22 from direct Ainv solves [") + (pcg ? "pcg" : "ldlt") + "]";
    if (pcg) {
        result.approximate = true;
        result.notes.push_back(DIRECT_PCG_NOTE);
    }
    return result;
}

bool should_use_observed_dense_reml_for_mme(int n_all, int nobs) {
    if (nobs < 1 || nobs > 30000 || n_all < 1) return false;
    // The dense route needs many more animals than records: 1000 records ask for max(6000, 4000) =
    // 6000 animals, 10,000 records for max(15,000, 40,000) = 40,000.
    const std::int64_t needed = std::max<std::int64_t>(static_cast<std::int64_t>(nobs) + 5000, 4LL * nobs);
    return n_all >= needed;
}

ObservedA22BuildResult load_or_extract_observed_A22_for_mme_reml(const SpMat& inverse, double ainv_scale,
                                                                 const std::string& kinship_prefix,
                                                                 const std::string& pedigree_path,
                                                                 const SparseInverseSolver& solver,
                                                                 const std::vector<std::string>& ids,
                                                                 const std::vector<int>& observed, int maxit,
                                                                 double tol, Logger& log) {
    // Written so that NaN fails too; the scale is divided by below.
    if (!(ainv_scale > 0.0) || !std::isfinite(ainv_scale))
        throw std::invalid_argument("observed A22: the inverse's scale must be a finite positive number");
    std::vector<std::string> observed_ids;
    observed_ids.reserve(observed.size());
    // observed_ids[i] names observed[i] as long as every position lies within ids, and the
    // comparisons by position rest on that.
    for (int o : observed)
        if (o >= 0 && static_cast<std::size_t>(o) < ids.size()) observed_ids.push_back(ids[o]);

    ObservedA22BuildResult result;
    // For a prefix herd, herd.bin and herd.id are tried first, then herd.A.bin and herd.A.id.
    for (const std::string& candidate : {kinship_prefix, kinship_prefix + ".A"})
        if (try_dense_candidate(candidate, ainv_scale, solver, observed_ids, observed, result, log)) return result;

    if (!pedigree_path.empty()) {
        result.A22 = build_observed_A22_from_pedigree_selective(pedigree_path, observed_ids, log);
        // Scaled before the check, since the solver works with the rescaled inverse: an inverse
        // multiplied by 2 belongs to relationships half as large.
        if (ainv_scale != 1.0) result.A22 /= ainv_scale;
        // The variance components would describe another population than the
        // one whose inverse gives the breeding values: a pedigree that is not
        // the loaded inverse's stops the run.
        const double difference = spot_check_difference(result.A22, solver, observed);
        // A finite difference above the tolerance is evidence of a mismatch and stops the run; an
        // infinite one means that the check could not be made, so the pedigree is kept with a
        // note.
        if (std::isfinite(difference) && difference > spot_check_tolerance(solver))
            throw FatalInputError("The pedigree " + pedigree_path +
                                  " does not match the loaded inverse: its relationships of the recorded animals "
                                  "differ from the inverse's by " +
                                  detail::general_text(difference, 3) +
                                  " (relative) in the checked columns. Give the pedigree the inverse was built from.");
        if (!std::isfinite(difference))
            log << "   The pedigree's A22 could not be checked against the loaded inverse (a solve failed).\n";
        result.source = "Observed-only dense A22 from pedigree closure";
        return result;
    }

    try {
        return build_observed_A22_from_recovered_pedigree_ainv(inverse, ainv_scale, observed, log);
    } catch (const std::exception& e) {
        log << "   Ainv pedigree recovery path unavailable: " << e.what() << "\n";
    }

    try {
        return build_observed_A22_from_reduced_precision_ainv(inverse, maxit, tol, observed, log);
    } catch (const std::exception& e) {
        log << "   Reduced-precision observed A22 reconstruction failed: " << e.what() << "\n";
        // With PCG and 50,000 animals or more, one iterative solve per observed animal is not
        // attempted and the exception goes to the caller; smaller or factorised inverses go on to
        // the direct solves.
        if (solver.backend == MME_BACKEND_PCG && solver.n > 49999)
            throw std::runtime_error(
                "Observed-only reduced-precision A22 reconstruction from huge PCG Ainv failed without --pedigree or "
                "matching dense A; falling back to full-Ainv REML.");
    }
    // No route is left to fall back on, so an exception from here reaches the caller.
    return extract_observed_A22_from_ainv(solver, observed, log);
}

}  // namespace quennix
