// The clear dialogue module bound for the shared conformance suite, with the
// default parameters; the module tests and the pass-through stream tests
// each instantiate it on the module they link.
#pragma once

#include <string>
#include <vector>

#include "ClearDialogueImageOracle.h"
#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/testing/ModuleConformance.h"

namespace ClearDialogueTest {

// Binds the module's C entry points to the function slots and configuration records that a generic
// conformance suite drives. Entry points that take the compiled record by its own type get a small
// lambda that casts the suite's untyped pointer; the rest are assigned directly. Callers choose
// just the name, and the second configuration differs from the first in its two rate words, 96000
// instead of 48000.
inline Kiv::Testing::ModuleUnderTest ConformanceBinding(const std::string& name)
{
    using Compiled = KivClearDialogueCompiledParameters;
    Kiv::Testing::ModuleUnderTest m;
    m.name = name;
    m.config = {48000, 256, 2, 48000, 256, 2};
    m.otherRateConfig = {96000, 256, 2, 96000, 256, 2};
    m.rateMismatch = -1003005;
    // Size query first, then a zeroed buffer of exactly that size, then the compile into it; a
    // failed query returns its status and leaves out untouched.
    m.compile = [](const KivModuleConfig& config, Kiv::Testing::AlignedBytes& out) {
        std::uint64_t size = 0;
        if (const auto r = kivClearDialogueGetCompiledParametersSize(&config, &size); r != 0) return r;
        out.assign(size, 0);
        const KivClearDialogueParameters params = DefaultRecord();
        return kivClearDialogueCompile(&config, &params, reinterpret_cast<Compiled*>(out.data()));
    };
    m.getInstanceSize = kivClearDialogueGetInstanceSize;
    m.init = [](KivModuleInst* inst, const KivModuleConfig* config, const void* c, bool enabled) {
        return kivClearDialogueInit(inst, config, static_cast<const Compiled*>(c), enabled);
    };
    m.process = kivClearDialogueProcess;
    m.reset = kivClearDialogueReset;
    m.release = kivClearDialogueRelease;
    m.getEnabled = kivClearDialogueGetEnabled;
    m.getCurrentLatency = kivClearDialogueGetLatency;
    m.setCompiledParameters = [](KivModuleInst* inst, const void* c) {
        return kivClearDialogueSetCompiledParameters(inst, static_cast<const Compiled*>(c));
    };
    return m;
}

}  // namespace ClearDialogueTest
