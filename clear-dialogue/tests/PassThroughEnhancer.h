// The delay of the pass-through enhancer (PassThroughEnhancer.cpp), in frames
// at the enhancer's rate, and its ring length.
#pragma once

#include <cstdint>

inline constexpr std::int32_t PassThroughEnhancerDelay = 1536;
inline constexpr std::int32_t PassThroughEnhancerRing = 4096;
