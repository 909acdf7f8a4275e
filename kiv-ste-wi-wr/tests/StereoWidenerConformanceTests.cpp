// The stereo widener wrapper in the shared module conformance table.
#include "kiv/testing/ModuleConformance.h"
#include "StereoWidenerTestSupport.h"

namespace {

using Kiv::Testing::ModuleConformance;
using Kiv::Testing::ModuleUnderTest;

// Fills one ModuleUnderTest with the stereo widener's functions, configurations and expected
// channel behaviour, and hands it to the shared conformance suite as its single parameter. The
// suite passes compiled records as untyped pointers, so the init and update entries go through a
// cast back to the wrapper's record type. The compile entry builds a record in temporary aligned
// memory and then moves it to the suite's buffer.
const KivStereoWidenerWrapperCompiledParameters* Record(const void* p)
{
    return static_cast<const KivStereoWidenerWrapperCompiledParameters*>(p);
}

ModuleUnderTest StereoWidenerUnderTest()
{
    ModuleUnderTest m;
    m.name = "StereoWidener";
    // At 256 frames and 48000 Hz, the 150 blocks set as memoryBlocks below span 38400 samples,
    // which is 0.8 s.
    m.config = StereoWidenerTest::Config(48000, 256, 4);
    m.otherRateConfig = StereoWidenerTest::Config(44100, 256, 4);
    m.rateMismatch = -1003005;
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0, scratchSize = 0;
        if (const auto r = kivStereoWidenerWrapperGetCompiledParametersSize(&config, &size); r != 0) return r;
        if (const auto r = kivStereoWidenerWrapperGetCompileScratchSize(&config, &scratchSize); r != 0) return r;
        out.assign(size, 0);
        Kiv::Testing::AlignedMemory record(size), scratch(scratchSize);
        const KivStereoWidenerWrapperParameters params{20.0f, 0};
        auto* compiled = reinterpret_cast<KivStereoWidenerWrapperCompiledParameters*>(record.bytes());
        if (const auto r = kivStereoWidenerWrapperCompile(&config, &params, compiled, scratch.bytes()); r != 0) return r;
        // The record points into itself: moved into `out`, it is relinked there.
        std::memcpy(out.data(), record.bytes(), size);
        auto* moved = reinterpret_cast<KivStereoWidenerWrapperCompiledParameters*>(out.data());
        // Relinked from the outside in: the two assignments below go through inner, which until
        // here still points into the temporary record freed when this lambda returns.
        moved->inner = reinterpret_cast<KivStereoWidenerCompiledParameters*>(out.data() + KivStereoWidenerWrapperInnerOffset);
        moved->inner->filter = &moved->inner->header;
        moved->inner->header.data = reinterpret_cast<std::uint8_t*>(moved->inner) + KivStereoWidenerCompiledHeadSize;
        // Spelled with its type because the returns of a lambda without a declared return type
        // must all deduce the same one.
        return KivModuleResult{0};
    };
    m.getInstanceSize = kivStereoWidenerWrapperGetInstanceSize;
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivStereoWidenerWrapperInit(inst, config, Record(c), enabled);
    };
    m.process = kivStereoWidenerWrapperProcess;
    m.reset = kivStereoWidenerWrapperReset;
    m.release = kivStereoWidenerWrapperRelease;
    m.getEnabled = kivStereoWidenerWrapperGetEnabled;
    m.getCurrentLatency = kivStereoWidenerWrapperGetLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivStereoWidenerWrapperSetCompiledParameters(inst, Record(c));
    };
    // Four blocks of filters and the reverberator's tail, below 1e-4 within 0.8 s.
    m.memoryBlocks = 150;
    m.sampleRates = {44100, 48000, 88200, 96000, 176400, 192000};
    // Starts at 2, the pair that channelRole marks as processed; from 3 on there are untouched
    // channels too.
    m.channelCounts = {2, 3, 4, 5, 6, 7, 8};
    m.channelRole = [](std::uint32_t, std::uint32_t channel) {
        return channel < 2 ? ModuleUnderTest::Channel::Processed : ModuleUnderTest::Channel::Untouched;
    };
    return m;
}

INSTANTIATE_TEST_SUITE_P(StereoWidener, ModuleConformance, ::testing::Values(StereoWidenerUnderTest()),
                         Kiv::Testing::ModuleName);

}  // namespace
