// Shared implementation of the three IBase slots for classes whose interfaces
// form one chain: every id the class answers yields the same pointer.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "kiv/plugin-core/IBase.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/PluginCoreCommon.h"

namespace Kiv::PluginCore {

inline bool IsOneOf(const InterfaceId& iid, std::initializer_list<InterfaceId> ids) noexcept {
    for (const InterfaceId& id : ids) {
        if (IsSameId(iid, id)) return true;
    }
    return false;
}

// Derived provides `static bool Answers(const InterfaceId&)` (IID_IBase is
// always answered) and a destructor that releases what it owns.
template <class Derived, class Interface>
class Object : public Interface, public PluginCoreCommon {
public:
    Object(PluginCoreAllocate allocate, PluginCoreFree free) noexcept : PluginCoreCommon(allocate, free) {}

    std::int32_t QueryInterface(const InterfaceId& iid, void** out) override {
        if (out == nullptr) return PluginCoreInvalidArgument;
        if (!IsSameId(iid, IID_IBase) && !Derived::Answers(iid)) return PluginCoreNoInterface;
        *out = static_cast<Interface*>(this);
        IncrementReference();
        return PluginCoreSuccess;
    }
    std::uint32_t AddRef() override { return IncrementReference(); }
    std::uint32_t Release() override { return ReleaseObject(static_cast<Derived*>(this)); }

protected:
    ~Object() = default;
};

// Releases a reference when it goes out of scope (internal bookkeeping).
template <class T>
class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(T* adopted) noexcept : m_object(adopted) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : m_object(other.Detach()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }
    ~Ref() { Reset(); }

    T* Get() const noexcept { return m_object; }
    T* operator->() const noexcept { return m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    T* Detach() noexcept {
        T* object = m_object;
        m_object = nullptr;
        return object;
    }
    void Reset(T* adopted = nullptr) noexcept {
        if (m_object != nullptr) m_object->Release();
        m_object = adopted;
    }

private:
    T* m_object = nullptr;
};

// A new reference to `object` (null stays null).
template <class T>
T* AddReference(T* object) noexcept {
    if (object != nullptr) object->AddRef();
    return object;
}

// Asks `object` for the interface I under iid; null when it does not answer.
template <class I, class T>
Ref<I> QueryAs(T* object, const InterfaceId& iid) noexcept {
    void* out = nullptr;
    if (object == nullptr || object->QueryInterface(iid, &out) != PluginCoreSuccess) return Ref<I>();
    return Ref<I>(static_cast<I*>(out));
}

}  // namespace Kiv::PluginCore
