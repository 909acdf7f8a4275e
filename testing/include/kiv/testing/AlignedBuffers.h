// 32-byte aligned memory and audio blocks for effect module tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "kiv/dsp/KivModule.h"

namespace Kiv::Testing {

// An allocator of 32-byte aligned storage, as the plug-ins allocate their blobs.
template <class T>
struct AlignedAllocator {
    using value_type = T;
    AlignedAllocator() = default;
    // Lets a container rebind the allocator to another element type; there is no state to carry
    // over.
    template <class U>
    AlignedAllocator(const AlignedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is
        // rounded up: 33 bytes become 64.
        void* p = std::aligned_alloc(32, ((n * sizeof(T) + 31) / 32) * 32);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    // Any instance may free what another allocated, so a vector move can take over the buffer
    // instead of copying elements.
    template <class U>
    bool operator==(const AlignedAllocator<U>&) const { return true; }
};

// Bytes of a compiled record, 32-byte aligned.
using AlignedBytes = std::vector<std::uint8_t, AlignedAllocator<std::uint8_t>>;

// Zeroed memory at a chosen distance past a 32-byte boundary.
class AlignedMemory {
public:
    // The rounded size covers the offset too, and the extra 32 bytes keep the request above zero
    // for a size of 0. Size 100 at offset 4 allocates 128 + 32 = 160 bytes.
    explicit AlignedMemory(std::size_t size, std::size_t offset = 0)
        : m_storage(static_cast<std::uint8_t*>(std::aligned_alloc(32, ((size + offset + 31) / 32) * 32 + 32))),
          m_size(size), m_offset(offset) {
        Zero();
    }
    std::uint8_t* bytes() { return m_storage.get() + m_offset; }
    KivModuleInst* inst() { return reinterpret_cast<KivModuleInst*>(bytes()); }
    std::size_t size() const { return m_size; }
    // Clears only the usable bytes; those before the offset and the padding after the end stay
    // uninitialised.
    void Zero() { std::memset(bytes(), 0, m_size); }

private:
    // Memory from aligned_alloc must go back through free, not the default delete.
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> m_storage;
    std::size_t m_size;
    std::size_t m_offset;
};

// Audio blocks for one configuration: 32-byte aligned channels of noise.
class ChannelBlock {
public:
    explicit ChannelBlock(const KivModuleConfig& config, unsigned seed = 1)
        : m_frames(config.inputFrameCount), m_memory(std::size_t{config.inputFrameCount} * config.inputChannelCount * 4 +
                                                     std::size_t{config.inputChannelCount} * 32) {
        // Each channel starts on a 32-byte boundary. With 100 frames, 400 bytes round up to a
        // stride of 416, and two channels take 832 of the 864 bytes reserved, since rounding adds
        // less than 32 per channel.
        const std::size_t stride = ((m_frames * 4 + 31) / 32) * 32;
        for (std::uint32_t c = 0; c < config.inputChannelCount; ++c) {
            m_channels.push_back(reinterpret_cast<float*>(m_memory.bytes() + c * stride));
        }
        Fill(seed);
    }
    // One generator runs on through the channels, so they differ from each other while a seed
    // repeats the same block.
    void Fill(unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float* ch : m_channels)
            for (std::uint32_t i = 0; i < m_frames; ++i) ch[i] = dist(rng);
    }
    float* const* channels() { return m_channels.data(); }
    // Channels follow one another without the stride padding: sample i of channel c is at c *
    // m_frames + i.
    std::vector<float> Samples() const {
        std::vector<float> all;
        for (const float* ch : m_channels) all.insert(all.end(), ch, ch + m_frames);
        return all;
    }

private:
    std::uint32_t m_frames;
    AlignedMemory m_memory;
    // Points into the heap storage of m_memory, so the pointers stay valid when the block is
    // moved.
    std::vector<float*> m_channels;
};

}  // namespace Kiv::Testing
