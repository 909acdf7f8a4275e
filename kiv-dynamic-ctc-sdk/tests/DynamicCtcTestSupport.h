// Shared by the dynamic crosstalk cancellation tests: the default parameters.
#pragma once

#include "kiv/dynamic-ctc/DynamicCtcModule.h"

inline KivDynamicCtcParameters DefaultCtcParameters()
{
    return {50.0f,           {0.0f, 0.0f, 0.2f}, {0.0f, -1.0f, 0.0f}, {-0.1f, -0.0f, 0.05f}, {0.1f, 0.0f, 0.05f},
            110.0f,          {0.0f, 0.3f, 0.5f}, {0.0f, 0.0f, -1.0f}, 0.0f,                  100.0f};
}
