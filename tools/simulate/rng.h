#pragma once
// Random numbers of the simulator. The engine is std::mt19937_64, whose raw
// output the C++ standard fixes; the conversions to uniform, normal, bounded
// and exponential draws are written here because the standard distributions
// may use different algorithms on different platforms, and so is the
// logarithm they need. So one seed gives the same files everywhere.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qsim {

// Each part of the simulation draws from its own stream, so a part added
// later (repeated records, test days) leaves the bytes of the others as they were.
enum class Stream : std::uint64_t {
    Pedigree = 1,
    Map = 2,
    Genealogy = 3,
    Mosaic = 4,
    Meiosis = 5,
    Genotyped = 6,
    Missing = 7,
    Qtl = 8,
    Phenotype = 9,
    Repeated = 10,
    Maternal = 11,
    SecondTrait = 12,
    TestDay = 13,
};

inline std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

namespace detail {
// 2 atanh(s) for |s| <= 0.172 by its series, to below one part in 1e17.
inline double two_atanh_small(double s) {
    const double s2 = s * s;
    double p = 1.0 / 23.0;
    for (int k = 21; k >= 3; k -= 2) p = p * s2 + 1.0 / k;
    return 2.0 * s + 2.0 * s * (s2 * p);
}
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // ln 2 with its low bits zero, so e * kLn2Hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
}  // namespace detail

// Natural logarithm of a finite x > 0 from exactly rounded operations only
// (+, -, *, /), so it gives the same bits on every platform; the C library's
// log may differ in the last bit between builds and CPUs.
inline double portable_log(double x) {
    int e = 0;
    double m = std::frexp(x, &e);  // x = m 2^e, m in [0.5, 1)
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        --e;
    }
    // m in [sqrt(1/2), sqrt(2)): m - 1 is exact and |s| < 0.172.
    const double s = (m - 1.0) / (m + 1.0);
    const double ed = static_cast<double>(e);
    return ed * detail::kLn2Hi + (ed * detail::kLn2Lo + detail::two_atanh_small(s));
}

// log(1 + y) for y > -1, accurate also for small |y|.
inline double portable_log1p(double y) {
    if (y > -0.29 && y < 0.41) return detail::two_atanh_small(y / (2.0 + y));
    return portable_log(1.0 + y);
}

class SimRng {
public:
    // The stream's engine seed mixes the run seed with the stream number.
    SimRng(std::uint64_t seed, Stream stream)
        : engine_(splitmix64(seed ^ splitmix64(static_cast<std::uint64_t>(stream)))) {}

    std::uint64_t bits() { return engine_(); }

    // Uniform on [0, 1): the top 53 bits of one draw.
    double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

    // Uniform on (0, 1], safe to take the logarithm of.
    double uniform_positive() { return static_cast<double>((engine_() >> 11) + 1) * 0x1.0p-53; }

    bool bernoulli(double p) { return uniform() < p; }

    // Uniform integer in [0, bound), bound > 0. Draws below 2^64 mod bound are
    // rejected so that every value is equally likely.
    std::uint64_t below(std::uint64_t bound) {
        const std::uint64_t reject_under = (0 - bound) % bound;
        for (;;) {
            const std::uint64_t x = engine_();
            if (x >= reject_under) return x % bound;
        }
    }

    // Standard normal by Marsaglia's polar method; the second value of each pair is kept.
    double normal() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        double u, v, s;
        do {
            u = 2.0 * uniform() - 1.0;
            v = 2.0 * uniform() - 1.0;
            s = u * u + v * v;
        } while (s >= 1.0 || s == 0.0);
        const double f = std::sqrt(-2.0 * portable_log(s) / s);
        spare_ = v * f;
        has_spare_ = true;
        return u * f;
    }

    // Exponential with the given rate (> 0).
    double exponential(double rate) { return -portable_log(uniform_positive()) / rate; }

    // Number of failures before the first success of trials with success
    // probability p in (0, 1); log_q is portable_log1p(-p). Saturates at INT64_MAX.
    std::int64_t geometric_failures(double log_q) {
        const double k = std::floor(portable_log(uniform_positive()) / log_q);
        if (!(k < 9.0e18)) return INT64_MAX;
        return static_cast<std::int64_t>(k);
    }

private:
    std::mt19937_64 engine_;
    bool has_spare_ = false;
    double spare_ = 0.0;
};

// Chooses k of n positions (k <= n), returned in increasing order, every
// k-subset equally likely (selection sampling: one draw per position).
inline std::vector<std::int64_t> choose_sorted_subset(std::int64_t n, std::int64_t k, SimRng& rng) {
    std::vector<std::int64_t> chosen;
    chosen.reserve(static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < n && static_cast<std::int64_t>(chosen.size()) < k; ++i) {
        const std::int64_t still_needed = k - static_cast<std::int64_t>(chosen.size());
        if (static_cast<std::int64_t>(rng.below(static_cast<std::uint64_t>(n - i))) < still_needed)
            chosen.push_back(i);
    }
    return chosen;
}

}  // namespace qsim
