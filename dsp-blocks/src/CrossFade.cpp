// Real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/CrossFade.h"

#include <cmath>

#include "kiv/dsp/KivModule.h"

// Blends wet and dry per sample while the mix glides exponentially towards the target; the mix is
// carried between calls through the pointer, and the second function derives the glide's
// coefficient.
KivModuleResult CrossFade(const float* wet, const float* dry, float* out, float* mix, float target,
                          float coefficient, std::int32_t count) noexcept {
    if (count <= 0) return KivResult::Success;
    if (wet == nullptr || dry == nullptr || out == nullptr || mix == nullptr) return KivResult::NullPointer;
    float m = *mix;
    const float keep = 1.0f - coefficient;
    const float pull = coefficient * target;
    for (std::int32_t k = 0; k < count; ++k) {
        out[k] = (1.0f - m) * dry[k] + m * wet[k];
        // Updated after use, so even a coefficient of 1 reaches the target only from the second
        // sample.
        m = keep * m + pull;
    }
    *mix = m;
    return KivResult::Success;
}

KivModuleResult ComputeSmoothingCoefficient(std::uint32_t sampleRate, float timeMs, float levelDb,
                                            float* coefficient) noexcept {
    if (coefficient == nullptr) return KivResult::SmoothingNullOutput;
    if (timeMs == 0.0f || sampleRate == 0) {
        *coefficient = 1.0f;
        return KivResult::Success;
    }
    // The distance left shrinks by levelDb over timeMs: -60 dB, 10 ms at 48000 gives -0.00625, so
    // 480 samples leave 0.001.
    const float exponent = (levelDb * 50.0f) / (static_cast<float>(sampleRate) * timeMs);
    *coefficient = 1.0f - std::pow(10.0f, exponent);
    return KivResult::Success;
}
