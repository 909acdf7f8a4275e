/*
 * Looks up arrays, elements and structure members by position in an equalizer's parameter tree,
 * copies their values into plain variables, and builds the six or seven members of one filter
 * element. The header's templates drive these functions: CreateFilter names an element through
 * NumberedName and fills it through CreateFilterMembers, while ReadFilters and ApplyFilters reach
 * the values through ElementAt and MemberAt. Pointers from the lookups are borrowed from the tree,
 * whereas CreateFilterMembers hands its objects to the caller's Refs. Position and id differ by
 * one: member 0 has id 1.
 */
#include "kiv/peq/generic-sdk/EqTreeSupport.h"

#include <cstdio>

#include "kiv/peq/ParametricEqModule.h"

namespace Kiv::GenericSdk::EqTree {

using namespace Kiv::PluginCore;

ArrayParameter* ArrayAt(const ParameterEnumerable& list, std::uint32_t index)
{
    IParameter* parameter = list.At(index);
    if (parameter == nullptr || !IsSameId(*parameter->GetTypeId(), IID_IArrayParameter)) return nullptr;
    // Our trees hold only ArrayParameter objects under this type id.
    return static_cast<ArrayParameter*>(static_cast<IArrayParameter*>(parameter));
}

IParameter* ElementAt(ArrayParameter* array, std::uint32_t index)
{
    return array != nullptr ? array->ElementAt(index) : nullptr;
}

IParameter* MemberAt(IParameter* structure, std::uint32_t index)
{
    // The interface reference held here ends with the call, so the pointer returned below lives
    // only as long as the structure does.
    auto members = QueryAs<IStructureParameter>(structure, IID_IStructureParameter);
    if (!members) return nullptr;
    // The walk position is kept behind the interface, so it is rewound first. For index 2 the loop
    // then calls Next three times, and running out early gives null.
    members->Reset();
    IParameter* found = nullptr;
    for (std::uint32_t i = 0; i <= index; ++i) {
        IParameter* next = members->Next();
        if (next == nullptr) return nullptr;
        next->Release();  // the structure keeps it alive
        found = next;
    }
    return found;
}

bool ReadInteger(IParameter* parameter, std::uint32_t* value)
{
    auto p = QueryAs<IIntegerParameter>(parameter, IID_IIntegerParameter);
    // The caller's variable is written only on success; on false it keeps its old value.
    if (!p) return false;
    *value = static_cast<std::uint32_t>(p->GetValue());
    return true;
}

bool ReadFloat(IParameter* parameter, float* value)
{
    auto p = QueryAs<IFloatParameter>(parameter, IID_IFloatParameter);
    if (!p) return false;
    *value = p->GetValue();
    return true;
}

bool ReadEnumeration(IParameter* parameter, std::uint32_t* value)
{
    auto p = QueryAs<IEnumParameter>(parameter, IID_IEnumParameter);
    if (!p) return false;
    // The value of an enumeration is an option object handed over with a reference, which the Ref
    // releases; the number is read from the option.
    Ref<IEnumOption> option(p->GetValue());
    if (!option) return false;
    *value = static_cast<std::uint32_t>(option->GetValue());
    return true;
}

bool CreateFilterMembers(const PluginCoreCommon& creator, const FilterElement& element, FilterMembers& members)
{
    members[0].Reset(CreateEnumeration(creator, 1, element.topology.displayName, "topology",
                                       element.topology.description, element.topologies, KivEqTopologyButterworth));
    members[1].Reset(CreateEnumeration(creator, 2, element.type.displayName, "type", element.type.description,
                                       element.types, KivEqTypeBypass));
    members[2].Reset(creator.CreateIntegerParameter(3, "Order", "order", element.orderDescription, 1, 4, 4, 4));
    members[3].Reset(creator.CreateFloatParameter(4, "Frequency", "frequencyHz", element.frequencyDescription,
                                                  element.frequencyMinimum, element.frequencyMaximum,
                                                  element.frequencyDefault, element.frequencyDefault));
    members[4].Reset(creator.CreateFloatParameter(5, element.q.displayName, "qFactor", element.q.description,
                                                  element.qMinimum, 10.0f, 0.707f, 0.707f));
    members[5].Reset(
        creator.CreateFloatParameter(6, "Gain", "gainDb", element.gainDescription, -15.0f, 15.0f, 0.0f, 0.0f));
    // Without a channel index the seventh Ref stays empty and is left out of the check;
    // CreateFilter skips it. The effect's filter record must then have no channelIndex field, or
    // ReadFilters would ask for member 6.
    const std::uint32_t count = element.channelIndexDescription != nullptr ? 7 : 6;
    if (count == 7) {
        members[6].Reset(creator.CreateIntegerParameter(7, "ChannelIndex", "channelIndex",
                                                        element.channelIndexDescription, 0, 32, 0, 0));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!members[i]) return false;
    }
    return true;
}

NumberedName::NumberedName(const char* text, std::uint32_t number)
{
    // snprintf bounds the result to 63 characters and terminates it.
    std::snprintf(m_text, sizeof(m_text), "%s%u", text, number);
}

}  // namespace Kiv::GenericSdk::EqTree
