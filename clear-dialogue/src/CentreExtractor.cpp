// Centre extractor. Process and Reset are real-time safe: no allocation, no
// locks, no system calls.
#include "kiv/clear-dialogue/CentreExtractor.h"

#include <algorithm>
#include <cmath>

#include "kiv/dsp/FloatArrays.h"
#include "kiv/nn-runtime/Kernels.h"

using Kiv::Nn::FirstOrderFilter;

namespace {

// Serves as the longest stretch processed at once, the number of samples between target updates,
// and the length of a gain ramp.
constexpr std::int32_t kBlock = 128;
// 2^22, which is 1.0 in the parameter words; kQ22 converts them to float.
constexpr std::int32_t kDefaultGain = 0x400000;
constexpr float kQ22 = 1.0f / 4194304.0f;

// a1, b0, b1 of y = b0 x + b1 x_prev - a1 y_prev.
constexpr float kLevelSmoother[3] = {-0.9953967f, 0.0036826406f, 0.0036826406f};
// The two b terms cancel, so a constant input settles to zero, while at half the sample rate the
// gain is 1.9338478 / 1.9338478 = 1.
constexpr float kHighPass[3] = {-0.9338478f, 0.9669239f, -0.9669239f};  // -3 dB near 520 Hz at 48 kHz

constexpr float kInputScale = 0.63f;
constexpr float kMidSideScale = 0.8f;
constexpr float kOutputScale = 0.9981479f;

}  // namespace

// Everything that carries over between calls. Each gain moves by its step towards its target, and
// both adaptive filters are set up on the same coefficient array, which Targets rewrites before it
// runs them.
struct CentreExtractorState {
    std::int32_t counter;
    std::int32_t reserved;
    FirstOrderFilter levelBalance, levelWidth;                    // L1, L2
    FirstOrderFilter highLeft, highRight, highSide, highMid;      // H1..H4
    FirstOrderFilter adaptiveWidth, adaptiveBalance;              // A1, A2
    float adaptiveCoefficients[3];
    float step[3];
    float gain[3];
    float target[3];
};

namespace {

// log2 |x| / 32, from a quadratic on [0.5, 1) and the doublings that bring
// |x| (at least 2^-31) there.
float Level(float x) noexcept {
    // The floor is 2^-31, so silence gives a finite level of about -31/32.
    float v = std::max(std::fabs(x), 4.656612873e-10f);
    float k = 0.0f;
    if (v < 0.5f) {
        int e = 0;
        v = std::frexp(v, &e);
        // Each doubling is worth 1/32. For 0.25, frexp gives 0.5 and exponent -1, so k is 1 and
        // the result is about -0.0310 - 0.03125 = -0.0622, close to the exact -0.0625.
        k = static_cast<float>(-e);
    }
    return (0.12477448f - 0.04215279f * v) * v - 0.08282631f - 0.03125f * k;
}

std::uint32_t Align8(std::uint32_t v) noexcept { return (v + 7u) & ~7u; }

// Keeps the raw words for CentreExtractorGetParameters and the floats derived from them for
// processing. It checks no ranges; CentreExtractorSetParameters does that before calling it.
void Apply(CentreExtractor* handle, const CentreExtractorParameters& p) noexcept {
    handle->words = p;
    handle->enable = p.enable;
    handle->inputGain = static_cast<float>(p.inputGain) * kQ22;
    handle->centreInLR = static_cast<float>(p.centreInLR) * kQ22;
    // A word of 0 gives about 0.104 and a full-scale word about 0.311, so the limit stays above
    // the 0.0727 floor used in Targets.
    handle->limit = (static_cast<float>(p.limit) * kQ22 * 4.0f + 2.0f) * 0.051905125f;
}

// The clamp holds the result between 0.0001 and 1, so a gain target can't amplify.
float Gain(float exponent) noexcept { return std::pow(10.0f, std::clamp(exponent, -4.0f, 0.0f)); }

// Moves g by its step, never past the target.
float Ramp(float g, float step, float target) noexcept {
    const float next = g + step;
    // Rounding in the repeated additions, or more samples than the step was planned for, could
    // carry the gain too far; it then rests on the target.
    if ((step > 0.0f && next > target) || (step < 0.0f && next < target)) return target;
    return next;
}

// Turns the latest smoothed level differences, right minus left in x0 and mid minus side in x1,
// into three gain targets and the steps towards them.
void Targets(CentreExtractor* handle, float x0, float x1) noexcept {
    CentreExtractorState& s = *handle->state;
    const float a = 1.3f * x1;
    const float big = 2.0f * std::max(std::fabs(x0), std::fabs(a));
    const float c = big < 0.072667174f ? 0.072667174f : std::min(handle->limit, big);
    // A larger difference gives a smaller k and so faster smoothing: about 0.998 at the floor and
    // 0.910 at the highest limit. Differences that are almost zero take the factor 1 instead,
    // which gives k = 0.656.
    const float k = 1.024525f - 0.368133f * (big < 0.0007266718f ? 1.0f : c);
    s.adaptiveCoefficients[0] = -k;
    // With b0 = 1 - k the gain for a steady input is (1 - k) / (1 - k) = 1, so changing k alters
    // the speed but not the settled value.
    s.adaptiveCoefficients[1] = 1.0f - k;
    s.adaptiveCoefficients[2] = 0.0f;
    const float wide = 2.0f * a;
    float sw = 0.0f, sb = 0.0f;
    Kiv::Nn::FirstOrderFilterProcess(&s.adaptiveWidth, &wide, &sw, 1);
    Kiv::Nn::FirstOrderFilterProcess(&s.adaptiveBalance, &x0, &sb, 1);
    const float d = sb * 0.5f;
    // Falls as mid outweighs side. At sw = 0 and d = 0 the exponent is -19.265919 * 0.15571538 =
    // -3, so the side gains are 0.001 times keep; from sw of about 0.104 they reach keep in full.
    const float f = 0.15571538f - 1.5f * sw;
    const float keep = 1.0f - handle->centreInLR;
    // A positive d means the right is louder, which reduces how much of it is taken from the left;
    // the next line mirrors this. With centreInLR at 1.0, keep is 0 and nothing is subtracted.
    s.target[0] = Gain(-19.265919f * std::max({f, d, 0.0f})) * keep;
    s.target[1] = Gain(-19.265919f * std::max({f, -d, 0.0f})) * keep;
    s.target[2] = Gain(-19.265919f * (std::fabs(d) * 0.5f + 0.015571538f - 0.075f * sw));
    for (int i = 0; i < 3; ++i) s.step[i] = (s.target[i] - s.gain[i]) / static_cast<float>(kBlock);
}

}  // namespace

std::uint32_t CentreExtractorGetSize() noexcept {
    return Align8(sizeof(CentreExtractor)) + Align8(sizeof(CentreExtractorState));
}

// Six rows of floats, each rounded up to 8 bytes, matching the stride in CentreExtractorProcess: 5
// frames need 3 * 48 = 144 bytes. Above 128 frames the size stays at 3072.
std::uint32_t CentreExtractorGetScratchSize(std::int32_t frames) noexcept {
    const std::int32_t n = std::clamp(frames, 0, kBlock);
    return 48u * static_cast<std::uint32_t>((4 * n + 7) / 8);
}

// Places the handle and its state as two separate blocks, from the allocator if one is given,
// otherwise from memory, which must hold CentreExtractorGetSize bytes. The caller's pointer is set
// at the end, so it stays unchanged on an error.
std::int32_t CentreExtractorCreate(CentreExtractor** handle, void* memory, const RuntimeAllocator* allocator) noexcept {
    if (handle == nullptr || (memory == nullptr && allocator == nullptr)) return KivEnhancerStatus::BadArgument;
    MemoryArena arena{static_cast<std::uint8_t*>(memory), static_cast<std::int32_t>(CentreExtractorGetSize())};
    const RuntimeAllocator own = ArenaAllocator(&arena);
    const RuntimeAllocator& a = allocator != nullptr ? *allocator : own;
    if (a.alloc == nullptr) return KivEnhancerStatus::BadArgument;
    void* h = a.alloc(sizeof(CentreExtractor), 8, 0x40000000u, a.context);
    if (h == nullptr) return KivEnhancerStatus::MissingObject;
    if ((reinterpret_cast<std::uintptr_t>(h) & 7u) != 0) return KivEnhancerStatus::Misaligned;
    void* st = a.alloc(sizeof(CentreExtractorState), 8, 0x40000001u, a.context);
    if (st == nullptr) return KivEnhancerStatus::MissingObject;
    if ((reinterpret_cast<std::uintptr_t>(st) & 7u) != 0) return KivEnhancerStatus::Misaligned;
    auto* x = static_cast<CentreExtractor*>(h);
    *x = CentreExtractor{};
    x->state = static_cast<CentreExtractorState*>(st);
    *x->state = CentreExtractorState{};
    CentreExtractorState& s = *x->state;
    Kiv::Nn::FirstOrderFilterInit(&s.levelBalance, kLevelSmoother);
    Kiv::Nn::FirstOrderFilterInit(&s.levelWidth, kLevelSmoother);
    for (FirstOrderFilter* f : {&s.highLeft, &s.highRight, &s.highSide, &s.highMid}) {
        Kiv::Nn::FirstOrderFilterInit(f, kHighPass);
    }
    Kiv::Nn::FirstOrderFilterInit(&s.adaptiveWidth, s.adaptiveCoefficients);
    Kiv::Nn::FirstOrderFilterInit(&s.adaptiveBalance, s.adaptiveCoefficients);
    // Needs x->state to be set already, because Reset rejects a handle without one.
    CentreExtractorReset(x);
    Apply(x, {1, kDefaultGain, 0, kDefaultGain});
    *handle = x;
    return KivEnhancerStatus::Ok;
}

std::int32_t CentreExtractorRelease(CentreExtractor* handle, const RuntimeAllocator* allocator) noexcept {
    if (handle == nullptr) return KivEnhancerStatus::BadArgument;
    // With no free function there is nothing to hand back, and the memory stays with the caller.
    if (allocator == nullptr || allocator->free == nullptr) return KivEnhancerStatus::Ok;
    // The state goes first because its pointer is stored in the handle.
    if (handle->state != nullptr) allocator->free(handle->state, allocator->context);
    handle->state = nullptr;
    allocator->free(handle, allocator->context);
    return KivEnhancerStatus::Ok;
}

std::int32_t CentreExtractorReset(CentreExtractor* handle) noexcept {
    if (handle == nullptr || handle->state == nullptr) return KivEnhancerStatus::BadArgument;
    CentreExtractorState& s = *handle->state;
    s.counter = 0;
    for (FirstOrderFilter* f : {&s.levelBalance, &s.levelWidth, &s.highLeft, &s.highRight, &s.highSide, &s.highMid,
                                &s.adaptiveWidth, &s.adaptiveBalance}) {
        Kiv::Nn::FirstOrderFilterClearState(f);
    }
    // With zero gains the centre is silent and nothing is subtracted from left and right until
    // Targets first runs. The parameters are left as they were.
    for (int i = 0; i < 3; ++i) s.step[i] = s.gain[i] = s.target[i] = 0.0f;
    s.adaptiveCoefficients[0] = s.adaptiveCoefficients[1] = s.adaptiveCoefficients[2] = 0.0f;
    return KivEnhancerStatus::Ok;
}

std::int32_t CentreExtractorGetParameters(const CentreExtractor* handle, CentreExtractorParameters* parameters) noexcept {
    if (handle == nullptr || parameters == nullptr) return KivEnhancerStatus::BadArgument;
    *parameters = handle->words;
    return KivEnhancerStatus::Ok;
}

std::int32_t CentreExtractorSetParameters(CentreExtractor* handle, const CentreExtractorParameters* parameters) noexcept {
    if (handle == nullptr || parameters == nullptr) return KivEnhancerStatus::BadArgument;
    const CentreExtractorParameters& p = *parameters;
    if (p.enable < 0 || p.enable > 1) return CentreExtractorStatus::BadEnable;
    // The lower bound is 2^18 / 2^22 = 1/16. All checks come before Apply, so a rejected set
    // leaves the current parameters in force.
    if (p.inputGain < 0x40000 || p.inputGain > kDefaultGain) return CentreExtractorStatus::BadInputGain;
    if (p.centreInLR < 0 || p.centreInLR > kDefaultGain) return CentreExtractorStatus::BadCentreInLR;
    if (p.limit < 0 || p.limit > kDefaultGain) return CentreExtractorStatus::BadLimit;
    Apply(handle, p);
    return KivEnhancerStatus::Ok;
}

std::int32_t CentreExtractorProcess(CentreExtractor* handle, float* centre, float* left, float* right,
                                    std::int32_t frames, void* scratch) noexcept {
    if (handle == nullptr || handle->state == nullptr || centre == nullptr || left == nullptr || right == nullptr ||
        scratch == nullptr || frames <= 0) {
        return KivEnhancerStatus::BadArgument;
    }
    // Done in place and before the enable test, so the input gain also applies when extraction is
    // off.
    VectorScaleInPlace(left, handle->inputGain, frames);
    VectorScaleInPlace(right, handle->inputGain, frames);
    if (handle->enable == 0) {
        ZeroFloats(centre, static_cast<std::uint32_t>(frames));
        return KivEnhancerStatus::Ok;
    }
    CentreExtractorState& s = *handle->state;
    const std::int32_t length = std::min(frames, kBlock);
    // 300 frames give two blocks of 128, and the last 44 samples of left and right receive the
    // input gain alone. A call of 50 frames is one block of 50.
    const std::int32_t blocks = std::max(1, frames / kBlock);
    auto* buffers = static_cast<float*>(scratch);
    const std::int32_t stride = (length + 1) & ~1;  // 8-byte rows
    float* sl = buffers;
    float* sr = sl + stride;
    float* mid = sr + stride;
    float* side = mid + stride;
    float* t = side + stride;
    float* u = t + stride;

    for (std::int32_t b = 0; b < blocks; ++b) {
        float* l = left + static_cast<std::int64_t>(b) * length;
        float* r = right + static_cast<std::int64_t>(b) * length;
        float* c = centre + static_cast<std::int64_t>(b) * length;
        for (std::int32_t i = 0; i < length; ++i) {
            // A non-finite sample counts as silence, so it cannot stick in the sections.
            sl[i] = std::isfinite(l[i]) ? kInputScale * l[i] : 0.0f;
            sr[i] = std::isfinite(r[i]) ? kInputScale * r[i] : 0.0f;
            mid[i] = kMidSideScale * (sl[i] + sr[i]);
            side[i] = kMidSideScale * (sl[i] - sr[i]);
        }
        Kiv::Nn::FirstOrderFilterProcess(&s.highLeft, sl, t, length);
        Kiv::Nn::FirstOrderFilterProcess(&s.highRight, sr, u, length);
        for (std::int32_t i = 0; i < length; ++i) t[i] = Level(u[i]) - Level(t[i]);
        Kiv::Nn::FirstOrderFilterProcess(&s.levelBalance, t, t, length);
        // The last smoothed value stands for the whole block; it is read here because the next
        // filter overwrites t.
        const float x0 = t[length - 1];
        Kiv::Nn::FirstOrderFilterProcess(&s.highSide, side, t, length);
        Kiv::Nn::FirstOrderFilterProcess(&s.highMid, mid, u, length);
        // Mid minus side, so the value rises as the two channels become more alike.
        for (std::int32_t i = 0; i < length; ++i) t[i] = Level(u[i]) - Level(t[i]);
        Kiv::Nn::FirstOrderFilterProcess(&s.levelWidth, t, t, length);
        const float x1 = t[length - 1];

        // Targets once per 128 samples counted across calls of any length.
        s.counter += length;
        // Calls of 50 samples count 50, 100, 150, so the third one updates and leaves 22. The
        // counter starts below 128 and a block adds at most 128, so one subtraction is enough.
        if (s.counter >= kBlock) {
            s.counter -= kBlock;
            Targets(handle, x0, x1);
        }
        for (std::int32_t i = 0; i < length; ++i) {
            s.gain[0] = Ramp(s.gain[0], s.step[0], s.target[0]);
            s.gain[1] = Ramp(s.gain[1], s.step[1], s.target[1]);
            s.gain[2] = Ramp(s.gain[2], s.step[2], s.target[2]);
            // Both outputs are built from the scaled copies, since l[i] has already been
            // overwritten when r[i] is computed.
            l[i] = (sl[i] - s.gain[0] * sr[i]) * kOutputScale;
            r[i] = (sr[i] - s.gain[1] * sl[i]) * kOutputScale;
            c[i] = s.gain[2] * mid[i];
        }
    }
    const std::int32_t written = blocks * length;
    // Clears the centre for samples after the last whole block, such as the 44 left over from 300.
    if (written < frames) ZeroFloats(centre + written, static_cast<std::uint32_t>(frames - written));
    return KivEnhancerStatus::Ok;
}
