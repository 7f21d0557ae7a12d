#pragma once
// Below this many items of light work (rows, columns, IDs, entries) a loop stays
// on one thread: waking a team costs more than the work, and far more on a busy
// machine, where every woken thread waits for a core.
#include <cstdint>

namespace quennix {

constexpr std::int64_t PARALLEL_MIN_ITEMS = 16384;

}  // namespace quennix
