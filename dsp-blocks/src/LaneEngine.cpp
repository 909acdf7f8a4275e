#include "kiv/dsp/LaneEngine.h"

#include <cstdlib>
#include <cstring>

namespace {

// At load, so that no block asks the processor or the environment.
const bool avx2 = [] {
    const char* form = std::getenv("KIV_DISPATCH");
    if (form != nullptr && std::strcmp(form, "baseline") == 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

bool KivLanes::UsesAvx2() noexcept { return avx2; }
