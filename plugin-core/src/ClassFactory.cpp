/*
 * Creates plug-in objects from an interface id, either through two factories with a fixed set of
 * ids or by searching a table that the caller supplies. An unknown id and a failed creation both
 * return PluginCoreNoInterface, so callers cannot tell them apart by the result.
 */
#include "kiv/plugin-core/ClassFactory.h"

#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/EndpointDescriptor.h"
#include "kiv/plugin-core/String.h"
#include "kiv/plugin-core/UtcTimestamp.h"

namespace Kiv::PluginCore {

namespace {
// The cast to IBase* comes before the loss of type, so the untyped out holds the address of the
// IBase part. A null object leaves *out at the null the factories stored first.
template <class T>
std::int32_t Hand(T* object, void** out) noexcept {
    if (object == nullptr) return PluginCoreNoInterface;
    *out = static_cast<IBase*>(object);
    return PluginCoreSuccess;
}
}  // namespace

std::int32_t PluginCoreObjectFactory::CreateInstance(const InterfaceId& id, void** out) const noexcept {
    *out = nullptr;
    if (IsSameId(id, IID_IDataBlob)) return Hand(NewObject<DataBlob>(allocate, free), out);
    if (IsSameId(id, IID_IString)) return Hand(NewObject<String>(allocate, free, ""), out);
    if (IsSameId(id, IID_IUtcTimestamp)) return Hand(NewObject<UtcTimestamp>(allocate, free, 0), out);
    return PluginCoreNoInterface;
}

std::int32_t GenericSdkObjectFactory::CreateInstance(const InterfaceId& id, void** out) const noexcept {
    *out = nullptr;
    if (IsSameId(id, Kiv::GenericSdk::IID_IEndpointDescriptor)) {
        return Hand(NewObject<Kiv::GenericSdk::EndpointDescriptor>(allocate, free), out);
    }
    return PluginCoreNoInterface;
}

std::int32_t CreateFromEntries(const PluginCoreCommon& factory, std::span<const CreationEntry> entries,
                               const InterfaceId& id, void** out) noexcept {
    // The first entry with a matching id decides; later duplicates are not tried, even when
    // creation fails.
    for (const CreationEntry& entry : entries) {
        if (!IsSameId(*entry.id, id)) continue;
        IBase* object = entry.create(factory.AllocateCallback(), factory.FreeCallback());
        if (object == nullptr) {
            *out = nullptr;
            return PluginCoreNoInterface;
        }
        const std::int32_t result = object->QueryInterface(id, out);
        // Gives up the creation reference, leaving the caller with the one QueryInterface added on
        // success.
        object->Release();
        return result;
    }
    return PluginCoreNoInterface;
}

}  // namespace Kiv::PluginCore
