// Building and reading the filter-array parameter trees of the equalizer
// plug-ins (parametric and content): enumerations, array elements and their
// members by position. [any thread, one tree at a time]
#pragma once

#include <cstdint>
#include <span>

#include "kiv/plugin-core/Parameters.h"
#include "kiv/plugin-core/effect/EffectSupport.h"
#include "kiv/plugin-core/effect/EffectTrees.h"

namespace Kiv::GenericSdk::EqTree {

using Kiv::GenericSdk::CreateEnumeration;
using Kiv::GenericSdk::OptionText;

// The array at `index` of a list (no reference added), or null.
Kiv::PluginCore::ArrayParameter* ArrayAt(const Kiv::PluginCore::ParameterEnumerable& list, std::uint32_t index);
// Element `index` of an array, member `index` of a structure (no reference added), or null.
Kiv::PluginCore::IParameter* ElementAt(Kiv::PluginCore::ArrayParameter* array, std::uint32_t index);
Kiv::PluginCore::IParameter* MemberAt(Kiv::PluginCore::IParameter* structure, std::uint32_t index);

// Values of a member; false when it is missing or of another kind.
bool ReadInteger(Kiv::PluginCore::IParameter* parameter, std::uint32_t* value);
bool ReadFloat(Kiv::PluginCore::IParameter* parameter, float* value);
bool ReadEnumeration(Kiv::PluginCore::IParameter* parameter, std::uint32_t* value);

// The filter elements of an equalizer's array: members in id order (1
// topology, 2 type, 3 order, 4 frequencyHz, 5 qFactor, 6 gainDb and, where the
// effect has it, 7 channelIndex). An effect gives the texts and ranges of its
// own; the names, the other ranges and the record fields are the same.
struct MemberText {
    const char* displayName;
    const char* description;
};
struct FilterElement {
    const char* description;  // of the array and of each element
    MemberText topology;
    std::span<const OptionText> topologies;
    MemberText type;
    std::span<const OptionText> types;
    const char* orderDescription;
    const char* frequencyDescription;
    float frequencyMinimum, frequencyMaximum, frequencyDefault;
    MemberText q;
    float qMinimum;
    const char* gainDescription;
    const char* channelIndexDescription;  // null: the elements have no channel index
};

// The members of a filter element (one reference each), every one made
// before any is checked; false when one could not be made.
using FilterMembers = Kiv::PluginCore::Ref<Kiv::PluginCore::IParameter>[7];
bool CreateFilterMembers(const Kiv::PluginCore::PluginCoreCommon& creator, const FilterElement& element,
                         FilterMembers& members);

// A text followed by a decimal number, as element names are written.
class NumberedName {
public:
    NumberedName(const char* text, std::uint32_t number);
    const char* Get() const { return m_text; }

private:
    char m_text[64];
};

// Element `index` of a filter array (its factory): an Element structure
// named after its position, with the members `Texts` describe.
template <class Element, const FilterElement& Texts>
Kiv::PluginCore::IParameter* CreateFilter(Kiv::PluginCore::ArrayParameter* array, std::int32_t index)
{
    const auto i = static_cast<std::uint32_t>(index);
    const NumberedName displayName("Filter Parameters", i + 1);
    const NumberedName name("PFilterParameters", i);
    auto* filter = array->CreateObject<Element>(i, displayName.Get(), name.Get(), Texts.description);
    if (filter == nullptr) return nullptr;
    FilterMembers members;
    if (!CreateFilterMembers(*array, Texts, members)) {
        filter->Release();
        return nullptr;
    }
    for (const auto& member : members) {
        if (member) filter->AddMember(member.Get());
    }
    return filter;
}

// The first `count` elements of a filter array into a record's filters;
// false when an element or a member is missing or of another kind.
template <class Filter>
bool ReadFilters(Kiv::PluginCore::ArrayParameter* array, std::uint32_t count, Filter* filters)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        Kiv::PluginCore::IParameter* element = ElementAt(array, i);
        Filter& f = filters[i];
        if (!ReadEnumeration(MemberAt(element, 0), &f.topology) || !ReadEnumeration(MemberAt(element, 1), &f.type) ||
            !ReadInteger(MemberAt(element, 2), &f.order) || !ReadFloat(MemberAt(element, 3), &f.frequencyHz) ||
            !ReadFloat(MemberAt(element, 4), &f.qFactor) || !ReadFloat(MemberAt(element, 5), &f.gainDb)) {
            return false;
        }
        if constexpr (requires { f.channelIndex; }) {
            if (!ReadInteger(MemberAt(element, 6), &f.channelIndex)) return false;
        }
    }
    return true;
}

// A record's `count` filters onto a filter array, which first takes that
// count (a record reaches the setter after the module's check); false when
// the array cannot take it or a member refuses its value.
template <class Filter>
bool ApplyFilters(Kiv::PluginCore::ArrayParameter* array, std::uint32_t count, const Filter* filters,
                  ParameterSetter& set)
{
    if (array->GetCount() != count) array->Resize(count);
    if (array->GetCount() != count) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        Kiv::PluginCore::IParameter* element = ElementAt(array, i);
        const Filter& f = filters[i];
        if (!set.Enumeration(MemberAt(element, 0), static_cast<std::int32_t>(f.topology)) ||
            !set.Enumeration(MemberAt(element, 1), static_cast<std::int32_t>(f.type)) ||
            !set.Integer(MemberAt(element, 2), static_cast<std::int32_t>(f.order)) ||
            !set.Float(MemberAt(element, 3), f.frequencyHz) || !set.Float(MemberAt(element, 4), f.qFactor) ||
            !set.Float(MemberAt(element, 5), f.gainDb)) {
            return false;
        }
        if constexpr (requires { f.channelIndex; }) {
            if (!set.Integer(MemberAt(element, 6), static_cast<std::int32_t>(f.channelIndex))) return false;
        }
    }
    return true;
}

}  // namespace Kiv::GenericSdk::EqTree
