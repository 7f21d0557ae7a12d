/*
 * Turns a blank-separated phenotype table into two traits' responses and design matrices, and
 * prepares those designs and the raw correlation for a fit. The reader collects kept records in
 * file order into parallel vectors, so one index means the same record in IDs, responses, factor
 * texts and quantitative values. Designs are built after the last line has been read, because a
 * factor's levels are not known before then. Rank reduction is a separate step that the reader
 * does not call; it replaces a design and its column names together.
 */
#include "reml_bivariate/bivar_phenotype.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>

#include "phenotype/cell_rules.h"

namespace quennix {

namespace {

// The match is on exact text: "-9" is missing, but "-9.0" or "Na" is not and goes on as an
// ordinary value.
bool is_bivar_missing(const std::string& token) {
    return token == "NA" || token == "na" || token == "-9" || token == ".";
}

// Runs of blanks and leading or trailing blanks produce no empty tokens, so a blank line returns
// an empty vector.
std::vector<std::string> split_blanks(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && detail::is_c_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !detail::is_c_space(line[i])) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

// The column arrives 0-based and is reported 1-based: token index 2 appears as column 3 in the
// message.
double parse_value(const std::string& token, std::size_t line_no, int column, const std::string& path) {
    double value = 0.0;
    if (!safeStringToDouble(token, value))
        throw std::runtime_error("Invalid number '" + token + "' at line " + std::to_string(line_no) + ", column " +
                                 std::to_string(column + 1) + " of " + path);
    return value;
}

// One trait's design from its kept factor texts and quantitative values.
void build_design(const std::vector<std::vector<std::string>>& factors, const std::vector<int>& factor_cols,
                  const std::vector<std::vector<double>>& quants, const std::vector<int>& quant_cols,
                  Eigen::MatrixXd& X, std::vector<std::string>& names) {
    // Each kept record has an entry here even when the trait has no factor columns, so this is the
    // record count in that case too.
    const std::size_t n = factors.size();
    std::vector<std::vector<std::string>> levels(factor_cols.size());
    // Counts the columns before allocating X. One factor with levels A, B, C and one quantitative
    // column give 1 + 2 + 1 = 4.
    std::size_t p = 1;
    for (std::size_t f = 0; f < factor_cols.size(); ++f) {
        for (std::size_t i = 0; i < n; ++i) levels[f].push_back(factors[i][f]);
        // std::unique removes adjacent duplicates only, hence the sort first. The order is
        // textual: "10" comes before "2" and so becomes the reference level.
        std::sort(levels[f].begin(), levels[f].end());
        levels[f].erase(std::unique(levels[f].begin(), levels[f].end()), levels[f].end());
        // Needs at least one record, or the unsigned subtraction would wrap; the reader throws on
        // an empty table before it gets here.
        p += levels[f].size() - 1;
    }
    p += quant_cols.size();
    X = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(p));
    names.assign(1, "Intercept");
    X.col(0).setOnes();
    Eigen::Index col = 1;
    for (std::size_t f = 0; f < factor_cols.size(); ++f) {
        // Starts at level 1 because indicators for all levels would add up to the intercept
        // column. A factor with a single level adds no column.
        for (std::size_t l = 1; l < levels[f].size(); ++l, ++col) {
            names.push_back("Covar" + std::to_string(factor_cols[f]) + "_" + levels[f][l]);
            for (std::size_t i = 0; i < n; ++i)
                if (factors[i][f] == levels[f][l]) X(static_cast<Eigen::Index>(i), col) = 1.0;
        }
    }
    // col carries on from the factor loop, so the order of names matches the order of columns.
    for (std::size_t q = 0; q < quant_cols.size(); ++q, ++col) {
        names.push_back("QCovar" + std::to_string(quant_cols[q]));
        for (std::size_t i = 0; i < n; ++i) X(static_cast<Eigen::Index>(i), col) = quants[i][q];
    }
}

}  // namespace

BivarPhenotype readPhenotype_bivar_separate(const std::string& path, int trait1_col, int trait2_col,
                                            const std::vector<int>& covar1, const std::vector<int>& covar2,
                                            const std::vector<int>& qcovar1, const std::vector<int>& qcovar2,
                                            const std::unordered_set<std::string>& kinship_ids) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("Cannot open phenotype file: " + path);
    std::vector<std::string> ids;
    std::vector<double> y1, y2;
    std::vector<std::vector<std::string>> f1, f2;
    std::vector<std::vector<double>> q1, q2;
    std::string line;
    std::size_t line_no = 0;
    while (std::getline(in, line)) {
        // Counted before any line is skipped, so line numbers in messages match the file.
        ++line_no;
        const std::vector<std::string> tokens = split_blanks(line);
        // A header line is passed over here as long as its first token is not a kinship ID. A
        // repeated ID is kept as a further record.
        if (tokens.size() < 2 || kinship_ids.count(tokens[0]) == 0) continue;
        const auto count = static_cast<int>(tokens.size());
        // Returns false for a missing cell, which drops the record, but throws for a column
        // outside the line or an unreadable number.
        const auto trait = [&](int col, const char* name, double& value) {
            if (col < 0 || col >= count) throw std::runtime_error(std::string("Invalid ") + name + " at line " +
                                                                  std::to_string(line_no));
            if (is_bivar_missing(tokens[static_cast<std::size_t>(col)])) return false;
            value = parse_value(tokens[static_cast<std::size_t>(col)], line_no, col, path);
            return true;
        };
        double v1 = 0.0, v2 = 0.0;
        // The || stops at the first missing trait, so the second trait's cell is not examined when
        // the first is missing.
        if (!trait(trait1_col, "phe_pos1", v1) || !trait(trait2_col, "phe_pos2", v2)) continue;
        // The covariate cells in the order of the checks; the first missing one drops the record.
        bool complete = true;
        const std::pair<const std::vector<int>*, const char*> lists[] = {
            {&covar1, "covar_pos1"}, {&covar2, "covar_pos2"}, {&qcovar1, "qcovar_pos1"}, {&qcovar2, "qcovar_pos2"}};
        for (const auto& [list, name] : lists) {
            for (const int k : *list) {
                // The range check comes before the token is read, so a line too short for a
                // requested covariate stops the run instead of being dropped.
                if (k < 0 || k >= count)
                    throw std::runtime_error(std::string("Invalid ") + name + " column " + std::to_string(k) +
                                             " at line " + std::to_string(line_no));
                if (is_bivar_missing(tokens[static_cast<std::size_t>(k)])) complete = false;
                if (!complete) break;
            }
            if (!complete) break;
        }
        if (!complete) continue;
        // Quantitative cells are parsed only for complete records, so a malformed number in a
        // record dropped for a missing value raises no error.
        std::vector<std::string> t1, t2;
        std::vector<double> n1, n2;
        for (const int k : covar1) t1.push_back(tokens[static_cast<std::size_t>(k)]);
        for (const int k : covar2) t2.push_back(tokens[static_cast<std::size_t>(k)]);
        for (const int k : qcovar1) n1.push_back(parse_value(tokens[static_cast<std::size_t>(k)], line_no, k, path));
        for (const int k : qcovar2) n2.push_back(parse_value(tokens[static_cast<std::size_t>(k)], line_no, k, path));
        ids.push_back(tokens[0]);
        y1.push_back(v1);
        y2.push_back(v2);
        f1.push_back(std::move(t1));
        f2.push_back(std::move(t2));
        q1.push_back(std::move(n1));
        q2.push_back(std::move(n2));
    }
    // getline ends the loop in the same way at end of file and on a read error; bad() tells them
    // apart, so a partial table is not accepted.
    if (in.bad()) throw std::runtime_error("Cannot read phenotype file: " + path);
    if (ids.empty()) throw std::runtime_error("No valid samples after removing missing values");
    const auto n = static_cast<Eigen::Index>(ids.size());
    Eigen::MatrixXd Y1 = Eigen::Map<const Eigen::VectorXd>(y1.data(), n);
    Eigen::MatrixXd Y2 = Eigen::Map<const Eigen::VectorXd>(y2.data(), n);
    Eigen::MatrixXd X1, X2;
    std::vector<std::string> names1, names2;
    // Both designs have the same n rows, but their column counts may differ because each trait has
    // its own covariate lists.
    build_design(f1, covar1, q1, qcovar1, X1, names1);
    build_design(f2, covar2, q2, qcovar2, X2, names2);
    return {std::move(Y1), std::move(Y2), std::move(X1), std::move(X2), std::move(ids), std::move(names1),
            std::move(names2)};
}

void reduce_bivar_design_to_full_rank(Eigen::MatrixXd& X, std::vector<std::string>& names, Logger& log,
                                      const std::string& label) {
    if (X.rows() == 0 || X.cols() == 0) return;
    Eigen::FullPivHouseholderQR<Eigen::MatrixXd> qr(X);
    // Must be set before rank(), which counts pivots against it.
    qr.setThreshold(1e-10);
    const Eigen::Index p = X.cols(), r = qr.rank();
    if (r >= p) return;
    if (r == 0) throw std::runtime_error(label + " fixed-effect design has rank 0");
    std::vector<Eigen::Index> kept;
    // The first r entries of the permutation are the original indices of the pivot columns. Pivots
    // go by size, so the intercept has no special standing: beside a constant column of 5s, the
    // intercept is the one dropped.
    for (Eigen::Index j = 0; j < r; ++j) kept.push_back(qr.colsPermutation().indices()[j]);
    std::sort(kept.begin(), kept.end());
    // Falls back to a 1-based name when names is too short: index 2 becomes "X3".
    const auto name_of = [&](Eigen::Index j) {
        return static_cast<std::size_t>(j) < names.size() ? names[static_cast<std::size_t>(j)]
                                                          : "X" + std::to_string(j + 1);
    };
    Eigen::MatrixXd reduced(X.rows(), r);
    std::vector<std::string> reduced_names;
    std::string line = "⚠️  " + label + " fixed-effect design is rank deficient: cols=" + std::to_string(p) +
                       ", rank=" + std::to_string(r) + ". Dropping aliased columns:";
    // kept is sorted, so one cursor suffices. With p = 4 and kept = {0, 2, 3}, column 1 is logged
    // and the others move to positions 0, 1 and 2.
    for (Eigen::Index j = 0, next = 0; j < p; ++j) {
        if (next < r && kept[static_cast<std::size_t>(next)] == j) {
            reduced.col(next) = X.col(j);
            reduced_names.push_back(name_of(j));
            ++next;
        } else {
            line += " " + name_of(j);
        }
    }
    log << line << "\n";
    // Replaced last, because name_of reads names by reference while the loop runs.
    X = std::move(reduced);
    names = std::move(reduced_names);
}

double raw_trait_correlation(const Eigen::VectorXd& y1, const Eigen::VectorXd& y2) {
    if (y1.size() <= 1 || y2.size() != y1.size()) return std::numeric_limits<double>::quiet_NaN();
    const Eigen::VectorXd c1 = y1.array() - y1.mean(), c2 = y2.array() - y2.mean();
    // The sample-size divisors cancel, so plain sums serve. For (1, 2, 3) and (1, 3, 2) the dot
    // product is 1 and d = 2 * 2 = 4, giving 1 / 2 = 0.5.
    const double d = std::max(c1.squaredNorm() * c2.squaredNorm(), 0.0);
    return d > 0.0 ? c1.dot(c2) / std::sqrt(d) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace quennix
