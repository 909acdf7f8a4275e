// The instance verbs every module has alike, said once: the instance size,
// Init's checks and the placing of the instance head, Release and the
// initialised marker. A module describes only what is its own:
//
//   struct MyShell : KivModuleRecords<Instance, Parameters, Compiled, CheckConfiguration, CheckCompiled> {
//       // Its options, every description states them (KivModuleShellOptions).
//       static constexpr KivModuleShellOptions Options{};
//       // Every piece after the head, in order; see KivModuleLayout.
//       static void Lay(KivModuleLayout&, const KivModuleConfig&, [const Plan&,] Instance&) noexcept;
//       // The rest of Init, with the marker already set (cleared again on failure).
//       static KivModuleResult Start(Instance&, const Compiled&, Flag enabled[, const Plan&]) noexcept;
//     and where it needs them:
//       using Plan = ...;  // what the layout is derived from, made once per call
//       static KivModuleResult MakePlan(const KivModuleConfig&, Plan*) noexcept;
//       static KivModuleResult Stop(Instance&) noexcept;  // Release, after the marker is cleared
//   };
//   using Shell = KivModuleShell<MyShell>;
//
// Each member given must have the signature shown (Flag is bool or
// std::uint8_t), else the shell does not compile; so must the options.
// and names the shell's verbs with the macros at the end of this header.
//
// Init checks, in order: the three pointers (-1003000), the configuration,
// the compiled record, the instance's alignment (-1001000), the marker
// (-1002001, memory untouched), the plan, the memory being zero (-1001003;
// the marker word is cleared first, so a stray value there does not count),
// then places the head and the pieces (-1002004 if they do not add up to the
// size). Configuration thread only.
//
// KivModuleRuntime is the other half, the verbs after Init (Process's checks,
// the flag, latency, Reset, a new compiled record), for any instance head;
// the shell has them too. They run on the audio thread.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "kiv/dsp/KivModule.h"

// Hands out the pieces of an instance after its head, each on a 32-byte
// boundary. Measuring (no memory), every piece is null and only the size
// grows; a Lay that writes through a piece asks Placing() first.
class KivModuleLayout {
public:
    KivModuleLayout(KivModuleInst* inst, std::uint64_t headSize) noexcept
        : m_base(reinterpret_cast<std::uint8_t*>(inst)), m_end(headSize) {}

    template <class T>
    T* Take(std::uint64_t bytes) noexcept {
        std::uint8_t* at = m_base != nullptr ? m_base + m_end : nullptr;
        m_end += KivModuleAlignUp(bytes);
        return reinterpret_cast<T*>(at);
    }
    template <class T>
    void Place(T*& piece, std::uint64_t bytes) noexcept {
        piece = Take<T>(bytes);
    }

    bool Placing() const noexcept { return m_base != nullptr; }
    std::uint64_t Size() const noexcept { return m_end; }

private:
    std::uint8_t* m_base;
    std::uint64_t m_end;
};

// Null -1003000, marker absent -1002000: the state every verb after Init
// checks first. `Instance` is the module's instance head.
template <class Instance, std::uint64_t Marker = KivModuleInitialisedMarker>
KivModuleResult KivModuleCheckInitialised(KivModuleInst* inst) noexcept {
    if (inst == nullptr) return KivResult::NullArgument;
    if (reinterpret_cast<const Instance*>(inst)->marker != Marker) return KivResult::NotInitialised;
    return KivResult::Success;
}

// Which channel buffers Process looks at before the marker: only those of an
// initialised instance (one without the marker has none), or the
// configuration's count whatever the marker says (a zeroed instance's is 0).
enum class KivModuleChannelCheck { OnceInitialised, Always };

// Every one of `count` channel buffers present (else `missing`) and 32-byte
// aligned (-1001000). [audio-thread]
KivModuleResult KivModuleCheckChannelBuffers(float* const* channels, std::uint32_t count,
                                             KivModuleResult missing = KivResult::NullArgument) noexcept;

// The runtime verbs alike in every module, over an instance head with
// `config`, `marker` and `enabled`. Each checks its pointers (-1003000) and
// the marker (-1002000) first. [audio-thread]; none allocates, locks or
// makes a system call.
template <class Instance, std::uint64_t Marker = KivModuleInitialisedMarker>
struct KivModuleRuntime {
    static Instance& Head(KivModuleInst* inst) noexcept { return *reinterpret_cast<Instance*>(inst); }

    static KivModuleResult Initialised(KivModuleInst* inst) noexcept {
        return KivModuleCheckInitialised<Instance, Marker>(inst);
    }

    // Release of a module that lets go of nothing: the marker cleared.
    static KivModuleResult Release(KivModuleInst* inst) noexcept {
        if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
        Head(inst).marker = 0;
        return KivResult::Success;
    }

    // Process's checks: the pointers (-1003000), the instance's alignment
    // (-1001000), the channel buffers `which` says, then the marker.
    static KivModuleResult CheckProcess(KivModuleInst* inst, float* const* channels,
                                        KivModuleChannelCheck which = KivModuleChannelCheck::OnceInitialised,
                                        KivModuleResult missing = KivResult::NullArgument) noexcept {
        if (inst == nullptr || channels == nullptr) return KivResult::NullArgument;
        if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
        const Instance& head = Head(inst);
        const bool initialised = head.marker == Marker;
        const bool look = initialised || which == KivModuleChannelCheck::Always;
        const std::uint32_t count = look ? head.config.inputChannelCount : 0;
        if (const KivModuleResult r = KivModuleCheckChannelBuffers(channels, count, missing); r != KivResult::Success) {
            return r;
        }
        return initialised ? KivResult::Success : KivResult::NotInitialised;
    }

    // The same for a module that reads every channel buffer before the marker
    // and refuses a missing one as unaligned (the limiter, the compressor).
    static KivModuleResult CheckProcessEveryBuffer(KivModuleInst* inst, float* const* channels) noexcept {
        return CheckProcess(inst, channels, KivModuleChannelCheck::Always, KivResult::NotAligned);
    }

    // Process's enable cross-fade over the head's `mix`, flag, `dry` and the
    // coefficient of its `compiled` record, for every configured channel and
    // frame; the latency form also over its `taken`, holding a fade-in from
    // rest for the module's `latency` while on and its onset
    // (KivModuleOnsetFrames). See KivModuleProcessWithEnableCrossFade.
    template <class Process, class Reset>
    static void EnableFade(Instance& head, float* const* channels, Process&& process, Reset&& reset,
                           float threshold = 1e-5f) noexcept {
        KivModuleProcessWithEnableCrossFade(&head.mix, head.enabled != 0, head.compiled->crossFadeCoefficient,
                                            channels, head.config.inputChannelCount, head.config.inputFrameCount,
                                            head.dry, static_cast<Process&&>(process), static_cast<Reset&&>(reset),
                                            threshold);
    }
    template <class Process, class Reset>
    static void LatencyFade(Instance& head, float* const* channels, std::uint32_t latency, Process&& process,
                            Reset&& reset, float threshold = 1e-5f) noexcept {
        KivModuleProcessWithLatencyCrossFade(&head.mix, &head.taken,
                                             latency + KivModuleOnsetFrames(head.config.inputSampleRate),
                                             head.enabled != 0, head.compiled->crossFadeCoefficient, channels,
                                             head.config.inputChannelCount, head.config.inputFrameCount, head.dry,
                                             static_cast<Process&&>(process), static_cast<Reset&&>(reset), threshold);
    }

    template <class Flag>
    static KivModuleResult GetEnabled(KivModuleInst* inst, Flag* enabled) noexcept {
        if (enabled == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
        *enabled = static_cast<Flag>(Head(inst).enabled);
        return KivResult::Success;
    }

    template <class Flag>
    static KivModuleResult SetEnabled(KivModuleInst* inst, Flag enabled) noexcept {
        if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
        Instance& head = Head(inst);
        head.enabled = static_cast<decltype(head.enabled)>(enabled);
        return KivResult::Success;
    }

    // `latency(head)` once the checks pass.
    template <class Latency>
    static KivModuleResult CurrentLatency(KivModuleInst* inst, std::uint32_t* latency, Latency&& of) noexcept {
        if (latency == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
        *latency = of(static_cast<const Instance&>(Head(inst)));
        return KivResult::Success;
    }

    // `clear(head)` (and its result, where it has one) once the checks pass.
    // A head with a fade-in hold (`taken`, see LatencyFade) that is still at
    // the input starts its hold again: the cleared side takes in its latency
    // anew before the fade may begin.
    template <class Clear>
    static KivModuleResult Reset(KivModuleInst* inst, Clear&& clear) noexcept {
        if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
        if constexpr (requires(Instance& head) { head.taken = 0u; head.mix == 0.0f; }) {
            if (Head(inst).mix == 0.0f) Head(inst).taken = 0;
        }
        if constexpr (std::is_void_v<decltype(clear(Head(inst)))>) {
            clear(Head(inst));
            return KivResult::Success;
        } else {
            return clear(Head(inst));
        }
    }

    // A new compiled record: `check(&head.config, compiled)`, then
    // `take(head, *compiled)` (and its result, where it has one).
    template <class Compiled, class Check, class Take>
    static KivModuleResult SetCompiled(KivModuleInst* inst, const Compiled* compiled, Check&& check,
                                       Take&& take) noexcept {
        if (compiled == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
        Instance& head = Head(inst);
        if (const KivModuleResult r = check(&head.config, compiled); r != KivResult::Success) return r;
        if constexpr (std::is_void_v<decltype(take(head, *compiled))>) {
            take(head, *compiled);
            return KivResult::Success;
        } else {
            return take(head, *compiled);
        }
    }
};

// Which counts a compiled record's configuration copy must share with the
// instance's configuration besides the channels and rates.
enum class KivModuleCompiledMatch { ChannelsAndRates, FramesToo };

// A compiled record made for `config`: `made` (its configuration copy) has
// the same channel counts (-1003006), frame counts where asked (-1003007)
// and sample rates (-1003005), and its reserved word is 0 (-1003008).
inline KivModuleResult KivModuleCheckCompiledFor(const KivModuleConfig& config, const KivModuleConfig& made,
                                                 std::uint32_t reserved, KivModuleCompiledMatch match) noexcept {
    if (made.inputChannelCount != config.inputChannelCount || made.outputChannelCount != config.outputChannelCount) {
        return -1003006;
    }
    if (match == KivModuleCompiledMatch::FramesToo &&
        (made.inputFrameCount != config.inputFrameCount || made.outputFrameCount != config.outputFrameCount)) {
        return -1003007;
    }
    if (made.inputSampleRate != config.inputSampleRate || made.outputSampleRate != config.outputSampleRate) {
        return -1003005;
    }
    return reserved != 0 ? -1003008 : KivResult::Success;
}

// The same for a compiled record with `config` and `reserved`, after its
// pointers (-1003000): the opening of a module's compiled-record check.
template <class Compiled>
KivModuleResult KivModuleCheckCompiledRecord(const KivModuleConfig* config, const Compiled* compiled,
                                             KivModuleCompiledMatch match) noexcept {
    if (config == nullptr || compiled == nullptr) return KivResult::NullArgument;
    return KivModuleCheckCompiledFor(*config, compiled->config, compiled->reserved, match);
}

// The same, then the module's own fields: `valid(*compiled)`, else `outside`.
template <class Compiled, class Valid>
KivModuleResult KivModuleCheckCompiledRecord(const KivModuleConfig* config, const Compiled* compiled,
                                             KivModuleCompiledMatch match, KivModuleResult outside,
                                             Valid&& valid) noexcept {
    if (const KivModuleResult r = KivModuleCheckCompiledRecord(config, compiled, match); r != KivResult::Success) {
        return r;
    }
    return valid(*compiled) ? KivResult::Success : outside;
}

// The fields of a record that holds only the enable fade: its coefficient
// in 0..1 (NaN fails), else it would blow the mix up.
struct KivModuleFadeCoefficientValid {
    template <class Compiled>
    bool operator()(const Compiled& compiled) const noexcept {
        return KivModuleInRange(compiled.crossFadeCoefficient, 0.0f, 1.0f);
    }
};

// The first half of a shell description: the instance head (it has `config`
// and `marker`), the parameter record, the compiled record Init takes, the
// configuration check of Init and GetInstanceSize (null -1003000) and Init's
// check of a compiled record against the configuration.
template <class InstanceHead, class ParameterRecord, class CompiledRecord, auto ConfigurationCheck,
          auto CompiledCheck>
struct KivModuleRecords {
    using Instance = InstanceHead;
    using Parameters = ParameterRecord;
    using Compiled = CompiledRecord;
    static constexpr auto CheckConfiguration = ConfigurationCheck;
    static constexpr auto CheckCompiled = CompiledCheck;
};

// What a module without a plan makes.
struct KivModuleNoPlan {};

// The options of a shell description, stated by every description as
// `static constexpr KivModuleShellOptions Options{...};`.
struct KivModuleShellOptions {
    // Init checks the instance's alignment and marker before the records.
    bool memoryChecksFirst = false;
    // The bytes the head takes before the first piece, a multiple of 32 at
    // least sizeof(Instance); 0: sizeof(Instance) aligned up.
    std::uint64_t headSize = 0;
};

namespace KivModuleShellCheck {

// A member's function type, whether the member is a function or a constant
// pointer to one.
template <class Member>
using FunctionOf = std::remove_pointer_t<std::remove_cv_t<Member>>;

template <class Member, class... Forms>
inline constexpr bool OneOf = (std::is_same_v<FunctionOf<Member>, Forms> || ...);

// The checks of a description's members, each where it is given.
template <class Module, class Instance, class Compiled, class Plan, bool HasPlan>
struct Members {
    static_assert(std::is_same_v<std::remove_cv_t<decltype(Module::Options)>, KivModuleShellOptions>,
                  "a shell description states its options as KivModuleShellOptions Options");
    static_assert(!requires { Module::MemoryChecksFirst; } && !requires { Module::HeadSize; },
                  "a shell description's options go in its Options");
    static_assert(Module::Options.headSize == 0 || (sizeof(Instance) <= Module::Options.headSize &&
                                                    Module::Options.headSize % KivModuleAlignment == 0),
                  "Options.headSize holds the head and is a multiple of 32");

    static_assert(HasPlan == requires { Module::MakePlan; }, "a Plan goes with its MakePlan");
    static constexpr bool MakePlanRight() noexcept {
        if constexpr (HasPlan) {
            return OneOf<decltype(Module::MakePlan), KivModuleResult(const KivModuleConfig&, Plan*) noexcept>;
        } else {
            return true;
        }
    }
    static_assert(MakePlanRight(), "MakePlan is KivModuleResult(const KivModuleConfig&, Plan*) noexcept");

    static_assert(OneOf<decltype(Module::Lay), void(KivModuleLayout&, const KivModuleConfig&, Instance&) noexcept,
                        void(KivModuleLayout&, const KivModuleConfig&, const Plan&, Instance&) noexcept>,
                  "Lay is void(KivModuleLayout&, const KivModuleConfig&, [const Plan&,] Instance&) noexcept");
    static_assert(OneOf<decltype(Module::Start), KivModuleResult(Instance&, const Compiled&, bool) noexcept,
                        KivModuleResult(Instance&, const Compiled&, std::uint8_t) noexcept,
                        KivModuleResult(Instance&, const Compiled&, bool, const Plan&) noexcept,
                        KivModuleResult(Instance&, const Compiled&, std::uint8_t, const Plan&) noexcept>,
                  "Start is KivModuleResult(Instance&, const Compiled&, Flag, [const Plan&]) noexcept");

    static constexpr bool HasStop = requires { Module::Stop; };
    static constexpr bool StopRight() noexcept {
        if constexpr (HasStop) {
            return OneOf<decltype(Module::Stop), KivModuleResult(Instance&) noexcept>;
        } else {
            return true;
        }
    }
    static_assert(StopRight(), "Stop is KivModuleResult(Instance&) noexcept");
};

}  // namespace KivModuleShellCheck

template <class Module>
struct KivModuleShell : KivModuleRuntime<typename Module::Instance> {
    using Instance = typename Module::Instance;
    using Compiled = typename Module::Compiled;
    using Runtime = KivModuleRuntime<Instance>;
    using Runtime::Head;
    using Runtime::Initialised;

private:
    template <class M>
    static auto ParametersOf(int) -> typename M::Parameters;
    template <class M>
    static auto ParametersOf(long) -> void;

    template <class M>
    static auto PlanOf(int) -> typename M::Plan;
    template <class M>
    static auto PlanOf(long) -> KivModuleNoPlan;
    using Plan = decltype(PlanOf<Module>(0));
    using Checked = KivModuleShellCheck::Members<Module, Instance, Compiled, Plan, requires { typename Module::Plan; }>;
    static_assert(sizeof(Checked) != 0);

public:
    using Parameters = decltype(ParametersOf<Module>(0));

    // The parameter record's size; a record without defaults of its own is
    // left as it is (null -1003000).
    static KivModuleResult ParametersSize(std::uint64_t* size) noexcept {
        if (size == nullptr) return KivResult::NullArgument;
        *size = sizeof(Parameters);
        return KivResult::Success;
    }
    static KivModuleResult InitialiseParameters(Parameters* params) noexcept {
        return params == nullptr ? KivResult::NullArgument : KivResult::Success;
    }

    // A compiled record of one size for every configuration it accepts.
    static KivModuleResult CompiledSize(const KivModuleConfig* config, std::uint64_t* size) noexcept {
        return KivModuleConfiguredSize(Module::CheckConfiguration, config, size,
                                       [](const KivModuleConfig&) -> std::uint64_t { return sizeof(Compiled); });
    }

    static KivModuleResult InstanceSize(const KivModuleConfig* config, std::uint64_t* size) noexcept {
        if (size == nullptr) return KivResult::NullArgument;
        if (const KivModuleResult r = Module::CheckConfiguration(config); r != KivResult::Success) return r;
        Plan plan{};
        if (const KivModuleResult r = MakePlan(*config, &plan); r != KivResult::Success) return r;
        *size = Measure(*config, plan);
        return KivResult::Success;
    }

    template <class Flag>
    static KivModuleResult Init(KivModuleInst* inst, const KivModuleConfig* config, const Compiled* compiled,
                                Flag enabled) noexcept {
        if (inst == nullptr || config == nullptr || compiled == nullptr) return KivResult::NullArgument;
        if constexpr (MemoryChecksFirst()) {
            if (const KivModuleResult r = CheckMemory(inst); r != KivResult::Success) return r;
            if (const KivModuleResult r = CheckRecords(config, compiled); r != KivResult::Success) return r;
        } else {
            if (const KivModuleResult r = CheckRecords(config, compiled); r != KivResult::Success) return r;
            if (const KivModuleResult r = CheckMemory(inst); r != KivResult::Success) return r;
        }
        Plan plan{};
        if (const KivModuleResult r = MakePlan(*config, &plan); r != KivResult::Success) return r;
        const std::uint64_t size = Measure(*config, plan);
        if (!KivModuleIsZeroFilled(inst, size)) return KivResult::InvalidArgument;

        Instance* head = new (inst) Instance{};
        head->config = *config;
        KivModuleLayout layout(inst, HeadSize());
        Lay(layout, *config, plan, *head);
        if (layout.Size() != size) return KivResult::LayoutMismatch;
        head->marker = KivModuleInitialisedMarker;
        if (const KivModuleResult r = Start(*head, *compiled, enabled, plan); r != KivResult::Success) {
            head->marker = 0;
            return r;
        }
        return KivResult::Success;
    }

    static KivModuleResult Release(KivModuleInst* inst) noexcept {
        if (const KivModuleResult r = Initialised(inst); r != KivResult::Success) return r;
        Instance& head = Head(inst);
        head.marker = 0;
        if constexpr (Checked::HasStop) {
            return Module::Stop(head);
        } else {
            return KivResult::Success;
        }
    }

private:
    static constexpr bool MemoryChecksFirst() noexcept { return Module::Options.memoryChecksFirst; }

    static constexpr std::uint64_t HeadSize() noexcept {
        return Module::Options.headSize != 0 ? Module::Options.headSize : KivModuleAlignUp(sizeof(Instance));
    }

    static KivModuleResult CheckRecords(const KivModuleConfig* config, const Compiled* compiled) noexcept {
        if (const KivModuleResult r = Module::CheckConfiguration(config); r != KivResult::Success) return r;
        return Module::CheckCompiled(config, compiled);
    }

    static KivModuleResult CheckMemory(KivModuleInst* inst) noexcept {
        if (!KivModuleIsAligned(inst)) return KivResult::NotAligned;
        Instance& head = Head(inst);
        if (head.marker == KivModuleInitialisedMarker) return KivResult::AlreadyInitialised;
        head.marker = 0;
        return KivResult::Success;
    }

    static KivModuleResult MakePlan(const KivModuleConfig& config, Plan* plan) noexcept {
        if constexpr (requires { Module::MakePlan; }) {
            return Module::MakePlan(config, plan);
        } else {
            return KivResult::Success;
        }
    }

    static void Lay(KivModuleLayout& layout, const KivModuleConfig& config, const Plan& plan, Instance& head) noexcept {
        if constexpr (requires { Module::Lay(layout, config, plan, head); }) {
            Module::Lay(layout, config, plan, head);
        } else {
            Module::Lay(layout, config, head);
        }
    }

    // The size Lay adds up to, laid over a head that is thrown away.
    static std::uint64_t Measure(const KivModuleConfig& config, const Plan& plan) noexcept {
        Instance scratch{};
        KivModuleLayout layout(nullptr, HeadSize());
        Lay(layout, config, plan, scratch);
        return layout.Size();
    }

    template <class Flag>
    static KivModuleResult Start(Instance& head, const Compiled& compiled, Flag enabled, const Plan& plan) noexcept {
        if constexpr (requires { Module::Start(head, compiled, enabled, plan); }) {
            return Module::Start(head, compiled, enabled, plan);
        } else {
            return Module::Start(head, compiled, enabled);
        }
    }
};

// The shell's verbs under a module's exported names, one line a verb, each
// checked against its header's declaration:
//
//   KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, kivMyGetInstanceSize)
//   KIV_MODULE_SHELL_INIT(Shell, kivMyInit)  // enabled as bool
//   KIV_MODULE_SHELL_RELEASE(Shell, kivMyRelease)
#define KIV_MODULE_SHELL_INSTANCE_SIZE(Shell, name)                                                                \
    KIV_DECLARED_AS(name, KivModuleResult(const KivModuleConfig*, std::uint64_t*) noexcept);                       \
    KivModuleResult name(const KivModuleConfig* config, std::uint64_t* size) noexcept {                            \
        return Shell::InstanceSize(config, size);                                                                  \
    }
#define KIV_MODULE_SHELL_INIT(Shell, name)                                                                         \
    KIV_DECLARED_AS(name,                                                                                          \
                    KivModuleResult(KivModuleInst*, const KivModuleConfig*, const Shell::Compiled*, bool) noexcept); \
    KivModuleResult name(KivModuleInst* inst, const KivModuleConfig* config, const Shell::Compiled* compiled,      \
                         bool enabled) noexcept {                                                                  \
        return Shell::Init(inst, config, compiled, enabled);                                                       \
    }
#define KIV_MODULE_SHELL_RELEASE(Shell, name)                                                                      \
    KIV_DECLARED_AS(name, KivModuleResult(KivModuleInst*) noexcept);                                               \
    KivModuleResult name(KivModuleInst* inst) noexcept { return Shell::Release(inst); }

// GetParametersSize and InitialiseParameters of a record without defaults of
// its own.
#define KIV_MODULE_SHELL_PARAMETERS_SIZE(Shell, name)                                                              \
    KIV_DECLARED_AS(name, KivModuleResult(std::uint64_t*) noexcept);                                               \
    KivModuleResult name(std::uint64_t* size) noexcept { return Shell::ParametersSize(size); }
#define KIV_MODULE_SHELL_INITIALISE_PARAMETERS(Shell, name)                                                        \
    KIV_DECLARED_AS(name, KivModuleResult(Shell::Parameters*) noexcept);                                           \
    KivModuleResult name(Shell::Parameters* params) noexcept { return Shell::InitialiseParameters(params); }

// GetCompiledParametersSize of a record of one size.
#define KIV_MODULE_SHELL_COMPILED_SIZE(Shell, name)                                                                \
    KIV_DECLARED_AS(name, KivModuleResult(const KivModuleConfig*, std::uint64_t*) noexcept);                       \
    KivModuleResult name(const KivModuleConfig* config, std::uint64_t* size) noexcept {                            \
        return Shell::CompiledSize(config, size);                                                                  \
    }

// GetEnabled and the flag's setter (SetEnabled, or the flag writer a verb
// table wraps) with the flag type `Flag` (bool, or a byte kept as given).
#define KIV_MODULE_RUNTIME_GET_ENABLED(Runtime, Flag, name)                                                        \
    KIV_DECLARED_AS(name, KivModuleResult(KivModuleInst*, Flag*) noexcept);                                        \
    KivModuleResult name(KivModuleInst* inst, Flag* enabled) noexcept { return Runtime::GetEnabled(inst, enabled); }
#define KIV_MODULE_RUNTIME_SET_ENABLED(Runtime, Flag, name)                                                        \
    KIV_DECLARED_AS(name, KivModuleResult(KivModuleInst*, Flag) noexcept);                                         \
    KivModuleResult name(KivModuleInst* inst, Flag enabled) noexcept { return Runtime::SetEnabled(inst, enabled); }
