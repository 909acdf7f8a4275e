// The class factory of a plug-in library and the one export every plug-in
// library has.
#pragma once

#include <cstdint>

#include "kiv/plugin-core/HostCallbacks.h"
#include "kiv/plugin-core/IBase.h"

namespace Kiv::PluginCore {

class IFactory : public IBase {
public:
    // Slot 3. [any thread, one at a time] Creates the object the library makes
    // for `id` and stores it in *out with one reference the caller releases.
    // -2 when outer is not null (checked first), -6 for a null out, -1 with
    // *out null when the library creates nothing for id.
    virtual std::int32_t CreateInstance(IBase* outer, const InterfaceId& id, void** out) = 0;

protected:
    ~IFactory() = default;
};

// Type of the export, for hosts that resolve it with GetProcAddress.
using PluginCoreGetClassFactoryFunction = IFactory* (*)(PluginCoreAllocate allocate, PluginCoreFree free);
inline constexpr const char* PluginCoreGetClassFactoryName = "PluginCoreGetClassFactory";

}  // namespace Kiv::PluginCore

#define KIV_PLUGIN_EXPORT __attribute__((visibility("default")))

// Exported undecorated by every plug-in library (each defines it once).
// [any thread] Null when either callback is null or the factory cannot be
// allocated; otherwise a new factory (count 1, owned by the caller). The host
// asks the result for IID_IFactory.
extern "C" KIV_PLUGIN_EXPORT Kiv::PluginCore::IFactory* PluginCoreGetClassFactory(
    Kiv::PluginCore::PluginCoreAllocate allocate, Kiv::PluginCore::PluginCoreFree free);
