#pragma once
// Random draws that repeat bit for bit on every platform: the raw output of the
// 64-bit Mersenne Twister (fully fixed by the C++ standard) turned into
// uniforms, normals and probe signs by conversions written out here, never by a
// standard-library distribution, whose algorithm the standard leaves open.
#include <Eigen/Dense>

#include <cstdint>
#include <random>

namespace quennix {

// Uniform in [0, 1): the 64-bit word converted to the nearest double and
// divided by 2^64; a quotient that rounds up to 1 becomes the largest double
// below 1.
double uniform01_from_bits(std::uint64_t bits);

// Standard normal deviates by the polar method. Each deviate pair costs two
// uniforms (redrawn while s = x^2 + y^2 is 0 or above 1); y*f is returned and
// x*f kept for the next draw.
class PolarNormal {
public:
    double draw(std::mt19937_64& gen);

private:
    bool has_cached_ = false;
    double cached_ = 0.0;
};

// A uniform integer in {first, ..., first + count - 1} by Lemire's method:
// the 128-bit product of a 64-bit word and `count`, redrawn while its low half
// is below (2^64 - count) mod count; the result is first plus the high half.
// count must be at least 1. With count = 2 this is the word's top bit.
std::uint64_t uniform_int_lemire(std::mt19937_64& gen, std::uint64_t first, std::uint64_t count);

// The sign of a Rademacher entry from one 64-bit word: +1 when its top bit is
// set, -1 when it is clear (Lemire's draw from {0, 1}, 1 mapped to +1).
inline double rademacher_sign(std::uint64_t word) { return (word >> 63) ? 1.0 : -1.0; }

// Probe `probe` of an estimator seeded with `seed`: n entries of +1 or -1 from
// an MT19937-64 seeded with seed + probe * 1315423911 (unsigned 64-bit
// arithmetic, probe taken with its sign), one draw per entry, +1 when the
// draw's top bit is set. A pure function of its arguments.
Eigen::VectorXd rademacher_vec(int n, std::uint64_t seed, int probe);

// The seed step between consecutive probes of one estimator.
constexpr std::uint64_t PROBE_SEED_STRIDE = 1315423911ULL;

}  // namespace quennix
