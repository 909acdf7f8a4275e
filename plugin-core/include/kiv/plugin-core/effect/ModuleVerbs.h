// The verbs of an effect module as the generic adapters call them: one
// constant table per module (kiv<Module>ModuleVerbs, in a small header beside
// the module's own), named by the effect's traits (EffectTraits.h).
//
// Every entry has the shape below: the feature record always present (a
// module without one takes NoFeatureRecord), sizes as std::uint64_t*, every
// image reader given the image and its real byte count. An entry whose C
// function has another shape is that function through Adapt<> (Recoded<>
// where a code is mapped, WithLeading<> where a value goes first), or a
// short lambda through Verb(). Entries a module lacks keep their default:
// the feature verbs of a module without a feature record, the scratch size
// of a compile without scratch. The section macros at the end name a
// table's entries from the module's prefix.
//
// A table is a constant: a call through it compiles to a direct call of the
// module's function, and naming it pulls in none of the functions a library
// does not call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

struct KivModuleConfig;
struct KivModuleInst;

namespace Kiv::GenericSdk {

// Module codes the adapters raise themselves (the module result table).
inline constexpr std::int32_t ModuleNullArgument = -1003000;
inline constexpr std::int32_t ModuleMemoryTooSmall = -1001001;  // host allocation failed

// The record type a module takes in place of a feature record when it has none.
struct NoFeatureRecord {};

namespace Detail {

inline std::int32_t ZeroSize(std::uint64_t* size) noexcept {
    if (size == nullptr) return ModuleNullArgument;
    *size = 0;
    return 0;
}

// The feature verbs of a module without a feature record: nothing to check,
// an image of no bytes. A module with a feature record names each of its own
// (the general form has none to fall back on).
template <class Feature>
struct AbsentFeatureVerbs {};
template <>
struct AbsentFeatureVerbs<NoFeatureRecord> {
    static std::int32_t Check(const NoFeatureRecord*) noexcept { return 0; }
    static std::int32_t ImageSize(const NoFeatureRecord*, std::uint64_t* size) noexcept { return ZeroSize(size); }
    static std::int32_t Write(std::uint8_t*, const NoFeatureRecord*) noexcept { return 0; }
    static std::int32_t SizeFromImage(const std::uint8_t*, std::uint64_t, std::uint64_t* size) noexcept {
        return ZeroSize(size);
    }
    static std::int32_t Read(const std::uint8_t*, std::uint64_t, NoFeatureRecord*) noexcept { return 0; }
};

// The scratch size of a compile that needs none.
template <class Feature>
std::int32_t NoCompileScratch(const KivModuleConfig*, const Feature*, std::uint64_t* size) noexcept {
    return ZeroSize(size);
}

template <class... T>
struct Types {};

template <class Function>
struct Signature;
template <class R, class... B>
struct Signature<R (*)(B...) noexcept> {
    using Parameters = Types<B...>;
};
template <class R, class... B>
struct Signature<R (*)(B...)> {
    using Parameters = Types<B...>;
};

// Whether an entry's argument of type A goes to a parameter of type B: the
// same type, a flag to a module that keeps it as a byte, or the channels to a
// Process that takes them as float** (it writes the samples, never the array).
template <class A, class B>
inline constexpr bool Passes = std::is_same_v<A, B>;
template <>
inline constexpr bool Passes<bool, std::uint8_t> = true;
template <>
inline constexpr bool Passes<float* const*, float**> = true;

template <class B, class A>
B As(A argument) noexcept {
    if constexpr (std::is_same_v<A, B>) {
        return argument;
    } else if constexpr (std::is_same_v<B, std::uint8_t>) {
        return static_cast<B>(argument ? 1 : 0);
    } else {
        return const_cast<B>(argument);
    }
}

// What a function may leave out of its entry's arguments, and nothing else:
// the feature record of a module without one (const NoFeatureRecord*) and
// the compile scratch (void*); the record size of a reader (the entry's last
// argument, a std::uint64_t like the image length before it) only where the
// entry names it, WithoutRecordSize<F>.
enum class LeftOut { Nothing, RecordSize };

template <class A>
inline constexpr bool MayLeaveOut = std::is_same_v<A, const NoFeatureRecord*> || std::is_same_v<A, void*>;

// The ways of binding parameters B... to the entry's arguments A...: each
// parameter takes one argument, in order, that passes to it; every argument
// no parameter takes is one the function may leave out (the record size: it
// must). An adapter binds only where there is exactly one way.
template <class A, class B, LeftOut Leaves>
struct Binding;
template <class... A, class... B, LeftOut Leaves>
struct Binding<Types<A...>, Types<B...>, Leaves> {
    static constexpr std::size_t M = sizeof...(A);
    static constexpr std::size_t N = sizeof...(B);

    template <class A0>
    static constexpr bool PassesTo(std::size_t j) noexcept {
        constexpr bool row[N + 1] = {Passes<A0, B>..., false};
        return row[j];
    }
    static constexpr bool Pass(std::size_t i, std::size_t j) noexcept {
        constexpr bool (*rows[M + 1])(std::size_t) noexcept = {PassesTo<A>..., nullptr};
        return i < M && j < N && rows[i](j);
    }
    static constexpr bool Skip(std::size_t i) noexcept {
        constexpr bool skip[M + 1] = {MayLeaveOut<A>..., false};
        if (Leaves == LeftOut::RecordSize && i + 1 == M) return true;
        return skip[i];
    }
    static constexpr bool Kept(std::size_t i, std::size_t j) noexcept {
        // The named record size is left out, never bound.
        return !(Leaves == LeftOut::RecordSize && i + 1 == M) && Pass(i, j);
    }
    static constexpr std::size_t Count(std::size_t i, std::size_t j) noexcept {
        if (j == N) {
            for (std::size_t k = i; k < M; ++k) {
                if (!Skip(k)) return 0;
            }
            return 1;
        }
        if (i == M) return 0;
        return (Kept(i, j) ? Count(i + 1, j + 1) : 0) + (Skip(i) ? Count(i + 1, j) : 0);
    }
    static constexpr bool RecordSizeNamedRight() noexcept {
        if constexpr (Leaves == LeftOut::RecordSize) {
            return M >= 2 && std::is_same_v<std::tuple_element_t<M - 1, std::tuple<A...>>, std::uint64_t>;
        } else {
            return true;
        }
    }
    static constexpr bool Unique = RecordSizeNamedRight() && Count(0, 0) == 1;

    // The argument each parameter takes.
    struct Positions {
        std::size_t at[N + 1];
    };
    static constexpr Positions Taken() noexcept {
        Positions p{};
        std::size_t i = 0;
        for (std::size_t j = 0; j < N; ++i) {
            if (Kept(i, j) && Count(i + 1, j + 1) != 0) p.at[j++] = i;
        }
        return p;
    }
};

// The parameters left for the entry's arguments once the leading values given
// ahead of them (none or one) are taken.
template <std::size_t Leading, class B>
struct AfterLeading {
    using type = B;
};
template <class B0, class... B>
struct AfterLeading<1, Types<B0, B...>> {
    using type = Types<B...>;
};

// What an adapted entry answers: the function's own result, or one code for
// every failure.
struct OwnResult {
    static constexpr std::int32_t Map(std::int32_t r) noexcept { return r; }
};
template <std::int32_t Code>
struct FailureAs {
    static constexpr std::int32_t Map(std::int32_t r) noexcept { return r == 0 ? 0 : Code; }
};

template <auto F, class Entry, LeftOut Leaves, std::size_t Leading>
struct BindingOf;
template <auto F, class R, class... A, LeftOut Leaves, std::size_t Leading>
struct BindingOf<F, R(A...), Leaves, Leading>
    : Binding<Types<A...>, typename AfterLeading<Leading, typename Signature<decltype(F)>::Parameters>::type, Leaves> {};

// Whether F binds exactly to an entry of type Entry: what an entry that it
// does not bind to fails to compile on, at the entry.
template <auto F, class Entry, LeftOut Leaves, std::size_t Leading>
concept BindsExactly = BindingOf<F, Entry, Leaves, Leading>::Unique;

template <auto F, class Entry, class Result, LeftOut Leaves, const auto&... Leading>
struct Adapted;
template <auto F, class R, class... A, class Result, LeftOut Leaves, const auto&... Leading>
struct Adapted<F, R(A...), Result, Leaves, Leading...> {
    using Bound = BindingOf<F, R(A...), Leaves, sizeof...(Leading)>;
    using Rest = typename AfterLeading<sizeof...(Leading), typename Signature<decltype(F)>::Parameters>::type;

    static R Call(A... arguments) noexcept {
        return Result::Map(Pass(std::tie(arguments...), std::make_index_sequence<Bound::N>{}, Rest{}));
    }

private:
    template <std::size_t... K, class... B>
    static R Pass([[maybe_unused]] std::tuple<A&...> arguments, std::index_sequence<K...>, Types<B...>) noexcept {
        constexpr auto taken = Bound::Taken();
        return F(Leading..., As<B>(std::get<taken.at[K]>(arguments))...);
    }
};

template <auto F, class Result, LeftOut Leaves, const auto&... Leading>
struct Adapter {
    template <class R, class... A>
    using Entry = R (&)(A...) noexcept;
    template <class R, class... A>
        requires BindsExactly<F, R(A...), Leaves, sizeof...(Leading)>
    constexpr operator Entry<R, A...>() const noexcept {
        return Adapted<F, R(A...), Result, Leaves, Leading...>::Call;
    }
    // Any other entry: refused, naming the rule (the entry is the line the
    // compiler names as where this is required from).
    template <class R, class... A>
    constexpr operator Entry<R, A...>() const noexcept {
        static_assert(BindsExactly<F, R(A...), Leaves, sizeof...(Leading)>,
                      "Adapt: the function does not bind to this entry in exactly one way: each parameter takes one "
                      "argument, in order, of its type; only the feature record of a module without one and the "
                      "compile scratch may be left out (a reader without a record size: WithoutRecordSize)");
        return Adapted<F, R(A...), Result, Leaves, Leading...>::Call;
    }
};

// CheckParameters of a module whose record carries the feature values it was
// made for: the record is checked against those, not the group's.
template <auto Check, class Parameters, auto... Members>
struct OwnFeatureCheck;
template <auto Check, class Feature, class Record, auto... Members>
struct OwnFeatureCheck<Check, Types<const Feature*, const Record*>, Members...> {
    static std::int32_t Call(const Feature*, const Record* record) noexcept {
        if (record == nullptr) return ModuleNullArgument;
        const Feature own{record->*Members...};
        return Check(&own, record);
    }
};

}  // namespace Detail

// The module function F in the shape of the table entry it initialises: each
// parameter takes one of the entry's arguments, in order, of the same type (a
// flag also as a byte, the channels also as float**); the function may leave
// out only the feature record of a module without one and the compile
// scratch. An entry F does not bind to in exactly one way does not compile.
template <auto F>
inline constexpr Detail::Adapter<F, Detail::OwnResult, Detail::LeftOut::Nothing> Adapt{};

// The same for a reader that takes no record size: the entry's last argument
// is left out (it has the type of the image length before it, so only the
// entry can say which of the two the reader leaves out).
template <auto F>
inline constexpr Detail::Adapter<F, Detail::OwnResult, Detail::LeftOut::RecordSize> WithoutRecordSize{};

// F as Adapt gives it, with every failure answered as Code (an effect that
// reports one code of its own where the module has several).
template <auto F, std::int32_t Code>
inline constexpr Detail::Adapter<F, Detail::FailureAs<Code>, Detail::LeftOut::Nothing> Recoded{};

// F as Adapt gives it, given Value ahead of the entry's arguments (the uuid
// of the identity a module serves, which its images carry).
template <auto F, const auto& Value>
inline constexpr Detail::Adapter<F, Detail::OwnResult, Detail::LeftOut::Nothing, Value> WithLeading{};

// CheckParameters as Check, with the feature record built from the record's
// own Members (in the feature record's order), so that an image of another
// shape reshapes the group.
template <auto Check, auto... Members>
inline constexpr auto& CheckedAsOwnFeature =
    Detail::OwnFeatureCheck<Check, typename Detail::Signature<decltype(Check)>::Parameters, Members...>::Call;

// A table entry written out: the function of a captureless lambda.
template <class Lambda>
constexpr auto& Verb(Lambda lambda) noexcept {
    return *+lambda;
}

// GetEnabled of a module that keeps its flag as a byte: the byte as a bool,
// written only when the module answers success.
template <auto F>
std::int32_t GetByteFlag(KivModuleInst* inst, bool* enabled) noexcept {
    std::uint8_t flag = 0;
    const std::int32_t r = F(inst, enabled != nullptr ? &flag : nullptr);
    if (r == 0) *enabled = flag != 0;
    return r;
}

namespace Detail {
template <auto F>
constexpr auto& FlagGetter() noexcept {
    if constexpr (std::is_invocable_v<decltype(F), KivModuleInst*, bool*>) {
        return *F;
    } else {
        return GetByteFlag<F>;
    }
}
}  // namespace Detail

// GetEnabled of a module that keeps its flag as a bool (its own function) or
// as a byte (GetByteFlag).
template <auto F>
inline constexpr auto& GetFlag = Detail::FlagGetter<F>();

// Every entry is a reference, so a table cannot leave one out; those with a
// default may be left out.
template <class Feature, class Parameters, class Compiled>
struct ModuleVerbs {
    using FeatureRecord = Feature;
    using ParameterRecord = Parameters;
    using CompiledRecord = Compiled;
    using Result = std::int32_t;

    // Feature record [any thread].
    Result (&CheckFeatureConfiguration)(const Feature*) noexcept = Detail::AbsentFeatureVerbs<Feature>::Check;
    Result (&GetFeatureConfigurationImageSize)(const Feature*, std::uint64_t* size) noexcept =
        Detail::AbsentFeatureVerbs<Feature>::ImageSize;
    Result (&WriteFeatureConfigurationImage)(std::uint8_t* buffer, const Feature*) noexcept =
        Detail::AbsentFeatureVerbs<Feature>::Write;
    Result (&GetFeatureConfigurationSizeFromImage)(const std::uint8_t* image, std::uint64_t length,
                                                   std::uint64_t* size) noexcept =
        Detail::AbsentFeatureVerbs<Feature>::SizeFromImage;
    Result (&ReadFeatureConfigurationImage)(const std::uint8_t* image, std::uint64_t length, Feature*) noexcept =
        Detail::AbsentFeatureVerbs<Feature>::Read;

    // Parameter record [any thread].
    Result (&CheckParameters)(const Feature*, const Parameters*) noexcept;
    Result (&GetParametersSize)(const Feature*, std::uint64_t* size) noexcept;
    Result (&InitialiseParameters)(const Feature*, Parameters*) noexcept;
    Result (&GetParametersImageSize)(const Parameters*, std::uint64_t* size) noexcept;
    Result (&WriteParametersImage)(std::uint8_t* buffer, const Parameters*) noexcept;
    Result (&GetParametersSizeFromImage)(const std::uint8_t* image, std::uint64_t length,
                                         std::uint64_t* size) noexcept;
    Result (&ReadParametersImage)(const std::uint8_t* image, std::uint64_t length, Parameters*,
                                  std::uint64_t size) noexcept;

    // Compiled record [any thread].
    Result (&GetCompiledParametersSize)(const KivModuleConfig*, const Feature*, std::uint64_t* size) noexcept;
    Result (&GetCompileScratchSize)(const KivModuleConfig*, const Feature*, std::uint64_t* size) noexcept =
        Detail::NoCompileScratch<Feature>;
    Result (&CompileParameters)(const KivModuleConfig*, const Feature*, const Parameters*, Compiled*,
                                void* scratch) noexcept;
    Result (&GetCompiledParametersImageSize)(const Compiled*, std::uint64_t* size) noexcept;
    Result (&WriteCompiledParametersImage)(std::uint8_t* buffer, const Compiled*) noexcept;
    Result (&GetCompiledParametersSizeFromImage)(const std::uint8_t* image, std::uint64_t length,
                                                 std::uint64_t* size) noexcept;
    Result (&ReadCompiledParametersImage)(const std::uint8_t* image, std::uint64_t length, Compiled*,
                                          std::uint64_t size) noexcept;

    // Instance: sizing, Init and Release [configuration thread]; the rest
    // [real-time thread], touching only the instance's memory.
    Result (&GetInstanceSize)(const KivModuleConfig*, const Feature*, std::uint64_t* size) noexcept;
    Result (&Init)(KivModuleInst*, const KivModuleConfig*, const Feature*, const Compiled*, bool enabled) noexcept;
    Result (&Release)(KivModuleInst*) noexcept;
    Result (&Process)(KivModuleInst*, float* const* channels) noexcept;
    Result (&Reset)(KivModuleInst*) noexcept;
    Result (&GetCurrentLatency)(KivModuleInst*, std::uint32_t* frames) noexcept;
    Result (&GetEnabled)(KivModuleInst*, bool* enabled) noexcept;
    Result (&SetEnabled)(KivModuleInst*, bool enabled) noexcept;
    Result (&SetCompiledParameters)(KivModuleInst*, const Compiled*) noexcept;
};

}  // namespace Kiv::GenericSdk

// Sections of the table of a module whose C functions are named
// <Prefix><Verb>, each entry through Adapt<> (so a module without a feature
// record takes none). A table lists them in the order of ModuleVerbs and
// writes out the entries of another name or shape.
#define KIV_FEATURE_RECORD_VERBS(Prefix)                                                                               \
    .CheckFeatureConfiguration = Adapt<Prefix##CheckFeatureConfiguration>,                                             \
    .GetFeatureConfigurationImageSize = Adapt<Prefix##GetFeatureConfigurationImageSize>,                               \
    .WriteFeatureConfigurationImage = Adapt<Prefix##WriteFeatureConfigurationImage>,                                   \
    .GetFeatureConfigurationSizeFromImage = Adapt<Prefix##GetFeatureConfigurationSizeFromImage>,                       \
    .ReadFeatureConfigurationImage = Adapt<Prefix##ReadFeatureConfigurationImage>

// The parameter record's verbs, CheckParameters given (the rest of the
// arguments).
#define KIV_PARAMETER_RECORD_VERBS_CHECKED(Prefix, ...)                                                                \
    .CheckParameters = __VA_ARGS__, .GetParametersSize = Adapt<Prefix##GetParametersSize>,                             \
    .InitialiseParameters = Adapt<Prefix##InitialiseParameters>,                                                       \
    .GetParametersImageSize = Adapt<Prefix##GetParametersImageSize>,                                                   \
    .WriteParametersImage = Adapt<Prefix##WriteParametersImage>,                                                       \
    .GetParametersSizeFromImage = Adapt<Prefix##GetParametersSizeFromImage>,                                           \
    .ReadParametersImage = Adapt<Prefix##ReadParametersImage>
#define KIV_PARAMETER_RECORD_VERBS(Prefix) KIV_PARAMETER_RECORD_VERBS_CHECKED(Prefix, Adapt<Prefix##CheckParameters>)

// The compiled record's verbs: Scratch is WithScratch or NoScratch, the
// compile is <Prefix><Compile> and the image verbs <Prefix>Get<Kind>ImageSize,
// <Prefix>Write<Kind>Image and <Prefix>Read<Kind>Image (the size query is
// always <Prefix>GetCompiledParametersSizeFromImage).
#define KIV_COMPILED_RECORD_VERBS_AS(Prefix, Scratch, Compile, Kind)                                                  \
    .GetCompiledParametersSize = Adapt<Prefix##GetCompiledParametersSize>, KIV_COMPILE_##Scratch(Prefix)               \
    .CompileParameters = Adapt<Prefix##Compile>,                                                                       \
    .GetCompiledParametersImageSize = Adapt<Prefix##Get##Kind##ImageSize>,                                            \
    .WriteCompiledParametersImage = Adapt<Prefix##Write##Kind##Image>,                                                \
    .GetCompiledParametersSizeFromImage = Adapt<Prefix##GetCompiledParametersSizeFromImage>,                           \
    .ReadCompiledParametersImage = Adapt<Prefix##Read##Kind##Image>
#define KIV_COMPILE_WithScratch(Prefix) .GetCompileScratchSize = Adapt<Prefix##GetCompileScratchSize>,
#define KIV_COMPILE_NoScratch(Prefix)
#define KIV_COMPILED_RECORD_VERBS(Prefix)                                                                              \
    KIV_COMPILED_RECORD_VERBS_AS(Prefix, NoScratch, CompileParameters, CompiledParameters)
#define KIV_SCRATCH_COMPILED_RECORD_VERBS(Prefix)                                                                      \
    KIV_COMPILED_RECORD_VERBS_AS(Prefix, WithScratch, CompileParameters, CompiledParameters)

// The instance verbs from Release to SetCompiledParameters, the latency read
// by <Prefix><Latency> and the flag set by <Prefix><SetEnabled>.
#define KIV_RUN_VERBS_AS(Prefix, Latency, SetEnabledVerb)                                                              \
    .Release = Adapt<Prefix##Release>, .Process = Adapt<Prefix##Process>, .Reset = Adapt<Prefix##Reset>,               \
    .GetCurrentLatency = Adapt<Prefix##Latency>, .GetEnabled = GetFlag<Prefix##GetEnabled>,                            \
    .SetEnabled = Adapt<Prefix##SetEnabledVerb>, .SetCompiledParameters = Adapt<Prefix##SetCompiledParameters>

// The instance verbs, from sizing to SetCompiledParameters.
#define KIV_INSTANCE_VERBS_AS(Prefix, Latency, SetEnabledVerb)                                                         \
    .GetInstanceSize = Adapt<Prefix##GetInstanceSize>, .Init = Adapt<Prefix##Init>,                                    \
    KIV_RUN_VERBS_AS(Prefix, Latency, SetEnabledVerb)
#define KIV_INSTANCE_VERBS(Prefix) KIV_INSTANCE_VERBS_AS(Prefix, GetCurrentLatency, SetEnabled)

// The whole table of a module without a feature record, on the records
// <Records>Parameters and <Records>CompiledParameters: the three sections,
// with the compiled record's names and scratch as KIV_COMPILED_RECORD_VERBS_AS
// and the instance's as KIV_INSTANCE_VERBS_AS.
#define KIV_MODULE_VERBS_AS(Prefix, Records, Scratch, Compile, Kind, Latency, SetEnabledVerb)                          \
    ModuleVerbs<NoFeatureRecord, Records##Parameters, Records##CompiledParameters> {                                   \
        KIV_PARAMETER_RECORD_VERBS(Prefix), KIV_COMPILED_RECORD_VERBS_AS(Prefix, Scratch, Compile, Kind),              \
            KIV_INSTANCE_VERBS_AS(Prefix, Latency, SetEnabledVerb)                                                     \
    }

// The same for a module all of whose verbs are named as the entries, without
// compile scratch.
#define KIV_MODULE_VERBS(Prefix, Records)                                                                              \
    KIV_MODULE_VERBS_AS(Prefix, Records, NoScratch, CompileParameters, CompiledParameters, GetCurrentLatency,          \
                        SetEnabled)
