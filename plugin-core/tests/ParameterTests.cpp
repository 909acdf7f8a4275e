/*
 * Exercises the parameter classes directly, without loading a library: range checks, enumeration
 * identity, interface queries, member lists and array resizing. A test puts a Builder on the
 * stack, makes its objects through the builder's PluginCoreCommon, and holds them in Ref so that
 * their references drop at scope end. Blocks come from CountingAllocator, whose history and
 * outstanding count some tests compare with exact numbers, so an extra allocation in a parameter
 * class can fail a test here. The array tests also share the global FactoryCalls, which has to be
 * cleared before each sequence that is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kiv/testing/AllocatorTest.h"
#include "kiv/plugin-core/Parameters.h"

namespace {

using Kiv::Testing::CountingAllocator;

using namespace Kiv::PluginCore;
using Parameters = Kiv::PluginCore::Testing::AllocatorTest;

constexpr float Inf = std::numeric_limits<float>::infinity();
// NaN compares unequal to itself, so a stored NaN could not be found with EXPECT_EQ; the tests
// below check for the old value instead.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// The creator whose callbacks the builders pass on.
struct Builder {
    // Objects made through this member carry the same two callbacks, so their blocks show up in
    // the CountingAllocator counts.
    PluginCoreCommon common{&CountingAllocator::Allocate, &CountingAllocator::Free};
};

// Takes over the caller's reference. The characters are copied before Release, because the string
// may be destroyed by it and its text pointer would then dangle.
std::string Text(IString* s) {
    std::string text = s->GetText();
    s->Release();
    return text;
}

TEST_F(Parameters, IntegerTakesOnlyValuesInRange) {
    Builder b;
    Ref<IntegerParameter> p(b.common.CreateIntegerParameter(1, "Count", "count", "How many", 1, 20, 3, 3));
    struct Case {
        std::int32_t set;
        std::int32_t expected;
    };
    // The rows share one parameter, so their order matters: a refused value leaves what the
    // previous row stored. Starting at 3, 0 and 21 are refused and 3 stays; 20 and 1 are taken, as
    // both limits are inclusive; the two int32 extremes then leave 1, which also shows that values
    // are refused and not clamped.
    const Case cases[] = {{0, 3}, {21, 3}, {20, 20}, {1, 1}, {INT32_MIN, 1}, {INT32_MAX, 1}, {7, 7}};
    for (const Case& c : cases) {
        p->SetValue(c.set);
        EXPECT_EQ(p->GetValue(), c.expected) << "set " << c.set;
    }
    EXPECT_EQ(p->GetDefault(), 3);
    EXPECT_EQ(p->GetMinimum(), 1);
    EXPECT_EQ(p->GetMaximum(), 20);
}

TEST_F(Parameters, FloatRefusesOutOfRangeAndNonFiniteValues) {
    Builder b;
    struct Case {
        const char* name;
        float minimum, maximum;
        float set;
        bool taken;
    };
    // Infinite limits do not admit infinite values: +inf in an open range passes a plain
    // comparison with its maximum, so finiteness has to be tested separately. The same range takes
    // 1e30.
    const Case cases[] = {
        {"above", -60, 60, 60.5f, false},   {"at minimum", -60, 60, -60, true},
        {"at maximum", -60, 60, 60, true},  {"inside", -60, 60, -12.25f, true},
        {"NaN", -60, 60, NaN, false},       {"+inf", -60, 60, Inf, false},
        {"-inf", -60, 60, -Inf, false},     {"+inf in an open range", -Inf, Inf, Inf, false},
        {"NaN in an open range", -Inf, Inf, NaN, false},
        {"large in an open range", -Inf, Inf, 1e30f, true},
    };
    for (const Case& c : cases) {
        // A new parameter for each row, starting at 1.5, which no row sets. A refusal therefore
        // shows as 1.5 whatever the rows before it did.
        Ref<FloatParameter> p(b.common.CreateFloatParameter(2, "Level", "level", "dB", c.minimum, c.maximum, 1.5f, 0));
        p->SetValue(c.set);
        if (c.taken) {
            EXPECT_EQ(p->GetValue(), c.set) << c.name;
        } else {
            EXPECT_EQ(p->GetValue(), 1.5f) << c.name;
        }
    }
}

TEST_F(Parameters, ConstructorsStoreValuesAsGiven) {
    Builder b;
    // The last two arguments are the current value and the default. Both lie outside 0 to 10 here
    // and are still kept, so the range check belongs to SetValue and not to construction.
    Ref<IntegerParameter> i(b.common.CreateIntegerParameter(1, "I", "i", "", 0, 10, 99, -5));
    Ref<FloatParameter> f(b.common.CreateFloatParameter(2, "F", "f", "", 0, 1, 2.5f, -1));
    EXPECT_EQ(i->GetValue(), 99);
    EXPECT_EQ(i->GetDefault(), -5);
    EXPECT_EQ(f->GetValue(), 2.5f);
    EXPECT_EQ(f->GetDefault(), -1.0f);
}

TEST_F(Parameters, NamesIdAndType) {
    Builder b;
    // The value starts as true and the default as false, so the two cannot be mixed up unnoticed,
    // and setting false below is a real change.
    Ref<BooleanParameter> p(b.common.CreateBooleanParameter(7, "Pre Gain", "preGain", "Gain before", true, false));
    EXPECT_EQ(p->GetId(), 7u);
    EXPECT_EQ(Text(p->GetDisplayName()), "Pre Gain");
    EXPECT_EQ(Text(p->GetName()), "preGain");
    EXPECT_EQ(Text(p->GetDescription()), "Gain before");
    EXPECT_TRUE(IsSameId(*p->GetTypeId(), IID_IBooleanParameter));
    p->SetValue(false);
    EXPECT_FALSE(p->GetValue());
    EXPECT_FALSE(p->GetDefault());
}

// Two options in a list, ready for an enumeration parameter. The builder is declared first because
// the other members are initialized through it, in declaration order. Each instance makes its own
// option objects, so two fixtures give options that are equal in content but different in
// identity.
struct EnumFixture {
    Builder b;
    Ref<EnumOptionEnumerable> options{b.common.CreateObject<EnumOptionEnumerable>()};
    Ref<EnumOption> off{b.common.CreateEnumOption("Off", "off", "", 0)};
    Ref<EnumOption> on{b.common.CreateEnumOption("On", "on", "", 1)};
    EnumFixture() {
        // The list takes its own reference to each option; the members here keep theirs until the
        // fixture is destroyed.
        options->Add(off.Get());
        options->Add(on.Get());
    }
};

TEST_F(Parameters, EnumerationTakesOnlyItsOwnOptions) {
    EnumFixture e;
    // The last argument serves as both the current option and the default, as the next checks
    // show.
    Ref<EnumParameter> p(e.b.common.CreateEnumParameter(3, "Mode", "mode", "", e.options.Get(), e.on.Get()));
    // GetValue and GetDefault hand out a reference, hence the Ref. CurrentOption and FindOption
    // return borrowed pointers, which are compared below without a release.
    Ref<IEnumOption> value(p->GetValue());
    EXPECT_EQ(value.Get(), e.on.Get());
    Ref<IEnumOption> def(p->GetDefault());
    EXPECT_EQ(def.Get(), e.on.Get());

    // An option of another parameter, even with equal value and names, is ignored.
    EnumFixture other;
    // The foreign option has value 0, as e.off does. If options were matched by value, the current
    // option would move from on to off here; it stays because the object itself is compared.
    p->SetValue(other.off.Get());
    EXPECT_EQ(p->CurrentOption(), e.on.Get());
    p->SetValue(nullptr);
    EXPECT_EQ(p->CurrentOption(), e.on.Get());
    p->SetValue(e.off.Get());
    EXPECT_EQ(p->CurrentOption(), e.off.Get());
    // The search goes by option value, not by position or id: 1 finds the second option, and 5,
    // which no option has, gives null.
    EXPECT_EQ(p->FindOption(1), e.on.Get());
    EXPECT_EQ(p->FindOption(5), nullptr);
}

TEST_F(Parameters, EnumerationWithAForeignDefaultStaysUnset) {
    EnumFixture e;
    EnumFixture other;
    // The chosen option equals e.on in content but is not in the list passed along, so neither
    // value nor default is set. Callers must therefore expect null from both getters.
    Ref<EnumParameter> p(e.b.common.CreateEnumParameter(3, "Mode", "mode", "", e.options.Get(), other.on.Get()));
    EXPECT_EQ(p->GetValue(), nullptr);
    EXPECT_EQ(p->GetDefault(), nullptr);
    Ref<IEnumOptionEnumerable> options(p->GetOptions());
    // The parameter hands back the very list it was given, not a copy.
    EXPECT_EQ(options.Get(), static_cast<IEnumOptionEnumerable*>(e.options.Get()));
}

TEST_F(Parameters, EnumerationOptionsLiveAsLongAsTheParameter) {
    EnumFixture* e = new EnumFixture;
    Ref<EnumParameter> p(e->b.common.CreateEnumParameter(3, "Mode", "mode", "", e->options.Get(), e->off.Get()));
    // Kept without a reference, purely to compare the address after the fixture is gone.
    IEnumOption* off = e->off.Get();
    // Drops the fixture's references to the list and both options, and destroys the creator as
    // well. What remains alive is held through the parameter.
    delete e;  // the builder's references are gone
    Ref<IEnumOption> value(p->GetValue());
    EXPECT_EQ(value.Get(), off);
    EXPECT_EQ(value->GetValue(), 0);
}

TEST_F(Parameters, EnumerationOption) {
    Builder b;
    Ref<EnumOption> o(b.common.CreateEnumOption("High", "high", "The high one", 2));
    // An option takes no id when created; it reports all bits set in its place.
    EXPECT_EQ(o->GetId(), 0xFFFFFFFFu);
    EXPECT_TRUE(IsSameId(*o->GetTypeId(), IID_IEnumOption));
    EXPECT_EQ(o->GetValue(), 2);
}

// Runs each object against the full list of ids, so both a missing answer and an unexpected one
// fail.
TEST_F(Parameters, IdsAnsweredByEachClass) {
    Builder b;
    EnumFixture e;
    Ref<IntegerParameter> integer(b.common.CreateIntegerParameter(1, "", "", "", 0, 1, 0, 0));
    Ref<FloatParameter> real(b.common.CreateFloatParameter(1, "", "", "", 0, 1, 0, 0));
    Ref<BooleanParameter> boolean(b.common.CreateBooleanParameter(1, "", "", "", false, false));
    Ref<EnumParameter> enumeration(b.common.CreateEnumParameter(1, "", "", "", e.options.Get(), e.on.Get()));
    Ref<StructureParameter> structure(b.common.CreateObject<StructureParameter>(1u, "", "", ""));
    // The initial count of 0 asks for no elements, which is why a null factory will do here.
    Ref<ArrayParameter> array(b.common.CreateObject<ArrayParameter>(1u, "", "", "", IID_IStructureParameter, 0u,
                                                                     nullptr));
    Ref<ParameterEnumerable> list(b.common.CreateObject<ParameterEnumerable>());
    struct Case {
        const char* name;
        IBase* object;
        // The complete set of ids the object must answer; any id in the list below that is absent
        // here must be refused with -1.
        std::vector<InterfaceId> answered;
    };
    const Case cases[] = {
        {"integer", integer.Get(), {IID_IBase, IID_IParameter, IID_IIntegerParameter}},
        {"float", real.Get(), {IID_IBase, IID_IParameter, IID_IFloatParameter}},
        {"boolean", boolean.Get(), {IID_IBase, IID_IParameter, IID_IBooleanParameter}},
        {"enumeration", enumeration.Get(), {IID_IBase, IID_IParameter, IID_IEnumParameter}},
        {"option", e.on.Get(), {IID_IBase, IID_IParameter, IID_IEnumOption}},
        {"structure", structure.Get(), {IID_IBase, IID_IParameter, IID_IEnumerableParameter, IID_IStructureParameter}},
        {"array",
         array.Get(),
         {IID_IBase, IID_IParameter, IID_IEnumerableParameter, IID_IHomogenousCollection, IID_IArrayParameter}},
        {"parameter list", list.Get(), {IID_IBase, IID_IParameterEnumerable}},
        {"option list", e.options.Get(), {IID_IBase, IID_IEnumOptionEnumerable}},
    };
    // IID_IComparable appears in no row, so it must be refused by each object. A new interface has
    // to be added here as well as to its row, or it is not checked.
    const InterfaceId all[] = {IID_IBase, IID_IParameter, IID_IIntegerParameter, IID_IFloatParameter,
                               IID_IBooleanParameter, IID_IEnumParameter, IID_IEnumOption, IID_IEnumerableParameter,
                               IID_IStructureParameter, IID_IHomogenousCollection, IID_IArrayParameter,
                               IID_IParameterEnumerable, IID_IEnumOptionEnumerable, IID_IComparable};
    for (const Case& c : cases) {
        for (const InterfaceId& iid : all) {
            bool expected = false;
            for (const InterfaceId& a : c.answered) expected = expected || IsSameId(a, iid);
            void* out = nullptr;
            const std::int32_t result = c.object->QueryInterface(iid, &out);
            EXPECT_EQ(result, expected ? 0 : -1) << c.name << " " << Kiv::Platform::GuidToString(iid);
            if (result == 0) {
                // Each interface must sit at the same address as the object's IBase. The cast from
                // void pointer to IBase in the next statement depends on this, since the original
                // type is lost.
                EXPECT_EQ(out, static_cast<void*>(c.object)) << c.name;
                // A successful query adds a reference, which is given back here; a refused one
                // adds none.
                static_cast<IBase*>(out)->Release();
            }
        }
    }
    EXPECT_TRUE(IsSameId(*structure->GetTypeId(), IID_IStructureParameter));
    EXPECT_TRUE(IsSameId(*array->GetTypeId(), IID_IArrayParameter));
}

TEST_F(Parameters, StructureCopiesItsMembers) {
    Builder b;
    Ref<ParameterEnumerable> members(b.common.CreateObject<ParameterEnumerable>());
    Ref<IntegerParameter> a(b.common.CreateIntegerParameter(1, "A", "a", "", 0, 9, 1, 1));
    Ref<IntegerParameter> c(b.common.CreateIntegerParameter(2, "C", "c", "", 0, 9, 2, 2));
    members->Add(a.Get());
    members->Add(c.Get());
    // Moves the list's cursor past the first member. Without a reset, a structure built from this
    // list would start at the second member and count 1 instead of 2.
    Ref<IParameter> advanced(members->Next());  // the structure resets the caller's cursor
    Ref<StructureParameter> s(b.common.CreateObject<StructureParameter>(10u, "S", "s", "", members.Get()));
    EXPECT_EQ(s->GetCount(), 2u);
    EXPECT_EQ(a->GetReferenceCount(), 4u);  // ours, advanced, the list's, the structure's
    s->AddMember(a.Get());                  // already a member
    EXPECT_EQ(s->GetCount(), 2u);
    // Members come back in the order of the list, ending with null, and the refused duplicate
    // leaves no trace in the walk.
    Ref<IParameter> first(s->Next());
    Ref<IParameter> second(s->Next());
    EXPECT_EQ(first.Get(), static_cast<IParameter*>(a.Get()));
    EXPECT_EQ(second.Get(), static_cast<IParameter*>(c.Get()));
    EXPECT_EQ(s->Next(), nullptr);
}

// Element factories for the array tests.
std::vector<std::int32_t> FactoryCalls;

// Uses the index as the element's id and creates through the array, so the element gets the
// array's callbacks. The new reference passes to the array, which is why shrinking later frees the
// element.
IParameter* MakeStructure(ArrayParameter* array, std::int32_t index) {
    FactoryCalls.push_back(index);
    return array->CreateObject<StructureParameter>(static_cast<std::uint32_t>(index), "Band", "band", "");
}

// Returns a valid parameter whose type differs from the element type the array was made with.
IParameter* MakeInteger(ArrayParameter* array, std::int32_t index) {
    FactoryCalls.push_back(index);
    return array->CreateIntegerParameter(1, "Wrong", "wrong", "", 0, 1, 0, 0);
}

IParameter* MakeNothing(ArrayParameter*, std::int32_t index) {
    FactoryCalls.push_back(index);
    return nullptr;
}

TEST_F(Parameters, ArrayResizesThroughItsElementFactory) {
    Builder b;
    FactoryCalls.clear();
    // The constructor already grows the array to 3 by calling the factory with 0, 1 and 2 in
    // order.
    Ref<ArrayParameter> array(
        b.common.CreateObject<ArrayParameter>(5u, "Bands", "bands", "", IID_IStructureParameter, 3u, &MakeStructure));
    EXPECT_EQ(array->GetCount(), 3u);
    EXPECT_EQ(FactoryCalls, (std::vector<std::int32_t>{0, 1, 2}));
    EXPECT_TRUE(IsSameId(*array->GetElementTypeId(), IID_IStructureParameter));

    // A borrowed pointer, used to show that shrinking keeps the same first element and does not
    // rebuild it.
    IParameter* first = array->ElementAt(0);
    const std::size_t blocksWithThree = CountingAllocator::Outstanding();
    // Shrinking removes from the end: elements 1 and 2 go, and their 8 blocks with them.
    array->Resize(1);
    EXPECT_EQ(array->GetCount(), 1u);
    EXPECT_EQ(array->ElementAt(0), first);
    // Each structure is the object and its three strings.
    EXPECT_EQ(CountingAllocator::Outstanding(), blocksWithThree - 2 * 4);

    FactoryCalls.clear();
    // Growing from 1 to 4 makes just the missing elements, so the factory sees 1, 2 and 3 but not
    // 0.
    array->Resize(4);
    EXPECT_EQ(array->GetCount(), 4u);
    EXPECT_EQ(FactoryCalls, (std::vector<std::int32_t>{1, 2, 3}));
    // Asking for the present size calls no factory; the three recorded calls are those of the
    // growth before.
    array->Resize(4);
    EXPECT_EQ(FactoryCalls.size(), 3u);
}

TEST_F(Parameters, ArrayRefusesElementsOfAnotherType) {
    Builder b;
    struct Case {
        const char* name;
        ArrayElementFactory factory;
    };
    const Case cases[] = {{"wrong type", &MakeInteger}, {"no element", &MakeNothing}};
    for (const Case& c : cases) {
        FactoryCalls.clear();
        // Construction asks for 3 elements and ends with 0, as a rejected element is not an error
        // the constructor reports.
        Ref<ArrayParameter> array(
            b.common.CreateObject<ArrayParameter>(5u, "Bands", "bands", "", IID_IStructureParameter, 3u, c.factory));
        EXPECT_EQ(array->GetCount(), 0u) << c.name;
        FactoryCalls.clear();
        // The count is still 0, so growth begins at index 0 again. That element is rejected and
        // the loop ends, leaving one recorded call instead of five.
        array->Resize(5);  // growing stops at the first element not added
        EXPECT_EQ(FactoryCalls, std::vector<std::int32_t>{0}) << c.name;
        EXPECT_EQ(array->GetCount(), 0u) << c.name;
    }
}

TEST_F(Parameters, BuildersUseTheCreatorsCallbacks) {
    Builder b;
    Ref<FloatParameter> p(b.common.CreateFloatParameter(1, "A", "a", "b", 0, 1, 0, 0));
    // The parameter and its three strings, each an object of alignment 16.
    const auto history = CountingAllocator::History();
    ASSERT_EQ(history.size(), 4u);
    for (const auto& record : history) EXPECT_EQ(record.alignment, 16u);
    // The parameter keeps the callbacks itself, so it can free its blocks without going back to
    // its creator.
    EXPECT_EQ(p->AllocateCallback(), &CountingAllocator::Allocate);
    EXPECT_EQ(p->FreeCallback(), &CountingAllocator::Free);
}

}  // namespace
