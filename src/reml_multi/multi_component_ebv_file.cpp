/*
 * Writes the predicted values as a tab-separated table, one line per ID with a column per
 * component and the total last. All sizes and values are checked before the output is opened, and
 * the file is committed only after its last row, so a failure on the way does not report success.
 */
#include "reml_multi/multi_component_ebv_file.h"

#include <stdexcept>

#include "core/number_text.h"
#include "core/output_file.h"
#include "report/result_header.h"
#include "core/run_log.h"
#include "reml_multi/multi_component_report.h"

namespace quennix {

namespace {

// The rule character takes several bytes in UTF-8, so it is appended as a string; the fill
// constructor of std::string repeats a single char only.
std::string heavy_rule() {
    std::string rule;
    for (int i = 0; i < 50; ++i) rule += "━";
    return rule;
}

}  // namespace

std::string multi_component_ebv_path(const std::string& prefix) { return prefix + ".ebv.total.txt"; }

void writeMultiComponentEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                            const std::vector<std::string>& names, const std::string& prefix, Logger& logger) {
    const std::string rule = heavy_rule();
    logger << "\n" << rule << "\n📝 Writing Multi-Component Breeding Values\n" << rule << "\n\n";
    logger << "Samples: " << ids.size() << "\nComponents: " << names.size() << "\n\n";

    const auto count = static_cast<Eigen::Index>(ids.size());
    // Component k is printed under name k, so the two lists must have equal length.
    if (result.component_ebv.size() != names.size())
        throw std::runtime_error("Component EBV count does not match component names");
    // Must precede the finiteness checks, which are handed a bare pointer and ids.size() as the
    // number of values to read.
    for (const Eigen::VectorXd& u : result.component_ebv)
        if (u.size() != count) throw std::runtime_error("Component EBV length does not match sample IDs");
    if (result.total_ebv.size() != count) throw std::runtime_error("Total EBV length does not match sample IDs");
    for (const Eigen::VectorXd& u : result.component_ebv)
        require_finite_estimates(u.data(), ids.size(), "A component breeding value", ids);
    require_finite_estimates(result.total_ebv.data(), ids.size(), "A total breeding value", ids);

    const std::string path = multi_component_ebv_path(prefix);
    OutputSet files;
    std::ofstream* out = nullptr;
    try {
        out = &files.open(path);
    } catch (const std::exception&) {
        // Whatever the reason for the failed open, callers get one message form that names the
        // path.
        logger << "❌ Error: Cannot open " << path << "\n";
        throw std::runtime_error("Cannot open " + path);
    }
    std::string line = "ID";
    for (const std::string& name : names) line += "\tEBV_" + multi_reml_column_name(name);
    line += "\tEBV_Total\n";
    *out << line;
    for (Eigen::Index i = 0; i < count; ++i) {
        // The same string is reused for each row, which keeps its buffer instead of allocating
        // anew per ID.
        line = ids[static_cast<std::size_t>(i)];
        for (const Eigen::VectorXd& u : result.component_ebv) {
            line += '\t';
            append_fixed_text(line, u[i], 6);
        }
        line += '\t';
        append_fixed_text(line, result.total_ebv[i], 6);
        line += '\n';
        *out << line;
    }
    // Nothing counts as written until here; the success message has to stay after it.
    files.commit();
    logger << "   ✓ Component and total EBV → " << path << "\n\n✓ All breeding values saved successfully\n"
           << rule << "\n";
}

}  // namespace quennix
