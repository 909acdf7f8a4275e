// Plain float-array helpers. Real-time safe: no allocation, no locks, no
// system calls. Each returns 0 (nothing is touched when n is 0), or -1001002
// for a null pointer when n is not 0.
#pragma once

#include <cstdint>

using KivModuleResult = std::int32_t;

KivModuleResult CopyFloats(const float* src, float* dst, std::uint32_t n) noexcept;
KivModuleResult ZeroFloats(float* dst, std::uint32_t n) noexcept;

// linear[i] = 10^(0.05*db[i]).
KivModuleResult DbToLinear(const float* db, float* linear, std::uint32_t n) noexcept;

// Replaces every sample that is not finite (NaN or infinite) with 0 and
// answers whether there was one. One read pass when all samples are finite.
// Null x with n not 0 counts as nothing found.
bool ClearNonFiniteFloats(float* x, std::uint32_t n) noexcept;

// The magnitude (+30 dBFS) beyond which a finite sample is a glitch that no
// signal reaches (a spike, an integer sample passed as float).
inline constexpr float KivGlitchLevel = 32.0f;

// Replaces every finite sample beyond KivGlitchLevel in magnitude with full
// scale of its sign (+-1), so that a glitch moves level and gain states no
// further than a full-scale sample does; every other sample is left as it is
// (NaN and infinities too). Answers whether there was one; one read pass
// when there is none. Null x with n not 0 counts as nothing found.
bool BoundGlitchFloats(float* x, std::uint32_t n) noexcept;
