/*
 * Decides whether the parsed options form a run that can go ahead, and throws on the first
 * conflict. validate_options hands one shared RunOptions to the check functions in a fixed order,
 * so a check can rely on what earlier ones refused, and the order decides which message a command
 * line with several conflicts gets. Settle and log steps sit between the checks, so lines may
 * already be in the log when a later check throws. The step-rule check classifies the model first
 * and then looks the requested rule up in that model's list.
 */
#include "app/validation.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <sstream>

#include "app/config_lines.h"
#include "core/errors.h"
#include "core/input_file.h"
#include "app/help.h"

namespace quennix {

namespace {

// A failing check: its lines, each ended by a newline, become the run's error.
[[noreturn]] void fail(std::initializer_list<std::string> lines, HelpText help = nullptr) {
    // Callers list lines without line ends; one that already ends in a newline leaves an empty
    // line after it.
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // The help function travels inside the error and is not called here; with nullptr, print_help
    // writes nothing.
    throw UsageError(text, help);
}

// The braces select the list overload, which adds the line end; without them this function would
// call itself for ever.
[[noreturn]] void fail(const std::string& line, HelpText help = nullptr) { fail({line}, help); }

// A message that carries its own line end and is shown exactly as it is.
[[noreturn]] void fail_exact(const std::string& text) { throw UsageError(text); }

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Tests by opening for reading, so a file that exists but cannot be read counts as not found. The
// stream closes on return.
bool opens(const std::string& path) {
    refuse_special_file(path);  // opening a FIFO would wait for a writer for ever
    std::ifstream in(path);
    return in.is_open();
}

// A threshold counts as given from 0 upwards and as absent when negative, so a minor allele
// frequency limit of exactly 0 still makes this true.
bool has_qc_filter(const RunOptions& o) {
    return !o.extract.empty() || !o.exclude.empty() || !o.keep.empty() || !o.remove.empty() || o.maf >= 0.0 ||
           o.hwe >= 0.0 || o.geno_rate >= 0.0 || o.indv_rate >= 0.0 || o.ld_prune.mode != LD_PRUNE_NONE;
}

// The QC mode stands alone and --kin-file names one matrix.
void check_qc_and_kin_file(const RunOptions& o) {
    if (has_qc_filter(o) && !o.qc) {
        fail({"❎ Error: genotype QC filter options require --QC, --prune, or --filter-bed.",
                     "   Example: Quennix --QC --bedfile data --maf 0.05 --out data_qc"});
    }
    if (o.qc && o.bedfile.empty()) fail("❎ Error: --QC requires --bedfile <prefix>");
    if (o.qc && !o.out_given) fail("❎ Error: --QC requires --out <prefix>");
    if (o.qc && (o.reml || o.kinship || o.two_traits || o.predict_single || o.predict_two || o.mme || o.hinv ||
                 o.ainv || !o.pedigree.empty())) {
        fail(
            "❎ Error: --QC is a standalone genotype filtering module and cannot be combined with analysis modes");
    }
    // The test looks for the comma alone and does not touch the disk, so a single file with a
    // comma in its name is refused too.
    if (o.kin_file.find(',') != std::string::npos) {
        fail({"❎ Error: --kin-file accepts exactly one relationship matrix file or prefix.",
              "   Detected comma-separated input: " + o.kin_file,
              "   Multiple dense relationship matrices are supported only with --multi-kins.",
              "   Example: Quennix --reml --multi-kins K1,K2 --phefile pheno.txt --phe-pos 2"});
    }
}

// --MME, --mme-reml-mode and HE regression.
void check_mme_and_he(const RunOptions& o) {
    // From here on in this function, --MME implies --reml, so the later tests need not ask for it
    // again.
    if (o.mme && !o.reml) {
        fail({"❎ Error: --MME must be used with --reml", "   Correct usage examples:",
                     "     Quennix --reml --MME --kin-file Ainv_full ...",
                     "     Quennix --predict --reml --MME --kin-file Ainv_full ...",
                     "     Quennix --two-traits --reml --MME --kin-file Ainv_full ...",
                     "     Quennix --two-traits --predict --reml --MME --kin-file Ainv_full ..."});
    }
    const bool rr = o.rr_order > 0;
    if (o.mme_reml_mode != MME_REML_AUTO && !o.mme) fail("❎ Error: --mme-reml-mode currently requires --MME");
    // Repeatability blocks the mode only without random regression: with rr_order 2 the inner test
    // is true && false, and the run passes this check.
    if (o.mme_reml_mode != MME_REML_AUTO && (o.two_traits || (o.repeatability && !rr))) {
        fail(
            "❎ Error: --mme-reml-mode full|observed-only is currently implemented for single-trait MME REML only");
    }
    if (o.he && !o.reml) fail("❎ Error: --he / --he-regression must be used with --reml");
    if (o.he && o.mme) {
        fail(
            "❎ Error: --he / --he-regression currently supports dense --kin-file or --multi-kins only, not --MME "
            "sparse inverse mode");
    }
    if (o.he && o.two_traits) {
        fail("❎ Error: --he / --he-regression is currently implemented for univariate dense models only");
    }
    // --he already implies --reml at this point, and check_single_trait refuses --h2 with --reml
    // as well; testing here gives the user the message that names --he.
    if (o.h2_given && o.he) fail("❎ Error: --he / --he-regression cannot be combined with --h2");
    if (o.maternal_genetic && o.he) {
        fail(
            "❎ Error: --he / --he-regression is not supported for the correlated maternal-genetic model with sigma_am");
    }
}

// Repeatability, test-day and random regression.
void check_repeatability_and_test_day(const RunOptions& o) {
    // An order of 0 or below means no random regression, so the rr tests below are skipped for it.
    const bool rr = o.rr_order > 0;
    if (o.repeatability && !o.reml) fail("❎ Error: --repeatability currently requires --reml");
    if (o.repeatability && o.two_traits) {
        fail("❎ Error: --repeatability is currently implemented for single-trait analysis only");
    }
    if (o.repeatability && o.multi_kins_mode) {
        fail(
            "❎ Error: --repeatability internally builds its own two-component model and cannot be combined with "
            "--multi-kins");
    }
    if (o.h2_given && o.repeatability) {
        fail(
            "❎ Error: --repeatability cannot be combined with --h2 because the model requires multiple variance "
            "components");
    }
    // Negative column positions mean the option was not given. One of the two columns is enough
    // for a plain test-day run.
    if (o.test_day && o.htd_col < 0 && o.dim_col < 0) {
        fail("❎ Error: --test-day requires at least one of --htd-col or --dim-col");
    }
    if (rr && !o.test_day) fail("❎ Error: --rr-order currently requires --test-day");
    // Stricter than the test-day rule above: a run with just --htd-col passes that one but stops
    // here once an order is set.
    if (rr && o.dim_col < 0) fail("❎ Error: random-regression test-day mode requires --dim-col");
    if (rr && o.he) fail("❎ Error: --rr-order is not yet supported with --he / --he-regression");
    if (rr && o.h2_given) {
        fail(
            "❎ Error: --rr-order cannot be combined with --h2 because the model requires multiple covariance "
            "components");
    }
    if (rr && o.multi_kins_mode) {
        fail("❎ Error: --rr-order random-regression mode cannot be combined with --multi-kins");
    }
    if (rr && o.two_traits) fail("❎ Error: --rr-order is currently implemented for single-trait analysis only");
    if (rr && (o.maternal_genetic || o.maternal_env)) {
        fail("❎ Error: --rr-order random-regression test-day mode cannot be combined with maternal models");
    }
    if (!rr && !o.resid_class_breaks.empty()) {
        fail("❎ Error: --resid-class-breaks currently requires --test-day --rr-order");
    }
    if (!rr && !o.test_day && (o.htd_col >= 0 || o.dim_col >= 0)) {
        fail("❎ Error: --htd-col / --dim-col currently require --test-day");
    }
}

// A step rule only for REML, and only one the model accepts.
void check_step_method(const RunOptions& o) {
    // Without an explicit --step-method nothing is compared, so the defaults cannot raise an error
    // here.
    if (!o.step_method_given) return;
    // Refused before classification, because the model table describes REML fits and would
    // otherwise return a label for a run that has no REML optimization.
    if (o.h2_given || o.he || !o.reml) {
        fail(
            "❎ Error: --step-method is only available for REML optimization and cannot be combined with --h2 or "
            "--he/--he-regression");
    }
    const StepMethodModel model = classify_step_method_model(o);
    // Collects the two-line error in memory so it can travel in the exception. Its lines already
    // end in newlines, hence fail_exact, which adds none.
    std::ostringstream message;
    if (!step_method_supported(o.step_method, model.model_default, model.accepted, model.label, message))
        fail_exact(message.str());
}

// The two maternal models.
void check_maternal(const RunOptions& o) {
    if (o.maternal_env) {
        if (!o.reml) fail("❎ Error: --maternal-env currently requires --reml");
        if (o.dam_col < 0) fail("❎ Error: --maternal-env requires --dam-col <column>");
        if (o.two_traits) {
            fail("❎ Error: --maternal-env is currently implemented for single-trait analysis only");
        }
        if (o.repeatability) fail("❎ Error: --maternal-env cannot be combined with --repeatability");
        if (o.multi_kins_mode) {
            fail(
                "❎ Error: --maternal-env internally builds its own two-component model and cannot be combined with "
                "--multi-kins");
        }
        if (o.h2_given) {
            fail(
                "❎ Error: --maternal-env cannot be combined with --h2 because the model requires multiple variance "
                "components");
        }
    }
    // The exclusion of the two maternal models is tested in this block alone. With both options
    // set, the block above runs first, so a missing --dam-col is reported under --maternal-env.
    if (o.maternal_genetic) {
        if (!o.reml) fail("❎ Error: --maternal-genetic currently requires --reml");
        if (o.dam_col < 0) fail("❎ Error: --maternal-genetic requires --dam-col <column>");
        if (o.two_traits) {
            fail("❎ Error: --maternal-genetic is currently implemented for single-trait analysis only");
        }
        if (o.repeatability) fail("❎ Error: --maternal-genetic cannot be combined with --repeatability");
        if (o.maternal_env) fail("❎ Error: --maternal-genetic cannot be combined with --maternal-env");
        if (o.multi_kins_mode) {
            fail(
                "❎ Error: --maternal-genetic internally builds its own two-component model and cannot be combined "
                "with --multi-kins");
        }
        if (o.h2_given) {
            fail(
                "❎ Error: --maternal-genetic cannot be combined with --h2 because the model requires multiple "
                "variance components");
        }
        // Sparse maternal-genetic runs are otherwise accepted; the observed-only mode is the one
        // value refused here.
        if (o.mme && o.mme_reml_mode == MME_REML_OBSERVED_ONLY) {
            fail("❎ Error: --MME --maternal-genetic does not yet support --mme-reml-mode observed-only");
        }
    }
}

// Marker effects and reliabilities.
void check_snp_effect_and_reliability(const RunOptions& o) {
    // These tests run even though refuse_marker_effects later stops a run that passes them, so a
    // wrong combination gets its specific message first.
    if (o.snp_effect) {
        if (!o.reml) fail("❎ Error: --snp-effect must be used with --reml");
        if (o.repeatability) fail("❎ Error: --snp-effect is not yet supported with --repeatability");
        if (o.maternal_env) fail("❎ Error: --snp-effect is not yet supported with --maternal-env");
        if (o.maternal_genetic) fail("❎ Error: --snp-effect is not yet supported with --maternal-genetic");
        if (o.bedfile.empty()) {
            fail("❎ Error: --snp-effect requires --bedfile <prefix> so marker effects can be computed");
        }
        if (o.multi_kins_mode) {
            fail("❎ Error: --snp-effect currently supports dense single-component REML/HE only, not --multi-kins");
        }
        if (o.mme) {
            fail("❎ Error: --snp-effect currently supports dense --kin-file only, not --MME sparse inverse mode");
        }
        if (o.two_traits) fail("❎ Error: --snp-effect is currently implemented for univariate models only");
    }
    // Either prediction flag will do, so the option works for single-trait and two-trait
    // prediction alike.
    if (o.reliability && !o.predict_single && !o.predict_two) {
        fail("❎ Error: --reliability requires --predict because PEV/Reliability are written with EBV output");
    }
}

// Marker effects are not computed by this build. The combinations above keep
// their own messages; one that passes them all is refused here, last, so the
// run stops before any fit rather than after its result file.
void refuse_marker_effects(const RunOptions& o) {
    if (!o.snp_effect) return;
    // ModeError carries its own prefix, which error_message_of puts in front of the message, and
    // the status given here becomes the exit status.
    throw ModeError("❎ Error during SNP effect estimation: ",
                    "SNP effect output from PLINK BED is not supported on Windows in this build", EXIT_STATUS_INPUT);
}

// The test-day columns must not collide with the covariates.
void check_test_day_columns(const RunOptions& o) {
    if (!o.test_day) return;
    // Both positions must be given before they are compared; otherwise two absent columns holding
    // the same negative value would look like a collision.
    if (o.htd_col >= 0 && o.dim_col >= 0 && o.htd_col == o.dim_col) {
        fail("❎ Error: --htd-col and --dim-col must refer to different phenotype columns");
    }
    if (o.htd_col >= 0 && contains(o.qcovar_pos, o.htd_col)) {
        fail("❎ Error: --htd-col duplicates a column already listed in --qcovar-pos");
    }
    if (o.dim_col >= 0 && contains(o.covar_pos, o.dim_col)) {
        fail("❎ Error: --dim-col duplicates a column already listed in --covar-pos");
    }
    // This collision matters for random regression alone: with --rr-order 0 or unset, a
    // days-in-milk column may also stand in --qcovar-pos.
    if (o.rr_order > 0 && o.dim_col >= 0 && contains(o.qcovar_pos, o.dim_col)) {
        fail(
            "❎ Error: --dim-col duplicates a column already listed in --qcovar-pos; random regression models DIM "
            "separately");
    }
}

// The relationship-matrix mode builds matrices for a later run; it fits nothing.
void check_kinship_stands_alone(const RunOptions& o) {
    if (o.kinship && (o.reml || o.predict_single || o.predict_two || o.two_traits)) {
        fail({"❎ Error: --kinship builds relationship matrices and cannot be combined with --reml, --predict or "
              "--two-traits",
              "   Build the matrix first, then pass it to the analysis with --kin-file"});
    }
}

// The relationship-matrix mode needs an input.
void check_kinship(const RunOptions& o) {
    if (!o.kinship) return;
    // One input is enough. The message ends in a newline and fail adds another, which leaves an
    // empty line before the help text.
    if (o.bedfile.empty() && o.pedigree.empty()) fail({"❎  Error: Please provide --bedfile, or --pedigree.\n"}, kinshipHelp);
}

// Every mode that builds or fits runs on real threads; QC alone takes any
// count below one as one.
void check_thread_count(const RunOptions& o) {
    const bool builds_or_fits = o.kinship || o.reml || o.predict_single || o.predict_two || o.two_traits;
    // Refuses 0 or a negative count here, before apply_thread_count would silently raise it to 1.
    if (!o.qc && builds_or_fits && o.threads <= 0) fail("❎ Error: Number of threads must be greater than 0.");
}

// HE regression fits an intercept and one slope per relationship matrix: fewer
// pairs than that leave the regression without a solution.
void check_he_pairs(const RunOptions& o) {
    if (!o.he) return;
    // With three matrices this is 1 + 3 = 4, so a limit of 3 pairs is refused and 4 is accepted; a
    // single matrix needs 2.
    const int parameters = 1 + (o.multi_kins_mode ? static_cast<int>(o.multi_kins.size()) : 1);
    if (o.he_max_pairs < parameters) {
        fail("❎ Error: --he-max-pairs must be at least " + std::to_string(parameters) +
             ", the number of HE regression parameters (got " + std::to_string(o.he_max_pairs) + ")");
    }
}

// Options the chosen analysis would not read: said in the log, by name.
void warn_unused_options(const RunOptions& o, Logger& log) {
    // Dense repeatability and maternal-environment fits use the multi-component methods without
    // --multi-kins, so the option must not be reported as ignored for them. Random regression is
    // left out because classify_step_method_model treats it as a model of its own.
    const bool dense_repeatability =
        (o.repeatability || (o.maternal_env && !o.maternal_genetic)) && !o.mme && !(o.test_day && o.rr_order > 0);
    if (o.multi_var_method_given && !o.multi_kins_mode && !dense_repeatability)
        log << "⚠️  --multi-var-method is ignored without --multi-kins.\n";
    const bool reads_pedigree = o.kinship || o.qc || (o.mme && !o.two_traits);
    // Limits the pedigree warning to runs that fit or predict. It is logged before most checks, so
    // a run refused later may still show it.
    const bool analysis = o.reml || o.predict_single || o.predict_two || o.two_traits;
    if (o.pedigree_given && analysis && !reads_pedigree)
        log << "⚠️  --pedigree is ignored: only --kinship and single-trait --MME runs read a pedigree.\n";
}

// Single-trait REML and prediction.
void check_single_trait(RunOptions& o, Logger& log) {
    // Shared by REML and prediction, so the help text follows --reml; with both options set, the
    // REML help is shown.
    if (o.phefile.empty() || o.phe_pos < 0)
        fail("❎ Error: Please provide --phefile, --kin-file and --phe-pos", o.reml ? remlHelp : predictHelp);
    if (!o.reml && !o.h2_given) {
        fail({"❎ Error: --predict must be used with --reml or --h2", "   Correct usage examples:",
                     "     Quennix --predict --reml --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out ebv",
                     "     Quennix --predict --reml --MME --kin-file A.inv.bin --phefile pheno.txt --phe-pos 2 --out ebv",
                     "     Quennix --predict --h2 0.35 --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out ebv"});
    }
    // The caller enters this function for --reml or --predict, so --h2 without --predict here
    // means that --reml was given.
    if (o.h2_given && !o.predict_single) fail("❎ Error: --h2 can only be used with --predict mode");
    if (o.h2_given && o.multi_kins_mode) fail("❎ Error: --h2 is not supported for multi-component analysis");
    // Together with the test above that asks for --reml or --h2, this leaves exactly one source
    // for the variance components.
    if (o.h2_given && o.reml) {
        fail({"❎ Error: --h2 cannot be combined with --reml",
              "   --predict --h2 predicts with the given heritability; --predict --reml estimates it. Give one of "
              "them."});
    }
    if (o.h2_given) log_given_heritability(o, log);
    if (o.max_iter <= 0) fail("❎ Error: Number of max_iter must be greater than 0.");
    if (!o.multi_kins.empty()) {
        // Decided by the list and not by the mode flag. One entry is refused, two or more go on to
        // the file tests.
        if (o.multi_kins.size() < 2) fail_exact("❎ Error: Multi-component requires ≥2 kinship files\n");
        if (!o.kin_file.empty()) {
            fail({"❎ Error: --kin-file cannot be combined with --multi-kins",
                  "   List every relationship matrix in --multi-kins."});
        }
        for (const auto& path : o.multi_kins) {
            if (!multi_kernel_file_found(path)) {
                fail_exact("❎ Error: Cannot find kinship file: " + path + "\n" + "   Tried formats:\n" +
                                  "     - Binary: " + path + ".bin + " + path + ".id\n" + "     - Text:   " + path +
                                  "\n");
            }
        }
        // Names are optional, but if given there must be one per matrix: three names for two files
        // stop the run.
        if (!o.component_names.empty() && o.component_names.size() != o.multi_kins.size()) {
            fail_exact("❎ Error: Number of names != number of files\n");
        }
        // Logged after the file and name tests, so these lines describe a list that passed them.
        // The return then skips the --kin-file requirement, which a multi-matrix run cannot meet.
        log_multi_kernel_lines(o, log);
        return;
    }
    if (o.kin_file.empty()) fail_exact("❎ Error: Please provide --kin-file\n");
    // Neither a given heritability nor the sparse solver gets these lines; they belong to a dense
    // single-matrix REML fit.
    if (!o.h2_given && !o.mme) log_single_kernel_method_lines(o, log);
}

// Two traits.
void check_two_traits(RunOptions& o, Logger& log) {
    if (o.phefile.empty() || o.phe_pos1 < 0 || o.phe_pos2 < 0 || o.kin_file.empty())
        fail("❎ Error: Please provide --phefile, --kin-file, --phe-pos1 and --phe-pos2", bivarHelp);
    // Stored positions count from 0, so 0 stands for column 1 of the file, the sample ID. Negative
    // values, meaning not given, were caught above.
    if (o.phe_pos1 == 0 || o.phe_pos2 == 0) {
        fail({"❎ Error: --phe-pos1/--phe-pos2 cannot be 1 because column 1 is the sample ID column",
                     "   In Quennix phenotype files, phenotype positions are 1-based including the ID column.",
                     "   Example for phenotype.txt: --phe-pos1 4 --phe-pos2 5"});
    }
    if (o.predict_two && !o.reml) {
        fail({"❎ Error: --predict must be used with --reml in --two-traits mode", "   Correct usage examples:",
                     "     Quennix --two-traits --predict --reml --kin-file Ainv_full ...",
                     "     Quennix --two-traits --predict --reml --MME --kin-file Ainv_full ..."});
    }
    // Written before the two tests below, so the log can hold this line even when they refuse the
    // run.
    log_two_trait_mode_line(o, log);
    if (o.phe_pos1 == o.phe_pos2) fail("❎ Error: The two phenotype columns must be different");
    if (o.max_iter_bivar <= 0) fail("❎ Error: Number of max_iter must be greater than 0.");
    // Stays last so the shared covariates are settled just for a run that passed the two-trait
    // checks.
    share_two_trait_covariates(o, log);
}

}  // namespace

bool multi_kernel_file_found(const std::string& path) {
    // The form is read from the file name itself; a directory called
    // "runs.bin" or "old.txt" says nothing about the file inside it.
    const std::size_t slash = path.find_last_of("/\\");
    // For "runs.bin/G" the name starts at index 9, after the slash, so the .bin in the directory
    // is not seen and G is tried as a prefix.
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    // The text test comes before the binary one and matches .txt anywhere in the name, so
    // "G.txt.bin" is opened as a text table.
    if (path.find(".txt", name_start) != std::string::npos) return opens(path);
    const std::size_t bin = path.find(".bin", name_start);
    if (bin != std::string::npos) {
        // Cuts at the first .bin, so "G.bin" and "G.bin.id" both give base "G". Both halves of the
        // pair must open; there is no fallback to text here.
        const std::string base = path.substr(0, bin);
        return opens(base + ".bin") && opens(base + ".id");
    }
    if (opens(path + ".bin") && opens(path + ".id")) return true;
    // Last resort: a text table whose name has no known ending.
    return opens(path);
}

// Tests run from the most specific model to the most general, and the first match wins. Moving a
// branch can change both the accepted rules and the meaning of "default".
StepMethodModel classify_step_method_model(const RunOptions& o) {
    const bool rr = o.test_day && o.rr_order > 0;
    // Random regression comes first because it may be combined with --repeatability, which would
    // otherwise match a multi-component branch below.
    if (!o.mme && rr) return {"dense RR-TDM", STEP_DOGLEG, {STEP_DOGLEG, STEP_LINE_SEARCH}};
    if (o.mme && rr) return {"sparse MME RR-TDM", STEP_DOGLEG, {STEP_DOGLEG}};
    if (!o.mme && (o.maternal_env || o.repeatability || o.multi_kins_mode) && !o.maternal_genetic) {
        // Exact AI is the one dense multi-component method whose list includes STEP_GCTA_AI.
        if (o.multi_var_method == MultiVarMethod::ExactAi) {
            return {"dense multi-component exact AI / repeatability / maternal-env REML", STEP_DOGLEG,
                    {STEP_DOGLEG, STEP_LINE_SEARCH, STEP_GCTA_AI}};
        }
        return {"dense multi-component PCG-SLQ/low-rank REML", STEP_DOGLEG, {STEP_DOGLEG, STEP_LINE_SEARCH}};
    }
    if (!o.mme && o.maternal_genetic) return {"dense maternal-genetic REML", STEP_DOGLEG, {STEP_DOGLEG}};
    if (o.mme && (o.maternal_genetic || o.maternal_env || o.repeatability)) {
        return {"sparse MME repeatability / maternal REML", STEP_DOGLEG, {STEP_DOGLEG}};
    }
    if (!o.mme && o.two_traits) return {"dense bivariate REML", STEP_MULTI_TRY, {STEP_MULTI_TRY}};
    if (o.mme && o.two_traits) return {"sparse bivariate MME REML", STEP_AI_HALVING, {STEP_AI_HALVING, STEP_DOGLEG}};
    if (o.mme) return {"single-trait MME REML", STEP_LINE_SEARCH, {STEP_LINE_SEARCH, STEP_DOGLEG}};
    // STEP_DEFAULT as the model's own default leaves the choice to the solver; an explicit request
    // must still be line search or dogleg.
    if (o.var_method == DenseRemlMethod::Eigen || o.var_method == DenseRemlMethod::LowRank) {
        return {"single-trait dense REML (eigen/lowrank)", STEP_DEFAULT, {STEP_LINE_SEARCH, STEP_DOGLEG}};
    }
    return {"single-trait dense REML (direct/cholesky/pcg_slq)", STEP_LINE_SEARCH, {STEP_LINE_SEARCH, STEP_DOGLEG}};
}

bool step_method_supported(StepMethod requested, StepMethod model_default, const std::vector<StepMethod>& accepted,
                           const std::string& label, std::ostream& err) {
    // STEP_DEFAULT is not in the accepted list of such a model, so without this line a plain
    // default would be refused.
    if (requested == STEP_DEFAULT && model_default == STEP_DEFAULT) return true;
    // Example: a default request for the dense bivariate model becomes STEP_MULTI_TRY, which is in
    // its list, so it is accepted.
    const StepMethod effective = requested == STEP_DEFAULT ? model_default : requested;
    if (std::find(accepted.begin(), accepted.end(), effective) != accepted.end()) return true;
    // Names the rule as the user asked for it, not the one it was resolved to.
    err << "❎ Error: --step-method " << step_method_display_name(requested) << " is not supported for " << label
        << std::endl;
    err << "   Supported values: default";
    for (StepMethod m : accepted) err << " | " << step_method_display_name(m);
    err << std::endl;
    return false;
}

void apply_thread_count(RunOptions& options) {
    // Raised before either library is told, so OpenMP and OpenBLAS receive the same positive
    // count.
    if (options.threads < 1) options.threads = 1;
    omp_set_num_threads(options.threads);
    // OpenBLAS runs on these same OpenMP threads (one inside a parallel region);
    // the tiled routines hold it at one thread while they run.
    openblas_set_num_threads(options.threads);
}

void validate_options(RunOptions& o, Logger& log) {
    check_qc_and_kin_file(o);
    check_kinship_stands_alone(o);
    // Comes before check_step_method, where classify_step_method_model reads multi_var_method to
    // choose the accepted step rules.
    if (o.multi_kins_mode) settle_multi_kernel_method(o, log);
    warn_unused_options(o, log);
    check_mme_and_he(o);
    check_repeatability_and_test_day(o);
    check_step_method(o);
    check_maternal(o);
    check_snp_effect_and_reliability(o);
    // Compares the columns with the covariate lists before settle_working_covariates is handed the
    // options.
    check_test_day_columns(o);
    settle_working_covariates(o);
    check_kinship(o);
    check_thread_count(o);
    check_he_pairs(o);
    // Two-trait runs take the next branch alone, even if a single-trait flag is set. QC and
    // kinship runs reach neither, since earlier checks refuse them together with a fit.
    if ((o.reml || o.predict_single) && !o.two_traits) check_single_trait(o, log);
    if (o.two_traits) check_two_traits(o, log);
    refuse_marker_effects(o);
}

}  // namespace quennix
