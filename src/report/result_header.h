#pragma once
// The common head of every result text file, the number formats of all result
// files and log tables, and the labels that describe how a fit was obtained.
#include <cstddef>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace quennix {

class Logger;

// Writes the framed title, software, version, run time, command, method and
// convergence lines, then the optional "Input Summary:" and "Warnings:" blocks and
// one empty line. Only text is written: the stream's format settings are untouched.
std::ostream& writeStandardResultHeader(std::ostream& out, const std::string& title, const std::string& method,
                                        const std::string& convergence,
                                        const std::vector<std::pair<std::string, std::string>>& input_summary = {},
                                        const std::vector<std::string>& warnings = {});

// What a result file shows where a number is not available. A value that is not a
// finite number is never printed as a number: estimates are checked first
// (require_finite_estimates) and a missing SE, PEV, test statistic or p-value is
// printed as this marker, with a warning from its writer.
constexpr const char* RESULT_NA = "NA";

// Throws NumericalFailure "<what> is not a finite number (<where>)" naming the
// first entry that is NaN or infinite; `names`, when as long as the values,
// names that entry, otherwise its 1-based position does.
void require_finite_estimates(const double* values, std::size_t count, const std::string& what,
                              const std::vector<std::string>& names = {});

// True when any of the values is not a finite number.
bool any_not_finite(const double* values, std::size_t count);

// Fixed or general notation of a result-file number, RESULT_NA when it is not finite.
std::string result_fixed(double x, int decimals);
std::string result_general(double x, int significant);
// Fixed with `decimals` for 0 and |x| >= fixed_from, otherwise 6 significant
// digits, so that a variance in large trait units (1e-7) keeps its digits where
// fixed notation would print only zeros; RESULT_NA when not finite.
std::string result_fixed_or_general(double x, int decimals, double fixed_from = 1.0);

// Numbers of result files: scientific with 5 decimals for 0 < |x| < 1e-4, otherwise
// 6 significant digits (0.5, 1234.57, 1.23457e+06); RESULT_NA when not finite.
std::string formatResultNumber(double x);
// Sums of squares and mean squares: scientific with 2 decimals for 0 < |x| < 1,
// otherwise fixed without decimals.
std::string formatAnovaNumber(double x);
// p-values: "<2e-16" below 2e-16 (negative values included), scientific with 2
// decimals below 1e-4, otherwise fixed with 4 decimals.
std::string formatAnovaPvalue(double p);

// "Not converged" for a fit that stopped before convergence; a converged one is
// "Boundary convergence" when `boundary` is set, else "Converged".
std::string convergenceLabel(bool converged, bool boundary);

// The REML engines whose result labels the writers know, in the order
// splitMethodAndStep compares them. A fit names its engine by this value and
// takes its label, engine name and step name from one table.
enum class KnownRemlMethod : int {
    Reml,  // a record no engine has labelled yet
    He,
    ExactAiDogleg,
    ExactAiLineSearch,
    ExactAiGcta,
    PcgSlqDogleg,
    PcgSlqLineSearch,
    LowRankDogleg,
    LowRankLineSearch,
    CorrelatedExactAi,
    RrTdmExactAiDogleg,
    RrTdmExactAiLineSearch,
    RrTdmPcgSlqDogleg,
    RrTdmPcgSlqLineSearch,
};

struct MethodBreakdown {
    const char* label;   // the method line of the result header
    const char* engine;  // "REML engine: " name
    const char* step;    // "Step method: " name, empty when there is none
};

const MethodBreakdown& known_method_breakdown(KnownRemlMethod method);

// Maps a model's method label to (engine name, step-method name); either may be empty.
std::pair<std::string, std::string> splitMethodAndStep(const std::string& method_label);

// "REML engine: " and "Step method: " lines, each only when its name is not empty.
void writeMethodBreakdown(std::ostream& out, const std::string& engine, const std::string& step);
void writeMethodBreakdown(Logger& log, const std::string& engine, const std::string& step);

}  // namespace quennix
