// The built-in room the reverberator and renderer tests run.
#pragma once

#include "kiv/ox7u/Reverb.h"

namespace Kiv::Ox7uTests {

inline KivReverbParameters BuiltInRoom() {
    return KivReverbParameters{-12.6f, 50, -6.6f, 12375, -9.5f, 481, 250, 349.7f, 1250, 229.9f, 4, 18.75f, 0.44f, 400};
}

}  // namespace Kiv::Ox7uTests
