// The SSE control and status register (MXCSR) of the calling thread.
#pragma once

#include <stdint.h>

namespace Kiv::Ox7u {

// Low 16 bits the convolution engine runs under: flush-to-zero,
// denormals-are-zero, all exceptions masked, round to nearest.
inline constexpr uint32_t kEngineSseControl = 0x9FC0;

inline uint32_t ReadSseControl() noexcept {
    uint32_t value;
    __asm__ volatile("stmxcsr %0" : "=m"(value));
    return value;
}

inline void WriteSseControl(uint32_t value) noexcept {
    __asm__ volatile("ldmxcsr %0" : : "m"(value));
}

// Sets the low 16 bits of the register for the life of the object, keeping the
// upper bits, and restores the entry value afterwards. Writes the register
// only when it differs. [audio-thread] usable: no allocation, no system call.
class ScopedSseControl {
public:
    explicit ScopedSseControl(uint32_t low16 = kEngineSseControl) noexcept : m_entry(ReadSseControl()) {
        const uint32_t wanted = (m_entry & ~0xFFFFu) | (low16 & 0xFFFFu);
        m_changed = wanted != m_entry;
        if (m_changed) {
            WriteSseControl(wanted);
        }
    }
    ~ScopedSseControl() {
        if (m_changed) {
            WriteSseControl(m_entry);
        }
    }
    ScopedSseControl(const ScopedSseControl&) = delete;
    ScopedSseControl& operator=(const ScopedSseControl&) = delete;

private:
    uint32_t m_entry;
    bool m_changed = false;
};

}  // namespace Kiv::Ox7u
