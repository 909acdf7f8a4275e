/*
 * Copies blocks of samples through a ring of equally sized banks, each holding one array per
 * channel. Write and Read loop over contiguous pieces chosen by Span, each with its own cursor,
 * and a piece ends where a bank ends. They share only the fill count, which Write raises and Read
 * lowers. Configure must come first, since until then both return false.
 */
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

KIV_RT_CODE float* const* KivRingBuffer::Span(std::int32_t& frame, std::int32_t& bank, std::int32_t wanted,
                                              std::int32_t& n) const noexcept {
    // The move to the next bank waits until more frames are wanted, so a cursor may rest at
    // m_framesPerBank. With 4-frame banks, a cursor at 3 and 3 frames wanted, the first piece is 1
    // frame and the next starts at frame 0 of the following bank with 2.
    if (m_framesPerBank - frame < 1) {
        frame = 0;
        bank = (bank + 1) % m_bankCount;
    }
    n = std::min(m_framesPerBank - frame, wanted);
    return m_banks[bank];
}

KIV_RT_CODE bool KivRingBuffer::Write(const float* const* sources, std::int32_t frames) noexcept {
    if (!m_configured) return false;
    std::int32_t offset = 0;
    while (offset < frames) {
        std::int32_t n = 0;
        float* const* bank = Span(m_writeFrame, m_writeBank, frames - offset, n);
        for (std::int32_t c = 0; c < m_channels; ++c) {
            // Span takes the cursor by reference and may have set it to 0, so the address is
            // formed only after that call.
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
        std::int32_t n = 0;
        float* const* bank = Span(m_readFrame, m_readBank, frames - offset, n);
        for (std::int32_t c = 0; c < m_channels; ++c)
            std::memcpy(destinations[c] + offset, bank[c] + m_readFrame, static_cast<std::size_t>(n) * sizeof(float));
        m_readFrame += n;
        m_fillFrames -= n;
        offset += n;
    }
    return true;
}
