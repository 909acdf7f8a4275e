// The dynamic crosstalk cancellation in the shared module conformance table
// and its image readers against hostile images, through its plug-in libraries.
#include "kiv/dynamic-ctc/DynamicCtcModule.h"
#include "kiv/testing/ImageReaderBounds.h"
#include "kiv/testing/ModuleConformance.h"
#include "DynamicCtcTestSupport.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Connects the dynamic crosstalk cancellation to two shared parameterised suites, one for module
// behaviour and one for image readers. DynamicCtcUnderTest fills a table of configurations, limits
// and functions through which the conformance suite reaches the module. Compiled records pass
// through that table as untyped bytes, and Compiled gives them their type back before Init and the
// setter see them.
const KivDynamicCtcCompiledParameters* Compiled(const void* p) { return static_cast<const KivDynamicCtcCompiledParameters*>(p); }

ModuleUnderTest DynamicCtcUnderTest()
{
    ModuleUnderTest m;
    m.name = "DynamicCtc";
    m.config = {48000, 256, 2, 48000, 256, 2};
    // Block size and channel counts equal those of config, so the rate is the only difference
    // between the two.
    m.otherRateConfig = {44100, 256, 2, 44100, 256, 2};
    m.rateMismatch = -1003005;
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        // The size has to be known before the buffer can be allotted. If the query fails, its code
        // is returned and out is left as it was.
        if (const auto r = kivDynamicCtcGetCompiledParametersSize(&config, &size); r != 0) return r;
        out.assign(size, 0);
        const KivDynamicCtcParameters params = DefaultCtcParameters();
        return kivDynamicCtcCompileParameters(&config, &params, reinterpret_cast<KivDynamicCtcCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = kivDynamicCtcGetInstanceSize;
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivDynamicCtcInit(inst, config, Compiled(c), enabled);
    };
    m.process = kivDynamicCtcProcess;
    m.reset = kivDynamicCtcReset;
    m.release = kivDynamicCtcRelease;
    m.getEnabled = kivDynamicCtcGetEnabled;
    m.getCurrentLatency = kivDynamicCtcGetCurrentLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivDynamicCtcSetCompiledParameters(inst, Compiled(c));
    };
    m.memoryBlocks = 16;
    m.burstBlocks = 40;  // 0.21 s
    m.settledTolerance = 1e-3f;
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    m.channelCounts = {2};
    return m;
}

INSTANTIATE_TEST_SUITE_P(DynamicCtc, ModuleConformance, ::testing::Values(DynamicCtcUnderTest()), Kiv::Testing::ModuleName);

}  // namespace

namespace {

using Kiv::Testing::EffectPlugins;
using Kiv::Testing::ImageReaderBounds;

// The prefix DynamicCtc can be used again here because the two instantiations belong to different
// suites.
INSTANTIATE_TEST_SUITE_P(DynamicCtc, ImageReaderBounds,
                         ::testing::Values(EffectPlugins{"DynamicCtc", KIV_DYNAMIC_CTC_DEFINITION_LIBRARY,
                                                         KIV_DYNAMIC_CTC_COMPILER_LIBRARY, KIV_DYNAMIC_CTC_PROCESSOR_LIBRARY,
                                                         {}}),
                         Kiv::Testing::EffectName);

}  // namespace
