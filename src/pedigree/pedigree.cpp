/*
 * Turns a three-column pedigree text into arrays in which parents precede their offspring. The
 * loader checks the rows, puts a founder triple in front for each parent without a row of its own,
 * and stops on IDs used in both parental roles. prepare_pedigree then numbers the distinct IDs as
 * slots, walks from each one up through its parents, and emits an ID once its parents are out.
 * Slots follow first appearance in the input and positions follow the output, so parent links are
 * translated from one to the other at the end.
 */
#include "pedigree/pedigree.h"

#include <fstream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <unordered_set>

#include "core/input_file.h"
#include "core/text_fields.h"
#include "pedigree/detail/pedigree_errors.h"

namespace quennix {

namespace {

// Compared with std::string operands throughout, so the text is compared and not the pointer.
const char* UNKNOWN = "0";
const char* THREE_COLUMNS = "Pedigree needs at least three columns and cannot be empty!";

// Keeps the first appearance order of a set, so founders come out in file order.
struct OrderedSet {
    std::unordered_set<std::string> members;
    std::vector<std::string> order;
    // False means the ID was already there. The loader treats that as an error for offspring and
    // ignores it for parents, who may have many.
    bool insert(const std::string& id) {
        if (!members.insert(id).second) return false;
        order.push_back(id);
        return true;
    }
    bool contains(const std::string& id) const { return members.count(id) != 0; }
};

// Only the exact text "NA" is mapped; "na", for instance, stays an ordinary ID.
std::string map_unknown(const std::string& field) { return field == "NA" ? std::string(UNKNOWN) : field; }

}  // namespace

Pedigree load_pedigree_from_file(const std::string& path, Logger& log) {
    refuse_special_file(path);
    std::ifstream in(path);
    if (!in.is_open()) throw std::runtime_error("Could not open pedigree file: " + path);

    std::string line;
    std::int64_t line_number = 1;
    // The header line, whatever it holds: a byte-order mark goes with it.
    std::getline(in, line);
    // With an empty file the read leaves the line empty, and the run ends at the file_rows test
    // below.
    if (line.find('\0') != std::string::npos) throw detail::pedigree_nul_byte(path, line_number);

    std::vector<PedigreeTriple> file_rows;
    std::vector<std::string> fields;
    while (std::getline(in, line)) {
        ++line_number;
        if (line.find('\0') != std::string::npos) throw detail::pedigree_nul_byte(path, line_number);
        split_whitespace(line, fields);
        // Blank lines are skipped but have already been counted.
        if (fields.empty()) continue;
        // A short row anywhere would otherwise be read with invented parents.
        if (fields.size() < 3) throw detail::pedigree_short_row(path, line_number);
        file_rows.emplace_back(map_unknown(fields[0]), map_unknown(fields[1]), map_unknown(fields[2]));
    }
    // The loop ends alike at the end of the file and on a read failure; without this test a partly
    // read file would pass for a whole one.
    if (in.bad()) throw std::runtime_error("Could not read pedigree file: " + path);
    if (file_rows.empty()) throw std::runtime_error(THREE_COLUMNS);

    OrderedSet offspring, sires, dams;
    for (const auto& [id, sire, dam] : file_rows) {
        // Rows whose own ID is unknown are exempt from the duplicate test, and their parents are
        // still collected below.
        if (id != UNKNOWN && !offspring.insert(id)) {
            log << "Duplicate offspring ID found: " << id << std::endl;
            throw std::runtime_error("Program terminated due to duplicate offspring ID.");
        }
        if (sire != UNKNOWN) sires.insert(sire);
        if (dam != UNKNOWN) dams.insert(dam);
    }

    std::vector<PedigreeTriple> complete;
    complete.reserve(file_rows.size());
    // Sires come before dams, each in order of first appearance. An ID in both sets would be added
    // twice, but the crossover test stops the run before the list is used.
    for (const auto& s : sires.order)
        if (!offspring.contains(s)) complete.emplace_back(s, UNKNOWN, UNKNOWN);
    for (const auto& d : dams.order)
        if (!offspring.contains(d)) complete.emplace_back(d, UNKNOWN, UNKNOWN);
    // With the founders in front, every known parent now has a triple, as prepare_pedigree
    // requires.
    complete.insert(complete.end(), file_rows.begin(), file_rows.end());

    // Collects all offenders before stopping, so the log names every one of them.
    std::vector<std::string> crossover;
    for (const auto& s : sires.order)
        if (dams.contains(s)) crossover.push_back(s);
    if (!crossover.empty()) {
        log << "Crossover found between parental individuals: ";
        for (const auto& id : crossover) log << id << ' ';
        log << std::endl;
        throw std::runtime_error("Program terminated due to parents crossover.");
    }
    log.console.out << "Check parents crossover: Pass!\n"
                    << "Pedigree includes " << complete.size() << " individuals.\n"
                    << "Sire number: " << sires.order.size() << "\n"
                    << "Dam number: " << dams.order.size() << std::endl;

    log << "👉 Sorting pedigree.\n";
    return prepare_pedigree(complete);
}

Pedigree prepare_pedigree(const std::vector<PedigreeTriple>& triples) {
    // Each distinct ID gets a slot; the later triple of a repeated ID wins.
    std::unordered_map<std::string, std::int64_t> slot;
    // Points into `triples`, which must stay unchanged during the call. For IDs A, B, A the slots
    // are A = 0 and B = 1, and row_of[0] ends at the third triple.
    std::vector<const PedigreeTriple*> row_of;
    slot.reserve(triples.size());
    for (const auto& t : triples) {
        const auto [it, added] = slot.emplace(std::get<0>(t), static_cast<std::int64_t>(row_of.size()));
        if (added)
            row_of.push_back(&t);
        else
            row_of[static_cast<std::size_t>(it->second)] = &t;
    }
    // Positions are stored as 32-bit integers, so the count is checked before any narrowing.
    if (row_of.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("Pedigree has too many individuals.");

    const auto n_slots = row_of.size();
    // Gives -1 for an unknown parent and throws for one without a triple, so a result of 0 or more
    // is a valid slot.
    auto parent_slot = [&](const std::string& child, const std::string& parent) -> std::int64_t {
        if (parent == UNKNOWN) return -1;
        const auto it = slot.find(parent);
        if (it == slot.end())
            throw std::runtime_error("Parent " + parent + " of individual " + child + " is not in the pedigree.");
        return it->second;
    };

    // Depth-first post-order with an explicit stack (deep pedigrees must not
    // exhaust the call stack); a slot met again while open is its own ancestor.
    enum : char { NEW = 0, OPEN = 1, DONE = 2 };
    // OPEN slots are exactly those on the stack; DONE slots have been emitted.
    std::vector<char> state(n_slots, NEW);
    std::vector<std::int64_t> position(n_slots, -1);
    Pedigree ped;
    ped.ids.reserve(n_slots);
    struct Frame {
        std::int64_t slot;
        int next_parent;  // 0: visit sire next, 1: dam next, 2: emit
    };
    std::vector<Frame> stack;

    for (const auto& t : triples) {
        const std::string& start_id = std::get<0>(t);
        if (start_id == UNKNOWN) continue;
        const std::int64_t start = slot.at(start_id);
        // Already emitted, either as an ancestor of an earlier triple or through a repeated ID.
        if (state[start] != NEW) continue;
        state[start] = OPEN;
        stack.push_back({start, 0});
        while (!stack.empty()) {
            Frame& f = stack.back();
            const PedigreeTriple& row = *row_of[f.slot];
            if (f.next_parent < 2) {
                const std::string& parent = f.next_parent == 0 ? std::get<1>(row) : std::get<2>(row);
                // Advanced before the push below, which may move the frames and invalidate f; the
                // loop then fetches the top frame anew.
                ++f.next_parent;
                const std::int64_t p = parent_slot(std::get<0>(row), parent);
                if (p < 0 || state[p] == DONE) continue;
                // Each frame was pushed as a parent of the one beneath it, so an open slot is a
                // descendant of the current individual or the individual itself. The same ID as
                // sire and dam is no loop: it is DONE by the second visit.
                if (state[p] == OPEN) throw detail::pedigree_loop(parent);
                state[p] = OPEN;
                stack.push_back({p, 0});
                continue;
            }
            // Both parents are out by now. Triples (C, A, B), (A, 0, 0), (B, 0, 0) come out as A,
            // B, C.
            state[f.slot] = DONE;
            position[f.slot] = static_cast<std::int64_t>(ped.ids.size());
            ped.ids.push_back(std::get<0>(row));
            stack.pop_back();
        }
    }

    const auto n = ped.ids.size();
    ped.index.reserve(n);
    ped.sire.reserve(n);
    ped.dam.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ped.index.emplace(ped.ids[i], static_cast<std::int32_t>(i));
    for (std::size_t i = 0; i < n; ++i) {
        // Goes back through the slot to the triple that won, so a replaced row's parents are not
        // used.
        const PedigreeTriple& row = *row_of[slot.at(ped.ids[i])];
        const std::int64_t s = parent_slot(ped.ids[i], std::get<1>(row));
        const std::int64_t d = parent_slot(ped.ids[i], std::get<2>(row));
        // A known parent was emitted before its offspring, so its position is set and smaller than
        // i. In the example above, C gets sire 0 and dam 1.
        ped.sire.push_back(s < 0 ? -1 : static_cast<std::int32_t>(position[s]));
        ped.dam.push_back(d < 0 ? -1 : static_cast<std::int32_t>(position[d]));
    }
    return ped;
}

}  // namespace quennix
