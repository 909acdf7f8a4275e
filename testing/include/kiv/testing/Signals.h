// Test signals.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

namespace Kiv::Testing {

// n samples of uniform noise in [-1, 1), the same for the same seed.
inline std::vector<float> Noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (auto& v : x) v = dist(rng);
    return x;
}

}  // namespace Kiv::Testing
