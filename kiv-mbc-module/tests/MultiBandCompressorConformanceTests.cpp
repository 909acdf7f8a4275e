// The multi-band compressor in the shared module conformance table, in both modes.
#include "MbcTestSupport.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Describes the compressor to the shared suite by wrapping its calls in the signatures a
// ModuleUnderTest holds, with the mode fixed when the entry is made. The compile function asks for
// the size, zero-fills the output and compiles a three-band record from MbcTest::Params; the other
// wrappers add the feature configuration, cast the untyped record or convert the enabled flag.
ModuleUnderTest MultiBandCompressorUnderTest(std::uint32_t mode, const char* name)
{
    // Static because the functions stored in m keep its address and are called after this function
    // has returned.
    static const KivMultiBandCompressorFeatureConfig feature{3};
    const auto* f = &feature;
    auto compiled = [](const void* p) { return static_cast<const KivMultiBandCompressorCompiledParameters*>(p); };
    ModuleUnderTest m;
    m.name = name;
    m.config = {48000, 256, 2, 48000, 256, 2};
    m.otherRateConfig = {96000, 256, 2, 96000, 256, 2};
    m.rateMismatch = -1003006;
    m.compile = [f, mode](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        // A refused configuration is returned as the result of the compile, before anything is
        // allocated.
        if (const auto r = kivMultiBandCompressorGetCompiledParametersSize(&config, f, &size); r != 0) return r;
        out.assign(size, 0);
        MbcTest::Params params(mode, -24.0f, 4.0f);
        return kivMultiBandCompressorCompileParameters(
            &config, f, params.p, reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = [f](const KivModuleConfig* config, std::uint64_t* size) {
        return kivMultiBandCompressorGetInstanceSize(config, f, size);
    };
    m.init = [f, compiled](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivMultiBandCompressorInit(inst, config, f, compiled(c), enabled ? 1 : 0);
    };
    m.process = [](KivModuleInst* inst, float* const* channels) {
        // The cast drops const from the table of channel pointers alone; the samples are writable
        // either way.
        return kivMultiBandCompressorProcess(inst, const_cast<float**>(channels));
    };
    m.reset = kivMultiBandCompressorReset;
    m.release = kivMultiBandCompressorRelease;
    m.getEnabled = [](KivModuleInst* inst, bool* enabled) {
        std::uint8_t flag = 0;
        // Null is passed on as null, so the suite sees the module's own answer to it. This relies
        // on the getter refusing null, since *enabled is written after a success.
        const KivModuleResult r = kivMultiBandCompressorGetEnabled(inst, enabled != nullptr ? &flag : nullptr);
        if (r == 0) *enabled = flag != 0;
        return r;
    };
    m.getCurrentLatency = kivMultiBandCompressorGetCurrentLatency;
    m.setCompiledParameters = [compiled](KivModuleInst* inst, const void* c) {
        return kivMultiBandCompressorSetCompiledParameters(inst, compiled(c));
    };
    m.memoryBlocks = 40;
    m.burstBlocks = 120;
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    m.channelCounts = {1, 2, 3, 4, 5, 6, 7, 8};
    return m;
}

// Both modes run the whole suite, because each has its own set-up and processing path.
INSTANTIATE_TEST_SUITE_P(MultiBandCompressor, ModuleConformance,
                         ::testing::Values(MultiBandCompressorUnderTest(0, "Contiguous"),
                                           MultiBandCompressorUnderTest(1, "Floating")),
                         Kiv::Testing::ModuleName);

}  // namespace
