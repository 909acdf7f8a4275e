// The reverberator's block run for processors with AVX2 (compiled with
// -mavx2, without fused multiply-adds, so each sample is the same bits).
#include "ReverbRun.h"

extern "C" void kivReverbRunAvx2(KivReverb* r, float* left, float* right, uint32_t frames) {
    ReverbRun(*r, left, right, frames);
}
