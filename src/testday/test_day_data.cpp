/*
 * Turns a tab-separated phenotype table into the arrays of a random-regression test-day model, and
 * expands an animal kinship matrix to one row per record. The reader validates its arguments,
 * keeps the usable lines as RowRec in a single pass, and derives all later arrays from that
 * vector, so index i means the same record in each of them. The herd-test-day counts and the
 * fixed-effect design come last, from the labels and header gathered in that pass. The kinship
 * expansion relies on the record_kin_index filled here and on a matrix in the order of the ID
 * list.
 */
#include "testday/test_day_data.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/errors.h"
#include "core/id_positions.h"
#include "core/input_file.h"
#include "core/number_text.h"
#include "core/text_fields.h"
#include "numerics/logdet.h"
#include "phenotype/cell_rules.h"
#include "testday/legendre_basis.h"
#include "testday/residual_classes.h"

namespace quennix {

namespace {

// One kept line of the file.
struct RowRec {
    // Index into the caller's ID list, later used as the kinship row too, so list and matrix must
    // share one order.
    std::int64_t kin_row = 0;
    double y = 0.0;
    double dim = 0.0;
    std::vector<std::string> labels;  // one per factor column
    std::vector<double> covars;       // one per covariate column
};

// One factor column: its sorted distinct labels, the first the reference level.
struct RRFactorLevels {
    int column = 0;
    std::vector<std::string> levels;
    std::unordered_map<std::string, int> offset_of;  // non-reference label -> column within the block
};

// Runs after the HTD column has joined the factors, so an HTD column of 0 is refused here, while a
// negative one means no HTD and never gets this far. Bad arguments raise invalid_argument, unlike
// bad input, which raises FatalInputError.
void check_arguments(int phe_col, int dim_col, const std::vector<int>& factor_cols,
                     const std::vector<int>& covar_cols, int rr_order, const std::vector<double>& breaks) {
    const auto bad = [](int col) { return col < 1; };  // column 0 holds the ID
    if (bad(phe_col) || bad(dim_col) || std::any_of(factor_cols.begin(), factor_cols.end(), bad) ||
        std::any_of(covar_cols.begin(), covar_cols.end(), bad))
        throw std::invalid_argument("read_test_day_rr_dense_data: column index below 1");
    if (rr_order < 0) throw std::invalid_argument("read_test_day_rr_dense_data: negative rr-order");
    // Equal neighbours fail as well: breaks 100, 200, 200 stop at c = 2, because 200 > 200 is
    // false.
    for (std::size_t c = 0; c < breaks.size(); ++c)
        if (!std::isfinite(breaks[c]) || (c > 0 && !(breaks[c] > breaks[c - 1])))
            throw std::invalid_argument("read_test_day_rr_dense_data: breaks not finite and strictly increasing");
}

// A directory leaves the stream closed, so it ends in the same message as a file that cannot be
// opened. The error_code overload keeps is_directory from throwing on a path it cannot examine.
std::ifstream open_table(const std::string& path) {
    std::ifstream in;
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
        refuse_special_file(path);
        // Binary mode passes carriage returns through on every platform; the reader strips them
        // itself.
        in.open(path, std::ios::binary);
    }
    if (!in.is_open()) throw FatalInputError("Cannot open phenotype file: " + path);
    return in;
}

// Columns run: intercept, each factor's non-reference levels in factor_cols order, then the
// covariates. With levels A, B, C and D, E plus one covariate, p = 1 + 2 + 1 + 1 = 5; a record
// with C and D has ones in columns 0 and 2 and its covariate in column 4.
void fill_fixed_design(const std::vector<RowRec>& rows, const std::vector<int>& factor_cols,
                       const std::vector<int>& covar_cols, const std::vector<std::string>& header,
                       bool sparse_design, DenseTestDayRRData& data) {
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size());
    std::vector<RRFactorLevels> factors(factor_cols.size());
    Eigen::Index p = 1;
    for (std::size_t f = 0; f < factor_cols.size(); ++f) {
        RRFactorLevels& levels_of = factors[f];
        levels_of.column = factor_cols[f];
        std::unordered_map<std::string, char> seen;
        // emplace succeeds only on the first sight of a label, so each one is listed once.
        for (const RowRec& r : rows)
            if (seen.emplace(r.labels[f], 0).second) levels_of.levels.push_back(r.labels[f]);
        // Text order picks the reference level: labels 2, 9 and 10 sort as 10, 2, 9, so 10 gets no
        // column.
        std::sort(levels_of.levels.begin(), levels_of.levels.end());  // byte-wise: std::string compares like memcmp
        // Starting at 1 leaves the reference out; a factor with a single label therefore adds no
        // column.
        for (std::size_t l = 1; l < levels_of.levels.size(); ++l) levels_of.offset_of.emplace(levels_of.levels[l], static_cast<int>(l - 1));
        p += static_cast<Eigen::Index>(levels_of.offset_of.size());
    }
    p += static_cast<Eigen::Index>(covar_cols.size());
    // n_fixed and the sparse matrix's indices are int, so the width has to be checked before the
    // casts below.
    if (p > INT_MAX) throw FatalInputError("Too many fixed-effect columns in the test-day design");

    data.n_fixed = static_cast<int>(p);
    data.fixed_names.assign(1, "Intercept");
    std::vector<Eigen::Triplet<double, int>> entries;
    // Upper bound per record: the intercept, at most one indicator per factor, and one value per
    // covariate.
    if (sparse_design) entries.reserve(static_cast<std::size_t>(n) * (1 + factor_cols.size() + covar_cols.size()));
    else data.X = Eigen::MatrixXd::Zero(n, p);
    // Each (i, j) is put at most once, which matters for the sparse route because setFromTriplets
    // adds duplicates together. Skipped zeros need no entry there, and the dense matrix starts at
    // zero.
    const auto put = [&](Eigen::Index i, Eigen::Index j, double value) {
        if (!sparse_design) data.X(i, j) = value;
        else if (value != 0.0) entries.emplace_back(static_cast<int>(i), static_cast<int>(j), value);
    };
    for (Eigen::Index i = 0; i < n; ++i) put(i, 0, 1.0);
    Eigen::Index start = 1;
    for (std::size_t f = 0; f < factors.size(); ++f) {
        const RRFactorLevels& levels_of = factors[f];
        const std::string base = covariate_label_from_header(header, levels_of.column, "Covar");
        // Names follow the same sorted order as the offsets, so level l names column start + l -
        // 1.
        for (std::size_t l = 1; l < levels_of.levels.size(); ++l) data.fixed_names.push_back(base + "_" + levels_of.levels[l]);
        for (Eigen::Index i = 0; i < n; ++i) {
            const auto it = levels_of.offset_of.find(rows[static_cast<std::size_t>(i)].labels[f]);
            // A label without an offset is the reference level: its row stays zero throughout this
            // block.
            if (it != levels_of.offset_of.end()) put(i, start + it->second, 1.0);
        }
        start += static_cast<Eigen::Index>(levels_of.offset_of.size());
    }
    for (std::size_t k = 0; k < covar_cols.size(); ++k) {
        data.fixed_names.push_back(covariate_label_from_header(header, covar_cols[k], "QCovar"));
        for (Eigen::Index i = 0; i < n; ++i) put(i, start, rows[static_cast<std::size_t>(i)].covars[k]);
        ++start;
    }
    if (sparse_design) {
        data.X_sparse.resize(n, p);
        // Entries were collected column by column while the matrix is stored by row;
        // setFromTriplets accepts them in any order.
        data.X_sparse.setFromTriplets(entries.begin(), entries.end());
        data.X_sparse.makeCompressed();
    }
}

// Needs at least one row, or the minimum and maximum would dereference an end iterator; the caller
// stops on empty input first. Labels A, A, B give counts 2 and 1: two levels, one singleton,
// minimum 1, maximum 2, mean 1.5.
void fill_htd_statistics(const std::vector<RowRec>& rows, std::size_t htd_factor, DenseTestDayRRData& data) {
    std::map<std::string, std::int64_t> counts;  // byte order, so the counts come out the same every run
    for (const RowRec& r : rows) ++counts[r.labels[htd_factor]];
    data.has_htd = true;
    data.htd_levels = static_cast<std::int64_t>(counts.size());
    data.htd_level_counts.clear();
    for (const auto& entry : counts) data.htd_level_counts.push_back(entry.second);
    data.htd_singletons = std::count(data.htd_level_counts.begin(), data.htd_level_counts.end(), std::int64_t{1});
    data.htd_min_records = *std::min_element(data.htd_level_counts.begin(), data.htd_level_counts.end());
    data.htd_max_records = *std::max_element(data.htd_level_counts.begin(), data.htd_level_counts.end());
    data.htd_mean_records = static_cast<double>(rows.size()) / static_cast<double>(counts.size());
}

}  // namespace

DenseTestDayRRData read_test_day_rr_dense_data(const std::string& path, const std::vector<std::string>& ids,
                                               int phe_col, int dim_col, int htd_col,
                                               const std::vector<int>& factor_cols_in,
                                               const std::vector<int>& covar_cols, int rr_order,
                                               const std::vector<double>& breaks, std::ostream& out,
                                               bool sparse_design) {
    std::vector<int> factor_cols = factor_cols_in;
    // Listing the HTD column twice would repeat its indicator columns in X and make them linearly
    // dependent.
    if (htd_col >= 0 && std::find(factor_cols.begin(), factor_cols.end(), htd_col) == factor_cols.end())
        factor_cols.push_back(htd_col);
    check_arguments(phe_col, dim_col, factor_cols, covar_cols, rr_order, breaks);

    DenseTestDayRRData data;
    data.n_ids = static_cast<std::int64_t>(ids.size());
    data.n_coef = rr_order + 1;
    data.resid_breaks = breaks;
    data.n_classes = static_cast<int>(breaks.size()) + 1;
    const IdPositions id_row = last_id_positions(ids);

    std::ifstream in = open_table(path);
    std::string line;
    std::vector<std::string> header;
    // The first line is consumed as the header even if it holds data. An empty file leaves the
    // header empty, and the run ends at the check for no remaining records.
    if (std::getline(in, line)) {
        strip_utf8_bom(line);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        header = sanitized_header_labels(line);
    }

    std::vector<RowRec> rows;
    rows.reserve(200000);
    // One flag per ID row. Only records after an animal's first count as repeats, so three kept
    // lines of one animal add 2.
    std::vector<char> has_record(ids.size(), 0);
    std::int64_t n_invalid = 0, n_not_found = 0, n_repeats = 0;
    std::vector<std::string_view> cells;
    // Reused for every line to save allocations. A rejected line may leave it partly filled, but a
    // record is pushed only after all its fields have been overwritten.
    RowRec rec;
    rec.labels.resize(factor_cols.size());
    rec.covars.resize(covar_cols.size());
    while (std::getline(in, line)) {
        if (line.find('\r') != std::string::npos) line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        // Blank lines, including those that held only carriage returns, are skipped without being
        // counted.
        if (line.empty()) continue;
        // The cells are views into line, so whatever is kept must be copied before the next
        // getline; labels are copied by assign.
        detail::split_tab_views(line, cells);
        // A line too short to reach a column yields an empty view, so it takes the same path as an
        // empty cell.
        const auto cell_at = [&](int col) -> std::string_view {
            return static_cast<std::size_t>(col) < cells.size() ? cells[static_cast<std::size_t>(col)]
                                                                : std::string_view();
        };
        const std::string_view id = cell_at(0);
        if (detail::is_missing_cell(id)) {
            ++n_invalid;
            continue;
        }
        const auto found = id_row.find(std::string(id));
        if (found == id_row.end()) {
            ++n_not_found;
            continue;
        }
        // Cells are parsed by the shared rule: a missing marker, a partial number,
        // infinity or NaN makes the line invalid.
        bool valid = detail::parse_number_cell(cell_at(phe_col), rec.y) && detail::parse_number_cell(cell_at(dim_col), rec.dim);
        // The valid test in the loop condition stops at the first bad cell, so a line counts as
        // invalid once however many cells fail.
        for (std::size_t f = 0; valid && f < factor_cols.size(); ++f) {
            const std::string_view cell = cell_at(factor_cols[f]);
            if (detail::is_missing_cell(cell))
                valid = false;
            else
                rec.labels[f].assign(cell);
        }
        for (std::size_t k = 0; valid && k < covar_cols.size(); ++k)
            valid = detail::parse_number_cell(cell_at(covar_cols[k]), rec.covars[k]);
        if (!valid) {
            ++n_invalid;
            continue;
        }
        rec.kin_row = found->second;
        char& seen = has_record[static_cast<std::size_t>(rec.kin_row)];
        if (seen) ++n_repeats;
        seen = 1;
        rows.push_back(rec);
    }
    // getline also ends the loop on a read error; without this check a table cut short would pass
    // for a complete one.
    if (in.bad()) throw FatalInputError("Cannot read phenotype file: " + path);

    // The skip counts are printed before the empty check, so the user can see why no record
    // remained.
    out << "⚠️  Skipped " << std::to_string(n_invalid)
        << " samples with missing/invalid phenotype, DIM or covariate values" << '\n';
    if (n_not_found > 0) out << "⚠️  Skipped " << std::to_string(n_not_found) << " samples not found in kinship matrix\n";
    if (n_repeats > 0)
        out << "ℹ️  Kept " << std::to_string(n_repeats) << " additional repeat records for random regression test-day model\n";
    if (rows.empty()) throw FatalInputError("No valid test-day records remained after filtering");

    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    data.n_records = n;
    data.record_kin_index.resize(static_cast<std::size_t>(n));
    data.record_ids.resize(static_cast<std::size_t>(n));
    data.record_animal.resize(static_cast<std::size_t>(n));
    data.y.resize(n);
    data.dim.resize(n);
    std::unordered_map<std::int64_t, std::int64_t> animal_of_row;
    animal_of_row.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const RowRec& r = rows[static_cast<std::size_t>(i)];
        data.record_kin_index[static_cast<std::size_t>(i)] = r.kin_row;
        data.record_ids[static_cast<std::size_t>(i)] = ids[static_cast<std::size_t>(r.kin_row)];
        data.y[i] = r.y;
        data.dim[i] = r.dim;
        // The proposed position is the next free one and is ignored when the animal is already
        // known. Kinship rows 7, 3, 7 give animal_kin_index 7, 3 and record_animal 0, 1, 0.
        const auto entry = animal_of_row.emplace(r.kin_row, static_cast<std::int64_t>(data.animal_kin_index.size()));
        if (entry.second) data.animal_kin_index.push_back(r.kin_row);
        data.record_animal[static_cast<std::size_t>(i)] = entry.first->second;
    }
    data.n_animals = static_cast<std::int64_t>(data.animal_kin_index.size());

    data.var_y = computeVariance_fast(data.y);
    data.dim_min = data.dim.minCoeff();
    data.dim_max = data.dim.maxCoeff();
    // Equal ends would leave no interval to scale to [-1, 1].
    if (!(data.dim_min < data.dim_max))
        throw FatalInputError("DIM column has no variation after filtering; random regression is not identifiable");
    data.dim_scaled = data.dim.unaryExpr([&](double d) { return scale_test_day_dim(d, data.dim_min, data.dim_max); });
    data.Phi = build_legendre_basis(data.dim_scaled, data.n_coef);

    const int C = data.n_classes;
    // The outer edges come from the data and the inner ones from the breaks. DIM 5 to 305 with
    // breaks 100 and 200 gives lower edges 5, 100, 200 and upper edges 100, 200, 305.
    data.class_lower.assign(static_cast<std::size_t>(C), data.dim_min);
    data.class_upper.assign(static_cast<std::size_t>(C), data.dim_max);
    for (int c = 1; c < C; ++c) data.class_lower[static_cast<std::size_t>(c)] = breaks[static_cast<std::size_t>(c - 1)];
    for (int c = 0; c + 1 < C; ++c) data.class_upper[static_cast<std::size_t>(c)] = breaks[static_cast<std::size_t>(c)];
    data.class_records.assign(static_cast<std::size_t>(C), {});
    data.record_class.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        // Classes are assigned on unscaled DIM, the unit of the breaks. Since i rises, each
        // class's record list is ascending.
        const int c = assign_rr_residual_class(data.dim[i], breaks);
        data.record_class[static_cast<std::size_t>(i)] = c;
        data.class_records[static_cast<std::size_t>(c)].push_back(i);
    }
    for (int c = 0; c < C; ++c)
        if (data.class_records[static_cast<std::size_t>(c)].empty())
            throw FatalInputError("Residual DIM class " + format_rr_residual_class_label(data, c) +
                                  " has no records; adjust --resid-class-breaks.");

    // The statistics need the position within factor_cols, not the file column: for factors 4 and
    // 6 with HTD in 6, the label index is 1. The search cannot fail, because the column was
    // appended above if absent.
    if (htd_col >= 0)
        fill_htd_statistics(rows, static_cast<std::size_t>(std::find(factor_cols.begin(), factor_cols.end(), htd_col) -
                                                           factor_cols.begin()),
                            data);
    fill_fixed_design(rows, factor_cols, covar_cols, header, sparse_design, data);

    out << std::to_string(n) << " test-day records loaded\n"
        << std::to_string(data.n_animals) << " animals with test-day records\n"
        << "X built: " << std::to_string(n) << " x " << std::to_string(data.n_fixed) << '\n'
        << "DIM range: [" << number_text(data.dim_min) << ", " << number_text(data.dim_max) << "] scaled to [-1, 1]\n";
    if (!breaks.empty())
        out << "Residual DIM classes: " << std::to_string(C) << " (" << format_rr_residual_breaks(breaks) << ")\n";
    return data;
}

// Two records of one animal get identical rows and columns, so the result is singular as soon as
// an animal repeats. For kinship rows 7, 3, 7, Kr(0, 2) is K(7, 7).
Eigen::MatrixXd build_rr_record_kinship(const Eigen::MatrixXd& K, const DenseTestDayRRData& data) {
    const Eigen::Index n = static_cast<Eigen::Index>(data.record_kin_index.size());
    // Checked ahead of the parallel loop, since an exception must not leave an OpenMP region. With
    // no records the loop body never runs and the result is 0 x 0.
    for (std::int64_t row : data.record_kin_index)
        if (row < 0 || row >= K.rows() || K.rows() != K.cols())
            throw std::invalid_argument("build_rr_record_kinship: record outside the kinship matrix");
    // Each iteration writes only its own column j, so the threads need no locking.
    Eigen::MatrixXd Kr(n, n);
#pragma omp parallel for schedule(dynamic, 64) if (n > 512)
    for (Eigen::Index j = 0; j < n; ++j) {
        const Eigen::Index kj = data.record_kin_index[static_cast<std::size_t>(j)];
        for (Eigen::Index i = 0; i < n; ++i) Kr(i, j) = K(data.record_kin_index[static_cast<std::size_t>(i)], kj);
    }
    return Kr;
}

}  // namespace quennix
