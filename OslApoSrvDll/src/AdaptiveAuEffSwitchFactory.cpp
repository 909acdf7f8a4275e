/*
 * Turns a scenario id into a switch object, choosing for id 3 between parameters from a file and
 * loading them later.
 */
#include <new>

#include "AdaptiveAuEffSwitch_Scenario_1.h"
#include "AdaptiveAuEffSwitch_Scenario_Ulo.h"
#include "OslTrace.h"

IAdaptiveAuEffSwitch* CreateAdaptiveAuEffSwitch(UINT32 scenarioId) noexcept {
    switch (scenarioId) {
        case 1:
        // Both ids share one class; id 2 passes true, which turns on the DSP path.
        case 2: return new (std::nothrow) CAdaptiveAuEffSwitch_Scenario_1(scenarioId == 2);
        case 3: {
            NoiseParams params;
            float* floats[] = {&params.lower, &params.upper, &params.lowRatio, &params.highRatio};
            if (LoadNoiseParamsAndShowFile(NoiseParamsFilePath(), floats[0], floats[1], &params.windowNoiseMs,
                                           &params.windowQuietMs, floats[2], floats[3]))
                return new (std::nothrow) CAdaptiveAuEffSwitch_Scenario_Ulo(&params);
            OSL_TRACE(1, "Failed to load parameters from noise_params.txt, using default parameters.");
            // Built without parameters, the switch has to load them from the property store in
            // Initialize.
            return new (std::nothrow) CAdaptiveAuEffSwitch_Scenario_Ulo();
        }
        default: return nullptr;
    }
}
