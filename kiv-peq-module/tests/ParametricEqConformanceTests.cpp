// The parametric equalizer in the shared module conformance table.
#include "PeqTestSupport.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Builds the table entry through which the shared suite drives the equalizer. The entry holds no
// instance itself. Its lambdas bind the feature configuration and cast the untyped record pointer,
// so the suite needs neither type.
ModuleUnderTest ParametricEqualizerUnderTest()
{
    // Static because the lambdas stored in the entry keep only the pointer f and run after this
    // function has returned. The 3 must equal the number of filters built in the compile lambda.
    static const KivParametricEqualizerFeatureConfig feature{3, 480};
    const auto* f = &feature;
    auto compiled = [](const void* p) { return static_cast<const KivParametricEqualizerCompiledParameters*>(p); };
    ModuleUnderTest m;
    m.name = "ParametricEqualizer";
    m.config = {48000, 256, 2, 48000, 256, 2};
    m.otherRateConfig = {44100, 256, 2, 44100, 256, 2};
    // The code a record compiled for one rate gets when it is offered to an instance at another,
    // here 44100 against 48000.
    m.rateMismatch = -1003005;
    m.compile = [f](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        std::uint64_t scratchSize = 0;
        // The size query also validates the configuration, so a refused one returns its code
        // before any memory is sized from it.
        if (const auto r = kivParametricEqualizerGetCompiledParametersSize(&config, f, &size); r != 0) return r;
        kivParametricEqualizerGetCompileScratchSize(&config, f, &scratchSize);
        out.assign(size, 0);
        // Scratch lives only for this call; the finished record is in out.
        std::vector<std::uint8_t> scratch(scratchSize);
        PeqTest::Parameters params({PeqTest::Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f, 2, 0),
                                    PeqTest::Filter(KivEqTypeLowPass, 5000.0f, 1.0f, 0.0f, 3, 1, KivEqTopologyElliptic),
                                    PeqTest::Filter(KivEqTypeHighShelf, 8000.0f, 0.7f, -4.0f, 2, 1)},
                                   f->smoothingNumSamples, 10.0f);
        return kivParametricEqualizerCompileParameters(
            &config, f, params.record, reinterpret_cast<KivParametricEqualizerCompiledParameters*>(out.data()),
            scratch.data());
    };
    m.getInstanceSize = [f](const KivModuleConfig* config, std::uint64_t* size) {
        return kivParametricEqualizerGetInstanceSize(config, f, size);
    };
    m.init = [f, compiled](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivParametricEqualizerInit(inst, config, f, compiled(c), enabled);
    };
    m.process = kivParametricEqualizerProcess;
    m.reset = kivParametricEqualizerReset;
    m.release = kivParametricEqualizerRelease;
    m.getEnabled = kivParametricEqualizerGetEnabled;
    m.getCurrentLatency = kivParametricEqualizerGetCurrentLatency;
    m.setCompiledParameters = [compiled](KivModuleInst* inst, const void* c) {
        return kivParametricEqualizerSetCompiledParameters(inst, compiled(c));
    };
    m.memoryBlocks = 8;
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    m.channelCounts = {1, 2, 3, 4, 5, 6, 7, 8};
    // The filters sit on channels 0 and 1.
    m.channelRole = [](std::uint32_t, std::uint32_t channel) {
        // Must agree with the last channel arguments in the compile lambda, which are 0, 1 and 1.
        // Moving a filter to channel 2 means changing this limit too.
        return channel < 2 ? ModuleUnderTest::Channel::Processed : ModuleUnderTest::Channel::Untouched;
    };
    return m;
}

INSTANTIATE_TEST_SUITE_P(ParametricEqualizer, ModuleConformance, ::testing::Values(ParametricEqualizerUnderTest()),
                         Kiv::Testing::ModuleName);

}  // namespace
