/*
 * Builds the response and two fixed-effect designs from a TAB-separated table in two stages. One
 * pass over the lines filters the records and appends each survivor to parallel per-record vectors
 * (trait, ID, factor codes, covariates), which must stay equally long because position alone ties
 * them together. The number of factor levels is known only after the last line, so the matrices
 * are sized and filled then. Cells are views into the current line, so whatever is kept is copied
 * before the next line is read.
 */
#include "phenotype/dense_phenotype.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string_view>
#include <unordered_map>

#include "core/text_fields.h"
#include "core/errors.h"
#include "core/input_file.h"
#include "phenotype/cell_rules.h"

namespace quennix {

namespace {

// Entries must be lower case, because is_header_word folds the cell before it compares.
constexpr std::string_view HEADER_WORDS[] = {"id", "iid", "sample", "taxa", "name", "line"};

// Matches the whole cell: "ID" counts as a header word, "sample_id" does not.
bool is_header_word(std::string_view cell) {
    std::string lower(cell);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(std::begin(HEADER_WORDS), std::end(HEADER_WORDS), lower) != std::end(HEADER_WORDS);
}

// The message counts from 1: index 5 in a file of 5 columns is reported as column index 6.
void check_column(int index, std::size_t n_columns, const char* what) {
    if (index < 0 || static_cast<std::size_t>(index) >= n_columns)
        throw FatalInputError(std::string("❎ Error: ") + what + " column index " +
                              std::to_string(static_cast<long long>(index) + 1) + " is out of bounds (file has " +
                              std::to_string(n_columns) + " columns)");
}

// Levels of one factor column, coded 0, 1, 2, ... in order of first appearance.
struct FactorLevels {
    // Inverse of `texts`: texts[code_of[level]] is the level itself.
    std::unordered_map<std::string, int> code_of;
    std::vector<std::string> texts;
    // One code for each kept record, in the order of the record IDs.
    std::vector<int> record_codes;

    // The size of `texts` before the push is the next free code, so "B", "A", "B" gives the codes
    // 0, 1, 0 and the texts "B", "A".
    void add_record(const std::string& level) {
        auto it = code_of.find(level);
        if (it == code_of.end()) {
            it = code_of.emplace(level, static_cast<int>(texts.size())).first;
            texts.push_back(level);
        }
        record_codes.push_back(it->second);
    }
};

// `repeats` counts records that were kept; the other counters are for records that were left out.
struct SkipCounts {
    std::int64_t missing_trait = 0, missing_covariate = 0, not_in_kinship = 0, duplicate = 0, repeats = 0;
};

// Counts go through std::to_string so that no locale imbued on a stream can group
// their digits.
void print_skip_summary(const SkipCounts& c, std::ostream& out) {
    const auto line = [&out](std::int64_t count, const char* head, const char* tail) {
        if (count > 0) out << head << std::to_string(count) << tail << std::endl;
    };
    line(c.missing_trait, "⚠️  Skipped ", " samples with missing phenotype values");
    line(c.missing_covariate, "⚠️  Skipped ", " samples with missing covariate values");
    line(c.not_in_kinship, "⚠️  Skipped ", " samples not found in kinship matrix");
    line(c.duplicate, "⚠️  Skipped ", " duplicate records (kept first occurrence)");
    line(c.repeats, "ℹ️  Kept ", " additional repeat records for repeatability model");
}

}  // namespace

DensePhenotype readPhenotype(const std::string& path, int trait_col, const std::vector<int>& factor_cols,
                             const std::vector<int>& qcovar_cols,
                             const std::unordered_set<std::string>& kinship_ids, bool allow_repeats,
                             const ConsoleStreams& console, std::vector<std::uint64_t>* kept_lines) {
    std::error_code ec;
    std::ifstream in;
    // A directory is never opened, so it ends in the same error as a file that cannot be opened.
    // Passing `ec` keeps the test itself from throwing.
    if (!std::filesystem::is_directory(path, ec)) {
        refuse_special_file(path);
        in.open(path, std::ios::binary);
    }
    if (!in.is_open()) throw FatalInputError("Could not open the phenotype file: " + path);

    const std::size_t n_factors = factor_cols.size(), n_qcovars = qcovar_cols.size();
    std::vector<std::string> header_labels;
    std::vector<double> trait_values;
    std::vector<std::string> record_ids;
    // Identity is the address of the set entry, which spares a second copy of each ID. The
    // addresses stay valid because `kinship_ids` is not changed during the read.
    std::unordered_set<const std::string*> kept_ids;  // entries of kinship_ids
    kept_ids.reserve(kinship_ids.size());
    std::vector<FactorLevels> factors(n_factors);
    std::vector<std::vector<double>> qcovar_values(n_qcovars);
    std::vector<double> qcovar_row(n_qcovars);
    SkipCounts skipped;

    std::string line, id, level;
    std::vector<std::string_view> cells;
    std::uint64_t line_no = 0;
    std::size_t n_columns = 0;
    if (kept_lines != nullptr) kept_lines->clear();
    bool seen_first_line = false;

    while (std::getline(in, line)) {
        ++line_no;
        if (line_no == 1) strip_utf8_bom(line);
        // Carriage returns are removed wherever they stand in the line. A line holding nothing
        // else becomes empty and is passed over, yet still counts in `line_no`.
        if (line.find('\r') != std::string::npos) line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.empty()) continue;
        detail::split_tab_views(line, cells);
        for (auto& cell : cells) cell = detail::trim_c_space(cell);

        // The first line that is not empty fixes the column count, whether it is a header or
        // already a record.
        if (!seen_first_line) {
            seen_first_line = true;
            n_columns = cells.size();
            // These checks must precede the indexing of `cells` below; they also rule out negative
            // columns for the rest of the read.
            check_column(trait_col, n_columns, "Phenotype");
            for (int col : factor_cols) check_column(col, n_columns, "Covariate");
            for (int col : qcovar_cols) check_column(col, n_columns, "Quantitative covariate");
            double value = 0.0;
            // A first line starting "id" is a header whatever follows, and so is one whose trait
            // cell is not a number. With the trait in column 1, "A1", "3.5" is neither and falls
            // through to be read as a record; the value parsed here is discarded.
            if (is_header_word(cells[0]) || !detail::parse_number_cell(cells[trait_col], value)) {
                header_labels.reserve(cells.size());
                for (std::string_view cell : cells) header_labels.push_back(detail::sanitize_label(cell));
                continue;
            }
        }

        id.assign(cells[0]);
        // A record without an ID enters none of the skip counters.
        if (detail::is_missing_cell(id)) continue;
        // Only kinship IDs are ever kept, so one lookup in the kinship set settles
        // both the duplicate and the not-found test, in that order.
        const auto kinship_entry = kinship_ids.find(id);
        const bool already_kept = kinship_entry != kinship_ids.end() && kept_ids.count(&*kinship_entry) != 0;
        if (already_kept && !allow_repeats) {
            ++skipped.duplicate;
            continue;
        }
        if (kinship_entry == kinship_ids.end()) {
            ++skipped.not_in_kinship;
            continue;
        }
        // A row may be shorter than the first line. Its absent cells read as empty, which counts
        // as missing, so such a record is skipped rather than read out of bounds.
        const auto cell_at = [&](int col) -> std::string_view {
            return static_cast<std::size_t>(col) < cells.size() ? cells[col] : std::string_view();
        };

        const std::string_view trait_cell = cell_at(trait_col);
        if (detail::is_missing_cell(trait_cell)) {
            ++skipped.missing_trait;
            continue;
        }
        double trait_value = 0.0;
        if (!detail::parse_number_cell(trait_cell, trait_value)) {
            detail::warn_invalid_cell(console.err, line_no, "phenotype", trait_cell, id);
            // An invalid trait shares the counter of the missing ones; only the warning tells them
            // apart.
            ++skipped.missing_trait;
            continue;
        }

        bool complete = true;
        for (int col : factor_cols) {
            if (detail::is_missing_cell(cell_at(col))) {
                complete = false;
                break;
            }
        }
        // The loop ends at the first unusable cell, so a record gives at most one covariate
        // warning. `qcovar_row` may then be half filled, which does no harm because it is copied
        // only for complete records.
        for (std::size_t k = 0; complete && k < n_qcovars; ++k) {
            const std::string_view cell = cell_at(qcovar_cols[k]);
            if (detail::is_missing_cell(cell)) {
                complete = false;
            } else if (!detail::parse_number_cell(cell, qcovar_row[k])) {
                detail::warn_invalid_cell(console.err, line_no, "quantitative covariate", cell, id);
                complete = false;
            }
        }
        if (!complete) {
            ++skipped.missing_covariate;
            continue;
        }

        // Nothing below rejects the record any more, so all per-record vectors grow together.
        if (already_kept) ++skipped.repeats;
        trait_values.push_back(trait_value);
        record_ids.push_back(id);
        if (kept_lines != nullptr) kept_lines->push_back(line_no);
        // An ID is marked only once a record of it is accepted. A first record with a missing
        // trait therefore does not block a later complete one.
        if (!already_kept) kept_ids.insert(&*kinship_entry);
        for (std::size_t k = 0; k < n_factors; ++k) {
            level.assign(cell_at(factor_cols[k]));
            factors[k].add_record(level);
        }
        for (std::size_t k = 0; k < n_qcovars; ++k) qcovar_values[k].push_back(qcovar_row[k]);
    }

    // Printed before the test for an empty result, so the user sees why no record was left.
    print_skip_summary(skipped, console.out);
    const Eigen::Index n = static_cast<Eigen::Index>(record_ids.size());
    if (n == 0) throw FatalInputError("❎ Error: No valid samples found after filtering!");

    // Both designs start with the intercept and the covariates. With factors of 3 and 2 levels and
    // one covariate, the dummy design has 2 + 3 + 2 = 7 columns and the full-rank one 2 + 2 + 1 =
    // 5.
    Eigen::Index dummy_cols = 1 + static_cast<Eigen::Index>(n_qcovars), full_cols = dummy_cols;
    for (std::size_t k = 0; k < n_factors; ++k) {
        const Eigen::Index levels = static_cast<Eigen::Index>(factors[k].texts.size());
        if (levels <= 1)
            console.err << "⚠️  Covariate column " << std::to_string(static_cast<long long>(factor_cols[k]) + 1)
                        << " has only 1 level after filtering; it will be dropped.\n";
        dummy_cols += levels;
        full_cols += std::max<Eigen::Index>(levels - 1, 0);
    }

    Eigen::MatrixXd X_dummy = Eigen::MatrixXd::Zero(n, dummy_cols);
    Eigen::MatrixXd X_full = Eigen::MatrixXd::Zero(n, full_cols);
    std::vector<std::string> dummy_names{"Intercept"}, full_names{"Intercept"};
    X_dummy.col(0).setOnes();
    X_full.col(0).setOnes();
    // Next free column of each design; the names must be pushed in the same order as these
    // advance.
    Eigen::Index dummy_at = 1, full_at = 1;
    for (std::size_t k = 0; k < n_factors; ++k) {
        const FactorLevels& f = factors[k];
        const std::string label = covariate_label_from_header(header_labels, factor_cols[k], "Covar");
        const Eigen::Index levels = static_cast<Eigen::Index>(f.texts.size());
        for (Eigen::Index i = 0; i < n; ++i) {
            const int code = f.record_codes[static_cast<std::size_t>(i)];
            X_dummy(i, dummy_at + code) = 1.0;
            // Code 0 is the reference and leaves its row zero in the full-rank design. With both
            // blocks starting at column 1, code 2 sets dummy column 3 and full-rank column 2.
            if (code > 0) X_full(i, full_at + code - 1) = 1.0;
        }
        for (Eigen::Index code = 0; code < levels; ++code) {
            const std::string name = label + "_" + f.texts[static_cast<std::size_t>(code)];
            dummy_names.push_back(name);
            if (code > 0) full_names.push_back(name);
        }
        dummy_at += levels;
        full_at += std::max<Eigen::Index>(levels - 1, 0);
    }
    for (std::size_t k = 0; k < n_qcovars; ++k) {
        // The map only views the vector; the two assignments below copy the values.
        const Eigen::Map<const Eigen::VectorXd> values(qcovar_values[k].data(), n);
        X_dummy.col(dummy_at++) = values;
        X_full.col(full_at++) = values;
        const std::string name = covariate_label_from_header(header_labels, qcovar_cols[k], "QCovar");
        dummy_names.push_back(name);
        full_names.push_back(name);
    }

    Eigen::MatrixXd y = Eigen::Map<const Eigen::MatrixXd>(trait_values.data(), n, 1);
    return {std::move(y), std::move(X_dummy), std::move(X_full), std::move(record_ids), std::move(dummy_names),
            std::move(full_names)};
}

}  // namespace quennix
