// A FIFO of 32-bit samples for several channels over storage it does not own.
// Write and Read do not look at the fill level: the caller keeps it between 0
// and the capacity (the processing object sizes the FIFOs so that it can).
// Real-time safe: no allocation, no locks.
#pragma once

#include <cstdint>

class KivRingBuffer {
public:
    // banks: bankCount arrays of `channels` pointers to framesPerBank samples.
    // Refused when already configured; positions and fill are kept.
    bool Configure(float** const* banks, std::int32_t bankCount, std::int32_t channels,
                   std::int32_t framesPerBank) noexcept;
    // Forgets the storage and every position (the storage is not freed).
    void Reset() noexcept;
    // sources: one pointer per channel, or null to write zeros.
    bool Write(const float* const* sources, std::int32_t frames) noexcept;
    bool Read(float* const* destinations, std::int32_t frames) noexcept;
    std::uint32_t GetFillFrames() const noexcept { return static_cast<std::uint32_t>(m_fillFrames); }
    std::uint32_t GetFreeFrames() const noexcept { return static_cast<std::uint32_t>(m_capacityFrames - m_fillFrames); }
    std::uint32_t GetCapacityFrames() const noexcept { return static_cast<std::uint32_t>(m_capacityFrames); }
    bool IsConfigured() const noexcept { return m_configured; }

private:
    // The bank at a read or write cursor and in `n` how many of `wanted` frames
    // fit in it from there; a full bank moves the cursor to the next one first.
    float* const* Span(std::int32_t& frame, std::int32_t& bank, std::int32_t wanted, std::int32_t& n) const noexcept;

    float** const* m_banks = nullptr;
    std::int32_t m_readFrame = 0;
    std::int32_t m_readBank = 0;
    std::int32_t m_writeFrame = 0;
    std::int32_t m_writeBank = 0;
    std::int32_t m_bankCount = 0;
    std::int32_t m_framesPerBank = 0;
    std::int32_t m_channels = 0;
    std::int32_t m_fillFrames = 0;
    std::int32_t m_capacityFrames = 0;
    bool m_configured = false;
};
