// A test-only definition library under the clear dialogue effect's identity
// (uuid, parameters version 2, integer level parameter 3 of -24..24), for the
// user settings tests until the effect's own libraries exist. Its UNCO payload
// is three little-endian 32-bit fields: mode, cross-fade smoothing (float),
// level (signed).
#include "kiv/plugin-core/effect/EffectLibraries.h"

#include <cstring>

namespace {

using namespace Kiv::PluginCore;
using Kiv::GenericSdk::Adapt;
using Kiv::GenericSdk::ModuleVerbs;
using Kiv::GenericSdk::NoFeatureEffect;
using Kiv::GenericSdk::ParameterSetter;

// Serves a parameter definition without any audio processing. The parameter tree is built in a
// fixed order, and two helpers move values between that tree and the plain record by position. The
// image verbs turn the record into a framed byte image and back, sharing one size constant,
// identity and version, so writer and readers have to change together. The exported factory at the
// end hands the whole definition to the library loader.
struct StandInParameters {
    std::int32_t mode;
    float crossFadeSmoothing;
    std::int32_t level;
};
// Exists to give the verb table a compiled record type; no verb here fills or reads it.
struct StandInCompiled {
    std::int32_t unused;
};

// The 12 bytes are the payload, three fields of 4 bytes each. A new field has to raise this, since
// the writer stamps it into the image and the reader demands exactly this length.
constexpr std::uint64_t kImageSize = KivImageMinimumSize + 12;
constexpr std::int32_t kBadArgument = -1003000;
constexpr std::int32_t kBadImage = -1005000;

// The aliases and constants are looked up by name from the generic templates, so they have to keep
// their spelling. Everything is static; there is no per-instance state.
struct ClearDialogueStandIn : NoFeatureEffect {
    using ParameterRecord = StandInParameters;
    using CompiledRecord = StandInCompiled;
    using Common = PluginCoreCommon;
    using List = ParameterEnumerable;

    static constexpr const char* DisplayName = "Clear Dialogue (test stand-in)";
    static constexpr const char* Identifier = "ClearDialogueStandIn";
    static constexpr const char* Description = "Parameters of the clear dialogue effect, for tests";
    static constexpr std::uint32_t Version[4] = {2026, 1, 0, 0};
    static constexpr InterfaceId Uuid = Kiv::Platform::MakeGuid("5FD174BA-222F-48F8-9E7D-114E0720E478");
    static constexpr std::uint32_t FeatureImageVersion = 1;
    // Goes into the image header on writing and is passed to the header check on reading, so
    // changing it affects images that were already saved.
    static constexpr std::uint32_t ParametersVersion = 2;
    static constexpr std::uint32_t CompiledParametersVersion = 2;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool ProcessorOnIProcessor2 = true;

    // Parameters: 1 mode, 2 crossFadeSmoothing, 3 level.
    static void BuildParameters(const Common& creator, const FeatureRecord&, List& list) {
        // The identifiers count from 1, while the list positions used by the two record helpers
        // count from 0, so identifier 1 sits at position 0.
        Ref<IntegerParameter> mode(creator.CreateIntegerParameter(1, "Mode", "mode", "Processing mode", 0, 3, 0, 0));
        Ref<FloatParameter> fade(creator.CreateFloatParameter(2, "Cross-Fade Smoothing", "crossFadeSmoothing",
                                                              "Enable cross-fade time in ms", 0.0f, 1000.0f, 20.0f,
                                                              20.0f));
        // The range repeats the limits in CheckParameters; change both together.
        Ref<IntegerParameter> level(
            creator.CreateIntegerParameter(3, "Level", "level", "Dialogue level", -24, 24, 0, 0));
        // The order of these calls fixes the positions 0, 1 and 2 that FillParameterRecord and
        // ApplyParameterRecord rely on.
        list.Add(mode.Get());
        list.Add(fade.Get());
        list.Add(level.Get());
    }
    // Copies tree to record. The record is written only once all three lookups have succeeded, so
    // a false result leaves it untouched.
    static bool FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params) {
        auto* mode = Kiv::GenericSdk::IntegerAt(list, 0);
        auto* fade = Kiv::GenericSdk::FloatAt(list, 1);
        auto* level = Kiv::GenericSdk::IntegerAt(list, 2);
        if (mode == nullptr || fade == nullptr || level == nullptr) return false;
        *params = {mode->GetValue(), fade->GetValue(), level->GetValue()};
        return true;
    }
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,
                                     ParameterSetter& set) {
        // The chain stops at the first setter that fails, so the later parameters are then not
        // attempted.
        return set.Integer(list.At(0), params->mode) && set.Float(list.At(1), params->crossFadeSmoothing) &&
               set.Integer(list.At(2), params->level);
    }

    static std::int32_t CheckParameters(const FeatureRecord*, const ParameterRecord* p) noexcept {
        if (p == nullptr) return kBadArgument;
        // Both limits are inclusive: 24 gives 0, 25 gives -1004000.
        return p->level >= -24 && p->level <= 24 ? 0 : -1004000;
    }
    static std::int32_t GetParametersSize(const FeatureRecord*, std::uint64_t* s) noexcept {
        if (s == nullptr) return kBadArgument;
        *s = sizeof(ParameterRecord);
        return 0;
    }
    // These defaults repeat the ones given to the tree in BuildParameters (mode 0, smoothing 20,
    // level 0), so that a fresh record and a fresh tree agree.
    static std::int32_t InitialiseParameters(const FeatureRecord*, ParameterRecord* p) noexcept {
        if (p == nullptr) return kBadArgument;
        *p = {0, 20.0f, 0};
        return 0;
    }
    // The size is the same for every record, so the record is only tested for null and its values
    // are not read.
    static std::int32_t GetParametersImageSize(const ParameterRecord* p, std::uint64_t* s) noexcept {
        if (p == nullptr || s == nullptr) return kBadArgument;
        *s = kImageSize;
        return 0;
    }
    // The caller's buffer must hold kImageSize bytes; no length is passed in, so it can't be
    // checked here.
    static std::int32_t WriteParametersImage(std::uint8_t* b, const ParameterRecord* p) noexcept {
        if (b == nullptr || p == nullptr) return kBadArgument;
        std::uint8_t* position =
            kivImageWriteHeader(b, kImageSize, Uuid, KivImageTagParameters, ParametersVersion);
        // Keeps the start of the payload, because position moves on with each field and the
        // trailer call needs both ends.
        std::uint8_t* payload = position;
        position = kivWriteUInt32(position, static_cast<std::uint32_t>(p->mode));
        position = kivWriteFloat(position, p->crossFadeSmoothing);
        // The cast keeps the bit pattern of a negative level: -3 is stored as 0xFFFFFFFD and the
        // reader's cast back gives -3.
        position = kivWriteUInt32(position, static_cast<std::uint32_t>(p->level));
        kivImageWriteTrailer(position, payload, kImageSize);
        return 0;
    }
    static std::int32_t GetParametersSizeFromImage(const std::uint8_t* i, std::uint64_t n, std::uint64_t* s) noexcept {
        const std::uint8_t* position = i;
        if (i == nullptr || s == nullptr) return kBadArgument;
        // The length is compared first, so the header is parsed only when the image has exactly
        // the expected size. One byte more or less is refused with kBadImage.
        if (n != kImageSize || kivImageReadHeader(&position, n, Uuid, KivImageTagParameters, ParametersVersion) != 0)
            return kBadImage;
        *s = sizeof(ParameterRecord);
        return 0;
    }
    static std::int32_t ReadParametersImage(const std::uint8_t* i, std::uint64_t n, ParameterRecord* p,
                                            std::uint64_t s) noexcept {
        std::uint64_t size = 0;
        // Runs the size query first, so a wrong length or header is reported before a null or too
        // small record, and nothing is written to the record in either case.
        if (const std::int32_t r = GetParametersSizeFromImage(i, n, &size); r != 0) return r;
        // A record buffer larger than needed is accepted; only a smaller one is refused.
        if (p == nullptr || s < size) return kBadArgument;
        // The size query advanced only its own local pointer, so the header has to be skipped
        // again here.
        const std::uint8_t* position = i + KivImageHeaderSize;
        // The integer fields are read as unsigned words and cast to signed afterwards, mirroring
        // the writer; the float goes straight into the record.
        std::uint32_t mode = 0, level = 0;
        position = kivReadUInt32(position, &mode);
        position = kivReadFloat(position, &p->crossFadeSmoothing);
        kivReadUInt32(position, &level);
        p->mode = static_cast<std::int32_t>(mode);
        p->level = static_cast<std::int32_t>(level);
        return 0;
    }

    // A definition only: the compile and run-time verbs refuse.
    static std::int32_t Refuse() noexcept { return kBadArgument; }
    // Adapt lets the one argument-free Refuse fill slots of differing signatures. The entries are
    // designated initialisers, so they must stay in the order in which ModuleVerbs declares its
    // members.
    static constexpr ModuleVerbs<FeatureRecord, ParameterRecord, CompiledRecord> Verbs = {
        .CheckParameters = CheckParameters,
        .GetParametersSize = GetParametersSize,
        .InitialiseParameters = InitialiseParameters,
        .GetParametersImageSize = GetParametersImageSize,
        .WriteParametersImage = WriteParametersImage,
        .GetParametersSizeFromImage = GetParametersSizeFromImage,
        .ReadParametersImage = ReadParametersImage,
        .GetCompiledParametersSize = Adapt<Refuse>,
        .CompileParameters = Adapt<Refuse>,
        .GetCompiledParametersImageSize = Adapt<Refuse>,
        .WriteCompiledParametersImage = Adapt<Refuse>,
        .GetCompiledParametersSizeFromImage = Adapt<Refuse>,
        .ReadCompiledParametersImage = Adapt<Refuse>,
        .GetInstanceSize = Adapt<Refuse>,
        .Init = Adapt<Refuse>,
        .Release = Adapt<Refuse>,
        .Process = Adapt<Refuse>,
        .Reset = Adapt<Refuse>,
        .GetCurrentLatency = Adapt<Refuse>,
        .GetEnabled = Adapt<Refuse>,
        .SetEnabled = Adapt<Refuse>,
        .SetCompiledParameters = Adapt<Refuse>,
    };
};

}  // namespace

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free) {
    // C linkage keeps the export name unmangled, so a loader can find it by that plain name. The
    // host's allocate and free functions are passed on to the factory.
    return CreateClassFactory<Kiv::GenericSdk::DefinitionLibraryFactory<ClearDialogueStandIn>>(allocate, free);
}
