// The class factory of a plug-in library and its object sub-factories.
//
// A library describes what it creates in a traits type:
//   struct Traits {
//       static constexpr Kiv::PluginCore::CreationEntry Entries[] = {...};
//       static constexpr bool GenericSdkObjects = false;  // endpoint descriptors
//   };
// and defines its export with CreateClassFactory<ClassFactory<Traits>>.
#pragma once

#include <cstdint>
#include <span>

#include "kiv/plugin-core/IFactory.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::PluginCore {

// An object of the library's own for `id`: created with count 1, or null.
struct CreationEntry {
    const InterfaceId* id;
    IBase* (*create)(PluginCoreAllocate allocate, PluginCoreFree free);
};

// IBase* of a new T(allocate, free) (alignment 16).
template <class T>
IBase* CreateAs(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
    return static_cast<IBase*>(NewObject<T>(allocate, free));
}

// Every library: blobs, strings ("") and timestamps (0). *out is set to null
// first; on 0 it holds the new object's initial reference.
struct PluginCoreObjectFactory {
    PluginCoreAllocate allocate;
    PluginCoreFree free;
    std::int32_t CreateInstance(const InterfaceId& id, void** out) const noexcept;
};

// The DSP offload proxy processor library: endpoint descriptors.
struct GenericSdkObjectFactory {
    PluginCoreAllocate allocate;
    PluginCoreFree free;
    std::int32_t CreateInstance(const InterfaceId& id, void** out) const noexcept;
};

// Own entries first (new object, QueryInterface(id), creation reference
// released), then the sub-factories.
std::int32_t CreateFromEntries(const PluginCoreCommon& factory, std::span<const CreationEntry> entries,
                               const InterfaceId& id, void** out) noexcept;

template <class Traits>
class ClassFactory final : public Object<ClassFactory<Traits>, IFactory> {
public:
    ClassFactory(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : Object<ClassFactory<Traits>, IFactory>(allocate, free), m_objects{allocate, free}, m_sdkObjects{allocate, free} {}

    static bool Answers(const InterfaceId& iid) noexcept { return IsSameId(iid, IID_IFactory); }

    std::int32_t CreateInstance(IBase* outer, const InterfaceId& id, void** out) override {
        if (outer != nullptr) return PluginCoreNoAggregation;
        if (out == nullptr) return PluginCoreInvalidArgument;
        const std::int32_t own = CreateFromEntries(*this, std::span<const CreationEntry>(Traits::Entries), id, out);
        if (own != PluginCoreNoInterface) return own;
        if (m_objects.CreateInstance(id, out) == PluginCoreSuccess) return PluginCoreSuccess;
        if constexpr (Traits::GenericSdkObjects) {
            if (m_sdkObjects.CreateInstance(id, out) == PluginCoreSuccess) return PluginCoreSuccess;
        }
        *out = nullptr;
        return PluginCoreNoInterface;
    }

private:
    PluginCoreObjectFactory m_objects;
    GenericSdkObjectFactory m_sdkObjects;
};

// The body of PluginCoreGetClassFactory: null when a callback is null or the
// allocation fails.
template <class Factory>
IFactory* CreateClassFactory(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
    return NewObject<Factory>(allocate, free);
}

}  // namespace Kiv::PluginCore
