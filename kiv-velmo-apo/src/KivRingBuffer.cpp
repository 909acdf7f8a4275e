#include "KivRingBuffer.h"

#include <algorithm>
#include <cstring>

#include "KivRtSections.h"

bool KivRingBuffer::Configure(float** const* banks, std::int32_t bankCount, std::int32_t channels,
                              std::int32_t framesPerBank) noexcept {
    if (m_configured) return false;
    m_banks = banks;
    m_bankCount = bankCount;
    m_channels = channels;
    m_framesPerBank = framesPerBank;
    m_capacityFrames = bankCount * framesPerBank;
    m_configured = true;
    return true;
}

void KivRingBuffer::Reset() noexcept {
    if (!m_configured) return;
    *this = KivRingBuffer();
}

KIV_RT_CODE bool KivRingBuffer::Write(const float* const* sources, std::int32_t frames) noexcept {
    if (!m_configured) return false;
    std::int32_t offset = 0;
    while (offset < frames) {
        std::int32_t room = m_framesPerBank - m_writeFrame;
        if (room < 1) {
            m_writeFrame = 0;
            m_writeBank = (m_writeBank + 1) % m_bankCount;
            room = m_framesPerBank;
        }
        const std::int32_t n = std::min(room, frames - offset);
        float* const* bank = m_banks[m_writeBank];
        for (std::int32_t c = 0; c < m_channels; ++c) {
            float* target = bank[c] + m_writeFrame;
            if (sources != nullptr)
                std::memcpy(target, sources[c] + offset, static_cast<std::size_t>(n) * sizeof(float));
            else
                std::memset(target, 0, static_cast<std::size_t>(n) * sizeof(float));
        }
        m_writeFrame += n;
        m_fillFrames += n;
        offset += n;
    }
    return true;
}

KIV_RT_CODE bool KivRingBuffer::Read(float* const* destinations, std::int32_t frames) noexcept {
    if (!m_configured || destinations == nullptr) return false;
    std::int32_t offset = 0;
    while (offset < frames) {
        std::int32_t room = m_framesPerBank - m_readFrame;
        if (room < 1) {
            m_readFrame = 0;
            m_readBank = (m_readBank + 1) % m_bankCount;
            room = m_framesPerBank;
        }
        const std::int32_t n = std::min(room, frames - offset);
        float* const* bank = m_banks[m_readBank];
        for (std::int32_t c = 0; c < m_channels; ++c)
            std::memcpy(destinations[c] + offset, bank[c] + m_readFrame, static_cast<std::size_t>(n) * sizeof(float));
        m_readFrame += n;
        m_fillFrames -= n;
        offset += n;
    }
    return true;
}
