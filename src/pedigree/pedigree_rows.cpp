#include "pedigree/pedigree_rows.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <queue>
#include <stdexcept>

#include "pedigree/detail/fields.h"
#include "phenotype/cell_rules.h"

namespace quennix {

bool is_missing_parent(const std::string& code) { return code == "0" || isMissingValue(code); }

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
    std::ifstream in(path);
    if (!in.is_open()) throw std::runtime_error("无法打开系谱文件: " + path);
    std::vector<PedRow> rows;
    std::vector<std::string> fields;
    bool header_pending = true;
    std::string line;
    while (std::getline(in, line)) {
        line.erase(std::remove_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }),
                   line.end());
        if (line.empty() || line[0] == '#') continue;
        pedigree_detail::split_whitespace(line, fields);
        if (fields.size() < 3) continue;
        if (header_pending) {
            header_pending = false;
            if (is_pedigree_header_field(fields[0]) || is_pedigree_header_field(fields[1]) ||
                is_pedigree_header_field(fields[2]))
                continue;
        }
        rows.push_back({fields[0], fields[1], fields[2]});
    }
    if (in.bad()) throw std::runtime_error("无法打开系谱文件: " + path);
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
            if (!is_missing_parent(*parent) && map.find(*parent) == map.end()) map.emplace(*parent, std::make_pair("0", "0"));
        }
    }
    return map;
}

std::vector<std::string> topo_order_ids(const PedigreeMap& map) {
    // Work on ranks in byte-wise order, so the priority queue compares integers
    // and the result does not depend on the hash map's iteration order.
    std::vector<std::string> sorted;
    sorted.reserve(map.size());
    for (const auto& entry : map) sorted.push_back(entry.first);
    std::sort(sorted.begin(), sorted.end());
    std::unordered_map<std::string, std::int64_t> rank;
    rank.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) rank.emplace(sorted[i], static_cast<std::int64_t>(i));

    const auto n = sorted.size();
    std::vector<std::int64_t> in_degree(n, 0);
    std::vector<std::vector<std::int64_t>> children(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& parents = map.at(sorted[i]);
        for (const std::string* parent : {&parents.first, &parents.second}) {
            if (is_missing_parent(*parent)) continue;
            ++in_degree[i];  // a parent outside the map never releases its child
            const auto it = rank.find(*parent);
            if (it != rank.end()) children[static_cast<std::size_t>(it->second)].push_back(static_cast<std::int64_t>(i));
        }
    }

    std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>> ready;
    for (std::size_t i = 0; i < n; ++i)
        if (in_degree[i] == 0) ready.push(static_cast<std::int64_t>(i));
    std::vector<std::string> order;
    order.reserve(n);
    std::vector<char> placed(n, 0);
    while (!ready.empty()) {
        const auto i = static_cast<std::size_t>(ready.top());
        ready.pop();
        order.push_back(sorted[i]);
        placed[i] = 1;
        for (const std::int64_t c : children[i])
            if (--in_degree[static_cast<std::size_t>(c)] == 0) ready.push(c);
    }
    if (order.size() < n) {
        for (std::size_t i = 0; i < n; ++i)
            if (!placed[i]) order.push_back(sorted[i]);
        std::cerr << "⚠️ 警告: 系谱存在循环或异常依赖，已强制追加剩余个体，结果可能不可靠。\n";
    }
    return order;
}

}  // namespace quennix
