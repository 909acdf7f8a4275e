// The export of one proxy library: a definition build (KIV_PROXY_PROCESSOR 0)
// or a processor build (1) of the effect KIV_PROXY_INDEX of kProxyIdentities.
#include "kiv/plugin-core/ClassFactory.h"
#include "kiv/plugin-core/EndpointDescriptor.h"
#include "kiv/proxy/ProxyProcessor.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

namespace {

// The index is a build setting, so each library is tied to one effect at compile time.
constexpr const ProxyIdentity& kIdentity = kProxyIdentities[KIV_PROXY_INDEX];

#if !KIV_PROXY_PROCESSOR
IBase* CreateDefinition(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
    return static_cast<IDefinition*>(NewObject<KivGenericSdkProxyDefinition>(allocate, free, kIdentity));
}

#else
IBase* CreateProcessor(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
    // The constructor already tries to read the module list. Detaching afterwards makes the new
    // object start without a transport until ConfigureOffload names an endpoint.
    auto* processor = NewObject<KivGenericSdkProxyProcessor>(allocate, free, kIdentity);
    if (processor == nullptr) return nullptr;
    processor->DetachForCreation();
    // Going through IProcessor gives the same pointer that QueryInterface returns for IID_IBase.
    return static_cast<IProcessor*>(processor);
}
#endif

struct ProxyTraits {
#if KIV_PROXY_PROCESSOR
    static constexpr CreationEntry Entries[] = {{&IID_IProcessor, &CreateProcessor}};
    // With this set the factory also creates IEndpointDescriptor objects, which a host needs to
    // call ConfigureOffload; the definition build refuses that id.
    static constexpr bool GenericSdkObjects = true;
#else
    static constexpr CreationEntry Entries[] = {{&IID_IDefinition, &CreateDefinition}};
    static constexpr bool GenericSdkObjects = false;
#endif
};

}  // namespace

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free) {
    return CreateClassFactory<ClassFactory<ProxyTraits>>(allocate, free);
}
