// The gain module in the shared module conformance table.
#include "kiv/test-gain/KivGainModule.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

ModuleUnderTest GainModuleUnderTest() {
    // Static, because the lambdas below keep a pointer to it and run after this function has
    // returned.
    static const KivGainFeatureConfig feature{KivGainDefaultRampLength};
    const auto* f = &feature;
    // The table hands records over as untyped pointers; this turns them back into the module's
    // type.
    auto compiled = [](const void* p) { return static_cast<const KivGainCompiledParameters*>(p); };
    ModuleUnderTest m;
    m.name = "Gain";
    m.config = {48000, 256, 2, 48000, 256, 2};
    // Differs from the first configuration in its rates alone, so a record compiled for one and
    // offered to the other must fail with the rate code below.
    m.otherRateConfig = {44100, 256, 2, 44100, 256, 2};
    m.rateMismatch = -1003005;
    // Asks for the record size first and makes the buffer that large before compiling into it. The
    // first failing code is passed on to the caller.
    m.compile = [f](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        if (const auto r = kivGainGetCompiledParametersSize(&config, f, &size); r != 0) return r;
        out.assign(size, 0);
        const KivGainParameters params{-6.0f, KivGainDefaultCrossFadeSmoothing};
        return kivGainCompileParameters(&config, f, &params, reinterpret_cast<KivGainCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = [f](const KivModuleConfig* config, std::uint64_t* size) {
        return kivGainGetInstanceSize(config, f, size);
    };
    // Binds the shared feature record, since the table's signature has no place for one.
    m.init = [f, compiled](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivGainInit(inst, config, f, compiled(c), enabled);
    };
    m.process = kivGainProcess;
    m.reset = kivGainReset;
    m.release = kivGainRelease;
    m.getEnabled = kivGainGetEnabled;
    m.getCurrentLatency = kivGainGetCurrentLatency;
    m.setCompiledParameters = [compiled](KivModuleInst* inst, const void* c) {
        return kivGainSetCompiledParameters(inst, compiled(c));
    };
    m.memoryBlocks = 1;
    return m;
}

INSTANTIATE_TEST_SUITE_P(Gain, ModuleConformance, ::testing::Values(GainModuleUnderTest()), Kiv::Testing::ModuleName);

}  // namespace
