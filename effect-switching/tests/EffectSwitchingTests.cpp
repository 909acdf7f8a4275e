// Every effect switched off and on again mid-stream, through its plug-in
// libraries: on a sine the switch adds no energy above 6 kHz (a click) and
// the level around it does not dip; while on, the stream is as late as the
// effect's latency, and once off it is the input itself, with a latency of 0.
//
// A new effect joins with one row of kEffects (and one entry in this
// folder's CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv/testing/PluginTestSupport.h"
#include "kiv/testing/SwitchLevel.h"

namespace {

using namespace PluginTest;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;

struct SwitchedEffect {
    const char* name;
    const char* definition;
    const char* compiler;
    const char* processor;
    std::uint32_t inputChannels;  // the output is the first two (or the only) channels
    std::uint32_t onDelay;        // frames, with the default parameters at 48 kHz
    double toneHz;                // a whole number of periods in onDelay frames
    // Applied to the default parameter group before it is compiled.
    void (*shape)(IParameterGroup& group) = nullptr;
};

// The multi-band compressors' contiguous mode, whose bands lag the input.
void Contiguous(IParameterGroup& group) {
    Ref<IParameterEnumerable> top(group.GetParameters());
    SetEnum(Find(Items(top.Get()), "compressorMode").Get(), 0);
}

void PrintTo(const SwitchedEffect& e, std::ostream* os) { *os << e.name; }

const SwitchedEffect kEffects[] = {
#ifdef KIV_PARAMETRIC_EQ_PROCESSOR
    {"ParametricEq", KIV_PARAMETRIC_EQ_DEFINITION, KIV_PARAMETRIC_EQ_COMPILER, KIV_PARAMETRIC_EQ_PROCESSOR, 2, 0,
     1000.0},
#endif
#ifdef KIV_CONTENT_EQ_PROCESSOR
    {"ContentEq", KIV_CONTENT_EQ_DEFINITION, KIV_CONTENT_EQ_COMPILER, KIV_CONTENT_EQ_PROCESSOR, 2, 0, 1000.0},
#endif
#ifdef KIV_GRAPHIC_EQ_PROCESSOR
    {"GraphicEq", KIV_GRAPHIC_EQ_DEFINITION, KIV_GRAPHIC_EQ_COMPILER, KIV_GRAPHIC_EQ_PROCESSOR, 2, 0, 1000.0},
#endif
#ifdef KIV_BASS_PROCESSOR
    {"BassEnhancement", KIV_BASS_DEFINITION, KIV_BASS_COMPILER, KIV_BASS_PROCESSOR, 2, 30, 1600.0},
#endif
#ifdef KIV_TREBLE_PROCESSOR
    {"TrebleEnhancement", KIV_TREBLE_DEFINITION, KIV_TREBLE_COMPILER, KIV_TREBLE_PROCESSOR, 2, 0, 1000.0},
#endif
#ifdef KIV_DIALOG_PROCESSOR
    {"DialogEnhancement", KIV_DIALOG_DEFINITION, KIV_DIALOG_COMPILER, KIV_DIALOG_PROCESSOR, 2, 0, 1000.0},
#endif
#ifdef KIV_MBC_PROCESSOR
    {"MultiBandCompressor", KIV_MBC_DEFINITION, KIV_MBC_COMPILER, KIV_MBC_PROCESSOR, 2, 0, 1000.0},
    {"MultiBandCompressorContiguous", KIV_MBC_DEFINITION, KIV_MBC_COMPILER, KIV_MBC_PROCESSOR, 2, 128, 750.0,
     Contiguous},
#endif
#ifdef KIV_CONTENT_MBC_PROCESSOR
    {"ContentMbc", KIV_CONTENT_MBC_DEFINITION, KIV_CONTENT_MBC_COMPILER, KIV_CONTENT_MBC_PROCESSOR, 2, 0, 1000.0},
    {"ContentMbcContiguous", KIV_CONTENT_MBC_DEFINITION, KIV_CONTENT_MBC_COMPILER, KIV_CONTENT_MBC_PROCESSOR, 2, 128,
     750.0, Contiguous},
#endif
#ifdef KIV_HARD_LIMITER_PROCESSOR
    {"HardLimiter", KIV_HARD_LIMITER_DEFINITION, KIV_HARD_LIMITER_COMPILER, KIV_HARD_LIMITER_PROCESSOR, 2, 256, 937.5},
#endif
#ifdef KIV_LOUDNESS_PROCESSOR
    {"LoudnessControl", KIV_LOUDNESS_DEFINITION, KIV_LOUDNESS_COMPILER, KIV_LOUDNESS_PROCESSOR, 2, 256, 937.5},
#endif
#ifdef KIV_CROSSTALK_PROCESSOR
    {"DynamicCtc", KIV_CROSSTALK_DEFINITION, KIV_CROSSTALK_COMPILER, KIV_CROSSTALK_PROCESSOR, 2, 0, 1000.0},
#endif
#ifdef KIV_DOWNMIX_PROCESSOR
    {"Downmix", KIV_DOWNMIX_DEFINITION, KIV_DOWNMIX_COMPILER, KIV_DOWNMIX_PROCESSOR, 6, 0, 1000.0},
#endif
#ifdef KIV_VIRTUALISER_PROCESSOR
    {"Virtualiser", KIV_VIRTUALISER_DEFINITION, KIV_VIRTUALISER_COMPILER, KIV_VIRTUALISER_PROCESSOR, 2, 40, 1200.0},
#endif
};

using Signal = std::vector<std::vector<float>>;  // per channel

// A different sine on each channel, between 750 Hz and 1.5 kHz, at -14 dBFS.
Signal Sines(std::uint32_t channels, std::size_t frames) {
    Signal x(channels, std::vector<float>(frames));
    for (std::uint32_t c = 0; c < channels; ++c) {
        const double hz = 750.0 + 150.0 * c;
        for (std::size_t t = 0; t < frames; ++t) {
            x[c][t] = static_cast<float>(0.2 * std::sin(2.0 * M_PI * hz * double(t) / kRate + 0.7 * c));
        }
    }
    return x;
}

// One sine of `hz` on every channel, each at its own level and phase.
Signal Tone(std::uint32_t channels, std::size_t frames, double hz) {
    Signal x(channels, std::vector<float>(frames));
    for (std::uint32_t c = 0; c < channels; ++c) {
        const double level = 0.2 - 0.02 * c;
        for (std::size_t t = 0; t < frames; ++t) {
            x[c][t] = static_cast<float>(level * std::sin(2.0 * M_PI * hz * double(t) / kRate + 0.9 * c));
        }
    }
    return x;
}

Signal Noise(std::uint32_t channels, std::size_t frames) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    Signal x(channels, std::vector<float>(frames));
    for (auto& channel : x)
        for (float& v : channel) v = u(rng);
    return x;
}

// The lag (0..2047 frames) at which `out` correlates best with `in`, over
// the frames from `first` on.
std::size_t DelayOf(const std::vector<float>& in, const std::vector<float>& out, std::size_t first,
                    std::size_t count) {
    std::size_t best = 0;
    double bestValue = -1.0;
    for (std::size_t lag = 0; lag < 2048; ++lag) {
        double sum = 0.0;
        for (std::size_t t = first; t < first + count; ++t) sum += double(out[t]) * in[t - lag];
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

class EffectSwitching : public ::testing::TestWithParam<SwitchedEffect> {
protected:
    void SetUp() override {
        const SwitchedEffect& e = GetParam();
        definitionLibrary = std::make_unique<PluginLibrary>(e.definition);
        compilerLibrary = std::make_unique<PluginLibrary>(e.compiler);
        processorLibrary = std::make_unique<PluginLibrary>(e.processor);
        Ref<IDefinition> definition = definitionLibrary->Create<IDefinition>(IID_IDefinition);
        Ref<ICompiler> compiler = compilerLibrary->Create<ICompiler>(IID_ICompiler);
        // Some factories make a processor only when asked for the first interface.
        Ref<IProcessor> first = processorLibrary->Create<IProcessor>(IID_IProcessor);
        if (first) processor = QueryAs<IProcessor2>(first.Get(), IID_IProcessor2);
        ASSERT_TRUE(definition && compiler && processor);
        Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
        Ref<IParameterGroup> group(definition->CreateParameters(feature.Get()));
        ASSERT_TRUE(group);
        if (e.shape != nullptr) e.shape(*group.Get());
        featureImage = Ref<IDataBlob>(feature->ToDataBlob());
        Ref<IDataBlob> parameters(group->ToDataBlob());
        ASSERT_TRUE(featureImage && parameters);
        const std::uint32_t outputs = e.inputChannels == 6 ? 2u : e.inputChannels;
        const std::uint32_t words[6] = {kRate, kFrames, e.inputChannels, kRate, kFrames, outputs};
        Ref<IDataBlob> system = NewBlob(*compilerLibrary, words, sizeof words);
        compiled = Ref<IDataBlob>(compiler->Compile(system.Get(), featureImage.Get(), parameters.Get()));
        ASSERT_TRUE(compiled) << "the default parameters compile";
        processorSystem = NewBlob(*processorLibrary, words, sizeof words);
    }
    void TearDown() override {
        if (processor) processor->Deinitialise();
    }

    // `x` through a fresh processor, enabled at the start, with the enable
    // flag set to `switches[i].second` before block `switches[i].first`.
    Signal Run(const Signal& x, const std::vector<std::pair<std::size_t, bool>>& switches) {
        processor->Deinitialise();
        EXPECT_EQ(processor->InstanceInitialise2(processorSystem.Get(), featureImage.Get(), compiled.Get(), true), 0);
        const std::uint32_t channels = GetParam().inputChannels;
        const std::uint32_t outputs = channels == 6 ? 2 : channels;
        AudioBlock block(channels, kFrames);
        Signal y(outputs, std::vector<float>(x[0].size()));
        std::size_t next = 0;
        for (std::size_t b = 0; b * kFrames < x[0].size(); ++b) {
            if (next < switches.size() && switches[next].first == b) {
                EXPECT_EQ(processor->SetEnabled(switches[next].second), 0);
                latency[switches[next].second ? 1 : 0] = processor->GetLatency();
                ++next;
            }
            for (std::uint32_t c = 0; c < channels; ++c) std::copy_n(&x[c][b * kFrames], kFrames, block.channels[c]);
            processor->Process(block.channels.data());
            for (std::uint32_t c = 0; c < outputs; ++c) std::copy_n(block.channels[c], kFrames, &y[c][b * kFrames]);
        }
        return y;
    }

    std::unique_ptr<PluginLibrary> definitionLibrary, compilerLibrary, processorLibrary;
    Ref<IProcessor2> processor;
    Ref<IDataBlob> featureImage, compiled, processorSystem;
    std::uint32_t latency[2] = {};  // off, on
};

// Off at block 80, on again at block 160: around each switch, through the
// cross-fade and the moment it settles, no window reads a click.
TEST_P(EffectSwitching, OffAndOnAgainAddNoClick) {
    const std::size_t blocks = 240;
    const Signal x = Sines(GetParam().inputChannels, blocks * kFrames);
    const Signal y = Run(x, {{80, false}, {160, true}});
    std::vector<std::size_t> centres;
    for (const std::size_t at : {80 * kFrames, 160 * kFrames}) {
        for (std::size_t d = 0; d <= 4800; d += 1200) centres.push_back(at + d);
    }
    // Before the first switch: the effect's own steady output.
    centres.push_back(40 * kFrames);
    const auto levels = Kiv::Testing::ClickLevelsDb(y, centres);
    ASSERT_EQ(levels.size(), centres.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        EXPECT_LT(levels[i], -60.0) << "window centred at frame " << centres[i];
    }
}

// Off at block 80, on again at block 160, on a -12 dBFS tone of 997 Hz and
// one of 97 Hz: no 64-frame window around either switch holds more energy
// above 6 kHz than 60 dB below the steady level, where the steady output
// reads far lower. The two runs are measured one after the other.
TEST_P(EffectSwitching, OffAndOnAgainAddNoClickOnALoudTone) {
    const std::size_t frames = 240 * kFrames;
    const double tones[] = {997.0, 97.0};
    Signal y(GetParam().inputChannels == 6 ? 2 : GetParam().inputChannels);
    std::vector<std::size_t> switches;
    for (const double hz : tones) {
        Signal x(GetParam().inputChannels, std::vector<float>(frames));
        for (auto& channel : x) {
            for (std::size_t t = 0; t < frames; ++t) {
                channel[t] = static_cast<float>(0.25118864 * std::sin(2.0 * M_PI * hz * double(t) / kRate));
            }
        }
        const Signal run = Run(x, {{80, false}, {160, true}});
        for (const std::size_t at : {80 * kFrames, 160 * kFrames}) switches.push_back(y[0].size() + at);
        for (std::size_t c = 0; c < y.size(); ++c) y[c].insert(y[c].end(), run[c].begin(), run[c].end());
    }
    const auto clicks = Kiv::Testing::SwitchClicksDb(y, switches, kRate);
    ASSERT_EQ(clicks.size(), switches.size());
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << tones[i / 2] << " Hz, switched " << (i % 2 == 0 ? "off" : "on"));
        EXPECT_LE(clicks[i].click, -60.0);
        EXPECT_LT(clicks[i].floor, -100.0) << "steady before the switch";
    }
}

// Off at block 80, on again at block 160, on a tone that the effect's delay
// keeps in phase and on noise: no 10 ms window dips more than 0.4 dB (tone)
// or 2.2 dB (noise) below the steady levels on either side of the switch.
TEST_P(EffectSwitching, SwitchingKeepsTheLevel) {
    const std::size_t blocks = 240;
    const std::uint32_t channels = GetParam().inputChannels;
    const double periods = GetParam().toneHz * GetParam().onDelay / kRate;
    ASSERT_EQ(periods, std::floor(periods)) << "the delay change would put the tone out of phase";
    const struct {
        const char* name;
        Signal x;
        double bound;
    } signals[] = {
        {"tone", Tone(channels, blocks * kFrames, GetParam().toneHz), 0.4},
        {"noise", Noise(channels, blocks * kFrames), 2.2},
    };
    for (const auto& signal : signals) {
        const Signal y = Run(signal.x, {{80, false}, {160, true}});
        for (const std::size_t at : {80 * kFrames, 160 * kFrames}) {
            EXPECT_LE(Kiv::Testing::DipAroundSwitchDb(y, at, kRate), signal.bound)
                << signal.name << ", switch at frame " << at;
        }
    }
}

// Noise through the effect on, then off. Settled on, the correlation peak
// lies at the effect's delay (up to the few frames a filter's group delay
// moves it), which is the latency reported; once off, the latency reported
// is 0 and, the fade over, the output is the input itself.
TEST_P(EffectSwitching, DelayIsTheLatencyOnAndNoneOff) {
    constexpr long kGroupDelay = 8;
    const std::size_t blocks = 120;
    const Signal x = Noise(GetParam().inputChannels, blocks * kFrames);
    const Signal y = Run(x, {{0, true}, {60, false}});
    const auto on = static_cast<long>(DelayOf(x[0], y[0], 30 * kFrames, 20 * kFrames));
    const auto expected = static_cast<long>(GetParam().onDelay);
    EXPECT_EQ(latency[1], GetParam().onDelay) << "reported while on";
    EXPECT_LE(std::labs(on - expected), kGroupDelay) << "the stream's delay while on is " << on;
    EXPECT_EQ(latency[0], 0u) << "reported while off";
    // 50 blocks after the switch, past the longest fade the parameters allow.
    for (std::size_t c = 0; c < y.size(); ++c) {
        for (std::size_t t = 110 * kFrames; t < y[c].size(); ++t) {
            ASSERT_EQ(y[c][t], x[c][t]) << "channel " << c << ", frame " << t << ": off, the input passes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, EffectSwitching, ::testing::ValuesIn(kEffects),
                         [](const ::testing::TestParamInfo<SwitchedEffect>& info) {
                             return std::string(info.param.name);
                         });

// The measure itself: a hard splice of the same sine 256 frames apart reads
// as a click, and the unspliced sine does not.
TEST(EffectSwitchingMeasure, ASpliceReadsAsAClick) {
    const Signal x = Sines(2, 120 * kFrames);
    Signal spliced = x;
    for (std::uint32_t c = 0; c < 2; ++c) {
        for (std::size_t t = 60 * kFrames; t < x[c].size(); ++t) spliced[c][t] = x[c][t - 256];
    }
    const auto levels = Kiv::Testing::ClickLevelsDb(spliced, {60 * kFrames, 30 * kFrames});
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_GT(levels[0], -50.0);
    EXPECT_LT(levels[1], -100.0);
    // Switch-window form: the splice, and the steady sine before it.
    const auto clicks = Kiv::Testing::SwitchClicksDb(spliced, {60 * kFrames}, kRate);
    ASSERT_EQ(clicks.size(), 1u);
    EXPECT_GT(clicks[0].click, -40.0);
    EXPECT_LT(clicks[0].floor, -120.0);
}

}  // namespace
