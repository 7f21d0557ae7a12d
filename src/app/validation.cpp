#include "app/validation.h"

#include <cblas.h>
#include <omp.h>

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iostream>

#include "app/config_lines.h"
#include "app/help.h"

namespace quennix {

namespace {

// Prints a failing check's lines on standard error, each ended by a newline.
bool fail(std::initializer_list<const char*> lines) {
    for (const char* line : lines) std::cerr << line << std::endl;
    return false;
}

bool fail(const std::string& line) {
    std::cerr << line << std::endl;
    return false;
}

// A message that carries its own line end and is written exactly as it is.
bool fail_exact(const std::string& text) {
    std::cerr << text << std::flush;
    return false;
}

bool contains(const std::vector<int>& list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool opens(const std::string& path) {
    std::ifstream in(path);
    return in.is_open();
}

bool has_qc_filter(const RunOptions& o) {
    return !o.extract.empty() || !o.exclude.empty() || !o.keep.empty() || !o.remove.empty() || o.maf >= 0.0 ||
           o.hwe >= 0.0 || o.geno_rate >= 0.0 || o.indv_rate >= 0.0 || o.ld_prune.mode != LD_PRUNE_NONE;
}

// Rows 1 to 5: the QC mode stands alone and --kin-file names one matrix.
bool check_qc_and_kin_file(const RunOptions& o) {
    if (has_qc_filter(o) && !o.qc) {
        return fail({"❎ Error: genotype QC filter options require --QC, --prune, or --filter-bed.",
                     "   Example: Quennix --QC --bedfile data --maf 0.05 --out data_qc"});
    }
    if (o.qc && o.bedfile.empty()) return fail("❎ Error: --QC requires --bedfile <prefix>");
    if (o.qc && !o.out_given) return fail("❎ Error: --QC requires --out <prefix>");
    if (o.qc && (o.reml || o.kinship || o.two_traits || o.predict_single || o.predict_two || o.mme || o.hinv ||
                 o.ainv || !o.pedigree.empty())) {
        return fail(
            "❎ Error: --QC is a standalone genotype filtering module and cannot be combined with analysis modes");
    }
    if (o.kin_file.find(',') != std::string::npos) {
        std::cerr << "❎ Error: --kin-file accepts exactly one relationship matrix file or prefix." << std::endl
                  << "   Detected comma-separated input: " << o.kin_file << std::endl;
        return fail({"   Multiple dense relationship matrices are supported only with --multi-kins.",
                     "   Example: Quennix --reml --multi-kins K1,K2 --phefile pheno.txt --phe-pos 2"});
    }
    return true;
}

// Rows 7 to 14: --MME, --mme-reml-mode and HE regression.
bool check_mme_and_he(const RunOptions& o) {
    if (o.mme && !o.reml) {
        return fail({"❎ Error: --MME must be used with --reml", "   Correct usage examples:",
                     "     Quennix --reml --MME --kin-file Ainv_full ...",
                     "     Quennix --predict --reml --MME --kin-file Ainv_full ...",
                     "     Quennix --two-traits --reml --MME --kin-file Ainv_full ...",
                     "     Quennix --two-traits --predict --reml --MME --kin-file Ainv_full ..."});
    }
    const bool rr = o.rr_order > 0;
    if (o.mme_reml_mode != MME_REML_AUTO && !o.mme) return fail("❎ Error: --mme-reml-mode currently requires --MME");
    if (o.mme_reml_mode != MME_REML_AUTO && (o.two_traits || (o.repeatability && !rr))) {
        return fail(
            "❎ Error: --mme-reml-mode full|observed-only is currently implemented for single-trait MME REML only");
    }
    if (o.he && !o.reml) return fail("❎ Error: --he / --he-regression must be used with --reml");
    if (o.he && o.mme) {
        return fail(
            "❎ Error: --he / --he-regression currently supports dense --kin-file or --multi-kins only, not --MME "
            "sparse inverse mode");
    }
    if (o.he && o.two_traits) {
        return fail("❎ Error: --he / --he-regression is currently implemented for univariate dense models only");
    }
    if (o.h2_given && o.he) return fail("❎ Error: --he / --he-regression cannot be combined with --h2");
    if (o.maternal_genetic && o.he) {
        return fail(
            "❎ Error: --he / --he-regression is not supported for the correlated maternal-genetic model with sigma_am");
    }
    return true;
}

// Rows 15 to 28: repeatability, test-day and random regression.
bool check_repeatability_and_test_day(const RunOptions& o) {
    const bool rr = o.rr_order > 0;
    if (o.repeatability && !o.reml) return fail("❎ Error: --repeatability currently requires --reml");
    if (o.repeatability && o.two_traits) {
        return fail("❎ Error: --repeatability is currently implemented for single-trait analysis only");
    }
    if (o.repeatability && o.multi_kins_mode) {
        return fail(
            "❎ Error: --repeatability internally builds its own two-component model and cannot be combined with "
            "--multi-kins");
    }
    if (o.h2_given && o.repeatability) {
        return fail(
            "❎ Error: --repeatability cannot be combined with --h2 because the model requires multiple variance "
            "components");
    }
    if (o.test_day && o.htd_col < 0 && o.dim_col < 0) {
        return fail("❎ Error: --test-day requires at least one of --htd-col or --dim-col");
    }
    if (rr && !o.test_day) return fail("❎ Error: --rr-order currently requires --test-day");
    if (rr && o.dim_col < 0) return fail("❎ Error: random-regression test-day mode requires --dim-col");
    if (rr && o.he) return fail("❎ Error: --rr-order is not yet supported with --he / --he-regression");
    if (rr && o.h2_given) {
        return fail(
            "❎ Error: --rr-order cannot be combined with --h2 because the model requires multiple covariance "
            "components");
    }
    if (rr && o.multi_kins_mode) {
        return fail("❎ Error: --rr-order random-regression mode cannot be combined with --multi-kins");
    }
    if (rr && o.two_traits) return fail("❎ Error: --rr-order is currently implemented for single-trait analysis only");
    if (rr && (o.maternal_genetic || o.maternal_env)) {
        return fail("❎ Error: --rr-order random-regression test-day mode cannot be combined with maternal models");
    }
    if (!rr && !o.resid_class_breaks.empty()) {
        return fail("❎ Error: --resid-class-breaks currently requires --test-day --rr-order");
    }
    if (!rr && !o.test_day && (o.htd_col >= 0 || o.dim_col >= 0)) {
        return fail("❎ Error: --htd-col / --dim-col currently require --test-day");
    }
    return true;
}

// Rows 29 and 30: a step rule only for REML, and only one the model accepts.
bool check_step_method(const RunOptions& o) {
    if (!o.step_method_given) return true;
    if (o.h2_given || o.he || !o.reml) {
        return fail(
            "❎ Error: --step-method is only available for REML optimization and cannot be combined with --h2 or "
            "--he/--he-regression");
    }
    const StepMethodModel model = classify_step_method_model(o);
    return step_method_supported(o.step_method, model.model_default, model.accepted, model.label, std::cerr);
}

// Rows 31 to 44: the two maternal models.
bool check_maternal(const RunOptions& o) {
    if (o.maternal_env) {
        if (!o.reml) return fail("❎ Error: --maternal-env currently requires --reml");
        if (o.dam_col < 0) return fail("❎ Error: --maternal-env requires --dam-col <column>");
        if (o.two_traits) {
            return fail("❎ Error: --maternal-env is currently implemented for single-trait analysis only");
        }
        if (o.repeatability) return fail("❎ Error: --maternal-env cannot be combined with --repeatability");
        if (o.multi_kins_mode) {
            return fail(
                "❎ Error: --maternal-env internally builds its own two-component model and cannot be combined with "
                "--multi-kins");
        }
        if (o.h2_given) {
            return fail(
                "❎ Error: --maternal-env cannot be combined with --h2 because the model requires multiple variance "
                "components");
        }
    }
    if (o.maternal_genetic) {
        if (!o.reml) return fail("❎ Error: --maternal-genetic currently requires --reml");
        if (o.dam_col < 0) return fail("❎ Error: --maternal-genetic requires --dam-col <column>");
        if (o.two_traits) {
            return fail("❎ Error: --maternal-genetic is currently implemented for single-trait analysis only");
        }
        if (o.repeatability) return fail("❎ Error: --maternal-genetic cannot be combined with --repeatability");
        if (o.maternal_env) return fail("❎ Error: --maternal-genetic cannot be combined with --maternal-env");
        if (o.multi_kins_mode) {
            return fail(
                "❎ Error: --maternal-genetic internally builds its own two-component model and cannot be combined "
                "with --multi-kins");
        }
        if (o.h2_given) {
            return fail(
                "❎ Error: --maternal-genetic cannot be combined with --h2 because the model requires multiple "
                "variance components");
        }
        if (o.mme && o.mme_reml_mode == MME_REML_OBSERVED_ONLY) {
            return fail("❎ Error: --MME --maternal-genetic does not yet support --mme-reml-mode observed-only");
        }
    }
    return true;
}

// Rows 45 to 53: marker effects and reliabilities.
bool check_snp_effect_and_reliability(const RunOptions& o) {
    if (o.snp_effect) {
        if (!o.reml) return fail("❎ Error: --snp-effect must be used with --reml");
        if (o.repeatability) return fail("❎ Error: --snp-effect is not yet supported with --repeatability");
        if (o.maternal_env) return fail("❎ Error: --snp-effect is not yet supported with --maternal-env");
        if (o.maternal_genetic) return fail("❎ Error: --snp-effect is not yet supported with --maternal-genetic");
        if (o.bedfile.empty()) {
            return fail("❎ Error: --snp-effect requires --bedfile <prefix> so marker effects can be computed");
        }
        if (o.multi_kins_mode) {
            return fail("❎ Error: --snp-effect currently supports dense single-component REML/HE only, not --multi-kins");
        }
        if (o.mme) {
            return fail("❎ Error: --snp-effect currently supports dense --kin-file only, not --MME sparse inverse mode");
        }
        if (o.two_traits) return fail("❎ Error: --snp-effect is currently implemented for univariate models only");
    }
    if (o.reliability && !o.predict_single && !o.predict_two) {
        return fail("❎ Error: --reliability requires --predict because PEV/Reliability are written with EBV output");
    }
    return true;
}

// Rows 54 to 57: the test-day columns must not collide with the covariates.
bool check_test_day_columns(const RunOptions& o) {
    if (!o.test_day) return true;
    if (o.htd_col >= 0 && o.dim_col >= 0 && o.htd_col == o.dim_col) {
        return fail("❎ Error: --htd-col and --dim-col must refer to different phenotype columns");
    }
    if (o.htd_col >= 0 && contains(o.qcovar_pos, o.htd_col)) {
        return fail("❎ Error: --htd-col duplicates a column already listed in --qcovar-pos");
    }
    if (o.dim_col >= 0 && contains(o.covar_pos, o.dim_col)) {
        return fail("❎ Error: --dim-col duplicates a column already listed in --covar-pos");
    }
    if (o.rr_order > 0 && o.dim_col >= 0 && contains(o.qcovar_pos, o.dim_col)) {
        return fail(
            "❎ Error: --dim-col duplicates a column already listed in --qcovar-pos; random regression models DIM "
            "separately");
    }
    return true;
}

// Rows 59 and 60: the relationship-matrix mode needs an input and real threads.
bool check_kinship(const RunOptions& o) {
    if (!o.kinship) return true;
    if (o.bedfile.empty() && o.pedigree.empty()) {
        std::cerr << "❎  Error: Please provide --bedfile, or --pedigree.\n" << std::endl;
        kinshipHelp(std::cout);
        std::cout.flush();
        return false;
    }
    if (o.threads <= 0) return fail("❎ Error: Number of threads must be greater than 0.");
    return true;
}

// Rows 61 to 72: single-trait REML and prediction.
bool check_single_trait(RunOptions& o, Logger& log) {
    if (o.phefile.empty() || o.phe_pos < 0) {
        fail("❎ Error: Please provide --phefile, --kin-file and --phe-pos");
        o.reml ? remlHelp(std::cout) : predictHelp(std::cout);
        std::cout.flush();
        return false;
    }
    if (!o.reml && !o.h2_given) {
        return fail({"❎ Error: --predict must be used with --reml or --h2", "   Correct usage examples:",
                     "     Quennix --predict --reml --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out ebv",
                     "     Quennix --predict --reml --MME --kin-file A.inv.bin --phefile pheno.txt --phe-pos 2 --out ebv",
                     "     Quennix --predict --h2 0.35 --kin-file G.bin --phefile pheno.txt --phe-pos 2 --out ebv"});
    }
    if (o.h2_given && !o.predict_single) return fail("❎ Error: --h2 can only be used with --predict mode");
    if (o.h2_given && o.multi_kins_mode) return fail("❎ Error: --h2 is not supported for multi-component analysis");
    if (o.h2_given) log_given_heritability(o, log);
    if (o.max_iter <= 0) return fail("❎ Error: Number of max_iter must be greater than 0.");
    if (!o.multi_kins.empty()) {
        if (o.multi_kins.size() < 2) return fail_exact("❎ Error: Multi-component requires ≥2 kinship files\n");
        for (const auto& path : o.multi_kins) {
            if (!multi_kernel_file_found(path)) {
                return fail_exact("❎ Error: Cannot find kinship file: " + path + "\n" + "   Tried formats:\n" +
                                  "     - Binary: " + path + ".bin + " + path + ".id\n" + "     - Text:   " + path +
                                  "\n");
            }
        }
        if (!o.component_names.empty() && o.component_names.size() != o.multi_kins.size()) {
            return fail_exact("❎ Error: Number of names != number of files\n");
        }
        log_multi_kernel_lines(o, log);
        return true;
    }
    if (o.kin_file.empty()) return fail_exact("❎ Error: Please provide --kin-file\n");
    if (!o.h2_given && !o.mme) log_single_kernel_method_lines(o, log);
    return true;
}

// Rows 73 to 79: two traits.
bool check_two_traits(RunOptions& o, Logger& log) {
    if (o.phefile.empty() || o.phe_pos1 < 0 || o.phe_pos2 < 0 || o.kin_file.empty()) {
        fail("❎ Error: Please provide --phefile, --kin-file, --phe-pos1 and --phe-pos2");
        bivarHelp(std::cout);
        std::cout.flush();
        return false;
    }
    if (o.phe_pos1 == 0 || o.phe_pos2 == 0) {
        return fail({"❎ Error: --phe-pos1/--phe-pos2 cannot be 1 because column 1 is the sample ID column",
                     "   In Quennix phenotype files, phenotype positions are 1-based including the ID column.",
                     "   Example for phenotype.txt: --phe-pos1 4 --phe-pos2 5"});
    }
    if (o.predict_two && !o.reml) {
        return fail({"❎ Error: --predict must be used with --reml in --two-traits mode", "   Correct usage examples:",
                     "     Quennix --two-traits --predict --reml --kin-file Ainv_full ...",
                     "     Quennix --two-traits --predict --reml --MME --kin-file Ainv_full ..."});
    }
    log_two_trait_mode_line(o, log);
    if (o.phe_pos1 == o.phe_pos2) return fail("❎ Error: The two phenotype columns must be different");
    if (o.max_iter_bivar <= 0) return fail("❎ Error: Number of max_iter must be greater than 0.");
    share_two_trait_covariates(o, log);
    return true;
}

}  // namespace

bool multi_kernel_file_found(const std::string& path) {
    // The form is read from the file name itself; a directory called
    // "runs.bin" or "old.txt" says nothing about the file inside it.
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    if (path.find(".txt", name_start) != std::string::npos) return opens(path);
    const std::size_t bin = path.find(".bin", name_start);
    if (bin != std::string::npos) {
        const std::string base = path.substr(0, bin);
        return opens(base + ".bin") && opens(base + ".id");
    }
    if (opens(path + ".bin") && opens(path + ".id")) return true;
    return opens(path);
}

StepMethodModel classify_step_method_model(const RunOptions& o) {
    const bool rr = o.test_day && o.rr_order > 0;
    if (!o.mme && rr) return {"dense RR-TDM", STEP_DOGLEG, {STEP_DOGLEG, STEP_LINE_SEARCH}};
    if (o.mme && rr) return {"sparse MME RR-TDM", STEP_DOGLEG, {STEP_DOGLEG}};
    if (!o.mme && (o.maternal_env || o.repeatability || o.multi_kins_mode) && !o.maternal_genetic) {
        if (o.multi_var_method == "exact-ai") {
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
    if (o.var_method == 3 || o.var_method == 4) {
        return {"single-trait dense REML (eigen/lowrank)", STEP_DEFAULT, {STEP_LINE_SEARCH, STEP_DOGLEG}};
    }
    return {"single-trait dense REML (direct/cholesky/pcg_slq)", STEP_LINE_SEARCH, {STEP_LINE_SEARCH, STEP_DOGLEG}};
}

bool step_method_supported(StepMethod requested, StepMethod model_default, const std::vector<StepMethod>& accepted,
                           const std::string& label, std::ostream& err) {
    if (requested == STEP_DEFAULT && model_default == STEP_DEFAULT) return true;
    const StepMethod effective = requested == STEP_DEFAULT ? model_default : requested;
    if (std::find(accepted.begin(), accepted.end(), effective) != accepted.end()) return true;
    err << "❎ Error: --step-method " << step_method_display_name(requested) << " is not supported for " << label
        << std::endl;
    err << "   Supported values: default";
    for (StepMethod m : accepted) err << " | " << step_method_display_name(m);
    err << std::endl;
    return false;
}

void apply_thread_count(RunOptions& options) {
    if (options.threads < 1) options.threads = 1;
    omp_set_num_threads(options.threads);
    // The kernel products of the dense models run on OpenBLAS's own threads.
    openblas_set_num_threads(options.threads);
}

bool validate_options(RunOptions& o, Logger& log) {
    if (!check_qc_and_kin_file(o)) return false;
    if (o.multi_kins_mode) settle_multi_kernel_method(o, log);
    if (!check_mme_and_he(o)) return false;
    if (!check_repeatability_and_test_day(o)) return false;
    if (!check_step_method(o)) return false;
    if (!check_maternal(o)) return false;
    if (!check_snp_effect_and_reliability(o)) return false;
    if (!check_test_day_columns(o)) return false;
    settle_working_covariates(o);
    if (!check_kinship(o)) return false;
    if ((o.reml || o.predict_single) && !o.two_traits && !check_single_trait(o, log)) return false;
    apply_thread_count(o);
    if (o.two_traits && !check_two_traits(o, log)) return false;
    return true;
}

}  // namespace quennix
