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
#include "pedigree/detail/pedigree_errors.h"
#include "phenotype/cell_rules.h"

namespace quennix {

namespace {

bool missing_parent(std::string_view code) {
    // The longest code is "missing"; most parent fields are longer IDs.
    return code.size() <= 7 && (code == "0" || detail::is_missing_cell(code));
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Up to three fields of a line in `fields`; returns how many fields the line has
// (counting past three only as far as needed to know there are more).
int first_three_fields(std::string_view line, std::string_view fields[3]) {
    int count = 0;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && count < 4) {
        while (i < n && is_space(line[i])) ++i;
        if (i == n) break;
        const std::size_t start = i;
        while (i < n && !is_space(line[i])) ++i;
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

Occurrence occurrence_of(const std::string& id, std::size_t index) {
    unsigned char head[16] = {};
    std::memcpy(head, id.data(), std::min<std::size_t>(id.size(), 16));
    std::uint64_t high = 0, low = 0;
    for (int k = 0; k < 8; ++k) high = (high << 8) | head[k];
    for (int k = 8; k < 16; ++k) low = (low << 8) | head[k];
    if (id.size() > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error("Pedigree ID too long.");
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

std::string read_whole_file(const std::string& path) {
    refuse_special_file(path);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw std::runtime_error("无法打开系谱文件: " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("无法打开系谱文件: " + path);
    return text;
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
    std::vector<PedRow> rows;
    rows.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    bool header_pending = true;
    std::string line;
    std::int64_t line_number = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        ++line_number;
        line.assign(text, at, end - at);
        at = end + 1;
        if (line.find('\0') != std::string::npos) throw detail::pedigree_nul_byte(path, line_number);
        // An editor's byte-order mark before the first line is not part of an ID.
        if (line_number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.empty() || line[0] == '#') continue;
        std::string_view fields[3];
        const int count = first_three_fields(line, fields);
        if (count == 0) continue;  // blanks only
        if (count < 3) throw detail::pedigree_short_row(path, line_number);
        if (header_pending) {
            header_pending = false;
            bool header = false;
            for (const std::string_view f : fields) header = header || is_pedigree_header_field(std::string(f));
            if (header) continue;
        }
        rows.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
    }
    if (rows.empty()) throw std::runtime_error("系谱文件无有效数据: " + path);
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
        throw std::runtime_error("Pedigree has too many rows for one run.");
    // Every ID written in the file (own IDs and known parents), sorted byte-wise
    // with ties in file order: equal IDs fall together, so one parallel sort both
    // matches parents to their rows and gives the ranks that order the output.
    // The code of an ID is its rank.
    std::vector<Occurrence> occurrences;
    occurrences.reserve(rows.size() * 3);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        occurrences.push_back(occurrence_of(rows[r].id, 3 * r));
        if (!missing_parent(rows[r].sire)) occurrences.push_back(occurrence_of(rows[r].sire, 3 * r + 1));
        if (!missing_parent(rows[r].dam)) occurrences.push_back(occurrence_of(rows[r].dam, 3 * r + 2));
    }
    __gnu_parallel::sort(occurrences.begin(), occurrences.end(), occurs_before);

    std::vector<std::int32_t> field_code(rows.size() * 3, -1);  // the code of each ID field, -1 for unknown
    std::vector<std::int64_t> row_of;     // code -> the row describing it (the last one), -1 for a founder
    std::vector<std::string_view> id_of;  // code -> the ID
    for (std::size_t k = 0; k < occurrences.size(); ++k) {
        const Occurrence& o = occurrences[k];
        if (k == 0 || !same_id(occurrences[k - 1], o)) {
            row_of.push_back(-1);
            id_of.emplace_back(o.data, o.size);
        }
        const auto code = static_cast<std::int32_t>(row_of.size() - 1);
        field_code[o.index] = code;
        if (o.index % 3 == 0) row_of.back() = static_cast<std::int64_t>(o.index / 3);  // later rows come later
    }
    occurrences = std::vector<Occurrence>();
    const std::size_t n = row_of.size();
    std::vector<std::int32_t> sire(n, -1), dam(n, -1);
    for (std::size_t c = 0; c < n; ++c) {
        if (row_of[c] < 0) continue;
        const auto at = static_cast<std::size_t>(3 * row_of[c]);
        sire[c] = field_code[at + 1];
        dam[c] = field_code[at + 2];
    }
    field_code = std::vector<std::int32_t>();

    // Kahn's algorithm, the smallest ready code (= byte-wise smallest ID) first;
    // children lists as one array; selfing counts two links.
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
    if (order.size() < n) {
        // Everything left waits on a parent that is left too, so walking up from
        // the smallest ID left, always to a parent that is left, must meet an ID
        // a second time: that one is its own ancestor.
        std::size_t at = 0;
        while (position[at] >= 0) ++at;
        std::vector<char> seen(n, 0);
        while (!seen[at]) {
            seen[at] = 1;
            const std::int32_t s = sire[at];
            at = static_cast<std::size_t>((s >= 0 && position[static_cast<std::size_t>(s)] < 0) ? s : dam[at]);
        }
        throw detail::pedigree_loop(id_of[at]);
    }

    OrderedPedigree ped;
    ped.ids.resize(n);
    ped.sire.resize(n);
    ped.dam.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::size_t>(order[i]);
        ped.ids[i] = std::string(id_of[c]);
        ped.sire[i] = sire[c] < 0 ? -1 : position[static_cast<std::size_t>(sire[c])];
        ped.dam[i] = dam[c] < 0 ? -1 : position[static_cast<std::size_t>(dam[c])];
    }
    return ped;
}

std::vector<std::string> topo_order_ids(const PedigreeMap& map) {
    std::vector<PedRow> rows;
    rows.reserve(map.size());
    for (const auto& [id, parents] : map) {
        for (const std::string* parent : {&parents.first, &parents.second})
            if (!is_missing_parent(*parent) && map.find(*parent) == map.end())
                throw std::runtime_error("Pedigree: parent " + *parent + " of individual " + id +
                                         " has no entry of its own.");
        rows.push_back({id, parents.first, parents.second});
    }
    return order_pedigree_rows(std::move(rows)).ids;
}

OrderedPedigree read_ordered_pedigree(const std::string& path) { return order_pedigree_rows(read_pedigree_rows(path)); }

}  // namespace quennix
