// What the effect adapters share: host-allocated records, image blob checks,
// and the two-phase setter that applies a record to a parameter tree.
// An effect plugs into the adapters with one traits type (EffectTraits.h).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/IBinaryRepresentable.h"
#include "kiv/plugin-core/Parameters.h"
#include "kiv/plugin-core/SystemConfiguration.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::InterfaceId;

class ParameterSetter;

// The feature side of an effect without feature values and without compile
// scratch (its module's table leaves those verbs at their defaults); its
// traits struct derives from this and supplies the rest.
struct NoFeatureEffect {
    using FeatureRecord = NoFeatureRecord;
    static constexpr bool HasFeature = false;
    static constexpr bool HasCompileScratch = false;

    static void BuildFeatureParameters(const Kiv::PluginCore::PluginCoreCommon&, Kiv::PluginCore::ParameterEnumerable&) {}
    static bool FillFeatureRecord(const Kiv::PluginCore::ParameterEnumerable&, FeatureRecord&) { return true; }
    static bool ApplyFeatureRecord(const FeatureRecord&, const Kiv::PluginCore::ParameterEnumerable&, ParameterSetter&);
};

// An effect's identity as one constant (the EffectTraits identity facts).
struct EffectIdentity {
    const char* displayName;
    const char* identifier;
    const char* description;
    std::uint32_t version[4];  // major.minor.patch.build
    InterfaceId uuid;          // also the uuid of every image
    std::uint32_t featureImageVersion;
    std::uint32_t parametersVersion;
    std::uint32_t compiledParametersVersion;
};

// The identity of the effect Name as Name##Identity: identifier "Name", uuid
// Name##Uuid, its texts, its version (major, minor, patch, build) as the
// trailing arguments and the versions of its three images.
#define KIV_EFFECT_IDENTITY_VERSIONED(Name, DisplayName, Description, FeatureVersion, ParametersVersion,              \
                                      CompiledVersion, ...)                                                            \
    inline constexpr EffectIdentity Name##Identity = {.displayName = DisplayName,                                      \
                                                      .identifier = #Name,                                             \
                                                      .description = Description,                                      \
                                                      .version = {__VA_ARGS__},                                        \
                                                      .uuid = Name##Uuid,                                              \
                                                      .featureImageVersion = FeatureVersion,                           \
                                                      .parametersVersion = ParametersVersion,                          \
                                                      .compiledParametersVersion = CompiledVersion}

// The same for an effect without a feature image whose images are versioned
// Name##ParametersImageVersion and Name##CompiledImageVersion.
#define KIV_EFFECT_IDENTITY(Name, DisplayName, Description, ...)                                                       \
    KIV_EFFECT_IDENTITY_VERSIONED(Name, DisplayName, Description, 0, Name##ParametersImageVersion,                     \
                                  Name##CompiledImageVersion, __VA_ARGS__)

// The same with a feature image versioned Name##FeatureImageVersion.
#define KIV_FEATURE_EFFECT_IDENTITY(Name, DisplayName, Description, ...)                                               \
    KIV_EFFECT_IDENTITY_VERSIONED(Name, DisplayName, Description, Name##FeatureImageVersion,                           \
                                  Name##ParametersImageVersion, Name##CompiledImageVersion, __VA_ARGS__)

namespace Detail {
// The feature side of an effect: one with feature values declares its
// feature tree itself (KIV_EFFECT_FEATURE_TREE).
template <class Feature>
struct FeatureSide {
    using FeatureRecord = Feature;
    static constexpr bool HasFeature = true;
};
template <>
struct FeatureSide<NoFeatureRecord> : NoFeatureEffect {};

template <const auto& Verbs>
using VerbsOf = std::remove_cvref_t<decltype(Verbs)>;
}  // namespace Detail

// The traits that follow from an effect's identity and the table of its
// module's verbs (records, identity facts, the verbs), with the names its
// trees are declared with. The effect's own traits struct derives from this
// and adds its trees (KIV_EFFECT_PARAMETER_TREE, KIV_EFFECT_FEATURE_TREE)
// and any trait that differs from these.
template <const EffectIdentity& Identity, const auto& ModuleTable>
struct IdentifiedEffect : Detail::FeatureSide<typename Detail::VerbsOf<ModuleTable>::FeatureRecord> {
    using ParameterRecord = typename Detail::VerbsOf<ModuleTable>::ParameterRecord;
    using CompiledRecord = typename Detail::VerbsOf<ModuleTable>::CompiledRecord;
    using Common = Kiv::PluginCore::PluginCoreCommon;
    using List = Kiv::PluginCore::ParameterEnumerable;

    static constexpr const char* DisplayName = Identity.displayName;
    static constexpr const char* Identifier = Identity.identifier;
    static constexpr const char* Description = Identity.description;
    static constexpr std::uint32_t Version[4] = {Identity.version[0], Identity.version[1], Identity.version[2],
                                                 Identity.version[3]};
    static constexpr InterfaceId Uuid = Identity.uuid;
    static constexpr std::uint32_t FeatureImageVersion = Identity.featureImageVersion;
    static constexpr std::uint32_t ParametersVersion = Identity.parametersVersion;
    static constexpr std::uint32_t CompiledParametersVersion = Identity.compiledParametersVersion;
    static constexpr bool LegacySystemConfiguration = false;
    static constexpr bool HasCompileScratch = false;
    static constexpr bool ProcessorOnIProcessor2 = true;

    static constexpr auto Verbs = ModuleTable;
};

// The parameter tree of an effect, declared inside its traits struct and
// defined in the effect's *Tree.cpp.
#define KIV_EFFECT_PARAMETER_TREE                                                                                      \
    static void BuildParameters(const Common& creator, const FeatureRecord& feature, List& list);                      \
    static bool FillParameterRecord(const List& list, const FeatureRecord& feature, ParameterRecord* params);          \
    static bool ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord& feature, const List& list,    \
                                     ParameterSetter& set)

// The feature tree of an effect with feature values, likewise.
#define KIV_EFFECT_FEATURE_TREE                                                                                        \
    static void BuildFeatureParameters(const Common& creator, List& list);                                             \
    static bool FillFeatureRecord(const List& list, FeatureRecord& feature);                                           \
    static bool ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set)

// An image blob's bytes and their real count, as every module reader takes
// them (image, length, ...): the length is the blob's size, never the total
// size the image's header states.
struct ImageBytes {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;
};
// False (and nothing for the module to read) when the blob is null, has no
// data, or holds less than a header and trailer or less than the total size
// its header states.
bool GetImageBytes(const Kiv::PluginCore::IDataBlob* blob, ImageBytes& image) noexcept;

// The 24-byte system image copied into an aligned configuration record;
// false when the blob has no data or fewer than 24 bytes.
struct ModuleConfigCopy {
    alignas(8) std::uint32_t words[6];
    const KivModuleConfig* Get() const noexcept { return reinterpret_cast<const KivModuleConfig*>(words); }
};
bool CopySystemImage(const Kiv::PluginCore::IDataBlob* blob, ModuleConfigCopy& config) noexcept;

// A record in host memory, freed with the scope. Records are requested with
// their own alignment (at least `minimum`), so a module never reads a
// misaligned field.
template <class Record>
class HostRecord {
public:
    HostRecord(const Kiv::PluginCore::PluginCoreCommon& host, std::uint32_t minimum = 1) noexcept
        : m_host(host), m_alignment(minimum > alignof(Record) ? minimum : static_cast<std::uint32_t>(alignof(Record))) {}
    HostRecord(const HostRecord&) = delete;
    HostRecord& operator=(const HostRecord&) = delete;
    ~HostRecord() { Reset(); }

    // size zero-filled bytes; false when the host refuses.
    bool Allocate(std::uint64_t size) noexcept {
        Reset();
        if (size < sizeof(Record)) return false;
        m_block = m_host.Allocate(static_cast<std::size_t>(size), m_alignment);
        if (m_block == nullptr) return false;
        std::memset(m_block, 0, static_cast<std::size_t>(size));
        m_size = size;
        return true;
    }
    void Reset() noexcept {
        if (m_block != nullptr) m_host.Free(m_block);
        m_block = nullptr;
        m_size = 0;
    }
    Record* Get() const noexcept { return static_cast<Record*>(m_block); }
    std::uint64_t Size() const noexcept { return m_size; }

private:
    const Kiv::PluginCore::PluginCoreCommon& m_host;
    std::uint32_t m_alignment;
    void* m_block = nullptr;
    std::uint64_t m_size = 0;
};

// Applies record values to parameters in two passes: Check (nothing changes;
// false when any value can never be taken, such as a non-finite float) and
// Apply (SetValue, so finite values outside a range are ignored as usual).
class ParameterSetter {
public:
    enum class Pass { Check, Apply };
    explicit ParameterSetter(Pass pass) noexcept : m_pass(pass) {}

    bool Integer(Kiv::PluginCore::IParameter* parameter, std::int32_t value) noexcept;
    bool Float(Kiv::PluginCore::IParameter* parameter, float value) noexcept;
    bool Boolean(Kiv::PluginCore::IParameter* parameter, bool value) noexcept;
    // The option whose value equals `value`; a value without an option is ignored.
    bool Enumeration(Kiv::PluginCore::IParameter* parameter, std::int32_t value) noexcept;

private:
    Pass m_pass;
};

inline bool NoFeatureEffect::ApplyFeatureRecord(const FeatureRecord&, const Kiv::PluginCore::ParameterEnumerable&,
                                                ParameterSetter&) {
    return true;
}

// Typed access to a tree member by position (no reference added); null when
// the position is empty or holds another kind.
Kiv::PluginCore::IIntegerParameter* IntegerAt(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index) noexcept;
Kiv::PluginCore::IFloatParameter* FloatAt(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index) noexcept;
Kiv::PluginCore::IBooleanParameter* BooleanAt(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index) noexcept;
Kiv::PluginCore::IEnumParameter* EnumerationAt(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index) noexcept;
// The option of `parameter` whose value equals `value` (no reference added), or null.
Kiv::PluginCore::IEnumOption* FindOption(Kiv::PluginCore::IEnumParameter* parameter, std::int32_t value) noexcept;

// Writes an object's image into `cache` (WriteTo when the object answers
// IID_IBinaryRepresentable2, whose slot follows T's) or replaces the cache with
// ToDataBlob. False when no image could be made.
template <class T>
bool WriteImageToCache(T* object, Kiv::PluginCore::Ref<Kiv::PluginCore::IDataBlob>& cache) noexcept {
    auto writer = Kiv::PluginCore::QueryAs<Kiv::PluginCore::IBinaryRepresentable2<T>>(
        object, Kiv::PluginCore::IID_IBinaryRepresentable2);
    if (writer) return writer->WriteTo(cache.Get(), true) == Kiv::PluginCore::PluginCoreSuccess;
    Kiv::PluginCore::IDataBlob* image = object->ToDataBlob();
    if (image == nullptr) return false;
    cache.Reset(image);
    return true;
}

}  // namespace Kiv::GenericSdk
