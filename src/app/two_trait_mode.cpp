/*
 * Runs a two-trait analysis from parsed options to result files. run_two_traits_mode first refuses
 * output paths that would overwrite inputs and logs the configuration, then branches: the sparse
 * route goes to run_bivariate_mme_analysis, the dense one to runBivarREML. The dense run loads the
 * records that have a kinship row, reduces both designs to full rank, reads the kinship of those
 * records, fits, and commits the results. Prediction comes last and reads the full kinship again,
 * since the fit used only the part belonging to the records.
 */
#include "app/two_trait_mode.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "app/dispatch.h"
#include "app/kernel_checks.h"
#include "core/errors.h"
#include "core/number_text.h"
#include "core/output_file.h"
#include "report/result_header.h"
#include "genotype/kinship_read.h"
#include "reml_bivariate/bivar_ebv.h"
#include "reml_bivariate/bivar_phenotype.h"
#include "reml_bivariate/bivar_report.h"

namespace quennix {

namespace {

const std::string RULE_90(90, '=');

// Internal columns count from 0 and the log counts from 1: the list 0, 3 is printed as "1,4". An
// empty list gives empty text.
std::string one_based_list(const std::vector<int>& columns) {
    std::string text;
    for (std::size_t i = 0; i < columns.size(); ++i) text += (i ? "," : "") + std::to_string(columns[i] + 1);
    return text;
}

// Counts the covariates asked for, not the design columns they expand to. Two factors and one
// quantitative covariate give "2 factor covariates + 1 quantitative covariates"; with neither kind
// the text is empty.
std::string covariate_summary(const std::vector<int>& factors, const std::vector<int>& quantitative) {
    std::string text;
    if (!factors.empty()) text = std::to_string(factors.size()) + " factor covariates";
    if (!factors.empty() && !quantitative.empty()) text += " + ";
    if (!quantitative.empty()) text += std::to_string(quantitative.size()) + " quantitative covariates";
    return text;
}

// The cast relies on dense_reml_method_number returning the numeric values of
// BivarDenseREMLMethod, so the two numberings must be changed together. Without a method from the
// user the answer is Cholesky.
BivarDenseREMLMethod dense_method_of(const RunOptions& o) {
    return o.var_method_given ? static_cast<BivarDenseREMLMethod>(dense_reml_method_number(o.var_method))
                              : BIVAR_CHOLESKY;
}

void log_configuration(const RunOptions& o, Logger& log) {
    log << "\n" << RULE_90 << "\n🔬 Starting Bivariate REML Analysis\n" << RULE_90 << "\n\n"
        << "📋 Analysis Configuration:\n"
        << "   Phenotype file:    " << o.phefile << "\n"
        << "   Kinship file:      " << o.kin_file << "\n"
        << "   Trait 1 position:  " << o.phe_pos1 + 1 << "\n"
        << "   Trait 2 position:  " << o.phe_pos2 + 1 << "\n";
    // Holds pointers, not copies; the lists belong to the options, which outlive this function.
    // Empty lists print no line at all.
    const std::pair<const char*, const std::vector<int>*> lists[] = {
        {"   Trait 1 factor covariates: ", &o.covar_pos1},
        {"   Trait 2 factor covariates: ", &o.covar_pos2},
        {"   Trait 1 quantitative covariates: ", &o.qcovar_pos1},
        {"   Trait 2 quantitative covariates: ", &o.qcovar_pos2}};
    for (const auto& [title, list] : lists)
        if (!list->empty()) log << title << one_based_list(*list) << "\n";
    // The sparse route's own limit (its default differs from the dense one's).
    log << "   Max iterations:    " << (o.mme ? o.max_iter_mme : o.max_iter_bivar) << "\n"
        << "   Predict EBV:       " << (o.predict_two ? "Yes" : "No") << "\n";
    // The REML method belongs to the dense route alone, so a sparse run prints nothing about it.
    if (!o.mme) {
        const BivarDenseREMLMethod method = dense_method_of(o);
        log << "   Dense REML method: " << (o.var_method_given ? dense_reml_method_name(o.var_method) : "cholesky")
            << "\n";
        switch (method) {
            case BIVAR_DIRECT:
                log << "   ⚠️  direct is experimental in dense bivariate REML; cholesky remains the recommended "
                       "mainline.\n";
                break;
            case BIVAR_EIGEN: log << "   ⚠️  eigen is experimental in dense bivariate REML.\n"; break;
            case BIVAR_LOWRANK:
                // The ratio is a fraction in the options and a percentage in the log: 0.05 is
                // shown as 5.
                log << "   ⚠️  lowrank is experimental in dense bivariate REML.\n"
                    << "   Low-rank ratio:    " << number_text(100.0 * o.lowrank_ratio)
                    << "%, max rank: " << o.lowrank_maxrank << "\n";
                break;
            case BIVAR_PCG_SLQ:
                log << "   ⚠️  pcg_slq is unsupported in dense bivariate REML and will use cholesky instead.\n"
                    << "   PCG-SLQ probes:    " << std::max(5, o.hutch_score) << "\n";
                break;
            case BIVAR_CHOLESKY: break;
        }
    }
    log << "\n";
}

// Breeding values of every kinship individual at the estimates, the fixed
// effects in the log and in prefix + ".beta", and the three EBV files.
void predict_two_traits(Logger& log, const std::string& kinship_path, const std::vector<std::string>& record_ids,
                        const Eigen::MatrixXd& X1, const Eigen::MatrixXd& X2, const Eigen::VectorXd& y1,
                        const Eigen::VectorXd& y2, const std::vector<std::string>& names1,
                        const std::vector<std::string>& names2, const BivarREMLResult& result,
                        const std::string& prefix, bool reliability, bool single) {
    log << "\n" << RULE_90 << "\n🔮 Breeding Value Prediction\n" << RULE_90 << "\n";
    if (single) log << "   Prediction/reliability keeps the dense solve in float64; reloading full kinship as double.\n";
    // The empty ID list asks for the whole kinship, because animals without records are predicted
    // too. It is read in double even after a float32 fit.
    const KinshipWithIds full = read_kinship_auto(log.console.err, kinship_path, {}, true);
    const std::vector<std::string>& ids = full.second;
    // Records to kinship rows by an index map (a later copy of an ID wins, as in the incidence matrix).
    std::unordered_map<std::string, Eigen::Index> position;
    for (std::size_t j = 0; j < ids.size(); ++j) position[ids[j]] = static_cast<Eigen::Index>(j);
    std::vector<Eigen::Index> record_to_kinship;
    // Gives one entry per record, in record order, so that entry i belongs to row i of y1, y2, X1
    // and X2. An ID without a kinship row gets -1.
    for (const std::string& id : record_ids) {
        const auto found = position.find(id);
        record_to_kinship.push_back(found == position.end() ? -1 : found->second);
    }
    log << "   All kinship matrix: " << full.first.rows() << " × " << full.first.cols() << "\n"
        << "   Design matrix Z: " << record_ids.size() << " × " << ids.size() << "\n";
    const BivarResult ebv = getBivarEBV(record_to_kinship, full.first, X1, X2, y1, y2, result, log, reliability);

    log << "\n📋 Fixed Effects:\n\n--- Trait 1 ---\n";
    // Stops at the shorter of names and estimates, so a mismatch in length shortens the table and
    // does not read past either end.
    for (std::size_t j = 0; j < names1.size() && j < static_cast<std::size_t>(ebv.fixed_trait1.size()); ++j)
        log << names1[j] << "\t" << result_fixed(ebv.fixed_trait1[static_cast<Eigen::Index>(j)], 6) << "\n";
    log << "\n--- Trait 2 ---\n";
    for (std::size_t j = 0; j < names2.size() && j < static_cast<std::size_t>(ebv.fixed_trait2.size()); ++j)
        log << names2[j] << "\t" << result_fixed(ebv.fixed_trait2[static_cast<Eigen::Index>(j)], 6) << "\n";
    const std::string beta_path = prefix + ".beta";
    // A fixed-effect file that cannot be written costs only a warning, as the estimates are
    // already in the log. The breeding-value files are written outside this try, so an exception
    // from there goes up to the caller.
    try {
        OutputSet beta;
        write_bivar_beta(beta.open(beta_path), ebv, names1, names2);
        beta.commit();
        log << "✓ Fixed effects saved to: " << beta_path << "\n";
    } catch (const std::exception&) {
        log << "⚠️  Could not write fixed effects to: " << beta_path << "\n";
    }
    writeBivarRanEffToFile(ebv, ids, prefix, log);
    log << "\n✓ Breeding value prediction completed!\n";
}

}  // namespace

void runBivarREML(Logger& log, const RunOptions& options, const std::string& kinship_path,
                  const std::string& phenotype_path, int trait1_col, int trait2_col, const std::vector<int>& covar1,
                  const std::vector<int>& covar2, const std::vector<int>& qcovar1, const std::vector<int>& qcovar2,
                  int max_iter, const std::string& output_prefix, bool predict, bool reliability,
                  BivarDenseREMLMethod method, const std::string& method_label, double lowrank_ratio,
                  int lowrank_max_rank, int probes, ComputePrecision precision) {
    // Decides which of the two kinship matrices below is filled and which model constructor is
    // used; the records, designs and results stay in double either way.
    const bool single = precision == PRECISION_FLOAT32;
    log << "👉 Loading kinship file: " << kinship_path << std::endl;
    // Only the IDs are needed at this point, to pick the records. The float32 path reads nothing
    // else; the double path drops the matrix that comes with them, and the part for the records is
    // read further down.
    const std::vector<std::string> kinship_ids = single
                                                     ? read_kinship_ids_auto(log.console.err, kinship_path)
                                                     : read_kinship_auto(log.console.err, kinship_path, {}, true).second;
    const std::unordered_set<std::string> id_set(kinship_ids.begin(), kinship_ids.end());
    log << "\t" << kinship_ids.size() << " individuals were detected in the kinship file." << std::endl;

    log << "👉 Loading phenotype file: " << phenotype_path << std::endl;
    // The names bind by position, so they must follow the order in which
    // readPhenotype_bivar_separate returns its values. Swapping two of the same type, such as y1
    // and y2, would compile and exchange the traits. Passing id_set limits the records to animals
    // in the kinship file.
    auto [y1, y2, X1, X2, record_ids, names1, names2] = readPhenotype_bivar_separate(
        phenotype_path, trait1_col, trait2_col, covar1, covar2, qcovar1, qcovar2, id_set);
    const Eigen::Index n = y1.rows();
    log << "👉 sample_ids all elements:\n"
        << "\t" << n << " effective records without missing data will be used for bivariate REML analysis."
        << std::endl;
    // Taken from the phenotypes as loaded, before the fit, and stored in the result only
    // afterwards.
    const double rP_raw = raw_trait_correlation(y1.col(0), y2.col(0));
    log << "rp_raw (complete cases) = " << number_text(rP_raw) << "\n";
    // Each design is reduced along with its names, so that column j still matches name j in the
    // reports. It must happen before the model is built, and the effect counts logged next are
    // those of the reduced designs.
    reduce_bivar_design_to_full_rank(X1, names1, log, "Trait 1");
    reduce_bivar_design_to_full_rank(X2, names2, log, "Trait 2");
    log << "👉 Covariate information:\n"
        << "\tTrait 1: " << X1.cols() << " fixed effects (" << covariate_summary(covar1, qcovar1) << ")\n"
        << "\tTrait 2: " << X2.cols() << " fixed effects (" << covariate_summary(covar2, qcovar2) << ")\n\n";

    log << "Start extract kinship\n";
    Eigen::MatrixXd A;
    Eigen::MatrixXf A_float;
    if (single) {
        // Passing record_ids restricts the matrix to the animals with usable records, which is the
        // part the fit needs. The kernel check follows at once, so an unsuitable matrix stops the
        // run before the fit.
        A_float = read_kinship_auto_float(log.console.err, kinship_path, record_ids).first;
        require_relationship_kernel(options, A_float, kinship_path, record_ids);
    } else {
        A = read_kinship_auto(log.console.err, kinship_path, record_ids, true).first;
        require_relationship_kernel(options, A, kinship_path, record_ids);
    }
    // Exactly one of the two matrices has been filled, so the size is taken from that one; the
    // other is still 0 x 0.
    const Eigen::Index rows = single ? A_float.rows() : A.rows(), cols = single ? A_float.cols() : A.cols();
    log << "👉 Kinship matrix size: " << rows << " x " << cols << " used for analysis." << std::endl;
    if (single)
        log << "   Compute precision: float32 kinship storage/matvec; REML score/AI/LogL and fixed effects remain "
               "float64.\n";
    log << "👉 Dense bivariate REML method requested: " << method_label << std::endl;
    if (method == BIVAR_LOWRANK) {
        log << "   Effective method: lowrank" << std::endl
            << "   Low-rank target ratio: " << number_text(100.0 * lowrank_ratio) << "%, max rank: " << lowrank_max_rank
            << std::endl;
    } else if (method == BIVAR_PCG_SLQ) {
        // Only the log names Cholesky here: the method value goes to BivarREML unchanged, so the
        // switch to Cholesky is not made in this function.
        log << "   Effective method: cholesky" << std::endl << "   PCG-SLQ probes: " << std::max(5, probes) << std::endl;
    } else {
        log << "   Effective method: " << method_label << std::endl;
    }
    log << "\n🏃 Starting bivariate REML analysis!\n" << std::endl;

    // The measured time covers building the model and fitting it, but not loading the files. A
    // steady clock keeps it right if the system time is adjusted during a long run.
    const auto start = std::chrono::steady_clock::now();
    BivarREMLResult result;
    if (single) {
        const BivarREML model(y1.col(0), y2.col(0), A_float, X1, X2, max_iter, 1e-6, true, &log, method, method_label,
                              lowrank_ratio, lowrank_max_rank, probes);
        // Releases this copy before the long fit to lower peak memory. It relies on the model
        // needing nothing from A_float after construction, as a reference kept to it would now see
        // an empty matrix. The double branch does the same with A.
        A_float.resize(0, 0);
        result = model.fit();
    } else {
        const BivarREML model(y1.col(0), y2.col(0), A, X1, X2, max_iter, 1e-6, true, &log, method, method_label,
                              lowrank_ratio, lowrank_max_rank, probes);
        A.resize(0, 0);
        result = model.fit();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Has to follow the fit, because assigning the fit's return value replaces the whole result,
    // this field included.
    result.rP_raw = rP_raw;

    // One diagnosis serves both the log and the result file, so they report the same boundary
    // state.
    const BoundaryDiagnostic boundary = diagnose_bivar_result(result);
    log_bivar_results(log, result, seconds, boundary);

    BivarRunSummary summary;
    summary.phenotype_path = phenotype_path;
    summary.kinship_path = kinship_path;
    // Columns are counted from 0 in the arguments and from 1 in the report.
    summary.trait1_position = trait1_col + 1;
    summary.trait2_position = trait2_col + 1;
    summary.records = static_cast<long long>(n);
    summary.names1 = names1;
    summary.names2 = names2;
    summary.output_prefix = output_prefix;
    summary.seconds = seconds;
    const std::string path = bivar_results_path(output_prefix);
    OutputSet files;
    write_bivar_results(files.open(path), result, summary, boundary);
    // Committed before the prediction starts, so an error there leaves the finished fit's results
    // on disk.
    files.commit();
    log << "👏 Results saved to: " << path << "\n";
    // Gets the kinship path and not a matrix, because A and A_float have been emptied by now. The
    // reduced designs and names go along, so they agree with the estimates in result.
    if (predict) predict_two_traits(log, kinship_path, record_ids, X1, X2, y1.col(0), y2.col(0), names1, names2,
                                    result, output_prefix, reliability, single);
    log << "\n😊 Analysis completed successfully!\n" << std::endl;
}

int run_two_traits_mode(const RunOptions& o, Logger& log) {
    // The whole run sits inside the lambda, so errors from either route are handled in one place
    // under the same prefix.
    return run_with_error_prefix("❎ Error in bivariate REML analysis: ", [&] {
        if (o.mme) {
            // Checked before the banner and before an input is read, so a clash of paths costs no
            // computing time. The sparse route supplies its own list of files.
            refuse_overwriting_inputs(o, bivar_mme_output_paths(o));
            log_configuration(o, log);
            return run_bivariate_mme_analysis(o, log);
        }
        // Lists the result file and, when predicting, the fixed-effect and breeding-value files. A
        // new dense output must be added here to be covered by the overwrite check.
        std::vector<std::string> outputs = {bivar_results_path(o.out)};
        if (o.predict_two) {
            outputs.push_back(o.out + ".beta");
            for (const std::string& path : bivar_ebv_paths(o.out)) outputs.push_back(path);
        }
        refuse_overwriting_inputs(o, outputs);
        log_configuration(o, log);
        const BivarDenseREMLMethod method = dense_method_of(o);
        const std::string label = o.var_method_given ? dense_reml_method_name(o.var_method) : "cholesky";
        // Columns are passed from the options still counted from 0. The probe count is raised to
        // at least 5 here, so a hutch_score of 2 arrives as 5, matching the number the
        // configuration summary prints for pcg_slq.
        runBivarREML(log, o, o.kin_file, o.phefile, o.phe_pos1, o.phe_pos2, o.covar_pos1, o.covar_pos2, o.qcovar_pos1,
                     o.qcovar_pos2, o.max_iter_bivar, o.out, o.predict_two, o.reliability, method, label, o.lowrank_ratio, o.lowrank_maxrank,
                     std::max(5, o.hutch_score), o.precision);
        return 0;
    });
}

}  // namespace quennix
