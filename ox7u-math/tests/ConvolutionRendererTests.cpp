// Convolution renderer: exact linear convolution against numpy in float64,
// the impulse, partition edge cases, history, stereo path, reverberator
// wiring, validation codes and the control-register scope.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/ox7u/FilterChunk.h"
#include "kiv/ox7u/Reverb.h"
#include "kiv/ox7u/SseControl.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/Python.h"
#include "BuiltInRoom.h"

namespace {

using Kiv::Ox7uTests::BuiltInRoom;

namespace C = Kiv::Ox7u::FilterChunk;
using Kiv::Testing::AlignedMemory;

// The tests describe filter sections in plain structs, serialise them into a chunk and load that
// into a renderer held by Rig, which then feeds signals block by block. The collected output is
// compared with a reference: numpy, the direct convolution in Direct, or values worked out by
// hand. Other tests change single chunk fields or call arguments and expect a particular negative
// code. RandomFilters supplies both taps and input signals from fixed seeds, so runs repeat.
struct SectionSpec {
    uint32_t length = 0;
    // Filter 2i is channel i into the left ear and 2i + 1 is the same channel into the right. Each
    // must hold at least length taps, because Chunk reads that many from it.
    std::vector<std::vector<float>> filters;  // 2C filters
    // Same order as the filters. Chunk pads a short list with zeros, so tests without a
    // reverberator leave it empty.
    std::vector<float> sends;                 // 2C gains
    bool reverb = false;
    bool upmix = false;
    float upmixCentre = 0.3f, upmixMid = 0.7f;
    // At 48000 Hz this is 40 frames, the figure the latency test expects.
    float latencyMs = 0.8333333f;
};

// A CHAN chunk in 32-byte aligned memory.
AlignedMemory Chunk(uint32_t channels, const std::vector<SectionSpec>& sections, uint32_t flags, uint32_t rate = 48000) {
    // Room for the 24-byte chunk head, which is filled in last because its first word is the total
    // size.
    std::vector<uint8_t> b(24);
    for (uint32_t s = 0; s < 2; ++s) {
        // Bit s of flags decides whether sections[s] is written. Flags 2 writes only the second,
        // which is why callers pass an empty SectionSpec as the first.
        if (!(flags & (1u << s))) continue;
        const SectionSpec& spec = sections[s];
        // A section starts with a 96-byte head, zeroed so that bytes not written below have a
        // fixed value. The taps follow directly after it.
        std::vector<uint8_t> h(96, 0);
        C::WriteU32(&h[0], static_cast<uint32_t>(C::SectionBytes(channels, spec.length)));
        C::WriteU32(&h[4], spec.length);
        C::WriteU32(&h[8], channels);
        C::WriteF32(&h[12], spec.latencyMs);
        C::WriteU32(&h[16], spec.reverb ? 1 : 0);
        const KivReverbParameters room = BuiltInRoom();
        // The room occupies the head from offset 20, so the validation test reaches its first
        // field at 20 and its eleventh at 60.
        std::memcpy(&h[20], &room, sizeof(room));
        C::WriteF32(&h[80], spec.upmixCentre);
        C::WriteF32(&h[84], spec.upmixMid);
        C::WriteU32(&h[88], spec.upmix ? 1 : 0);
        b.insert(b.end(), h.begin(), h.end());
        auto putFloats = [&b](const float* p, size_t n) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(p);
            b.insert(b.end(), bytes, bytes + 4 * n);
        };
        for (const auto& f : spec.filters) putFloats(f.data(), spec.length);
        std::vector<float> sends = spec.sends;
        // Brings the list to exactly two gains per channel, so the section has its full size
        // whatever the test supplied.
        sends.resize(2 * channels, 0.0f);
        // The same set of gains is written twice in a row; the section layout takes both.
        putFloats(sends.data(), sends.size());
        putFloats(sends.data(), sends.size());
    }
    C::WriteU32(&b[0], static_cast<uint32_t>(b.size()));
    std::memcpy(&b[4], "CHAN", 4);
    C::WriteU32(&b[8], 1);
    C::WriteU32(&b[12], rate);
    C::WriteU32(&b[16], channels);
    C::WriteU32(&b[20], flags);
    AlignedMemory m(b.size());
    std::memcpy(m.bytes(), b.data(), b.size());
    return m;
}

// Values lie in [-1, 1). For a signal, count is the number of channels and length the number of
// frames.
std::vector<std::vector<float>> RandomFilters(uint32_t count, uint32_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<std::vector<float>> f(count, std::vector<float>(length));
    for (auto& v : f)
        for (float& x : v) x = d(rng);
    return f;
}

// A loaded renderer with 32-byte aligned blocks.
struct Rig {
    Rig(const uint8_t* chunk, uint32_t block, uint32_t channels, uint32_t rate = 48000)
        : config{rate, block}, b(block), c(channels) {
        uint64_t bytes = 0;
        // On failure bytes may still be zero; the next line then allocates 64 bytes so that
        // renderer points at real memory.
        sizeResult = ConvolutionRendererGetFilterMemorySize(&config, chunk, &bytes);
        memory = std::make_unique<AlignedMemory>(bytes ? bytes : 64);
        renderer = reinterpret_cast<ConvolutionRendererInst*>(memory->bytes());
        // Init runs only if sizing succeeded. Otherwise its result carries the sizing code, so a
        // test need check only initResult.
        initResult = sizeResult ? sizeResult : ConvolutionRendererInit(renderer, &config, chunk, 0);
        // One allocation holds a buffer per input channel followed by the left and right outputs,
        // each A(block) floats long.
        io = std::make_unique<AlignedMemory>((channels + 2) * A(block) * 4);
        for (uint32_t i = 0; i < channels + 2; ++i)
            buffers.push_back(reinterpret_cast<float*>(io->bytes()) + i * A(block));
        outputs[0] = buffers[channels];
        outputs[1] = buffers[channels + 1];
    }
    // Rounds up to a multiple of 8 floats, or 32 bytes, so each buffer in the shared allocation
    // starts aligned: 20 becomes 24, while 32 stays 32.
    static uint32_t A(uint32_t n) { return (n + 7) / 8 * 8; }
    float* in(uint32_t i) { return buffers[i]; }
    // One block from signals at block index `t`; null where absent[i].
    int32_t Block(const std::vector<std::vector<float>>& signals, uint32_t t, const std::vector<bool>& absent = {}) {
        // A null entry tells the renderer that the channel has no input for this block.
        std::vector<const float*> table(c, nullptr);
        for (uint32_t i = 0; i < c; ++i) {
            if (!absent.empty() && absent[i]) continue;
            // The block is copied because the renderer refuses misaligned input, and a position
            // inside a std::vector carries no 32-byte guarantee. Each signal needs at least (t +
            // 1) * b samples.
            std::memcpy(in(i), signals[i].data() + uint64_t{t} * b, b * 4);
            table[i] = in(i);
        }
        return ConvolutionRendererProcessMultichannel(renderer, table.data(), c, outputs);
    }
    ConvolutionRendererConfig config;
    uint32_t b, c;
    std::unique_ptr<AlignedMemory> memory, io;
    // Points into memory, so it is valid only while the Rig holds that allocation.
    ConvolutionRendererInst* renderer = nullptr;
    std::vector<float*> buffers;
    float* outputs[2];
    int32_t sizeResult = -1, initResult = -1;
};

// Double-precision direct convolution of the channels into one ear.
std::vector<double> Direct(const std::vector<std::vector<float>>& x, const std::vector<std::vector<float>>& h,
                           uint32_t ear, size_t frames) {
    // Output n is the sum of x[n - k] * f[k] over the taps. The k <= n bound treats input before
    // frame 0 as silence, matching a renderer with no history.
    std::vector<double> y(frames, 0.0);
    for (size_t i = 0; i < x.size(); ++i) {
        const auto& f = h[2 * i + ear];
        for (size_t n = 0; n < frames; ++n)
            for (size_t k = 0; k < f.size() && k <= n; ++k) y[n] += double(x[i][n - k]) * f[k];
    }
    return y;
}

// The largest absolute error divided by the reference's peak, so one bad sample is enough to fail.
// got must be at least as long as want, and want must contain a nonzero value.
double RelativeError(const std::vector<float>& got, const std::vector<double>& want) {
    double err = 0, peak = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        err = std::max(err, std::fabs(got[i] - want[i]));
        peak = std::max(peak, std::fabs(want[i]));
    }
    return err / peak;
}

TEST(ConvolutionRenderer, MatchesFloat64ConvolutionOfRandomFilters) {
    // The filters span four blocks and the signal ten, so from the fourth block on the output
    // draws on input from several earlier blocks.
    constexpr uint32_t kChannels = 3, kLength = 1024, kBlock = 256, kBlocks = 10;
    const auto filters = RandomFilters(2 * kChannels, kLength, 7);
    const auto signals = RandomFilters(kChannels, kBlock * kBlocks, 8);
    SectionSpec spec;
    spec.length = kLength;
    spec.filters = filters;
    AlignedMemory chunk = Chunk(kChannels, {SectionSpec{}, spec}, 2);
    Rig rig(chunk.bytes(), kBlock, kChannels);
    ASSERT_EQ(rig.initResult, 0);
    std::vector<float> out[2];
    for (uint32_t t = 0; t < kBlocks; ++t) {
        ASSERT_EQ(rig.Block(signals, t), 0);
        for (int e = 0; e < 2; ++e) out[e].insert(out[e].end(), rig.outputs[e], rig.outputs[e] + kBlock);
    }
    std::string input;
    // The script receives raw 32-bit floats with no header: 6 * 1024 filter taps first, then 3 *
    // 2560 signal samples. The order of the two loops below is what its slicing relies on.
    auto put = [&input](const std::vector<float>& v) {
        input.append(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    };
    for (const auto& f : filters) put(f);
    for (const auto& s : signals) put(s);
    // The script repeats the sizes as literals 3, 1024 and 2560, so they must change together with
    // the constants at the top of the test. Each convolution is cut to n frames, because the
    // renderer is not run on to play out the tail.
    const auto oracle = Kiv::Testing::RunPython(R"(
import sys, numpy as np
c, L, n = 3, 1024, 2560
d = np.frombuffer(sys.stdin.buffer.read(), dtype='<f4').astype(np.float64)
h = d[:2 * c * L].reshape(2 * c, L)
x = d[2 * c * L:].reshape(c, n)
y = np.zeros((2, n))
for i in range(c):
    for e in range(2):
        y[e] += np.convolve(x[i], h[2 * i + e])[:n]
sys.stdout.buffer.write(y.astype('<f8').tobytes())
)",
                                                input);
    ASSERT_EQ(oracle.exitCode, 0);
    // Two ears of 2560 doubles make 40960 bytes; the check comes before the buffer is read as
    // doubles.
    ASSERT_EQ(oracle.output.size(), 2 * kBlock * kBlocks * 8);
    const auto* want = reinterpret_cast<const double*>(oracle.output.data());
    for (int e = 0; e < 2; ++e) {
        // The script writes the whole left ear and then the whole right ear, so ear e starts at e
        // * 2560.
        const std::vector<double> ear(want + e * kBlock * kBlocks, want + (e + 1) * kBlock * kBlocks);
        EXPECT_LT(RelativeError(out[e], ear), 1e-5) << "ear " << e;
    }
}

TEST(ConvolutionRenderer, ImpulseReproducesTheTapsFromSampleZero) {
    constexpr uint32_t kLength = 1024, kBlock = 256;
    const auto filters = RandomFilters(6, kLength, 3);
    SectionSpec spec;
    spec.length = kLength;
    spec.filters = filters;
    AlignedMemory chunk = Chunk(3, {SectionSpec{}, spec}, 2);
    Rig rig(chunk.bytes(), kBlock, 3);
    ASSERT_EQ(rig.initResult, 0);
    std::vector<std::vector<float>> x(3, std::vector<float>(kLength, 0.0f));
    // A single one on channel 1 brings out filters 2 and 3, that channel's left and right taps.
    // The other channels carry zeros, so a mix-up in filter order would show.
    x[1][0] = 1.0f;
    for (uint32_t t = 0; t < kLength / kBlock; ++t) {
        ASSERT_EQ(rig.Block(x, t), 0);
        for (uint32_t n = 0; n < kBlock; ++n) {
            // Tap n is expected at output frame n, so the test also shows that block processing
            // adds no delay.
            ASSERT_NEAR(rig.outputs[0][n], filters[2][t * kBlock + n], 1e-6) << t * kBlock + n;
            ASSERT_NEAR(rig.outputs[1][n], filters[3][t * kBlock + n], 1e-6) << t * kBlock + n;
        }
    }
}

// Partition edge cases against a direct double-precision convolution, with
// an absent input in one block (its convolvers keep playing their tails).
TEST(ConvolutionRenderer, PartitionEdgeCases) {
    const struct {
        const char* name;
        uint32_t length, block, channels;
    } cases[] = {
        {"one tap", 1, 32, 2}, {"L < B", 20, 32, 2}, {"L = B", 64, 64, 1}, {"L = B + 1", 65, 64, 2},
        {"many partitions", 300, 32, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto filters = RandomFilters(2 * c.channels, c.length, c.length);
        // Twelve blocks of 32 make 384 frames, longer than the 300 taps of the largest case.
        const uint32_t blocks = 12;
        auto signals = RandomFilters(c.channels, c.block * blocks, 99);
        // The renderer gets a null pointer for this block, so the reference signal must hold zeros
        // there. Agreement shows that a missing input counts as silence.
        for (uint32_t n = 0; n < c.block; ++n) signals[0][5 * c.block + n] = 0.0f;  // block 5 of channel 0 absent
        SectionSpec spec;
        spec.length = c.length;
        spec.filters = filters;
        AlignedMemory chunk = Chunk(c.channels, {spec, SectionSpec{}}, 1);
        Rig rig(chunk.bytes(), c.block, c.channels);
        ASSERT_EQ(rig.initResult, 0);
        std::vector<float> out[2];
        for (uint32_t t = 0; t < blocks; ++t) {
            std::vector<bool> absent(c.channels, false);
            absent[0] = t == 5;
            ASSERT_EQ(rig.Block(signals, t, absent), 0);
            for (int e = 0; e < 2; ++e) out[e].insert(out[e].end(), rig.outputs[e], rig.outputs[e] + c.block);
        }
        for (uint32_t e = 0; e < 2; ++e)
            EXPECT_LT(RelativeError(out[e], Direct(signals, filters, e, c.block * blocks)), 1e-5) << "ear " << e;
    }
}

TEST(ConvolutionRenderer, ResetDropsTheTailAndSectionsKeepTheirOwnHistory) {
    constexpr uint32_t kBlock = 64, kLength = 200;
    SectionSpec first, second;
    first.length = second.length = kLength;
    first.filters = RandomFilters(2, kLength, 1);
    second.filters = RandomFilters(2, kLength, 2);
    // Flags 3 writes both sections, which the switch further down needs.
    AlignedMemory chunk = Chunk(1, {first, second}, 3);
    Rig rig(chunk.bytes(), kBlock, 1);
    ASSERT_EQ(rig.initResult, 0);
    const auto x = RandomFilters(1, kBlock * 8, 5);
    const std::vector<std::vector<float>> silence(1, std::vector<float>(kBlock * 8, 0.0f));

    ASSERT_EQ(rig.Block(x, 0), 0);
    ASSERT_EQ(ConvolutionRendererReset(rig.renderer), 0);
    ASSERT_EQ(rig.Block(silence, 1), 0);
    // Silence after block 0 would normally play that block's remaining tail of up to 199 frames,
    // so exact zeros prove the reset cleared it.
    for (uint32_t n = 0; n < kBlock; ++n) ASSERT_EQ(rig.outputs[0][n], 0.0f) << n;

    // Section 1 sees only the blocks processed while it is active.
    ASSERT_EQ(rig.Block(x, 2), 0);  // section 0
    // Sections are named by bit value, as in the chunk flags: 1 is the first and 2 the second.
    ASSERT_EQ(ConvolutionRendererSelectSection(rig.renderer, 2), 0);
    std::vector<std::vector<float>> onlyLater(1, std::vector<float>(kBlock * 8, 0.0f));
    std::vector<float> out;
    for (uint32_t t = 3; t < 8; ++t) {
        // The second section's reference moves blocks 3 to 7 to positions 0 to 4 and leaves out
        // block 2, which went to the first section. Leaked history would make the output differ.
        std::copy(x[0].begin() + t * kBlock, x[0].begin() + (t + 1) * kBlock, onlyLater[0].begin() + (t - 3) * kBlock);
        ASSERT_EQ(rig.Block(x, t), 0);
        out.insert(out.end(), rig.outputs[0], rig.outputs[0] + kBlock);
    }
    EXPECT_LT(RelativeError(out, Direct(onlyLater, second.filters, 0, 5 * kBlock)), 1e-5);
    // The value 3 names two sections at once and is refused.
    EXPECT_EQ(ConvolutionRendererSelectSection(rig.renderer, 3), -37);
}

TEST(ConvolutionRenderer, StereoPathFeedsCentreLeftAndRight) {
    constexpr uint32_t kBlock = 32;
    // Filter 2i (channel i, left ear) is a unit impulse; the right ears are silent.
    SectionSpec spec;
    spec.length = 1;
    spec.upmix = true;
    for (int f = 0; f < 6; ++f) spec.filters.push_back({0.0f});
    const struct {
        int channel;
        // With m = (L + R) / 2, centre is 0.3 * m, or 0.15 of each input. Left is 0.7 * m plus (L
        // - R) / 2, giving 0.35 + 0.5 = 0.85 of L and 0.35 - 0.5 = -0.15 of R; right mirrors it.
        float l, r;  // expected left-ear output per unit of L and R input
    } cases[] = {{0, 0.15f, 0.15f}, {1, 0.85f, -0.15f}, {2, -0.15f, 0.85f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        SectionSpec s = spec;
        // Only this channel reaches the left ear, and with unit gain, so the left output is the
        // upmixed channel itself.
        s.filters[2 * c.channel] = {1.0f};
        AlignedMemory chunk = Chunk(3, {SectionSpec{}, s}, 2);
        Rig rig(chunk.bytes(), kBlock, 3);
        ASSERT_EQ(rig.initResult, 0);
        for (uint32_t n = 0; n < kBlock; ++n) {
            // Two different ramps keep L and R distinguishable, so swapped or wrongly weighted
            // inputs cannot cancel out.
            rig.in(0)[n] = 0.25f * n;
            rig.in(1)[n] = 1.0f - 0.5f * n;
        }
        ASSERT_EQ(ConvolutionRendererProcessStereo(rig.renderer, rig.in(0), rig.in(1)), 0);
        // The stereo call takes inputs but returns no audio. This call, with no inputs of its own,
        // produces the block from what the stereo call supplied.
        ASSERT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, nullptr, 0, rig.outputs), 0);
        for (uint32_t n = 0; n < kBlock; ++n)
            EXPECT_NEAR(rig.outputs[0][n], c.l * rig.in(0)[n] + c.r * rig.in(1)[n], 1e-5) << n;
    }
    SectionSpec plain = spec;
    plain.upmix = false;
    AlignedMemory chunk = Chunk(3, {SectionSpec{}, plain}, 2);
    Rig rig(chunk.bytes(), kBlock, 3);
    // Without the upmix flag the section refuses stereo input.
    EXPECT_EQ(ConvolutionRendererProcessStereo(rig.renderer, rig.in(0), rig.in(1)), -17);
}

// With a reverberator the output is the convolution plus the reverberator
// run on the send mix.
TEST(ConvolutionRenderer, ReverberatorRunsOnTheSendMix) {
    constexpr uint32_t kBlock = 256, kBlocks = 6;
    SectionSpec spec;
    spec.length = 64;
    spec.filters = RandomFilters(4, 64, 11);
    // In filter order: channel 0 sends 0.5 left and 0.25 right, channel 1 sends nothing left and
    // 0.75 right. The sums below use the same numbers.
    spec.sends = {0.5f, 0.25f, 0.0f, 0.75f};
    spec.reverb = true;
    AlignedMemory chunk = Chunk(2, {SectionSpec{}, spec}, 2);
    Rig rig(chunk.bytes(), kBlock, 2);
    ASSERT_EQ(rig.initResult, 0);
    const auto x = RandomFilters(2, kBlock * kBlocks, 12);

    const KivReverbParameters room = BuiltInRoom();
    KivReverbLayout layout;
    ASSERT_EQ(kivReverbGetLayout(&room, 48000, 0, &layout), 0);
    // memoryBytes is in bytes and the vector holds floats, hence the division by 4.
    std::vector<float> memory(layout.memoryBytes / 4);
    KivReverb reverb;
    ASSERT_EQ(kivReverbSetup(&reverb, &room, 48000, memory.data(), layout.memoryBytes), 0);
    std::vector<float> sendL(kBlock * kBlocks), sendR(kBlock * kBlocks), out[2];
    for (uint32_t n = 0; n < kBlock * kBlocks; ++n) {
        sendL[n] = x[0][n] * 0.5f + x[1][n] * 0.0f;
        sendR[n] = x[0][n] * 0.25f + x[1][n] * 0.75f;
    }
    {
        // The reference reverberator runs under the control word the renderer uses for itself, so
        // flushing of tiny values does not differ between them. The braces restore the previous
        // word before the comparison.
        Kiv::Ox7u::ScopedSseControl mode;
        // Processing is in place: afterwards sendL and sendR hold the reverberator's output and no
        // longer the send mix. Blocks have the renderer's size.
        for (uint32_t t = 0; t < kBlocks; ++t) kivReverbProcess(&reverb, &sendL[t * kBlock], &sendR[t * kBlock], kBlock);
    }
    for (uint32_t t = 0; t < kBlocks; ++t) {
        ASSERT_EQ(rig.Block(x, t), 0);
        for (int e = 0; e < 2; ++e) out[e].insert(out[e].end(), rig.outputs[e], rig.outputs[e] + kBlock);
    }
    for (uint32_t e = 0; e < 2; ++e) {
        std::vector<double> want = Direct(x, spec.filters, e, kBlock * kBlocks);
        const std::vector<float>& send = e == 0 ? sendL : sendR;
        // The reverberator output is added to the dry convolution at the same frame, with no gain
        // or offset.
        for (size_t n = 0; n < want.size(); ++n) want[n] += send[n];
        EXPECT_LT(RelativeError(out[e], want), 1e-5) << "ear " << e;
    }
}

TEST(ConvolutionRenderer, ChunkValidation) {
    SectionSpec spec;
    spec.length = 16;
    spec.filters = RandomFilters(4, 16, 1);
    spec.reverb = true;
    // Offsets follow the layout Chunk writes: 24 bytes of chunk head, 96 of section head, then
    // taps. Four filters of 16 taps are 64 floats, so the first send gain sits at 24 + 96 + 4 *
    // 64. The value 1e-40 is below the smallest normal float, which makes it a denormal.
    const struct {
        const char* name;
        void (*edit)(uint8_t* chunk);
        int32_t expected;
    } cases[] = {
        {"intact", [](uint8_t*) {}, 0},
        {"tag", [](uint8_t* c) { c[4] = 'R'; }, -37},
        {"version", [](uint8_t* c) { C::WriteU32(c + 8, 2); }, -38},
        {"chunk rate", [](uint8_t* c) { C::WriteU32(c + 12, 23999); }, -9},
        {"channel count 0", [](uint8_t* c) { C::WriteU32(c + 16, 0); }, -31},
        {"no section", [](uint8_t* c) { C::WriteU32(c + 20, 0); }, -37},
        {"section size word", [](uint8_t* c) { C::WriteU32(c + 24, 100); }, -31},
        {"section channel count", [](uint8_t* c) { C::WriteU32(c + 24 + 8, 3); }, -31},
        {"chunk size shorter than the section", [](uint8_t* c) { C::WriteU32(c, 200); }, -31},
        {"chunk size shorter than its head", [](uint8_t* c) { C::WriteU32(c, 20); }, -31},
        {"filter length 0", [](uint8_t* c) { C::WriteU32(c + 24 + 4, 0); }, -31},
        {"reverberator gain", [](uint8_t* c) { C::WriteF32(c + 24 + 20, 60); }, -1},
        {"reverberator lines", [](uint8_t* c) { C::WriteU32(c + 24 + 60, 6); }, -11},
        {"upmix weight", [](uint8_t* c) { C::WriteU32(c + 24 + 88, 1); C::WriteF32(c + 24 + 80, 1.5f); }, -31},
        {"NaN tap", [](uint8_t* c) { C::WriteF32(c + 24 + 96 + 12, NAN); }, -43},
        {"denormal tap", [](uint8_t* c) { C::WriteF32(c + 24 + 96, 1e-40f); }, -43},
        {"infinite send gain", [](uint8_t* c) { C::WriteF32(c + 24 + 96 + 4 * 64, INFINITY); }, -43},
    };
    const ConvolutionRendererConfig config{48000, 32};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built afresh for each case, so one edit does not carry over into the next.
        AlignedMemory chunk = Chunk(2, {spec, SectionSpec{}}, 1);
        c.edit(chunk.bytes());
        uint64_t bytes = 0;
        EXPECT_EQ(ConvolutionRendererGetFilterMemorySize(&config, chunk.bytes(), &bytes), c.expected);
    }
    AlignedMemory chunk = Chunk(2, {spec, SectionSpec{}}, 1);
    uint64_t bytes = 0;
    // Each configuration breaks one rule while the chunk stays intact: a low stream rate gives -9,
    // and blocks of 48 or 16 frames give -10.
    const ConvolutionRendererConfig badRate{23000, 32}, badBlock{48000, 48}, smallBlock{48000, 16};
    EXPECT_EQ(ConvolutionRendererGetFilterMemorySize(&badRate, chunk.bytes(), &bytes), -9);
    EXPECT_EQ(ConvolutionRendererGetFilterMemorySize(&badBlock, chunk.bytes(), &bytes), -10);
    EXPECT_EQ(ConvolutionRendererGetFilterMemorySize(&smallBlock, chunk.bytes(), &bytes), -10);
    // Four bytes further on, the pointer is no longer 32-byte aligned, which is reported before
    // the contents matter.
    EXPECT_EQ(ConvolutionRendererGetFilterMemorySize(&config, chunk.bytes() + 4, &bytes), -16);
    EXPECT_EQ(ConvolutionRendererGetFilterMemorySize(&config, nullptr, &bytes), -8);

    // A chunk that holds only its size word is refused from that word alone (no read past it).
    void* tiny = nullptr;
    // Exactly four bytes are allocated, so a memory checker would catch a read beyond the size
    // word.
    ASSERT_EQ(posix_memalign(&tiny, 32, 4), 0);
    C::WriteU32(static_cast<uint8_t*>(tiny), 4);
    EXPECT_EQ(ConvolutionRendererGetFilterMemorySize(&config, static_cast<uint8_t*>(tiny), &bytes), -31);
    std::free(tiny);
}

TEST(ConvolutionRenderer, CallOrderAndArgumentCodes) {
    SectionSpec spec;
    spec.length = 32;
    spec.filters = RandomFilters(4, 32, 1);
    AlignedMemory chunk = Chunk(2, {spec, SectionSpec{}}, 1);
    Rig rig(chunk.bytes(), 32, 2);
    ASSERT_EQ(rig.initResult, 0);
    EXPECT_EQ(rig.renderer->marker, 0xDECAFC0Fu);
    EXPECT_EQ(rig.renderer->outputGainCurrent, 1.0f);
    // Initialising a live instance again is refused.
    EXPECT_EQ(ConvolutionRendererInit(rig.renderer, &rig.config, chunk.bytes(), 0), -24);
    const float* two[2] = {rig.in(0), rig.in(1)};
    const float* three[3] = {rig.in(0), rig.in(1), nullptr};
    // One float past an aligned buffer is 4 bytes off the required alignment.
    const float* misaligned[2] = {rig.in(0) + 1, nullptr};
    // The chunk has two channels, so a table of three is refused even though its third entry is
    // null.
    EXPECT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, three, 3, rig.outputs), -34);
    EXPECT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, misaligned, 2, rig.outputs), -16);
    // Passing the output buffers as inputs is refused, so a caller cannot process in place.
    EXPECT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, reinterpret_cast<const float* const*>(rig.outputs), 2,
                                                     rig.outputs),
              -15);
    float* badOut[2] = {rig.outputs[0] + 1, rig.outputs[1]};
    EXPECT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, two, 2, badOut), -16);
    float* nullOut[2] = {rig.outputs[0], nullptr};
    EXPECT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, two, 2, nullOut), -8);
    EXPECT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, two, 2, rig.outputs), 0);
    // Section 2 is a valid name but is not in this chunk, hence -17 and not the -37 that a
    // malformed selection gets.
    EXPECT_EQ(ConvolutionRendererSelectSection(rig.renderer, 2), -17);
    EXPECT_EQ(ConvolutionRendererRelease(rig.renderer), 0);
    // After release the instance memory still exists, and each call on it reports -41, including a
    // second release.
    EXPECT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, two, 2, rig.outputs), -41);
    EXPECT_EQ(ConvolutionRendererReset(rig.renderer), -41);
    EXPECT_EQ(ConvolutionRendererSelectSection(rig.renderer, 1), -41);
    EXPECT_EQ(ConvolutionRendererRelease(rig.renderer), -41);
    EXPECT_EQ(ConvolutionRendererRelease(nullptr), -8);
    AlignedMemory odd(4096, 16);
    EXPECT_EQ(ConvolutionRendererInit(reinterpret_cast<ConvolutionRendererInst*>(odd.bytes()), &rig.config,
                                      chunk.bytes(), 0),
              -16);
    // A size word beyond the sections: only the validated bytes are read and copied.
    AlignedMemory padded = Chunk(2, {spec, SectionSpec{}}, 1);
    // The size word now claims 1 MiB more than was allocated. Accepting it is correct only because
    // reading and copying stop at the end of the sections.
    C::WriteU32(padded.bytes(), C::ReadU32(padded.bytes()) + (1u << 20));
    uint64_t paddedBytes = 0;
    ASSERT_EQ(ConvolutionRendererGetFilterMemorySize(&rig.config, padded.bytes(), &paddedBytes), 0);
    AlignedMemory paddedMemory(paddedBytes);
    EXPECT_EQ(ConvolutionRendererInit(reinterpret_cast<ConvolutionRendererInst*>(paddedMemory.bytes()), &rig.config,
                                      padded.bytes(), 0),
              0);
    // A chunk at another rate than the stream's.
    AlignedMemory other = Chunk(2, {spec, SectionSpec{}}, 1, 44100);
    // Both rates are acceptable in themselves; the code comes from the chunk's 44100 Hz differing
    // from the stream's 48000 Hz.
    AlignedMemory fresh(1 << 16);
    EXPECT_EQ(ConvolutionRendererInit(reinterpret_cast<ConvolutionRendererInst*>(fresh.bytes()), &rig.config,
                                      other.bytes(), 0),
              -9);
}

TEST(ConvolutionRenderer, LatencyAndScaledLength) {
    SectionSpec spec;
    spec.length = 4;
    spec.filters = RandomFilters(2, 4, 1);
    AlignedMemory chunk = Chunk(1, {SectionSpec{}, spec}, 2);
    const struct {
        uint32_t rate, frames;
    } latencies[] = {{48000, 40}, {44100, 36}, {96000, 80}, {192000, 160}};
    for (const auto& c : latencies) {
        const ConvolutionRendererConfig config{c.rate, 256};
        uint32_t frames = 0;
        EXPECT_EQ(ConvolutionRendererGetLatency(&config, chunk.bytes(), 2, &frames), 0);
        EXPECT_EQ(frames, c.frames) << c.rate;
    }
    const ConvolutionRendererConfig config{48000, 256};
    uint32_t frames = 0;
    // The chunk holds only the second section. Asking for the first, or for 0, which names none,
    // gives the same code.
    EXPECT_EQ(ConvolutionRendererGetLatency(&config, chunk.bytes(), 1, &frames), -17);
    EXPECT_EQ(ConvolutionRendererGetLatency(&config, chunk.bytes(), 0, &frames), -17);

    const struct {
        double from;
        uint32_t length;
        double to;
        int32_t result;
        uint32_t out;
    } scaled[] = {{48000, 1024, 44100, 0, 941}, {48000, 1024, 96000, 0, 2048}, {48000, 1024, 48000, 0, 1024},
                  {0, 1024, 48000, -9, 0},      {48000, 1024, -1, -9, 0},      {48000, 0, 48000, -10, 0}};
    for (const auto& c : scaled) {
        uint32_t out = 0;
        EXPECT_EQ(ConvolutionRendererScaleLength(c.from, c.length, c.to, &out), c.result);
        // The output value is compared only on success, so the test makes no demand on it after a
        // failure.
        if (c.result == 0) {
            EXPECT_EQ(out, c.out);
        }
    }
}

// The instance size bounds what any set within the requirements needs, at
// every stream rate (filters scaled to the rate, rounded up to 16 taps).
TEST(ConvolutionRenderer, InstanceSizeBoundsEverySetWithinTheRequirements) {
    const VirtualiserFilterRequirements q{10, 1024, 0.8333333f, 21.0f, 4, 0.44f, 1024, 48000, 48000};
    for (uint32_t rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u}) {
        for (uint32_t block : {32u, 256u, 1024u}) {
            SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(block));
            uint32_t length = 0;
            ASSERT_EQ(ConvolutionRendererScaleLength(48000, 1024, rate, &length), 0);
            // At rates other than 48000 Hz the scaled length goes up to the next multiple of 16,
            // so 941 taps become 944.
            if (rate != 48000) length = (length + 15) / 16 * 16;
            SectionSpec spec;
            spec.length = length;
            // Twenty filters serve ten channels and two ears. Their values do not affect the size,
            // so zeros will do.
            spec.filters.assign(20, std::vector<float>(length, 0.0f));
            spec.reverb = true;
            AlignedMemory chunk = Chunk(10, {SectionSpec{}, spec}, 2, rate);
            const ConvolutionRendererConfig config{rate, block};
            uint64_t bound = 0, need = 0;
            ASSERT_EQ(ConvolutionRendererGetInstanceSize(&config, &q, &bound), 0);
            ASSERT_EQ(ConvolutionRendererGetFilterMemorySize(&config, chunk.bytes(), &need), 0);
            // Memory allocated once from the requirements must hold any chunk within them, so the
            // bound may exceed the need but not fall below it.
            EXPECT_LE(need, bound);
        }
    }
    VirtualiserFilterRequirements bad = q;
    // Five delay lines are refused with the code that six lines in a chunk also receive.
    bad.maxDelayLines = 5;
    uint64_t bytes = 0;
    const ConvolutionRendererConfig config{48000, 256};
    EXPECT_EQ(ConvolutionRendererGetInstanceSize(&config, &bad, &bytes), -11);
}

// Entry points run flush-to-zero and restore the caller's register.
TEST(ConvolutionRenderer, RunsUnderTheEngineControlWordAndRestoresTheCallers) {
    SectionSpec spec;
    spec.length = 1;
    // Inputs and taps of 1e-20 are normal floats, but their product, 1e-40, is denormal.
    // Flush-to-zero makes it exactly 0; without it a tiny nonzero value would remain.
    spec.filters = {{1e-20f}, {1e-20f}};
    AlignedMemory chunk = Chunk(1, {spec, SectionSpec{}}, 1);
    Rig rig(chunk.bytes(), 32, 1);
    ASSERT_EQ(rig.initResult, 0);
    const uint32_t callers = 0x1F80;  // no flush-to-zero
    // Sets the word the renderer must restore and puts the test's own word back when the scope
    // ends.
    Kiv::Ox7u::ScopedSseControl mode(callers);
    for (uint32_t n = 0; n < 32; ++n) rig.in(0)[n] = 1e-20f;
    const float* table[1] = {rig.in(0)};
    ASSERT_EQ(ConvolutionRendererProcessMultichannel(rig.renderer, table, 1, rig.outputs), 0);
    // The low bits of the word hold the sticky exception flags, clear in 0x1F80, so equality also
    // requires that no flag raised during processing is left behind.
    EXPECT_EQ(Kiv::Ox7u::ReadSseControl() & 0xFFFF, callers);
    for (uint32_t n = 0; n < 32; ++n) EXPECT_EQ(rig.outputs[0][n], 0.0f) << n;  // 1e-40 flushed
}

}  // namespace
