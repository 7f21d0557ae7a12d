#pragma once
// The option state of one run: every setting of the command line with its
// default. The parser fills it in one pass; validation normalises a few derived
// settings; from dispatch on it is read-only.
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include "genotype/genotype_options.h"
#include "mme/mme_enums.h"
#include "numerics/probe_dist.h"
#include "reml_multi/multi_var_method.h"
#include "reml_single/reml_enums.h"

namespace quennix {

// Column positions are typed 1-based (column 1 is the ID) and stored 0-based;
// -1 means "not given".
struct RunOptions {
    // ---- mode options ----
    bool help = false;
    bool kinship = false;
    bool qc = false;  // --QC, --qc, --filter-bed, --prune
    bool reml = false;
    bool predict_single = false;  // --predict without --two-traits
    bool predict_two = false;     // --predict with --two-traits
    bool two_traits = false;
    double h2 = -1.0;
    bool h2_given = false;
    bool mme = false;
    std::vector<std::string> multi_kins;  // kinship file prefixes of --multi-kins
    bool multi_kins_mode = false;         // set once the list holds at least two files
    std::vector<std::string> component_names;
    bool he = false;
    bool repeatability = false;  // also set by --test-day
    bool test_day = false;
    bool maternal_env = false;
    bool maternal_genetic = false;
    bool snp_effect = false;
    bool reliability = false;

    // ---- file and run options ----
    std::string phefile;
    std::string kin_file;
    std::string out = "Results";
    bool out_given = false;
    int threads = 1;

    // ---- phenotype columns (0-based, -1 = not given) ----
    int phe_pos = -1;
    int phe_pos1 = -1;
    int phe_pos2 = -1;
    std::vector<int> covar_pos;
    std::vector<int> qcovar_pos;
    std::vector<int> covar_pos1;
    std::vector<int> covar_pos2;
    std::vector<int> qcovar_pos1;
    std::vector<int> qcovar_pos2;
    int htd_col = -1;
    int dim_col = -1;
    int dam_col = -1;
    int rr_order = 0;  // Legendre order of the random regression; 0 = off
    std::vector<double> resid_class_breaks;

    // Working covariate lists of the single-trait routes: copies of --covar-pos and
    // --qcovar-pos plus the test-day columns, settled by validation.
    std::vector<int> covar_work;
    std::vector<int> qcovar_work;

    // ---- REML and model options ----
    DenseRemlMethod var_method = DenseRemlMethod::PcgSlq;
    bool var_method_given = false;
    std::string var_method_typed;  // the --var-method value as written, for the notes that quote it
    MultiVarMethod multi_var_method = MultiVarMethod::ExactAi;
    bool multi_var_method_given = false;
    StepMethod step_method = STEP_DEFAULT;
    bool step_method_given = false;
    double step0 = 1.0;
    int max_iter = 30;         // dense engines
    int max_iter_bivar = 200;  // dense two-trait route
    int max_iter_mme = 50;     // sparse MME drivers
    ComputePrecision precision = PRECISION_FLOAT32;
    bool precision_given = false;
    double lowrank_ratio = 0.95;
    int lowrank_maxrank = 800;
    SLQProbeDist probe_dist = SLQ_PROBE_RADEMACHER;
    std::uint64_t probe_seed = 20260422;
    DenseReliabilityMethod dense_reliability_method = DENSE_REL_AUTO;
    int reliability_block_size = 256;
    int he_max_pairs = 100000;

    // ---- sparse MME and solver options ----
    bool mme_solver_auto = true;  // the sparse set-up picks the backend by size
    MMESolverBackend mme_backend = MME_BACKEND_LDLT;
    MMERemlMode mme_reml_mode = MME_REML_AUTO;
    int mme_pcg_maxit = 600;
    double mme_pcg_tol = 1e-6;
    int mme_pcg_probes = 12;
    int mme_pcg_lanczos = 20;
    TraceMode trace_mode = TRACE_HUTCH;
    bool trace_mode_given = false;
    bool normalize = false;
    int hutch_score = 48;
    bool hutch_score_given = false;

    // ---- genotype, QC and kinship options ----
    std::string bedfile;
    bool bedfile_given = false;
    std::string pedigree;
    bool pedigree_given = false;
    std::string extract;  // SNPs to keep
    std::string exclude;  // SNPs to remove
    std::string keep;     // samples to keep
    std::string remove;   // samples to remove
    double maf = -1.0;    // each QC threshold filters only when >= 0
    double hwe = -1.0;
    double geno_rate = -1.0;
    double indv_rate = -1.0;
    QCLdPruneSpec ld_prune{};  // all zero: no pruning
    int kin_method = 0;
    double kin_lambda = 1.0;
    double kin_tau = 1.0;
    double kin_omega = 1.0;
    bool dom = false;
    int dom_method = 1;
    bool epi_aa = false;
    bool epi_ad = false;
    bool epi_dd = false;
    int block_size = 0;  // 0 or less: the kernel builder chooses
    BlasAccumMode blas_accum = BLAS_ACCUM_AUTO;
    bool kin_bin = false;
    bool also_text = false;
    bool ainv = false;
    bool hinv = false;
};

// A command-line error found while parsing: what() is the complete message as
// printed on standard error (without the final newline).
class OptionError : public std::runtime_error {
public:
    explicit OptionError(const std::string& message) : std::runtime_error(message) {}
};

// One pass over the arguments after the program name. Warnings go to `warn` and
// do not stop the pass; the first error throws OptionError.
RunOptions parse_command_line(const std::vector<std::string>& args, std::ostream& warn);

// The dense method's name in the log: the chosen method's name, or "PCG_SLQ"
// for the default one.
std::string var_method_label(const RunOptions& options);

// Names a dense reliability method: true and `method` set, or false and unchanged.
bool parse_dense_reliability_method(std::string text, DenseReliabilityMethod& method);

}  // namespace quennix
