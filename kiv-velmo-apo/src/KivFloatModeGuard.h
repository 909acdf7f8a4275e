// Flush-to-zero and denormals-are-zero, all exceptions masked and rounding to
// nearest for the life of the guard; the caller's MXCSR is restored after.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

class KivFloatModeGuard {
public:
    static constexpr std::uint32_t kKeepMask = 0xFFFF9FC0u;
    static constexpr std::uint32_t kSetBits = 0x9FC0u;

    KivFloatModeGuard() noexcept : m_saved(_mm_getcsr()) {
        const std::uint32_t wanted = (m_saved & kKeepMask) | kSetBits;
        if (wanted != m_saved) {
            _mm_setcsr(wanted);
            m_restore = true;
        }
        m_active = true;
    }
    ~KivFloatModeGuard() {
        if (m_active && m_restore) _mm_setcsr(m_saved);
    }
    KivFloatModeGuard(const KivFloatModeGuard&) = delete;
    KivFloatModeGuard& operator=(const KivFloatModeGuard&) = delete;

private:
    std::uint32_t m_saved;
    bool m_restore = false;
    bool m_active = false;
};
