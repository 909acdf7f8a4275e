#include "kiv/dsp/ProcessorFeatures.h"

namespace {

// At load, so that no block asks the processor.
const bool hasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

bool KivProcessorHasAvx2() noexcept { return hasAvx2; }
