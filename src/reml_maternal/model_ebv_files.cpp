/*
 * Writes a tab-separated table of two effects per animal, with one shared writer driven by three
 * constant layouts that hold the header word, messages and choice of a total column. The public
 * functions only pick a layout. Those taking an OutputSet add the file to it and return the log
 * text, leaving the commit to the caller; those taking a Logger own a set, commit it and then log.
 */
#include "reml_maternal/model_ebv_files.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/output_file.h"
#include "core/run_log.h"
#include "report/result_header.h"

namespace quennix {

namespace {

// What differs between the three files. Besides adding the last column, total decides whether the
// length of total_ebv is checked.
struct EbvLayout {
    const char* second;         // header word of the second effect
    bool total;                 // the repeatability file's per-animal total
    const char* missing_error;  // fewer than two components
    const char* size_error;
    const char* open_error;     // followed by the path
    const char* saved;          // followed by the path
    const char* note;           // after the saved line, or nullptr
};

const EbvLayout REPEATABILITY{"PermanentEnv",
                              true,
                              "Repeatability EBV output requires genetic and permanent-environment effects",
                              "Repeatability EBV size mismatch",
                              "Cannot write repeatability EBV file: ",
                              "✓ Repeatability EBV saved to: ",
                              nullptr};
// The note carries its own line break, because the writer adds one only after the path.
const EbvLayout MATERNAL_ENV{
    "MaternalEnv",
    false,
    "Maternal-environment EBV output requires direct genetic and maternal-environment effects",
    "Maternal-environment EBV size mismatch",
    "Cannot write maternal-environment EBV file: ",
    "✓ Maternal-environment effects saved to: ",
    "ℹ️  No per-ID total effect column is written because direct genetic and maternal-environment effects act on "
    "different biological roles.\n"};
const EbvLayout MATERNAL_GENETIC{
    "MaternalGenetic",
    false,
    "Maternal-genetic EBV output requires direct genetic and maternal-genetic effects",
    "Maternal-genetic EBV size mismatch",
    "Cannot write maternal-genetic EBV file: ",
    "✓ Maternal-genetic effects saved to: ",
    "ℹ️  No per-ID total effect column is written because direct genetic and maternal-genetic effects act on "
    "different biological roles.\n"};

// All four vectors must have one entry per ID. A null, failed or partly filled record makes the
// writer drop the reliability columns for the whole file rather than raise an error.
bool reliability_usable(const RepeatabilityReliabilityStats* s, Eigen::Index n) {
    return s != nullptr && s->ok && s->pev_genetic.size() == n && s->rel_genetic.size() == n &&
           s->pev_second.size() == n && s->rel_second.size() == n;
}

// The standard error is the square root of the PEV: 0.25 gives 0.5. A negative PEV gives NaN here,
// while the PEV column beside it still shows the negative value.
std::string se_of(double pev) {
    return formatResultNumber(pev < 0.0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(pev));
}

// Checks the result, then streams the table into a file of the given set. Components after the
// second are ignored. Row i joins ids[i] with entry i of each vector, so the IDs must be in the
// order of the effects; only the lengths are checked.
std::string write_ebv(const EbvLayout& layout, const MultiComponentResult& result, const std::vector<std::string>& ids,
                      const std::string& prefix, const RepeatabilityReliabilityStats* reliability, OutputSet& files) {
    // This check must come before the references to components 0 and 1 are taken.
    if (result.component_ebv.size() < 2) throw std::runtime_error(layout.missing_error);
    const auto n = static_cast<Eigen::Index>(ids.size());
    const Eigen::VectorXd& genetic = result.component_ebv[0];
    const Eigen::VectorXd& second = result.component_ebv[1];
    // Both size checks run before the file is opened, so a mismatch adds nothing to the set.
    if (genetic.size() != n || second.size() != n || (layout.total && result.total_ebv.size() != n))
        throw std::runtime_error(layout.size_error);

    const std::string path = model_ebv_path(prefix);
    // Decided once, so the header and every row agree on the columns: 3 without reliability and 9
    // with it, plus 1 when the layout has a total.
    const bool with_rel = reliability_usable(reliability, n);
    std::ostream& out = files.open(path, std::ios::out, std::string(layout.open_error) + path);
    const std::string second_name = layout.second;
    out << "ID\tEBV";
    if (with_rel) out << "\tSE_EBV\tPEV_EBV\tReliability_EBV";
    out << "\t" << second_name;
    if (with_rel) out << "\tSE_" << second_name << "\tPEV_" << second_name << "\tReliability_" << second_name;
    out << (layout.total ? "\tTotal\n" : "\n");
    for (Eigen::Index i = 0; i < n; ++i) {
        // The fields must follow the header's order: value, SE, PEV and reliability of the first
        // effect, then the same for the second, then the total.
        out << ids[static_cast<std::size_t>(i)] << "\t" << formatResultNumber(genetic[i]);
        if (with_rel)
            out << "\t" << se_of(reliability->pev_genetic[i]) << "\t" << formatResultNumber(reliability->pev_genetic[i])
                << "\t" << formatResultNumber(reliability->rel_genetic[i]);
        out << "\t" << formatResultNumber(second[i]);
        if (with_rel)
            out << "\t" << se_of(reliability->pev_second[i]) << "\t" << formatResultNumber(reliability->pev_second[i])
                << "\t" << formatResultNumber(reliability->rel_second[i]);
        if (layout.total) out << "\t" << formatResultNumber(result.total_ebv[i]);
        out << "\n";
    }
    // Returned rather than logged, since the file is not yet committed and a message now could
    // announce a file that never appears.
    return std::string(layout.saved) + path + "\n" + (layout.note != nullptr ? layout.note : "");
}

// The set lives only for this call. Committing comes before logging, so an exception from the
// commit leaves no saved line in the log.
void write_ebv(const EbvLayout& layout, const MultiComponentResult& result, const std::vector<std::string>& ids,
               const std::string& prefix, Logger& logger, const RepeatabilityReliabilityStats* reliability) {
    OutputSet files;
    const std::string saved = write_ebv(layout, result, ids, prefix, reliability, files);
    files.commit();
    logger << saved;
}

}  // namespace

// The only one of the three models whose result needs a total_ebv of matching length.
std::string writeRepeatabilityEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                                  const std::string& prefix, const RepeatabilityReliabilityStats* reliability,
                                  OutputSet& files) {
    return write_ebv(REPEATABILITY, result, ids, prefix, reliability, files);
}

std::string writeMaternalEnvEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                                const std::string& prefix, const RepeatabilityReliabilityStats* reliability,
                                OutputSet& files) {
    return write_ebv(MATERNAL_ENV, result, ids, prefix, reliability, files);
}

// A total_ebv in the result is neither checked nor written here.
std::string writeMaternalGeneticEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                                    const std::string& prefix, const RepeatabilityReliabilityStats* reliability,
                                    OutputSet& files) {
    return write_ebv(MATERNAL_GENETIC, result, ids, prefix, reliability, files);
}

// The writer takes its path from here too, so callers that need the file's name get the same one:
// prefix "run1" gives "run1.ebv".
std::string model_ebv_path(const std::string& prefix) { return prefix + ".ebv"; }

// For a caller with no other results to commit together with this file.
void writeRepeatabilityEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                           const std::string& prefix, Logger& logger, const RepeatabilityReliabilityStats* reliability) {
    write_ebv(REPEATABILITY, result, ids, prefix, logger, reliability);
}

void writeMaternalEnvEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                         const std::string& prefix, Logger& logger, const RepeatabilityReliabilityStats* reliability) {
    write_ebv(MATERNAL_ENV, result, ids, prefix, logger, reliability);
}

void writeMaternalGeneticEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                             const std::string& prefix, Logger& logger,
                             const RepeatabilityReliabilityStats* reliability) {
    write_ebv(MATERNAL_GENETIC, result, ids, prefix, logger, reliability);
}

}  // namespace quennix
