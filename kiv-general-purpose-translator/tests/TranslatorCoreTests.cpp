// The translation core on parameter trees of its own: what no equalizer has
// (parameters sharing a name, the kinds only translators know).
#include "TranslatorTestSupport.h"
#include "kiv/plugin-core/Parameters.h"
#include "kiv/requirements-translation/Translator.h"
#include "kiv/testing/AllocatorTest.h"

namespace {

using namespace TranslatorTest;
using Kiv::PluginCore::Testing::AllocatorTest;

// An integer parameter that reports the ranged 32-bit kind.
class RangedInt32 final : public ParameterBase<RangedInt32, IIntegerParameter> {
public:
    // The starting value is stored without a range check, so pass one that lies between minimum
    // and maximum; only SetValue checks later ones.
    RangedInt32(PluginCoreAllocate allocate, PluginCoreFree free, const char* name, std::int32_t minimum,
                std::int32_t maximum, std::int32_t value) noexcept
        : ParameterBase(allocate, free, 1, name, name, ""), m_minimum(minimum), m_maximum(maximum), m_value(value) {}
    static const InterfaceId& TypeId() noexcept { return IID_RangedInt32Parameter; }
    // The plain integer id is left out although the class derives from IIntegerParameter. A reader
    // therefore has to ask for the ranged kind, as Value() does by querying with whatever kind the
    // object reports.
    static bool Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IParameter, IID_RangedInt32Parameter}); }

    std::int32_t GetValue() override { return m_value; }
    // Both bounds are inclusive and a value outside them is dropped silently, keeping the old one.
    // With the range -3..3, -3 is stored and 4 changes nothing.
    void SetValue(std::int32_t value) override {
        if (value >= m_minimum && value <= m_maximum) m_value = value;
    }
    // Fixed at 0 whatever the range or the starting value.
    std::int32_t GetDefault() override { return 0; }
    std::int32_t GetMinimum() override { return m_minimum; }
    std::int32_t GetMaximum() override { return m_maximum; }

private:
    std::int32_t m_minimum, m_maximum, m_value;
};

// Structures that report the collection and optional-group kinds.
class Collection final : public StructureParameterBase<Collection> {
public:
    using StructureParameterBase::StructureParameterBase;
    static const InterfaceId& TypeId() noexcept { return IID_CollectionParameter; }
    // Tells a collection apart from the plain structure and the optional group by
    // IID_IHomogenousCollection; the enumerable id is what lets the tests walk its members.
    static bool Answers(const InterfaceId& iid) noexcept {
        return IsOneOf(iid, {IID_IParameter, IID_IEnumerableParameter, IID_IHomogenousCollection});
    }
};

class OptionalGroup final : public StructureParameterBase<OptionalGroup> {
public:
    using StructureParameterBase::StructureParameterBase;
    static const InterfaceId& TypeId() noexcept { return IID_OptionalGroupParameter; }
    // Differs from the collection in answering the very id that TypeId reports.
    static bool Answers(const InterfaceId& iid) noexcept {
        return IsOneOf(iid, {IID_IParameter, IID_IEnumerableParameter, IID_OptionalGroupParameter});
    }
};

// A translator built on the core that serves everything.
class AnyTranslator final : public TranslatorCore {
public:
    AnyTranslator(PluginCoreAllocate allocate, PluginCoreFree free) noexcept : TranslatorCore(allocate, free) {}
    std::uint32_t Release() override { return ReleaseObject(this); }
    // The argument is never looked at, so any definition passes, null included.
    bool CanTranslate(IDefinition*) override { return true; }
};

class TranslatorCoreTest : public AllocatorTest {
protected:
    PluginCoreCommon creator{Allocate, Free};

    // The one name fills both name arguments, and the value goes in twice as the last two
    // arguments. The default of 0 suits ranges that contain 0; pass a value of your own for
    // others.
    Ref<IParameter> Integer(const char* name, std::int32_t minimum, std::int32_t maximum, std::int32_t value = 0) {
        return Ref<IParameter>(creator.CreateIntegerParameter(1, name, name, "", minimum, maximum, value, value));
    }
    Ref<IParameter> Float(const char* name, float minimum, float maximum, float value = 0.0f) {
        return Ref<IParameter>(creator.CreateFloatParameter(1, name, name, "", minimum, maximum, value, value));
    }
    // T needs the constructor arguments used here (number, two names, description) and an
    // AddMember. The vector is taken by value and its references end on return, so afterwards the
    // group relies on those it holds itself.
    template <class T>
    Ref<IParameter> Structure(const char* name, std::vector<Ref<IParameter>> members) {
        Ref<T> s(creator.CreateObject<T>(1u, name, name, "a group"));
        for (auto& m : members) s->AddMember(m.Get());
        // Detach gives up the creation reference to the new Ref, so the count stays balanced while
        // the type changes from T to IParameter.
        return Ref<IParameter>(s.Detach());
    }
    // Turns a Req into a requirement object directly through the creator, without a factory.
    // Composites recurse: the children are built first and collected in a list, which then becomes
    // the composite's value. Only the name is filled in; the other texts stay empty.
    Ref<IRequirement> Requirement(const Req& r) {
        switch (r.kind) {
            case Req::Boolean:
                return Ref<IRequirement>(CreateBooleanRequirement(creator, "", r.name.c_str(), "", r.boolean, r.optional));
            case Req::Integer:
                return Ref<IRequirement>(CreateIntegerRequirement(creator, "", r.name.c_str(), "", r.integer, r.optional));
            case Req::Float:
                return Ref<IRequirement>(CreateFloatRequirement(creator, "", r.name.c_str(), "", r.real, r.optional));
            // Leaves the switch for the code below, which builds the child list a composite needs.
            case Req::Composite: break;
        }
        Ref<RequirementEnumerable> children(CreateRequirementList(creator));
        // The temporary Ref lets go of the child at the end of the statement, so from then on the
        // list's own reference keeps it alive.
        for (const Req& child : r.children) children->Add(Requirement(child).Get());
        return Ref<IRequirement>(
            CreateCompositeRequirement(creator, "", r.name.c_str(), "", children.Get(), r.optional));
    }
    // Reads a parameter back as a double so that integers and floats fit one expected vector.
    // Kinds other than the two integer ones and float give -1e30, which no case expects, so a
    // mix-up shows as a failed comparison.
    static double Value(IParameter* p) {
        const InterfaceId& kind = *p->GetTypeId();
        // Both integer kinds are read through the same ranged interface, but each is queried with
        // its own id, because RangedInt32 does not list the plain one.
        if (IsSameId(kind, IID_IIntegerParameter) || IsSameId(kind, IID_RangedInt32Parameter))
            return QueryAs<IRangedParameter<std::int32_t>>(p, kind)->GetValue();
        if (auto f = QueryAs<IFloatParameter>(p, IID_IFloatParameter)) return f->GetValue();
        return -1e30;
    }
};

// Runs each requirement against the same four parameters, two of which are called "level" and
// differ only in their upper bound. Return value, parameter values and remaining candidates are
// checked together, since a match must set exactly one parameter and take exactly that one away.
TEST_F(TranslatorCoreTest, TheFirstCandidateThatAcceptsIsSetAndTaken) {
    auto narrow = Integer("level", 0, 5);
    auto wide = Integer("level", 0, 10);
    auto ranged = Ref<IParameter>(creator.CreateObject<RangedInt32>("steps", -3, 3, 0));
    auto gain = Float("gain", -12.0f, 12.0f);

    struct Case {
        const char* what;
        Req requirement;
        bool matched;
        // The order must stay that of the vector built from Value() in the loop.
        std::vector<double> values;  // narrow, wide, ranged, gain afterwards
        // Four candidates go in: 3 means one was taken, 4 that none was. An unmet optional
        // requirement counts as matched yet still leaves 4.
        std::size_t left;            // candidates left
    };
    // Example: "level" 7 fails on narrow (0..5) and is set on wide (0..10), giving {0, 7, 0, 0}
    // with 3 left. With 11 both refuse, so all values stay 0 and only the optional flag turns the
    // result into true.
    const Case cases[] = {
        {"the narrow range takes 4", I("level", 4), true, {4, 0, 0, 0}, 3},
        {"7 is beyond the first range: the second takes it", I("level", 7), true, {0, 7, 0, 0}, 3},
        {"11 is beyond both", I("level", 11), false, {0, 0, 0, 0}, 4},
        {"optional and beyond both", Optional(I("level", 11)), true, {0, 0, 0, 0}, 4},
        {"letter case differs", I("Level", 4), false, {0, 0, 0, 0}, 4},
        {"ranged 32-bit kind", I("steps", -3), true, {0, 0, -3, 0}, 3},
        {"ranged 32-bit kind out of range", I("steps", 4), false, {0, 0, 0, 0}, 4},
        {"float at the lower bound", F("gain", -12.0f), true, {0, 0, 0, -12}, 3},
        {"float just below it", F("gain", -12.001f), false, {0, 0, 0, 0}, 4},
        {"a float never matches an integer", F("level", 3.0f), false, {0, 0, 0, 0}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The parameters outlive the cases, so the 4 set by the first case would otherwise show up
        // in the second. 0 lies in every range here, so no SetValue refuses it.
        for (IParameter* p : {narrow.Get(), wide.Get(), ranged.Get()})
            static_cast<IRangedParameter<std::int32_t>*>(p)->SetValue(0);
        static_cast<IFloatParameter*>(gain.Get())->SetValue(0.0f);
        // Rebuilt for each case because matching removes entries. Narrow has to come before wide,
        // or the case with 4 would set the wrong one.
        TranslatorCore::Candidates candidates = {narrow.Get(), wide.Get(), ranged.Get(), gain.Get()};
        Ref<IRequirement> requirement = Requirement(c.requirement);
        EXPECT_EQ(TranslatorCore::MatchRequirement(requirement.Get(), candidates), c.matched);
        EXPECT_EQ((std::vector<double>{Value(narrow.Get()), Value(wide.Get()), Value(ranged.Get()), Value(gain.Get())}),
                  c.values);
        EXPECT_EQ(candidates.size(), c.left);
    }

    // A taken candidate is gone for every later requirement of its name.
    TranslatorCore::Candidates candidates = {narrow.Get(), wide.Get()};
    // Narrow takes 1 and leaves, wide takes 2 and leaves. The third call fails although 3 fits
    // both ranges, because no candidate is left.
    EXPECT_TRUE(TranslatorCore::MatchRequirement(Requirement(I("level", 1)).Get(), candidates));
    EXPECT_TRUE(TranslatorCore::MatchRequirement(Requirement(I("level", 2)).Get(), candidates));
    EXPECT_FALSE(TranslatorCore::MatchRequirement(Requirement(I("level", 3)).Get(), candidates));
    EXPECT_EQ(Value(narrow.Get()), 1);
    EXPECT_EQ(Value(wide.Get()), 2);
}

TEST_F(TranslatorCoreTest, CompositesMatchEveryEnumerableKind) {
    // The loop runs over addresses of the id constants, so the comparisons below compare pointers
    // and not id contents.
    for (const InterfaceId* kind : {&IID_IStructureParameter, &IID_CollectionParameter, &IID_OptionalGroupParameter}) {
        SCOPED_TRACE(kind == &IID_IStructureParameter ? "structure" : kind == &IID_CollectionParameter ? "collection" : "optional group");
        std::vector<Ref<IParameter>> members;
        members.push_back(Integer("mode", 0, 3));
        members.push_back(Integer("mode", 0, 9));
        // Only the chosen branch is evaluated, so the members are moved once.
        Ref<IParameter> group = kind == &IID_IStructureParameter    ? Structure<StructureParameter>("band", std::move(members))
                                : kind == &IID_CollectionParameter ? Structure<Collection>("band", std::move(members))
                                                                   : Structure<OptionalGroup>("band", std::move(members));
        auto enumerable = QueryAs<IEnumerableParameter>(group.Get(), IID_IEnumerableParameter);
        ASSERT_TRUE(enumerable);
        // Next hands out members in the order they were added, so first has the range 0..3 and
        // second 0..9.
        enumerable->Reset();
        Ref<IParameter> first(enumerable->Next());
        Ref<IParameter> second(enumerable->Next());

        // The optional child is tried after the mandatory one whatever their order.
        TranslatorCore::Candidates candidates = {group.Get()};
        // Both values fit both members, so only the order of matching decides. The mandatory 1
        // goes first and lands in the first member, the optional 2 gets the second; matching in
        // list order would give 2 and 1.
        Ref<IRequirement> composite = Requirement(C("band", {Optional(I("mode", 2)), I("mode", 1)}));
        EXPECT_TRUE(TranslatorCore::MatchRequirement(composite.Get(), candidates));
        EXPECT_EQ(Value(first.Get()), 1);
        EXPECT_EQ(Value(second.Get()), 2);
        // The group itself counts as a candidate and is taken once its children have matched.
        EXPECT_TRUE(candidates.empty());
    }
}

// Describes one parameter at a time into an empty list and compares the rendered text, which
// covers kind, name, optional flag, value and nesting in one string.
TEST_F(TranslatorCoreTest, DescribesEachKindItKnows) {
    Ref<AnyTranslator> translator(TranslatorCore::Create<AnyTranslator>(Allocate, Free));
    ASSERT_TRUE(translator);
    Ref<IEnumOptionEnumerable> options(creator.CreateObject<EnumOptionEnumerable>());
    Ref<EnumOption> low(creator.CreateEnumOption("Low", "low", "", 10));
    Ref<EnumOption> high(creator.CreateEnumOption("High", "high", "", 20));
    static_cast<EnumOptionEnumerable*>(options.Get())->Add(low.Get());
    static_cast<EnumOptionEnumerable*>(options.Get())->Add(high.Get());
    // Makes new parameters on each call, so the three groups do not share members.
    const auto members = [&] {
        std::vector<Ref<IParameter>> m;
        m.push_back(Integer("a", 0, 9, 3));
        m.push_back(Float("b", 0.0f, 1.0f, 0.25f));
        return m;
    };
    struct Case {
        const char* what;
        Ref<IParameter> parameter;
        std::string described;
    };
    // The fractions 0.5 and 0.25 are exact in binary and print without rounding. The optional
    // group is given the same two members as the others, so its {0} shows that they are left out
    // on purpose and not absent.
    Case cases[] = {
        {"integer", Integer("n", -5, 5, -2), "I n=-2\n"},
        {"ranged 32-bit", Ref<IParameter>(creator.CreateObject<RangedInt32>("r", 0, 9, 6)), "I r=6\n"},
        {"float", Float("x", -1.0f, 1.0f, 0.5f), "F x=0.5\n"},
        {"boolean", Ref<IParameter>(creator.CreateBooleanParameter(1, "On", "on", "", true, false)), "B on=1\n"},
        {"enumeration: its option's value",
         Ref<IParameter>(creator.CreateEnumParameter(1, "Level", "level", "", options.Get(), high.Get())),
         "I level=20\n"},
        {"structure: one requirement per member", Structure<StructureParameter>("s", members()),
         "C s {2}\n  I a=3\n  F b=0.25\n"},
        {"collection: its elements", Structure<Collection>("c", members()), "C c {2}\n  I a=3\n  F b=0.25\n"},
        {"optional group: optional and without members", Structure<OptionalGroup>("g", members()), "C g? {0}\n"},
        {"an enumeration option is not described", Ref<IParameter>(AddReference<IParameter>(low.Get())), ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new list per case keeps the requirements of earlier cases out of the text.
        Ref<RequirementEnumerable> list(CreateRequirementList(creator));
        translator->DescribeParameter(list.Get(), c.parameter.Get());
        EXPECT_EQ(Render(list.Get()), c.described);
    }
}

}  // namespace
