/*
 * Implements the parameter kinds that need more than plain storage: range-checked floats,
 * enumerations limited to their own options, and arrays that grow through an element factory.
 * Setters ignore unacceptable values silently and keep the previous one, so a caller has to read
 * the value back to learn whether it was taken.
 */
#include "kiv/plugin-core/Parameters.h"

#include <cmath>

namespace Kiv::PluginCore {

void FloatParameter::SetValue(float value) {
    // A NaN compares neither way, so the range test alone would take it.
    if (!std::isfinite(value) || value < m_minimum || value > m_maximum) return;
    m_value = value;
}

EnumParameter::EnumParameter(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id,
                             const char* displayName, const char* name, const char* description,
                             IEnumOptionEnumerable* options, IEnumOption* defaultOption) noexcept
    : ParameterBase(allocate, free, id, displayName, name, description), m_options(AddReference(options)) {
    // m_default and m_value hold no references of their own. They stay valid because the option is
    // in m_options, which this object references until its destructor, so an option from elsewhere
    // must not be stored.
    if (defaultOption != nullptr && IsOption(defaultOption)) {
        m_default = defaultOption;
        m_value = defaultOption;
    }
}

EnumParameter::~EnumParameter() {
    if (m_options != nullptr) m_options->Release();
}

// Compares addresses, so another option object with an equal value does not count. The walk resets
// and moves the list's shared cursor.
bool EnumParameter::IsOption(IEnumOption* option) noexcept {
    if (m_options == nullptr) return false;
    m_options->Reset();
    while (IEnumOption* candidate = m_options->Next()) {
        candidate->Release();  // the list keeps it alive
        if (candidate == option) return true;
    }
    return false;
}

void EnumParameter::SetValue(IEnumOption* option) {
    if (option != nullptr && IsOption(option)) m_value = option;
}

IEnumOption* EnumParameter::FindOption(std::int32_t value) noexcept {
    if (m_options == nullptr) return nullptr;
    m_options->Reset();
    while (IEnumOption* candidate = m_options->Next()) {
        candidate->Release();
        if (candidate->GetValue() == value) return candidate;
    }
    return nullptr;
}

ArrayParameter::ArrayParameter(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id,
                               const char* displayName, const char* name, const char* description,
                               const InterfaceId& elementTypeId, std::uint32_t initialCount,
                               ArrayElementFactory elementFactory) noexcept
    : ParameterBase(allocate, free, id, displayName, name, description),
      m_elementTypeId(elementTypeId),
      m_elementFactory(elementFactory) {
    // The factory receives this while construction is still under way, so it should rely on little
    // beyond the base and the members set above. A failed element is skipped, which can leave
    // fewer than initialCount.
    for (std::uint32_t i = 0; i < initialCount; ++i) AddElement();
}

bool ArrayParameter::AddElement() {
    if (m_elementFactory == nullptr) return false;
    // The new element's index is the current count: with three elements present, the factory is
    // asked for index 3.
    IParameter* element = m_elementFactory(this, static_cast<std::int32_t>(m_elements.GetCount()));
    if (element == nullptr) return false;
    void* typed = nullptr;
    if (element->QueryInterface(m_elementTypeId, &typed) != PluginCoreSuccess) {
        element->Release();
        return false;
    }
    // The query only tests the type, so its extra reference is returned at once.
    static_cast<IBase*>(typed)->Release();
    // Has to be tested before Add. A factory that returns an element already held is reported as a
    // failure, which ends the growing loop in Resize instead of letting it spin.
    const bool added = !m_elements.Contains(element);
    m_elements.Add(element);
    element->Release();  // the list holds its own reference
    return added;
}

// Shrinks from the end, so going from 5 to 2 removes indices 4, 3 and 2. Growing stops at the
// first failure and can leave the array shorter than count.
void ArrayParameter::Resize(std::uint32_t count) {
    while (m_elements.GetCount() > count) m_elements.RemoveAt(m_elements.GetCount() - 1);
    while (m_elements.GetCount() < count) {
        if (!AddElement()) break;
    }
}

}  // namespace Kiv::PluginCore
