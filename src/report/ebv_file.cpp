/*
 * Writes breeding values as a tab-separated table, one row per ID, with error columns when usable
 * reliability figures are supplied. write_ebv_table does the formatting for any stream, and the
 * two writeRanEffToFile overloads differ in who owns the file: one opens and closes it itself, the
 * other takes a stream from the caller's output set. Input is checked before a file is opened, so
 * a rejected table does not leave a partial file behind.
 */
#include "report/ebv_file.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/number_text.h"
#include "core/output_file.h"
#include "report/result_header.h"

namespace quennix {

namespace {

// A breeding value that is not a number ends the run before the file is opened.
void require_finite_ebv(const Eigen::Ref<const Eigen::MatrixXd>& ebv, const std::vector<std::string>& ids) {
    // Without a column there is no value to test; callers reject that case themselves when there
    // are rows.
    if (ebv.cols() < 1) return;
    const Eigen::VectorXd values = ebv.col(0);
    require_finite_estimates(values.data(), static_cast<std::size_t>(values.size()), "A breeding value", ids);
}

}  // namespace

void write_ebv_table(std::ostream& out, const Eigen::Ref<const Eigen::MatrixXd>& ebv,
                     const std::vector<std::string>& ids, const ReliabilityStats* stats, const std::string& id_label,
                     const std::string& value_label) {
    const Eigen::Index n = ebv.rows();
    if (static_cast<std::size_t>(n) != ids.size()) {
        throw std::runtime_error("Error：sample_ids and ran_eff row number were not matched！");
    }
    if (n > 0 && ebv.cols() < 1) throw std::runtime_error("Breeding values have no column to write");
    require_finite_ebv(ebv, ids);
    // The extra columns appear together or not at all. Vectors of another length than the table
    // drop them, which also keeps the row index below within bounds.
    const bool with_reliability =
        stats != nullptr && stats->valid && stats->pev.size() == n && stats->reliability.size() == n;
    out << id_label << '\t' << value_label;
    if (with_reliability) out << "\tSE\tPEV\tReliability";
    out << '\n';
    for (Eigen::Index i = 0; i < n; ++i) {
        out << ids[static_cast<std::size_t>(i)] << '\t' << detail::general_text(ebv(i, 0), 6);
        if (with_reliability) {
            const double pev = stats->pev(i);
            // A negative PEV has no square root, so its SE becomes NaN while the PEV itself is
            // still written.
            const double se = pev >= 0.0 ? std::sqrt(pev) : std::numeric_limits<double>::quiet_NaN();
            out << '\t' << formatResultNumber(se) << '\t' << formatResultNumber(pev) << '\t'
                << formatResultNumber(stats->reliability(i));
        }
        out << '\n';
    }
}

void writeRanEffToFile(const Eigen::Ref<const Eigen::MatrixXd>& ebv, const std::vector<std::string>& ids,
                       const std::string& path, const ReliabilityStats* stats) {
    // These checks are repeated inside write_ebv_table, but by then the file would already be
    // open; here they run before it is touched.
    if (static_cast<std::size_t>(ebv.rows()) != ids.size()) {
        throw std::runtime_error("Error：sample_ids and ran_eff row number were not matched！");
    }
    if (ebv.rows() > 0 && ebv.cols() < 1) throw std::runtime_error("Breeding values have no column to write: " + path);
    require_finite_ebv(ebv, ids);
    std::ofstream out = open_result_file(path, "无法打开文件 " + path);
    write_ebv_table(out, ebv, ids, stats, "Sample_ID", "Ran_Effects");
    close_result_file(out, path);
}

void writeRanEffToFile(const Eigen::Ref<const Eigen::MatrixXd>& ebv, const std::vector<std::string>& ids,
                       const std::string& path, const ReliabilityStats* stats, OutputSet& files) {
    if (static_cast<std::size_t>(ebv.rows()) != ids.size()) {
        throw std::runtime_error("Error：sample_ids and ran_eff row number were not matched！");
    }
    if (ebv.rows() > 0 && ebv.cols() < 1) throw std::runtime_error("Breeding values have no column to write: " + path);
    // The stream belongs to the set, so it is not closed here.
    write_ebv_table(files.open(path), ebv, ids, stats, "Sample_ID", "Ran_Effects");
}

}  // namespace quennix
