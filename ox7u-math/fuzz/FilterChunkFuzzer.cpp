// libFuzzer entry: the convolution renderer on one filter chunk. The first
// byte picks the block size, the rest is the chunk, held in a buffer that ends
// where its size word says (a shorter input is not a chunk of that size).
// A chunk the renderer takes is loaded and run for a few blocks on both
// sections and the stereo path.
#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/ox7u/FilterChunk.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

namespace C = Kiv::Ox7u::FilterChunk;

struct Aligned {
    explicit Aligned(std::size_t n) : size(n), bytes(static_cast<std::uint8_t*>(::operator new(n, std::align_val_t{32})))
    {
        std::memset(bytes, 0, n);
    }
    ~Aligned() { ::operator delete(bytes, std::align_val_t{32}); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
    std::size_t size;
    std::uint8_t* bytes;
};

constexpr std::uint32_t kMaxChannels = 16;
constexpr std::uint64_t kMaxMemory = 64u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1 + 4) return 0;
    const std::uint32_t block = 32u << (data[0] % 5);  // 32 .. 512
    const std::uint32_t stated = C::ReadU32(data + 1);
    if (stated > size - 1) return 0;
    // The renderer reads the 24-byte head before it compares the size word
    // with the head's size: the buffer holds at least the head.
    const std::size_t held = stated > C::kHeadBytes ? stated : std::min<std::size_t>(C::kHeadBytes, size - 1);
    if (held < C::kHeadBytes) return 0;
    Aligned chunk(held);
    std::memcpy(chunk.bytes, data + 1, held);

    const ConvolutionRendererConfig config{48000, block};
    std::uint64_t bytes = 0;
    if (ConvolutionRendererGetFilterMemorySize(&config, chunk.bytes, &bytes) != ConvolutionRendererOk) return 0;
    if (bytes < sizeof(ConvolutionRendererInst)) std::abort();
    if (bytes > kMaxMemory) return 0;
    for (std::uint32_t selector : {1u, 2u}) {
        std::uint32_t frames = 0;
        (void)ConvolutionRendererGetLatency(&config, chunk.bytes, selector, &frames);
    }
    Aligned memory(static_cast<std::size_t>(bytes));
    auto* renderer = reinterpret_cast<ConvolutionRendererInst*>(memory.bytes);
    if (ConvolutionRendererInit(renderer, &config, chunk.bytes, 0) != ConvolutionRendererOk) return 0;
    // The chunk is copied: changing the caller's bytes changes nothing.
    std::memset(chunk.bytes, 0xFF, chunk.size);

    const std::uint32_t channels = C::ReadU32(data + 1 + C::kChannels);
    const std::uint32_t count = channels < kMaxChannels ? channels : kMaxChannels;
    Aligned io(std::size_t{count + 2} * block * sizeof(float));
    auto* samples = reinterpret_cast<float*>(io.bytes);
    std::vector<const float*> inputs(count);
    for (std::uint32_t c = 0; c < count; ++c) {
        inputs[c] = samples + std::size_t{c} * block;
        for (std::uint32_t i = 0; i < block; ++i) samples[std::size_t{c} * block + i] = (i % 7 == c % 7) ? 0.5f : -0.25f;
    }
    float* outputs[2] = {samples + std::size_t{count} * block, samples + std::size_t{count + 1} * block};
    for (std::uint32_t selector : {1u, 2u, 1u}) {
        if (ConvolutionRendererSelectSection(renderer, selector) != ConvolutionRendererOk) continue;
        for (int b = 0; b < 3; ++b) {
            if (count >= 2) (void)ConvolutionRendererProcessStereo(renderer, inputs[0], inputs[1]);
            (void)ConvolutionRendererProcessMultichannel(renderer, inputs.data(), count, outputs);
        }
        (void)ConvolutionRendererReset(renderer);
    }
    if (ConvolutionRendererRelease(renderer) != ConvolutionRendererOk) std::abort();
    return 0;
}
