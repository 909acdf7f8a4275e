// A module's verb table: each entry hands its C function exactly the
// arguments that function takes, in order, and its result unchanged; the
// entries a module leaves out answer as a module without them.
#include <gtest/gtest.h>

#include <cstdint>

#include "kiv/plugin-core/effect/ModuleVerbs.h"

namespace {
namespace verb_table {

using Kiv::GenericSdk::Adapt;
using Kiv::GenericSdk::ModuleNullArgument;
using Kiv::GenericSdk::ModuleVerbs;
using Kiv::GenericSdk::NoFeatureRecord;
using Kiv::GenericSdk::Verb;

struct Feature {
    std::uint32_t count;
};
struct Parameters {
    float level;
};
struct Compiled {
    float gain;
};

// What the last module function saw.
struct Seen {
    // The pointer arguments in the order the function received them; slots it has no argument for
    // stay null.
    const void* pointers[4];
    // Holds whatever number the function took: a length, a flag passed as a byte, or a count read
    // from a feature.
    std::uint64_t number;
    bool flag;
};
// Shared by all the module functions and overwritten by each call, so a test must read it before
// it makes the next call.
Seen seen;

// Also clears number and flag. A function that records one of them has to do so after calling Saw,
// or the value is lost.
void Saw(const void* a, const void* b = nullptr, const void* c = nullptr, const void* d = nullptr) {
    seen = {{a, b, c, d}, 0, false};
}

// Module functions of the shapes the table adapts, each with its own result.
std::int32_t CheckWithoutFeature(const Parameters* p) noexcept { return Saw(p), -11; }
// The comma records the arguments first and then yields the result. The codes differ from function
// to function, so a wrong code shows that the wrong function ran.
std::int32_t SizeWithoutFeature(std::uint64_t* s) noexcept { return Saw(s), -12; }
std::int32_t CompiledSizeWithoutFeature(const KivModuleConfig* c, std::uint64_t* s) noexcept { return Saw(c, s), -13; }
std::int32_t CompileWithoutFeatureOrScratch(const KivModuleConfig* c, const Parameters* p, Compiled* r) noexcept {
    return Saw(c, p, r), -14;
}
std::int32_t CompileWithoutScratch(const KivModuleConfig* c, const Feature* f, const Parameters* p, Compiled* r) noexcept {
    return Saw(c, f, p, r), -15;
}
std::int32_t CompileWithoutFeature(const KivModuleConfig* c, const Parameters* p, Compiled* r, void* s) noexcept {
    return Saw(c, p, r, s), -16;
}
// Returns 0, unlike its neighbours, to give the recoding adapter a success to pass on.
std::int32_t SucceedingSize(const KivModuleConfig* c, std::uint64_t* s) noexcept { return Saw(c, s), 0; }
std::int32_t ReadWithoutSize(const std::uint8_t* i, std::uint64_t n, Parameters* p) noexcept {
    Saw(i, p);
    // Set after Saw, which has just reset it to 0.
    seen.number = n;
    return -18;
}
std::int32_t InitWithoutFeature(KivModuleInst* i, const KivModuleConfig* c, const Compiled* r, bool e) noexcept {
    Saw(i, c, r);
    seen.flag = e;
    return -19;
}
std::int32_t InitWithFeature(KivModuleInst* i, const KivModuleConfig* c, const Feature* f, const Compiled* r,
                             bool e) noexcept {
    Saw(i, c, f, r);
    seen.flag = e;
    return -20;
}
std::int32_t FlagAsByte(KivModuleInst* i, std::uint8_t* e) noexcept {
    // Recorded before the null check, so a test can see that a null pointer really arrived.
    Saw(i, e);
    if (e == nullptr) return ModuleNullArgument;
    *e = 7;
    return 0;
}

// Distinct addresses for every argument (never dereferenced).
alignas(8) std::uint8_t bytes[8 * 10];  // slots 0..9
template <class T>
T* At(int n) {
    // At(2), for instance, is bytes + 16. A slot number stands for one argument, so a swapped or
    // dropped argument shows up as a wrong address.
    return reinterpret_cast<T*>(bytes + 8 * n);
}

// Module functions of the shapes the table converts to.
std::int32_t InitFlagAsByte(KivModuleInst* i, const KivModuleConfig* c, const Compiled* r, std::uint8_t e) noexcept {
    Saw(i, c, r);
    // Kept in number, not flag, so the test sees the exact byte that the bool became.
    seen.number = e;
    return -21;
}
std::int32_t ProcessMutable(KivModuleInst* i, float** channels) noexcept { return Saw(i, channels), -22; }
// Has static storage, which its use as a template argument needs; the expected pointer is the
// address of this very object.
const Feature kLeading{5};
std::int32_t WriteAfterLeading(const Feature& leading, std::uint8_t* b, const Parameters* p) noexcept {
    Saw(&leading, b, p);
    return -23;
}

TEST(ModuleVerbs, AdaptedEntriesPassTheArgumentsTheirFunctionTakes) {
    using Cfg = const KivModuleConfig;
    struct Case {
        const char* shape;
        // A plain function pointer is enough, since the lambdas capture nothing.
        std::int32_t (*call)();
        std::int32_t result;
        Seen expected;
    };
    // Each call goes through an entry of the table shape; `expected` is what the function must see.
    static const Case cases[] = {
        {"check, feature dropped", [] {
             // The type of e is the table's shape, and the adapter has to fit the function to it.
             // Slot 0, the feature record, must not arrive: the function sees slot 2 as its first
             // argument.
             constexpr std::int32_t (&e)(const NoFeatureRecord*, const Parameters*) noexcept = Adapt<CheckWithoutFeature>;
             return e(At<const NoFeatureRecord>(0), At<Parameters>(2));
         }, -11, {{At<void>(2)}, 0, false}},
        {"size, feature dropped", [] {
             constexpr std::int32_t (&e)(const NoFeatureRecord*, std::uint64_t*) noexcept = Adapt<SizeWithoutFeature>;
             return e(At<const NoFeatureRecord>(0), At<std::uint64_t>(4));
         }, -12, {{At<void>(4)}, 0, false}},
        {"compiled size, feature after the configuration dropped", [] {
             // The feature sits in the middle here, so the arguments after it move up: slots 5, 0,
             // 4 become 5, 4.
             constexpr std::int32_t (&e)(Cfg*, const NoFeatureRecord*, std::uint64_t*) noexcept =
                 Adapt<CompiledSizeWithoutFeature>;
             return e(At<Cfg>(5), At<const NoFeatureRecord>(0), At<std::uint64_t>(4));
         }, -13, {{At<void>(5), At<void>(4)}, 0, false}},
        {"compile, feature and scratch dropped", [] {
             // Two arguments go, one from the middle and one from the end: 5, 0, 2, 3, 6 becomes
             // 5, 2, 3.
             constexpr std::int32_t (&e)(Cfg*, const NoFeatureRecord*, const Parameters*, Compiled*, void*) noexcept =
                 Adapt<CompileWithoutFeatureOrScratch>;
             return e(At<Cfg>(5), At<const NoFeatureRecord>(0), At<Parameters>(2), At<Compiled>(3), At<void>(6));
         }, -14, {{At<void>(5), At<void>(2), At<void>(3)}, 0, false}},
        {"compile, scratch dropped", [] {
             // The feature has its real type in this entry and is kept, so only the scratch
             // pointer in slot 6 is dropped.
             constexpr std::int32_t (&e)(Cfg*, const Feature*, const Parameters*, Compiled*, void*) noexcept =
                 Adapt<CompileWithoutScratch>;
             return e(At<Cfg>(5), At<const Feature>(1), At<Parameters>(2), At<Compiled>(3), At<void>(6));
         }, -15, {{At<void>(5), At<void>(1), At<void>(2), At<void>(3)}, 0, false}},
        {"compile, feature dropped and scratch kept", [] {
             // The scratch pointer has to stay last once the feature is gone: 5, 2, 3, 6.
             constexpr std::int32_t (&e)(Cfg*, const NoFeatureRecord*, const Parameters*, Compiled*, void*) noexcept =
                 Adapt<CompileWithoutFeature>;
             return e(At<Cfg>(5), At<const NoFeatureRecord>(0), At<Parameters>(2), At<Compiled>(3), At<void>(6));
         }, -16, {{At<void>(5), At<void>(2), At<void>(3), At<void>(6)}, 0, false}},
        {"reader, record size dropped and length kept", [] {
             constexpr std::int32_t (&e)(const std::uint8_t*, std::uint64_t, Parameters*, std::uint64_t) noexcept =
                 Kiv::GenericSdk::WithoutRecordSize<ReadWithoutSize>;
             // The length and the record size have the same type, so the compiler can't tell them
             // apart. The values 41 and 999 do: the length must arrive.
             return e(At<const std::uint8_t>(0), 41, At<Parameters>(2), 999);
         }, -18, {{At<void>(0), At<void>(2)}, 41, false}},
        {"init, feature dropped and the flag kept", [] {
             constexpr std::int32_t (&e)(KivModuleInst*, Cfg*, const NoFeatureRecord*, const Compiled*, bool) noexcept =
                 Adapt<InitWithoutFeature>;
             // Passes true, because Saw resets the flag to false and a lost flag would otherwise
             // go unnoticed.
             return e(At<KivModuleInst>(7), At<Cfg>(5), At<const NoFeatureRecord>(0), At<Compiled>(3), true);
         }, -19, {{At<void>(7), At<void>(5), At<void>(3)}, 0, true}},
        {"init, a failure answered with the effect's code", [] {
             // The function itself returns -19, and the entry must answer -7 instead. The
             // arguments are still adapted, with the feature dropped.
             constexpr std::int32_t (&e)(KivModuleInst*, Cfg*, const NoFeatureRecord*, const Compiled*, bool) noexcept =
                 Kiv::GenericSdk::Recoded<InitWithoutFeature, -7>;
             return e(At<KivModuleInst>(7), At<Cfg>(5), At<const NoFeatureRecord>(0), At<Compiled>(3), false);
         }, -7, {{At<void>(7), At<void>(5), At<void>(3)}, 0, false}},
        {"size, success passed on unchanged", [] {
             // Only failures are recoded; a result of 0 must stay 0 and not turn into -7.
             constexpr std::int32_t (&e)(Cfg*, const NoFeatureRecord*, std::uint64_t*) noexcept =
                 Kiv::GenericSdk::Recoded<SucceedingSize, -7>;
             return e(At<Cfg>(5), At<const NoFeatureRecord>(0), At<std::uint64_t>(4));
         }, 0, {{At<void>(5), At<void>(4)}, 0, false}},
        {"init of the same shape", [] {
             // Nothing to drop or convert: all four pointers and the flag go straight through.
             constexpr std::int32_t (&e)(KivModuleInst*, Cfg*, const Feature*, const Compiled*, bool) noexcept =
                 Adapt<InitWithFeature>;
             return e(At<KivModuleInst>(7), At<Cfg>(5), At<const Feature>(1), At<Compiled>(3), false);
         }, -20, {{At<void>(7), At<void>(5), At<void>(1), At<void>(3)}, 0, false}},
        {"init, the flag as a byte", [] {
             constexpr std::int32_t (&e)(KivModuleInst*, Cfg*, const NoFeatureRecord*, const Compiled*, bool) noexcept =
                 Adapt<InitFlagAsByte>;
             // The flag true has to reach the function as the byte 1.
             return e(At<KivModuleInst>(7), At<Cfg>(5), At<const NoFeatureRecord>(0), At<Compiled>(3), true);
         }, -21, {{At<void>(7), At<void>(5), At<void>(3)}, 1, false}},
        {"process, the channels as float**", [] {
             // The table's channel pointers are const and the function's are not; the address in
             // slot 8 must be the same on both sides.
             constexpr std::int32_t (&e)(KivModuleInst*, float* const*) noexcept = Adapt<ProcessMutable>;
             return e(At<KivModuleInst>(7), At<float* const>(8));
         }, -22, {{At<void>(7), At<void>(8)}, 0, false}},
        {"writer, the leading value first", [] {
             // The entry takes two arguments and the function three: kLeading is put in front, by
             // reference and not as a copy.
             constexpr std::int32_t (&e)(std::uint8_t*, const Parameters*) noexcept =
                 Kiv::GenericSdk::WithLeading<WriteAfterLeading, kLeading>;
             return e(At<std::uint8_t>(6), At<const Parameters>(2));
         }, -23, {{&kLeading, At<void>(6), At<void>(2)}, 0, false}},
    };
    for (const Case& c : cases) {
        // Filled with values that no case expects, slot 9 and 12345, so a call that never reaches
        // its function can't pass on what the case before it left behind.
        seen = {{At<void>(9), At<void>(9), At<void>(9), At<void>(9)}, 12345, false};
        EXPECT_EQ(c.call(), c.result) << c.shape;
        // All four slots are compared, the null ones too, so an argument that should have been
        // dropped is also caught.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(seen.pointers[k], c.expected.pointers[k]) << c.shape << ", argument " << k;
        EXPECT_EQ(seen.number, c.expected.number) << c.shape;
        EXPECT_EQ(seen.flag, c.expected.flag) << c.shape;
    }
}

// A table of a module without a feature record or compile scratch, and an
// entry written out where a value changes on the way.
std::int32_t Unused() noexcept { return -99; }  // entries this test does not call
// Designated initialisers must follow the order in which ModuleVerbs declares its members. The
// three feature configuration entries called below and GetCompileScratchSize are not named here
// and so keep their defaults. As a constexpr table, it has its adapters chosen at compile time.
constexpr ModuleVerbs<NoFeatureRecord, Parameters, Compiled> kNoFeatureVerbs = {
    .CheckParameters = Adapt<CheckWithoutFeature>,
    .GetParametersSize = Adapt<SizeWithoutFeature>,
    .InitialiseParameters = Verb([](const NoFeatureRecord*, Parameters*) noexcept { return Unused(); }),
    .GetParametersImageSize = Verb([](const Parameters*, std::uint64_t*) noexcept { return Unused(); }),
    .WriteParametersImage = Verb([](std::uint8_t*, const Parameters*) noexcept { return Unused(); }),
    .GetParametersSizeFromImage =
        Verb([](const std::uint8_t*, std::uint64_t, std::uint64_t*) noexcept { return Unused(); }),
    .ReadParametersImage = Kiv::GenericSdk::WithoutRecordSize<ReadWithoutSize>,
    .GetCompiledParametersSize = Adapt<CompiledSizeWithoutFeature>,
    .CompileParameters = Adapt<CompileWithoutFeatureOrScratch>,
    .GetCompiledParametersImageSize = Verb([](const Compiled*, std::uint64_t*) noexcept { return Unused(); }),
    .WriteCompiledParametersImage = Verb([](std::uint8_t*, const Compiled*) noexcept { return Unused(); }),
    .GetCompiledParametersSizeFromImage =
        Verb([](const std::uint8_t*, std::uint64_t, std::uint64_t*) noexcept { return Unused(); }),
    .ReadCompiledParametersImage =
        Verb([](const std::uint8_t*, std::uint64_t, Compiled*, std::uint64_t) noexcept { return Unused(); }),
    .GetInstanceSize = Adapt<CompiledSizeWithoutFeature>,
    .Init = Adapt<InitWithoutFeature>,
    .Release = Verb([](KivModuleInst*) noexcept { return Unused(); }),
    .Process = Verb([](KivModuleInst*, float* const*) noexcept { return Unused(); }),
    .Reset = Verb([](KivModuleInst*) noexcept { return Unused(); }),
    .GetCurrentLatency = Verb([](KivModuleInst*, std::uint32_t*) noexcept { return Unused(); }),
    .GetEnabled = Kiv::GenericSdk::GetByteFlag<FlagAsByte>,
    .SetEnabled = Verb([](KivModuleInst*, bool) noexcept { return Unused(); }),
    .SetCompiledParameters = Verb([](KivModuleInst*, const Compiled*) noexcept { return Unused(); }),
};
struct NoFeatureTraits {
    // The test calls the entries through a traits member, so the table must also work as a
    // constant of a class.
    static constexpr auto Verbs = kNoFeatureVerbs;
};

TEST(ModuleVerbs, LeftOutEntriesAnswerAsAModuleWithoutThem) {
    const NoFeatureRecord none{};
    // Starts at 77, so that the 0 expected below must have been written by the entry.
    std::uint64_t size = 77;
    EXPECT_EQ(NoFeatureTraits::Verbs.CheckFeatureConfiguration(&none), 0);
    EXPECT_EQ(NoFeatureTraits::Verbs.GetFeatureConfigurationImageSize(&none, &size), 0);
    EXPECT_EQ(size, 0u);
    size = 77;
    // The image offered has 80 bytes, yet the size reported is still 0: without a feature record
    // there is nothing to read from it.
    EXPECT_EQ(NoFeatureTraits::Verbs.GetFeatureConfigurationSizeFromImage(bytes, sizeof bytes, &size), 0);
    EXPECT_EQ(size, 0u);
    size = 77;
    // A module without compile scratch needs 0 bytes of it, which counts as success and not as an
    // error.
    EXPECT_EQ(NoFeatureTraits::Verbs.GetCompileScratchSize(At<const KivModuleConfig>(5), &none, &size), 0);
    EXPECT_EQ(size, 0u);
    // The defaults check their output pointer: null gives an error code and is not written to.
    EXPECT_EQ(NoFeatureTraits::Verbs.GetFeatureConfigurationImageSize(&none, nullptr), ModuleNullArgument);
    EXPECT_EQ(NoFeatureTraits::Verbs.GetFeatureConfigurationSizeFromImage(bytes, sizeof bytes, nullptr),
              ModuleNullArgument);
    EXPECT_EQ(NoFeatureTraits::Verbs.GetCompileScratchSize(At<const KivModuleConfig>(5), &none, nullptr),
              ModuleNullArgument);

    // A byte flag comes back as a bool; a null flag reaches the module as null.
    bool enabled = false;
    // FlagAsByte stores 7, which has to come back as true.
    EXPECT_EQ(NoFeatureTraits::Verbs.GetEnabled(At<KivModuleInst>(7), &enabled), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(seen.pointers[0], At<void>(7));
    EXPECT_EQ(NoFeatureTraits::Verbs.GetEnabled(At<KivModuleInst>(7), nullptr), ModuleNullArgument);
    // The successful call before left a non-null pointer in this slot, so null here proves that
    // the second call reached the module and took the null along.
    EXPECT_EQ(seen.pointers[1], nullptr);
}

// A record that carries the feature value it was made for.
struct Shaped {
    // The adapter below is given this member by pointer and builds the feature value from it.
    std::uint32_t count;
    float level;
};
std::int32_t CheckShaped(const Feature* f, const Shaped* p) noexcept {
    Saw(f, p);
    // Reads through f, so the adapter must pass a real feature; the count shows which one it was.
    seen.number = f->count;
    return -24;
}

TEST(ModuleVerbs, OwnFeatureCheckUsesTheRecordsValues) {
    // The entry has the same shape as the function, but the feature it passes on is made from the
    // record's own count.
    constexpr std::int32_t (&check)(const Feature*, const Shaped*) noexcept =
        Kiv::GenericSdk::CheckedAsOwnFeature<CheckShaped, &Shaped::count>;
    // The two counts differ, 3 and 9, so the test can tell whose value was used.
    const Feature group{3};
    const Shaped record{9, 0.5f};
    seen = {};
    EXPECT_EQ(check(&group, &record), -24);
    // A different address shows that the caller's feature was replaced, while the record itself
    // arrives unchanged.
    EXPECT_NE(seen.pointers[0], &group);
    EXPECT_EQ(seen.pointers[1], &record);
    // Nine comes from the record; three would mean the caller's feature was still in use.
    EXPECT_EQ(seen.number, 9u);
    // Without a record there is no count to take, so the entry answers by itself: the result is
    // not CheckShaped's -24.
    EXPECT_EQ(check(&group, nullptr), ModuleNullArgument);
}

}  // namespace verb_table
}  // namespace
