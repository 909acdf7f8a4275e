// The loudness control in the shared module conformance table.
#include "kiv/loudness-control/LoudnessControlModule.h"
#include "kiv/testing/ModuleConformance.h"
#include "LoudnessTestSupport.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Enters the loudness control into the shared conformance suite by filling one ModuleUnderTest
// with configurations, expected values and the module's functions. Small lambdas adapt the calls
// that take a compiled record, since the suite passes it as an untyped pointer and this cast gives
// it back its type.
const KivLoudnessControlCompiledParameters* Compiled(const void* p) { return static_cast<const KivLoudnessControlCompiledParameters*>(p); }

ModuleUnderTest LoudnessControlUnderTest()
{
    ModuleUnderTest m;
    m.name = "LoudnessControl";
    m.config = {48000, 256, 2, 48000, 256, 2};
    // Differs from the main configuration in the rate alone, so a mismatch can come from nothing
    // else.
    m.otherRateConfig = {44100, 256, 2, 44100, 256, 2};
    m.rateMismatch = -1003005;
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        if (const auto r = kivLoudnessControlGetCompiledParametersSize(&config, &size); r != 0) return r;
        // The buffer takes the size the module itself reports, so it follows changes to the
        // record.
        out.assign(size, 0);
        const KivLoudnessControlParameters params = DefaultLoudnessParameters();
        return kivLoudnessControlCompileParameters(&config, &params, reinterpret_cast<KivLoudnessControlCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = kivLoudnessControlGetInstanceSize;
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivLoudnessControlInit(inst, config, Compiled(c), enabled);
    };
    m.process = kivLoudnessControlProcess;
    m.reset = kivLoudnessControlReset;
    m.release = kivLoudnessControlRelease;
    m.getEnabled = kivLoudnessControlGetEnabled;
    m.getCurrentLatency = kivLoudnessControlGetCurrentLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivLoudnessControlSetCompiledParameters(inst, Compiled(c));
    };
    m.memoryBlocks = 80;
    m.burstBlocks = 400;  // 2.1 s
    // Six rates, as many as the module's K-weighting tables have rows.
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    // The counts with channel weights.
    m.channelCounts = {1, 2, 6, 8};
    return m;
}

INSTANTIATE_TEST_SUITE_P(LoudnessControl, ModuleConformance, ::testing::Values(LoudnessControlUnderTest()), Kiv::Testing::ModuleName);

}  // namespace
