#include "mme/observed_a22_pedigree.h"

#include <stdexcept>
#include <unordered_map>

#include "core/run_log.h"
#include "mme/observed_a22.h"
#include "pedigree/ainv.h"
#include "pedigree/pedigree_rows.h"

namespace quennix {

Eigen::MatrixXd build_observed_A22_from_pedigree_selective(const std::string& pedigree_path,
                                                          const std::vector<std::string>& observed_ids, int maxit,
                                                          double tol, Logger& log) {
    log << "👉 Building observed-only pedigree closure A22 from: " << pedigree_path << "\n";
    const PedigreeMap full = normalize_pedigree(read_pedigree_rows(pedigree_path));
    const std::size_t m = observed_ids.size();

    // Ancestors of the observed animals, by depth-first search.
    std::vector<std::string> stack(observed_ids.begin(), observed_ids.end());
    stack.reserve(4 * m + 1024);
    PedigreeMap closure_map;
    closure_map.reserve(8 * m + 1024);
    while (!stack.empty()) {
        const std::string id = std::move(stack.back());
        stack.pop_back();
        const auto found = full.find(id);
        if (found == full.end()) throw std::runtime_error("Observed ID not found in pedigree: " + id);
        if (!closure_map.emplace(id, found->second).second) continue;
        for (const std::string* parent : {&found->second.first, &found->second.second})
            if (!is_missing_parent(*parent)) stack.push_back(*parent);
    }
    log << "   Pedigree closure size: " << closure_map.size() << " animals for " << m << " observed records\n";

    std::vector<std::string> ids;
    const SparseInverseF ainv_f = build_Ainv_from_pedigree(closure_map, topo_order_ids(closure_map), ids,
                                                           log.console.out);
    const SpMat ainv = ainv_f.cast<double>();
    std::unordered_map<std::string, int> position;
    position.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) position.emplace(ids[i], static_cast<int>(i));
    std::vector<int> observed;
    observed.reserve(m);
    for (const std::string& id : observed_ids) {
        const auto at = position.find(id);
        if (at == position.end()) throw std::runtime_error("Observed ID not found in pedigree closure: " + id);
        observed.push_back(at->second);
    }

    return extract_observed_A22_from_closure_inverse(ainv, observed, maxit, tol, "Closure", log);
}

}  // namespace quennix
