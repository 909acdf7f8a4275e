// The virtualiser in the shared module conformance table.
#include "kiv/testing/ModuleConformance.h"
#include "kiv/virtualiser/VirtualiserModule.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Adapter between the table's untyped image pointer and the module's own type; the init and
// setCompiledParameters wrappers below both go through it.
const KivVirtualiserCompiledParameters* Compiled(const void* p)
{
    return static_cast<const KivVirtualiserCompiledParameters*>(p);
}

ModuleUnderTest VirtualiserUnderTest()
{
    ModuleUnderTest m;
    m.name = "Virtualiser";
    m.config = {48000, 256, 6, 48000, 256, 2};
    // Only the two rates differ from config; block size and channel counts stay equal, so what a
    // test sees between the two comes from the rate.
    m.otherRateConfig = {44100, 256, 6, 44100, 256, 2};
    m.rateMismatch = -1003005;
    // Size, scratch size, then compile: each call needs the result of the one before. The first
    // non-zero result is handed back at once, so the table sees the module's own code.
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        if (const auto r = kivVirtualiserGetCompiledParametersSize(&config, &size); r != 0) return r;
        // The compile writes straight into this buffer, so it must have its full size by now.
        out.assign(size, 0);
        std::uint64_t scratchSize = 0;
        if (const auto r = kivVirtualiserGetCompileScratchSize(&config, &scratchSize); r != 0) return r;
        Kiv::Testing::AlignedMemory scratch(scratchSize);
        // 10 ms, -3 dB and option 0 for both modes.
        const KivVirtualiserParameters params{10.0f, -3.0f, 0, 0};
        return kivVirtualiserCompile(&config, &params, reinterpret_cast<KivVirtualiserCompiledParameters*>(out.data()),
                                     scratch.bytes());
    };
    m.getInstanceSize = kivVirtualiserGetInstanceSize;
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivVirtualiserInit(inst, config, Compiled(c), enabled);
    };
    m.process = kivVirtualiserProcess;
    m.reset = kivVirtualiserReset;
    m.release = kivVirtualiserRelease;
    m.getEnabled = kivVirtualiserGetEnabled;
    m.getCurrentLatency = kivVirtualiserGetLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivVirtualiserSetCompiledParameters(inst, Compiled(c));
    };
    return m;
}

INSTANTIATE_TEST_SUITE_P(Virtualiser, ModuleConformance, ::testing::Values(VirtualiserUnderTest()),
                         Kiv::Testing::ModuleName);

}  // namespace
