// The command-line parser: one left-to-right pass over exact, case-sensitive long
// option names, each value in the next argument. Every value is checked on its
// own here; how options combine is validation's job.
#include <cctype>
#include <cmath>
#include <locale>
#include <ostream>
#include <sstream>
#include <thread>

#include "core/number_text.h"
#include "app/options.h"
#include "testday/residual_classes.h"

namespace quennix {

namespace {

// Kept as a std::string so that ERR + "..." concatenates; as a plain character pointer, the same
// expression with a literal would not compile.
const std::string ERR = "❎ Error: ";

// The arguments with a read position; value options take the next argument,
// whatever it looks like.
class ArgCursor {
public:
    // Holds only a reference to the arguments, so the vector must outlive the cursor and stay
    // unchanged while it reads; parse_command_line keeps argv alive for the whole pass.
    explicit ArgCursor(const std::vector<std::string>& args) : args_(args) {}
    bool done() const { return pos_ >= args_.size(); }
    // Does no bounds check: a caller must first know from done() or remaining() that an argument
    // is left. The returned reference points into the argument vector, so it stays valid after
    // later calls.
    const std::string& take() { return args_[pos_++]; }
    std::size_t remaining() const { return args_.size() - pos_; }

    // The value of option `name`; a value option given last is not taken as that
    // option at all, so it is reported as an unknown argument.
    const std::string& value(const std::string& name) {
        // With "--reml --phefile" as the whole line, --phefile finds nothing after it and the run
        // stops with "Unknown argument --phefile".
        if (done()) throw OptionError(ERR + "Unknown argument " + name);
        return take();
    }

private:
    const std::vector<std::string>& args_;
    // Index of the next unread argument. It only moves forward, so no argument is read twice, and
    // it equals the argument count once the line is used up.
    std::size_t pos_ = 0;
};

// Works on its own copy, so callers can keep the typed spelling for messages. The cast to unsigned
// char is needed because std::tolower is undefined for negative values, which bytes of non-ASCII
// text can be where char is signed.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reals and integers in messages: the stream's default notation, locale-free.
std::string show(double value) { return number_text(value); }
std::string show(int value) { return std::to_string(value); }

// `conversion` is the name of the standard conversion and appears in the message, as in "Invalid
// argument for --threads - stoi". Because it never returns, the converters can end in a catch
// branch without returning a value.
[[noreturn]] void invalid_argument(const std::string& name, const char* conversion) {
    throw OptionError(ERR + "Invalid argument for " + name + " - " + conversion);
}

[[noreturn]] void out_of_range(const std::string& name, const std::string& text) {
    throw OptionError(ERR + "Value out of range for " + name + ": " + text);
}

// A value is a number only as a whole: "2x", "1e5" for an integer, "0.05abc" or
// " 3" would otherwise run with the number at their start.
void require_whole(const std::string& name, const std::string& text, std::size_t used, const char* conversion) {
    // The library conversions skip leading white space and count it as used: for " 3" the used
    // count is 2, equal to the length, so only the test of the first character rejects it. For
    // "2x" the count is 1 against a length of 2. The empty test comes first because front() needs
    // at least one character.
    if (text.empty() || used != text.size() || std::isspace(static_cast<unsigned char>(text.front())))
        invalid_argument(name, conversion);
}

// Converts with std::stoi and turns its exceptions into OptionError messages that name the option.
// "1e5" stops after the 1 and fails as not whole, while "99999999999" does not fit a 32-bit int
// and fails as out of range. Signs are accepted, so limits on the value are left to the caller.
int to_int(const std::string& name, const std::string& text) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        require_whole(name, text, used, "stoi");
        return value;
    } catch (const std::invalid_argument&) {
        invalid_argument(name, "stoi");
    } catch (const std::out_of_range&) {
        out_of_range(name, text);
    }
}

// Accepts the full unsigned 64-bit range, zero included, which to_int could not hold.
std::uint64_t to_seed(const std::string& name, const std::string& text) {
    try {
        std::size_t used = 0;
        // This must run before the conversion, since "-1" would otherwise become
        // 18446744073709551615 without an error. " -1" passes this test because it starts with a
        // blank, but require_whole then rejects it for that blank.
        if (!text.empty() && text.front() == '-') invalid_argument(name, "stoull");  // stoull wraps negatives
        const std::uint64_t value = std::stoull(text, &used);
        require_whole(name, text, used, "stoull");
        return value;
    } catch (const std::invalid_argument&) {
        invalid_argument(name, "stoull");
    } catch (const std::out_of_range&) {
        out_of_range(name, text);
    }
}

// The largest --threads a run accepts: four per hardware thread. Far more would
// only exhaust the OpenMP runtime's stacks or its thread creation.
int thread_limit() {
    // hardware_concurrency may return 0 when the count is unknown; it is then taken as 1, which
    // gives a limit of 4. With 8 hardware threads the limit is 32.
    const unsigned hardware = std::thread::hardware_concurrency();
    return 4 * static_cast<int>(hardware == 0 ? 1 : hardware);
}

// A real read by the standard conversion. A non-finite value (nan, inf) is never
// a valid setting: it fails with `message` when the option has a range message
// of its own, otherwise with a message that names the option.
double to_real(const std::string& name, const std::string& text, const std::string& message = "") {
    // Declared outside the try block so that the finiteness test below can still read it after a
    // successful conversion.
    double value = 0.0;
    try {
        std::size_t used = 0;
        value = std::stod(text, &used);
        require_whole(name, text, used, "stod");
    } catch (const std::invalid_argument&) {
        invalid_argument(name, "stod");
    } catch (const std::out_of_range&) {
        out_of_range(name, text);
    }
    // "inf" and "nan" are valid input for std::stod and reach this point as values, whereas
    // "1e999" has already failed above as out of range. Callers can therefore compare the result
    // with their limits without a NaN case.
    if (!std::isfinite(value)) {
        throw OptionError(message.empty() ? ERR + name + " must be a finite number (got " + text + ")" : message);
    }
    return value;
}

// A column position typed 1-based, checked before it is stored 0-based.
int to_column(const std::string& name, const std::string& text, const std::string& message) {
    // "3" is returned as 2, and "0" fails with the caller's message followed by "0 (should be >=
    // 1).". The message passed in must therefore end just where the number belongs. Text that is
    // no integer fails earlier, in to_int, under the option's name.
    const int typed = to_int(name, text);
    if (typed < 1) throw OptionError(message + std::to_string(typed) + " (should be >= 1).");
    return typed - 1;
}

// Comma-separated column positions appended to `list`; an empty piece is a
// conversion failure, duplicates are kept.
void append_columns(const std::string& name, const std::string& text, const std::string& message,
                    std::vector<int>& list) {
    // "2,4" appends 1 and 3. The loop leaves only after the piece behind the last comma has been
    // handled, so a text without a comma still gives one column.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // After a trailing comma `start` equals the text length, for which substr returns an empty
        // string instead of throwing; "2," therefore fails in to_column as an empty piece. Pieces
        // are not trimmed, so "2, 4" fails too, unlike in append_texts.
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        list.push_back(to_column(name, piece, message));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Comma-separated texts, each trimmed of blanks and tabs; empty pieces dropped.
void append_texts(const std::string& text, std::vector<std::string>& list) {
    // "a, b,,c" appends a, b and c. A text of only commas and blanks appends nothing and is no
    // error here, so a caller that needs entries has to check the list itself.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t first = piece.find_first_not_of(" \t");
        if (first != std::string::npos) {
            // A non-blank character is known to exist at this point, so find_last_not_of succeeds
            // and `last` is at least `first`. For " b " both are 1 and the length is 1.
            const std::size_t last = piece.find_last_not_of(" \t");
            list.push_back(piece.substr(first, last - first + 1));
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// A count or size that only means something above zero.
int to_positive_int(const std::string& name, const std::string& text) {
    // Text that is no integer fails in to_int with the conversion message; only a proper integer
    // of zero or less gets the message below.
    const int value = to_int(name, text);
    if (value <= 0) throw OptionError(ERR + name + " must be greater than 0 (got " + show(value) + ")");
    return value;
}

// For options with a fixed set of words: the first line quotes what was given, the second lists
// what is accepted. It never returns, so code after a chain of choices runs only when one of them
// matched.
[[noreturn]] void invalid_choice(const std::string& first_line, const std::string& valid_line) {
    throw OptionError(first_line + "\n" + valid_line);
}

// ---- mode, file and column options ----
bool parse_mode_file_column_option(const std::string& name, ArgCursor& args, RunOptions& o, bool& predict_seen,
                                   bool& multi_kins_seen) {
    // Each option group returns true once it has used up `name` and its values, and false, with
    // the cursor untouched, when the name is not its own. The caller depends on this to offer the
    // same name to the next group.
    if (name == "--help") {
        // Only sets a flag and the pass goes on, so a bad argument elsewhere on the line still
        // throws even when help was asked for.
        o.help = true;
    } else if (name == "--kinship") {
        o.kinship = true;
    } else if (name == "--QC" || name == "--qc" || name == "--filter-bed" || name == "--prune") {
        o.qc = true;
    } else if (name == "--reml") {
        o.reml = true;
    } else if (name == "--predict") {
        // Which request it is depends on --two-traits anywhere on the line,
        // settled after the pass.
        predict_seen = true;
    } else if (name == "--two-traits") {
        o.two_traits = true;
    } else if (name == "--h2") {
        const std::string& text = args.value(name);
        // Built before the conversion because to_real needs it for "nan" or "inf", where it quotes
        // the typed text. The range failure below quotes the parsed number instead. Both ends, 0
        // and 1, are accepted.
        const std::string message = ERR + "--h2 must be between 0 and 1 (got " + text + ")";
        const double h2 = to_real(name, text, message);
        if (!(h2 >= 0.0 && h2 <= 1.0)) throw OptionError(ERR + "--h2 must be between 0 and 1 (got " + show(h2) + ")");
        o.h2 = h2;
        // Records that the option was typed, which the value alone cannot show when it equals the
        // default.
        o.h2_given = true;
    } else if (name == "--MME") {
        o.mme = true;
    } else if (name == "--multi-kins") {
        // Occurrences add up (--multi-kins a --multi-kins b names two files), so
        // the count is checked once all of them are read.
        append_texts(args.value(name), o.multi_kins);
        // Set even when the list stays empty, as with a value of just ",". The count check after
        // the pass then still refuses the request.
        multi_kins_seen = true;
    } else if (name == "--component-names") {
        // Repeated occurrences add up here as well, in the order typed. The number of names is not
        // compared with the number of kernels in this pass.
        append_texts(args.value(name), o.component_names);
    } else if (name == "--he-regression" || name == "--he") {
        o.he = true;
    } else if (name == "--repeatability" || name == "--repeat" || name == "--repeat-records" ||
               name == "--repeat-record") {
        o.repeatability = true;
    } else if (name == "--test-day" || name == "--testday" || name == "--test_day") {
        // A test-day request also switches on repeatability. This parser never clears either flag,
        // so typing --repeatability as well, before or after, changes nothing.
        o.test_day = true;
        o.repeatability = true;
    } else if (name == "--maternal-env" || name == "--maternal-environment" || name == "--maternal_environment") {
        o.maternal_env = true;
    } else if (name == "--maternal-genetic" || name == "--maternal-gen" || name == "--maternal_genetic" ||
               name == "--maternal-genetic-effect") {
        o.maternal_genetic = true;
    } else if (name == "--snp-effect") {
        o.snp_effect = true;
    } else if (name == "--reliability" || name == "--r2") {
        o.reliability = true;
    } else if (name == "--phefile") {
        o.phefile = args.value(name);
    } else if (name == "--kin-file") {
        o.kin_file = args.value(name);
    } else if (name == "--out") {
        o.out = args.value(name);
        // Every output is the prefix plus a suffix: an empty prefix or a directory
        // would write hidden files such as ".log".
        if (o.out.empty()) throw OptionError(ERR + "--out must name a file prefix (got an empty value)");
        // back() is undefined on an empty string, so this test relies on the empty check standing
        // before it.
        if (o.out.back() == '/')
            throw OptionError(ERR + "--out must name a file prefix, not a directory (got " + o.out + ")");
        o.out_given = true;
    } else if (name == "--threads") {
        o.threads = to_int(name, args.value(name));
        // The limit is inclusive: on a machine with 8 hardware threads 32 is accepted and 33 is
        // refused.
        if (o.threads > thread_limit()) {
            throw OptionError(ERR + "--threads " + std::to_string(o.threads) + " is more than this machine can run (at most " +
                              std::to_string(thread_limit()) + ", four per hardware thread)");
        }
    } else if (name == "--phe-pos") {
        o.phe_pos = to_column(name, args.value(name), ERR + "Invalid phenotype column index ");
    } else if (name == "--phe-pos1") {
        o.phe_pos1 = to_column(name, args.value(name), ERR + "Invalid phenotype column index for trait 1: ");
    } else if (name == "--phe-pos2") {
        o.phe_pos2 = to_column(name, args.value(name), ERR + "Invalid phenotype column index for trait 2: ");
    } else if (name == "--covar-pos") {
        // The list is appended to, not replaced: "--covar-pos 2 --covar-pos 3,4" leaves 1, 2, 3 in
        // 0-based form. The single-column options such as --phe-pos instead keep their last value.
        append_columns(name, args.value(name), ERR + "Invalid covariate column index ", o.covar_pos);
    } else if (name == "--qcovar-pos") {
        append_columns(name, args.value(name), ERR + "Invalid quantitative covariate column index ", o.qcovar_pos);
    } else if (name == "--covar-pos1") {
        append_columns(name, args.value(name), ERR + "Invalid covariate column index for trait 1: ", o.covar_pos1);
    } else if (name == "--covar-pos2") {
        append_columns(name, args.value(name), ERR + "Invalid covariate column index for trait 2: ", o.covar_pos2);
    } else if (name == "--qcovar-pos1") {
        append_columns(name, args.value(name), ERR + "Invalid quantitative covariate column index for trait 1: ",
                       o.qcovar_pos1);
    } else if (name == "--qcovar-pos2") {
        append_columns(name, args.value(name), ERR + "Invalid quantitative covariate column index for trait 2: ",
                       o.qcovar_pos2);
    } else if (name == "--htd-col") {
        o.htd_col = to_column(name, args.value(name), ERR + "Invalid HTD column index ");
    } else if (name == "--dim-col") {
        o.dim_col = to_column(name, args.value(name), ERR + "Invalid DIM column index ");
    } else if (name == "--dam-col") {
        o.dam_col = to_column(name, args.value(name), ERR + "Invalid dam column index ");
    } else if (name == "--rr-order") {
        // Held in a local until the range test has passed; 1, 2 and 3 are the accepted orders.
        const int order = to_int(name, args.value(name));
        if (order < 1 || order > 3) throw OptionError(ERR + "--rr-order must be between 1 and 3 (Legendre order).");
        o.rr_order = order;
    } else if (name == "--resid-class-breaks") {
        // Collected in a local list, so the option field changes only after the list is known to
        // be non-empty, finite and strictly increasing.
        std::vector<double> breaks;
        // The standard exceptions of the shared break parser are translated here, so a malformed
        // list is reported as an OptionError with the option's name like other bad values.
        try {
            breaks = parse_rr_residual_breaks_spec(args.value(name));
        } catch (const std::invalid_argument&) {
            invalid_argument(name, "stod");
        } catch (const std::out_of_range&) {
            throw OptionError(ERR + "Value out of range for " + name);
        }
        if (breaks.empty()) throw OptionError(ERR + "--resid-class-breaks requires at least one numeric cut point");
        for (double b : breaks) {
            if (!std::isfinite(b)) throw OptionError(ERR + "--resid-class-breaks cut points must be finite numbers");
        }
        // Compares each cut point with the one before it, so a single cut point passes. "30,60,60"
        // fails at the third value, since equal neighbours would leave an empty class between
        // them.
        for (std::size_t i = 1; i < breaks.size(); ++i) {
            if (!(breaks[i] > breaks[i - 1])) {
                throw OptionError(ERR + "--resid-class-breaks must be strictly increasing");
            }
        }
        o.resid_class_breaks = breaks;  // a later occurrence replaces the list
    } else {
        return false;
    }
    return true;
}

// ---- REML and model options ----
bool parse_reml_option(const std::string& name, ArgCursor& args, RunOptions& o, std::ostream& warn) {
    if (name == "--var-method") {
        // Three forms are used: the typed text is stored and quoted in the error, the lower-case
        // copy is only for matching, and the enum value is the result. "Chol", "CHOLESKY" and "2"
        // all select Cholesky.
        const std::string typed = args.value(name);
        o.var_method_typed = typed;
        const std::string w = lower(typed);
        if (w == "direct" || w == "1") {
            o.var_method = DenseRemlMethod::Direct;
        } else if (w == "cholesky" || w == "chol" || w == "2") {
            o.var_method = DenseRemlMethod::Cholesky;
        } else if (w == "eigen" || w == "eig" || w == "3") {
            o.var_method = DenseRemlMethod::Eigen;
        } else if (w == "lowrank" || w == "low-rank" || w == "lr" || w == "4") {
            o.var_method = DenseRemlMethod::LowRank;
        } else if (w == "pcg_slq" || w == "pcg" || w == "slq" || w == "5") {
            o.var_method = DenseRemlMethod::PcgSlq;
        } else {
            invalid_choice(ERR + "Invalid --var-method: " + typed,
                           "   Valid options: Direct(1), Cholesky(2), Eigen(3), LowRank(4),PCG_SLQ(5)");
        }
        // Reached only after a valid choice, because invalid_choice throws. var_method_label reads
        // this flag to decide whether var_method is used at all.
        o.var_method_given = true;
    } else if (name == "--multi-var-method") {
        const std::string typed = args.value(name);
        const std::string w = lower(typed);
        // The words overlap with --var-method but the result differs: "cholesky" means the exact
        // AI engine here. Of the digit codes only 4 is taken, so "--multi-var-method 2" is
        // refused.
        if (w == "exact-ai" || w == "exact" || w == "cholesky" || w == "chol" || w == "ai") {
            o.multi_var_method = MultiVarMethod::ExactAi;
        } else if (w == "pcg-slq" || w == "pcg_slq" || w == "pcg" || w == "slq") {
            o.multi_var_method = MultiVarMethod::PcgSlq;
        } else if (w == "lowrank" || w == "low-rank" || w == "lr" || w == "4") {
            o.multi_var_method = MultiVarMethod::LowRank;
        } else {
            invalid_choice(ERR + "Invalid --multi-var-method: " + typed, "   Valid options: exact-ai, pcg-slq, lowrank");
        }
        o.multi_var_method_given = true;
    } else if (name == "--step-method") {
        // Only the lower-case form is kept, so an error message shows the value in lower case and
        // not as it was typed.
        const std::string w = lower(args.value(name));
        if (w == "default" || w == "model-default" || w == "model_default") {
            o.step_method = STEP_DEFAULT;
        } else if (w == "line-search" || w == "linesearch" || w == "line_search" || w == "ls") {
            o.step_method = STEP_LINE_SEARCH;
        } else if (w == "dogleg") {
            o.step_method = STEP_DOGLEG;
        } else if (w == "multi-try" || w == "multi_try" || w == "multitry" || w == "improving" ||
                   w == "improving-step" || w == "improving_step") {
            o.step_method = STEP_MULTI_TRY;
        } else if (w == "ai-halving" || w == "ai_halving" || w == "aihalving") {
            o.step_method = STEP_AI_HALVING;
        } else if (w == "gcta-ai" || w == "gcta_ai" || w == "gcta" || w == "damped-ai" || w == "damped_ai") {
            o.step_method = STEP_GCTA_AI;
        } else {
            invalid_choice(ERR + "Invalid --step-method: " + w,
                           "   Valid options: default, line-search, dogleg, multi-try, ai-halving, gcta-ai");
        }
        o.step_method_given = true;
    } else if (name == "--compute-precision" || name == "--precision" || name == "--kernel-precision") {
        const std::string w = lower(args.value(name));
        if (w == "float32" || w == "f32" || w == "single" || w == "single32") {
            o.precision = PRECISION_FLOAT32;
        } else if (w == "float64" || w == "f64" || w == "double" || w == "double64") {
            o.precision = PRECISION_FLOAT64;
        } else {
            // Quotes `name` and not a fixed option name because three spellings share this branch;
            // the message then shows the one on the command line.
            invalid_choice(ERR + "Invalid " + name + ": " + w, "   Valid options: float32, float64");
        }
        o.precision_given = true;
    } else if (name == "--probe-dist") {
        const std::string w = lower(args.value(name));
        if (w == "rademacher" || w == "rad") {
            o.probe_dist = SLQ_PROBE_RADEMACHER;
        } else if (w == "gaussian" || w == "normal" || w == "gauss") {
            o.probe_dist = SLQ_PROBE_GAUSSIAN;
        } else {
            invalid_choice(ERR + "Invalid --probe-dist: " + w, "   Valid options: rademacher, gaussian");
        }
    } else if (name == "--dense-reliability-method") {
        const std::string typed = args.value(name);
        // The function lowers the case itself and leaves its target unchanged on failure, so the
        // typed text can be passed as is and is still at hand for the message.
        if (!parse_dense_reliability_method(typed, o.dense_reliability_method)) {
            invalid_choice(ERR + "Invalid --dense-reliability-method: " + typed,
                           "   Valid options: auto, skip, full-mme, observed-exact");
        }
    } else if (name == "--step0") {
        const std::string& text = args.value(name);
        // No message of its own is passed, so "nan" fails with "--step0 must be a finite number"
        // while "0" or "-1" fails with the range message below.
        o.step0 = to_real(name, text);
        if (!(o.step0 > 0.0)) throw OptionError(ERR + "--step0 must be greater than 0 (got " + text + ")");
    } else if (name == "--max-iter") {
        const int limit = to_int(name, args.value(name));
        // One typed limit overrides all three iteration limits, whichever of them the chosen model
        // goes on to read.
        o.max_iter = o.max_iter_bivar = o.max_iter_mme = limit;
    } else if (name == "--lowrank-ratio") {
        const std::string& text = args.value(name);
        // A function and not a fixed text because the quoted value differs: the typed text for a
        // non-finite value, the parsed number for a finite one outside the range.
        auto message = [](const std::string& got) {
            return ERR + "--lowrank-ratio must be between 0 and 1 (got " + got + ")\n   Recommended range: 0.90 - 0.99";
        };
        const double ratio = to_real(name, text, message(text));
        // Zero is excluded and 1 is allowed. A ratio such as 0.75 passes with the warning below
        // and is still stored; 0.8 itself gives no warning.
        if (!(ratio > 0.0 && ratio <= 1.0)) throw OptionError(message(show(ratio)));
        if (ratio < 0.8) warn << "⚠️  Warning: --lowrank-ratio < 0.80 may lead to poor approximation quality\n";
        o.lowrank_ratio = ratio;
    } else if (name == "--lowrank-maxrank") {
        const int rank = to_int(name, args.value(name));
        if (rank < 50) throw OptionError(ERR + "--lowrank-maxrank must be >= 50 (got " + show(rank) + ")");
        // A warning only: 2001 is stored as typed. From 50 to 2000 nothing is printed, and below
        // 50 the run stops.
        if (rank > 2000) {
            warn << "⚠️  Warning: --lowrank-maxrank > 2000 may not provide additional benefits\n"
                 << "   Consider using Cholesky method instead for better performance\n";
        }
        o.lowrank_maxrank = rank;
    } else if (name == "--probe-seed") {
        o.probe_seed = to_seed(name, args.value(name));
    } else if (name == "--reliability-block-size") {
        const int block = to_positive_int(name, args.value(name));
        // Small blocks are raised without a message: 1 to 7 become 8. Zero and negative values
        // never get here because to_positive_int refuses them.
        o.reliability_block_size = block < 8 ? 8 : block;
    } else if (name == "--he-max-pairs") {
        o.he_max_pairs = to_positive_int(name, args.value(name));
    } else {
        return false;
    }
    return true;
}

// ---- sparse MME and solver options ----
bool parse_mme_option(const std::string& name, ArgCursor& args, RunOptions& o) {
    if (name == "--mme-solver") {
        const std::string w = lower(args.value(name));
        if (w == "auto") {
            // Sets only the flag and leaves mme_backend as it was, so the backend field does not
            // describe the request while the flag is true.
            o.mme_solver_auto = true;
        } else if (w == "ldlt" || w == "chol" || w == "direct") {
            // The flag has to be cleared along with setting the backend, so that the last
            // occurrence wins: after "--mme-solver auto --mme-solver pcg" the choice is PCG.
            o.mme_solver_auto = false;
            o.mme_backend = MME_BACKEND_LDLT;
        } else if (w == "pcg" || w == "iterative" || w == "matrix-free" || w == "matrix_free") {
            o.mme_solver_auto = false;
            o.mme_backend = MME_BACKEND_PCG;
        } else {
            throw OptionError(ERR + "Unknown --mme-solver: " + w + " (use auto | ldlt | pcg)");
        }
    } else if (name == "--mme-reml-mode") {
        const std::string w = lower(args.value(name));
        if (w == "auto") {
            o.mme_reml_mode = MME_REML_AUTO;
        } else if (w == "full") {
            o.mme_reml_mode = MME_REML_FULL;
        } else if (w == "observed-only" || w == "observed_only" || w == "observed" || w == "a22") {
            o.mme_reml_mode = MME_REML_OBSERVED_ONLY;
        } else {
            throw OptionError(ERR + "Unknown --mme-reml-mode: " + w + " (use auto | full | observed-only)");
        }
    } else if (name == "--trace-mode") {
        // Checks for the end of the line itself instead of calling value(), so a missing value is
        // answered with the list of choices and not with "Unknown argument". It also makes the
        // unchecked take() below valid.
        if (args.done()) throw OptionError(ERR + "--trace-mode requires one of: hutch | fdiff | exact");
        const std::string& typed = args.take();  // case-sensitive, unlike the other choices
        if (typed == "hutch") {
            o.trace_mode = TRACE_HUTCH;
        } else if (typed == "fdiff") {
            o.trace_mode = TRACE_FDIFF;
        } else if (typed == "exact") {
            o.trace_mode = TRACE_EXACT;
        } else {
            throw OptionError(ERR + "Unknown --trace-mode: " + typed + " (use hutch | fdiff | exact)");
        }
        o.trace_mode_given = true;
    } else if (name == "--mme-pcg-maxit") {
        // Stored before the check, which does no harm: the exception leaves parse_command_line,
        // and the partly filled options never reach the caller. The lower limit of 20 is itself
        // accepted.
        o.mme_pcg_maxit = to_int(name, args.value(name));
        if (o.mme_pcg_maxit < 20) throw OptionError(ERR + "--mme-pcg-maxit must be >= 20");
    } else if (name == "--mme-pcg-tol") {
        // One text serves two failures: to_real uses it for "nan" and "inf", and the test below
        // for zero and negative values. A tolerance of 1 or more has its own message, so the
        // accepted range is above 0 and below 1.
        const std::string message = ERR + "--mme-pcg-tol must be > 0";
        o.mme_pcg_tol = to_real(name, args.value(name), message);
        if (!(o.mme_pcg_tol > 0.0)) throw OptionError(message);
        // A relative residual of 1 is met before the first iteration.
        if (o.mme_pcg_tol >= 1.0) throw OptionError(ERR + "--mme-pcg-tol must be < 1 (got " + show(o.mme_pcg_tol) + ")");
    } else if (name == "--mme-pcg-probes") {
        o.mme_pcg_probes = to_int(name, args.value(name));
        if (o.mme_pcg_probes < 2) throw OptionError(ERR + "--mme-pcg-probes must be >= 2");
    } else if (name == "--mme-pcg-lanczos") {
        o.mme_pcg_lanczos = to_int(name, args.value(name));
        if (o.mme_pcg_lanczos < 5) throw OptionError(ERR + "--mme-pcg-lanczos must be >= 5");
    } else if (name == "--hutch-score") {
        o.hutch_score = to_positive_int(name, args.value(name));
        // Kept beside the value so that a typed count can be told apart from the default, even
        // when the two are equal.
        o.hutch_score_given = true;
    } else if (name == "--normalize") {
        o.normalize = true;
    } else {
        return false;
    }
    return true;
}

// --indep-pairwise-kb / --indep-pairwise-count: window, step and r-squared in
// the next three arguments; only one pruning request per run.
void parse_ld_prune(const std::string& name, ArgCursor& args, QCLdPruneSpec& prune) {
    const bool kb = name == "--indep-pairwise-kb";
    // All three values must be present before the first is read, because take() does not check for
    // the end of the line.
    if (args.remaining() < 3) {
        throw OptionError(ERR + name + (kb ? " requires <win_kb> <step> <r2>" : " requires <win> <step> <r2>"));
    }
    // The mode doubles as the mark that a pruning request was already read, so a second one is
    // refused even when it repeats the same option.
    if (prune.mode != LD_PRUNE_NONE) {
        throw OptionError(ERR + "specify only one of --indep-pairwise-kb or --indep-pairwise-count");
    }
    prune.mode = kb ? LD_PRUNE_KB : LD_PRUNE_SNPS;
    const std::string window_message = ERR + name + " window must be > 0";
    const std::string r2_message = ERR + name + " r2 must be in (0, 1]";
    // Holds the window of either kind so that one test below covers both; an int converts to
    // double exactly. Only the window field of the chosen mode is written.
    double window = 0.0;
    if (kb) {
        // A window in kb may have a fraction, such as 0.5; a window counted in SNPs goes through
        // to_int, where "0.5" fails.
        prune.window_kb = window = to_real(name, args.take(), window_message);
    } else {
        prune.window_snps = to_int(name, args.take());
        window = prune.window_snps;
    }
    prune.step = to_int(name, args.take());
    prune.r2 = to_real(name, args.take(), r2_message);
    // The ranges are tested only after all three values have been converted. With "0 x 0.2" the
    // error is therefore about the step "x", not about the window of 0.
    if (!(window > 0.0)) throw OptionError(window_message);
    if (prune.step <= 0) throw OptionError(ERR + name + " step must be > 0");
    if (!(prune.r2 > 0.0 && prune.r2 <= 1.0)) throw OptionError(r2_message);
}

// A QC threshold in [0, high]; the default -1 means no filter.
double qc_threshold(const std::string& name, const std::string& text, const std::string& message, double high) {
    // A typed -1 is refused, so a filter can be left off only by leaving out its option. The upper
    // end is included: with a limit of 0.5, 0.5 passes and 0.51 fails. Non-finite and out-of-range
    // values share one message.
    const double value = to_real(name, text, message);
    if (!(value >= 0.0 && value <= high)) throw OptionError(message);
    return value;
}

// ---- genotype, QC and kinship options ----
bool parse_genotype_option(const std::string& name, ArgCursor& args, RunOptions& o) {
    if (name == "--bedfile") {
        o.bedfile = args.value(name);
        o.bedfile_given = true;
    } else if (name == "--pedigree") {
        o.pedigree = args.value(name);
        o.pedigree_given = true;
    } else if (name == "--extract") {
        o.extract = args.value(name);
    } else if (name == "--exclude") {
        o.exclude = args.value(name);
    } else if (name == "--keep") {
        o.keep = args.value(name);
    } else if (name == "--remove") {
        o.remove = args.value(name);
    } else if (name == "--maf") {
        // The upper limit is 0.5 and not 1 because the rarer of two alleles cannot have a
        // frequency above one half.
        o.maf = qc_threshold(name, args.value(name), ERR + "--maf must be between 0 and 0.5", 0.5);
    } else if (name == "--hwe") {
        o.hwe = qc_threshold(name, args.value(name), ERR + "--hwe must be between 0 and 1", 1.0);
    } else if (name == "--geno-rate") {
        o.geno_rate = qc_threshold(name, args.value(name), ERR + "--geno-rate must be between 0 and 1", 1.0);
    } else if (name == "--indv-rate") {
        o.indv_rate = qc_threshold(name, args.value(name), ERR + "--indv-rate must be between 0 and 1", 1.0);
    } else if (name == "--indep-pairwise-kb" || name == "--indep-pairwise-count") {
        parse_ld_prune(name, args, o.ld_prune);
    } else if (name == "--kin-method") {
        const int method = to_int(name, args.value(name));
        // The codes are not contiguous, so each is compared by itself; a range test from 0 to 32
        // would let 3 to 29 through.
        if (method != 0 && method != 1 && method != 2 && method != 30 && method != 31 && method != 32) {
            throw OptionError(ERR + "--kin-method must be one of 0, 1, 2, 30, 31, 32");
        }
        o.kin_method = method;
    } else if (name == "--kin-lambda") {
        // Any finite value is accepted, negative ones included, and the same holds for
        // --kin-omega; only --kin-tau must be above zero.
        o.kin_lambda = to_real(name, args.value(name));
    } else if (name == "--kin-tau") {
        const std::string message = ERR + "--kin-tau must be a finite number above 0";
        o.kin_tau = to_real(name, args.value(name), message);
        if (!(o.kin_tau > 0.0)) throw OptionError(message);
    } else if (name == "--kin-omega") {
        o.kin_omega = to_real(name, args.value(name));
    } else if (name == "--dom") {
        o.dom = true;
    } else if (name == "--dom-method") {
        const int method = to_int(name, args.value(name));
        // Not the same set as for --kin-method: 0 is refused here and 3 is accepted, so the two
        // lists cannot share one check.
        if (method != 1 && method != 2 && method != 3 && method != 30 && method != 31 && method != 32) {
            throw OptionError(ERR + "--dom-method must be one of 1, 2, 3, 30, 31, 32");
        }
        o.dom_method = method;
    } else if (name == "--epi-aa") {
        o.epi_aa = true;
    } else if (name == "--epi-ad") {
        o.epi_ad = true;
    } else if (name == "--epi-dd") {
        o.epi_dd = true;
    } else if (name == "--block-size") {
        o.block_size = to_positive_int(name, args.value(name));
    } else if (name == "--blas-accum") {
        const std::string w = lower(args.value(name));
        // Matched without regard to case, and the short forms "syrk" and "gemm" mean the same as
        // the names with the leading s.
        if (w == "auto") {
            o.blas_accum = BLAS_ACCUM_AUTO;
        } else if (w == "ssyrk" || w == "syrk") {
            o.blas_accum = BLAS_ACCUM_SSYRK;
        } else if (w == "sgemm" || w == "gemm") {
            o.blas_accum = BLAS_ACCUM_SGEMM;
        } else {
            throw OptionError(ERR + "--blas-accum must be auto, ssyrk, or sgemm");
        }
    } else if (name == "--kin-bin") {
        o.kin_bin = true;
    } else if (name == "--also-text") {
        o.also_text = true;
    } else if (name == "--Ainv") {
        // Option names keep their case, unlike most values: "--ainv" matches nothing and ends as
        // an unknown argument.
        o.ainv = true;
    } else if (name == "--Hinv") {
        o.hinv = true;
    } else {
        // This is the last group asked, so false from here makes parse_command_line report the
        // name as unknown.
        return false;
    }
    return true;
}

}  // namespace

std::string var_method_label(const RunOptions& o) {
    // Without --var-method the label is the fixed text "PCG_SLQ", and the value held in var_method
    // is not looked at.
    return o.var_method_given ? dense_reml_method_name(o.var_method) : "PCG_SLQ";
}

// Returns false and leaves `method` untouched when the word is not known, so a caller can pass its
// live setting and decide by itself how to report the failure. Letter case does not matter.
bool parse_dense_reliability_method(std::string text, DenseReliabilityMethod& method) {
    text = lower(text);
    if (text == "auto") {
        method = DENSE_REL_AUTO;
    } else if (text == "skip" || text == "none" || text == "off") {
        method = DENSE_REL_SKIP;
    } else if (text == "full-mme" || text == "full_mme" || text == "full" || text == "mme") {
        method = DENSE_REL_FULL_MME;
    } else if (text == "observed-exact" || text == "observed_exact" || text == "observed" || text == "obs-exact" ||
               text == "obs_exact") {
        method = DENSE_REL_OBSERVED_EXACT;
    } else {
        return false;
    }
    return true;
}

RunOptions parse_command_line(const std::vector<std::string>& argv, std::ostream& warn) {
    RunOptions o;
    ArgCursor args(argv);
    // These two flags stay local because a single occurrence does not settle the request: the
    // meaning of --predict and the number of --multi-kins files are known only when the whole line
    // has been read.
    bool predict_seen = false;
    bool multi_kins_seen = false;
    while (!args.done()) {
        const std::string name = args.take();
        // The groups are asked in a fixed order and the first match consumes the name together
        // with its values. After a false the cursor still stands just behind the name, so the next
        // group sees the same state.
        if (parse_mode_file_column_option(name, args, o, predict_seen, multi_kins_seen)) continue;
        if (parse_reml_option(name, args, o, warn)) continue;
        if (parse_mme_option(name, args, o)) continue;
        if (parse_genotype_option(name, args, o)) continue;
        throw OptionError(ERR + "Unknown argument " + name);
    }
    if (multi_kins_seen) {
        // Counts the files of all occurrences together: "--multi-kins a,b" and "--multi-kins a
        // --multi-kins b" both pass, "--multi-kins a" fails. Duplicates are counted as typed.
        if (o.multi_kins.size() < 2) throw OptionError(ERR + "--multi-kins requires at least 2 files");
        o.multi_kins_mode = true;
    }
    // --predict is the two-trait request whenever --two-traits is on the line,
    // wherever the two stand.
    if (predict_seen) (o.two_traits ? o.predict_two : o.predict_single) = true;
    // Reached only when every argument has been consumed by some option and each value has passed
    // its own check; otherwise an exception has already left the function.
    return o;
}

}  // namespace quennix
