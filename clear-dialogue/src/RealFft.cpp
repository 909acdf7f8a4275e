// Real FFT in the interleaved N/2 + 1 bin layout. From 64 points up it runs
// ox7u-math's real transform and converts its packed spectrum; below that a
// direct DFT over a cosine/sine table serves the few tiny sizes.
#include <cmath>
#include <numbers>

#include "kiv/clear-dialogue/EnhancerPrimitives.h"

namespace {

// Computes forward and inverse real transforms of power-of-two sizes inside one block that the
// caller owns. RealFftStateSize gives the block's length, and RealFftInit then writes a RealFft
// header with its table or plan behind it; the transforms need that header. RunTransform picks the
// path by whether the header holds a plan, and both paths use the same spectrum of N + 2 floats.
constexpr std::int32_t kMinSize = 8;
constexpr std::int32_t kPlanMinSize = 1 << KivOx7uFftMinOrder;
constexpr std::int32_t kPlanMaxSize = 1 << KivOx7uFftMaxOrder;

// A power of two has a single set bit, which n - 1 clears: 64 & 63 is 0, but 48 & 47 is 32. Zero
// would pass the bit test, hence n > 0.
bool PowerOfTwo(std::int32_t n) noexcept { return n > 0 && (n & (n - 1)) == 0; }

std::uint32_t Order(std::int32_t n) noexcept {
    std::uint32_t order = 0;
    while ((1 << order) < n) ++order;
    return order;
}

// The alignment must be a power of two for the mask to work: 0x1008 with 32 becomes 0x1027, then
// 0x1020.
std::uint8_t* AlignUp(std::uint8_t* p, std::uintptr_t a) noexcept {
    const auto v = reinterpret_cast<std::uintptr_t>(p);
    return reinterpret_cast<std::uint8_t*>((v + a - 1) & ~(a - 1));
}

void DirectForward(const RealFft* s, const float* x, float* spectrum) noexcept {
    const std::int32_t n = s->size;
    const float* cosines = s->twiddles;
    const float* sines = s->twiddles + n;
    for (std::int32_t k = 0; k <= n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (std::int32_t t = 0; t < n; ++t) {
            // The table holds one period, so the phase index wraps: k = 3, t = 5, n = 8 gives 15 %
            // 8 = 7.
            const std::int32_t j = (k * t) % n;
            re += double{x[t]} * cosines[j];
            im -= double{x[t]} * sines[j];
        }
        spectrum[2 * k] = static_cast<float>(re);
        // Bins 0 and N/2 of a real signal have no imaginary part; setting it to zero drops the
        // rounding left by the sine table.
        spectrum[2 * k + 1] = (k == 0 || k == n / 2) ? 0.0f : static_cast<float>(im);
    }
}

void DirectInverse(const RealFft* s, const float* spectrum, float* y) noexcept {
    const std::int32_t n = s->size;
    const float* cosines = s->twiddles;
    const float* sines = s->twiddles + n;
    for (std::int32_t t = 0; t < n; ++t) {
        // Bin N/2 alternates in sign from sample to sample. It and bin 0 count once, while the
        // bins between stand for their conjugate mirrors too and so are doubled below.
        double v = double{spectrum[0]} + double{spectrum[n]} * ((t & 1) ? -1.0 : 1.0);
        for (std::int32_t k = 1; k < n / 2; ++k) {
            const std::int32_t j = (k * t) % n;
            v += 2.0 * (double{spectrum[2 * k]} * cosines[j] - double{spectrum[2 * k + 1]} * sines[j]);
        }
        // The forward sum is unscaled, so dividing by n here makes the direct pair return its
        // input. Output and spectrum must not overlap, as every sample reads the whole spectrum.
        y[t] = static_cast<float>(v / n);
    }
}

// The checks both directions share, then the direct transform when the state
// has no plan, else planned(n), which needs the scratch buffer.
template <class Planned>
std::int32_t RunTransform(const RealFft* state, const float* in, float* out, const float* scratch,
                          void (*direct)(const RealFft*, const float*, float*) noexcept, Planned planned) noexcept {
    if (state == nullptr || in == nullptr || out == nullptr || state->size == 0) {
        return KivEnhancerStatus::BadArgument;
    }
    if (state->plan == nullptr) {
        direct(state, in, out);
        return KivEnhancerStatus::Ok;
    }
    if (scratch == nullptr) return KivEnhancerStatus::BadArgument;
    planned(state->size);
    return KivEnhancerStatus::Ok;
}

}  // namespace

std::uint64_t RealFftStateSize(std::int32_t n) noexcept {
    if (!PowerOfTwo(n) || n < kMinSize || n > kPlanMaxSize) return 0;
    if (n < kPlanMinSize) return sizeof(RealFft) + 2u * sizeof(float) * static_cast<std::uint64_t>(n);
    std::uint64_t planBytes = 0;
    KivOx7uFftGetPlanSize(Order(n), &planBytes);
    // The 31 spare bytes let RealFftInit move the plan up to a 32-byte boundary from wherever the
    // header ends.
    return sizeof(RealFft) + 31u + planBytes;
}

std::int32_t RealFftInit(RealFft* state, std::int32_t n) noexcept {
    if (state == nullptr) return KivEnhancerStatus::BadArgument;
    if ((reinterpret_cast<std::uintptr_t>(state) & 7u) != 0) return KivEnhancerStatus::Misaligned;
    if (RealFftStateSize(n) == 0) return KivEnhancerStatus::OtherFailure;
    state->size = n;
    state->reserved = 0;
    // A plan left null is what sends RunTransform to the direct path.
    state->plan = nullptr;
    state->twiddles = nullptr;
    auto* tables = reinterpret_cast<std::uint8_t*>(state + 1);
    if (n < kPlanMinSize) {
        state->twiddles = reinterpret_cast<float*>(tables);
        for (std::int32_t k = 0; k < n; ++k) {
            const double angle = 2.0 * std::numbers::pi * k / n;
            state->twiddles[k] = static_cast<float>(std::cos(angle));
            state->twiddles[n + k] = static_cast<float>(std::sin(angle));
        }
        return KivEnhancerStatus::Ok;
    }
    state->plan = reinterpret_cast<KivOx7uFftPlan*>(AlignUp(tables, 32));
    if (KivOx7uFftInitPlan(Order(n), state->plan) != KivOx7uSuccess) return KivEnhancerStatus::OtherFailure;
    return KivEnhancerStatus::Ok;
}

std::int32_t RealFftForward(const RealFft* state, const float* input, float* spectrum, float* scratch) noexcept {
    return RunTransform(state, input, spectrum, scratch, DirectForward, [&](std::int32_t n) {
        KivOx7uFftForwardReal(state->plan, input, scratch);
        const std::int32_t half = n / 2;
        // The packed form has the real parts of bins 0 to N/2 first, then the imaginary parts of
        // bins 1 to N/2 - 1. For n = 64, scratch[32] is the real part of bin 32 and scratch[33]
        // the imaginary part of bin 1.
        spectrum[0] = scratch[0];
        spectrum[1] = 0.0f;
        for (std::int32_t k = 1; k < half; ++k) {
            spectrum[2 * k] = scratch[k];
            spectrum[2 * k + 1] = scratch[half + k];
        }
        spectrum[n] = scratch[half];
        spectrum[n + 1] = 0.0f;
    });
}

std::int32_t RealFftInverse(const RealFft* state, const float* spectrum, float* output, float* scratch) noexcept {
    return RunTransform(state, spectrum, output, scratch, DirectInverse, [&](std::int32_t n) {
        const std::int32_t half = n / 2;
        scratch[0] = spectrum[0];
        scratch[half] = spectrum[n];
        for (std::int32_t k = 1; k < half; ++k) {
            scratch[k] = spectrum[2 * k];
            scratch[half + k] = spectrum[2 * k + 1];
        }
        // The packed spectrum fills the first n floats of the scratch, so the transform's own work
        // space starts after them.
        KivOx7uFftInverseReal(state->plan, scratch, output, scratch + n);
    });
}

// Frees nothing: the block stays with the caller, and only the header is reset.
std::int32_t RealFftRelease(RealFft* state) noexcept {
    if (state == nullptr) return KivEnhancerStatus::BadArgument;
    *state = RealFft{};
    return KivEnhancerStatus::Ok;
}
