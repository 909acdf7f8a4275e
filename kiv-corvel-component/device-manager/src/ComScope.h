// COM initialisation for the duration of one call.
#pragma once

#include "kiv/device-manager/DevicePlatform.h"

using Kiv::Audio::App::kHubComFlags;
using ComScope = Kiv::Audio::App::ScopedComInit;
