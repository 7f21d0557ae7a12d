// The parser, one table per option family: accepted spellings land in their
// setting, everything else fails with the option's own message.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "app/options.h"

namespace quennix {

namespace {

using Args = std::vector<std::string>;

// One row of an accept table. args is the command line without a program name: an empty list
// parses as "nothing given", and the first element is already read as an option. run_accepts
// parses it and passes the result to check.
struct Accepts {
    Args args;
    // std::function lets rows with different lambdas, including one that captures, share a vector.
    // The options reach check as a temporary, so a check must not keep the reference after it
    // returns. The checks use EXPECT macros, so one wrong field does not hide the others in the
    // same row.
    std::function<void(const RunOptions&)> check;
};

// One row of a reject table: a command line and the text its OptionError must carry. run_rejects
// compares for equality, so a change to punctuation, spacing, the leading symbol or an inner line
// break in the parser needs the same change here.
struct Rejects {
    Args args;
    std::string message;  // the complete text on standard error, without the final newline
};

// Makes the trace label for a row. The brackets keep argument borders visible where plain joining
// would lose them: {"--threads", " 2"} becomes "[--threads][ 2]", and a single empty argument
// becomes "[]", while an empty list gives an empty string.
std::string joined(const Args& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

// Parses each row from scratch, so no setting carries over from one row to the next. A failed
// check or a standard exception is recorded against its row and the loop goes on, which lets one
// run report several broken rows.
void run_accepts(const std::vector<Accepts>& cases) {
    for (const auto& c : cases) {
        // The trace lasts until the end of this iteration, so it also covers failures raised
        // inside the row's lambda. Those would otherwise show just a source line, with no hint of
        // which command line was parsed.
        SCOPED_TRACE(joined(c.args));
        // The parser needs a stream for its warnings. What lands in it is not looked at here, so
        // an accept row still passes if its options produce a warning; the separate warning test
        // compares that text.
        std::ostringstream warn;
        try {
            // The check runs inside the try block as well, so a standard exception thrown by the
            // check itself would also be reported as "rejected".
            c.check(parse_command_line(c.args, warn));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "rejected: " << e.what();
        }
    }
}

// Passes a row only if parsing throws OptionError with the expected text. An exception of an
// unrelated type, such as a bare std::invalid_argument from std::stoi, is not caught here: it
// leaves the helper, fails the test and skips the remaining rows. The parser therefore has to turn
// conversion errors into OptionError.
void run_rejects(const std::vector<Rejects>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::ostringstream warn;
        try {
            parse_command_line(c.args, warn);
            // Reached only when the parse returned normally. Without this line a wrongly accepted
            // command line would pass unnoticed, since the comparison sits in the catch block.
            ADD_FAILURE() << "accepted";
        } catch (const OptionError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// Pins the settings produced by an empty command line. Several defaults lie outside what the
// matching option accepts, which keeps "not given" distinct from any value a user can type.
TEST(OptionParser, Defaults) {
    std::ostringstream warn;
    const RunOptions o = parse_command_line({}, warn);
    EXPECT_EQ(o.out, "Results");
    EXPECT_FALSE(o.out_given);
    EXPECT_EQ(o.threads, 1);
    // Columns are typed from 1 and stored from 0, so -1 cannot result from a valid --phe-pos; the
    // smallest accepted input, 1, is stored as 0.
    EXPECT_EQ(o.phe_pos, -1);
    // Zero is outside the 1 to 3 that --rr-order accepts, so it can only mean that no order was
    // given.
    EXPECT_EQ(o.rr_order, 0);
    EXPECT_EQ(o.var_method, DenseRemlMethod::PcgSlq);
    // The label for the untouched default is upper case. Typing the method gives the lower-case
    // "pcg_slq" instead, as the REML table shows, so the label depends on more than the enum
    // value.
    EXPECT_EQ(var_method_label(o), "PCG_SLQ");
    EXPECT_EQ(o.multi_var_method, MultiVarMethod::ExactAi);
    // The three iteration limits differ until --max-iter is typed; that one option then overwrites
    // all three with the same number.
    EXPECT_EQ(o.max_iter, 30);
    EXPECT_EQ(o.max_iter_bivar, 200);
    EXPECT_EQ(o.max_iter_mme, 50);
    EXPECT_EQ(o.precision, PRECISION_FLOAT32);
    EXPECT_EQ(o.probe_seed, 20260422u);
    EXPECT_EQ(o.mme_pcg_maxit, 600);
    EXPECT_EQ(o.hutch_score, 48);
    EXPECT_TRUE(o.mme_solver_auto);
    // A negative frequency cannot be typed, because --maf accepts 0 to 0.5 and refuses even an
    // explicit -1. That leaves 0 usable as a real threshold.
    EXPECT_EQ(o.maf, -1.0);
    EXPECT_EQ(o.ld_prune.mode, LD_PRUNE_NONE);
    // Zero is a legal --kin-method, so this default can also be typed. The dominance list starts
    // at 1 and refuses 0, hence the different default on the next line.
    EXPECT_EQ(o.kin_method, 0);
    EXPECT_EQ(o.dom_method, 1);
}

// Covers the rules shared by the options: how arguments are consumed, what repetition does, and
// how bad numbers are reported.
TEST(OptionParser, GeneralRules) {
    // An option that takes a value consumes the next argument whatever it looks like, so "--out
    // --reml" stores the text "--reml" and leaves the reml flag off. Repeating a flag is harmless,
    // and a repeated single value keeps the last one, here 6 rather than 2. --help does not end
    // the pass: the order after it is still read.
    run_accepts({
        {{"--out", "--reml"}, [](const RunOptions& o) { EXPECT_EQ(o.out, "--reml"); EXPECT_FALSE(o.reml); }},
        {{"--reml", "--reml"}, [](const RunOptions& o) { EXPECT_TRUE(o.reml); }},
        {{"--threads", "2", "--threads", "6"}, [](const RunOptions& o) { EXPECT_EQ(o.threads, 6); }},
        {{"--help", "--rr-order", "2"}, [](const RunOptions& o) { EXPECT_TRUE(o.help); EXPECT_EQ(o.rr_order, 2); }},
    });
    // Names match exactly, including case, and there is no "name=value" form. A value option
    // standing last is reported as an unknown argument. The suffix names the conversion: stoi for
    // int, stod for double, stoull for the 64-bit seed. Plain std::stoi would read "4x" as 4 and
    // std::stoull would wrap "-1" to a huge number, so the parser has to test for both. Overflow
    // has its own message, which repeats the typed text.
    run_rejects({
        {{"--bogus"}, "❎ Error: Unknown argument --bogus"},
        {{"--Reml"}, "❎ Error: Unknown argument --Reml"},
        {{"--out=x"}, "❎ Error: Unknown argument --out=x"},
        {{""}, "❎ Error: Unknown argument "},
        {{"--threads"}, "❎ Error: Unknown argument --threads"},
        {{"--help", "--bogus"}, "❎ Error: Unknown argument --bogus"},
        {{"--threads", "x"}, "❎ Error: Invalid argument for --threads - stoi"},
        {{"--threads", "4x"}, "❎ Error: Invalid argument for --threads - stoi"},
        {{"--max-iter", "2.5"}, "❎ Error: Invalid argument for --max-iter - stoi"},
        {{"--probe-seed", "-1"}, "❎ Error: Invalid argument for --probe-seed - stoull"},
        {{"--h2", "abc"}, "❎ Error: Invalid argument for --h2 - stod"},
        {{"--probe-seed", "seed"}, "❎ Error: Invalid argument for --probe-seed - stoull"},
        {{"--threads", "99999999999"}, "❎ Error: Value out of range for --threads: 99999999999"},
        {{"--step0", "1e999"}, "❎ Error: Value out of range for --step0: 1e999"},
        {{"--probe-seed", "99999999999999999999999"},
         "❎ Error: Value out of range for --probe-seed: 99999999999999999999999"},
        // the first failure stops the pass
        {{"--threads", "x", "--bogus"}, "❎ Error: Invalid argument for --threads - stoi"},
    });
}

// Covers the switches that choose what to run. Several spellings share one flag, some options set
// more than one field, and a few results depend on the whole command line rather than on a single
// argument.
TEST(OptionParser, ModeOptions) {
    // --test_day also turns on repeatability, but --repeat-record does not turn on test_day. The
    // h2_given flag separates a typed 0 from no value. List options append when repeated, trim
    // blanks and tabs around names and drop empty entries, so "a,  ,\tb " yields just a and b.
    // --predict gives the same result before or after --two-traits, so it can be settled only once
    // the whole line is read.
    run_accepts({
        {{"--QC"}, [](const RunOptions& o) { EXPECT_TRUE(o.qc); }},
        {{"--qc"}, [](const RunOptions& o) { EXPECT_TRUE(o.qc); }},
        {{"--filter-bed"}, [](const RunOptions& o) { EXPECT_TRUE(o.qc); }},
        {{"--prune"}, [](const RunOptions& o) { EXPECT_TRUE(o.qc); }},
        {{"--kinship", "--MME", "--snp-effect"},
         [](const RunOptions& o) { EXPECT_TRUE(o.kinship && o.mme && o.snp_effect); }},
        {{"--he"}, [](const RunOptions& o) { EXPECT_TRUE(o.he); }},
        {{"--he-regression"}, [](const RunOptions& o) { EXPECT_TRUE(o.he); }},
        {{"--repeat-record"}, [](const RunOptions& o) { EXPECT_TRUE(o.repeatability); EXPECT_FALSE(o.test_day); }},
        {{"--test_day"}, [](const RunOptions& o) { EXPECT_TRUE(o.test_day && o.repeatability); }},
        {{"--maternal_environment"}, [](const RunOptions& o) { EXPECT_TRUE(o.maternal_env); }},
        {{"--maternal-genetic-effect"}, [](const RunOptions& o) { EXPECT_TRUE(o.maternal_genetic); }},
        {{"--r2"}, [](const RunOptions& o) { EXPECT_TRUE(o.reliability); }},
        // --predict follows --two-traits wherever it stands
        {{"--predict"}, [](const RunOptions& o) { EXPECT_TRUE(o.predict_single); EXPECT_FALSE(o.predict_two); }},
        {{"--two-traits", "--predict"},
         [](const RunOptions& o) { EXPECT_TRUE(o.predict_two); EXPECT_FALSE(o.predict_single); }},
        {{"--predict", "--two-traits"},
         [](const RunOptions& o) { EXPECT_TRUE(o.predict_two); EXPECT_FALSE(o.predict_single); }},
        {{"--h2", "1"}, [](const RunOptions& o) { EXPECT_EQ(o.h2, 1.0); EXPECT_TRUE(o.h2_given); }},
        {{"--h2", "0"}, [](const RunOptions& o) { EXPECT_EQ(o.h2, 0.0); EXPECT_TRUE(o.h2_given); }},
        {{"--multi-kins", "a,b"},
         [](const RunOptions& o) { EXPECT_EQ(o.multi_kins, Args({"a", "b"})); EXPECT_TRUE(o.multi_kins_mode); }},
        {{"--multi-kins", "a", "--multi-kins", "b"},
         [](const RunOptions& o) { EXPECT_EQ(o.multi_kins, Args({"a", "b"})); EXPECT_TRUE(o.multi_kins_mode); }},
        {{"--multi-kins", "a,  ,\tb "}, [](const RunOptions& o) { EXPECT_EQ(o.multi_kins, Args({"a", "b"})); }},
        {{"--component-names", " Add , Dom", "--component-names", "Epi"},
         [](const RunOptions& o) { EXPECT_EQ(o.component_names, Args({"Add", "Dom", "Epi"})); }},
    });
    // The nan row matters because nan compares false against both bounds, so a test of the form
    // "below 0 or above 1" would let it through. The two-file minimum counts names left after
    // blanks are dropped: "a, ," holds one. It also counts across repeats, since two --multi-kins
    // with one file each are accepted, so it cannot be judged at the first occurrence.
    run_rejects({
        {{"--h2", "1.01"}, "❎ Error: --h2 must be between 0 and 1 (got 1.01)"},
        {{"--h2", "-0.5"}, "❎ Error: --h2 must be between 0 and 1 (got -0.5)"},
        {{"--h2", "nan"}, "❎ Error: --h2 must be between 0 and 1 (got nan)"},
        {{"--h2", "inf"}, "❎ Error: --h2 must be between 0 and 1 (got inf)"},
        {{"--multi-kins", "a"}, "❎ Error: --multi-kins requires at least 2 files"},
        {{"--multi-kins", "a, ,"}, "❎ Error: --multi-kins requires at least 2 files"},
    });
}

// Column numbers are typed from 1 and stored from 0, so expected values here are one below the
// text in args. Error messages quote the number as typed, not the shifted one.
TEST(OptionParser, FileAndColumnOptions) {
    // The list options differ on repetition. Covariate columns append and keep duplicates: "3,3"
    // then "4" is stored as 2, 2, 3. Residual class breaks are replaced, so "10,20" followed by
    // "5" leaves only 5. Breaks also skip an empty field, as in "30,,60", while column lists
    // reject one. --rr-order is a count, not a column, and is stored unshifted.
    run_accepts({
        {{"--phefile", "p.txt", "--kin-file", "G", "--out", "r"}, [](const RunOptions& o) {
             EXPECT_EQ(o.phefile, "p.txt");
             EXPECT_EQ(o.kin_file, "G");
             EXPECT_EQ(o.out, "r");
             // The default output name is also a name a user could type, so this flag records that
             // --out was present; comparing the text with "Results" could not tell the two apart.
             EXPECT_TRUE(o.out_given);
         }},
        {{"--phe-pos", "2", "--phe-pos1", "3", "--phe-pos2", "4"}, [](const RunOptions& o) {
             EXPECT_EQ(o.phe_pos, 1);
             EXPECT_EQ(o.phe_pos1, 2);
             EXPECT_EQ(o.phe_pos2, 3);
         }},
        {{"--covar-pos", "3,3", "--covar-pos", "4"},
         [](const RunOptions& o) { EXPECT_EQ(o.covar_pos, std::vector<int>({2, 2, 3})); }},
        {{"--qcovar-pos", "5", "--covar-pos1", "2", "--covar-pos2", "3", "--qcovar-pos1", "4", "--qcovar-pos2", "6,7"},
         [](const RunOptions& o) {
             // The five lists are filled in one command line with different numbers, so a value
             // stored in the wrong trait's list, or among the wrong kind of covariates, shows up
             // as a mismatch.
             EXPECT_EQ(o.qcovar_pos, std::vector<int>({4}));
             EXPECT_EQ(o.covar_pos1, std::vector<int>({1}));
             EXPECT_EQ(o.covar_pos2, std::vector<int>({2}));
             EXPECT_EQ(o.qcovar_pos1, std::vector<int>({3}));
             EXPECT_EQ(o.qcovar_pos2, std::vector<int>({5, 6}));
         }},
        {{"--htd-col", "3", "--dim-col", "4", "--dam-col", "5"}, [](const RunOptions& o) {
             EXPECT_EQ(o.htd_col, 2);
             EXPECT_EQ(o.dim_col, 3);
             EXPECT_EQ(o.dam_col, 4);
         }},
        {{"--rr-order", "3"}, [](const RunOptions& o) { EXPECT_EQ(o.rr_order, 3); }},
        {{"--resid-class-breaks", "30,,60"},
         [](const RunOptions& o) { EXPECT_EQ(o.resid_class_breaks, std::vector<double>({30, 60})); }},
        {{"--resid-class-breaks", "10,20", "--resid-class-breaks", "5"},
         [](const RunOptions& o) { EXPECT_EQ(o.resid_class_breaks, std::vector<double>({5})); }},
    });
    // Zero must be refused before the shift, because 0 minus 1 is -1, the stored value that means
    // no phenotype column was given. Breaks must rise strictly, so equal neighbours fail like
    // descending ones. A list of separators alone has no cut point and fails too. Since nan and
    // inf parse as valid doubles, they need a finiteness test of their own, separate from the
    // conversion error for "x".
    run_rejects({
        {{"--covar-pos", "2,0"}, "❎ Error: Invalid covariate column index 0 (should be >= 1)."},
        {{"--covar-pos", "2,,3"}, "❎ Error: Invalid argument for --covar-pos - stoi"},
        {{"--covar-pos", "3,"}, "❎ Error: Invalid argument for --covar-pos - stoi"},
        {{"--qcovar-pos", "-2"}, "❎ Error: Invalid quantitative covariate column index -2 (should be >= 1)."},
        {{"--covar-pos1", "0"}, "❎ Error: Invalid covariate column index for trait 1: 0 (should be >= 1)."},
        {{"--covar-pos2", "0"}, "❎ Error: Invalid covariate column index for trait 2: 0 (should be >= 1)."},
        {{"--qcovar-pos1", "0"},
         "❎ Error: Invalid quantitative covariate column index for trait 1: 0 (should be >= 1)."},
        {{"--qcovar-pos2", "0"},
         "❎ Error: Invalid quantitative covariate column index for trait 2: 0 (should be >= 1)."},
        {{"--htd-col", "0"}, "❎ Error: Invalid HTD column index 0 (should be >= 1)."},
        {{"--dim-col", "-1"}, "❎ Error: Invalid DIM column index -1 (should be >= 1)."},
        {{"--dam-col", "0"}, "❎ Error: Invalid dam column index 0 (should be >= 1)."},
        // the trait columns are checked as typed too: 0 must not turn into "not given"
        {{"--phe-pos", "0"}, "❎ Error: Invalid phenotype column index 0 (should be >= 1)."},
        {{"--phe-pos1", "0"}, "❎ Error: Invalid phenotype column index for trait 1: 0 (should be >= 1)."},
        {{"--phe-pos2", "-3"}, "❎ Error: Invalid phenotype column index for trait 2: -3 (should be >= 1)."},
        {{"--phe-pos", "x"}, "❎ Error: Invalid argument for --phe-pos - stoi"},
        {{"--rr-order", "0"}, "❎ Error: --rr-order must be between 1 and 3 (Legendre order)."},
        {{"--rr-order", "4"}, "❎ Error: --rr-order must be between 1 and 3 (Legendre order)."},
        {{"--resid-class-breaks", "60,30"}, "❎ Error: --resid-class-breaks must be strictly increasing"},
        {{"--resid-class-breaks", "30,30"}, "❎ Error: --resid-class-breaks must be strictly increasing"},
        {{"--resid-class-breaks", ","}, "❎ Error: --resid-class-breaks requires at least one numeric cut point"},
        {{"--resid-class-breaks", "30,x"}, "❎ Error: Invalid argument for --resid-class-breaks - stod"},
        {{"--resid-class-breaks", "30,nan"}, "❎ Error: --resid-class-breaks cut points must be finite numbers"},
        {{"--resid-class-breaks", "30,inf"}, "❎ Error: --resid-class-breaks cut points must be finite numbers"},
    });
}

// Covers the choice of REML method, step rule, precision and probes, along with their numeric
// limits. Most word options accept several aliases, so the tables check the resulting enum value
// and, where there is one, the label.
TEST(OptionParser, RemlOptions) {
    // Words are matched without regard to case in these rows. --max-iter accepts 0, and the seed
    // reaches the top of the unsigned 64-bit range, 18446744073709551615, which a signed or
    // floating-point conversion could not hold exactly. A reliability block size of 3 is raised to
    // 8 instead of being rejected, while 64 is kept.
    run_accepts({
        {{"--var-method", "Pcg_Slq"}, [](const RunOptions& o) {
             EXPECT_EQ(o.var_method, DenseRemlMethod::PcgSlq);
             // For this method the label is lower case although the input was mixed case, so it is
             // not an echo of the typed word.
             EXPECT_EQ(var_method_label(o), "pcg_slq");
             EXPECT_TRUE(o.var_method_given);
         }},
        {{"--var-method", "1"}, [](const RunOptions& o) { EXPECT_EQ(var_method_label(o), "direct"); }},
        {{"--var-method", "CHOL"}, [](const RunOptions& o) { EXPECT_EQ(o.var_method, DenseRemlMethod::Cholesky); }},
        {{"--var-method", "eig"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.var_method, DenseRemlMethod::Eigen);
             // A short alias still yields the full method name, so output built from the label
             // does not depend on which alias was typed.
             EXPECT_EQ(var_method_label(o), "eigen-decomposition");
         }},
        {{"--var-method", "lr"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.var_method, DenseRemlMethod::LowRank);
             EXPECT_EQ(var_method_label(o), "low-rank");
         }},
        {{"--multi-var-method", "4"}, [](const RunOptions& o) {
             EXPECT_EQ(o.multi_var_method, MultiVarMethod::LowRank);
             // The name is compared with STREQ because the function returns a C string; EXPECT_EQ
             // would compare pointers rather than characters.
             EXPECT_STREQ(multi_var_method_name(o.multi_var_method), "low-rank");
             EXPECT_TRUE(o.multi_var_method_given);
         }},
        {{"--multi-var-method", "PCG_SLQ"}, [](const RunOptions& o) { EXPECT_EQ(o.multi_var_method, MultiVarMethod::PcgSlq); }},
        {{"--multi-var-method", "ai"}, [](const RunOptions& o) { EXPECT_EQ(o.multi_var_method, MultiVarMethod::ExactAi); }},
        {{"--step-method", "Model_Default"},
         [](const RunOptions& o) { EXPECT_EQ(o.step_method, STEP_DEFAULT); EXPECT_TRUE(o.step_method_given); }},
        {{"--step-method", "LS"}, [](const RunOptions& o) { EXPECT_EQ(o.step_method, STEP_LINE_SEARCH); }},
        {{"--step-method", "dogleg"}, [](const RunOptions& o) { EXPECT_EQ(o.step_method, STEP_DOGLEG); }},
        {{"--step-method", "improving_step"}, [](const RunOptions& o) { EXPECT_EQ(o.step_method, STEP_MULTI_TRY); }},
        {{"--step-method", "aihalving"}, [](const RunOptions& o) { EXPECT_EQ(o.step_method, STEP_AI_HALVING); }},
        {{"--step-method", "damped-ai"}, [](const RunOptions& o) { EXPECT_EQ(o.step_method, STEP_GCTA_AI); }},
        {{"--precision", "F64"},
         [](const RunOptions& o) { EXPECT_EQ(o.precision, PRECISION_FLOAT64); EXPECT_TRUE(o.precision_given); }},
        {{"--kernel-precision", "double"}, [](const RunOptions& o) { EXPECT_EQ(o.precision, PRECISION_FLOAT64); }},
        {{"--compute-precision", "single32"}, [](const RunOptions& o) { EXPECT_EQ(o.precision, PRECISION_FLOAT32); }},
        {{"--probe-dist", "Normal"}, [](const RunOptions& o) { EXPECT_EQ(o.probe_dist, SLQ_PROBE_GAUSSIAN); }},
        {{"--probe-dist", "rad"}, [](const RunOptions& o) { EXPECT_EQ(o.probe_dist, SLQ_PROBE_RADEMACHER); }},
        {{"--dense-reliability-method", "OFF"},
         [](const RunOptions& o) { EXPECT_EQ(o.dense_reliability_method, DENSE_REL_SKIP); }},
        {{"--dense-reliability-method", "mme"},
         [](const RunOptions& o) { EXPECT_EQ(o.dense_reliability_method, DENSE_REL_FULL_MME); }},
        {{"--dense-reliability-method", "obs_exact"},
         [](const RunOptions& o) { EXPECT_EQ(o.dense_reliability_method, DENSE_REL_OBSERVED_EXACT); }},
        {{"--step0", "0.5"}, [](const RunOptions& o) { EXPECT_EQ(o.step0, 0.5); }},
        {{"--max-iter", "0"}, [](const RunOptions& o) {
             // One typed value replaces the three separate defaults 30, 200 and 50.
             EXPECT_EQ(o.max_iter, 0);
             EXPECT_EQ(o.max_iter_bivar, 0);
             EXPECT_EQ(o.max_iter_mme, 0);
         }},
        {{"--lowrank-ratio", "1"}, [](const RunOptions& o) { EXPECT_EQ(o.lowrank_ratio, 1.0); }},
        {{"--lowrank-maxrank", "50"}, [](const RunOptions& o) { EXPECT_EQ(o.lowrank_maxrank, 50); }},
        {{"--probe-seed", "18446744073709551615"},
         [](const RunOptions& o) { EXPECT_EQ(o.probe_seed, 18446744073709551615ull); }},
        {{"--reliability-block-size", "3"}, [](const RunOptions& o) { EXPECT_EQ(o.reliability_block_size, 8); }},
        {{"--reliability-block-size", "64"}, [](const RunOptions& o) { EXPECT_EQ(o.reliability_block_size, 64); }},
        {{"--he-max-pairs", "10"}, [](const RunOptions& o) { EXPECT_EQ(o.he_max_pairs, 10); }},
    });
    // Messages differ in how they quote the input: --var-method and --dense-reliability-method
    // repeat the typed case, while --step-method, --kernel-precision and --probe-dist show it
    // lowered, so "Newton" appears as "newton". --multi-var-method takes 4 but not 2, so the
    // numbering of --var-method does not carry over in full. The ratio range excludes 0 and
    // includes 1. Rank 49 fails where 50 is accepted above, which fixes the boundary.
    run_rejects({
        {{"--var-method", "PCG-SLQ"},
         "❎ Error: Invalid --var-method: PCG-SLQ\n"
         "   Valid options: Direct(1), Cholesky(2), Eigen(3), LowRank(4),PCG_SLQ(5)"},
        {{"--multi-var-method", "2"},
         "❎ Error: Invalid --multi-var-method: 2\n   Valid options: exact-ai, pcg-slq, lowrank"},
        {{"--step-method", "Newton"},
         "❎ Error: Invalid --step-method: newton\n"
         "   Valid options: default, line-search, dogleg, multi-try, ai-halving, gcta-ai"},
        {{"--kernel-precision", "Half"}, "❎ Error: Invalid --kernel-precision: half\n   Valid options: float32, float64"},
        {{"--probe-dist", "Uniform"}, "❎ Error: Invalid --probe-dist: uniform\n   Valid options: rademacher, gaussian"},
        {{"--dense-reliability-method", "Exact"},
         "❎ Error: Invalid --dense-reliability-method: Exact\n   Valid options: auto, skip, full-mme, observed-exact"},
        {{"--lowrank-ratio", "0"},
         "❎ Error: --lowrank-ratio must be between 0 and 1 (got 0)\n   Recommended range: 0.90 - 0.99"},
        {{"--lowrank-ratio", "1.5"},
         "❎ Error: --lowrank-ratio must be between 0 and 1 (got 1.5)\n   Recommended range: 0.90 - 0.99"},
        {{"--lowrank-ratio", "nan"},
         "❎ Error: --lowrank-ratio must be between 0 and 1 (got nan)\n   Recommended range: 0.90 - 0.99"},
        {{"--lowrank-maxrank", "49"}, "❎ Error: --lowrank-maxrank must be >= 50 (got 49)"},
        {{"--he-max-pairs", "0"}, "❎ Error: --he-max-pairs must be greater than 0 (got 0)"},
        {{"--step0", "nan"}, "❎ Error: --step0 must be a finite number (got nan)"},
        {{"--step0", "-inf"}, "❎ Error: --step0 must be a finite number (got -inf)"},
    });
}

// Some values are legal but doubtful. For these the parser writes to the stream it was given and
// still returns, so the test compares the stream rather than catching an error.
TEST(OptionParser, RemlWarningsGoToTheWarningStreamAndDoNotStop) {
    // warning is the full stream content, final newline included, unlike the messages in Rejects.
    // An empty string requires that nothing was written.
    struct Case {
        Args args;
        std::string warning;
    };
    // The rows sit on both sides of each threshold: 0.79 warns and 0.8 does not, 2001 warns and
    // 2000 does not. Both comparisons are therefore strict, and the limit itself stays silent.
    const std::vector<Case> cases = {
        {{"--lowrank-ratio", "0.79"}, "⚠️  Warning: --lowrank-ratio < 0.80 may lead to poor approximation quality\n"},
        {{"--lowrank-ratio", "0.8"}, ""},
        {{"--lowrank-maxrank", "2001"},
         "⚠️  Warning: --lowrank-maxrank > 2000 may not provide additional benefits\n"
         "   Consider using Cholesky method instead for better performance\n"},
        {{"--lowrank-maxrank", "2000"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        std::ostringstream warn;
        // There is no try block, so a value that became an error would throw out of the loop and
        // fail the test. The returned options are ignored because only the warning text is under
        // test.
        parse_command_line(c.args, warn);
        EXPECT_EQ(warn.str(), c.warning);
    }
}

// Covers the mixed-model solver, its trace estimator and the limits of the iterative solver.
TEST(OptionParser, MmeOptions) {
    // Naming a solver clears mme_solver_auto, and a later "auto" sets it again. In that last case
    // the backend still reads PCG, so the backend alone does not say whether the user chose it;
    // the auto flag has to be read with it.
    run_accepts({
        {{"--mme-solver", "PCG"},
         [](const RunOptions& o) { EXPECT_FALSE(o.mme_solver_auto); EXPECT_EQ(o.mme_backend, MME_BACKEND_PCG); }},
        {{"--mme-solver", "Matrix-Free"},
         [](const RunOptions& o) { EXPECT_FALSE(o.mme_solver_auto); EXPECT_EQ(o.mme_backend, MME_BACKEND_PCG); }},
        {{"--mme-solver", "chol"},
         [](const RunOptions& o) { EXPECT_FALSE(o.mme_solver_auto); EXPECT_EQ(o.mme_backend, MME_BACKEND_LDLT); }},
        {{"--mme-solver", "pcg", "--mme-solver", "auto"},
         [](const RunOptions& o) { EXPECT_TRUE(o.mme_solver_auto); EXPECT_EQ(o.mme_backend, MME_BACKEND_PCG); }},
        {{"--mme-reml-mode", "A22"}, [](const RunOptions& o) { EXPECT_EQ(o.mme_reml_mode, MME_REML_OBSERVED_ONLY); }},
        {{"--mme-reml-mode", "full"}, [](const RunOptions& o) { EXPECT_EQ(o.mme_reml_mode, MME_REML_FULL); }},
        {{"--trace-mode", "fdiff"},
         [](const RunOptions& o) { EXPECT_EQ(o.trace_mode, TRACE_FDIFF); EXPECT_TRUE(o.trace_mode_given); }},
        {{"--trace-mode", "hutch"},
         [](const RunOptions& o) { EXPECT_EQ(o.trace_mode, TRACE_HUTCH); EXPECT_TRUE(o.trace_mode_given); }},
        {{"--trace-mode", "exact"}, [](const RunOptions& o) { EXPECT_EQ(o.trace_mode, TRACE_EXACT); }},
        {{"--mme-pcg-maxit", "20", "--mme-pcg-tol", "1e-9", "--mme-pcg-probes", "2", "--mme-pcg-lanczos", "5"},
         [](const RunOptions& o) {
             // The values 20, 2 and 5 are the smallest accepted ones. The reject table below uses
             // 19, 1 and 4, so together the tables catch a limit that moves by one in either
             // direction.
             EXPECT_EQ(o.mme_pcg_maxit, 20);
             EXPECT_EQ(o.mme_pcg_tol, 1e-9);
             EXPECT_EQ(o.mme_pcg_probes, 2);
             EXPECT_EQ(o.mme_pcg_lanczos, 5);
         }},
        {{"--hutch-score", "3", "--normalize"},
         [](const RunOptions& o) { EXPECT_EQ(o.hutch_score, 3); EXPECT_TRUE(o.normalize); }},
    });
    // --trace-mode is case-sensitive and quotes the word as typed, whereas --mme-solver lowers its
    // word first, so "CG" is reported as "cg". A missing value also differs: --trace-mode has its
    // own message, while --mme-solver falls back to the unknown-argument one. The tolerance must
    // be positive and finite, and 0, nan and inf share one text.
    run_rejects({
        {{"--mme-solver", "CG"}, "❎ Error: Unknown --mme-solver: cg (use auto | ldlt | pcg)"},
        {{"--mme-reml-mode", "Partial"}, "❎ Error: Unknown --mme-reml-mode: partial (use auto | full | observed-only)"},
        {{"--trace-mode", "HUTCH"}, "❎ Error: Unknown --trace-mode: HUTCH (use hutch | fdiff | exact)"},
        {{"--trace-mode"}, "❎ Error: --trace-mode requires one of: hutch | fdiff | exact"},
        {{"--mme-pcg-maxit", "19"}, "❎ Error: --mme-pcg-maxit must be >= 20"},
        {{"--mme-pcg-tol", "0"}, "❎ Error: --mme-pcg-tol must be > 0"},
        {{"--mme-pcg-tol", "nan"}, "❎ Error: --mme-pcg-tol must be > 0"},
        {{"--mme-pcg-tol", "inf"}, "❎ Error: --mme-pcg-tol must be > 0"},
        {{"--mme-pcg-probes", "1"}, "❎ Error: --mme-pcg-probes must be >= 2"},
        {{"--mme-pcg-lanczos", "4"}, "❎ Error: --mme-pcg-lanczos must be >= 5"},
        {{"--mme-solver"}, "❎ Error: Unknown argument --mme-solver"},
    });
}

// Covers input files, sample and marker filters, LD pruning, relationship-matrix settings and the
// thread limit, which depends on the machine running the test.
TEST(OptionParser, GenotypeAndQcOptions) {
    run_accepts({
        {{"--bedfile", "d", "--pedigree", "p.txt"}, [](const RunOptions& o) {
             EXPECT_EQ(o.bedfile, "d");
             EXPECT_TRUE(o.bedfile_given);
             EXPECT_EQ(o.pedigree, "p.txt");
             EXPECT_TRUE(o.pedigree_given);
         }},
        {{"--extract", "s1", "--exclude", "s2", "--keep", "k", "--remove", "r"}, [](const RunOptions& o) {
             EXPECT_EQ(o.extract, "s1");
             EXPECT_EQ(o.exclude, "s2");
             EXPECT_EQ(o.keep, "k");
             EXPECT_EQ(o.remove, "r");
         }},
        {{"--maf", "0.5", "--hwe", "1", "--geno-rate", "0", "--indv-rate", "0.9"}, [](const RunOptions& o) {
             // The thresholds sit on the edges of their ranges to show that the bounds are
             // inclusive: 0.5 is the top for --maf, 1 the top for --hwe and 0 the bottom for
             // --geno-rate.
             EXPECT_EQ(o.maf, 0.5);
             EXPECT_EQ(o.hwe, 1.0);
             EXPECT_EQ(o.geno_rate, 0.0);
             EXPECT_EQ(o.indv_rate, 0.9);
         }},
        {{"--indep-pairwise-kb", "50", "5", "0.5"}, [](const RunOptions& o) {
             // The kb form fills the distance window and leaves the marker-count window at 0; the
             // count form below does the reverse. Code that uses these settings has to look at
             // mode to know which window applies.
             EXPECT_EQ(o.ld_prune.mode, LD_PRUNE_KB);
             EXPECT_EQ(o.ld_prune.window_kb, 50.0);
             EXPECT_EQ(o.ld_prune.window_snps, 0);
             EXPECT_EQ(o.ld_prune.step, 5);
             EXPECT_EQ(o.ld_prune.r2, 0.5);
         }},
        {{"--indep-pairwise-count", "50", "5", "1", "--maf", "0.1"}, [](const RunOptions& o) {
             // This option consumes three values. The --maf that follows checks that reading
             // resumes right after the third one, neither skipping an argument nor reading one
             // twice.
             EXPECT_EQ(o.ld_prune.mode, LD_PRUNE_SNPS);
             EXPECT_EQ(o.ld_prune.window_snps, 50);
             EXPECT_EQ(o.ld_prune.window_kb, 0.0);
             EXPECT_EQ(o.ld_prune.r2, 1.0);
             EXPECT_EQ(o.maf, 0.1);
         }},
        {{"--kin-method", "30", "--kin-lambda", "0.5", "--kin-tau", "2", "--kin-omega", "0.3"},
         [](const RunOptions& o) {
             EXPECT_EQ(o.kin_method, 30);
             EXPECT_EQ(o.kin_lambda, 0.5);
             EXPECT_EQ(o.kin_tau, 2.0);
             EXPECT_EQ(o.kin_omega, 0.3);
         }},
        {{"--dom", "--dom-method", "2", "--epi-aa", "--epi-ad", "--epi-dd"}, [](const RunOptions& o) {
             // The flags are folded into one condition, so a failure says that at least one is off
             // but not which.
             EXPECT_TRUE(o.dom && o.epi_aa && o.epi_ad && o.epi_dd);
             EXPECT_EQ(o.dom_method, 2);
         }},
        {{"--block-size", "512", "--blas-accum", "SYRK"},
         [](const RunOptions& o) { EXPECT_EQ(o.block_size, 512); EXPECT_EQ(o.blas_accum, BLAS_ACCUM_SSYRK); }},
        {{"--blas-accum", "gemm"}, [](const RunOptions& o) { EXPECT_EQ(o.blas_accum, BLAS_ACCUM_SGEMM); }},
        {{"--blas-accum", "sgemm", "--blas-accum", "Auto"},
         [](const RunOptions& o) { EXPECT_EQ(o.blas_accum, BLAS_ACCUM_AUTO); }},
        {{"--kin-bin", "--also-text", "--Ainv", "--Hinv"},
         [](const RunOptions& o) { EXPECT_TRUE(o.kin_bin && o.also_text && o.ainv && o.hinv); }},
    });
    // The rows also fix the order of the pruning checks. Three values must be present before the
    // one-pruning-option rule is applied, so the incomplete second option reports its usage text.
    // Window is then checked before step and r2, which is why "0 0 0" complains about the window.
    // Whole-number parsing matters most where the prefix is itself legal: "30.9" cut to 30 would
    // be a listed kinship method.
    run_rejects({
        {{"--maf", "0.51"}, "❎ Error: --maf must be between 0 and 0.5"},
        {{"--maf", "-1"}, "❎ Error: --maf must be between 0 and 0.5"},
        {{"--maf", "nan"}, "❎ Error: --maf must be between 0 and 0.5"},
        {{"--hwe", "1.5"}, "❎ Error: --hwe must be between 0 and 1"},
        {{"--geno-rate", "inf"}, "❎ Error: --geno-rate must be between 0 and 1"},
        {{"--indv-rate", "-0.1"}, "❎ Error: --indv-rate must be between 0 and 1"},
        {{"--indep-pairwise-kb", "50", "5"}, "❎ Error: --indep-pairwise-kb requires <win_kb> <step> <r2>"},
        {{"--indep-pairwise-count", "50"}, "❎ Error: --indep-pairwise-count requires <win> <step> <r2>"},
        {{"--indep-pairwise-kb", "50", "5", "0.5", "--indep-pairwise-kb", "50", "5", "0.5"},
         "❎ Error: specify only one of --indep-pairwise-kb or --indep-pairwise-count"},
        {{"--indep-pairwise-count", "50", "5", "0.5", "--indep-pairwise-kb", "1", "1"},
         "❎ Error: --indep-pairwise-kb requires <win_kb> <step> <r2>"},
        {{"--indep-pairwise-count", "50", "0", "0.5"}, "❎ Error: --indep-pairwise-count step must be > 0"},
        {{"--indep-pairwise-count", "0", "0", "0"}, "❎ Error: --indep-pairwise-count window must be > 0"},
        {{"--indep-pairwise-kb", "50", "5", "0"}, "❎ Error: --indep-pairwise-kb r2 must be in (0, 1]"},
        {{"--indep-pairwise-kb", "50", "5", "nan"}, "❎ Error: --indep-pairwise-kb r2 must be in (0, 1]"},
        {{"--indep-pairwise-kb", "nan", "5", "0.5"}, "❎ Error: --indep-pairwise-kb window must be > 0"},
        {{"--indep-pairwise-kb", "x", "5", "0.5"}, "❎ Error: Invalid argument for --indep-pairwise-kb - stod"},
        {{"--indep-pairwise-count", "50", "y", "0.5"}, "❎ Error: Invalid argument for --indep-pairwise-count - stoi"},
        {{"--kin-method", "3"}, "❎ Error: --kin-method must be one of 0, 1, 2, 30, 31, 32"},
        {{"--kin-method", "33"}, "❎ Error: --kin-method must be one of 0, 1, 2, 30, 31, 32"},
        {{"--kin-lambda", "inf"}, "❎ Error: --kin-lambda must be a finite number (got inf)"},
        {{"--blas-accum", "dgemm"}, "❎ Error: --blas-accum must be auto, ssyrk, or sgemm"},
        // Numbers parse whole: trailing or leading characters never leave a prefix behind.
        {{"--kin-method", "1e5"}, "❎ Error: Invalid argument for --kin-method - stoi"},
        {{"--kin-method", "30.9"}, "❎ Error: Invalid argument for --kin-method - stoi"},
        {{"--block-size", "1e3"}, "❎ Error: Invalid argument for --block-size - stoi"},
        {{"--threads", "2x"}, "❎ Error: Invalid argument for --threads - stoi"},
        {{"--threads", " 2"}, "❎ Error: Invalid argument for --threads - stoi"},
        {{"--maf", "0.05abc"}, "❎ Error: Invalid argument for --maf - stod"},
        {{"--kin-lambda", "0.5 "}, "❎ Error: Invalid argument for --kin-lambda - stod"},
        // Method options are checked against their lists.
        {{"--dom-method", "99"}, "❎ Error: --dom-method must be one of 1, 2, 3, 30, 31, 32"},
        {{"--dom-method", "-1"}, "❎ Error: --dom-method must be one of 1, 2, 3, 30, 31, 32"},
        {{"--dom-method", "0"}, "❎ Error: --dom-method must be one of 1, 2, 3, 30, 31, 32"},
        // Tau scales G in H: zero, negative or non-finite gives an indefinite H.
        {{"--kin-tau", "-1"}, "❎ Error: --kin-tau must be a finite number above 0"},
        {{"--kin-tau", "0"}, "❎ Error: --kin-tau must be a finite number above 0"},
        {{"--kin-tau", "nan"}, "❎ Error: --kin-tau must be a finite number above 0"},
    });
    // Far more threads than the machine has would exhaust the OpenMP runtime.
    const unsigned hardware = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown; that is treated as one thread,
    // giving a limit of 4. With 8 hardware threads the limit is 32. This repeats the parser's own
    // rule, so the two must change together. The cast to int comes before the multiplication,
    // which keeps the limit the same signed type as the parsed thread count.
    const int limit = 4 * static_cast<int>(hardware == 0 ? 1 : hardware);
    // limit + 1 is the first refused value, for example 33 with 8 hardware threads. The fixed
    // 100000 row relies on the machine having fewer than 25000 hardware threads, since four times
    // 25000 would make it legal.
    run_rejects({
        {{"--threads", std::to_string(limit + 1)},
         "❎ Error: --threads " + std::to_string(limit + 1) + " is more than this machine can run (at most " +
             std::to_string(limit) + ", four per hardware thread)"},
        {{"--threads", "100000"}, "❎ Error: --threads 100000 is more than this machine can run (at most " +
                                      std::to_string(limit) + ", four per hardware thread)"},
    });
    // The limit itself must be accepted, which completes the boundary. The lambda captures limit
    // by reference, which is valid because run_accepts calls it before returning. The same row
    // adds a listed dominance method and a small positive tau as counterparts to the rejected
    // ones.
    run_accepts({{{"--threads", std::to_string(limit), "--dom-method", "31", "--kin-tau", "1e-3"},
                  [&](const RunOptions& o) {
                      EXPECT_EQ(o.threads, limit);
                      EXPECT_EQ(o.dom_method, 31);
                  }}});
}

// Calls the word parser directly rather than through a command line, because its contract has two
// parts: the return value reports success, and the output argument is written only on success.
TEST(OptionParser, DenseReliabilityMethodWords) {
    // The starting value differs from the results expected later, so a successful call that forgot
    // to write would be noticed.
    DenseReliabilityMethod m = DENSE_REL_FULL_MME;
    EXPECT_FALSE(parse_dense_reliability_method("exact", m));
    EXPECT_EQ(m, DENSE_REL_FULL_MME);  // unchanged on failure
    // The mixed-case and upper-case words check that case is ignored here as well. The hyphenated
    // spelling complements the underscore alias "obs_exact" used in the command-line table.
    EXPECT_TRUE(parse_dense_reliability_method("Auto", m));
    EXPECT_EQ(m, DENSE_REL_AUTO);
    EXPECT_TRUE(parse_dense_reliability_method("OBSERVED-EXACT", m));
    EXPECT_EQ(m, DENSE_REL_OBSERVED_EXACT);
}

}  // namespace

}  // namespace quennix
