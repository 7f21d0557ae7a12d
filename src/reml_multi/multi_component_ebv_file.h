#pragma once
// The multi-component breeding-value table, prefix + ".ebv.total.txt": per
// predicted individual its value in each kernel component and their total.
#include <string>
#include <vector>

#include "reml_multi/multi_component_ebv.h"

namespace quennix {

class Logger;

std::string multi_component_ebv_path(const std::string& prefix);

// Header "ID", "EBV_" + name per component (names made safe as column names:
// no blank or tab can split a column), "EBV_Total"; one tab-separated line per
// ID, values fixed with 6 decimals. The sizes are checked before anything is
// written; a file that cannot be written throws std::runtime_error naming its
// path, and no partial file is left.
void writeMultiComponentEBV(const MultiComponentResult& result, const std::vector<std::string>& ids,
                            const std::vector<std::string>& names, const std::string& prefix, Logger& logger);

}  // namespace quennix
