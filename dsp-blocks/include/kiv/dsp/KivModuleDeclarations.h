// Declarations of a module's verbs from its prefix and record types, one
// macro per block of the verb set (KivModule.h, which includes this header).
// Each macro only declares: every function keeps its own name, signature and
// linkage, and is defined in the module's source. Where a module's verb has
// another name or signature, its header declares that one by hand.
#pragma once

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

// <Name>Uuid, the effect uuid stamped on every image, from its registry text,
// and the layout versions of its UNCO and COMP images.
#define KIV_MODULE_IMAGE_IDENTITY(Name, uuidText, parametersVersion, compiledVersion) \
    inline constexpr GUID Name##Uuid = Kiv::Platform::MakeGuid(uuidText);            \
    inline constexpr std::uint32_t Name##ParametersImageVersion = parametersVersion;  \
    inline constexpr std::uint32_t Name##CompiledImageVersion = compiledVersion

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

// CheckConfiguration, CheckParameters and CheckCompiledParametersConfiguration
// of a module without feature values.
#define KIV_MODULE_CHECK_VERBS(prefix, Parameters, Compiled)                                        \
    KivModuleResult prefix##CheckConfiguration(const KivModuleConfig* config) noexcept;             \
    KivModuleResult prefix##CheckParameters(const Parameters* params) noexcept;                     \
    KivModuleResult prefix##CheckCompiledParametersConfiguration(const KivModuleConfig* config,     \
                                                                 const Compiled* compiled) noexcept

// The same with the feature record `Feature`, and its own check.
#define KIV_MODULE_FEATURE_CHECK_VERBS(prefix, Feature, Parameters, Compiled)                           \
    KivModuleResult prefix##CheckConfiguration(const KivModuleConfig* config) noexcept;                 \
    KivModuleResult prefix##CheckFeatureConfiguration(const Feature* feature) noexcept;                 \
    KivModuleResult prefix##CheckParameters(const Feature* feature, const Parameters* params) noexcept; \
    KivModuleResult prefix##CheckCompiledParametersConfiguration(                                       \
        const KivModuleConfig* config, const Feature* feature, const Compiled* compiled) noexcept

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// GetParametersSize, InitialiseParameters and GetCompiledParametersSize.
#define KIV_MODULE_RECORD_VERBS(prefix, Parameters)                                                                \
    KivModuleResult prefix##GetParametersSize(std::uint64_t* size) noexcept;                                       \
    KivModuleResult prefix##InitialiseParameters(Parameters* params) noexcept;                                     \
    KivModuleResult prefix##GetCompiledParametersSize(const KivModuleConfig* config, std::uint64_t* size) noexcept

#define KIV_MODULE_FEATURE_RECORD_VERBS(prefix, Feature, Parameters)                                         \
    KivModuleResult prefix##GetParametersSize(const Feature* feature, std::uint64_t* size) noexcept;         \
    KivModuleResult prefix##InitialiseParameters(const Feature* feature, Parameters* params) noexcept;       \
    KivModuleResult prefix##GetCompiledParametersSize(const KivModuleConfig* config, const Feature* feature, \
                                                      std::uint64_t* size) noexcept

// ---------------------------------------------------------------------------
// Compile step
// ---------------------------------------------------------------------------

#define KIV_MODULE_COMPILE_VERB(prefix, Parameters, Compiled)                                          \
    KivModuleResult prefix##CompileParameters(const KivModuleConfig* config, const Parameters* params, \
                                              Compiled* compiled) noexcept

#define KIV_MODULE_FEATURE_COMPILE_VERB(prefix, Feature, Parameters, Compiled)                       \
    KivModuleResult prefix##CompileParameters(const KivModuleConfig* config, const Feature* feature, \
                                              const Parameters* params, Compiled* compiled) noexcept

// GetCompileScratchSize and a CompileParameters that takes that scratch.
#define KIV_MODULE_FEATURE_SCRATCH_COMPILE_VERBS(prefix, Feature, Parameters, Compiled)                  \
    KivModuleResult prefix##GetCompileScratchSize(const KivModuleConfig* config, const Feature* feature, \
                                                  std::uint64_t* size) noexcept;                         \
    KivModuleResult prefix##CompileParameters(const KivModuleConfig* config, const Feature* feature,     \
                                              const Parameters* params, Compiled* compiled,              \
                                              void* scratch) noexcept

// ---------------------------------------------------------------------------
// Instance and runtime
// ---------------------------------------------------------------------------

// The verbs on an initialised instance, taking the channels as `Channels`
// and the flag as `Flag`; `latencyQuery` names the latency query
// (GetCurrentLatency, or GetLatency), `setter` the flag's writer (SetEnabled,
// or WriteEnabledFlag where the processor adapter wraps it).
#define KIV_MODULE_LIVE_VERBS_OF(prefix, Compiled, Channels, Flag, latencyQuery, setter)                   \
    KivModuleResult prefix##SetCompiledParameters(KivModuleInst* inst, const Compiled* compiled) noexcept; \
    KivModuleResult prefix##Process(KivModuleInst* inst, Channels channels) noexcept;                      \
    KivModuleResult prefix##Reset(KivModuleInst* inst) noexcept;                                           \
    KivModuleResult prefix##latencyQuery(KivModuleInst* inst, std::uint32_t* latency) noexcept;            \
    KivModuleResult prefix##GetEnabled(KivModuleInst* inst, Flag* enabled) noexcept;                       \
    KivModuleResult prefix##setter(KivModuleInst* inst, Flag enabled) noexcept;                            \
    KivModuleResult prefix##Release(KivModuleInst* inst) noexcept
// The common form: float* const* channels, a bool flag.
#define KIV_MODULE_LIVE_VERBS(prefix, Compiled, latencyQuery, setter)                     \
    KIV_MODULE_LIVE_VERBS_OF(prefix, Compiled, float* const*, bool, latencyQuery, setter)

// GetInstanceSize, Init and the live verbs of a module without feature
// values, with its compiled record `Compiled`.
#define KIV_MODULE_NAMED_RUNTIME_VERBS(prefix, Compiled, latencyQuery, setter)                                 \
    KivModuleResult prefix##GetInstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept;      \
    KivModuleResult prefix##Init(KivModuleInst* inst, const KivModuleConfig* config, const Compiled* compiled, \
                                 bool enabled) noexcept;                                                       \
    KIV_MODULE_LIVE_VERBS(prefix, Compiled, latencyQuery, setter)
#define KIV_MODULE_RUNTIME_VERBS(prefix, Compiled, setter)                      \
    KIV_MODULE_NAMED_RUNTIME_VERBS(prefix, Compiled, GetCurrentLatency, setter)

// The same for a module with the feature record `Feature`.
#define KIV_MODULE_NAMED_FEATURE_RUNTIME_VERBS(prefix, Feature, Compiled, latencyQuery, setter)              \
    KivModuleResult prefix##GetInstanceSize(const KivModuleConfig* config, const Feature* feature,           \
                                            std::uint64_t* size) noexcept;                                   \
    KivModuleResult prefix##Init(KivModuleInst* inst, const KivModuleConfig* config, const Feature* feature, \
                                 const Compiled* compiled, bool enabled) noexcept;                           \
    KIV_MODULE_LIVE_VERBS(prefix, Compiled, latencyQuery, setter)
#define KIV_MODULE_FEATURE_RUNTIME_VERBS(prefix, Feature, Compiled, setter)                      \
    KIV_MODULE_NAMED_FEATURE_RUNTIME_VERBS(prefix, Feature, Compiled, GetCurrentLatency, setter)

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------

// The four verbs of one image kind of `Record`, named in full; every reader
// takes the image's real byte count `length`. The sized reader also takes
// the record's byte count.
#define KIV_MODULE_IMAGE_VERBS(Record, getImageSize, writeImage, getSizeFromImage, readImage)  \
    KIV_MODULE_IMAGE_COMMON_VERBS(Record, getImageSize, writeImage, getSizeFromImage);         \
    KivModuleResult readImage(const std::uint8_t* image, std::uint64_t length, Record* record, \
                              std::uint64_t size) noexcept
#define KIV_MODULE_IMAGE_VERBS_UNSIZED(Record, getImageSize, writeImage, getSizeFromImage, readImage)   \
    KIV_MODULE_IMAGE_COMMON_VERBS(Record, getImageSize, writeImage, getSizeFromImage);                  \
    KivModuleResult readImage(const std::uint8_t* image, std::uint64_t length, Record* record) noexcept
// The three verbs the sized and unsized forms share.
#define KIV_MODULE_IMAGE_COMMON_VERBS(Record, getImageSize, writeImage, getSizeFromImage)                           \
    KivModuleResult getImageSize(const Record* record, std::uint64_t* size) noexcept;                               \
    KivModuleResult writeImage(std::uint8_t* buffer, const Record* record) noexcept;                                \
    KivModuleResult getSizeFromImage(const std::uint8_t* image, std::uint64_t length, std::uint64_t* size) noexcept

// The same for images stamped with the writing effect's `uuid`, which every
// verb but the image size takes first.
#define KIV_MODULE_UUID_IMAGE_VERBS(Record, getImageSize, writeImage, getSizeFromImage, readImage)               \
    KIV_MODULE_UUID_IMAGE_COMMON_VERBS(Record, getImageSize, writeImage, getSizeFromImage);                      \
    KivModuleResult readImage(const GUID& uuid, const std::uint8_t* image, std::uint64_t length, Record* record, \
                              std::uint64_t size) noexcept
#define KIV_MODULE_UUID_IMAGE_VERBS_UNSIZED(Record, getImageSize, writeImage, getSizeFromImage, readImage) \
    KIV_MODULE_UUID_IMAGE_COMMON_VERBS(Record, getImageSize, writeImage, getSizeFromImage);                \
    KivModuleResult readImage(const GUID& uuid, const std::uint8_t* image, std::uint64_t length,           \
                              Record* record) noexcept
#define KIV_MODULE_UUID_IMAGE_COMMON_VERBS(Record, getImageSize, writeImage, getSizeFromImage)          \
    KivModuleResult getImageSize(const Record* record, std::uint64_t* size) noexcept;                   \
    KivModuleResult writeImage(const GUID& uuid, std::uint8_t* buffer, const Record* record) noexcept;  \
    KivModuleResult getSizeFromImage(const GUID& uuid, const std::uint8_t* image, std::uint64_t length, \
                                     std::uint64_t* size) noexcept

// FEAT: Get/Write FeatureConfigurationImage(Size), GetFeatureConfigurationSizeFromImage,
// ReadFeatureConfigurationImage (unsized).
#define KIV_MODULE_FEATURE_IMAGE_VERBS(prefix, Feature)                               \
    KIV_MODULE_IMAGE_VERBS_UNSIZED(Feature, prefix##GetFeatureConfigurationImageSize, \
                                   prefix##WriteFeatureConfigurationImage,            \
                                   prefix##GetFeatureConfigurationSizeFromImage,      \
                                   prefix##ReadFeatureConfigurationImage)

// UNCO: Get/Write ParametersImage(Size), GetParametersSizeFromImage, ReadParametersImage.
#define KIV_MODULE_PARAMETERS_IMAGE_VERBS(prefix, Parameters)                                        \
    KIV_MODULE_IMAGE_VERBS(Parameters, prefix##GetParametersImageSize, prefix##WriteParametersImage, \
                           prefix##GetParametersSizeFromImage, prefix##ReadParametersImage)

// COMP: Get/Write CompiledParametersImage(Size), GetCompiledParametersSizeFromImage,
// ReadCompiledParametersImage.
#define KIV_MODULE_COMPILED_IMAGE_VERBS(prefix, Compiled)                                                    \
    KIV_MODULE_IMAGE_VERBS(Compiled, prefix##GetCompiledParametersImageSize,                                 \
                           prefix##WriteCompiledParametersImage, prefix##GetCompiledParametersSizeFromImage, \
                           prefix##ReadCompiledParametersImage)

// COMP under the short names some modules use: Get/Write CompiledImage(Size),
// GetCompiledParametersSizeFromImage, ReadCompiledImage.
#define KIV_MODULE_SHORT_COMPILED_IMAGE_VERBS(prefix, Compiled)                                   \
    KIV_MODULE_IMAGE_VERBS(Compiled, prefix##GetCompiledImageSize, prefix##WriteCompiledImage,    \
                           prefix##GetCompiledParametersSizeFromImage, prefix##ReadCompiledImage)

// The COMP size from a payload of `length` bytes instead of a whole image.
#define KIV_MODULE_PAYLOAD_SIZE_VERB(prefix)                                                   \
    KivModuleResult prefix##GetCompiledParametersSizeFromPayload(const std::uint8_t* payload,  \
                                                                 std::uint64_t length,         \
                                                                 std::uint64_t* size) noexcept

// ---------------------------------------------------------------------------
// Whole sets
// ---------------------------------------------------------------------------

// The verb set of a module without feature values but for its compile step,
// which differs most between modules: checks, records, instance and runtime,
// and the UNCO and COMP images.
#define KIV_MODULE_VERB_SET(prefix, Parameters, Compiled, setter) \
    KIV_MODULE_CHECK_VERBS(prefix, Parameters, Compiled);         \
    KIV_MODULE_RECORD_VERBS(prefix, Parameters);                  \
    KIV_MODULE_RUNTIME_VERBS(prefix, Compiled, setter);           \
    KIV_MODULE_PARAMETERS_IMAGE_VERBS(prefix, Parameters);        \
    KIV_MODULE_COMPILED_IMAGE_VERBS(prefix, Compiled)
