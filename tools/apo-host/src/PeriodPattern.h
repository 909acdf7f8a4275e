// Engine period sizes: constant, a repeating list, or random up to a maximum.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

class PeriodPattern {
public:
    // "480", "480,441,512" or "random:512" (uniform 0..512; the seed makes it repeatable).
    static std::optional<PeriodPattern> Parse(const std::string& text, std::uint32_t seed = 1);

    std::uint32_t Next();
    // The largest period the pattern can produce: the locked maximum.
    std::uint32_t Maximum() const { return m_maximum; }

private:
    std::vector<std::uint32_t> m_list;
    std::size_t m_index = 0;
    bool m_random = false;
    std::uint32_t m_maximum = 0;
    std::mt19937 m_generator;
};
