/*
 * Turns a comma-separated list of cut points into class boundaries and uses them to sort days in
 * milk into residual classes. The break list from the parser feeds both the printed form and the
 * class lookup, while labels and per-record variances read the bounds and class numbers already
 * stored in the data set. Class indices are zero-based in the code and one-based in the labels.
 */
#include "testday/residual_classes.h"

#include <stdexcept>

#include "report/result_header.h"
#include "testday/test_day_data.h"

namespace quennix {

std::vector<double> parse_rr_residual_breaks_spec(const std::string& text) {
    std::vector<double> breaks;
    std::size_t start = 0;
    // The bound is <= so that empty text still makes one harmless pass. For "60,200" the first
    // pass takes "60" and sets start to 3, the second takes "200" and sets start to 7, past the
    // size of 6.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string piece = text.substr(start, comma - start);
        if (!piece.empty()) {
            try {
                breaks.push_back(std::stod(piece));
            } catch (const std::invalid_argument&) {
                throw std::invalid_argument("stod");  // the same reason text on every library
            }
        }
        start = comma + 1;
    }
    return breaks;
}

std::string format_rr_residual_breaks(const std::vector<double>& breaks) {
    if (breaks.empty()) return "homogeneous";
    std::string text;
    for (std::size_t i = 0; i < breaks.size(); ++i) {
        if (i > 0) text += ',';
        text += formatResultNumber(breaks[i]);
    }
    return text;
}

int assign_rr_residual_class(double dim, const std::vector<double>& breaks) {
    // The scan relies on ascending breaks: with 60 and 200, DIM 60 gives 0, 61 gives 1 and 201
    // gives 2. A NaN fails each comparison and lands in the last class.
    for (std::size_t c = 0; c < breaks.size(); ++c)
        if (dim <= breaks[c]) return static_cast<int>(c);
    return static_cast<int>(breaks.size());
}

std::string format_rr_residual_class_label(const DenseTestDayRRData& data, int c) {
    std::string label = "Class_" + std::to_string(c + 1);
    const int C = data.n_classes;
    if (c < 0 || c >= C) return label;
    // The bounds are read when a lambda is called, which is after the index check above.
    const auto lower = [&] { return formatResultNumber(data.class_lower[static_cast<std::size_t>(c)]); };
    const auto upper = [&] { return formatResultNumber(data.class_upper[static_cast<std::size_t>(c)]); };
    if (c == 0) return label + " [<= " + upper() + "]";
    if (c == C - 1) return label + " [> " + lower() + "]";
    return label + " [" + lower() + ", " + upper() + "]";
}

Eigen::VectorXd expand_rr_residual_variance_to_rows(const DenseTestDayRRData& data,
                                                    const Eigen::Ref<const Eigen::VectorXd>& class_variances) {
    const Eigen::Index n = static_cast<Eigen::Index>(data.record_class.size());
    Eigen::VectorXd rows = Eigen::VectorXd::Zero(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const int c = data.record_class[static_cast<std::size_t>(i)];
        if (c >= 0 && c < class_variances.size()) rows[i] = class_variances[c];
    }
    return rows;
}

}  // namespace quennix
