// Records, images and the instance of the one-shelf enhancement effects.
// Process, Reset, SetEnabled, GetEnabled, GetCurrentLatency and
// SetCompiledParameters allocate nothing, take no lock and make no system call.
#include "kiv/shelf-enhancement/ShelfEnhancement.h"

#include <cmath>
#include <cstring>

#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/KivModuleImages.h"
#include "kiv/dsp/KivModuleShell.h"

namespace KivShelfEnhancement {
namespace {

// Two floats of 4 bytes: crossFadeSmoothing and level.
constexpr std::uint32_t kParametersPayload = 8;
// After the configuration come the reserved word (4), the cross-fade coefficient (4) and five
// shelf coefficients (20), 28 bytes together. The record's 12 zero bytes are not stored.
constexpr std::uint32_t kCompiledPayload = KivModuleConfigImageSize + 28;
// Ties the public sizes to the payloads: 48 - 8 leaves 40 bytes of framing, and 92 - 40 - 28
// leaves 24 for the configuration. A new field must change the payload, the public size, the
// writer and the reader together.
static_assert(KivImageMinimumSize + kParametersPayload == ParametersImageSize);
static_assert(KivImageMinimumSize + kCompiledPayload == CompiledImageSize);
constexpr float kMaxCrossFadeMs = 100.0f;
// The level given to ComputeSmoothingCoefficient along with the fade time; -100 dB is an amplitude
// of 0.00001.
constexpr float kCrossFadeLevelDb = -100.0f;

constexpr KivModuleResult kCompiledReserved = -1003008;
constexpr KivModuleResult kCompiledCoefficient = -1003012;

// Both ends count as inside. A NaN fails both comparisons and so is out of range.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }

using Runtime = KivModuleRuntime<Instance>;

// The first factor is widened so that the whole product is computed in 64 bits: any frame count is
// allowed, and a large one would overflow 32. For 512 frames of 2 channels the result is 4096
// bytes.
std::uint64_t DryBytes(const KivModuleConfig& config) {
    return std::uint64_t{config.inputFrameCount} * config.inputChannelCount * sizeof(float);
}

// Size of a cascade for one channel, rounded up to the module alignment. The channel count 1 must
// match the one StartInstance passes to RampedBiquadCascadeInit, or the placed memory would not
// fit the cascade.
std::uint64_t CascadeBytes() {
    std::uint64_t size = 0;
    RampedBiquadCascadeGetInstanceSize(1, &size);
    return KivModuleAlignUp(size);
}

// Header of one image kind; on success *position is the payload of exactly `payload` bytes.
KivModuleResult ReadHeader(const std::uint8_t** position, std::uint64_t length, const GUID& uuid, const char tag[4],
                           std::uint32_t payload) {
    KivModuleImagePayload read;
    // On failure *position stays at the start of the image.
    if (const KivModuleResult r = KivModuleReadImageHeader(*position, length, uuid, tag, ImageVersion, &read);
        r != KivResult::Success) {
        return r;
    }
    // The payload must match exactly, so a longer one is refused as well as a shorter one. This
    // lets the readers take their fixed fields without a length test at each.
    if (read.size != payload) return KivResult::ImageSizeDiffers;
    *position = read.data;
    return KivResult::Success;
}

// The record size of an image of `tag` with a payload of `payload` bytes:
// that of Record.
template <class Record>
KivModuleResult RecordSizeFromImage(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size,
                                    const GUID& uuid, const char tag[4], std::uint32_t payload) {
    // Checked before the header is read, and *size is written only after the image has passed.
    if (image == nullptr || size == nullptr) return KivResult::NullArgument;
    const std::uint8_t* p = image;
    if (const KivModuleResult r = ReadHeader(&p, length, uuid, tag, payload); r != KivResult::Success) return r;
    *size = sizeof(Record);
    return KivResult::Success;
}

// A reader's checks before the fields: the pointers, the image, then the
// caller's record size against the image's.
template <class Record>
KivModuleResult CheckRead(const std::uint8_t* image, std::uint64_t length, const Record* record, std::uint64_t size,
                          const GUID& uuid, const char tag[4], std::uint32_t payload) {
    if (image == nullptr || record == nullptr) return KivResult::NullArgument;
    std::uint64_t needed = 0;
    // Besides the size, this validates the header and the payload length, on which the readers'
    // field reads rely.
    if (const KivModuleResult r = RecordSizeFromImage<Record>(image, length, &needed, uuid, tag, payload);
        r != KivResult::Success) {
        return r;
    }
    // The caller's size must equal sizeof(Record), 8 for parameters and 64 for compiled records; a
    // larger buffer size is refused too.
    return needed != size ? KivResult::ImageSizeDiffers : KivResult::Success;
}

// Clears the filter state, so the cascades do not resume from samples of an earlier stretch of
// audio. Shared by the fade in Process and by Reset. Slots from cascadeCount on were never placed
// and must not be touched.
void EndFade(Instance& head) {
    for (std::uint32_t i = 0; i < head.cascadeCount; ++i) RampedBiquadCascadeReset(head.cascades[i]);
}

}  // namespace

KivModuleResult CheckConfiguration(const KivModuleConfig* config, std::uint32_t minChannels,
                                   std::uint32_t maxChannels) noexcept {
    // Any frame count, the same in and out.
    return KivModuleCheckStreamConfiguration(config, 0, UINT32_MAX, minChannels, maxChannels);
}

KivModuleResult CheckParameters(const KivShelfEnhancementParameters* params, float minLevel, float maxLevel) noexcept {
    if (params == nullptr) return KivResult::NullArgument;
    // The argument is the field's position in the record: 0 gives -1004000 for the fade time, and
    // 1 below gives -1004001 for the level. When both are wrong, the fade time is reported.
    if (!InRange(params->crossFadeSmoothing, 0.0f, kMaxCrossFadeMs)) return KivResult::ParameterOutOfRange(0);
    if (!InRange(params->level, minLevel, maxLevel)) return KivResult::ParameterOutOfRange(1);
    return KivResult::Success;
}

// Frame counts are not part of the match, since neither coefficient set depends on the block size.
// Rates are, because both do.
KivModuleResult CheckCompiledAgainst(const KivModuleConfig* config,
                                     const KivShelfEnhancementCompiledParameters* compiled) noexcept {
    return KivModuleCheckCompiledRecord(config, compiled, KivModuleCompiledMatch::ChannelsAndRates,
                                        kCompiledCoefficient, KivModuleFadeCoefficientValid{});
}

void FillCompiled(const KivModuleConfig& config, const KivShelfEnhancementParameters& params,
                  const KivBiquadCoefficients& shelf, KivShelfEnhancementCompiledParameters* compiled) noexcept {
    // Sets the reserved word and the 12 trailing bytes to 0 along with the rest. The later checks
    // insist on a zero reserved word.
    std::memset(compiled, 0, sizeof(*compiled));
    compiled->config = config;
    ComputeSmoothingCoefficient(config.inputSampleRate, params.crossFadeSmoothing, kCrossFadeLevelDb,
                                &compiled->crossFadeCoefficient);
    compiled->shelf = shelf;
}

// Tests only the pointers; the ranges are the caller's to check, as ParametersImageOf::Write does.
KivModuleResult WriteParametersImage(std::uint8_t* buffer, const KivShelfEnhancementParameters* params,
                                     const GUID& uuid) noexcept {
    if (buffer == nullptr || params == nullptr) return KivResult::NullArgument;
    std::uint8_t* p = KivModuleBeginImage(buffer, ParametersImageSize, uuid, KivImageTagParameters, ImageVersion);
    // The field order is the image format, and ReadParametersImage must follow it.
    p = kivWriteFloat(p, params->crossFadeSmoothing);
    p = kivWriteFloat(p, params->level);
    // Gets both the position reached and the expected total, so the fields written above have to
    // add up to ParametersImageSize.
    return KivModuleFinishImage(buffer, p, ParametersImageSize);
}

KivModuleResult GetParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size,
                                           const GUID& uuid) noexcept {
    return RecordSizeFromImage<KivShelfEnhancementParameters>(image, length, size, uuid, KivImageTagParameters,
                                                              kParametersPayload);
}

KivModuleResult ReadParametersImage(const std::uint8_t* image, std::uint64_t length,
                                    KivShelfEnhancementParameters* params, std::uint64_t size,
                                    const GUID& uuid) noexcept {
    // Everything is checked before the first field is stored, so a refused image leaves the
    // caller's record untouched.
    if (const KivModuleResult r =
            CheckRead(image, length, params, size, uuid, KivImageTagParameters, kParametersPayload);
        r != KivResult::Success) {
        return r;
    }
    const std::uint8_t* p = kivReadFloat(image + KivImageHeaderSize, &params->crossFadeSmoothing);
    kivReadFloat(p, &params->level);
    return KivResult::Success;
}

// Makes the same reserved-word test as the writer, so a size is given only for a record that can
// be written.
KivModuleResult GetCompiledParametersImageSize(const KivShelfEnhancementCompiledParameters* compiled,
                                               std::uint64_t* size) noexcept {
    if (compiled == nullptr || size == nullptr) return KivResult::NullArgument;
    if (compiled->reserved != 0) return kCompiledReserved;
    *size = CompiledImageSize;
    return KivResult::Success;
}

KivModuleResult WriteCompiledParametersImage(std::uint8_t* buffer,
                                             const KivShelfEnhancementCompiledParameters* compiled,
                                             const GUID& uuid) noexcept {
    if (buffer == nullptr || compiled == nullptr) return KivResult::NullArgument;
    if (compiled->reserved != 0) return kCompiledReserved;
    std::uint8_t* p = KivModuleBeginImage(buffer, CompiledImageSize, uuid, KivImageTagCompiled, ImageVersion);
    // The payload is 24 + 4 + 4 + 20 = 52 bytes, which with 40 of framing makes the 92 of
    // CompiledImageSize.
    p = kivWriteModuleConfig(p, &compiled->config);
    p = kivWriteUInt32(p, compiled->reserved);
    p = kivWriteFloat(p, compiled->crossFadeCoefficient);
    const KivBiquadCoefficients& k = compiled->shelf;
    // Feed-forward coefficients first, then feedback. The reader's list must keep the same order,
    // or the filter would come back with its coefficients swapped.
    for (const float v : {k.b0, k.b1, k.b2, k.a1, k.a2}) p = kivWriteFloat(p, v);
    return KivModuleFinishImage(buffer, p, CompiledImageSize);
}

KivModuleResult GetCompiledParametersSizeFromImage(const std::uint8_t* image, std::uint64_t length,
                                                   std::uint64_t* size, const GUID& uuid) noexcept {
    return RecordSizeFromImage<KivShelfEnhancementCompiledParameters>(image, length, size, uuid, KivImageTagCompiled,
                                                                      kCompiledPayload);
}

KivModuleResult ReadCompiledParametersImage(const std::uint8_t* image, std::uint64_t length,
                                            KivShelfEnhancementCompiledParameters* compiled, std::uint64_t size,
                                            const GUID& uuid) noexcept {
    if (const KivModuleResult r = CheckRead(image, length, compiled, size, uuid, KivImageTagCompiled, kCompiledPayload);
        r != KivResult::Success) {
        return r;
    }
    // The image does not carry the trailing 12 bytes, so they are cleared here rather than left as
    // the caller had them.
    std::memset(compiled, 0, sizeof(*compiled));
    const std::uint8_t* p = kivReadModuleConfig(image + KivImageHeaderSize, &compiled->config);
    // Stored as found; its value is judged when the record is checked against a configuration or
    // written again.
    p = kivReadUInt32(p, &compiled->reserved);
    p = kivReadFloat(p, &compiled->crossFadeCoefficient);
    KivBiquadCoefficients& k = compiled->shelf;
    for (float* v : {&k.b0, &k.b1, &k.b2, &k.a1, &k.a2}) p = kivReadFloat(p, v);
    return KivResult::Success;
}

// Reserves the pieces in a fixed order, each sized from the configuration and shape alone. It
// fills in pointers but initialises none of the memory behind them.
void LayInstance(KivModuleLayout& layout, const KivModuleConfig& config, Layout shape, Instance& head) noexcept {
    layout.Place(head.dry, DryBytes(config));
    // One channel's worth of samples. Without midBuffer the pointer is not set here and stays null
    // in zeroed instance memory.
    if (shape.midBuffer) layout.Place(head.mid, std::uint64_t{config.inputFrameCount} * sizeof(float));
    layout.Place(head.compiled, sizeof(KivShelfEnhancementCompiledParameters));
    for (std::uint32_t i = 0; i < shape.cascades; ++i) layout.Place(head.cascades[i], CascadeBytes());
}

// Runs after LayInstance with the same shape, since it writes through the pointers placed there.
KivModuleResult StartInstance(Instance& head, const KivShelfEnhancementCompiledParameters& compiled, bool enabled,
                              Layout shape) noexcept {
    *head.compiled = compiled;
    // Kept in the head because EndFade and SetCompiledParameters are not given the shape.
    head.cascadeCount = shape.cascades;
    for (std::uint32_t i = 0; i < shape.cascades; ++i) {
        // One channel per cascade, so a stereo effect needs two. A failure ends the start before
        // the enable state is set.
        if (RampedBiquadCascadeInit(head.cascades[i], 1, RampLength, &compiled.shelf) != KivResult::Success) {
            return KivResult::InnerFailure;
        }
        RampedBiquadCascadeReset(head.cascades[i]);
    }
    head.enabled = enabled ? 1 : 0;
    // The mix begins at its final value, so an instance started enabled is fully wet from the
    // first sample, with no fade-in.
    head.mix = enabled ? 1.0f : 0.0f;
    return KivResult::Success;
}

KivModuleResult Process(KivModuleInst* inst, float* const* channels, Route route) noexcept {
    // A never-initialised (zeroed) instance has no channels.
    if (const KivModuleResult r = Runtime::CheckProcess(inst, channels, KivModuleChannelCheck::Always);
        r != KivResult::Success) {
        return r;
    }
    Instance& head = Runtime::Head(inst);
    // The runtime gets two callbacks: one runs the effect's route over the channel pointers it is
    // handed, the other clears the cascades. They capture by reference and are used within this
    // call, so nothing outlives it.
    Runtime::EnableFade(
        head, channels, [&head, route](float* const* ch) { route(head, ch); }, [&head] { EndFade(head); });
    return KivResult::Success;
}

KivModuleResult Reset(KivModuleInst* inst) noexcept { return Runtime::Reset(inst, EndFade); }

// The shelf is a recursive filter that works sample by sample with no look-ahead, so the answer is
// a constant 0, whether enabled or not.
KivModuleResult GetCurrentLatency(KivModuleInst* inst, std::uint32_t* latency) noexcept {
    return Runtime::CurrentLatency(inst, latency, [](const Instance&) { return 0u; });
}

KivModuleResult GetEnabled(KivModuleInst* inst, bool* enabled) noexcept { return Runtime::GetEnabled(inst, enabled); }

// Touches no cascade here; the audible change is made by the fade in Process.
KivModuleResult SetEnabled(KivModuleInst* inst, bool enabled) noexcept { return Runtime::SetEnabled(inst, enabled); }

// The new record passes the same check as any other compiled record before the callback runs, so a
// refused one changes neither the stored copy nor the filters.
KivModuleResult SetCompiledParameters(KivModuleInst* inst,
                                      const KivShelfEnhancementCompiledParameters* compiled) noexcept {
    return Runtime::SetCompiled(inst, compiled, CheckCompiledAgainst,
                                [](Instance& head, const KivShelfEnhancementCompiledParameters& c) {
                                    *head.compiled = c;
                                    for (std::uint32_t i = 0; i < head.cascadeCount; ++i) {
                                        // Sets new targets rather than initialising again, which
                                        // would drop the filter state. The glide of 250 samples
                                        // lasts about 5.2 ms at 48 kHz.
                                        RampedBiquadCascadeSetCoefficients(head.cascades[i], &c.shelf);
                                    }
                                });
}

}  // namespace KivShelfEnhancement
