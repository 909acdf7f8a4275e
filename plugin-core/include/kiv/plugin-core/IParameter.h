// The parameter interfaces: typed, ranged values with an id and three names.
// Every getter that returns an object adds a reference the caller releases.
// All calls: [one thread at a time].
#pragma once

#include <cstdint>

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/IEnumerable.h"
#include "kiv/plugin-core/IString.h"

namespace Kiv::PluginCore {

class IParameter : public IBase {
public:
    // Slot 3. Local to one effect; 0xFFFFFFFF for an enumeration option.
    virtual std::uint32_t GetId() = 0;
    // Slot 4. The id of the concrete kind (IID_IFloatParameter ...), owned by the parameter.
    virtual const InterfaceId* GetTypeId() = 0;
    // Slot 5. For example "Pre Gain".
    virtual IString* GetDisplayName() = 0;
    // Slot 6. The key name, for example "preGain".
    virtual IString* GetName() = 0;
    // Slot 7.
    virtual IString* GetDescription() = 0;

protected:
    ~IParameter() = default;
};

// Slots 8 to 10 (no id of its own).
template <class T>
class IValueParameter : public IParameter {
public:
    virtual T GetValue() = 0;
    // Ignored when the value is not acceptable (range, option membership).
    virtual void SetValue(T value) = 0;
    virtual T GetDefault() = 0;

protected:
    ~IValueParameter() = default;
};

// Slots 11 and 12 (no id of its own).
template <class T>
class IRangedParameter : public IValueParameter<T> {
public:
    virtual T GetMinimum() = 0;
    virtual T GetMaximum() = 0;

protected:
    ~IRangedParameter() = default;
};

class IIntegerParameter : public IRangedParameter<std::int32_t> {
protected:
    ~IIntegerParameter() = default;
};

class IFloatParameter : public IRangedParameter<float> {
protected:
    ~IFloatParameter() = default;
};

class IBooleanParameter : public IValueParameter<bool> {
protected:
    ~IBooleanParameter() = default;
};

class IEnumOption : public IParameter {
public:
    // Slot 8.
    virtual std::int32_t GetValue() = 0;

protected:
    ~IEnumOption() = default;
};

class IEnumOptionEnumerable : public IEnumerable<IEnumOption> {
protected:
    ~IEnumOptionEnumerable() = default;
};

class IParameterEnumerable : public IEnumerable<IParameter> {
protected:
    ~IParameterEnumerable() = default;
};

// GetValue and GetDefault add a reference (null while unset); SetValue takes
// only an option of this parameter's own list.
class IEnumParameter : public IValueParameter<IEnumOption*> {
public:
    // Slot 11.
    virtual IEnumOptionEnumerable* GetOptions() = 0;

protected:
    ~IEnumParameter() = default;
};

class IEnumerableParameter : public IParameter {
public:
    // Slot 8.
    virtual std::uint32_t GetCount() = 0;
    // Slot 9. The member at the cursor with a reference added; null after the last.
    virtual IParameter* Next() = 0;
    // Slot 10.
    virtual void Reset() = 0;

protected:
    ~IEnumerableParameter() = default;
};

class IStructureParameter : public IEnumerableParameter {
protected:
    ~IStructureParameter() = default;
};

class IHomogenousCollection : public IEnumerableParameter {
public:
    // Slot 11. The type id every element answers, owned by the collection.
    virtual const InterfaceId* GetElementTypeId() = 0;

protected:
    ~IHomogenousCollection() = default;
};

class IArrayParameter : public IHomogenousCollection {
protected:
    ~IArrayParameter() = default;
};

}  // namespace Kiv::PluginCore
