// The gain module's own behaviour: checks, compile, processing and images.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/test-gain/KivGainModule.h"
#include "kiv/testing/AlignedBuffers.h"

namespace {

using Kiv::Testing::AlignedMemory;
using Kiv::Testing::ChannelBlock;

// Sample rate, frame count and channel count, first for the input and then for the output.
constexpr KivModuleConfig kStereo48k{48000, 256, 2, 48000, 256, 2};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Builds a record for the tests. A failed compile is reported but does not stop the test, and the
// record returned has started out as zeros.
KivGainCompiledParameters Compile(float gainDb, float crossFadeMs, std::uint32_t rampLength = 64,
                                  const KivModuleConfig& config = kStereo48k) {
    const KivGainFeatureConfig feature{rampLength};
    const KivGainParameters params{gainDb, crossFadeMs};
    KivGainCompiledParameters compiled{};
    EXPECT_EQ(kivGainCompileParameters(&config, &feature, &params, &compiled), 0);
    return compiled;
}

// An initialised instance with its feature record.
struct Gain {
    // The feature takes its ramp length from the record, because init refuses a record whose ramp
    // length differs from the feature's.
    explicit Gain(const KivGainCompiledParameters& compiled, bool enabled = true,
                  const KivModuleConfig& config = kStereo48k)
        : feature{compiled.rampLength}, memory(Size(config, feature)) {
        EXPECT_EQ(kivGainInit(memory.inst(), &config, &feature, &compiled, enabled), 0);
    }
    static std::uint64_t Size(const KivModuleConfig& config, const KivGainFeatureConfig& feature) {
        std::uint64_t size = 0;
        EXPECT_EQ(kivGainGetInstanceSize(&config, &feature, &size), 0);
        return size;
    }
    KivModuleInst* inst() { return memory.inst(); }
    // Must stay declared before memory: members are initialised in this order, and the size of
    // memory is computed from feature.
    KivGainFeatureConfig feature;
    AlignedMemory memory;
};

// A block of constant 1.0 on every channel.
struct Ones {
    explicit Ones(const KivModuleConfig& config = kStereo48k) : block(config) { Refill(); }
    // Processing overwrites the block, so it has to be refilled before each further run. With an
    // input of 1.0 the output samples are the applied gain itself. The loop is fixed at 2 channels
    // of 256 frames, which the configuration must provide.
    void Refill() {
        for (std::uint32_t c = 0; c < 2; ++c) std::fill(block.channels()[c], block.channels()[c] + 256, 1.0f);
    }
    ChannelBlock block;
};

TEST(GainModule, ConfigurationLimits) {
    struct Case {
        KivModuleConfig config;
        KivModuleResult expected;
    };
    // The accepted rows include both ends of the frame and channel ranges. A rate that differs
    // between input and output gets the same code as an unsupported rate. For channels, an output
    // count of 0 has its own code, while a mere difference from the input count shares the code of
    // a bad input count.
    const Case cases[] = {
        {{48000, 256, 2, 48000, 256, 2}, 0},
        {{192000, 4096, 32, 192000, 4096, 32}, 0},
        {{44100, 1, 1, 44100, 1, 1}, 0},
        {{32000, 256, 2, 32000, 256, 2}, -1003001},
        {{44100, 256, 2, 48000, 256, 2}, -1003001},
        {{48000, 0, 2, 48000, 0, 2}, -1003002},
        {{48000, 4097, 2, 48000, 4097, 2}, -1003002},
        {{48000, 256, 2, 48000, 128, 2}, -1003002},
        {{48000, 256, 0, 48000, 256, 2}, -1003003},
        {{48000, 256, 33, 48000, 256, 2}, -1003003},
        {{48000, 256, 2, 48000, 256, 0}, -1003004},
        {{48000, 256, 2, 48000, 256, 1}, -1003003},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivGainCheckConfiguration(&c.config), c.expected)
            << c.config.inputSampleRate << "/" << c.config.inputFrameCount << "/" << c.config.inputChannelCount;
    }
    EXPECT_EQ(kivGainCheckConfiguration(nullptr), -1003000);
}

TEST(GainModule, FeatureAndParameterRangesRefuseNonFiniteValues) {
    struct FeatureCase {
        std::uint32_t rampLength;
        KivModuleResult expected;
    };
    // Both ends of the range and the first value outside each of them.
    for (const auto c : {FeatureCase{1, 0}, FeatureCase{8192, 0}, FeatureCase{0, -1004000}, FeatureCase{8193, -1004000}}) {
        const KivGainFeatureConfig feature{c.rampLength};
        EXPECT_EQ(kivGainCheckFeatureConfiguration(&feature), c.expected) << c.rampLength;
    }
    struct ParameterCase {
        KivGainParameters params;
        KivModuleResult expected;
    };
    // Limits, values just outside them, and non-finite values. NaN compares false with everything,
    // so a check written as "below minimum or above maximum" would let it through; these rows
    // catch that.
    const ParameterCase cases[] = {
        {{0.0f, 10.0f}, 0},          {{-96.0f, 0.0f}, 0},          {{24.0f, 1000.0f}, 0},
        {{24.5f, 10.0f}, -1004000},  {{-96.5f, 10.0f}, -1004000},  {{kNaN, 10.0f}, -1004000},
        {{kInf, 10.0f}, -1004000},   {{0.0f, -1.0f}, -1004001},    {{0.0f, 1000.5f}, -1004001},
        {{0.0f, kNaN}, -1004001},    {{0.0f, kInf}, -1004001},
    };
    const KivGainFeatureConfig feature{64};
    for (const auto& c : cases) {
        // The check, the compile and the image size must all give the same code for a set of
        // parameters, so no entry point accepts what another refuses.
        EXPECT_EQ(kivGainCheckParameters(&feature, &c.params), c.expected)
            << c.params.gainDb << " dB, " << c.params.crossFadeSmoothing << " ms";
        KivGainCompiledParameters compiled{};
        EXPECT_EQ(kivGainCompileParameters(&kStereo48k, &feature, &c.params, &compiled), c.expected);
        std::uint64_t size = 0;
        EXPECT_EQ(kivGainGetParametersImageSize(&c.params, &size), c.expected);
    }
}

TEST(GainModule, CompileDerivesLinearGainAndCrossFadeCoefficient) {
    // Two rates, so that a coefficient which ignores the sample rate would be noticed.
    for (const KivModuleConfig& config : {kStereo48k, KivModuleConfig{96000, 128, 1, 96000, 128, 1}}) {
        for (float db : {-96.0f, -6.0f, 0.0f, 12.5f, 24.0f}) {
            const auto compiled = Compile(db, 25.0f, 100, config);
            EXPECT_EQ(std::memcmp(&compiled.config, &config, sizeof(config)), 0);
            EXPECT_EQ(compiled.rampLength, 100u);
            EXPECT_EQ(compiled.reserved, 0u);
            // The tolerance below is relative to the gain, because the values run from about
            // 0.000016 at -96 dB to about 15.8 at 24 dB.
            const double gain = std::pow(10.0, db / 20.0);
            EXPECT_NEAR(compiled.linearGain, gain, gain * 1e-6) << db;
            // What is left of a fade after n samples is (1 - c) to the power n, and c is chosen so
            // that this is 0.00001, or -100 dB, after the smoothing time. At 48 kHz and 25 ms, n
            // is 1200 and c is about 0.00955.
            const double coefficient = 1.0 - std::pow(10.0, -5000.0 / (config.inputSampleRate * 25.0));
            EXPECT_NEAR(compiled.crossFadeCoefficient, coefficient, 1e-7);
        }
    }
    // A time of 0 would divide by zero in the formula above, so it has its own result: a
    // coefficient of 1 completes the fade in one step.
    EXPECT_EQ(Compile(0.0f, 0.0f).crossFadeCoefficient, 1.0f) << "no smoothing";
    std::uint64_t size = 0;
    const KivGainFeatureConfig feature{64};
    EXPECT_EQ(kivGainGetCompiledParametersSize(&kStereo48k, &feature, &size), 0);
    EXPECT_EQ(size, sizeof(KivGainCompiledParameters));
    // Compiling needs no scratch memory, which is why the tests pass none.
    EXPECT_EQ(kivGainGetCompileScratchSize(&kStereo48k, &feature, &size), 0);
    EXPECT_EQ(size, 0u);
}

TEST(GainModule, EnabledInstanceScalesEveryChannel) {
    Gain gain(Compile(-6.0f, 10.0f));
    ChannelBlock block(kStereo48k, 3);
    const auto input = block.Samples();
    ASSERT_EQ(kivGainProcess(gain.inst(), block.channels()), 0);
    const float g = Compile(-6.0f, 10.0f).linearGain;
    const auto output = block.Samples();
    // Exact equality holds because a new enabled instance has neither a fade nor a glide under
    // way, so each sample is a single multiplication.
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(output[i], input[i] * g) << i;
    // Starts at a wrong value so that the check below proves the call has written it.
    std::uint32_t latency = 7;
    EXPECT_EQ(kivGainGetCurrentLatency(gain.inst(), &latency), 0);
    EXPECT_EQ(latency, 0u);
}

TEST(GainModule, NewGainGlidesOverTheRampLengthWhileEnabled) {
    // Both records use the same ramp length of 64; the instance would refuse the second one
    // otherwise.
    Gain gain(Compile(0.0f, 10.0f, 64));
    const auto target = Compile(-12.0f, 10.0f, 64);
    ASSERT_EQ(kivGainSetCompiledParameters(gain.inst(), &target), 0);
    Ones ones;
    ASSERT_EQ(kivGainProcess(gain.inst(), ones.block.channels()), 0);
    for (std::uint32_t c = 0; c < 2; ++c) {
        const float* y = ones.block.channels()[c];
        // Sample i has taken i + 1 steps. The target is about 0.2512, so a step is about -0.0117:
        // sample 0 is near 0.9883 and sample 31, halfway, near 0.6256. The tolerance covers the
        // rounding of up to 63 additions.
        for (int i = 0; i < 63; ++i) {
            // Linear from 1 towards the target, one single-precision step per sample.
            EXPECT_NEAR(y[i], 1.0 + (target.linearGain - 1.0) * (i + 1) / 64.0, 4e-6) << "sample " << i;
        }
        // The 64th step assigns the target, so from sample 63 on the match has to be exact.
        for (int i = 63; i < 256; ++i) ASSERT_EQ(y[i], target.linearGain) << "sample " << i;
    }
}

TEST(GainModule, NewGainJumpsWhileDisabledAndResetEndsAGlide) {
    // Starts disabled, so its mix is 0 and the new record is taken over without a glide.
    Gain disabled(Compile(0.0f, 10.0f, 64), false);
    const auto target = Compile(-12.0f, 10.0f, 64);
    ASSERT_EQ(kivGainSetCompiledParameters(disabled.inst(), &target), 0);
    // Enabled after the record is set. In the other order the gain would glide as well as the mix.
    ASSERT_EQ(kivGainSetEnabled(disabled.inst(), true), 0);
    Ones ones;
    ASSERT_EQ(kivGainProcess(disabled.inst(), ones.block.channels()), 0);
    // Fading in from dry (1.0) straight towards the new gain: never above 1, ends near the target.
    const float* y = ones.block.channels()[0];
    // The first sample after enabling is still fully dry; the mix moves from there.
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_LT(y[255], 1.0f);

    // The ramp of 1000 samples is longer than a block. Without the reset the first sample would be
    // about 0.99925, one step away from 1, so the exact check below can tell the two cases apart.
    Gain gliding(Compile(0.0f, 10.0f, 1000));
    const auto slowTarget = Compile(-12.0f, 10.0f, 1000);
    ASSERT_EQ(kivGainSetCompiledParameters(gliding.inst(), &slowTarget), 0);
    ASSERT_EQ(kivGainReset(gliding.inst()), 0);
    ones.Refill();
    ASSERT_EQ(kivGainProcess(gliding.inst(), ones.block.channels()), 0);
    EXPECT_EQ(ones.block.channels()[1][0], slowTarget.linearGain);
}

TEST(GainModule, DisablingFadesToTheDrySignalThenPassesItThroughUntouched) {
    Gain gain(Compile(-20.0f, 10.0f));  // 10 ms at 48 kHz: 480 samples to -100 dB
    ASSERT_EQ(kivGainSetEnabled(gain.inst(), false), 0);
    bool enabled = true;
    ASSERT_EQ(kivGainGetEnabled(gain.inst(), &enabled), 0);
    EXPECT_FALSE(enabled);
    Ones ones;
    int blocks = 0;
    float last = 0.0f;
    // The input is refilled for each block while the fade goes on from one block to the next.
    // After the first 256 samples the output is still about 0.002 below dry.
    for (; blocks < 4; ++blocks) {
        ones.Refill();
        ASSERT_EQ(kivGainProcess(gain.inst(), ones.block.channels()), 0);
        last = ones.block.channels()[0][255];
    }
    // After 1024 samples (beyond the fade) the output is within -100 dB of dry.
    EXPECT_NEAR(last, 1.0f, 1e-5f);
    ChannelBlock noise(kStereo48k, 4);
    const auto input = noise.Samples();
    // Once the fade is over the block must come back bit for bit, so noise is compared exactly
    // here instead of within a tolerance.
    ASSERT_EQ(kivGainProcess(gain.inst(), noise.channels()), 0);
    EXPECT_EQ(noise.Samples(), input);

    // Halfway through the fade (240 samples in a fresh instance) the mix is still moving.
    Gain half(Compile(-20.0f, 10.0f));
    ASSERT_EQ(kivGainSetEnabled(half.inst(), false), 0);
    ones.Refill();
    ASSERT_EQ(kivGainProcess(half.inst(), ones.block.channels()), 0);
    // At half the fade time the remaining share is 10 to the power -2.5, about 0.0032. The
    // processed signal is 0.1, so the output is about 0.9 times that share below 1, near 0.9972.
    // The two bounds show that the fade is neither late nor already over.
    const float atHalf = ones.block.channels()[0][240];
    EXPECT_GT(atHalf, 0.99f);
    EXPECT_LT(atHalf, 1.0f - 1e-5f);
}

TEST(GainModule, CompiledRecordChecksInOrder) {
    const auto good = Compile(-6.0f, 10.0f);
    struct Case {
        const char* what;
        void (*change)(KivGainCompiledParameters&);
        KivModuleResult expected;
    };
    // Each row but the last spoils one field of a good record. The last spoils two and expects the
    // rate code, which fixes the order of the checks.
    const Case cases[] = {
        {"rate", [](KivGainCompiledParameters& c) { c.config.outputSampleRate = 44100; }, -1003005},
        {"channels", [](KivGainCompiledParameters& c) { c.config.inputChannelCount = 1; }, -1003006},
        {"frames", [](KivGainCompiledParameters& c) { c.config.outputFrameCount = 128; }, -1003007},
        {"ramp length", [](KivGainCompiledParameters& c) { c.rampLength = 65; }, -1003008},
        {"reserved", [](KivGainCompiledParameters& c) { c.reserved = 1; }, -1003009},
        {"gain NaN", [](KivGainCompiledParameters& c) { c.linearGain = kNaN; }, -1003010},
        {"gain infinite", [](KivGainCompiledParameters& c) { c.linearGain = kInf; }, -1003010},
        {"gain negative", [](KivGainCompiledParameters& c) { c.linearGain = -1.0f; }, -1003010},
        {"coefficient 0", [](KivGainCompiledParameters& c) { c.crossFadeCoefficient = 0.0f; }, -1003011},
        {"coefficient NaN", [](KivGainCompiledParameters& c) { c.crossFadeCoefficient = kNaN; }, -1003011},
        {"coefficient above 1", [](KivGainCompiledParameters& c) { c.crossFadeCoefficient = 1.5f; }, -1003011},
        {"rate before reserved",
         [](KivGainCompiledParameters& c) {
             // This alone would give -1003009.
             c.reserved = 1;
             c.config.inputSampleRate = 96000;
         },
         -1003005},
    };
    const KivGainFeatureConfig feature{64};
    for (const auto& c : cases) {
        auto bad = good;
        c.change(bad);
        // The check on its own and the setter have to agree on the code.
        EXPECT_EQ(kivGainCheckCompiledParametersConfiguration(&kStereo48k, &feature, &bad), c.expected) << c.what;
        // A new instance for each row, so that one row cannot affect the next.
        Gain gain(good);
        EXPECT_EQ(kivGainSetCompiledParameters(gain.inst(), &bad), c.expected) << c.what;
        ChannelBlock block(kStereo48k, 2);
        const auto input = block.Samples();
        ASSERT_EQ(kivGainProcess(gain.inst(), block.channels()), 0);
        // Also shows that no glide was started: sample 10 would already be off the old gain.
        EXPECT_EQ(block.Samples()[10], input[10] * good.linearGain) << c.what << ": old parameters stay";
    }
}

// --- Images ---

template <class Record, class SizeFn, class WriteFn>
std::vector<std::uint8_t> Image(const Record& record, SizeFn size, WriteFn write) {
    std::uint64_t n = 0;
    EXPECT_EQ(size(&record, &n), 0);
    // Filled with 0xEE rather than 0, so that a byte the writer leaves out does not pass for a
    // written zero.
    std::vector<std::uint8_t> image(n, 0xEE);
    EXPECT_EQ(write(image.data(), &record), 0);
    return image;
}

// Copies the bytes because a word inside the image need not be aligned for a direct read.
std::uint32_t Word(const std::vector<std::uint8_t>& image, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, image.data() + at, 4);
    return v;
}

// Lets floats be compared with image words by their exact bits.
std::uint32_t FloatBits(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

// Rewrites both CRCs after a deliberate change, so that only the change is seen.
void Reseal(std::vector<std::uint8_t>& image) {
    // The header is bytes 0 to 31 with its CRC at 32. The payload runs from 36 up to the last four
    // bytes, which hold its CRC, so 40 bytes are not payload: an image of 48 has 8. The sizes come
    // from the vector, so it must have its final length before this call.
    const std::uint32_t header = crc32(0, image.data(), 32);
    std::memcpy(image.data() + 32, &header, 4);
    const std::uint32_t payload = crc32(0, image.data() + 36, image.size() - 40);
    std::memcpy(image.data() + image.size() - 4, &payload, 4);
}

TEST(GainModuleImages, CompiledImageHoldsTheRecordInPayloadOrder) {
    // Rate, frame count and channel count all differ from each other, so a swapped word in the
    // payload shows up.
    const KivModuleConfig config{96000, 128, 1, 96000, 128, 1};
    const auto compiled = Compile(-6.0f, 25.0f, 100, config);
    const auto image = Image(compiled, kivGainGetCompiledParametersImageSize, kivGainWriteCompiledParametersImage);
    // 36 bytes of header with its CRC, ten payload words and the 4-byte payload CRC.
    ASSERT_EQ(image.size(), 80u);
    EXPECT_EQ(std::memcmp(image.data() + 8, "COMP", 4), 0);
    EXPECT_EQ(Word(image, 4), 80u);
    EXPECT_EQ(Word(image, 28), 1u);
    // The payload does not follow the record's own order: each half of the configuration is stored
    // as frames, channels, rate, and a zero word comes before the ramp length.
    const std::uint32_t expected[] = {128, 1, 96000, 128, 1, 96000, 0, 100,
                                      FloatBits(compiled.linearGain), FloatBits(compiled.crossFadeCoefficient)};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(Word(image, 36 + 4 * i), expected[i]) << "payload word " << i;
    EXPECT_EQ(Word(image, 32), crc32(0, image.data(), 32));
    EXPECT_EQ(Word(image, 76), crc32(0, image.data() + 36, 40));

    std::uint64_t size = 0;
    ASSERT_EQ(kivGainGetCompiledParametersSizeFromImage(image.data(), image.size(), &size), 0);
    ASSERT_EQ(size, sizeof(KivGainCompiledParameters));
    KivGainCompiledParameters read{};
    ASSERT_EQ(kivGainReadCompiledParametersImage(image.data(), image.size(), &read, size), 0);
    // Compares whole records, so every field has to survive the trip through the image.
    EXPECT_EQ(std::memcmp(&read, &compiled, sizeof(read)), 0);
    // The same size has to come from the bare payload, without the header and the trailing CRC.
    ASSERT_EQ(kivGainGetCompiledParametersSizeFromPayload(image.data() + 36, image.size() - 40, &size), 0);
    EXPECT_EQ(size, sizeof(KivGainCompiledParameters));
}

TEST(GainModuleImages, FeatureAndParameterImagesRoundTrip) {
    // Not the default used by the helper, so the value read back must come from the image.
    const KivGainFeatureConfig feature{321};
    const auto featureImage =
        Image(feature, kivGainGetFeatureConfigurationImageSize, kivGainWriteFeatureConfigurationImage);
    // One payload word: 36 + 4 + 4.
    ASSERT_EQ(featureImage.size(), 44u);
    EXPECT_EQ(std::memcmp(featureImage.data() + 8, "FEAT", 4), 0);
    EXPECT_EQ(Word(featureImage, 36), 321u);
    std::uint64_t size = 0;
    ASSERT_EQ(kivGainGetFeatureConfigurationSizeFromImage(featureImage.data(), featureImage.size(), &size), 0);
    EXPECT_EQ(size, sizeof(KivGainFeatureConfig));
    KivGainFeatureConfig readFeature{};
    ASSERT_EQ(kivGainReadFeatureConfigurationImage(featureImage.data(), featureImage.size(), &readFeature), 0);
    EXPECT_EQ(readFeature.rampLength, 321u);

    const KivGainParameters params{-3.5f, 42.0f};
    const auto paramsImage = Image(params, kivGainGetParametersImageSize, kivGainWriteParametersImage);
    // Two payload words, gain before smoothing: 36 + 8 + 4.
    ASSERT_EQ(paramsImage.size(), 48u);
    EXPECT_EQ(std::memcmp(paramsImage.data() + 8, "UNCO", 4), 0);
    EXPECT_EQ(Word(paramsImage, 36), FloatBits(-3.5f));
    EXPECT_EQ(Word(paramsImage, 40), FloatBits(42.0f));
    ASSERT_EQ(kivGainGetParametersSizeFromImage(paramsImage.data(), paramsImage.size(), &size), 0);
    KivGainParameters readParams{};
    ASSERT_EQ(kivGainReadParametersImage(paramsImage.data(), paramsImage.size(), &readParams, size), 0);
    EXPECT_EQ(readParams.gainDb, -3.5f);
    EXPECT_EQ(readParams.crossFadeSmoothing, 42.0f);
}

TEST(GainModuleImages, DamagedImagesAreRefusedWithTheirCodes) {
    const KivGainParameters params{-3.5f, 42.0f};
    const auto good = Image(params, kivGainGetParametersImageSize, kivGainWriteParametersImage);
    struct Case {
        const char* what;
        void (*damage)(std::vector<std::uint8_t>&);
        KivModuleResult expected;
    };
    // The first three rows leave the CRCs stale and expect the CRC code. The others reseal the
    // image, so that the CRCs match and the field that was changed is what gets refused.
    const Case cases[] = {
        {"payload byte", [](std::vector<std::uint8_t>& i) { i[37] ^= 1; }, -1005005},
        {"trailer byte", [](std::vector<std::uint8_t>& i) { i[46] ^= 1; }, -1005005},
        {"header CRC", [](std::vector<std::uint8_t>& i) { i[33] ^= 1; }, -1005005},
        {"tag of a feature image",
         [](std::vector<std::uint8_t>& i) {
             std::memcpy(i.data() + 8, "FEAT", 4);
             Reseal(i);
         },
         -1005001},
        {"uuid of another effect",
         [](std::vector<std::uint8_t>& i) {
             i[12] ^= 0x40;
             Reseal(i);
         },
         -1005002},
        {"image version 2",
         [](std::vector<std::uint8_t>& i) {
             i[28] = 2;
             Reseal(i);
         },
         -1005003},
        {"container version 4",
         [](std::vector<std::uint8_t>& i) {
             i[0] = 4;
             Reseal(i);
         },
         -1005004},
        {"total size beyond the record",
         [](std::vector<std::uint8_t>& i) {
             // The header now claims 200 bytes while the buffer holds 48.
             i[4] = 200;
             Reseal(i);
         },
         -1005006},
        {"total size below the record",
         [](std::vector<std::uint8_t>& i) {
             i[4] = 44;
             // Cut to 44 before resealing, so that the payload CRC lands where a 44-byte image has
             // it. The image is then consistent but has a single payload word, too few for the two
             // floats of a parameter record.
             i.resize(44);
             Reseal(i);
             // Back to the original buffer length, so the total size in the header is what differs
             // and not the length passed in.
             i.resize(48, 0);
         },
         -1005006},
    };
    for (const auto& c : cases) {
        auto image = good;
        c.damage(image);
        std::uint64_t size = 0;
        EXPECT_EQ(kivGainGetParametersSizeFromImage(image.data(), image.size(), &size), c.expected) << c.what;
        // Known values, so that a partial write by a refused read would be seen.
        KivGainParameters read{1.0f, 2.0f};
        EXPECT_EQ(kivGainReadParametersImage(image.data(), image.size(), &read, sizeof(read)), c.expected) << c.what;
        EXPECT_EQ(read.gainDb, 1.0f) << c.what << ": nothing written";
    }

    // A record size one byte short of what the image needs.
    KivGainParameters read{1.0f, 2.0f};
    // The image is intact here; the refusal comes from the record size alone, 7 bytes instead of
    // 8.
    EXPECT_EQ(kivGainReadParametersImage(good.data(), good.size(), &read, sizeof(read) - 1), -1005006);
    EXPECT_EQ(read.gainDb, 1.0f);

    // A COMP image of another effect, and one of another image version.
    auto compiled = Image(Compile(0.0f, 10.0f), kivGainGetCompiledParametersImageSize,
                          kivGainWriteCompiledParametersImage);
    KivGainCompiledParameters record{};
    auto otherEffect = compiled;
    // Another byte of the same uuid field as in the table above, which flipped byte 12, this time
    // on a compiled image.
    otherEffect[20] ^= 1;
    Reseal(otherEffect);
    EXPECT_EQ(kivGainReadCompiledParametersImage(otherEffect.data(), otherEffect.size(), &record, sizeof(record)), -1005002);
    auto damagedCrc = compiled;
    // A payload byte, left without resealing, so the payload CRC no longer matches.
    damagedCrc[50] ^= 1;
    EXPECT_EQ(kivGainReadCompiledParametersImage(damagedCrc.data(), damagedCrc.size(), &record, sizeof(record)), -1005005);
}

TEST(GainModuleImages, WritersCheckTheirRecordFirst) {
    // As large as a compiled image, the largest of the three kinds, so one buffer serves every
    // writer.
    std::vector<std::uint8_t> buffer(80, 0xEE);
    const KivGainParameters badParams{kNaN, 10.0f};
    EXPECT_EQ(kivGainWriteParametersImage(buffer.data(), &badParams), -1004000);
    const KivGainFeatureConfig badFeature{0};
    EXPECT_EQ(kivGainWriteFeatureConfigurationImage(buffer.data(), &badFeature), -1004000);
    auto badCompiled = Compile(0.0f, 10.0f);
    // The writer has no configuration to compare with; this value is refused by the check of the
    // record's own fields.
    badCompiled.reserved = 3;
    EXPECT_EQ(kivGainWriteCompiledParametersImage(buffer.data(), &badCompiled), -1003009);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(80, 0xEE)) << "nothing written for a refused record";
    // The record is bad too, so the code shows that null pointers are checked before the values.
    EXPECT_EQ(kivGainWriteParametersImage(nullptr, &badParams), -1003000);
    EXPECT_EQ(kivGainWriteCompiledParametersImage(buffer.data(), nullptr), -1003000);
    std::uint64_t size;
    EXPECT_EQ(kivGainGetCompiledParametersSizeFromImage(nullptr, 0, &size), -1003000);
}

}  // namespace
