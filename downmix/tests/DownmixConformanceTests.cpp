// The downmix in the shared module conformance table.
#include "kiv/downmix/DownmixModule.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Describes the downmix to the shared conformance suite as a table of verbs, formats and expected
// channel behaviour. The suite handles compiled records as untyped bytes, so small lambdas cast
// them back before calling the typed verbs. The bytes come from the table's own compile step,
// which is what makes the cast valid.
const KivDownmixCompiledParameters* Compiled(const void* p) { return static_cast<const KivDownmixCompiledParameters*>(p); }

ModuleUnderTest DownmixUnderTest()
{
    ModuleUnderTest m;
    m.name = "Downmix";
    m.config = {48000, 256, 6, 48000, 256, 2};
    // Differs from `config` in the sample rates alone.
    m.otherRateConfig = {44100, 256, 6, 44100, 256, 2};
    m.rateMismatch = -1003005;
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        // The size query comes first because the buffer must be large enough, and zeroed, before
        // the record is compiled into it.
        if (const auto r = kivDownmixGetCompiledParametersSize(&config, &size); r != 0) return r;
        out.assign(size, 0);
        // One mask serves every channel count: the parameter check does not tie the two together,
        // and processing does not read the map.
        const KivDownmixParameters params{10.0f, KivDownmixMask51};
        return kivDownmixCompileParameters(&config, &params, reinterpret_cast<KivDownmixCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = kivDownmixGetInstanceSize;
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivDownmixInit(inst, config, Compiled(c), enabled);
    };
    m.process = kivDownmixProcess;
    m.reset = kivDownmixReset;
    m.release = kivDownmixRelease;
    m.getEnabled = kivDownmixGetEnabled;
    m.getCurrentLatency = kivDownmixGetCurrentLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivDownmixSetCompiledParameters(inst, Compiled(c));
    };
    m.memoryBlocks = 1;
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    // Exactly the input counts that kivDownmixCheckConfiguration accepts.
    m.channelCounts = {2, 6, 8};
    m.format = [](std::uint32_t rate, std::uint32_t channels) {
        // The input channel count varies while the output stays at 2, the only output count the
        // module takes.
        return KivModuleConfig{rate, 256, channels, rate, 256, 2};
    };
    // Six and eight channels fold into the first two and silence the rest; a
    // stereo block passes as it is.
    m.channelRole = [](std::uint32_t count, std::uint32_t channel) {
        if (count == 2) return ModuleUnderTest::Channel::Untouched;
        return channel < 2 ? ModuleUnderTest::Channel::Processed : ModuleUnderTest::Channel::Silenced;
    };
    return m;
}

INSTANTIATE_TEST_SUITE_P(Downmix, ModuleConformance, ::testing::Values(DownmixUnderTest()), Kiv::Testing::ModuleName);

}  // namespace
