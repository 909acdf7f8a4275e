// The content equalizer in the shared module conformance table.
#include <vector>

#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Adapts the content functions to the shared table by binding the feature into lambdas, since the
// table's own signatures carry no feature and pass compiled records as void pointers.
ModuleUnderTest ContentEqUnderTest()
{
    // Static because the lambdas keep its address in f and run after this function has returned.
    static const KivContentEqFeatureConfig feature{2};
    const auto* f = &feature;
    auto compiled = [](const void* p) { return static_cast<const KivContentEqCompiledParameters*>(p); };
    ModuleUnderTest m;
    m.name = "ContentEq";
    // Input rate, frames and channels, followed by the same three for the output.
    m.config = {48000, 256, 2, 48000, 256, 2};
    m.otherRateConfig = {44100, 256, 2, 44100, 256, 2};
    m.rateMismatch = -1003005;
    // Goes through the full sequence of calls: sizes, parameter record, compile. A refused size
    // returns its result before any memory is allocated.
    m.compile = [f](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        std::uint64_t scratchSize = 0;
        if (const auto r = kivContentEqGetCompiledParametersSize(&config, f, &size); r != 0) return r;
        if (const auto r = kivContentEqGetCompileScratchSize(&config, f, &scratchSize); r != 0) return r;
        std::uint64_t paramsSize = 0;
        kivContentEqGetParametersSize(f, &paramsSize);
        std::vector<std::uint8_t> paramsMemory(paramsSize);
        auto* params = reinterpret_cast<KivContentEqParameters*>(paramsMemory.data());
        // Initialise first, because the defaults are written through the filters pointer it sets.
        kivContentEqInitialiseParameters(f, params);
        kivContentEqGetDefaultParameters(f, params);
        params->filters[0] = {0, KivEqTypePeaking, 4, 1000.0f, 1.0f, 6.0f};
        params->filters[1] = {3, KivEqTypeLowPass, 2, 6000.0f, 1.0f, 0.0f};
        out.assign(size, 0);
        // Freed when the lambda returns, which is fine because the compiled record keeps nothing
        // in it.
        std::vector<std::uint8_t> scratch(scratchSize);
        // The record's inner pointer refers to the bytes of out, so a byte copy elsewhere would
        // still point back to them.
        return kivContentEqCompileParameters(&config, f, params,
                                             reinterpret_cast<KivContentEqCompiledParameters*>(out.data()),
                                             scratch.data());
    };
    m.getInstanceSize = [f](const KivModuleConfig* config, std::uint64_t* size) {
        return kivContentEqGetInstanceSize(config, f, size);
    };
    m.init = [f, compiled](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivContentEqInit(inst, config, f, compiled(c), enabled);
    };
    // Taken straight from the parametric runtime, as the instance is a parametric one; just size,
    // init and record replacement need content versions.
    m.process = kivParametricEqualizerProcess;
    m.reset = kivParametricEqualizerReset;
    m.release = kivParametricEqualizerRelease;
    m.getEnabled = kivParametricEqualizerGetEnabled;
    m.getCurrentLatency = kivParametricEqualizerGetCurrentLatency;
    m.setCompiledParameters = [compiled](KivModuleInst* inst, const void* c) {
        return kivContentEqSetCompiledParameters(inst, compiled(c));
    };
    m.memoryBlocks = 8;
    // Exactly the rates kivContentEqCheckConfiguration accepts.
    m.sampleRates = {44100, 48000, 88200, 96000};
    // Two tuning filters per channel stay within the 50 filters up to 8 channels.
    m.channelCounts = {1, 2, 3, 4, 5, 6, 7, 8};
    return m;
}

INSTANTIATE_TEST_SUITE_P(ContentEq, ModuleConformance, ::testing::Values(ContentEqUnderTest()),
                         Kiv::Testing::ModuleName);

}  // namespace
