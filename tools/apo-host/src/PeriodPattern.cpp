#include "PeriodPattern.h"

#include <algorithm>
#include <charconv>

namespace {
std::optional<std::uint32_t> ParseNumber(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}
}  // namespace

std::optional<PeriodPattern> PeriodPattern::Parse(const std::string& text, std::uint32_t seed) {
    PeriodPattern pattern;
    pattern.m_generator.seed(seed);
    const std::string randomPrefix = "random:";
    if (text.rfind(randomPrefix, 0) == 0) {
        const auto maximum = ParseNumber(std::string_view(text).substr(randomPrefix.size()));
        if (!maximum || *maximum == 0) return std::nullopt;
        pattern.m_random = true;
        pattern.m_maximum = *maximum;
        return pattern;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const auto value = ParseNumber(std::string_view(text).substr(start, comma - start));
        if (!value) return std::nullopt;
        pattern.m_list.push_back(*value);
        start = comma + 1;
    }
    pattern.m_maximum = *std::max_element(pattern.m_list.begin(), pattern.m_list.end());
    if (pattern.m_maximum == 0) return std::nullopt;
    return pattern;
}

std::uint32_t PeriodPattern::Next() {
    if (m_random) return std::uniform_int_distribution<std::uint32_t>(0, m_maximum)(m_generator);
    const std::uint32_t value = m_list[m_index];
    m_index = (m_index + 1) % m_list.size();
    return value;
}
