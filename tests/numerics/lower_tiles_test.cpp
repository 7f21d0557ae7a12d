// The tiled walk over the lower triangle: every pair with i >= j exactly once,
// never one above the diagonal, for sizes on and off the tile edge, on one
// thread and spread over the threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "numerics/lower_tiles.h"

namespace quennix {

TEST(LowerTiles, VisitsEachLowerPairOnce) {
    for (const std::int64_t threaded_from : {std::int64_t{0}, std::int64_t{1} << 40}) {
        for (const std::int64_t n : {0, 1, 63, 64, 65, 130, 1000}) {
            std::vector<int> visits(static_cast<std::size_t>(n * n), 0);
            const auto count = [&](std::int64_t i, std::int64_t j) { ++visits[static_cast<std::size_t>(i + j * n)]; };
            for_lower_pairs_in_tiles(n, count, threaded_from);
            std::int64_t wrong = 0;
            for (std::int64_t j = 0; j < n; ++j)
                for (std::int64_t i = 0; i < n; ++i)
                    wrong += visits[static_cast<std::size_t>(i + j * n)] != (i >= j ? 1 : 0);
            EXPECT_EQ(wrong, 0) << "n = " << n << ", threaded from " << threaded_from;
        }
    }
}

}  // namespace quennix
