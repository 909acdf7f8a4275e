// The requirement objects that cross the translator boundary: which value a
// named parameter must take. Hosts create them through the factory of the
// translator library that will read them. Every getter that returns an object
// adds a reference the caller releases.
// All calls: [one thread at a time]; reference counts are [thread-safe].
#pragma once

#include <cstdint>

#include "kiv/platform/Guid.h"
#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IEnumerable.h"
#include "kiv/plugin-core/IString.h"

namespace Kiv::RequirementsTranslation {

using Kiv::PluginCore::InterfaceId;
using Kiv::Platform::MakeGuid;

// Common to the four kinds.
inline constexpr InterfaceId IID_IRequirement = MakeGuid("952596C3-B6D4-4BE9-B74B-CBD02A408CFE");
// Each of these is the class id of the concrete object and the id of its interface.
inline constexpr InterfaceId IID_IRequirementEnumerable = MakeGuid("D4084ACD-40A3-46D3-8832-47A137984DA5");
inline constexpr InterfaceId IID_IBooleanRequirement = MakeGuid("25D44A6E-8C05-4498-B726-558C9444577E");
inline constexpr InterfaceId IID_ICompositeRequirement = MakeGuid("2823942D-D8B9-4F2E-A7C7-6A692F793930");
inline constexpr InterfaceId IID_IFloatRequirement = MakeGuid("1838603E-353D-41E8-85C3-6D79E76A0699");
inline constexpr InterfaceId IID_IIntegerRequirement = MakeGuid("2930CFE0-477E-4F79-9627-1DDA209D5BF1");

class IRequirement : public Kiv::PluginCore::IBase {
public:
    // Slot 3. The class id of the object's kind (one of the four above), owned by the object.
    virtual const InterfaceId* GetClassId() = 0;
    virtual Kiv::PluginCore::IString* GetFriendlyName() = 0;  // slot 4
    // Slot 5. The name the requirement is matched by (byte for byte with parameter names).
    virtual Kiv::PluginCore::IString* GetName() = 0;
    virtual Kiv::PluginCore::IString* GetDescription() = 0;  // slot 6
    // Slot 7. An optional requirement never fails a translation.
    virtual bool IsOptional() = 0;
    virtual void SetOptional(bool optional) = 0;  // slot 8

protected:
    ~IRequirement() = default;
};

// The ordered requirement list; its storage lives in the creating library's heap.
class IRequirementEnumerable : public Kiv::PluginCore::IEnumerable<IRequirement> {
public:
    // Slot 6. Appends with a reference of its own, unless that object is listed already.
    virtual void Add(IRequirement* requirement) = 0;
    // Slot 7. Removes and releases the first occurrence; an unlisted object is ignored.
    virtual void Remove(IRequirement* requirement) = 0;
    // Slot 8. Removes and releases the element at index; an index outside [0, count) is ignored.
    // Neither removal moves the cursor.
    virtual void RemoveAt(std::int32_t index) = 0;

protected:
    ~IRequirementEnumerable() = default;
};

// Slots 9 and 10 of every kind.
template <class T>
class IValueRequirement : public IRequirement {
public:
    virtual T GetValue() = 0;
    virtual void SetValue(T value) = 0;

protected:
    ~IValueRequirement() = default;
};

class IBooleanRequirement : public IValueRequirement<bool> {
protected:
    ~IBooleanRequirement() = default;
};

class IFloatRequirement : public IValueRequirement<float> {
protected:
    ~IFloatRequirement() = default;
};

class IIntegerRequirement : public IValueRequirement<std::int32_t> {
protected:
    ~IIntegerRequirement() = default;
};

// The value is the child list: GetValue adds a reference; SetValue keeps the
// new list (a reference of its own) and releases the old one, and changes
// nothing when given the list it holds.
class ICompositeRequirement : public IValueRequirement<IRequirementEnumerable*> {
protected:
    ~ICompositeRequirement() = default;
};

}  // namespace Kiv::RequirementsTranslation
