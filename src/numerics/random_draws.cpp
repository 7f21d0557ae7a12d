/*
 * Turns raw 64-bit Mersenne Twister words into uniforms, normals, bounded integers and probe
 * signs. The generator is passed in by the caller, except for the probe vectors, which seed their
 * own; the order and number of words consumed therefore determine the results.
 */
#include "numerics/random_draws.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quennix {

double uniform01_from_bits(std::uint64_t bits) {
    constexpr double TWO_POW_64 = 18446744073709551616.0;
    const double u = static_cast<double>(bits) / TWO_POW_64;
    // The word 2^64 - 1 converts to 2^64 as a double, giving u = 1, which has to be pulled back
    // below 1.
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

double PolarNormal::draw(std::mt19937_64& gen) {
    // The kept deviate is returned without advancing the generator, whichever one is passed.
    if (has_cached_) {
        has_cached_ = false;
        return cached_;
    }
    double x, y, s;
    do {
        x = 2.0 * uniform01_from_bits(gen()) - 1.0;
        y = 2.0 * uniform01_from_bits(gen()) - 1.0;
        s = x * x + y * y;
    } while (s > 1.0 || s == 0.0);
    // s = 0 was redrawn because its logarithm is infinite; s = 1 is allowed and gives f = 0.
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    cached_ = x * f;
    has_cached_ = true;
    return y * f;
}

std::uint64_t uniform_int_lemire(std::mt19937_64& gen, std::uint64_t first, std::uint64_t count) {
    if (count == 0) throw std::invalid_argument("uniform_int_lemire: empty range");
    // For count = 3 this is 1, so only a low half of 0 is redrawn; for a power of two it is 0 and
    // nothing is.
    const std::uint64_t threshold = (0 - count) % count;  // (2^64 - count) mod count
    unsigned __int128 product = static_cast<unsigned __int128>(gen()) * count;
    while (static_cast<std::uint64_t>(product) < threshold)
        product = static_cast<unsigned __int128>(gen()) * count;
    return first + static_cast<std::uint64_t>(product >> 64);
}

Eigen::VectorXd rademacher_vec(int n, std::uint64_t seed, int probe) {
    if (n < 0) throw std::invalid_argument("rademacher_vec: negative length");
    const std::uint64_t s =
        seed + static_cast<std::uint64_t>(static_cast<std::int64_t>(probe)) * PROBE_SEED_STRIDE;
    std::mt19937_64 gen(s);
    Eigen::VectorXd v(n);
    for (int i = 0; i < n; ++i) v[i] = rademacher_sign(gen());
    return v;
}

}  // namespace quennix
