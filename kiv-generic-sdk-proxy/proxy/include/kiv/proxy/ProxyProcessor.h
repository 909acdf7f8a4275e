// The processor that stands in the effect chain for an effect running as a
// module on the endpoint's audio DSP. It does no audio work: it finds the
// endpoint's DSP transport, forwards compiled images and enable commands to
// the module, and reads the DSP's module list to learn whether the module is
// present, switchable and enabled.
//
// [configuration thread, one call at a time] except Process, Reset,
// GetEnabled and IsInitialised, which only read flags and are safe on the
// audio thread. Every DSP exchange is a blocking transport call.
#pragma once

#include <memory>
#include <string>

#include "kiv/offload/OffloadPlatform.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/IOffloadableProcessor.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/proxy/ProxyDefinition.h"

namespace Kiv::GenericSdk {

class KivGenericSdkProxyProcessor final : public IProcessor,
                                          public IOffloadableProcessor,
                                          public Kiv::PluginCore::PluginCoreCommon {
public:
    KivGenericSdkProxyProcessor(PluginCoreAllocate allocate, PluginCoreFree free,
                                const ProxyIdentity& identity) noexcept;
    ~KivGenericSdkProxyProcessor();

    std::int32_t QueryInterface(const InterfaceId& iid, void** out) override;
    std::uint32_t AddRef() override { return IncrementReference(); }
    std::uint32_t Release() override { return Kiv::PluginCore::ReleaseObject(this); }

    IDefinition* GetDefinition() override;
    std::int32_t SetEnabled(bool enabled) override;
    bool GetEnabled() override { return m_enabled; }
    bool IsInitialised() override { return m_switchable; }
    bool InstanceInitialise(ISystemConfiguration* system, IFeatureConfiguration* feature,
                            Kiv::PluginCore::IDataBlob* compiled, bool enabled) override;
    bool InstanceInitialise(Kiv::PluginCore::IDataBlob* systemImage, Kiv::PluginCore::IDataBlob* featureImage,
                            Kiv::PluginCore::IDataBlob* compiled, bool enabled) override;
    // [audio-thread] The block is processed on the DSP: nothing to do here.
    void Process(float**) override {}
    void Deinitialise() override;
    void Reset() override {}
    bool InstanceUpdateCompiledParameters(Kiv::PluginCore::IDataBlob* compiled) override;

    bool ConfigureOffload(IEndpointDescriptor* endpoint, const InterfaceId* moduleId) override;
    ISystemConfiguration* GetSystemConfiguration() override;
    std::uint32_t GetModuleAvailability() override { return m_record.available; }
    std::uint32_t GetModuleEnabled() override { return m_record.enabled; }

    // Drops any platform the construction attached (the factory's step).
    void DetachForCreation() noexcept;

private:
    struct EndpointDescription {
        std::u16string id;
        std::uint32_t type = 0, flow = 0, state = 0;
        GUID moduleInstance{};
        bool operator==(const EndpointDescription&) const = default;
    };

    void AcquireCommunication();
    bool RefreshModuleInfo();
    bool SendMessage(const void* data, std::size_t size);

    KivGenericSdkProxyDefinition* m_definition;
    std::unique_ptr<Kiv::Offload::IKivOffloadPlatform> m_platform;
    std::unique_ptr<Kiv::Offload::IKivOffloadCommunication> m_communication;
    bool m_switchable = false;
    bool m_enabled = false;
    EndpointDescription m_endpoint;
    // What the platform was attached for; another description re-attaches.
    EndpointDescription m_attachedFor;
    Kiv::PluginCore::DataBlob* m_enableCommand = nullptr;
    Kiv::PluginCore::DataBlob* m_disableCommand = nullptr;
    Kiv::Offload::ModuleRecord m_record{};
    std::int32_t m_moduleCount = 0;
    bool m_moduleFound = false;
    const GUID m_moduleUuid;
};

}  // namespace Kiv::GenericSdk
