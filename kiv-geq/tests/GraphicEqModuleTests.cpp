// The graphic equalizer module: conformance, checks, images, the response
// of the cascade against an independent numpy/scipy design, ramps, and the
// same bits as each channel's gain and cascade run one after another.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>

#include "GeqTestSupport.h"
#include "GraphicEqDesign.h"
#include "kiv/dsp/RampedBiquadCascade.h"
#include "kiv/geq/generic-sdk/GraphicEqualizerEffect.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/testing/ImageReaderFuzzing.h"
#include "kiv/testing/ModuleConformance.h"
#include "kiv/testing/Signals.h"

namespace {

using GeqOracle::Case;
using GeqTest::Compile;
using GeqTest::Config;
using GeqTest::Feature;
using GeqTest::Instance;
using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Tests the equalizer through its C interface, from refused records and image bytes to the sound
// it makes. GeqTestSupport builds the records and instances, and most tests then compare the
// output with a reference: the numpy design, a closed formula, an untouched twin instance, or
// ChannelByChannel, which runs the module's own section design one channel at a time. The oracle
// judges the design within a tolerance, while ChannelByChannel judges the processing bit for bit.
// Cases mostly use ten bands from 31.25 to 16000 Hz, whose centres are one octave apart.
const std::vector<float> kAllPlusSix(10, 6.0f);
// Five gains of 6 and five of -6 have a median of 0, the mean of the middle two, so the broadband
// gain stays at 0 dB and the sections do all the work.
const std::vector<float> kAlternating{6, -6, 6, -6, 6, -6, 6, -6, 6, -6};
// Band 4 is centred on 500 Hz when ten bands run from 31.25 to 16000 Hz; the glide test puts its
// tone there.
const std::vector<float> kOneBandPlusTwelve{0, 0, 0, 0, 12, 0, 0, 0, 0, 0};

ModuleUnderTest GraphicEqualizerUnderTest()
{
    // Static because the lambdas below keep a pointer to the feature and are called after this
    // function has returned.
    static const Case k{48000, 31.25f, 16000.0f, kAlternating};
    static const KivGraphicEqualizerFeatureConfig feature = Feature(k);
    const auto* f = &feature;
    auto compiled = [](const void* p) { return static_cast<const KivGraphicEqualizerCompiledParameters*>(p); };
    ModuleUnderTest m;
    m.name = "GraphicEqualizer";
    m.config = Config(48000);
    m.otherRateConfig = Config(44100);
    // The code a compiled record gets when its rate differs from the instance's, as in the "rate"
    // case of the compiled record test.
    m.rateMismatch = -1003017;
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        auto c = Compile(k, config);
        // A plain byte copy also copies the gains pointer, which still leads into c's storage, and
        // c is freed when this lambda returns.
        out.assign(reinterpret_cast<const std::uint8_t*>(c.get()), reinterpret_cast<const std::uint8_t*>(c.get()) + c.bytes());
        // The copy's gains pointer must point into the copy.
        reinterpret_cast<KivGraphicEqualizerCompiledParameters*>(out.data())->bandGains =
            reinterpret_cast<float*>(out.data() + sizeof(KivGraphicEqualizerCompiledParameters));
        return KivModuleResult{0};
    };
    m.getInstanceSize = [f](const KivModuleConfig* config, std::uint64_t* size) {
        return kivGraphicEqualizerGetInstanceSize(config, f, size);
    };
    m.init = [f, compiled](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivGraphicEqualizerInit(inst, config, f, compiled(c), enabled);
    };
    // These calls take no feature configuration and so need no wrapper.
    m.process = kivGraphicEqualizerProcess;
    m.reset = kivGraphicEqualizerReset;
    m.release = kivGraphicEqualizerRelease;
    m.getEnabled = kivGraphicEqualizerGetEnabled;
    m.getCurrentLatency = kivGraphicEqualizerGetCurrentLatency;
    m.setCompiledParameters = [compiled](KivModuleInst* inst, const void* c) {
        return kivGraphicEqualizerSetCompiledParameters(inst, compiled(c));
    };
    m.memoryBlocks = 48;
    // Rounding in the low sections stays near this, whatever the history.
    m.settledTolerance = 3e-3f;
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    m.channelCounts = {1, 2, 3, 4, 5, 6, 7, 8};
    return m;
}

INSTANTIATE_TEST_SUITE_P(GraphicEqualizer, ModuleConformance, ::testing::Values(GraphicEqualizerUnderTest()),
                         Kiv::Testing::ModuleName);

TEST(GraphicEqualizer, ChecksRefuseEachFieldWithItsCode)
{
    struct ConfigCase {
        KivModuleConfig config;
        KivModuleResult expected;
    };
    // Each refused row breaks one thing. An unsupported rate and a pair of different rates share a
    // code, whereas a zero channel count has one code for the input side and another for the
    // output side.
    const ConfigCase configs[] = {
        {Config(48000), 0},
        {Config(192000, 1, 8), 0},
        {Config(32000), -1003001},
        {{48000, 256, 2, 44100, 256, 2}, -1003001},
        {{48000, 256, 2, 48000, 128, 2}, -1003002},
        {{48000, 256, 0, 48000, 256, 2}, -1003003},
        {{48000, 256, 2, 48000, 256, 0}, -1003004},
    };
    for (const auto& c : configs) EXPECT_EQ(kivGraphicEqualizerCheckConfiguration(&c.config), c.expected);

    struct FeatureCase {
        KivGraphicEqualizerFeatureConfig feature;
        KivModuleResult expected;
    };
    // The accepted rows touch the limits: 1 and 50 bands, 20 and 20000 Hz. A minimum above the
    // maximum is reported with the minimum's code. Equal centres pass this check even with 50
    // bands; it is Init that refuses them, as a later test shows.
    const FeatureCase features[] = {
        {{10, 31.25f, 16000.0f}, 0}, {{1, 20.0f, 20000.0f}, 0},   {{50, 1000.0f, 1000.0f}, 0},
        {{0, 31.25f, 16000.0f}, -1003023}, {{51, 31.25f, 16000.0f}, -1003023},
        {{10, 19.9f, 16000.0f}, -1003024}, {{10, 2000.0f, 1000.0f}, -1003024},
        {{10, NAN, 16000.0f}, -1003024},   {{10, 20.0f, 20000.5f}, -1003025},
        {{10, 20.0f, NAN}, -1003025},
    };
    for (const auto& c : features) {
        EXPECT_EQ(kivGraphicEqualizerCheckFeatureConfiguration(&c.feature), c.expected) << c.feature.numCentreFrequencies;
    }

    const Case k{48000, 31.25f, 16000.0f, kAllPlusSix};
    const auto feature = Feature(k);
    struct ParameterCase {
        const char* name;
        void (*damage)(KivGraphicEqualizerParameters&);
        KivModuleResult expected;
    };
    // The three feature rows hold values that are valid in themselves, such as 9 bands or 31 Hz,
    // and are refused only because they differ from the feature passed beside the record. The rows
    // after them break a value's own limits.
    const ParameterCase params[] = {
        {"valid", [](KivGraphicEqualizerParameters&) {}, 0},
        {"feature count", [](KivGraphicEqualizerParameters& p) { p.feature.numCentreFrequencies = 9; }, -1003023},
        {"feature minimum", [](KivGraphicEqualizerParameters& p) { p.feature.minCentreFrequency = 31.0f; }, -1003024},
        {"feature maximum", [](KivGraphicEqualizerParameters& p) { p.feature.maxCentreFrequency = 16001.0f; }, -1003025},
        {"input gain", [](KivGraphicEqualizerParameters& p) { p.inputGain = 0.5f; }, -1004000},
        {"cross-fade", [](KivGraphicEqualizerParameters& p) { p.crossFadeSmoothing = 100.5f; }, -1004001},
        {"gain pointer", [](KivGraphicEqualizerParameters& p) { p.bandGains = nullptr; }, -1004002},
        {"band gain 15.5", [](KivGraphicEqualizerParameters& p) { p.bandGains[9] = 15.5f; }, -1004003},
        {"band gain NaN", [](KivGraphicEqualizerParameters& p) { p.bandGains[0] = NAN; }, -1004003},
    };
    for (const auto& c : params) {
        // A fresh record for each row, so that one row's damage does not reach the next.
        auto p = GeqTest::MakeParameters(k);
        c.damage(*p.get());
        EXPECT_EQ(kivGraphicEqualizerCheckParameters(&feature, p.get()), c.expected) << c.name;
        std::uint64_t size = 0;
        const bool imageable = kivGraphicEqualizerGetParametersImageSize(p.get(), &size) == 0;
        // The codes are negative, so this picks -1004000 and below, the value errors. The image
        // call gets no feature to compare with, which is why rows with a feature mismatch are left
        // without an expectation.
        if (c.expected <= -1004000) {
            EXPECT_FALSE(imageable) << c.name << ": no image is written";
        } else if (c.expected == 0) {
            EXPECT_TRUE(imageable);
        }
    }
}

TEST(GraphicEqualizer, CompiledRecordsOfOtherFeaturesOrOutOfRangeValuesAreRefused)
{
    const Case k{48000, 31.25f, 16000.0f, kOneBandPlusTwelve};
    const auto config = Config();
    const auto feature = Feature(k);
    struct CompiledCase {
        const char* name;
        void (*damage)(KivGraphicEqualizerCompiledParameters&);
        KivModuleResult expected;
    };
    // Each row damages one field of a valid record. The count, minimum and maximum rows again fail
    // by differing from the expected feature. A linear input gain of 1.5 is about +3.5 dB, and a
    // positive input gain is refused in the parameters as well.
    const CompiledCase cases[] = {
        {"rate", [](KivGraphicEqualizerCompiledParameters& c) { c.config.inputSampleRate = 96000; }, -1003017},
        {"reserved", [](KivGraphicEqualizerCompiledParameters& c) { c.reserved = 1; }, -1003020},
        {"cross-fade NaN", [](KivGraphicEqualizerCompiledParameters& c) { c.crossFadeCoefficient = NAN; }, -1003021},
        {"band gain 40", [](KivGraphicEqualizerCompiledParameters& c) { c.bandGains[3] = 40.0f; }, -1003021},
        {"input gain", [](KivGraphicEqualizerCompiledParameters& c) { c.inputGainLinear = 1.5f; }, -1003022},
        {"count", [](KivGraphicEqualizerCompiledParameters& c) { c.feature.numCentreFrequencies = 11; }, -1003023},
        {"minimum", [](KivGraphicEqualizerCompiledParameters& c) { c.feature.minCentreFrequency = 32.0f; }, -1003024},
        {"maximum", [](KivGraphicEqualizerCompiledParameters& c) { c.feature.maxCentreFrequency = 8000.0f; }, -1003025},
    };
    // Both start alike, but only running is offered the damaged records; twin shows what the
    // output should still be at the end.
    Instance running(k, config);
    Instance twin(k, config);
    ASSERT_EQ(running.initResult, 0);
    for (const auto& c : cases) {
        // Compiled from other gains than the instances run with, so a record that was refused but
        // partly applied would be heard in the final comparison.
        auto compiled = Compile(Case{48000, 31.25f, 16000.0f, kAllPlusSix}, config);
        c.damage(*compiled.get());
        EXPECT_EQ(kivGraphicEqualizerCheckCompiledParametersConfiguration(&config, &feature, compiled.get()), c.expected)
            << c.name;
        EXPECT_EQ(kivGraphicEqualizerSetCompiledParameters(running.inst(), compiled.get()), c.expected) << c.name;
        Instance fresh(k, config);
        // The constructor has already initialised this memory. Releasing and zeroing it lets Init
        // run again from a clean start, so that the result comes from its check of the record.
        kivGraphicEqualizerRelease(fresh.inst());
        fresh.memory->Zero();
        EXPECT_EQ(kivGraphicEqualizerInit(fresh.inst(), &config, &feature, compiled.get(), true), c.expected) << c.name;
    }
    // The refused records changed nothing.
    const auto noise = Kiv::Testing::Noise(2048, 3);
    // Compares exact floats with no tolerance: a refused record may not even start a ramp.
    EXPECT_EQ(GeqTest::Run(running, noise), GeqTest::Run(twin, noise));
}

TEST(GraphicEqualizer, EqualCentresCannotBeDesignedAndOneBandCan)
{
    const auto config = Config();
    // In the oracle's formulas a peak's bandwidth comes from the distance to its neighbours. With
    // all centres at 1000 Hz it is 0, the section is flat at any gain, and its matrix column is
    // zero, so the system has no solution.
    Instance equal(Case{48000, 1000.0f, 1000.0f, {3.0f, 3.0f, 3.0f}}, config);
    EXPECT_EQ(equal.initResult, -1003023);
    bool enabled;
    // After a failed Init the memory does not count as an instance, and other calls on it are
    // refused.
    EXPECT_EQ(kivGraphicEqualizerGetEnabled(equal.inst(), &enabled), -1002000);
    // One band has no such trouble: its centre is the maximum, 1000 Hz, and the design rules place
    // its neighbours at 500 and 2000 Hz.
    Instance single(Case{48000, 20.0f, 1000.0f, {6.0f}}, config);
    EXPECT_EQ(single.initResult, 0);
}

TEST(GraphicEqualizer, ImagesRoundTripAndHaveTheirSizes)
{
    // The two shelves differ and the input gain is not 0, so swapped flags or a dropped field show
    // up after the round trip.
    const Case k{48000, 31.25f, 16000.0f, kAlternating, false, true, -3.0f};
    const auto config = Config(44100, 512, 2);
    const auto feature = Feature(k);

    std::uint64_t size = 0;
    ASSERT_EQ(kivGraphicEqualizerGetFeatureConfigurationImageSize(&feature, &size), 0);
    EXPECT_EQ(size, 52u);
    std::vector<std::uint8_t> featureImage(size);
    ASSERT_EQ(kivGraphicEqualizerWriteFeatureConfigurationImage(featureImage.data(), &feature), 0);
    KivGraphicEqualizerFeatureConfig featureBack{};
    ASSERT_EQ(kivGraphicEqualizerReadFeatureConfigurationImage(featureImage.data(), size, &featureBack), 0);
    EXPECT_EQ(std::memcmp(&featureBack, &feature, sizeof(feature)), 0);

    auto params = GeqTest::MakeParameters(k, 25.0f);
    ASSERT_EQ(kivGraphicEqualizerGetParametersImageSize(params.get(), &size), 0);
    // 36 bytes of header, 20 before the gains, 40 of gains, 8 of flag words and 4 at the end.
    EXPECT_EQ(size, 108u);
    std::vector<std::uint8_t> unco(size);
    ASSERT_EQ(kivGraphicEqualizerWriteParametersImage(unco.data(), params.get()), 0);
    ASSERT_EQ(kivGraphicEqualizerGetParametersSizeFromImage(unco.data(), unco.size(), &size), 0);
    // From here on size is the record's size in memory, no longer the image's: the same variable
    // serves both.
    EXPECT_EQ(size, 80u);
    GeqTest::Parameters back(size);
    ASSERT_EQ(kivGraphicEqualizerReadParametersImage(unco.data(), unco.size(), back.get(), size), 0);
    EXPECT_EQ(kivGraphicEqualizerCheckParameters(&feature, back.get()), 0);
    EXPECT_EQ(back.get()->inputGain, -3.0f);
    EXPECT_EQ(back.get()->crossFadeSmoothing, 25.0f);
    EXPECT_EQ(back.get()->enableHSF, 1);
    EXPECT_EQ(back.get()->enableLSF, 0);
    EXPECT_EQ(std::vector<float>(back.get()->bandGains, back.get()->bandGains + 10), kAlternating);
    // The size has to match exactly, so even a larger one is refused. This must happen before
    // anything is written, as the block really has only 80 bytes.
    EXPECT_EQ(kivGraphicEqualizerReadParametersImage(unco.data(), unco.size(), back.get(), size + 4), -1005006);

    // Image version 2 is refused.
    std::vector<std::uint8_t> old = unco;
    old[28] = 2;
    // The header's own checksum covers its first 32 bytes and is stored right behind them. It has
    // to be computed again after the edit, or the image would be refused for its checksum and the
    // version would go untested.
    const std::uint32_t crc = kivCrc32(old.data(), 32);
    std::memcpy(&old[32], &crc, 4);
    EXPECT_EQ(kivGraphicEqualizerGetParametersSizeFromImage(old.data(), old.size(), &size), -1005003);

    auto compiled = Compile(k, config, 25.0f);
    // -3 dB is about 0.708 as a linear factor.
    EXPECT_EQ(compiled.get()->inputGainLinear, std::pow(10.0f, -3.0f / 20.0f));
    EXPECT_EQ(compiled.get()->enableLSF, 0u);
    ASSERT_EQ(kivGraphicEqualizerGetCompiledParametersImageSize(compiled.get(), &size), 0);
    EXPECT_EQ(size, 136u);
    std::vector<std::uint8_t> comp(size);
    ASSERT_EQ(kivGraphicEqualizerWriteCompiledParametersImage(comp.data(), compiled.get()), 0);
    ASSERT_EQ(kivGraphicEqualizerGetCompiledParametersSizeFromImage(comp.data(), comp.size(), &size), 0);
    EXPECT_EQ(size, 104u);
    GeqTest::Compiled compiledBack(size);
    ASSERT_EQ(kivGraphicEqualizerReadCompiledParametersImage(comp.data(), comp.size(), compiledBack.get(), size), 0);
    // Stops short of the gains pointer, which differs between the two blocks by nature. The 40
    // bytes of gains it leads to, and then the flags, are compared on their own.
    EXPECT_EQ(std::memcmp(compiledBack.get(), compiled.get(), offsetof(KivGraphicEqualizerCompiledParameters, bandGains)), 0);
    EXPECT_EQ(std::memcmp(compiledBack.get()->bandGains, compiled.get()->bandGains, 40), 0);
    EXPECT_EQ(compiledBack.get()->enableHSF, 1u);
    EXPECT_EQ(compiledBack.get()->enableLSF, 0u);
    // Nothing past the payload is read: one byte short is the wrong size.
    EXPECT_EQ(kivGraphicEqualizerGetCompiledParametersSizeFromImage(comp.data(), comp.size() - 1, &size), -1005006);
}

// Only the word 1 turns a shelf on: any other flag word reads as off, and the
// image written again from that record (flags 0) reads back to the same record,
// gains pointer included, as the image fuzzer requires of every reader.
TEST(GraphicEqualizer, FlagWordsOtherThanOneReadAsOffAndTheRewrittenImageReadsBackTheSame)
{
    using Effect = Kiv::GenericSdk::KivGraphicEqualizerEffect;
    using Kiv::Testing::ImageBytes::Seal;
    using Kiv::Testing::ImageBytes::SetWord;
    const Case k{48000, 31.25f, 16000.0f, kAlternating, true, true, -3.0f};
    auto params = GeqTest::MakeParameters(k);
    std::uint64_t size = 0;
    ASSERT_EQ(kivGraphicEqualizerGetParametersImageSize(params.get(), &size), 0);
    std::vector<std::uint8_t> unco(size);
    ASSERT_EQ(kivGraphicEqualizerWriteParametersImage(unco.data(), params.get()), 0);
    // The flag words follow the gains: 36 bytes of header, 20 of payload before the gains and 40
    // for ten gains put the high shelf's word at 96 and the low shelf's at 100.
    const std::size_t highAt = 36 + 20 + 4 * kAlternating.size();
    const auto featureOf = [](const KivGraphicEqualizerParameters* r) { return r->feature; };
    // Checked against the record's own configuration and feature, so a mismatch with an outside
    // one cannot be the cause of a failure.
    const auto checkCompiled = [](const KivGraphicEqualizerCompiledParameters* r) {
        return kivGraphicEqualizerCheckCompiledParametersConfiguration(&r->config, &r->feature, r);
    };

    struct FlagCase {
        std::uint32_t highWord, lowWord;
        std::uint8_t high, low;
    };
    // 2, 0x100 and 0xFFFFFFFF would turn a shelf on in a reader that takes any nonzero word as
    // true. The mixed rows also show that the two words are read independently.
    const FlagCase cases[] = {{1, 1, 1, 1}, {0, 1, 0, 1}, {2, 1, 0, 1}, {0x100, 0x100, 0, 0}, {1, 0xFFFFFFFFu, 1, 0}};
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.highWord << " " << c.lowWord);
        std::vector<std::uint8_t> image = unco;
        SetWord(image, highAt, c.highWord);
        SetWord(image, highAt + 4, c.lowWord);
        Seal(image, 0);
        ASSERT_EQ(kivGraphicEqualizerGetParametersSizeFromImage(image.data(), image.size(), &size), 0);
        GeqTest::Parameters back(size);
        ASSERT_EQ(kivGraphicEqualizerReadParametersImage(image.data(), image.size(), back.get(), size), 0);
        EXPECT_EQ(back.get()->enableHSF, c.high);
        EXPECT_EQ(back.get()->enableLSF, c.low);

        // The fuzzers' input: the family byte (1, parameters), then the image.
        std::vector<std::uint8_t> input{1};
        input.insert(input.end(), image.begin(), image.end());
        EXPECT_TRUE(Kiv::Testing::EffectImageHolds<Effect>(input.data(), input.size(), featureOf, checkCompiled));

        // A reader that lets a flag word other than 1 move a band gain reads the
        // re-written image to another record, and the harness says so.
        const auto shifting = [](const std::uint8_t* i, std::uint64_t n, KivGraphicEqualizerParameters* r,
                                 std::uint64_t s) {
            const KivModuleResult result = kivGraphicEqualizerReadParametersImage(i, n, r, s);
            // With the high shelf off, each read adds 1 dB. Band 0 goes from 6 to 7, is written as
            // 7, and comes back as 8, so the two records differ. Both values are allowed gains,
            // which leaves the comparison as the thing that fails. With the high shelf on nothing
            // is added, hence the expected result below.
            if (result == 0) r->bandGains[0] += r->enableHSF == 1 ? 0.0f : 1.0f;
            return result;
        };
        const auto check = [](const KivGraphicEqualizerParameters* r) {
            return kivGraphicEqualizerCheckParameters(&r->feature, r);
        };
        EXPECT_EQ(Kiv::Testing::ReaderFamilyHolds<KivGraphicEqualizerParameters>(
                      image.data(), image.size(), kivGraphicEqualizerGetParametersSizeFromImage, shifting, check,
                      kivGraphicEqualizerGetParametersImageSize, kivGraphicEqualizerWriteParametersImage),
                  c.high == 1);
    }
}

// |H| in dB of the impulse response h at f.
double ResponseDb(const std::vector<float>& h, double f, double rate)
{
    // Sums the Fourier series directly at f, so f need not fall on an FFT bin. The impulse
    // response has to have died away by the end of h, since whatever is cut off is missing from
    // the sum.
    std::complex<double> sum = 0.0;
    const double w = 2.0 * M_PI * f / rate;
    for (std::size_t n = 0; n < h.size(); ++n) sum += double(h[n]) * std::polar(1.0, -w * double(n));
    return 20.0 * std::log10(std::abs(sum));
}

TEST(GraphicEqualizer, ImpulseResponseMatchesTheIndependentDesignAndMeetsTheBandGains)
{
    struct ResponseCase {
        const char* name;
        Case k;
        double centreTolerance;  // dB from the band gain, at each centre
    };
    // Cases whose wanted gains are all equal, shelves included, leave the sections flat and get
    // 0.1 dB. The others get 1 dB because the solver treats a section's dB response as
    // proportional to its gain, measured at 12 dB, which holds only roughly at other gains.
    const ResponseCase cases[] = {
        {"all +6", {48000, 31.25f, 16000.0f, kAllPlusSix}, 0.1},
        {"alternating", {48000, 31.25f, 16000.0f, kAlternating}, 1.0},
        {"one band +12", {48000, 31.25f, 16000.0f, kOneBandPlusTwelve}, 1.0},
        {"lowest band, low shelf off", {48000, 31.25f, 16000.0f, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, true}, 1.0},
        {"44.1 kHz, input gain -6", {44100, 31.25f, 16000.0f, kAlternating, true, true, -6.0f}, 1.0},
        {"one band", {48000, 20.0f, 1000.0f, {6.0f}}, 0.1},
        {"20 bands at 96 kHz", {96000, 100.0f, 20000.0f, {-12, -8, -4, 0, 4, 8, 12, -12, -8, -4,
                                                             0, 4, 8, 12, -12, -8, -4, 0, 4, 8}}, 1.0},
    };
    std::vector<Case> oracleCases;
    std::vector<std::vector<double>> frequencies;
    std::vector<std::vector<double>> measured;
    for (const auto& c : cases) {
        const Case& k = c.k;
        Instance instance(k, Config(k.rate, 256, 1));
        ASSERT_EQ(instance.initResult, 0) << c.name;
        // 32768 samples, or 0.68 s at 48 kHz, give the narrow low sections time to ring out. It is
        // a whole number of 256-frame blocks, so nothing is padded.
        std::vector<float> impulse(1 << 15, 0.0f);
        impulse[0] = 1.0f;
        const auto h = GeqTest::Run(instance, impulse);
        // The centres go in first so that entry b of every row belongs to band b; the band checks
        // at the end of the test index by that.
        std::vector<double> f = GeqOracle::Centres(k);
        // From 30 Hz: below, single-precision coefficients of sections this
        // close to 0 Hz drift from the double-precision design by more.
        for (double x = 30.0; x < k.rate / 2.0; x *= 1.25) f.push_back(x);
        std::vector<double> m;
        for (double x : f) m.push_back(ResponseDb(h, x, k.rate));
        oracleCases.push_back(k);
        frequencies.push_back(f);
        measured.push_back(m);
    }
    // One call for all cases, so Python and scipy are started just once.
    const auto oracle = GeqOracle::ResponsesDb(oracleCases, frequencies);
    for (std::size_t c = 0; c < oracleCases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        // Has to stop the test, because the loops below index the oracle's row by the frequency
        // list.
        ASSERT_EQ(oracle[c].size(), frequencies[c].size());
        const Case& k = oracleCases[c];
        for (std::size_t i = 0; i < frequencies[c].size(); ++i) {
            EXPECT_NEAR(measured[c][i], oracle[c][i], 0.05) << frequencies[c][i] << " Hz";
        }
        for (std::size_t b = 0; b < k.gains.size(); ++b) {
            // Checks the oracle itself against the requested gains, so that agreement between
            // oracle and module also means the right result. With an input gain of -6 dB, the
            // alternating bands should reach 0 and -12 dB.
            EXPECT_NEAR(oracle[c][b], k.gains[b] + k.inputGainDb, cases[c].centreTolerance)
                << "band " << b << " at " << frequencies[c][b] << " Hz";
            // Allows the design's own miss plus the 0.05 dB by which module and oracle may differ.
            EXPECT_NEAR(measured[c][b], k.gains[b] + k.inputGainDb, cases[c].centreTolerance + 0.05)
                << "band " << b << " at " << frequencies[c][b] << " Hz";
        }
    }
}

TEST(GraphicEqualizer, EqualBandGainsAreOneBroadbandGain)
{
    // With both shelves on, every section stays at 0 dB: the output is the
    // input times 10^(g/20) times the input gain.
    Instance instance(Case{48000, 31.25f, 16000.0f, std::vector<float>(10, 6.0f), true, true, -3.0f}, Config());
    ASSERT_EQ(instance.initResult, 0);
    const auto x = Kiv::Testing::Noise(1024, 11);
    const auto y = GeqTest::Run(instance, x);
    // The bands' 6 dB and the input's -3 dB add up to 3 dB, a factor of about 1.413.
    const double gain = std::pow(10.0, 3.0 / 20.0);
    // Counting from sample 0 also shows that a new instance starts at its final gain and does not
    // ramp up to it.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i] * gain, 1e-6) << i;
}

TEST(GraphicEqualizer, GainChangesGlideOverTheRampWithoutAStep)
{
    const auto config = Config(48000, 256, 1);
    const Case flat{48000, 31.25f, 16000.0f, std::vector<float>(10, 0.0f)};

    // All bands 0 -> +6 dB moves only the broadband gain: on a constant input
    // it rises in equal steps over 4096 samples, then holds.
    {
        Instance instance(flat, config);
        ASSERT_EQ(instance.initResult, 0);
        GeqTest::Run(instance, std::vector<float>(1024, 0.25f));
        auto louder = Compile(Case{48000, 31.25f, 16000.0f, kAllPlusSix}, config);
        ASSERT_EQ(kivGraphicEqualizerSetCompiledParameters(instance.inst(), louder.get()), 0);
        const auto y = GeqTest::Run(instance, std::vector<float>(8192, 0.25f));
        const double target = 0.25 * std::pow(10.0, 6.0 / 20.0);
        // The ramp is linear in amplitude and not in dB: from 0.25 to about 0.4988 in 4096 steps
        // of about 0.0000607.
        const double step = (target - 0.25) / 4096.0;
        for (std::size_t i = 0; i < 4096; ++i) {
            // The i + 1 says that the first sample after the change has already moved by one step
            // and that sample 4095 lands on the target.
            ASSERT_NEAR(y[i], 0.25 + step * double(i + 1), 1e-6) << i;
        }
        for (std::size_t i = 4096; i < y.size(); ++i) ASSERT_NEAR(y[i], target, 1e-6) << i;
    }

    // One band 0 -> +12 dB: a 500 Hz tone at that band's centre grows block by
    // block and arrives after the ramp.
    {
        Instance instance(flat, config);
        ASSERT_EQ(instance.initResult, 0);
        // 0.25 s holds 125 whole periods of 96 samples. A block of 256 frames covers more than two
        // of them, so each block's peak includes a full crest.
        std::vector<float> tone(48000 / 4);
        for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = float(0.1 * std::sin(2.0 * M_PI * 500.0 * i / 48000.0));
        const auto before = GeqTest::Run(instance, tone);
        auto boost = Compile(Case{48000, 31.25f, 16000.0f, kOneBandPlusTwelve}, config);
        ASSERT_EQ(kivGraphicEqualizerSetCompiledParameters(instance.inst(), boost.get()), 0);
        const auto after = GeqTest::Run(instance, tone);
        // The highest sample in the range, in dB relative to the tone's amplitude of 0.1, so an
        // unchanged tone reads 0.
        auto peak = [](const std::vector<float>& y, std::size_t from, std::size_t n) {
            float p = 0.0f;
            for (std::size_t i = from; i < from + n; ++i) p = std::max(p, std::fabs(y[i]));
            return 20.0 * std::log10(p / 0.1);
        };
        EXPECT_NEAR(peak(before, tone.size() - 1024, 1024), 0.0, 0.1);
        // The loop compares its first block with the level just before the change, so a step at
        // the switch itself is caught too.
        double last = peak(before, tone.size() - 256, 256);
        for (std::size_t block = 0; block < 4096 / 256; ++block) {
            const double now = peak(after, block * 256, 256);
            // The ramp takes 16 blocks for 12 dB, 0.75 dB each on average. The limit of 1.5 leaves
            // room for an uneven rise but not for a jump.
            EXPECT_LT(now - last, 1.5) << "block " << block << " jumps";
            last = now;
        }
        EXPECT_LT(peak(after, 0, 256), 2.0) << "the first block after the change is still near the old gain";
        // The last 2048 samples start at sample 9952, well after the ramp's 4096.
        EXPECT_NEAR(peak(after, tone.size() - 2048, 2048), 12.0, 1.0);
    }
}

// Each channel's gain and then its whole cascade, one channel after another,
// on the module's own section design: the arrangement the module's process
// keeps bit for bit.
class ChannelByChannel {
public:
    // The steps depend on one another: the band design is laid out in m_design's bytes, then run
    // on the centres, and only then can Set design sections from it. The gain and target arrays
    // have two entries more than there are bands, one for each shelf, which makes 12 for ten
    // bands.
    ChannelByChannel(const KivModuleConfig& config, const KivGraphicEqualizerFeatureConfig& feature,
                     const KivGraphicEqualizerCompiledParameters& compiled)
        : m_design(KivGraphicEq::BandDesignBytes(feature.numCentreFrequencies)),
          m_centres(feature.numCentreFrequencies), m_scratch(feature.numCentreFrequencies),
          m_gains(feature.numCentreFrequencies + 2), m_targets(feature.numCentreFrequencies + 2),
          m_channels(config.inputChannelCount)
    {
        KivGraphicEq::LayOutBandDesign(m_band, feature.numCentreFrequencies, m_design.bytes());
        kivGraphicEqualizerCentreFrequencies(&feature, m_centres.data());
        // An EXPECT because gtest's ASSERT macros do not compile in a constructor. Those inside
        // Set leave only Set when they fail.
        EXPECT_EQ(KivGraphicEq::RunBandDesign(m_band, m_centres.data(), config.inputSampleRate), 0);
        std::uint64_t size = 0;
        RampedBiquadCascadeGetInstanceSize(m_band.sections, &size);
        for (Channel& ch : m_channels) ch.memory = std::make_unique<Kiv::Testing::AlignedMemory>(size);
        Set(compiled, true);
    }

    // With first set, the cascades and the gain start directly at the new values. Otherwise they
    // glide there over the ramp length, as the module does after SetCompiledParameters.
    void Set(const KivGraphicEqualizerCompiledParameters& compiled, bool first = false)
    {
        float median = 0.0f;
        KivGraphicEq::SectionGains(m_band, compiled, m_scratch.data(), m_gains.data(), &median);
        for (std::uint32_t j = 0; j < m_band.sections; ++j) {
            ASSERT_EQ(KivGraphicEq::DesignSection(m_band, j, m_gains[j], &m_targets[j]), 0);
        }
        // The median taken out of the section gains comes back here as one factor for the whole
        // signal.
        const float broadband = std::pow(10.0f, median / 20.0f) * compiled.inputGainLinear;
        for (Channel& ch : m_channels) {
            auto* cascade = reinterpret_cast<KivRampedBiquadCascade*>(ch.memory->bytes());
            if (first) {
                ASSERT_EQ(RampedBiquadCascadeInit(cascade, m_band.sections, KivGraphicEqualizerRampLength,
                                                  m_targets.data()),
                          0);
                ch.gain = broadband;
            } else {
                ASSERT_EQ(RampedBiquadCascadeSetCoefficients(cascade, m_targets.data()), 0);
                // Starts from the gain last applied and not from the old target, so a change in
                // the middle of a ramp goes on without a step.
                ch.step = (broadband - ch.gain) / static_cast<float>(KivGraphicEqualizerRampLength);
                ch.remaining = KivGraphicEqualizerRampLength;
            }
            ch.target = broadband;
        }
    }

    void Process(float* const* channels, std::uint32_t frames)
    {
        for (std::size_t c = 0; c < m_channels.size(); ++c) {
            Channel& ch = m_channels[c];
            float* x = channels[c];
            std::uint32_t i = 0;
            // The ramp may end inside a block; the loop after it then finishes the block at the
            // constant gain.
            for (; i < frames && ch.remaining > 0; ++i) {
                --ch.remaining;
                // Worked out from the samples remaining and not by adding up steps, so rounding
                // does not build up and the last ramp sample, with 0 remaining, is exactly the
                // target. Writing this formula another way could change the low bits that the test
                // compares.
                ch.gain = ch.target - ch.step * static_cast<float>(ch.remaining);
                x[i] *= ch.gain;
            }
            for (; i < frames; ++i) x[i] *= ch.gain;
            // The cascade runs over the whole block after the gain, in place. Swapping the two
            // would change the rounding and, during ramps, the signal itself.
            auto* cascade = reinterpret_cast<KivRampedBiquadCascade*>(ch.memory->bytes());
            ASSERT_EQ(RampedBiquadCascadeProcess(cascade, x, x, frames), 0);
        }
    }

private:
    struct Channel {
        std::unique_ptr<Kiv::Testing::AlignedMemory> memory;
        // gain is the factor applied last and target is where the ramp ends. With remaining at 0,
        // step is not used.
        float gain = 1.0f, target = 1.0f, step = 0.0f;
        std::uint32_t remaining = 0;
    };
    // Uses the storage of m_design, so the two have to stay together.
    KivGraphicEq::BandDesign m_band{};
    Kiv::Testing::AlignedMemory m_design;
    std::vector<float> m_centres, m_scratch, m_gains;
    std::vector<KivBiquadCoefficients> m_targets;
    std::vector<Channel> m_channels;
};

TEST(GraphicEqualizer, GivesTheSameBitsAsEachChannelsCascadeInTurn)
{
    // Flat, shaped, flat again long enough for every state to reach zero
    // (where a flat cascade is left out), equal gains (flat sections and a
    // broadband gain), then shaped again; three channels of their own noise.
    const auto config = Config(48000, 256, 3);
    const std::vector<float> flat(10, 0.0f);
    // Each entry is a set of gains and the number of 256-frame blocks to play with it. The
    // 4096-sample ramp takes 16 blocks, so entries of 40 blocks cover both the glide and the
    // settled sound; 600 blocks are 3.2 s.
    const std::vector<std::pair<std::vector<float>, std::size_t>> steps = {
        {flat, 8}, {kAlternating, 40}, {flat, 600}, {kAllPlusSix, 40}, {kOneBandPlusTwelve, 40}, {flat, 600}};
    Instance ours(Case{48000, 31.25f, 16000.0f, flat}, config);
    ASSERT_EQ(ours.initResult, 0);
    auto first = Compile(Case{48000, 31.25f, 16000.0f, flat}, config);
    ChannelByChannel plain(config, ours.feature, *first.get());
    GeqTest::Channels a(3, 256), b(3, 256);
    std::vector<std::vector<float>> noise;
    // A different seed for each channel, so mixed-up channels or state shared between them would
    // change the bits.
    for (unsigned c = 0; c < 3; ++c) noise.push_back(Kiv::Testing::Noise(48000, 40 + c));
    std::size_t block = 0;
    for (const auto& [gains, blocks] : steps) {
        auto compiled = Compile(Case{48000, 31.25f, 16000.0f, gains}, config);
        // Both sides were built with the first entry's gains; setting them again would start a
        // ramp.
        if (block != 0) {
            ASSERT_EQ(kivGraphicEqualizerSetCompiledParameters(ours.inst(), compiled.get()), 0);
            plain.Set(*compiled.get());
        }
        for (std::size_t k = 0; k < blocks; ++k, ++block) {
            for (unsigned c = 0; c < 3; ++c) {
                for (std::uint32_t i = 0; i < 256; ++i) {
                    // Both copies are refilled for every block since each side works in place.
                    // block counts on across the entries, so the noise continues through a change
                    // of gains and wraps after 48000 samples.
                    a.pointers[c][i] = b.pointers[c][i] = 0.5f * noise[c][(block * 256 + i) % noise[c].size()];
                }
            }
            ASSERT_EQ(kivGraphicEqualizerProcess(ours.inst(), a.get()), 0);
            plain.Process(b.get(), 256);
            for (unsigned c = 0; c < 3; ++c) {
                // Compares bytes and not float values, so even 0 and -0 count as different.
                ASSERT_EQ(std::memcmp(a.pointers[c], b.pointers[c], 256 * sizeof(float)), 0)
                    << "block " << block << ", channel " << c;
            }
        }
    }
}

}  // namespace
