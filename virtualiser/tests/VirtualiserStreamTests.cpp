// The virtualiser as a stream meets it: every rate and layout, non-finite
// input, and switching without clicks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/testing/Python.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "kiv/virtualiser/FilterPreparation.h"
#include "VirtualiserTestSupport.h"

namespace VirtualiserStreamTest {

using namespace VirtualiserTest;

constexpr KivVirtualiserParameters kDefaults{50.0f, 0.0f, 0, 0};

// A configuration, a mode and what the compile must give for it.
struct Layout {
    const char* name;
    std::uint32_t channels;
    KivVirtualiserParameters params;
    std::uint32_t filterChannels;
    // One entry per filter channel, holding the input channel that feeds it, or 9 for none. In the
    // six-channel row filter channel 9 takes input 5 and filter channels 5 to 8 stay unfed; each
    // input appears exactly once.
    std::vector<std::uint32_t> map;
};

const std::vector<Layout>& Layouts()
{
    static const std::vector<Layout> layouts = {
        {"stereo, room", 2, {50, 0, 0, 0}, 10, {9, 0, 1, 9, 9, 9, 9, 9, 9, 9}},
        {"stereo, front", 2, {50, 0, 0, 1}, 3, {9, 0, 1}},
        {"stereo, wide", 2, {50, 0, 0, 2}, 3, {9, 0, 1}},
        {"six, gaming", 6, {50, 0, 1, 0}, 10, {0, 1, 2, 3, 4, 9, 9, 9, 9, 5}},
        {"eight, movie spacious", 8, {50, 0, 9, 0}, 10, {0, 1, 2, 9, 9, 4, 5, 6, 7, 3}},
    };
    return layouts;
}

// Input and output share the rate and the block size, and the output has two channels whatever the
// input has.
KivModuleConfig Config(std::uint32_t rate, std::uint32_t channels, std::uint32_t frames = 256)
{
    return {rate, frames, channels, rate, frames, 2};
}

// Sums of sines from 100 Hz to `top`, different in every channel, the same
// continuous signal at any rate.
Signals Tones(std::uint32_t channels, std::uint32_t rate, std::size_t length, unsigned seed, int count = 24,
              double top = 5600.0)
{
    Signals s(channels, std::vector<float>(length, 0.0f));
    // A small generator of its own, so one seed gives the same tones wherever the test runs. The
    // unsigned arithmetic wraps by design.
    std::uint32_t state = seed * 2654435761u + 7;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 give a value from 0 up to but not including 1.
        return static_cast<double>(state >> 8) / 16777216.0;
    };
    for (auto& ch : s) {
        for (int k = 0; k < count; ++k) {
            // Frequency is drawn before phase, and the number of draws depends on neither rate nor
            // length. That keeps the tones the same at every rate; only the step per sample below
            // changes.
            const double f = 100.0 + (top - 100.0) * next(), phase = 6.283185307179586 * next();
            const double w = 6.283185307179586 * f / rate;
            // Dividing by the count keeps the sum within 0.3 however many tones there are: 24
            // tones have 0.0125 each.
            for (std::size_t i = 0; i < length; ++i) ch[i] += static_cast<float>(0.3 / count * std::sin(w * i + phase));
        }
    }
    return s;
}

// One level over all channels together. `from` skips the start-up and has to lie below the channel
// length, or the mean becomes 0 / 0.
double Rms(const Signals& out, std::size_t from)
{
    double sum = 0;
    std::size_t n = 0;
    for (const auto& ch : out)
        for (std::size_t i = from; i < ch.size(); ++i, ++n) sum += double(ch[i]) * ch[i];
    return std::sqrt(sum / n);
}

// The end is cut to the channel length, and an empty range counts as finite.
bool AllFinite(const Signals& out, std::size_t from, std::size_t to)
{
    for (const auto& ch : out)
        for (std::size_t i = from; i < to && i < ch.size(); ++i)
            if (!std::isfinite(ch[i])) return false;
    return true;
}

// Pink noise (white noise through a seven-pole pinking filter, within
// 0.1 dB of 1/f from 10 Hz up), different in every channel.
Signals PinkNoise(std::uint32_t channels, std::size_t length, unsigned seed)
{
    Signals s = Noise(channels, length, seed);
    for (auto& ch : s) {
        // The filter state starts at zero for each channel, so no channel depends on the one
        // before.
        double b[7] = {};
        for (float& x : ch) {
            const double white = x;
            b[0] = 0.99886 * b[0] + white * 0.0555179;
            b[1] = 0.99332 * b[1] + white * 0.0750759;
            b[2] = 0.96900 * b[2] + white * 0.1538520;
            b[3] = 0.86650 * b[3] + white * 0.3104856;
            b[4] = 0.55000 * b[4] + white * 0.5329522;
            b[5] = -0.7616 * b[5] - white * 0.0168980;
            // b[6] is read here before it is renewed below, so it brings in the previous white
            // sample. The factor 0.05 brings the sum down to a moderate level.
            x = static_cast<float>(0.05 * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362));
            b[6] = white * 0.115926;
        }
    }
    return s;
}

// Every supported rate, 2, 6 and 8 channels: the set converts, the map holds,
// and the rendering keeps its level (the filters' gain is kept across rates).
TEST(VirtualiserStream, CompilesAndRunsAtEveryRate)
{
    struct Rate {
        std::uint32_t rate, taps;
    };
    // The taps are 1024 scaled by the rate and rounded up to a multiple of 16: 44100 Hz gives
    // 940.8, hence 944. 48000 Hz has to come first, as the other rates are compared with its
    // level.
    const Rate rates[] = {{48000, 1024}, {44100, 944}, {88200, 1888}, {96000, 2048}, {176400, 3776}, {192000, 4096}};
    for (const Layout& layout : Layouts()) {
        double reference = 0;
        for (const Rate& r : rates) {
            SCOPED_TRACE(std::string(layout.name) + ", " + std::to_string(r.rate) + " Hz");
            const KivModuleConfig config = Config(r.rate, layout.channels);
            KivModuleResult result = -1;
            const Record compiled(config, layout.params, &result);
            ASSERT_EQ(result, 0);
            // 120 fixed bytes plus 8 bytes for each of taps + 2 entries per filter channel. Ten
            // channels at 48000 Hz give 120 + 10 * 1026 * 8 = 82200.
            EXPECT_EQ(compiled->header.filterDataSize, 24u + 96 + layout.filterChannels * (r.taps + 2) * 8);
            ASSERT_EQ(compiled->header.filterChannelCount, layout.filterChannels);
            for (std::size_t i = 0; i < layout.map.size(); ++i) EXPECT_EQ(compiled->header.channelMap[i], layout.map[i]);
            Instance v(config, compiled.Get(), true);
            ASSERT_EQ(v.InitResult(), 0);
            std::uint32_t latency = 0;
            ASSERT_EQ(kivVirtualiserGetLatency(v.inst(), &latency), 0);
            // The delay is cut to whole frames, not rounded: 44100 Hz gives 36.75 and so 36.
            EXPECT_EQ(latency, static_cast<std::uint32_t>(static_cast<float>(r.rate) * 0.8333333f * 0.001f));
            // Half a second rounded up to whole blocks of 256: 24000 frames become 94 blocks, or
            // 24064.
            const std::size_t length = (r.rate / 2 + 255) / 256 * 256;
            const Signals out = v.Run(Tones(layout.channels, r.rate, length, 11));
            ASSERT_TRUE(AllFinite(out, 0, length));
            // Only the second half is measured, so the start of the filters does not count.
            const double level = Rms(out, length / 2);
            if (r.rate == 48000) {
                reference = level;
                ASSERT_GT(level, 0.01);
            } else {
                EXPECT_NEAR(20 * std::log10(level / reference), 0.0, 0.5) << "level against 48000 Hz";
            }
        }
    }
}

// One NaN or infinite sample in block k: output finite from block k + 1 on,
// and from then on that of a fresh instance given the same later input.
TEST(VirtualiserStream, NonFiniteInputPoisonsNoLaterBlock)
{
    struct Value {
        const char* name;
        float value;
    };
    const Value values[] = {{"NaN", NAN}, {"+inf", INFINITY}, {"-inf", -INFINITY}, {"1e38", 1e38f}};
    // Sixteen blocks with the bad sample in block 6 leave nine blocks, 7 to 15, to compare.
    constexpr std::size_t kBlock = 256, kBad = 6, kBlocks = 16;
    for (const Layout& layout : Layouts()) {
        // Both paths are tried, as the plain downmix has to recover just as the rendering does.
        for (const bool enabled : {true, false}) {
            for (const Value& value : values) {
                SCOPED_TRACE(std::string(layout.name) + (enabled ? ", enabled, " : ", disabled, ") + value.name);
                const KivModuleConfig config = Config(48000, layout.channels);
                const Record compiled(config, layout.params);
                Instance v(config, compiled.Get(), enabled);
                ASSERT_EQ(v.InitResult(), 0);
                Signals input = Noise(layout.channels, kBlocks * kBlock, 5);
                for (auto& ch : input)
                    for (float& x : ch) x *= 0.5f;
                // Sample 17 of block 6, which is index 1553, in the last input channel only. One
                // bad channel has to be enough to bring about the recovery of the whole instance.
                input[layout.channels - 1][kBad * kBlock + 17] = value.value;
                const Signals out = v.Run(input);
                // Checked from index 1792 on; block 6 itself may hold anything.
                EXPECT_TRUE(AllFinite(out, (kBad + 1) * kBlock, kBlocks * kBlock));
                if (std::isfinite(value.value)) continue;  // a large sample is signal, remembered as such

                // The fresh instance hears only blocks 7 to 15. Matching it means that nothing
                // from the earlier blocks is left, the good input before the bad sample included.
                Instance fresh(config, compiled.Get(), enabled);
                ASSERT_EQ(fresh.InitResult(), 0);
                Signals later(layout.channels);
                for (std::uint32_t ch = 0; ch < layout.channels; ++ch) {
                    later[ch].assign(input[ch].begin() + (kBad + 1) * kBlock, input[ch].end());
                }
                const Signals want = fresh.Run(later);
                // The output is stereo for every layout, so two channels are compared whatever the
                // input has.
                for (int ch = 0; ch < 2; ++ch) {
                    for (std::size_t i = 0; i < want[ch].size(); ++i) {
                        ASSERT_NEAR(out[ch][(kBad + 1) * kBlock + i], want[ch][i], 1e-5) << "channel " << ch << ", " << i;
                    }
                }
            }
        }
    }
}

// Energy above 6 kHz against the whole, in dB, of an 8192-frame window
// (Blackman-Harris) starting at `from`, per numpy.
std::vector<double> HighBandShare(const std::vector<std::vector<float>>& signals, std::uint32_t rate, std::size_t from)
{
    std::ostringstream in;
    // Nine significant digits carry a float through text without loss.
    in.precision(9);
    in << rate << '\n';
    for (const auto& s : signals) {
        // Each signal needs at least from + 8192 samples, as the reads are not bounded by its
        // size.
        for (std::size_t i = from; i < from + 8192; ++i) in << s[i] << ' ';
        in << '\n';
    }
    // The first line sent is the rate, and each further line is one signal, answered by one
    // number. The floor of 1e-300 keeps the logarithm finite when there is nothing above 6 kHz.
    // The interpreter needs numpy and scipy.
    const auto result = Kiv::Testing::RunPython(R"(
import sys, numpy as np
from scipy.signal import get_window
lines = sys.stdin.read().strip().split('\n')
rate = float(lines[0])
w = get_window('blackmanharris', 8192, fftbins=False)
f = np.fft.rfftfreq(8192, 1 / rate)
for line in lines[1:]:
    x = np.array(line.split(), float)
    p = np.abs(np.fft.rfft(x * w)) ** 2
    print(10 * np.log10(max(p[f > 6000].sum(), 1e-300) / p.sum()))
)",
                                                in.str());
    EXPECT_EQ(result.exitCode, 0);
    std::vector<double> share;
    std::istringstream out(result.output);
    // Reading stops at the first text that is no number, so a missing line shows in the size check
    // below.
    for (double v; out >> v;) share.push_back(v);
    EXPECT_EQ(share.size(), signals.size());
    return share;
}

// Switching on and off, measured on tones: no click reaches -60 dB. A hard
// splice between the downmix and the rendering (the measure's own check)
// reads far above that.
TEST(VirtualiserStream, SwitchingOnAndOffDoesNotClick)
{
    // The switch comes at frame 10240 of 25600, on a block boundary, so both parts are whole
    // blocks.
    constexpr std::size_t kBlock = 256, kSwitch = 40 * kBlock, kLength = 100 * kBlock;
    std::vector<std::vector<float>> measured;
    std::vector<std::string> names;
    for (const Layout& layout : Layouts()) {
        const KivModuleConfig config = Config(48000, layout.channels);
        const Record compiled(config, layout.params);
        // Three steady tones below 2000 Hz have next to nothing above 6 kHz, so what is found
        // there comes from the switch.
        const Signals input = Tones(layout.channels, 48000, kLength, 3, 3, 2000.0);
        for (const bool from : {false, true}) {
            Instance v(config, compiled.Get(), from);
            ASSERT_EQ(v.InitResult(), 0);
            Signals head(layout.channels), tail(layout.channels);
            for (std::uint32_t ch = 0; ch < layout.channels; ++ch) {
                head[ch].assign(input[ch].begin(), input[ch].begin() + kSwitch);
                tail[ch].assign(input[ch].begin() + kSwitch, input[ch].end());
            }
            // The same instance runs both parts and keeps its history, so joining the two outputs
            // gives one unbroken stream.
            Signals out = v.Run(head);
            ASSERT_EQ(kivVirtualiserWriteEnabledFlag(v.inst(), !from), 0);
            const Signals after = v.Run(tail);
            std::uint32_t latency = 0;
            ASSERT_EQ(kivVirtualiserGetLatency(v.inst(), &latency), 0);
            // `from` is the state before the switch: an instance that started enabled is now off
            // and reports 0.
            EXPECT_EQ(latency, from ? 0u : 40u) << "the rendering's delay while on, none while off";
            for (int ch = 0; ch < 2; ++ch) {
                out[ch].insert(out[ch].end(), after[ch].begin(), after[ch].end());
                measured.push_back(out[ch]);
                names.push_back(std::string(layout.name) + (from ? ", off" : ", on") + ", channel " +
                                std::to_string(ch));
            }
            // One control is enough, so it is added only in the six-channel pass that switches on.
            // Both runs get the whole input and are cut together at the switch frame, with no
            // fade.
            if (layout.channels == 6 && !from) {
                // The same two signals spliced hard at the switch.
                Instance dry(config, compiled.Get(), false), wet(config, compiled.Get(), true);
                const Signals a = dry.Run(input), b = wet.Run(input);
                std::vector<float> splice(a[0].begin(), a[0].begin() + kSwitch);
                splice.insert(splice.end(), b[0].begin() + kSwitch, b[0].end());
                measured.push_back(splice);
                names.push_back("hard splice");
            }
        }
    }
    // The window runs from frame 6144 to 14336 with the switch in its middle. The 4096 frames
    // after it leave room for the 50 ms smoothing, which is 2400 frames.
    const std::vector<double> share = HighBandShare(measured, 48000, kSwitch - 4096);
    ASSERT_EQ(share.size(), names.size());
    for (std::size_t i = 0; i < share.size(); ++i) {
        if (names[i] == "hard splice") {
            EXPECT_GT(share[i], -55.0) << names[i];
        } else {
            // `names` was filled in step with `measured`, so the index finds the right limit for
            // each signal.
            EXPECT_LT(share[i], -60.0) << names[i];
        }
    }
}

// Enabling keeps the level of the downmix within 1 dB on pink noise that
// differs between channels, for every room and layout.
TEST(VirtualiserStream, EnablingKeepsTheDownmixLevelOnPinkNoise)
{
    constexpr std::size_t kLength = 160 * 1024;
    struct Case {
        std::uint32_t channels, multiChannel, stereo;
    };
    // Three stereo rooms, then ten modes for each of the two multichannel layouts, 23 cases in
    // all. Mode 10 is left out, being the Downmix option itself.
    std::vector<Case> cases = {{2, 0, 0}, {2, 0, 1}, {2, 0, 2}};
    for (std::uint32_t mode = 0; mode < 10; ++mode) {
        cases.push_back({6, mode, 0});
        cases.push_back({8, mode, 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, modes " + std::to_string(c.multiChannel) + "/" +
                     std::to_string(c.stereo));
        const KivModuleConfig config = Config(48000, c.channels);
        const Record r(config, KivVirtualiserParameters{50, 0, c.multiChannel, c.stereo});
        const Signals input = PinkNoise(c.channels, kLength, 21 + c.channels);
        // Both instances use one compiled record and one input, so the enabled flag is the only
        // difference between them.
        Instance on(config, r.Get(), true), off(config, r.Get(), false);
        // The first eighth, 20480 frames, is skipped so that the filters have filled and the level
        // has settled.
        const double rendered = Rms(on.Run(input), kLength / 8), downmix = Rms(off.Run(input), kLength / 8);
        // Guards the division below and makes sure the comparison is not made on near silence.
        ASSERT_GT(downmix, 0.01);
        EXPECT_NEAR(20 * std::log10(rendered / downmix), 0.0, 1.0);
    }
}

// The widener sets, each section through the renderer's stereo path: a
// stereo pink noise keeps its power within 1 dB.
TEST(VirtualiserStream, WidenerSetsKeepTheStereoLevelOnPinkNoise)
{
    constexpr std::uint32_t kFrames = 256, kBlocks = 600;
    const std::uint32_t rate = 48000;
    std::uint64_t scratchBytes = 0;
    // The order is fixed: scratch size, set-up in that scratch, then for each set the converted
    // size and the conversion. One state serves all sets.
    ASSERT_EQ(FilterPreparationGetScratchSize(&rate, &scratchBytes), 0);
    AlignedMemory scratch(scratchBytes);
    auto* state = reinterpret_cast<FilterPreparationState*>(scratch.bytes());
    ASSERT_EQ(FilterPreparationSetup(state, &rate), 0);
    const Signals input = PinkNoise(2, kFrames * kBlocks, 31);
    for (std::uint32_t mode = 0; mode < KivStereoWidenerBuiltinSetCount; ++mode) {
        std::uint32_t setBytes = 0;
        const std::uint8_t* set = kivStereoWidenerGetBuiltinFilterSet(mode, &setBytes);
        ASSERT_NE(set, nullptr);
        std::uint64_t chanBytes = 0;
        ASSERT_EQ(FilterPreparationGetChanSize(state, set, setBytes, &chanBytes), 0);
        AlignedMemory chan(chanBytes);
        ASSERT_EQ(FilterPreparationConvert(state, set, setBytes, chan.bytes(), chanBytes), 0);
        // Each section gets a renderer and memory of its own, so no signal carries over from the
        // first to the second; the converted set is shared.
        for (std::uint32_t selector = 1; selector <= 2; ++selector) {
            SCOPED_TRACE("widener set " + std::to_string(mode) + ", section " + std::to_string(selector));
            const ConvolutionRendererConfig config{rate, kFrames};
            std::uint64_t bytes = 0;
            ASSERT_EQ(ConvolutionRendererGetFilterMemorySize(&config, chan.bytes(), &bytes), 0);
            AlignedMemory memory(bytes);
            auto* renderer = reinterpret_cast<ConvolutionRendererInst*>(memory.bytes());
            ASSERT_EQ(ConvolutionRendererInit(renderer, &config, chan.bytes(), 0), 0);
            ASSERT_EQ(ConvolutionRendererSelectSection(renderer, selector), 0);
            // Four channels of 256 floats at 4 bytes, 4096 bytes in all. The inputs start at
            // floats 0 and 256, the outputs at 512 and 768.
            AlignedMemory buffers(4 * 4 * kFrames);
            float* in[2] = {reinterpret_cast<float*>(buffers.bytes()), reinterpret_cast<float*>(buffers.bytes()) + kFrames};
            float* out[2] = {in[1] + kFrames, in[1] + 2 * kFrames};
            double inPower = 0, outPower = 0;
            for (std::uint32_t b = 0; b < kBlocks; ++b) {
                for (int ch = 0; ch < 2; ++ch) std::memcpy(in[ch], input[ch].data() + b * kFrames, 4 * kFrames);
                // The input goes in through the stereo call. The multichannel call, given no
                // channels, then delivers the output, so the two have to run in this order for
                // every block.
                ASSERT_EQ(ConvolutionRendererProcessStereo(renderer, in[0], in[1]), 0);
                ASSERT_EQ(ConvolutionRendererProcessMultichannel(renderer, nullptr, 0, out), 0);
                // The first 75 blocks are run but not measured. Skipping input and output alike
                // keeps the two sums over the same blocks.
                if (b < kBlocks / 8) continue;
                for (int ch = 0; ch < 2; ++ch) {
                    for (std::uint32_t i = 0; i < kFrames; ++i) {
                        inPower += double(in[ch][i]) * in[ch][i];
                        outPower += double(out[ch][i]) * out[ch][i];
                    }
                }
            }
            // These are sums of squares, so the factor is 10 and not the 20 used for the RMS
            // levels above.
            EXPECT_NEAR(10 * std::log10(outPower / inPower), 0.0, 1.0);
            // Released while its memory still exists; that buffer goes at the end of this pass.
            ASSERT_EQ(ConvolutionRendererRelease(renderer), 0);
        }
    }
}

}  // namespace VirtualiserStreamTest
