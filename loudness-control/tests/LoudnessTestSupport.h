// Shared by the loudness control tests: the default parameter record.
#pragma once

#include "kiv/loudness-control/LoudnessControlModule.h"

inline KivLoudnessControlParameters DefaultLoudnessParameters()
{
    return {50.0f, 1.0f, 30.0f, 0.0f, 0.0f, 3.0f, -50.0f, 70.0f, 1500.0f, 4.0f, 0.5f, 0.0f, -24.0f, 0, 1, -2.0f};
}
