/*
 * Fits direct and maternal genetic effects together with the covariance between them on dense
 * record kernels, and predicts from the fit on request. The kinship is read first, the records and
 * dams are matched to its IDs, and three kernels over the records go to the fit; prediction then
 * reuses the same kernels with the estimates. The precision option decides only how the kinship is
 * held and the kernels are formed: the kernels that leave build_kernels, the fit and the
 * prediction are in double. The kinship stays in memory after the kernels are built because
 * prediction needs it again.
 */
#include "app/maternal_genetic_mode.h"

#include <string>
#include <utility>
#include <vector>

#include "app/kernel_checks.h"
#include "app/record_models.h"
#include "core/output_file.h"
#include "genotype/kinship_read.h"
#include "reml_maternal/component_names.h"
#include "reml_maternal/maternal_genetic_prediction.h"
#include "reml_maternal/maternal_genetic_reml.h"
#include "reml_maternal/model_ebv_files.h"
#include "reml_maternal/model_results.h"
#include "reml_maternal/record_kernels.h"

namespace quennix {

namespace maternal_genetic_run {

// The whole kinship in file order, in the precision of --compute-precision.
struct Kinship {
    Eigen::MatrixXf f;  // float32 staging
    KinshipWithIds d;   // double: the matrix (empty while staged in float) and the IDs
    // The IDs sit in d for both precisions, so callers need not know which of the two matrices is
    // filled.
    const std::vector<std::string>& ids() const { return d.second; }
};

Kinship read_kinship(const RunOptions& o, Logger& log) {
    Kinship k;
    // Exactly one of k.f and k.d.first is filled, and later code relies on the other being empty.
    // The check runs before the matrix is moved or returned, so a refused kinship stops the run
    // here.
    if (o.precision == PRECISION_FLOAT32) {
        KinshipWithIdsF kf = read_kinship_auto_float(log.console.err, o.kin_file, {});
        require_relationship_kernel(o, kf.first, o.kin_file, kf.second);
        k.f = std::move(kf.first);
        k.d.second = std::move(kf.second);
    } else {
        k.d = read_kinship_auto(log.console.err, o.kin_file, {}, true);
        require_relationship_kernel(o, k.d.first, o.kin_file, k.d.second);
    }
    log << "\t" << k.ids().size() << " individuals were detected in the kinship file.\n";
    return k;
}

// Each matrix is records by records. For records i and j, Kd relates their animals, Km their dams,
// and Kc the animal of i to the dam of j. Kc(0, 1) pairs the first animal with the second dam and
// Kc(1, 0) the second animal with the first dam, so Kc need not be symmetric and the model uses Kc
// + Kc'.
struct Kernels {
    Eigen::MatrixXd Kd, Km, Kc;
};

// The record kernels from the kinship held in memory: rows and columns of Kd
// by the records' animals, of Km by their dams, Kc rows by animals and columns
// by dams. Staged in float32, each is widened once built.
template <typename Scalar>
Kernels build_kernels(const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>& K, const RecordsWithDams& d,
                      const std::vector<std::string>& ids, const std::string& staging, Logger& log) {
    Kernels k;
    log << "👉 Building record-level genetic kernel" << staging << "...\n";
    // The unwidened kernel is a temporary that is freed at the end of the statement, before the
    // next one is built. For 20,000 records it takes 1.6 GB in float, and the widened kernel 3.2
    // GB.
    k.Kd = buildRecordLevelKinshipFromIndicesTyped(K, map_random_effect_ids_to_indices(d.records.record_ids, ids))
               .template cast<double>();
    log << "👉 Building record-level maternal-genetic kernel" << staging << "...\n";
    k.Km = buildRecordLevelKinshipFromEffectIdsTyped(K, d.dams, ids).template cast<double>();
    log << "👉 Building record-level direct-maternal cross kernel" << staging << "...\n";
    k.Kc = buildRecordLevelCrossKinshipFromEffectIdsTyped(K, d.records.record_ids, d.dams, ids).template cast<double>();
    return k;
}

InputSummary input_summary(const RunOptions& o, const RecordsWithDams& d, std::size_t total_animals) {
    // Every record counts towards n, with or without a valid dam: 1,000 records with 940 valid dam
    // rows are reported with 60 zero-incidence rows.
    const std::size_t n = d.records.record_ids.size();
    return {{"Analysis", "Single-trait maternal genetic model"},
            {"Phenotype file", o.phefile},
            {"Kinship file", o.kin_file},
            {"Phenotype position", std::to_string(o.phe_pos + 1)},
            {"Dam column", std::to_string(o.dam_col + 1)},
            {"Effective records", std::to_string(n)},
            {"Valid dam rows", std::to_string(d.valid_rows())},
            {"Zero-incidence rows", std::to_string(n - d.valid_rows())},
            {"Dams represented", std::to_string(d.distinct_dams)},
            {"Total animals", std::to_string(total_animals)},
            {"Fixed effects", std::to_string(d.records.X.cols())},
            {"Output prefix", o.out}};
}

void predict(const RunOptions& o, Kinship& kinship, const Kernels& k, const RecordsWithDams& d,
             const MultiComponentREMLResult& fit, Logger& log) {
    // An empty double matrix is the sign of float32 staging. Both copies exist during the
    // conversion, 12 bytes an entry together, and the float one is released straight after it.
    if (kinship.d.first.size() == 0) {
        log << "   Prediction/reliability requires full dense double kinship; promoting float32 GRM to float64.\n";
        kinship.d.first = kinship.f.cast<double>();
        kinship.f = Eigen::MatrixXf();
    }
    // The first four entries of sigma hold the model's four parameters. The GLS solution, the
    // effects and the reliabilities all read this one set, which keeps them consistent with each
    // other.
    const MaternalGeneticCovarianceParams params = maternal_genetic_params(fit.sigma.head(4));
    const Records& r = d.records;
    RecordModelPrediction model;
    model.heading = "\n🏃 Predicting direct genetic and maternal-genetic effects (correlated block)...\n";
    // This model brings its own GLS step, because its covariance has the cross term in Kc + Kc',
    // whose parameter may be negative. A sum of independent kernels with one variance each cannot
    // express that.
    model.gls = [&] { return solve_maternal_genetic_gls(k.Kd, k.Km, k.Kc, r.X, r.y, params); };
    model.effects = [&](const KinshipWithIds& K, const RecordGlsSolution& gls) {
        return maternal_genetic_effects_from_gls(K.first, K.second, r.record_ids, d.dams, gls, params, log);
    };
    model.reliability = [&](const KinshipWithIds& K) {
        return computeDenseMaternalGeneticCovarianceReliabilityExactP(K.first, k.Kd, k.Km, k.Kc, r.record_ids, d.dams,
                                                                      K.second, r.X, params, log);
    };
    model.ebv_word = "maternal-genetic";
    model.write_ebv = [&](const MultiComponentResult& effects, const std::vector<std::string>& ids,
                          const RepeatabilityReliabilityStats* reliability, OutputSet& files) {
        return writeMaternalGeneticEBV(effects, ids, o.out, reliability, files);
    };
    // The list of record kernels is empty here: the callbacks above already hold Kd, Km and Kc by
    // reference.
    predict_record_model(o, kinship.d, {}, r, fit, model, log);
}

int run(const RunOptions& o, Logger& log) {
    refuse_overwriting_inputs(o, record_model_output_paths(o.out));
    log << "=== Single-Trait Maternal Genetic REML Analysis ===\n";
    Kinship kinship = read_kinship(o, log);
    const RecordsWithDams d = read_dam_records(o, kinship.ids(), "maternal-genetic", "Maternal genetic", log);
    const std::size_t n = d.records.record_ids.size();
    const std::vector<std::string> warnings = maternal_genetic_incidence_warnings(
        static_cast<std::int64_t>(d.valid_rows()), static_cast<std::int64_t>(d.distinct_dams),
        static_cast<std::int64_t>(n - d.valid_rows()));

    const bool staged = o.precision == PRECISION_FLOAT32;
    // Takes the kinship from the member that read_kinship filled. Both branches give double
    // kernels, so the precision matters again only in predict.
    const Kernels k = staged ? build_kernels(kinship.f, d, kinship.ids(), " (float32 staging)", log)
                             : build_kernels(kinship.d.first, d, kinship.ids(), "", log);
    if (staged)
        log << "   Compute precision: float32 dense kernel staging; correlated exact-AI REML remains float64.\n";
    const std::vector<std::string> names = resolveMaternalGeneticComponentNames(o.kin_file, o.component_names);
    log << "ℹ️  Maternal-genetic covariance model uses exact-ai only; "
        << "independent multi-kernel approximations are bypassed because sigma_am must be estimated in a correlated "
           "block.\n";
    log << "\n🧮 Using maternal-genetic correlated exact-ai REML algorithm...\n"
        << "   Maximum likelihood estimation\n\n";
    // The covariance of two records is sa2 Kd + sm2 Km + sam times the two cross entries. For full
    // sibs with Kd 0.5, Km 1 and both cross entries 0.5, the values sa2 0.4, sm2 0.2 and sam -0.1
    // give 0.2 + 0.2 - 0.1 = 0.3.
    MultiComponentREMLResult fit =
        estimateVarianceByREML_MaternalGeneticCovarianceDense(k.Kd, k.Km, k.Kc, d.records.X, d.records.y, names, log,
                                                              o.max_iter);
    fit.warnings.insert(fit.warnings.end(), warnings.begin(), warnings.end());
    writeMaternalGeneticResults(fit, o.out, input_summary(o, d, kinship.ids().size()), log);
    // The estimates are written by now, so a prediction that fails does not lose them.
    if (!o.predict_single) return 0;
    predict(o, kinship, k, d, fit, log);
    return 0;
}

}  // namespace maternal_genetic_run

int run_dense_maternal_genetic_mode(const RunOptions& o, Logger& log) {
    return run_with_record_model_memory_message([&] { return maternal_genetic_run::run(o, log); }, "maternal-genetic");
}

}  // namespace quennix
