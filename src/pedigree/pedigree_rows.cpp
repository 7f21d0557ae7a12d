#include "pedigree/pedigree_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <parallel/algorithm>
#include <queue>
#include <stdexcept>
#include <string_view>

#include "core/input_file.h"
#include "core/text_fields.h"
#include "numerics/parallel_threshold.h"
#include "pedigree/detail/pedigree_errors.h"
#include "phenotype/cell_rules.h"

namespace quennix {

namespace {

bool missing_parent(std::string_view code) {
    // The longest code is "missing"; most parent fields are longer IDs.
    return code.size() <= 7 && (code == "0" || detail::is_missing_cell(code));
}

// Up to three fields of a line in `fields`; returns how many fields the line has
// (counting past three only as far as needed to know there are more).
int first_three_fields(std::string_view line, std::string_view fields[3]) {
    int count = 0;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && count < 4) {
        while (i < n && is_c_space(line[i])) ++i;
        if (i == n) break;
        const std::size_t start = i;
        while (i < n && !is_c_space(line[i])) ++i;
        if (count < 3) fields[count] = line.substr(start, i - start);
        ++count;
    }
    return count;
}

// One ID field of the file, sortable mostly without touching its text: the first
// 16 bytes, big-endian and zero-padded, decide unless both are equal (IDs hold no
// NUL byte, so padding sorts a prefix first as byte-wise comparison does).
struct Occurrence {
    std::uint64_t high, low;
    const char* data;
    std::uint32_t size;
    std::uint32_t index;  // 3 * row + field (0 own ID, 1 sire, 2 dam)
};

constexpr std::size_t MAX_ID_BYTES = std::numeric_limits<std::uint32_t>::max();

// The caller has checked the ID against MAX_ID_BYTES.
Occurrence occurrence_of(const std::string& id, std::size_t index) {
    unsigned char head[16] = {};
    std::memcpy(head, id.data(), std::min<std::size_t>(id.size(), 16));
    std::uint64_t high = 0, low = 0;
    for (int k = 0; k < 8; ++k) high = (high << 8) | head[k];
    for (int k = 8; k < 16; ++k) low = (low << 8) | head[k];
    return {high, low, id.data(), static_cast<std::uint32_t>(id.size()), static_cast<std::uint32_t>(index)};
}

// Byte-wise order of two IDs whose heads are equal: the shorter first when both
// fit in the head (the longer one then only adds NUL bytes), else by their text.
int compare_rest(const Occurrence& a, const Occurrence& b) {
    if (a.size <= 16 && b.size <= 16) return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
    return std::string_view(a.data, a.size).compare(std::string_view(b.data, b.size));
}

bool occurs_before(const Occurrence& a, const Occurrence& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    if (const int c = compare_rest(a, b)) return c < 0;
    return a.index < b.index;
}

bool same_id(const Occurrence& a, const Occurrence& b) {
    return a.high == b.high && a.low == b.low && compare_rest(a, b) == 0;
}

// The data rows of a run of whole lines, stopping at the first line with a NUL
// byte or with one or two fields (error_line, counted from the run's first line).
struct ParsedChunk {
    std::vector<PedRow> rows;
    std::int64_t lines = 0;
    std::int64_t error_line = 0;
    bool nul = false;
};

void parse_chunk(std::string_view text, bool starts_file, ParsedChunk& out) {
    std::string cleaned;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++out.lines;
        if (line.find('\0') != std::string_view::npos) {
            out.error_line = out.lines;
            out.nul = true;
            return;
        }
        // An editor's byte-order mark before the first line is not part of an ID.
        if (starts_file && out.lines == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        if (line.find('\r') != std::string_view::npos) {
            cleaned.assign(line);
            cleaned.erase(std::remove(cleaned.begin(), cleaned.end(), '\r'), cleaned.end());
            line = cleaned;
        }
        if (line.empty() || line[0] == '#') continue;
        std::string_view fields[3];
        const int count = first_three_fields(line, fields);
        if (count == 0) continue;  // blanks only
        if (count < 3) {
            out.error_line = out.lines;
            return;
        }
        out.rows.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
    }
}

std::string read_whole_file(const std::string& path) {
    refuse_special_file(path);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw FatalInputError("无法打开系谱文件: " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw FatalInputError("无法打开系谱文件: " + path);
    return text;
}

// Every ID of the rows coded by its byte-wise rank: each individual's parents as
// codes (-1 unknown) and each code's ID (viewing the rows' strings).
struct CodedRows {
    std::vector<std::string_view> id_of;
    std::vector<std::int32_t> sire, dam;
};

CodedRows code_rows(const std::vector<PedRow>& rows) {
    // Every ID written in the file (own IDs and known parents), sorted byte-wise
    // with ties in file order: equal IDs fall together, so one parallel sort both
    // matches parents to their rows and gives the ranks that order the output.
    const std::size_t R = rows.size();
    constexpr std::size_t BLOCK = 1 << 14;
    const std::size_t blocks = (R + BLOCK - 1) / BLOCK;
    std::vector<std::uint8_t> known(R);  // bit 0: the sire is known, bit 1: the dam
    std::vector<std::size_t> block_start(blocks + 1, 0);
    bool too_long = false;
#pragma omp parallel for schedule(static) reduction(|| : too_long) if (blocks > 1)
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t count = 0;
        for (std::size_t r = b * BLOCK; r < std::min(R, (b + 1) * BLOCK); ++r) {
            const PedRow& row = rows[r];
            known[r] = static_cast<std::uint8_t>((missing_parent(row.sire) ? 0 : 1) | (missing_parent(row.dam) ? 0 : 2));
            count += 1 + (known[r] & 1) + (known[r] >> 1);
            too_long = too_long || std::max({row.id.size(), row.sire.size(), row.dam.size()}) > MAX_ID_BYTES;
        }
        block_start[b + 1] = count;
    }
    if (too_long) throw FatalInputError("Pedigree ID too long.");
    for (std::size_t b = 0; b < blocks; ++b) block_start[b + 1] += block_start[b];
    std::vector<Occurrence> occurrences(block_start[blocks]);
#pragma omp parallel for schedule(static) if (blocks > 1)
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t at = block_start[b];
        for (std::size_t r = b * BLOCK; r < std::min(R, (b + 1) * BLOCK); ++r) {
            occurrences[at++] = occurrence_of(rows[r].id, 3 * r);
            if (known[r] & 1) occurrences[at++] = occurrence_of(rows[r].sire, 3 * r + 1);
            if (known[r] & 2) occurrences[at++] = occurrence_of(rows[r].dam, 3 * r + 2);
        }
    }
    known = std::vector<std::uint8_t>();
    __gnu_parallel::sort(occurrences.begin(), occurrences.end(),
                         [](const Occurrence& a, const Occurrence& b) { return occurs_before(a, b); });

    // Codes: each run of one ID in the sorted list is one code (code_at counts
    // the runs up to and including each entry).
    const auto N = static_cast<std::int64_t>(occurrences.size());
    std::vector<std::int32_t> code_at(static_cast<std::size_t>(N));
#pragma omp parallel for schedule(static) if (N >= PARALLEL_MIN_ITEMS)
    for (std::int64_t k = 0; k < N; ++k) code_at[k] = (k == 0 || !same_id(occurrences[k - 1], occurrences[k])) ? 1 : 0;
    for (std::int64_t k = 1; k < N; ++k) code_at[k] += code_at[k - 1];
    const std::size_t n = N == 0 ? 0 : static_cast<std::size_t>(code_at[N - 1]);
    std::vector<std::int32_t> field_code(R * 3, -1);  // the code of each ID field, -1 for unknown
    CodedRows coded;
    std::vector<std::string_view>& id_of = coded.id_of;
    id_of.resize(n);
#pragma omp parallel for schedule(static) if (N >= PARALLEL_MIN_ITEMS)
    for (std::int64_t k = 0; k < N; ++k) {
        const Occurrence& o = occurrences[k];
        const std::int32_t code = code_at[k] - 1;
        field_code[o.index] = code;
        if (k == 0 || code_at[k - 1] != code_at[k]) id_of[static_cast<std::size_t>(code)] = {o.data, o.size};
    }
    // A repeated ID takes its last row (rows come in file order within a run).
    std::vector<std::int64_t> row_of(n, -1);  // -1: a parent without a row of its own
    for (std::int64_t k = 0; k < N; ++k)
        if (occurrences[k].index % 3 == 0) row_of[static_cast<std::size_t>(code_at[k] - 1)] = occurrences[k].index / 3;
    occurrences = std::vector<Occurrence>();
    code_at = std::vector<std::int32_t>();
    coded.sire.assign(n, -1);
    coded.dam.assign(n, -1);
#pragma omp parallel for schedule(static) if (n >= static_cast<std::size_t>(PARALLEL_MIN_ITEMS))
    for (std::size_t c = 0; c < n; ++c) {
        if (row_of[c] < 0) continue;
        const auto at = static_cast<std::size_t>(3 * row_of[c]);
        coded.sire[c] = field_code[at + 1];
        coded.dam[c] = field_code[at + 2];
    }
    field_code = std::vector<std::int32_t>();
    return coded;
}

// An individual that is its own ancestor, once the order stopped short: every
// individual left waits on a parent that is left too, so walking up from the
// smallest code left, always to a parent that is left, must meet one twice.
std::size_t member_of_a_loop(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                             const std::vector<std::int32_t>& position) {
    std::size_t at = 0;
    while (position[at] >= 0) ++at;
    std::vector<char> seen(sire.size(), 0);
    while (!seen[at]) {
        seen[at] = 1;
        const std::int32_t s = sire[at];
        at = static_cast<std::size_t>((s >= 0 && position[static_cast<std::size_t>(s)] < 0) ? s : dam[at]);
    }
    return at;
}

// Parents first, by Kahn's algorithm taking the smallest ready code (the
// byte-wise smallest ID) first; selfing counts two links. Returns the codes in
// order.
std::vector<std::int32_t> parents_first(const std::vector<std::int32_t>& sire, const std::vector<std::int32_t>& dam,
                                        const std::vector<std::string_view>& id_of) {
    const std::size_t n = sire.size();
    std::vector<std::int32_t> waiting(n, 0);
    std::vector<std::int64_t> first_child(n + 1, 0);
    for (std::size_t c = 0; c < n; ++c)
        for (const std::int32_t p : {sire[c], dam[c]})
            if (p >= 0) {
                ++waiting[c];
                ++first_child[static_cast<std::size_t>(p) + 1];
            }
    for (std::size_t c = 0; c < n; ++c) first_child[c + 1] += first_child[c];
    std::vector<std::int32_t> children(static_cast<std::size_t>(first_child[n]));
    {
        std::vector<std::int64_t> next(first_child.begin(), first_child.end() - 1);
        for (std::size_t c = 0; c < n; ++c)
            for (const std::int32_t p : {sire[c], dam[c]})
                if (p >= 0)
                    children[static_cast<std::size_t>(next[static_cast<std::size_t>(p)]++)] =
                        static_cast<std::int32_t>(c);
    }
    std::priority_queue<std::int32_t, std::vector<std::int32_t>, std::greater<>> ready;
    for (std::size_t c = 0; c < n; ++c)
        if (waiting[c] == 0) ready.push(static_cast<std::int32_t>(c));
    std::vector<std::int32_t> position(n, -1);
    std::vector<std::int32_t> order;
    order.reserve(n);
    while (!ready.empty()) {
        const std::int32_t c = ready.top();
        ready.pop();
        position[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(order.size());
        order.push_back(c);
        for (std::int64_t k = first_child[static_cast<std::size_t>(c)];
             k < first_child[static_cast<std::size_t>(c) + 1]; ++k) {
            const std::int32_t child = children[static_cast<std::size_t>(k)];
            if (--waiting[static_cast<std::size_t>(child)] == 0) ready.push(child);
        }
    }
    if (order.size() < n) throw detail::pedigree_loop(id_of[member_of_a_loop(sire, dam, position)]);
    return order;
}

}  // namespace

bool is_missing_parent(const std::string& code) { return missing_parent(code); }

bool is_pedigree_header_field(const std::string& field) {
    static const char* const WORDS[] = {"id", "animal", "iid", "sire", "father", "dam", "mother"};
    static const char* const CHINESE[] = {"个体号", "动物号", "编号", "父亲号", "公亲号", "父号", "母亲号", "母号"};
    std::string lower = field;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* w : WORDS)
        if (lower == w) return true;
    for (const char* w : CHINESE)
        if (field == w) return true;
    return false;
}

std::vector<PedRow> read_pedigree_rows(const std::string& path) {
    const std::string text = read_whole_file(path);
    // Chunks that end at line ends, parsed in parallel and joined in file order;
    // the first error in file order is the one reported.
    const std::size_t chunks = text.size() < (std::size_t{1} << 20) ? 1 : 64;
    std::vector<std::size_t> bound(chunks + 1, text.size());
    bound[0] = 0;
    for (std::size_t k = 1; k < chunks; ++k) {
        const std::size_t at = std::max(bound[k - 1], text.size() / chunks * k);
        const std::size_t end = text.find('\n', at);
        bound[k] = end == std::string::npos ? text.size() : end + 1;
    }
    std::vector<ParsedChunk> parsed(chunks);
#pragma omp parallel for schedule(dynamic, 1) if (chunks > 1)
    for (std::size_t k = 0; k < chunks; ++k) parse_chunk(std::string_view(text).substr(bound[k], bound[k + 1] - bound[k]), k == 0, parsed[k]);

    std::int64_t lines_before = 0;
    std::size_t total = 0;
    for (const ParsedChunk& chunk : parsed) {
        if (chunk.error_line > 0) {
            const std::int64_t line = lines_before + chunk.error_line;
            throw chunk.nul ? detail::pedigree_nul_byte(path, line) : detail::pedigree_short_row(path, line);
        }
        lines_before += chunk.lines;
        total += chunk.rows.size();
    }
    std::vector<PedRow> rows;
    rows.reserve(total);
    for (ParsedChunk& chunk : parsed) {
        std::move(chunk.rows.begin(), chunk.rows.end(), std::back_inserter(rows));
        chunk.rows = std::vector<PedRow>();
    }
    // Only the first line with fields can be a header.
    if (!rows.empty() && (is_pedigree_header_field(rows[0].id) || is_pedigree_header_field(rows[0].sire) ||
                          is_pedigree_header_field(rows[0].dam)))
        rows.erase(rows.begin());
    if (rows.empty()) throw FatalInputError("系谱文件无有效数据: " + path);
    return rows;
}

PedigreeMap normalize_pedigree(const std::vector<PedRow>& rows) {
    PedigreeMap map;
    map.reserve(rows.size());
    for (const auto& r : rows) map[r.id] = {r.sire, r.dam};
    // Only after every row is in: a parent with a row anywhere keeps that row.
    for (const auto& r : rows) {
        for (const std::string* parent : {&r.sire, &r.dam}) {
            if (!is_missing_parent(*parent) && map.find(*parent) == map.end())
                map.emplace(*parent, std::make_pair("0", "0"));
        }
    }
    return map;
}

OrderedPedigree order_pedigree_rows(std::vector<PedRow> rows) {
    if (rows.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / 3)
        throw FatalInputError("Pedigree has too many rows for one run.");
    const CodedRows coded = code_rows(rows);
    const std::vector<std::int32_t> order = parents_first(coded.sire, coded.dam, coded.id_of);
    const std::size_t n = order.size();
    std::vector<std::int32_t> position(n);
    for (std::size_t i = 0; i < n; ++i) position[static_cast<std::size_t>(order[i])] = static_cast<std::int32_t>(i);
    OrderedPedigree ped;
    ped.ids.resize(n);
    ped.sire.resize(n);
    ped.dam.resize(n);
#pragma omp parallel for schedule(static) if (n >= static_cast<std::size_t>(PARALLEL_MIN_ITEMS))
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(order[i]);
        ped.ids[i] = std::string(coded.id_of[c]);
        ped.sire[i] = coded.sire[c] < 0 ? -1 : position[static_cast<std::size_t>(coded.sire[c])];
        ped.dam[i] = coded.dam[c] < 0 ? -1 : position[static_cast<std::size_t>(coded.dam[c])];
    }
    return ped;
}

std::vector<std::string> topo_order_ids(const PedigreeMap& map) {
    std::vector<PedRow> rows;
    rows.reserve(map.size());
    for (const auto& [id, parents] : map) {
        for (const std::string* parent : {&parents.first, &parents.second})
            if (!is_missing_parent(*parent) && map.find(*parent) == map.end())
                throw FatalInputError("Pedigree: parent " + *parent + " of individual " + id +
                                      " has no entry of its own.");
        rows.push_back({id, parents.first, parents.second});
    }
    return order_pedigree_rows(std::move(rows)).ids;
}

OrderedPedigree read_ordered_pedigree(const std::string& path) { return order_pedigree_rows(read_pedigree_rows(path)); }

}  // namespace quennix
