/*
 * Turns a tab-separated phenotype table into record packs for repeated records, maternal effects
 * and two traits. All loaders share one reader, which consumes the header on construction and then
 * yields one row at a time to be matched to an animal, parsed, and kept or counted as skipped.
 * Kept factor and covariate cells go into flat arrays with a fixed stride per record, so their
 * order must equal the record order when the design matrix is built. The repeat path keeps file
 * order; the maternal and two-trait paths pass through per-animal slots and emit records by
 * ascending animal index.
 */
#include "phenotype/mme_repeat_loader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "core/errors.h"
#include "core/number_text.h"
#include "core/text_fields.h"
#include "phenotype/cell_rules.h"
#include "phenotype/mme_loader.h"

namespace quennix {

namespace {

// What both loaders take from one table line.
struct TableReader {
    // Maps an ID to its position in the inverse's ID list. Dams are looked up here too, so animals
    // and dams share one numbering.
    std::unordered_map<std::string, std::int32_t> index_of;
    std::vector<std::string> header;
    std::ifstream in;
    // Counts physical lines, blank ones included, so that warnings point at the line a text editor
    // would show.
    std::uint64_t line_no = 1;  // the header
    // Held by reference: the stream must outlive the reader.
    std::ostream& out;

    // Order matters: the ID count is checked before positions are narrowed to 32 bits, and the
    // header is consumed here so that the first call of next() returns a data row.
    TableReader(const std::string& phe_file, const std::vector<std::string>& ids, std::ostream& o) : out(o) {
        if (ids.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw FatalInputError("❎ Error: too many IDs in the relationship inverse");
        index_of.reserve(2 * ids.size());
        // If an ID occurs twice in the list, the later position overwrites the earlier one.
        for (std::size_t i = 0; i < ids.size(); ++i) index_of[ids[i]] = static_cast<std::int32_t>(i);
        in = open_mme_table(phe_file);
        std::string line;
        std::getline(in, line);
        // A byte order mark would otherwise stay glued to the first header label.
        strip_utf8_bom(line);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        header = sanitized_header_labels(line);
    }

    // The next non-empty line's cells; false at the end.
    bool next(std::vector<std::string>& cells) {
        std::string line;
        while (std::getline(in, line)) {
            ++line_no;
            // With CRLF files the carriage return would otherwise stay on the last cell, and a
            // blank line would not test as empty.
            line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
            if (line.empty()) continue;
            // Callers read cells[0] unchecked, which holds because a row without cells is passed
            // over here.
            cells = split_tab(line);
            if (!cells.empty()) return true;
        }
        return false;
    }

    // The row's animal index; -1, counted, for a missing ID or one not in the list.
    std::int32_t animal_of(const std::vector<std::string>& cells, std::int64_t& missing, std::int64_t& not_in_list) const {
        if (isMissingValue(cells[0])) {
            ++missing;
            return -1;
        }
        // The lookup is an exact, case-sensitive match of the whole cell; the ID is not trimmed or
        // normalised at this point.
        const auto found = index_of.find(cells[0]);
        if (found == index_of.end()) {
            ++not_in_list;
            return -1;
        }
        return found->second;
    }

    // A present cell that is not a number is named with its line; a missing one is not.
    bool number_at(const std::vector<std::string>& cells, int col, const char* what, double& value) const {
        // A negative column or a row too short to reach it yields false without a warning. The
        // caller decides whether that drops the row.
        if (col < 0 || static_cast<std::size_t>(col) >= cells.size()) return false;
        const std::string& cell = cells[static_cast<std::size_t>(col)];
        if (safeStringToDouble(cell, value)) return true;
        if (!isMissingValue(cell)) detail::warn_invalid_cell(out, line_no, what, cell, cells[0]);
        return false;
    }

    // Fills one text per factor column and stops at the first missing one. After false, texts
    // mixes new values with those of an earlier row, so it must not be stored.
    bool factors_at(const std::vector<std::string>& cells, const std::vector<int>& cols,
                    std::vector<std::string>& texts) const {
        const auto n_cells = static_cast<long long>(cells.size());
        for (std::size_t k = 0; k < cols.size(); ++k) {
            const int col = cols[k];
            texts[k] = col >= 0 && col < n_cells ? cells[static_cast<std::size_t>(col)] : std::string();
            if (isMissingValue(texts[k])) return false;
        }
        return true;
    }

    // Stops at the first unusable covariate, so later bad cells of the same row are not reported.
    // As with the factors, values is only meaningful after true.
    bool covars_at(const std::vector<std::string>& cells, const std::vector<int>& cols, std::vector<double>& values) const {
        for (std::size_t c = 0; c < cols.size(); ++c)
            if (!number_at(cells, cols[c], "quantitative covariate", values[c])) return false;
        return true;
    }
};

// Must run before a count is narrowed to the 32-bit record index; the largest count accepted is
// 2147483647.
void check_record_count(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw FatalInputError("❎ Error: too many phenotype records (" + std::to_string(n) + ")");
}

// Shared last step of the single-trait loaders. pack.nobs must already be set, and factors and
// covars must hold nobs blocks in the same order as pack.y, because row r of X is built from block
// r.
void finish_design(DataPackRepeat1& pack, const std::vector<std::string>& header, const std::vector<int>& factor_cols,
                   const std::vector<int>& covar_cols, const std::vector<std::string>& factors,
                   const std::vector<double>& covars, std::ostream& out) {
    MMEFixedDesign design = build_mme_fixed_design(header, factor_cols, covar_cols, factors, covars, pack.nobs);
    pack.X = std::move(design.X);
    pack.beta_names = std::move(design.names);
    // Taken from the matrix now owned by the pack, as the local design has been moved from.
    pack.p = static_cast<std::int32_t>(pack.X.cols());
    out << "X built: " << pack.nobs << " x " << pack.p << ", nnz=" << pack.X.nonZeros() << "\n";
}

}  // namespace

// Keeps every usable row as its own record, in file order, so one animal may own several records
// that need not be adjacent.
DataPackRepeat1 read_repeatability_with_covars_allow_missing(const std::string& phe_file,
                                                             const std::vector<std::string>& ainv_ids, int trait_col,
                                                             const std::vector<int>& factor_cols,
                                                             const std::vector<int>& covar_cols, std::ostream& out) {
    TableReader table(phe_file, ainv_ids, out);
    DataPackRepeat1 pack;
    pack.N = static_cast<std::int32_t>(ainv_ids.size());
    const std::size_t nf = factor_cols.size(), nc = covar_cols.size();
    std::vector<std::int32_t> animals;
    std::vector<double> responses;
    // Starting capacity to avoid early regrowth, not a limit on the number of records.
    animals.reserve(200000);
    responses.reserve(200000);
    std::vector<std::string> factors, factor_cells(nf);
    std::vector<double> covars, covar_cells(nc);
    std::vector<char> seen(static_cast<std::size_t>(pack.N), 0);
    std::int64_t skipped_missing = 0, skipped_not_in_ainv = 0, repeats = 0;
    std::vector<std::string> cells;
    while (table.next(cells)) {
        const std::int32_t animal = table.animal_of(cells, skipped_missing, skipped_not_in_ainv);
        if (animal < 0) continue;
        double response = 0.0;
        // The tests short-circuit from trait to factors to covariates, and nothing is stored until
        // all pass. A rejected row therefore adds to none of the parallel arrays and is counted
        // once, whatever number of its cells are bad.
        if (!table.number_at(cells, trait_col, "phenotype", response) ||
            !table.factors_at(cells, factor_cols, factor_cells) || !table.covars_at(cells, covar_cols, covar_cells)) {
            ++skipped_missing;
            continue;
        }
        char& s = seen[static_cast<std::size_t>(animal)];
        // Counts records beyond an animal's first: an animal with three usable rows adds 2 here
        // and ends with animal_nrec 3.
        if (s) ++repeats;
        s = 1;
        animals.push_back(animal);
        responses.push_back(response);
        // Appends nf texts, and the next line nc numbers, so record r's cells start at r * nf and
        // r * nc.
        factors.insert(factors.end(), factor_cells.begin(), factor_cells.end());
        covars.insert(covars.end(), covar_cells.begin(), covar_cells.end());
    }
    // The read loop ends the same way at end of file and on a read error; without this test a
    // partly read table would pass as complete.
    if (table.in.bad()) throw FatalInputError("Cannot read " + phe_file);
    out << "⚠️ Skipped " << skipped_missing << " missing/invalid rows\n"
        << "⚠️ Skipped " << skipped_not_in_ainv << " ids not in Ainv\n";
    if (repeats > 0) out << "ℹ️ Kept " << repeats << " additional repeat records for repeatability model\n";
    check_record_count(animals.size());
    pack.nobs = static_cast<std::int32_t>(animals.size());
    if (pack.nobs == 0)
        throw_no_valid_mme_records("Repeatability MME phenotype loader", phe_file, skipped_missing,
                                   skipped_not_in_ainv);
    // The second random effect's level is the record's own animal, so both vectors hold the same
    // indices. The copy has to come before the move, which empties animals.
    pack.rec_animal = animals;
    pack.rec_level = std::move(animals);
    // The map is a view on responses; assigning it to y copies the values, so the pack does not
    // depend on the local vector.
    pack.y = Eigen::Map<const Eigen::VectorXd>(responses.data(), static_cast<Eigen::Index>(responses.size()));
    pack.animal_nrec.assign(static_cast<std::size_t>(pack.N), 0);
    pack.level_nrec.assign(static_cast<std::size_t>(pack.N), 0);
    for (std::int32_t a : pack.rec_animal) {
        // The post-increment tests the old count, so an animal is listed at its first record.
        // used_animals thus follows first appearance: records of animals 4, 2, 4 give {4, 2} with
        // counts 2 and 1.
        if (pack.animal_nrec[static_cast<std::size_t>(a)]++ == 0) {
            pack.used_animals.push_back(a);
            pack.used_levels.push_back(a);
        }
        ++pack.level_nrec[static_cast<std::size_t>(a)];
    }
    pack.var_y = mme_trait_variance(responses);
    out << "✓ Valid repeat records: nobs=" << pack.nobs << "\n"
        << "✓ Animals with records: M=" << pack.used_animals.size() << "\n"
        << "Trait var=" << detail::general_text(pack.var_y, 6) << "\n";
    finish_design(pack, table.header, factor_cols, covar_cols, factors, covars, out);
    return pack;
}

// Keeps at most one record per animal, the first usable one, and attaches its dam as the level of
// the second effect. effect_name is stored in the pack and also appears in the messages.
DataPackRepeat1 read_maternal_env_with_covars_allow_missing(const std::string& phe_file,
                                                            const std::vector<std::string>& ainv_ids, int trait_col,
                                                            int dam_col, const std::vector<int>& factor_cols,
                                                            const std::vector<int>& covar_cols,
                                                            const std::string& effect_name, bool maternal_genetic,
                                                            std::ostream& out) {
    TableReader table(phe_file, ainv_ids, out);
    DataPackRepeat1 pack;
    pack.N = static_cast<std::int32_t>(ainv_ids.size());
    pack.second_name = effect_name;
    pack.maternal_genetic = maternal_genetic;
    const std::size_t nf = factor_cols.size(), nc = covar_cols.size();
    // One slot per animal: the row kept (index into the accepted rows) and its dam.
    std::vector<std::int64_t> slot(static_cast<std::size_t>(pack.N), -1);
    std::vector<double> responses;
    std::vector<std::int32_t> dams;
    std::vector<std::string> factors, factor_cells(nf);
    std::vector<double> covars, covar_cells(nc);
    std::int64_t skipped_missing = 0, skipped_not_in_ainv = 0, duplicates = 0, missing_dam = 0, dam_unknown = 0;
    std::vector<std::string> cells;
    while (table.next(cells)) {
        const std::int32_t animal = table.animal_of(cells, skipped_missing, skipped_not_in_ainv);
        if (animal < 0) continue;
        double response = 0.0;
        // Tested before the duplicate check, so a further row of a kept animal counts as missing
        // when its trait is unusable and as a duplicate otherwise.
        if (!table.number_at(cells, trait_col, "phenotype", response)) {
            ++skipped_missing;
            continue;
        }
        // A reference into slot: the assignment at the end of the loop body is what claims the
        // animal.
        std::int64_t& kept = slot[static_cast<std::size_t>(animal)];
        if (kept >= 0) {
            ++duplicates;
            continue;
        }
        // The slot is still free if this fails, so a later complete row of the same animal can be
        // kept instead.
        if (!table.factors_at(cells, factor_cols, factor_cells) || !table.covars_at(cells, covar_cols, covar_cells)) {
            ++skipped_missing;
            continue;
        }
        const std::string dam_id = normalize_random_effect_group_id(
            dam_col >= 0 && static_cast<std::size_t>(dam_col) < cells.size() ? cells[static_cast<std::size_t>(dam_col)]
                                                                                : std::string());
        // -1 means no level. The record is still kept and informs the animal effect and the fixed
        // effects; it just has no entry for the dam effect.
        std::int32_t dam = -1;
        if (dam_id.empty()) {
            ++missing_dam;
        } else {
            const auto d = table.index_of.find(dam_id);
            if (d != table.index_of.end()) dam = d->second;
            else ++dam_unknown;
        }
        // Must be read before the push below, so that it equals the index the response is about to
        // get. It is stored only once all checks have passed.
        kept = static_cast<std::int64_t>(responses.size());
        responses.push_back(response);
        dams.push_back(dam);
        factors.insert(factors.end(), factor_cells.begin(), factor_cells.end());
        covars.insert(covars.end(), covar_cells.begin(), covar_cells.end());
    }
    if (table.in.bad()) throw FatalInputError("Cannot read " + phe_file);
    out << "⚠️ Skipped " << skipped_missing << " missing/invalid rows\n"
        << "⚠️ Skipped " << skipped_not_in_ainv << " ids not in Ainv\n";
    if (duplicates > 0) out << "⚠️ Skipped " << duplicates << " duplicate offspring records (kept first occurrence)\n";
    if (missing_dam > 0)
        out << "⚠️ " << missing_dam << " rows have missing/unknown dam IDs; " << effect_name
            << " incidence is set to zero\n";
    if (dam_unknown > 0)
        out << "⚠️ " << dam_unknown << " rows have dam IDs not found in Ainv IDs; " << effect_name
            << " incidence is set to zero\n";

    // Records in animal order.
    pack.animal_nrec.assign(static_cast<std::size_t>(pack.N), 0);
    // Indexed by dam rather than by offspring. It has N entries because a dam is itself an ID of
    // the inverse.
    pack.level_nrec.assign(static_cast<std::size_t>(pack.N), 0);
    std::vector<double> record_y, record_covars;
    std::vector<std::string> record_factors;
    std::vector<char> level_seen(static_cast<std::size_t>(pack.N), 0);
    // Reorders accepted rows from file order to animal order. If animal 5 was read first and
    // animal 2 second, slot[5] is 0 and slot[2] is 1, and the records come out as row 1, then row
    // 0.
    for (std::int32_t a = 0; a < pack.N; ++a) {
        const std::int64_t row = slot[static_cast<std::size_t>(a)];
        if (row < 0) continue;
        const auto r = static_cast<std::size_t>(row);
        pack.used_animals.push_back(a);
        pack.rec_animal.push_back(a);
        pack.rec_level.push_back(dams[r]);
        record_y.push_back(responses[r]);
        pack.animal_nrec[static_cast<std::size_t>(a)] = 1;
        // Levels are listed when first met in animal order, not sorted: dams 7, 3, 7 give
        // used_levels {7, 3}, with level_nrec 2 for dam 7 and 1 for dam 3.
        if (dams[r] >= 0) {
            const auto d = static_cast<std::size_t>(dams[r]);
            ++pack.level_nrec[d];
            if (!level_seen[d]) {
                level_seen[d] = 1;
                pack.used_levels.push_back(dams[r]);
            }
        }
        // Copies row r's block of nf texts from the file-order array, which keeps factors aligned
        // with the reordered responses; the covariates follow in the same way with stride nc.
        record_factors.insert(record_factors.end(), factors.begin() + static_cast<std::ptrdiff_t>(r * nf),
                              factors.begin() + static_cast<std::ptrdiff_t>((r + 1) * nf));
        record_covars.insert(record_covars.end(), covars.begin() + static_cast<std::ptrdiff_t>(r * nc),
                             covars.begin() + static_cast<std::ptrdiff_t>((r + 1) * nc));
    }
    // Cannot overflow: there is at most one record per animal, and N was limited to 32 bits by the
    // reader.
    pack.nobs = static_cast<std::int32_t>(pack.rec_animal.size());
    if (pack.nobs == 0)
        throw_no_valid_mme_records(effect_name + " MME phenotype loader", phe_file, skipped_missing,
                                   skipped_not_in_ainv);
    pack.y = Eigen::Map<const Eigen::VectorXd>(record_y.data(), static_cast<Eigen::Index>(record_y.size()));
    // The file-order responses serve as well as record_y, since each accepted row owns exactly one
    // slot and both hold the same values.
    pack.var_y = mme_trait_variance(responses);
    out << "✓ Valid animals (offspring records): M=" << pack.used_animals.size() << "\n"
        << "✓ Dams with records: " << pack.used_levels.size() << "\n"
        << "✓ nobs=" << pack.nobs << "\n"
        << "Trait var=" << detail::general_text(pack.var_y, 6) << "\n";
    finish_design(pack, table.header, factor_cols, covar_cols, record_factors, record_covars, out);
    return pack;
}

DataPackRepeat1 read_maternal_genetic_with_covars_allow_missing(const std::string& phe_file,
                                                                const std::vector<std::string>& ainv_ids,
                                                                int trait_col, int dam_col,
                                                                const std::vector<int>& factor_cols,
                                                                const std::vector<int>& covar_cols, std::ostream& out) {
    // Runs the same path as the maternal environment loader; the effect name and the flag set in
    // the pack are the only differences.
    return read_maternal_env_with_covars_allow_missing(phe_file, ainv_ids, trait_col, dam_col, factor_cols,
                                                       covar_cols, "MaternalGenetic", true, out);
}

}  // namespace quennix

namespace quennix {

namespace {

// One trait's part of the animal slots of the two-trait loader.
struct BivarTraitSlots {
    // 1 once the animal has a usable part for this trait. The other per-animal arrays hold
    // placeholders where this is 0.
    std::vector<char> has;
    std::vector<double> response;
    std::vector<std::string> factors;  // N x nf
    std::vector<double> covars;        // N x nc
    // Grows with each usable row, also when that row replaces an animal's earlier value, so it can
    // be longer than the number of animals with this trait.
    std::vector<double> accepted;      // every usable part as read
};

}  // namespace

// Treats the two traits of a row separately: each has its own factors and covariates, and one may
// be usable while the other is not. Slots collect the parts per animal, then records and a joint
// design with separate column blocks are built from them.
DataPack2 read_bivar_with_covars_allow_missing(const std::string& phe_file, const std::vector<std::string>& ainv_ids,
                                               int trait1_col, int trait2_col, const std::vector<int>& factor_cols1,
                                               const std::vector<int>& factor_cols2,
                                               const std::vector<int>& covar_cols1,
                                               const std::vector<int>& covar_cols2, std::ostream& out) {
    TableReader table(phe_file, ainv_ids, out);
    DataPack2 pack;
    pack.N = static_cast<std::int32_t>(ainv_ids.size());
    const auto N = static_cast<std::size_t>(pack.N);
    const int trait_col[2] = {trait1_col, trait2_col};
    const std::vector<int>* factor_cols[2] = {&factor_cols1, &factor_cols2};
    const std::vector<int>* covar_cols[2] = {&covar_cols1, &covar_cols2};
    BivarTraitSlots slots[2];
    for (int t = 0; t < 2; ++t) {
        slots[t].has.assign(N, 0);
        slots[t].response.assign(N, 0.0);
        slots[t].factors.assign(N * factor_cols[t]->size(), std::string());
        slots[t].covars.assign(N * covar_cols[t]->size(), 0.0);
        slots[t].accepted.reserve(200000);
    }
    std::int64_t skipped_missing = 0, skipped_not_in_ainv = 0, n_complete = 0;
    double s1 = 0.0, s2 = 0.0, s11 = 0.0, s22 = 0.0, s12 = 0.0;
    std::vector<std::string> cells, factor_cells[2] = {std::vector<std::string>(factor_cols1.size()),
                                                        std::vector<std::string>(factor_cols2.size())};
    std::vector<double> covar_cells[2] = {std::vector<double>(covar_cols1.size()),
                                          std::vector<double>(covar_cols2.size())};
    while (table.next(cells)) {
        const std::int32_t animal = table.animal_of(cells, skipped_missing, skipped_not_in_ainv);
        if (animal < 0) continue;
        double response[2] = {0.0, 0.0};
        // Both traits are evaluated for each row, so a failure in trait 1 does not hide a good
        // trait 2. The row counts as skipped only when both fail.
        bool usable[2];
        for (int t = 0; t < 2; ++t)
            usable[t] = table.number_at(cells, trait_col[t], "phenotype", response[t]) &&
                        table.factors_at(cells, *factor_cols[t], factor_cells[t]) &&
                        table.covars_at(cells, *covar_cols[t], covar_cells[t]);
        if (!usable[0] && !usable[1]) {
            ++skipped_missing;
            continue;
        }
        const auto a = static_cast<std::size_t>(animal);
        // A later usable part overwrites the earlier one for that trait alone. With trait 1 in one
        // row and trait 2 in another, the animal ends up with both.
        for (int t = 0; t < 2; ++t) {
            if (!usable[t]) continue;
            BivarTraitSlots& s = slots[t];
            s.has[a] = 1;
            s.response[a] = response[t];
            const std::size_t nf = factor_cols[t]->size(), nc = covar_cols[t]->size();
            std::copy(factor_cells[t].begin(), factor_cells[t].end(), s.factors.begin() + static_cast<std::ptrdiff_t>(a * nf));
            std::copy(covar_cells[t].begin(), covar_cells[t].end(), s.covars.begin() + static_cast<std::ptrdiff_t>(a * nc));
            s.accepted.push_back(response[t]);
        }
        // Running sums for the raw correlation are taken per row, so an animal whose traits come
        // from different rows adds to n_both but not to n_complete.
        if (usable[0] && usable[1]) {
            ++n_complete;
            s1 += response[0];
            s2 += response[1];
            s11 += response[0] * response[0];
            s22 += response[1] * response[1];
            s12 += response[0] * response[1];
        }
    }
    if (table.in.bad()) throw FatalInputError("Cannot read " + phe_file);
    out << "⚠️ Skipped " << skipped_missing << " missing/invalid rows\n"
        << "⚠️ Skipped " << skipped_not_in_ainv << " ids not in Ainv\n";

    // Records by animal, trait 1 before trait 2; each trait's records in order
    // for its own design.
    pack.animal_rec1.assign(N, -1);
    pack.animal_rec2.assign(N, -1);
    std::vector<double> y;
    // Maps a trait's own record number to its row in the joint system. If animal 0 has both
    // traits, animal 1 only trait 2 and animal 4 only trait 1, then rows_of[0] is {0, 3} and
    // rows_of[1] is {1, 2}.
    std::vector<std::int32_t> rows_of[2];
    std::vector<std::string> record_factors[2];
    std::vector<double> record_covars[2];
    std::int64_t n_records = 0;
    for (std::size_t a = 0; a < N; ++a) {
        if (!slots[0].has[a] && !slots[1].has[a]) continue;
        pack.used_animals.push_back(static_cast<std::int32_t>(a));
        for (int t = 0; t < 2; ++t) {
            if (!slots[t].has[a]) continue;
            // Needed even though N fits 32 bits, since two records per animal can reach 2N. It
            // runs before the index is narrowed.
            check_record_count(static_cast<std::size_t>(n_records) + 1);
            const auto r = static_cast<std::int32_t>(n_records++);
            (t == 0 ? pack.animal_rec1 : pack.animal_rec2)[a] = r;
            pack.rec_animal.push_back(static_cast<std::int32_t>(a));
            pack.rec_trait.push_back(t);
            y.push_back(slots[t].response[a]);
            rows_of[t].push_back(r);
            const std::size_t nf = factor_cols[t]->size(), nc = covar_cols[t]->size();
            record_factors[t].insert(record_factors[t].end(), slots[t].factors.begin() + static_cast<std::ptrdiff_t>(a * nf),
                                     slots[t].factors.begin() + static_cast<std::ptrdiff_t>((a + 1) * nf));
            record_covars[t].insert(record_covars[t].end(), slots[t].covars.begin() + static_cast<std::ptrdiff_t>(a * nc),
                                    slots[t].covars.begin() + static_cast<std::ptrdiff_t>((a + 1) * nc));
        }
        if (slots[0].has[a] && slots[1].has[a]) ++pack.n_both;
    }
    pack.nobs = static_cast<std::int32_t>(n_records);
    pack.n_trait1 = static_cast<std::int32_t>(rows_of[0].size());
    pack.n_trait2 = static_cast<std::int32_t>(rows_of[1].size());
    pack.n_only1 = pack.n_trait1 - pack.n_both;
    pack.n_only2 = pack.n_trait2 - pack.n_both;
    if (pack.nobs == 0 || pack.used_animals.empty())
        throw_no_valid_mme_records("Bivariate MME phenotype loader", phe_file, skipped_missing, skipped_not_in_ainv);
    pack.y = Eigen::Map<const Eigen::VectorXd>(y.data(), static_cast<Eigen::Index>(y.size()));
    // Based on all usable parts as read, including values later replaced in the slots.
    pack.var_y1 = mme_trait_variance(slots[0].accepted);
    pack.var_y2 = mme_trait_variance(slots[1].accepted);
    // Two points always lie on a line, so at least three complete rows are required; otherwise
    // rp_raw keeps its default 0.
    if (n_complete > 2) {
        const auto n = static_cast<double>(n_complete);
        const double m1 = s1 / n, m2 = s2 / n;
        // Variances and covariance from the sums, with divisor n - 1. For rows (1,2), (2,4),
        // (3,6): means 2 and 4, v1 = (14 - 12) / 2 = 1, v2 = (56 - 48) / 2 = 4, c = (28 - 24) / 2
        // = 2, so the correlation is 2 / sqrt(4) = 1.
        const double v1 = (s11 - n * m1 * m1) / (n - 1.0), v2 = (s22 - n * m2 * m2) / (n - 1.0);
        const double c = (s12 - n * m1 * m2) / (n - 1.0);
        // The floor keeps the square root off zero or a negative product, which a constant trait
        // or rounding in the sums can produce.
        pack.rp_raw = c / std::sqrt(std::max(v1 * v2, 1e-30));
    }
    out << "✓ Valid animals (>=1 trait, covars ok): M=" << pack.used_animals.size() << "\n"
        << "✓ nobs=" << pack.nobs << " (trait1=" << pack.n_trait1 << ", trait2=" << pack.n_trait2
        << ", both=" << pack.n_both << ", only1=" << pack.n_only1 << ", only2=" << pack.n_only2 << ")\n"
        << "Trait1: var=" << detail::general_text(pack.var_y1, 6) << " ; Trait2: var="
        << detail::general_text(pack.var_y2, 6) << "\n"
        << "rp_raw (complete cases) = " << detail::general_text(pack.rp_raw, 6) << "\n";

    // Each trait's own design, its columns placed after the previous trait's.
    using Triplet = Eigen::Triplet<double, std::int32_t>;
    std::vector<Triplet> entries;
    // shift is the first column of the current trait's block: 0 for trait 1, then p1 for trait 2.
    // It is 64-bit so that the total can be checked before it is narrowed.
    std::int64_t shift = 0, p1 = 0;
    for (int t = 0; t < 2; ++t) {
        MMEFixedDesign design =
            build_mme_fixed_design(table.header, *factor_cols[t], *covar_cols[t], record_factors[t], record_covars[t],
                                   static_cast<std::int64_t>(rows_of[t].size()), t == 0 ? "T1:" : "T2:");
        // Row r of the trait's design moves to its joint row and its columns move right by shift.
        // A record belongs to one trait, so its row has entries in that trait's block alone and no
        // position is written twice.
        for (Eigen::Index r = 0; r < design.X.outerSize(); ++r)
            for (MMEDesign::InnerIterator it(design.X, r); it; ++it)
                entries.emplace_back(rows_of[t][static_cast<std::size_t>(r)],
                                     static_cast<std::int32_t>(shift + it.col()), it.value());
        // Names are appended in the same trait order as the columns, so beta_names[j] labels
        // column j of X.
        pack.beta_names.insert(pack.beta_names.end(), design.names.begin(), design.names.end());
        if (t == 0) p1 = design.X.cols();
        shift += design.X.cols();
    }
    if (shift > std::numeric_limits<std::int32_t>::max())
        throw FatalInputError("❎ Error: too many fixed-effect columns (" + std::to_string(shift) + ")");
    pack.p = static_cast<std::int32_t>(shift);
    pack.X.resize(pack.nobs, pack.p);
    pack.X.setFromTriplets(entries.begin(), entries.end());
    pack.X.makeCompressed();
    out << "X built: " << pack.nobs << " x " << pack.p << " (p1=" << p1 << ", p2=" << pack.p - p1 << ")"
        << ", nnz=" << pack.X.nonZeros() << "\n";
    return pack;
}

}  // namespace quennix
