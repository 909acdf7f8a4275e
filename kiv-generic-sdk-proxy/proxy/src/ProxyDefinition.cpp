/*
 * Describes an effect that has no processing code of its own here: a definition with identity,
 * version and formats, plus the empty parameter group and feature configuration it creates.
 * Identity is fixed at construction, while version, image versions and formats start out empty and
 * are replaced by ApplyModuleInfo once the processor has found the module's record. Configurations
 * are built from the formats held at the moment of the call, so one created before that point
 * carries zeros. The two created objects hold a reference to their definition, which keeps no
 * pointer back, so there is no ownership cycle.
 */
#include "kiv/proxy/ProxyDefinition.h"

#include "kiv/plugin-core/SystemConfiguration.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;

namespace {
// Members come from CreateObject, which can yield null, so destructors and error paths release
// through this check.
template <class T>
void ReleaseIf(T* object) {
    if (object != nullptr) object->Release();
}
}  // namespace

KivGenericSdkProxyDefinition::KivGenericSdkProxyDefinition(PluginCoreAllocate allocate, PluginCoreFree free,
                                                           const ProxyIdentity& identity) noexcept
    : Object(allocate, free),
      m_displayName(CreateObject<String>(identity.displayName)),
      m_identifier(CreateObject<String>(identity.identifier)),
      m_description(CreateObject<String>(identity.description)),
      m_version(CreateObject<SdkVersion>(0u, 0u, 0u, 0u)),
      m_uuid(CreateObject<SdkUuid>(identity.componentUuid)) {}

KivGenericSdkProxyDefinition::~KivGenericSdkProxyDefinition() {
    ReleaseIf(m_displayName);
    ReleaseIf(m_identifier);
    ReleaseIf(m_description);
    ReleaseIf(m_version);
    ReleaseIf(m_uuid);
}

// The first-version definition only.
bool KivGenericSdkProxyDefinition::Answers(const InterfaceId& iid) noexcept { return IsSameId(iid, IID_IDefinition); }

// Each getter hands out a new reference that the caller must release. The member keeps its own.
IString* KivGenericSdkProxyDefinition::GetDisplayName() { return AddReference<IString>(m_displayName); }
IString* KivGenericSdkProxyDefinition::GetIdentifier() { return AddReference<IString>(m_identifier); }
IString* KivGenericSdkProxyDefinition::GetDescription() { return AddReference<IString>(m_description); }
ISdkVersion* KivGenericSdkProxyDefinition::GetVersion() { return AddReference<ISdkVersion>(m_version); }
ISdkUuid* KivGenericSdkProxyDefinition::GetUuid() { return AddReference<ISdkUuid>(m_uuid); }

bool KivGenericSdkProxyDefinition::MatchesVersion(ISdkVersion* version) {
    if (version == nullptr || m_version == nullptr) return false;
    return version->GetMajor() == m_version->GetMajor() && version->GetMinor() == m_version->GetMinor() &&
           version->GetPatch() == m_version->GetPatch() && version->GetBuild() == m_version->GetBuild();
}

// Compares the id values, not the objects, so a different ISdkUuid object with an equal id
// matches.
bool KivGenericSdkProxyDefinition::MatchesUuid(ISdkUuid* uuid) {
    if (uuid == nullptr || m_uuid == nullptr || uuid->GetUuid() == nullptr) return false;
    return IsSameId(*uuid->GetUuid(), *m_uuid->GetUuid());
}

IInputOutputConfiguration* KivGenericSdkProxyDefinition::CreateInputOutputConfiguration() {
    return CreateObject<InputOutputConfiguration>(m_sampleRate, m_frameCount, m_channelCount);
}

// Builds one input and one output, both with the same current format, which is the shape
// IsSupportedSystemConfiguration accepts. The caller owns the result.
ISystemConfiguration* KivGenericSdkProxyDefinition::CreateSystemConfiguration() {
    auto* configuration = CreateObject<SystemConfiguration>();
    if (configuration == nullptr) return nullptr;
    for (auto* list : {configuration->Inputs(), configuration->Outputs()}) {
        IInputOutputConfiguration* item = CreateInputOutputConfiguration();
        // Either can be missing after a failed allocation. The half-built configuration is then
        // released as a whole, so a caller gets a complete one or null.
        if (list == nullptr || item == nullptr) {
            ReleaseIf(item);
            configuration->Release();
            return nullptr;
        }
        list->Add(item);
        // Gives up the creation reference; from here on the item belongs to the list.
        item->Release();
    }
    return configuration;
}

IFeatureConfiguration* KivGenericSdkProxyDefinition::CreateFeatureConfiguration() {
    return CreateObject<KivGenericSdkProxyGenericFeatureConfiguration>(this);
}

IParameterGroup* KivGenericSdkProxyDefinition::CreateParameters(IFeatureConfiguration*) {
    return CreateObject<KivGenericSdkProxyParameters>(this);
}

// Neither overload looks at its argument: the group's list is empty whatever the feature
// configuration says.
IParameterGroup* KivGenericSdkProxyDefinition::CreateParameters(IDataBlob*) {
    return CreateObject<KivGenericSdkProxyParameters>(this);
}

// The temporary group is released on return. As it has no parameters to write, callers must expect
// null here, not an empty blob.
IDataBlob* KivGenericSdkProxyDefinition::CreateDefaultParametersImage(IDataBlob* featureImage) {
    Ref<IParameterGroup> parameters(CreateParameters(featureImage));
    return parameters ? parameters->ToDataBlob() : nullptr;
}

// Only the counts are checked, one input and one output. Rates, frame counts and channels are
// accepted as they are, since the module decides on them.
bool KivGenericSdkProxyDefinition::IsSupportedSystemConfiguration(ISystemConfiguration* configuration) {
    if (configuration == nullptr) return false;
    Ref<IInputOutputConfigurationEnumerable> inputs(configuration->GetInputConfigurations());
    Ref<IInputOutputConfigurationEnumerable> outputs(configuration->GetOutputConfigurations());
    return inputs && outputs && inputs->GetCount() == 1 && outputs->GetCount() == 1;
}

// Loads the image into a scratch configuration with one input and one output. Six 32-bit values,
// 24 bytes, load; 20 bytes do not and the answer is false.
bool KivGenericSdkProxyDefinition::IsSupportedSystemConfigurationImage(IDataBlob* image) {
    Ref<ISystemConfiguration> configuration(CreateSystemConfiguration());
    return configuration && configuration->FromDataBlob(image) && IsSupportedSystemConfiguration(configuration.Get());
}

// Called on every refresh that finds the module, so it must replace earlier values and not add to
// them. A caller still holding the previous version object keeps it alive through its own
// reference.
void KivGenericSdkProxyDefinition::ApplyModuleInfo(const Kiv::Offload::ModuleRecord& record) noexcept {
    ReleaseIf(m_version);
    m_version = CreateObject<SdkVersion>(record.version[0], record.version[1], record.version[2], record.version[3]);
    m_compiledParametersVersion = record.compiledParametersVersion;
    m_featureImageVersion = record.featureImageVersion;
    // The output format is not used: the module runs in place.
    m_sampleRate = record.formats.inputSampleRate;
    m_frameCount = record.formats.inputFrameCount;
    m_channelCount = record.formats.inputChannelCount;
}

// Takes a reference to the definition, so the group stays usable after the caller has released the
// definition.
KivGenericSdkProxyParameters::KivGenericSdkProxyParameters(PluginCoreAllocate allocate, PluginCoreFree free,
                                                           KivGenericSdkProxyDefinition* definition) noexcept
    : Object(allocate, free),
      m_definition(AddReference(definition)),
      m_parameters(CreateObject<ParameterEnumerable>()) {}

KivGenericSdkProxyParameters::~KivGenericSdkProxyParameters() {
    ReleaseIf(m_parameters);
    ReleaseIf(m_definition);
}

bool KivGenericSdkProxyParameters::Answers(const InterfaceId& iid) noexcept {
    return IsOneOf(iid, {IID_IParameterGroup, IID_IBinaryRepresentable});
}

IDefinition* KivGenericSdkProxyParameters::GetDefinition() { return AddReference<IDefinition>(m_definition); }
IParameterEnumerable* KivGenericSdkProxyParameters::GetParameters() {
    return AddReference<IParameterEnumerable>(m_parameters);
}

KivGenericSdkProxyGenericFeatureConfiguration::KivGenericSdkProxyGenericFeatureConfiguration(
    PluginCoreAllocate allocate, PluginCoreFree free, KivGenericSdkProxyDefinition* definition) noexcept
    : Object(allocate, free),
      m_definition(AddReference(definition)),
      m_parameters(CreateObject<ParameterEnumerable>()) {}

KivGenericSdkProxyGenericFeatureConfiguration::~KivGenericSdkProxyGenericFeatureConfiguration() {
    ReleaseIf(m_parameters);
    ReleaseIf(m_definition);
}

bool KivGenericSdkProxyGenericFeatureConfiguration::Answers(const InterfaceId& iid) noexcept {
    return IsOneOf(iid, {IID_IBinaryRepresentable, IID_IFeatureConfiguration});
}

IDefinition* KivGenericSdkProxyGenericFeatureConfiguration::GetDefinition() {
    return AddReference<IDefinition>(m_definition);
}

// Read from the definition at each call and not stored, so a feature configuration created before
// the module was found reports the new version afterwards.
std::uint32_t KivGenericSdkProxyGenericFeatureConfiguration::GetImageVersion() {
    return m_definition != nullptr ? m_definition->GetFeatureImageVersion() : 0;
}

IParameterEnumerable* KivGenericSdkProxyGenericFeatureConfiguration::GetParameters() {
    return AddReference<IParameterEnumerable>(m_parameters);
}

}  // namespace Kiv::GenericSdk
