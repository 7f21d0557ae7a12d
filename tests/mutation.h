#pragma once
// Seeded damage of a valid input file, for the reader mutation tests: each
// mutant is a truncation, byte flips, an inserted or deleted byte, or a line edit
// (a line dropped, repeated, cut short, a field replaced by an odd token). A
// reader must end each one with a result or a clean error: never a crash, a hang
// or a sanitizer report.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace quennix {

namespace testutil {

// How many mutants a reader's test runs: `release` in an optimised build, a
// tenth of it under AddressSanitizer, where each read costs several times more
// and the whole suite still has to run in minutes on two cores.
#if defined(__SANITIZE_ADDRESS__)
#define QUENNIX_MUTATION_SHARE 10
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENNIX_MUTATION_SHARE 10
#endif
#endif
#ifndef QUENNIX_MUTATION_SHARE
#define QUENNIX_MUTATION_SHARE 1
#endif
constexpr int mutant_count(int release) { return release / QUENNIX_MUTATION_SHARE; }

// SplitMix64: the same mutants on every machine and library.
class MutationRng {
public:
    explicit MutationRng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); n > 0.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

private:
    std::uint64_t state_;
};

inline std::vector<std::string> split_lines_keep_ends(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// Tokens that readers mistake most easily for valid fields.
inline const std::vector<std::string>& odd_tokens() {
    static const std::vector<std::string> tokens = {
        "", "0", "-1", "nan", "inf", "-inf", "1e309", "99999999999999999999", "1.5e6", "12abc", "\xEF\xBB\xBF",
        "\t\t", "NA", ".", "-9", "0x10", "   ", std::string(1, '\0'), "2147483648", "-2147483649", "\xFF\xFE"};
    return tokens;
}

// One mutant of `good`.
inline std::string mutate(const std::string& good, MutationRng& rng) {
    std::string text = good;
    switch (rng.below(9)) {
        case 0:  // truncation
            text.resize(text.empty() ? 0 : rng.below(text.size()));
            break;
        case 1:  // byte flips
            for (std::size_t k = 1 + rng.below(4); k > 0 && !text.empty(); --k)
                text[rng.below(text.size())] ^= static_cast<char>(1u << rng.below(8));
            break;
        case 2:  // a random byte inserted
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(rng.below(text.size() + 1)),
                        static_cast<char>(rng.below(256)));
            break;
        case 3:  // a byte deleted
            if (!text.empty()) text.erase(rng.below(text.size()), 1);
            break;
        case 4:  // bytes appended
            for (std::size_t k = 1 + rng.below(8); k > 0; --k) text.push_back(static_cast<char>(rng.below(256)));
            break;
        default: {  // line edits
            std::vector<std::string> lines = split_lines_keep_ends(text);
            if (lines.empty()) return text + odd_tokens()[rng.below(odd_tokens().size())];
            const std::size_t at = rng.below(lines.size());
            switch (rng.below(5)) {
                case 0: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 1: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), lines[at]); break;
                case 2: lines[at].resize(rng.below(lines[at].size() + 1)); break;
                case 3: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "\n"); break;
                default: {
                    // A white-space separated field replaced by an odd token.
                    std::string& line = lines[at];
                    std::vector<std::size_t> starts;
                    for (std::size_t i = 0; i < line.size(); ++i)
                        if (line[i] != ' ' && line[i] != '\t' && line[i] != '\n' &&
                            (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
                            starts.push_back(i);
                    if (starts.empty()) break;
                    const std::size_t s = starts[rng.below(starts.size())];
                    std::size_t e = s;
                    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\n' &&
                           line[e] != '\r')
                        ++e;
                    line.replace(s, e - s, odd_tokens()[rng.below(odd_tokens().size())]);
                }
            }
            text.clear();
            for (const std::string& line : lines) text += line;
        }
    }
    return text;
}

// Runs `read` on `count` mutants made by `make` (which writes them and returns
// nothing): every run must end in a result or a std::exception. Returns how many
// ended in an error, so a test can check the mutants were not all harmless.
inline int run_mutants(int count, std::uint64_t seed, const std::function<void(MutationRng&)>& make,
                       const std::function<void()>& read) {
    MutationRng rng(seed);
    int errors = 0;
    for (int k = 0; k < count; ++k) {
        make(rng);
        try {
            read();
        } catch (const std::exception&) {
            ++errors;
        }
    }
    return errors;
}

}  // namespace testutil

}  // namespace quennix
