// The requirement classes and the requirement list a translator library
// builds, their value constructors and the factory part that creates them for
// hosts. Objects and texts come from the host allocator (alignment 16); only a
// list's element vector lives in the library's own heap.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/Object.h"
#include "kiv/plugin-core/ObjectList.h"
#include "kiv/plugin-core/String.h"
#include "kiv/requirements-translation/IRequirement.h"

namespace Kiv::RequirementsTranslation {

using Kiv::PluginCore::PluginCoreAllocate;
using Kiv::PluginCore::PluginCoreCommon;
using Kiv::PluginCore::PluginCoreFree;

class RequirementEnumerable final : public Kiv::PluginCore::Object<RequirementEnumerable, IRequirementEnumerable> {
public:
    RequirementEnumerable(PluginCoreAllocate allocate, PluginCoreFree free) noexcept : Object(allocate, free) {}

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsSameId(iid, IID_IRequirementEnumerable);
    }

    std::uint32_t GetCount() override { return m_elements.GetCount(); }
    IRequirement* Next() override { return m_elements.Next(); }
    void Reset() override { m_elements.Reset(); }
    // A null element is ignored.
    void Add(IRequirement* requirement) override { m_elements.Add(requirement); }
    void Remove(IRequirement* requirement) override { m_elements.Remove(requirement); }
    void RemoveAt(std::int32_t index) override {
        if (index >= 0) m_elements.RemoveAt(static_cast<std::uint32_t>(index));
    }

private:
    Kiv::PluginCore::ObjectList<IRequirement> m_elements;  // one reference per element
};

// The three texts and the optional flag of every kind. Derived provides
// `static const InterfaceId& ClassId()`.
template <class Derived, class Interface>
class RequirementBase : public Kiv::PluginCore::Object<Derived, Interface> {
public:
    RequirementBase(PluginCoreAllocate allocate, PluginCoreFree free, const char* friendlyName, const char* name,
                    const char* description, bool optional) noexcept
        : Kiv::PluginCore::Object<Derived, Interface>(allocate, free),
          m_friendlyName(Kiv::PluginCore::NewObject<Kiv::PluginCore::String>(allocate, free, friendlyName)),
          m_name(Kiv::PluginCore::NewObject<Kiv::PluginCore::String>(allocate, free, name)),
          m_description(Kiv::PluginCore::NewObject<Kiv::PluginCore::String>(allocate, free, description)),
          m_optional(optional ? 1 : 0) {}

    static bool Answers(const InterfaceId& iid) noexcept {
        return Kiv::PluginCore::IsOneOf(iid, {IID_IRequirement, Derived::ClassId()});
    }

    const InterfaceId* GetClassId() override { return &Derived::ClassId(); }
    Kiv::PluginCore::IString* GetFriendlyName() override {
        return Kiv::PluginCore::AddReference<Kiv::PluginCore::IString>(m_friendlyName);
    }
    Kiv::PluginCore::IString* GetName() override {
        return Kiv::PluginCore::AddReference<Kiv::PluginCore::IString>(m_name);
    }
    Kiv::PluginCore::IString* GetDescription() override {
        return Kiv::PluginCore::AddReference<Kiv::PluginCore::IString>(m_description);
    }
    bool IsOptional() override { return m_optional != 0; }
    void SetOptional(bool optional) override { m_optional = optional ? 1 : 0; }

    // False when a text could not be allocated.
    bool IsComplete() const noexcept {
        return m_friendlyName != nullptr && m_name != nullptr && m_description != nullptr;
    }

protected:
    ~RequirementBase() {
        if (m_friendlyName != nullptr) m_friendlyName->Release();
        if (m_name != nullptr) m_name->Release();
        if (m_description != nullptr) m_description->Release();
    }

private:
    Kiv::PluginCore::String* m_friendlyName;
    Kiv::PluginCore::String* m_name;
    Kiv::PluginCore::String* m_description;
    std::uint8_t m_optional;
};

template <class Derived, class Interface, class T>
class ValueRequirement : public RequirementBase<Derived, Interface> {
public:
    ValueRequirement(PluginCoreAllocate allocate, PluginCoreFree free, const char* friendlyName, const char* name,
                     const char* description, T value, bool optional) noexcept
        : RequirementBase<Derived, Interface>(allocate, free, friendlyName, name, description, optional),
          m_value(value) {}

    T GetValue() override { return m_value; }
    void SetValue(T value) override { m_value = value; }

protected:
    ~ValueRequirement() = default;

private:
    T m_value;
};

class BooleanRequirement final : public ValueRequirement<BooleanRequirement, IBooleanRequirement, bool> {
public:
    using ValueRequirement::ValueRequirement;
    static const InterfaceId& ClassId() noexcept { return IID_IBooleanRequirement; }
};

class FloatRequirement final : public ValueRequirement<FloatRequirement, IFloatRequirement, float> {
public:
    using ValueRequirement::ValueRequirement;
    static const InterfaceId& ClassId() noexcept { return IID_IFloatRequirement; }
};

class IntegerRequirement final : public ValueRequirement<IntegerRequirement, IIntegerRequirement, std::int32_t> {
public:
    using ValueRequirement::ValueRequirement;
    static const InterfaceId& ClassId() noexcept { return IID_IIntegerRequirement; }
};

class CompositeRequirement final : public RequirementBase<CompositeRequirement, ICompositeRequirement> {
public:
    // Takes a reference on children.
    CompositeRequirement(PluginCoreAllocate allocate, PluginCoreFree free, const char* friendlyName,
                         const char* name, const char* description, IRequirementEnumerable* children,
                         bool optional) noexcept
        : RequirementBase(allocate, free, friendlyName, name, description, optional),
          m_children(Kiv::PluginCore::AddReference(children)) {}
    ~CompositeRequirement() {
        if (m_children != nullptr) m_children->Release();
    }

    static const InterfaceId& ClassId() noexcept { return IID_ICompositeRequirement; }

    IRequirementEnumerable* GetValue() override { return Kiv::PluginCore::AddReference(m_children); }
    // A null list is ignored: a composite always has a child list.
    void SetValue(IRequirementEnumerable* children) override;

    bool IsComplete() const noexcept { return RequirementBase::IsComplete() && m_children != nullptr; }

private:
    IRequirementEnumerable* m_children;  // one reference
};

// Value constructors: a new requirement with one reference, its texts copied
// into new strings through creator's callbacks; null when an allocation fails.
// A null text is taken as "".
BooleanRequirement* CreateBooleanRequirement(const PluginCoreCommon& creator, const char* friendlyName,
                                             const char* name, const char* description, bool value,
                                             bool optional) noexcept;
FloatRequirement* CreateFloatRequirement(const PluginCoreCommon& creator, const char* friendlyName, const char* name,
                                         const char* description, float value, bool optional) noexcept;
IntegerRequirement* CreateIntegerRequirement(const PluginCoreCommon& creator, const char* friendlyName,
                                             const char* name, const char* description, std::int32_t value,
                                             bool optional) noexcept;
// Takes a reference on children (null: a new empty list).
CompositeRequirement* CreateCompositeRequirement(const PluginCoreCommon& creator, const char* friendlyName,
                                                 const char* name, const char* description,
                                                 IRequirementEnumerable* children, bool optional) noexcept;
// A new empty list with one reference, or null.
RequirementEnumerable* CreateRequirementList(const PluginCoreCommon& creator) noexcept;

// The part of a translator library's factory that creates requirement
// objects for hosts: its own {allocate, free, count 1} record.
class RequirementObjectFactory : public PluginCoreCommon {
public:
    using PluginCoreCommon::PluginCoreCommon;

    // [one thread at a time] For IID_IRequirementEnumerable an empty list; for
    // a kind's id a requirement with empty texts, not optional, value false /
    // 0 / 0.0 / a new empty child list. 0 with the object and its construction
    // reference in *out; -1 with *out untouched for any other id or when the
    // allocation fails.
    std::int32_t CreateInstance(const InterfaceId& id, void** out) const noexcept;
};

}  // namespace Kiv::RequirementsTranslation
