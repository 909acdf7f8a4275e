// Building blocks of the effects' parameter trees. [any thread, one tree at a time]
#pragma once

#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include "kiv/plugin-core/Parameters.h"
#include "kiv/plugin-core/effect/EffectSupport.h"

namespace Kiv::GenericSdk {

// The texts of one option of an enumeration.
struct OptionText {
    const char* displayName;
    const char* name;
    const char* description;
};

// A new enumeration whose options take the values 0, 1, ... in order; the
// option of `defaultValue` is its value and default. One reference, or null.
Kiv::PluginCore::EnumParameter* CreateEnumeration(const Kiv::PluginCore::PluginCoreCommon& creator, std::uint32_t id,
                                                  const char* displayName, const char* name, const char* description,
                                                  std::span<const OptionText> options, std::int32_t defaultValue = 0);

// Hands each new member (one reference each) to `structure`, in order; false
// when one could not be made (the others are attached still).
template <class Derived>
bool AdoptMembers(Kiv::PluginCore::StructureParameterBase<Derived>& structure,
                  std::span<Kiv::PluginCore::IParameter* const> members) {
    bool complete = true;
    for (Kiv::PluginCore::IParameter* member : members) {
        if (member == nullptr) {
            complete = false;
            continue;
        }
        structure.AddMember(member);
        member->Release();  // the member list holds it
    }
    return complete;
}

// The id and texts of one parameter.
struct ParameterText {
    std::uint32_t id;
    const char* displayName;
    const char* name;
    const char* description;
};

// The leaves of a flat tree: one parameter each, standing for one field of
// the record (its value and default are the same). Read is false when the
// parameter at the position is missing or of another kind.
template <class R>
struct FloatLeaf {
    using Record = R;
    float Record::*field;
    ParameterText text;
    float minimum;
    float maximum;
    float defaultValue;

    Kiv::PluginCore::IParameter* Create(const Kiv::PluginCore::PluginCoreCommon& creator) const {
        return creator.CreateFloatParameter(text.id, text.displayName, text.name, text.description, minimum, maximum,
                                            defaultValue, defaultValue);
    }
    bool Read(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index, Record& record) const {
        auto* p = FloatAt(list, index);
        if (p == nullptr) return false;
        record.*field = p->GetValue();
        return true;
    }
    bool Write(const Record& record, Kiv::PluginCore::IParameter* p, ParameterSetter& set) const {
        return set.Float(p, record.*field);
    }
};

template <class R, class Field>
struct IntegerLeaf {
    using Record = R;
    Field Record::*field;
    ParameterText text;
    std::int32_t minimum;
    std::int32_t maximum;
    std::int32_t defaultValue;

    Kiv::PluginCore::IParameter* Create(const Kiv::PluginCore::PluginCoreCommon& creator) const {
        return creator.CreateIntegerParameter(text.id, text.displayName, text.name, text.description, minimum, maximum,
                                              defaultValue, defaultValue);
    }
    bool Read(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index, Record& record) const {
        auto* p = IntegerAt(list, index);
        if (p == nullptr) return false;
        record.*field = static_cast<Field>(p->GetValue());
        return true;
    }
    // The record passed the module's check, so the field fits an int32.
    bool Write(const Record& record, Kiv::PluginCore::IParameter* p, ParameterSetter& set) const {
        return set.Integer(p, static_cast<std::int32_t>(record.*field));
    }
};

// Which values of a flag field read as on: any but 0, or exactly 1 (a module
// that treats every other value as off). The tree writes 0 or 1.
enum class FlagOn { NonZero, One };

template <class R, class Field>
struct BooleanLeaf {
    using Record = R;
    Field Record::*field;
    ParameterText text;
    bool defaultValue;
    FlagOn on = FlagOn::NonZero;

    Kiv::PluginCore::IParameter* Create(const Kiv::PluginCore::PluginCoreCommon& creator) const {
        return creator.CreateBooleanParameter(text.id, text.displayName, text.name, text.description, defaultValue,
                                              defaultValue);
    }
    bool Read(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index, Record& record) const {
        auto* p = BooleanAt(list, index);
        if (p == nullptr) return false;
        record.*field = p->GetValue() ? 1 : 0;
        return true;
    }
    bool Write(const Record& record, Kiv::PluginCore::IParameter* p, ParameterSetter& set) const {
        return set.Boolean(p, on == FlagOn::One ? record.*field == 1 : record.*field != 0);
    }
};

// The field holds the value of the selected option (CreateEnumeration).
template <class R, class Field>
struct EnumerationLeaf {
    using Record = R;
    Field Record::*field;
    ParameterText text;
    std::span<const OptionText> options;
    std::int32_t defaultValue = 0;

    Kiv::PluginCore::IParameter* Create(const Kiv::PluginCore::PluginCoreCommon& creator) const {
        return CreateEnumeration(creator, text.id, text.displayName, text.name, text.description, options,
                                 defaultValue);
    }
    bool Read(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index, Record& record) const {
        Kiv::PluginCore::IEnumParameter* p = EnumerationAt(list, index);
        if (p == nullptr) return false;
        Kiv::PluginCore::Ref<Kiv::PluginCore::IEnumOption> option(p->GetValue());
        if (!option) return false;
        record.*field = static_cast<Field>(option->GetValue());
        return true;
    }
    bool Write(const Record& record, Kiv::PluginCore::IParameter* p, ParameterSetter& set) const {
        return set.Enumeration(p, static_cast<std::int32_t>(record.*field));
    }
};

template <class R>
FloatLeaf(float R::*, ParameterText, float, float, float) -> FloatLeaf<R>;
template <class R, class Field>
IntegerLeaf(Field R::*, ParameterText, std::int32_t, std::int32_t, std::int32_t) -> IntegerLeaf<R, Field>;
template <class R, class Field>
BooleanLeaf(Field R::*, ParameterText, bool, FlagOn = FlagOn::NonZero) -> BooleanLeaf<R, Field>;
template <class R, class Field>
EnumerationLeaf(Field R::*, ParameterText, std::span<const OptionText>, std::int32_t = 0) -> EnumerationLeaf<R, Field>;

// A parameter tree that is a list of leaves over one record, in list order.
template <class First, class... Rest>
class FlatTree {
public:
    using Record = typename First::Record;

    constexpr explicit FlatTree(First first, Rest... rest) : m_leaves(first, rest...) {}

    void Build(const Kiv::PluginCore::PluginCoreCommon& creator, Kiv::PluginCore::ParameterEnumerable& list) const {
        std::apply(
            [&](const auto&... leaf) {
                (list.Add(Kiv::PluginCore::Ref<Kiv::PluginCore::IParameter>(leaf.Create(creator)).Get()), ...);
            },
            m_leaves);
    }
    // The record from the tree; false when a leaf is missing.
    bool Fill(const Kiv::PluginCore::ParameterEnumerable& list, Record* record) const {
        return record != nullptr && Read(list, *record, Positions{});
    }
    // The tree from the record, in the setter's pass.
    bool Apply(const Record* record, const Kiv::PluginCore::ParameterEnumerable& list, ParameterSetter& set) const {
        return record != nullptr && Write(*record, list, set, Positions{});
    }

private:
    using Positions = std::index_sequence_for<First, Rest...>;

    template <std::size_t... I>
    bool Read(const Kiv::PluginCore::ParameterEnumerable& list, Record& record, std::index_sequence<I...>) const {
        return (std::get<I>(m_leaves).Read(list, static_cast<std::uint32_t>(I), record) && ...);
    }
    template <std::size_t... I>
    bool Write(const Record& record, const Kiv::PluginCore::ParameterEnumerable& list, ParameterSetter& set,
               std::index_sequence<I...>) const {
        return (std::get<I>(m_leaves).Write(record, list.At(static_cast<std::uint32_t>(I)), set) && ...);
    }

    std::tuple<First, Rest...> m_leaves;
};

}  // namespace Kiv::GenericSdk

// The parameter tree of the traits struct Effect (KIV_EFFECT_PARAMETER_TREE)
// as the flat tree `tree`, whatever the feature record.
#define KIV_FLAT_PARAMETER_TREE(Effect, tree)                                                                          \
    void Effect::BuildParameters(const Common& creator, const FeatureRecord&, List& list) {                           \
        tree.Build(creator, list);                                                                                     \
    }                                                                                                                  \
    bool Effect::FillParameterRecord(const List& list, const FeatureRecord&, ParameterRecord* params) {               \
        return tree.Fill(list, params);                                                                                \
    }                                                                                                                  \
    bool Effect::ApplyParameterRecord(const ParameterRecord* params, const FeatureRecord&, const List& list,          \
                                      ParameterSetter& set) {                                                          \
        return tree.Apply(params, list, set);                                                                          \
    }

// The feature tree of the traits struct Effect (KIV_EFFECT_FEATURE_TREE) as
// the flat tree `tree`.
#define KIV_FLAT_FEATURE_TREE(Effect, tree)                                                                            \
    void Effect::BuildFeatureParameters(const Common& creator, List& list) { tree.Build(creator, list); }             \
    bool Effect::FillFeatureRecord(const List& list, FeatureRecord& feature) { return tree.Fill(list, &feature); }    \
    bool Effect::ApplyFeatureRecord(const FeatureRecord& feature, const List& list, ParameterSetter& set) {           \
        return tree.Apply(&feature, list, set);                                                                        \
    }
