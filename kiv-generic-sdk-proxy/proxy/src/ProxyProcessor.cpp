/*
 * Controls a module on the DSP by messages and mirrors its state. ConfigureOffload stores an
 * endpoint description and refreshes; the refresh attaches a transport if needed, reads the module
 * list and copies the matching record into m_record, the definition and the two flags. Images and
 * enable commands leave through SendMessage, which refreshes again, so the flags follow what the
 * DSP reports and not what was asked for. An endpoint must be configured before an image can be
 * sent, and SetEnabled works only after a refresh has found the module available.
 */
#include "kiv/proxy/ProxyProcessor.h"

#include <cstring>

#include "kiv/platform/Utf16.h"

namespace Kiv::GenericSdk {

using namespace Kiv::PluginCore;
using namespace Kiv::Offload;

namespace {
// The proxy's receive buffer for the module list.
constexpr std::size_t kReceiveBufferSize = 10960;
}  // namespace

KivGenericSdkProxyProcessor::KivGenericSdkProxyProcessor(PluginCoreAllocate allocate, PluginCoreFree free,
                                                         const ProxyIdentity& identity) noexcept
    : PluginCoreCommon(allocate, free),
      m_definition(CreateObject<KivGenericSdkProxyDefinition>(identity)),
      m_moduleUuid(identity.moduleUuid) {
    // With the empty endpoint description no endpoint matches.
    RefreshModuleInfo();
    // Both commands depend only on the module id, so they are built once and reused. If building
    // one fails its pointer stays null and SetEnabled answers 0.
    std::uint8_t command[kModuleEnableCommandSize];
    if (BuildModuleEnableCommand(command, &m_moduleUuid, 1) == DspiOk)
        m_enableCommand = CreateObject<DataBlob>(command, sizeof(command));
    if (BuildModuleEnableCommand(command, &m_moduleUuid, 0) == DspiOk)
        m_disableCommand = CreateObject<DataBlob>(command, sizeof(command));
}

// The transport goes after this body: m_communication is declared after m_platform and is
// therefore destroyed before the platform that created it.
KivGenericSdkProxyProcessor::~KivGenericSdkProxyProcessor() {
    if (m_enableCommand != nullptr) m_enableCommand->Release();
    if (m_disableCommand != nullptr) m_disableCommand->Release();
    if (m_definition != nullptr) m_definition->Release();
}

std::int32_t KivGenericSdkProxyProcessor::QueryInterface(const InterfaceId& iid, void** out) {
    if (out == nullptr) return PluginCoreInvalidArgument;
    if (IsOneOf(iid, {IID_IBase, IID_IProcessor})) {
        *out = static_cast<IProcessor*>(this);
    } else if (IsSameId(iid, IID_IOffloadableProcessor)) {
        *out = static_cast<IOffloadableProcessor*>(this);
    } else {
        return PluginCoreNoInterface;
    }
    // The returned pointer carries its own reference, which the caller releases.
    IncrementReference();
    return PluginCoreSuccess;
}

// Drops the communication before the platform that made it. With m_platform null, the next
// AcquireCommunication searches again.
void KivGenericSdkProxyProcessor::DetachForCreation() noexcept {
    m_endpoint.id.clear();
    m_communication.reset();
    m_platform.reset();
}

IDefinition* KivGenericSdkProxyProcessor::GetDefinition() { return AddReference<IDefinition>(m_definition); }

// Reports nothing itself; callers test m_communication. A failure before the attachment leaves
// both pointers null, so the next call tries again from the start.
void KivGenericSdkProxyProcessor::AcquireCommunication() {
    if (m_platform) {
        // The whole description is compared, so a change of state or module instance alone also
        // causes a new attachment.
        if (m_attachedFor == m_endpoint) return;
        // The endpoint changed: its parameters must not go to the old DSP.
        m_communication.reset();
        m_platform.reset();
    }
    auto enumerator = CreateEndpointEnumerator();
    if (!enumerator) return;
    auto endpoint = enumerator->Find(m_endpoint.id, m_endpoint.type, m_endpoint.flow, m_endpoint.state);
    if (!endpoint) return;
    PlatformList platforms = CreatePlatformList();
    std::unique_ptr<IKivOffloadPlatform> attached;
    if (AttachFirstPlatform(endpoint.get(), {m_endpoint.moduleInstance}, platforms, attached) != 0) return;
    m_platform = std::move(attached);
    m_attachedFor = m_endpoint;
    // A platform without a control stays attached: later calls do not retry.
    m_communication = m_platform->CreateCommunication();
}

// Returns true only if this read found the module. The record is cleared first, so after a failure
// availability and enabled read 0, while m_enabled and m_switchable keep their last values.
bool KivGenericSdkProxyProcessor::RefreshModuleInfo() {
    m_moduleFound = false;
    std::memset(&m_record, 0, sizeof(m_record));
    AcquireCommunication();
    if (!m_communication) return false;
    auto* buffer = static_cast<std::uint8_t*>(Allocate(kReceiveBufferSize, ModuleAlignment));
    if (buffer == nullptr) return false;
    std::memset(buffer, 0, kReceiveBufferSize);
    bool found = false;
    std::size_t received = 0;
    std::uint32_t count = 0;
    // The count comes from the DSP, so it is checked before it sizes an allocation: its records
    // must fit in the 10960 - 32 = 10928 bytes that follow the first 32.
    if (m_communication->Receive(1, buffer, kReceiveBufferSize, &received) && received != 0 &&
        ReadModuleCount(buffer, received, &count) == DspiOk && count != 0 &&
        count <= (kReceiveBufferSize - 32) / kModuleRecordSize) {
        m_moduleCount = static_cast<std::int32_t>(count);
        auto* records = static_cast<ModuleRecord*>(Allocate(sizeof(ModuleRecord) * count, alignof(ModuleRecord)));
        if (records != nullptr) {
            std::memset(records, 0, sizeof(ModuleRecord) * count);
            if (ReadModuleRecords(records, count, buffer, received) == DspiOk) {
                // Stops at the first match, so with duplicate entries the earlier one wins.
                for (std::uint32_t i = 0; i < count && !found; ++i) {
                    const GUID& id = records[i].moduleId;
                    if (id.Data1 != m_moduleUuid.Data1 || id.Data2 != m_moduleUuid.Data2 ||
                        id.Data3 != m_moduleUuid.Data3 || std::memcmp(id.Data4, m_moduleUuid.Data4, 8) != 0)
                        continue;
                    m_record = records[i];
                    // The position in the list replaces whatever index the record held.
                    m_record.index = i;
                    found = true;
                }
            }
            Free(records);
        }
    }
    Free(buffer);
    if (!found) return false;
    m_moduleFound = true;
    if (m_definition != nullptr) m_definition->ApplyModuleInfo(m_record);
    m_enabled = m_record.enabled != 0;
    m_switchable = m_record.available != 0;
    return true;
}

// False means the module was not found, but the endpoint is stored and a transport may be
// attached, so later images can still be sent. Null arguments change nothing.
bool KivGenericSdkProxyProcessor::ConfigureOffload(IEndpointDescriptor* endpoint, const InterfaceId* moduleId) {
    if (endpoint == nullptr || moduleId == nullptr) return false;
    Ref<IString> id(endpoint->GetEndpointId());
    m_endpoint.id = Kiv::Platform::Utf8ToUtf16(id && id->GetText() != nullptr ? id->GetText() : "");
    m_endpoint.type = endpoint->GetEndpointType();
    m_endpoint.flow = endpoint->GetDataFlow();
    m_endpoint.state = endpoint->GetDeviceState();
    m_endpoint.moduleInstance = *moduleId;
    return RefreshModuleInfo();
}

// Refreshes first so that the formats are current. If the read fails, the definition's last
// formats are used, which are zeros when no record was ever applied.
ISystemConfiguration* KivGenericSdkProxyProcessor::GetSystemConfiguration() {
    RefreshModuleInfo();
    return m_definition != nullptr ? m_definition->CreateSystemConfiguration() : nullptr;
}

bool KivGenericSdkProxyProcessor::SendMessage(const void* data, std::size_t size) {
    if (size == 0 || data == nullptr || !m_communication) return false;
    // The result is kept because the refresh that follows may fail independently; only the send
    // decides the return value.
    const bool sent = m_communication->Send(static_cast<const std::uint8_t*>(data), size);
    RefreshModuleInfo();
    return sent;
}

bool KivGenericSdkProxyProcessor::InstanceUpdateCompiledParameters(IDataBlob* compiled) {
    if (compiled == nullptr || compiled->GetSize() == 0) return false;
    return SendMessage(compiled->GetData(), compiled->GetSize());
}

// Returns 1 when the command was sent, otherwise 0. m_enabled is not set here: the refresh after
// the send takes it from the module's record.
std::int32_t KivGenericSdkProxyProcessor::SetEnabled(bool enabled) {
    if (!m_switchable) return 0;
    DataBlob* command = enabled ? m_enableCommand : m_disableCommand;
    if (command == nullptr) return 0;
    return InstanceUpdateCompiledParameters(command) ? 1 : 0;
}

bool KivGenericSdkProxyProcessor::InstanceInitialise(ISystemConfiguration*, IFeatureConfiguration*,
                                                     IDataBlob* compiled, bool enabled) {
    if (compiled == nullptr || compiled->GetData() == nullptr || compiled->GetSize() == 0) return false;
    // The typed nulls select the blob overload; plain nullptr would fit both.
    return InstanceInitialise(static_cast<IDataBlob*>(nullptr), static_cast<IDataBlob*>(nullptr), compiled, enabled);
}

bool KivGenericSdkProxyProcessor::InstanceInitialise(IDataBlob*, IDataBlob*, IDataBlob* compiled, bool enabled) {
    if (compiled == nullptr || compiled->GetData() == nullptr || compiled->GetSize() == 0) return false;
    AcquireCommunication();
    if (!m_communication) return false;
    // The image goes first, and its refresh updates m_switchable, which SetEnabled tests next.
    // With enabled true no command is sent; the caller enables separately. The result is that of
    // the image alone.
    const bool result = InstanceUpdateCompiledParameters(compiled);
    if (!enabled) SetEnabled(false);
    return result;
}

// Sends nothing and keeps the transport and the record, so the next successful refresh raises the
// flags again.
void KivGenericSdkProxyProcessor::Deinitialise() {
    if (!IsInitialised()) return;
    m_switchable = false;
    m_enabled = false;
}

}  // namespace Kiv::GenericSdk
