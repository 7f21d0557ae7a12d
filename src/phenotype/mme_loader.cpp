/*
 * Reduces a phenotype table to one record per ID of the relationship inverse and builds a sparse
 * fixed-effect design for those records. Usable rows are first collected in table order in flat
 * arrays, while each animal remembers its last accepted row. The rows so chosen are then copied
 * out in animal order, and this order ties the response, the design rows and the index vectors of
 * the pack together. Only then is the design built, so its factor levels come from the chosen
 * records alone.
 */
#include "phenotype/mme_loader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <unordered_map>

#include "core/text_fields.h"
#include "core/errors.h"
#include "core/input_file.h"
#include "core/number_text.h"
#include "phenotype/cell_rules.h"

namespace quennix {

namespace {

constexpr const char* UNI_LABEL = "Univariate MME phenotype loader";

}  // namespace

std::ifstream open_mme_table(const std::string& path) {
    std::error_code ec;
    std::ifstream in;
    // A directory is left unopened and so reaches the same error as a file that cannot be opened;
    // `ec` keeps the test from throwing.
    if (!std::filesystem::is_directory(path, ec)) {
        refuse_special_file(path);
        in.open(path, std::ios::binary);
    }
    if (!in.is_open()) throw FatalInputError("Cannot open " + path);
    return in;
}

// Does not return. The two counts let the user tell unusable cells from IDs that do not match.
void throw_no_valid_mme_records(const std::string& label, const std::string& phe_file,
                                std::int64_t skipped_missing, std::int64_t skipped_not_in_ainv) {
    throw FatalInputError("❎ Error: " + label + ": no valid phenotype records remained after filtering" +
                          " (phenotype file: " + phe_file + ", skipped missing/invalid=" +
                          std::to_string(skipped_missing) +
                          ", skipped IDs not in Ainv/Hinv=" + std::to_string(skipped_not_in_ainv) + ")");
}

double mme_trait_variance(const std::vector<double>& values) {
    if (values.size() < 2) return 1.0;
    double sum = 0.0;
    for (double v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double ss = 0.0;
    for (double v : values) ss += (v - mean) * (v - mean);
    return ss / static_cast<double>(values.size() - 1);
}

// `factors` and `covars` are flat, record after record: factor k of record r is at r * nf + k, so
// with two factors the second cell of record 3 is at 7. They must hold at least n_records * nf and
// n_records * nc values.
MMEFixedDesign build_mme_fixed_design(const std::vector<std::string>& header_labels,
                                      const std::vector<int>& factor_cols, const std::vector<int>& covar_cols,
                                      const std::vector<std::string>& factors, const std::vector<double>& covars,
                                      std::int64_t n_records, const std::string& name_prefix) {
    const std::size_t nf = factor_cols.size(), nc = covar_cols.size();
    MMEFixedDesign design;
    design.names.push_back(name_prefix + "Intercept");

    // Levels ordered by bytes; the smallest is the reference and gets no column.
    std::vector<std::map<std::string, std::int32_t>> level_col(nf);
    // First design column of each factor; the columns in `level_col` are relative to it.
    std::vector<std::int64_t> offset(nf);
    // Column 0 is the intercept.
    std::int64_t next = 1;
    for (std::size_t k = 0; k < nf; ++k) {
        std::map<std::string, std::int32_t>& levels = level_col[k];
        // Inserting a text already present changes nothing, and the 0 is a placeholder until the
        // loop below numbers the sorted levels.
        for (std::int64_t r = 0; r < n_records; ++r) levels.emplace(factors[static_cast<std::size_t>(r) * nf + k], 0);
        const std::string label = covariate_label_from_header(header_labels, factor_cols[k], "Covar");
        // Starting at -1 marks the reference: levels "a", "b", "c" get -1, 0, 1, and only "b" and
        // "c" get a name.
        std::int32_t i = -1;
        for (auto& [text, column] : levels) {
            column = i;
            if (i >= 0) design.names.push_back(name_prefix + label + "_" + text);
            ++i;
        }
        offset[k] = next;
        // A factor with one level adds no column, and the lower bound of 0 keeps `next` from
        // moving back when there are no records. Factors of 3 and 2 levels get the offsets 1 and
        // 3, and the covariates start at 4.
        next += std::max<std::int64_t>(static_cast<std::int64_t>(levels.size()) - 1, 0);
    }
    const std::int64_t covar_start = next;
    for (std::size_t c = 0; c < nc; ++c)
        design.names.push_back(name_prefix + covariate_label_from_header(header_labels, covar_cols[c], "QCovar"));
    const std::int64_t p = covar_start + static_cast<std::int64_t>(nc);
    // The triplets carry 32-bit indices, so both sizes are tested before the narrowing casts
    // below.
    if (p > std::numeric_limits<std::int32_t>::max() || n_records > std::numeric_limits<std::int32_t>::max())
        throw FatalInputError("❎ Error: the fixed-effect design of " + std::to_string(n_records) + " records and " +
                              std::to_string(p) + " columns is too large");

    using Triplet = Eigen::Triplet<double, std::int32_t>;
    std::vector<Triplet> entries;
    entries.reserve(static_cast<std::size_t>(n_records) * (nf + nc + 2));
    for (std::int64_t r = 0; r < n_records; ++r) {
        const auto row = static_cast<std::int32_t>(r);
        entries.emplace_back(row, 0, 1.0);
        for (std::size_t k = 0; k < nf; ++k) {
            // The lookup cannot fail, because the levels were gathered from these same cells.
            const std::int32_t column = level_col[k].at(factors[static_cast<std::size_t>(r) * nf + k]);
            if (column >= 0) entries.emplace_back(row, static_cast<std::int32_t>(offset[k] + column), 1.0);
        }
        // Zero covariate values are stored too: the pattern of X is the records' own.
        for (std::size_t c = 0; c < nc; ++c)
            entries.emplace_back(row, static_cast<std::int32_t>(covar_start + static_cast<std::int64_t>(c)),
                                 covars[static_cast<std::size_t>(r) * nc + c]);
    }
    design.X.resize(static_cast<Eigen::Index>(n_records), static_cast<Eigen::Index>(p));
    // setFromTriplets adds up entries with equal positions; here each position occurs once, so the
    // values go in unchanged.
    design.X.setFromTriplets(entries.begin(), entries.end());
    design.X.makeCompressed();
    return design;
}

DataPack1 read_uni_with_covars_allow_missing(const std::string& phe_file, const std::vector<std::string>& ainv_ids,
                                             int trait_col, const std::vector<int>& factor_cols,
                                             const std::vector<int>& covar_cols, std::ostream& out) {
    DataPack1 pack;
    if (ainv_ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw FatalInputError("❎ Error: too many IDs in the relationship inverse");
    pack.N = static_cast<std::int32_t>(ainv_ids.size());
    std::unordered_map<std::string, std::int32_t> index_of;
    index_of.reserve(2 * ainv_ids.size());
    // An ID listed twice maps to its later position; the earlier one then gets no record.
    for (std::size_t i = 0; i < ainv_ids.size(); ++i) index_of[ainv_ids[i]] = static_cast<std::int32_t>(i);

    std::ifstream in = open_mme_table(phe_file);
    std::string line;
    // The first line is taken as the header whatever it holds. If it is empty or absent there are
    // no labels, and names fall back to forms such as "Covar_3".
    std::getline(in, line);
    strip_utf8_bom(line);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    const std::vector<std::string> header = sanitized_header_labels(line);

    const std::size_t nf = factor_cols.size(), nc = covar_cols.size();
    // Accepted rows in table order; each animal points at its last accepted row.
    std::vector<double> responses;
    responses.reserve(200000);
    std::vector<std::string> row_factors;
    std::vector<double> row_covars;
    // -1 means that no row of this animal has been accepted.
    std::vector<std::int64_t> last_row(static_cast<std::size_t>(pack.N), -1);
    std::int64_t skipped_missing = 0, skipped_not_in_ainv = 0;

    std::vector<std::string> factor_cells(nf);
    std::vector<double> covar_cells(nc);
    std::uint64_t line_no = 1;  // the header
    // A present cell that is not a number is named with its line; a missing one is not.
    const auto number_at = [&](const std::vector<std::string>& cells, int col, const char* what, double& value) {
        // A negative column or a row that is too short counts as missing and gives no warning.
        if (col < 0 || static_cast<std::size_t>(col) >= cells.size()) return false;
        const std::string& cell = cells[static_cast<std::size_t>(col)];
        if (safeStringToDouble(cell, value)) return true;
        if (!isMissingValue(cell)) detail::warn_invalid_cell(out, line_no, what, cell, cells[0]);
        return false;
    };
    while (std::getline(in, line)) {
        ++line_no;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.empty()) continue;
        const std::vector<std::string> cells = split_tab(line);
        if (cells.empty()) continue;
        if (isMissingValue(cells[0])) {
            ++skipped_missing;
            continue;
        }
        const auto found = index_of.find(cells[0]);
        if (found == index_of.end()) {
            ++skipped_not_in_ainv;
            continue;
        }
        const auto n_cells = static_cast<long long>(cells.size());
        double response = 0.0;
        // The loops below run only while the row is usable, so checking stops at the first bad
        // cell and a row gives at most one warning. The cell buffers may keep values of an earlier
        // row, but they are copied only after every cell has been refilled.
        bool usable = number_at(cells, trait_col, "phenotype", response);
        for (std::size_t k = 0; usable && k < nf; ++k) {
            const int col = factor_cols[k];
            // An absent cell becomes an empty text, which the next test treats as missing.
            factor_cells[k] = col >= 0 && col < n_cells ? cells[static_cast<std::size_t>(col)] : std::string();
            usable = !isMissingValue(factor_cells[k]);
        }
        for (std::size_t c = 0; usable && c < nc; ++c) {
            usable = number_at(cells, covar_cols[c], "quantitative covariate", covar_cells[c]);
        }
        if (!usable) {
            ++skipped_missing;
            continue;
        }
        // The size before the push is the index of the row being added. If rows 0 and 4 belong to
        // the same animal, 4 replaces 0; an unusable later row never gets here and so leaves the
        // earlier one in place.
        last_row[static_cast<std::size_t>(found->second)] = static_cast<std::int64_t>(responses.size());
        responses.push_back(response);
        row_factors.insert(row_factors.end(), factor_cells.begin(), factor_cells.end());
        row_covars.insert(row_covars.end(), covar_cells.begin(), covar_cells.end());
    }
    // The loop ends at the end of the file and on a read error alike; this test keeps a partly
    // read table from passing as a complete one.
    if (in.bad()) throw FatalInputError("Cannot read " + phe_file);
    out << "⚠️ Skipped " << skipped_missing << " missing/invalid rows\n"
        << "⚠️ Skipped " << skipped_not_in_ainv << " ids not in Ainv\n";

    // Records in animal order, one per animal.
    pack.animal_rec.assign(static_cast<std::size_t>(pack.N), -1);
    std::vector<std::string> record_factors;
    std::vector<double> record_covars, record_y;
    for (std::int32_t a = 0; a < pack.N; ++a) {
        const std::int64_t row = last_row[static_cast<std::size_t>(a)];
        if (row < 0) continue;
        pack.used_animals.push_back(a);
        pack.animal_rec[static_cast<std::size_t>(a)] = static_cast<std::int32_t>(pack.rec_animal.size());
        pack.rec_animal.push_back(a);
        record_y.push_back(responses[static_cast<std::size_t>(row)]);
        const auto r = static_cast<std::size_t>(row);
        // Copies the row's block of factor cells: with nf = 2, row 3 covers positions 6 and 7. The
        // block is empty when there are no factors.
        record_factors.insert(record_factors.end(), row_factors.begin() + static_cast<std::ptrdiff_t>(r * nf),
                              row_factors.begin() + static_cast<std::ptrdiff_t>((r + 1) * nf));
        record_covars.insert(record_covars.end(), row_covars.begin() + static_cast<std::ptrdiff_t>(r * nc),
                             row_covars.begin() + static_cast<std::ptrdiff_t>((r + 1) * nc));
    }
    pack.nobs = static_cast<std::int32_t>(pack.rec_animal.size());
    if (pack.nobs == 0) throw_no_valid_mme_records(UNI_LABEL, phe_file, skipped_missing, skipped_not_in_ainv);
    pack.y = Eigen::Map<const Eigen::VectorXd>(record_y.data(), static_cast<Eigen::Index>(record_y.size()));
    // Taken over all accepted rows, including those replaced by a later row of the same animal, so
    // it can differ from the variance of `pack.y`.
    pack.var_y = mme_trait_variance(responses);
    out << "✓ Valid animals (phenotype+covars ok): M=" << pack.used_animals.size() << "\n"
        << "✓ nobs=" << pack.nobs << "\n"
        << "Trait var=" << detail::general_text(pack.var_y, 6) << "\n";

    // The record arrays follow the order of `pack.y`, so row r of the design belongs to response
    // r. A level found only in replaced rows gets no column.
    MMEFixedDesign design =
        build_mme_fixed_design(header, factor_cols, covar_cols, record_factors, record_covars, pack.nobs);
    pack.X = std::move(design.X);
    pack.beta_names = std::move(design.names);
    pack.p = static_cast<std::int32_t>(pack.X.cols());
    out << "X built: " << pack.nobs << " x " << pack.p << ", nnz=" << pack.X.nonZeros() << "\n";
    return pack;
}

}  // namespace quennix
