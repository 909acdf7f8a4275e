// The hard limiter in the shared module conformance table, linked and centre protected.
#include "HardLimiterTestSupport.h"
#include "kiv/testing/ModuleConformance.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Adapts the limiter's C functions to the signatures the shared conformance suite calls, and gives
// the suite two variants that differ in the centre protection flag and the channel counts. Compile
// builds the record in a byte buffer, which init and setCompiledParameters later receive as an
// untyped pointer.
ModuleUnderTest HardLimiterUnderTest(bool centreProtection, const char* name)
{
    // The lambdas below capture this helper by value because they leave the function inside m; a
    // reference to the local would dangle.
    auto compiled = [](const void* p) { return static_cast<const KivHardLimiterCompiledParameters*>(p); };
    ModuleUnderTest m;
    m.name = name;
    m.config = {48000, 256, 2, 48000, 256, 2};
    m.otherRateConfig = {44100, 256, 2, 44100, 256, 2};
    m.rateMismatch = -1003005;
    m.compile = [centreProtection](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        // The size comes first so that the record can be written in place into a zeroed buffer; a
        // refused configuration returns its code before out is touched.
        if (const auto r = kivHardLimiterGetCompiledParametersSize(&config, &size); r != 0) return r;
        out.assign(size, 0);
        KivHardLimiterParameters p = LimiterTest::Defaults();
        p.threshold = -12.0f;
        p.centerProtectionEnable = centreProtection ? 1 : 0;
        return kivHardLimiterCompileParameters(&config, &p, reinterpret_cast<KivHardLimiterCompiledParameters*>(out.data()));
    };
    m.getInstanceSize = kivHardLimiterGetInstanceSize;
    m.init = [compiled](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivHardLimiterInit(inst, config, compiled(c), enabled ? 1 : 0);
    };
    m.process = [](KivModuleInst* inst, float* const* channels) {
        return kivHardLimiterProcess(inst, const_cast<float**>(channels));
    };
    m.reset = kivHardLimiterReset;
    m.release = kivHardLimiterRelease;
    m.getEnabled = [](KivModuleInst* inst, bool* enabled) {
        std::uint8_t flag = 0;
        // A null pointer is passed on as null, so the module itself must answer it with a nonzero
        // result; the write below happens only on 0.
        const KivModuleResult r = kivHardLimiterGetEnabled(inst, enabled != nullptr ? &flag : nullptr);
        if (r == 0) *enabled = flag != 0;
        return r;
    };
    m.getCurrentLatency = kivHardLimiterGetCurrentLatency;
    m.setCompiledParameters = [compiled](KivModuleInst* inst, const void* c) {
        return kivHardLimiterSetCompiledParameters(inst, compiled(c));
    };
    m.memoryBlocks = 120;
    m.burstBlocks = 120;
    m.sampleRates = {8000, 22050, 24000, 44100, 48000, 88200, 96000, 176400, 192000};
    // Centre protection compiles for stereo only: the compile tests expect six channels to be
    // refused with -1006001.
    if (centreProtection) m.channelCounts = {2};
    else m.channelCounts = {1, 2, 3, 4, 5, 6, 7, 8};
    return m;
}

INSTANTIATE_TEST_SUITE_P(HardLimiter, ModuleConformance,
                         ::testing::Values(HardLimiterUnderTest(false, "Linked"),
                                           HardLimiterUnderTest(true, "CentreProtected")),
                         Kiv::Testing::ModuleName);

}  // namespace
