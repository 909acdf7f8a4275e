// The definition of an offloaded effect's proxy component: a name, uuid and
// version, no parameters. The processor build fills the version, image
// versions and format from the DSP's module record (ApplyModuleInfo); the
// stand-alone build always reports zeros.
// All calls: [any thread, one at a time].
#pragma once

#include "kiv/offload/DspiMessages.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/Object.h"
#include "kiv/plugin-core/Parameters.h"
#include "kiv/plugin-core/SdkIdentity.h"
#include "kiv/plugin-core/String.h"
#include "kiv/proxy/ProxyIdentity.h"

namespace Kiv::GenericSdk {

using Kiv::PluginCore::PluginCoreAllocate;
using Kiv::PluginCore::PluginCoreFree;

// Describes the proxy to a host through IDefinition and creates the objects a host asks of it. The
// texts, uuid and version are held as objects of their own, while the facts about the DSP module
// are plain numbers that stay zero until ApplyModuleInfo. The parameter group and feature
// configuration below each keep a pointer to this class.
class KivGenericSdkProxyDefinition final
    : public Kiv::PluginCore::Object<KivGenericSdkProxyDefinition, IDefinition> {
public:
    KivGenericSdkProxyDefinition(PluginCoreAllocate allocate, PluginCoreFree free,
                                 const ProxyIdentity& identity) noexcept;
    ~KivGenericSdkProxyDefinition();

    // Static, so the answer depends on the interface id alone and not on the state of an object.
    // The two classes below have one too.
    static bool Answers(const InterfaceId& iid) noexcept;

    Kiv::PluginCore::IString* GetDisplayName() override;
    Kiv::PluginCore::IString* GetIdentifier() override;
    Kiv::PluginCore::IString* GetDescription() override;
    ISdkVersion* GetVersion() override;
    ISdkUuid* GetUuid() override;
    bool MatchesVersion(ISdkVersion* version) override;
    bool MatchesUuid(ISdkUuid* uuid) override;
    // The parameter versions are constants, as a proxy has no parameters whose layout could
    // change. The compiled version is different: it belongs to the DSP module and reads 0 until a
    // record is applied.
    std::uint32_t GetParametersMinorVersion() override { return 0; }
    std::uint32_t GetParametersVersion() override { return 1; }
    std::uint32_t GetCompiledParametersVersion() override { return m_compiledParametersVersion; }
    IInputOutputConfiguration* CreateInputOutputConfiguration() override;
    ISystemConfiguration* CreateSystemConfiguration() override;
    IFeatureConfiguration* CreateFeatureConfiguration() override;
    IParameterGroup* CreateParameters(IFeatureConfiguration* feature) override;
    IParameterGroup* CreateParameters(Kiv::PluginCore::IDataBlob* featureImage) override;
    Kiv::PluginCore::IDataBlob* CreateDefaultParametersImage(Kiv::PluginCore::IDataBlob* featureImage) override;
    bool IsSupportedSystemConfiguration(ISystemConfiguration* configuration) override;
    bool IsSupportedSystemConfigurationImage(Kiv::PluginCore::IDataBlob* image) override;

    // [configuration thread] The module's version, image versions and input format.
    void ApplyModuleInfo(const Kiv::Offload::ModuleRecord& record) noexcept;
    // Not part of the overridden interface, so a caller needs the concrete class to read it.
    std::uint32_t GetFeatureImageVersion() const noexcept { return m_featureImageVersion; }

private:
    Kiv::PluginCore::String* m_displayName;
    Kiv::PluginCore::String* m_identifier;
    Kiv::PluginCore::String* m_description;
    SdkVersion* m_version;
    SdkUuid* m_uuid;
    // These five numbers start at zero and are neither atomic nor locked, so a getter must not run
    // while ApplyModuleInfo does; the one-call-at-a-time rule covers this.
    std::uint32_t m_compiledParametersVersion = 0;
    std::uint32_t m_featureImageVersion = 0;
    std::uint32_t m_sampleRate = 0;
    std::uint32_t m_frameCount = 0;
    std::uint32_t m_channelCount = 0;
};

// The empty parameter group and feature configuration of a proxy.
class KivGenericSdkProxyParameters final
    : public Kiv::PluginCore::Object<KivGenericSdkProxyParameters, IParameterGroup> {
public:
    KivGenericSdkProxyParameters(PluginCoreAllocate allocate, PluginCoreFree free,
                                 KivGenericSdkProxyDefinition* definition) noexcept;
    ~KivGenericSdkProxyParameters();
    static bool Answers(const InterfaceId& iid) noexcept;
    // There is nothing to store, so no blob is made and callers must expect null.
    Kiv::PluginCore::IDataBlob* ToDataBlob() override { return nullptr; }
    // The blob is accepted without being looked at, so true says nothing about its content, and a
    // null pointer is accepted too.
    bool FromDataBlob(Kiv::PluginCore::IDataBlob*) override { return true; }
    IDefinition* GetDefinition() override;
    std::uint32_t GetImageVersion() override { return 1; }
    Kiv::PluginCore::IParameterEnumerable* GetParameters() override;
    // Null even though the proxy has a feature configuration class; callers must check before
    // using the result.
    IFeatureConfiguration* GetFeatureConfiguration() override { return nullptr; }

private:
    // Keeps the concrete type rather than IDefinition, as the feature configuration does.
    KivGenericSdkProxyDefinition* m_definition;
    Kiv::PluginCore::ParameterEnumerable* m_parameters;
};

// Built like the parameter group and just as empty, but answering as IFeatureConfiguration. Its
// blob calls behave the same way: none is produced and whatever is given is accepted unread.
class KivGenericSdkProxyGenericFeatureConfiguration final
    : public Kiv::PluginCore::Object<KivGenericSdkProxyGenericFeatureConfiguration, IFeatureConfiguration> {
public:
    KivGenericSdkProxyGenericFeatureConfiguration(PluginCoreAllocate allocate, PluginCoreFree free,
                                                  KivGenericSdkProxyDefinition* definition) noexcept;
    ~KivGenericSdkProxyGenericFeatureConfiguration();
    static bool Answers(const InterfaceId& iid) noexcept;
    Kiv::PluginCore::IDataBlob* ToDataBlob() override { return nullptr; }
    bool FromDataBlob(Kiv::PluginCore::IDataBlob*) override { return true; }
    IDefinition* GetDefinition() override;
    // Unlike the parameter group's, this version is not a constant in the class.
    std::uint32_t GetImageVersion() override;
    Kiv::PluginCore::IParameterEnumerable* GetParameters() override;

private:
    KivGenericSdkProxyDefinition* m_definition;
    Kiv::PluginCore::ParameterEnumerable* m_parameters;
};

}  // namespace Kiv::GenericSdk
