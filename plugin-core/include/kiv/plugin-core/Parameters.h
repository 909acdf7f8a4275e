// The parameter classes and the two parameter enumerables. Values are stored
// as given at construction (no clamping); SetValue applies the range rules.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IParameter.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/plugin-core/ObjectList.h"
#include "kiv/plugin-core/String.h"

namespace Kiv::PluginCore {

class ParameterEnumerable final : public ListEnumerable<ParameterEnumerable, IParameterEnumerable, IParameter> {
public:
    using ListEnumerable::ListEnumerable;
    static bool Answers(const InterfaceId& iid) noexcept { return IsSameId(iid, IID_IParameterEnumerable); }
};

class EnumOptionEnumerable final : public ListEnumerable<EnumOptionEnumerable, IEnumOptionEnumerable, IEnumOption> {
public:
    using ListEnumerable::ListEnumerable;
    static bool Answers(const InterfaceId& iid) noexcept { return IsSameId(iid, IID_IEnumOptionEnumerable); }
};

// The id and the three names every parameter has. Derived provides
// `static const InterfaceId& TypeId()` and `static bool Answers(iid)`.
template <class Derived, class Interface>
class ParameterBase : public Object<Derived, Interface> {
public:
    ParameterBase(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id, const char* displayName,
                  const char* name, const char* description) noexcept
        : Object<Derived, Interface>(allocate, free),
          m_id(id),
          m_displayName(NewObject<String>(allocate, free, displayName)),
          m_name(NewObject<String>(allocate, free, name)),
          m_description(NewObject<String>(allocate, free, description)) {}

    std::uint32_t GetId() override { return m_id; }
    const InterfaceId* GetTypeId() override { return &Derived::TypeId(); }
    IString* GetDisplayName() override { return AddReference<IString>(m_displayName); }
    IString* GetName() override { return AddReference<IString>(m_name); }
    IString* GetDescription() override { return AddReference<IString>(m_description); }

    // The key name without a reference ("" when its string could not be made).
    const char* KeyName() const noexcept { return m_name != nullptr ? m_name->GetText() : ""; }

protected:
    ~ParameterBase() {
        if (m_displayName != nullptr) m_displayName->Release();
        if (m_name != nullptr) m_name->Release();
        if (m_description != nullptr) m_description->Release();
    }

private:
    std::uint32_t m_id;
    String* m_displayName;
    String* m_name;
    String* m_description;
};

class IntegerParameter final : public ParameterBase<IntegerParameter, IIntegerParameter> {
public:
    IntegerParameter(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id, const char* displayName,
                     const char* name, const char* description, std::int32_t minimum, std::int32_t maximum,
                     std::int32_t value, std::int32_t defaultValue) noexcept
        : ParameterBase(allocate, free, id, displayName, name, description),
          m_minimum(minimum), m_maximum(maximum), m_value(value), m_default(defaultValue) {}

    static const InterfaceId& TypeId() noexcept { return IID_IIntegerParameter; }
    static bool Answers(const InterfaceId& iid) noexcept {
        return IsOneOf(iid, {IID_IParameter, IID_IIntegerParameter});
    }

    std::int32_t GetValue() override { return m_value; }
    // Taken when minimum <= value <= maximum.
    void SetValue(std::int32_t value) override {
        if (value >= m_minimum && value <= m_maximum) m_value = value;
    }
    std::int32_t GetDefault() override { return m_default; }
    std::int32_t GetMinimum() override { return m_minimum; }
    std::int32_t GetMaximum() override { return m_maximum; }

private:
    std::int32_t m_minimum, m_maximum, m_value, m_default;
};

class FloatParameter final : public ParameterBase<FloatParameter, IFloatParameter> {
public:
    FloatParameter(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id, const char* displayName,
                   const char* name, const char* description, float minimum, float maximum, float value,
                   float defaultValue) noexcept
        : ParameterBase(allocate, free, id, displayName, name, description),
          m_minimum(minimum), m_maximum(maximum), m_value(value), m_default(defaultValue) {}

    static const InterfaceId& TypeId() noexcept { return IID_IFloatParameter; }
    static bool Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IParameter, IID_IFloatParameter}); }

    float GetValue() override { return m_value; }
    // Taken when finite and within minimum..maximum; NaN and infinities are ignored.
    void SetValue(float value) override;
    float GetDefault() override { return m_default; }
    float GetMinimum() override { return m_minimum; }
    float GetMaximum() override { return m_maximum; }

private:
    float m_minimum, m_maximum, m_value, m_default;
};

class BooleanParameter final : public ParameterBase<BooleanParameter, IBooleanParameter> {
public:
    BooleanParameter(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id, const char* displayName,
                     const char* name, const char* description, bool value, bool defaultValue) noexcept
        : ParameterBase(allocate, free, id, displayName, name, description), m_value(value), m_default(defaultValue) {}

    static const InterfaceId& TypeId() noexcept { return IID_IBooleanParameter; }
    static bool Answers(const InterfaceId& iid) noexcept {
        return IsOneOf(iid, {IID_IParameter, IID_IBooleanParameter});
    }

    bool GetValue() override { return m_value; }
    void SetValue(bool value) override { m_value = value; }
    bool GetDefault() override { return m_default; }

private:
    bool m_value, m_default;
};

class EnumOption final : public ParameterBase<EnumOption, IEnumOption> {
public:
    static constexpr std::uint32_t OptionId = 0xFFFFFFFFu;

    EnumOption(PluginCoreAllocate allocate, PluginCoreFree free, const char* displayName, const char* name,
               const char* description, std::int32_t value) noexcept
        : ParameterBase(allocate, free, OptionId, displayName, name, description), m_value(value) {}

    static const InterfaceId& TypeId() noexcept { return IID_IEnumOption; }
    static bool Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IParameter, IID_IEnumOption}); }

    std::int32_t GetValue() override { return m_value; }

private:
    std::int32_t m_value;
};

class EnumParameter final : public ParameterBase<EnumParameter, IEnumParameter> {
public:
    // Keeps a reference to options; defaultOption becomes value and default
    // only when it is one of the options.
    EnumParameter(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id, const char* displayName,
                  const char* name, const char* description, IEnumOptionEnumerable* options,
                  IEnumOption* defaultOption) noexcept;
    ~EnumParameter();

    static const InterfaceId& TypeId() noexcept { return IID_IEnumParameter; }
    static bool Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IParameter, IID_IEnumParameter}); }

    IEnumOption* GetValue() override { return AddReference(m_value); }
    // Taken only for an option of this parameter's own list (same object).
    void SetValue(IEnumOption* option) override;
    IEnumOption* GetDefault() override { return AddReference(m_default); }
    IEnumOptionEnumerable* GetOptions() override { return AddReference(m_options); }

    // Without a reference: the current option, and the option of a given value.
    IEnumOption* CurrentOption() const noexcept { return m_value; }
    IEnumOption* FindOption(std::int32_t value) noexcept;

private:
    bool IsOption(IEnumOption* option) noexcept;

    IEnumOption* m_value = nullptr;    // no reference of its own
    IEnumOption* m_default = nullptr;  // likewise
    IEnumOptionEnumerable* m_options;  // one reference
};

// A structure of named members. Effects derive their band or filter
// structures from StructureParameterBase<TheirClass>.
template <class Derived>
class StructureParameterBase : public ParameterBase<Derived, IStructureParameter> {
public:
    // Copies every member `members` yields (reset first); the caller keeps members.
    StructureParameterBase(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id,
                           const char* displayName, const char* name, const char* description,
                           IParameterEnumerable* members = nullptr) noexcept
        : ParameterBase<Derived, IStructureParameter>(allocate, free, id, displayName, name, description) {
        if (members == nullptr) return;
        members->Reset();
        while (IParameter* member = members->Next()) {
            m_members.Add(member);
            member->Release();
        }
    }

    static const InterfaceId& TypeId() noexcept { return IID_IStructureParameter; }
    static bool Answers(const InterfaceId& iid) noexcept {
        return IsOneOf(iid, {IID_IParameter, IID_IEnumerableParameter, IID_IStructureParameter});
    }

    std::uint32_t GetCount() override { return m_members.GetCount(); }
    IParameter* Next() override { return m_members.Next(); }
    void Reset() override { m_members.Reset(); }

    // Appends a member (a reference of its own) unless already present.
    void AddMember(IParameter* member) { m_members.Add(member); }
    IParameter* MemberAt(std::uint32_t index) const noexcept { return m_members.At(index); }

protected:
    ~StructureParameterBase() = default;

private:
    ObjectList<IParameter> m_members;  // released in list order
};

class StructureParameter final : public StructureParameterBase<StructureParameter> {
public:
    using StructureParameterBase::StructureParameterBase;
};

class ArrayParameter;
// Builds the element at `index` with the array's callbacks; one reference, or null.
using ArrayElementFactory = IParameter* (*)(ArrayParameter* array, std::int32_t index);

class ArrayParameter final : public ParameterBase<ArrayParameter, IArrayParameter> {
public:
    // Performs AddElement initialCount times.
    ArrayParameter(PluginCoreAllocate allocate, PluginCoreFree free, std::uint32_t id, const char* displayName,
                   const char* name, const char* description, const InterfaceId& elementTypeId,
                   std::uint32_t initialCount, ArrayElementFactory elementFactory) noexcept;

    static const InterfaceId& TypeId() noexcept { return IID_IArrayParameter; }
    static bool Answers(const InterfaceId& iid) noexcept {
        return IsOneOf(iid, {IID_IParameter, IID_IEnumerableParameter, IID_IHomogenousCollection,
                             IID_IArrayParameter});
    }

    std::uint32_t GetCount() override { return m_elements.GetCount(); }
    IParameter* Next() override { return m_elements.Next(); }
    void Reset() override { m_elements.Reset(); }
    const InterfaceId* GetElementTypeId() override { return &m_elementTypeId; }

    // Appends the factory's element for the current count when it answers the
    // element type id; false when nothing was added.
    bool AddElement();
    // Drops elements from the end or adds them until the count is reached
    // (growing stops early when AddElement adds nothing).
    void Resize(std::uint32_t count);
    IParameter* ElementAt(std::uint32_t index) const noexcept { return m_elements.At(index); }

private:
    InterfaceId m_elementTypeId;
    ObjectList<IParameter> m_elements;
    ArrayElementFactory m_elementFactory;
};

}  // namespace Kiv::PluginCore
