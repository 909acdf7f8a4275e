// The fake proxy processor library. Its processor answers IProcessor and
// IOffloadableProcessor; its definition reports the proxy uuid FAKE_PROXY_UUID
// with parameters version 1.
#include "FakeDspProxy.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "kiv/plugin-core/ClassFactory.h"
#include "kiv/plugin-core/DataBlob.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IOffloadableProcessor.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/SdkIdentity.h"
#include "kiv/plugin-core/String.h"
#include "kiv/plugin-core/SystemConfiguration.h"

using namespace Kiv::PluginCore;
using namespace Kiv::GenericSdk;

namespace {

// Made from the same macro that GetIdentifier returns as text, so the two forms of the uuid cannot
// drift apart.
constexpr InterfaceId kProxyUuid = MakeGuid(FAKE_PROXY_UUID);

// Guards g_module and g_record, which the test and the processor's callers may use from different
// threads. It is not recursive, so code that holds it must not call Module or Note.
std::mutex g_mutex;
// All zero until a test scripts it, so found is 0 and ConfigureOffload fails by default.
KivFakeDspModule g_module{};
KivFakeDspRecord g_record{};
// Kept outside the record so that Process can count without taking the lock.
std::atomic<std::uint64_t> g_processCalls{0};

// Returns a copy, so the caller works on one consistent state and holds no lock while it creates
// objects or records a call.
KivFakeDspModule Module() {
    std::lock_guard lock(g_mutex);
    return g_module;
}

// Must run inside Note, which holds the lock, and with an image that is not null. The recorded
// size is the full one while the bytes are cut to the array: an image of 70000 bytes records 70000
// but keeps the first 65536. After a shorter image the bytes behind its end are left from earlier
// ones.
void NoteImage(KivFakeDspRecord& r, IDataBlob* compiled) {
    r.lastCompiledSize = static_cast<std::uint32_t>(compiled->GetSize());
    const std::size_t kept = std::min<std::size_t>(compiled->GetSize(), sizeof(r.lastCompiled));
    if (kept != 0 && compiled->GetData() != nullptr) std::memcpy(r.lastCompiled, compiled->GetData(), kept);
}

template <class F>
void Note(F change) {
    // The change runs under the lock, so it should only fill the record.
    std::lock_guard lock(g_mutex);
    change(g_record);
}

// Builds a configuration with one input and one output of the same format. The caller owns the
// returned reference; on a failed allocation the result is null and whatever was already created
// is released.
SystemConfiguration* NewSystemConfiguration(const PluginCoreCommon& creator, std::uint32_t rate, std::uint32_t frames,
                                            std::uint32_t channels) {
    auto* configuration = creator.CreateObject<SystemConfiguration>();
    if (configuration == nullptr) return nullptr;
    for (auto* list : {configuration->Inputs(), configuration->Outputs()}) {
        auto* item = creator.CreateObject<InputOutputConfiguration>(rate, frames, channels);
        if (list == nullptr || item == nullptr) {
            if (item != nullptr) item->Release();
            configuration->Release();
            return nullptr;
        }
        list->Add(item);
        // Drops the reference from creation, so that the item lives on only through the list.
        item->Release();
    }
    return configuration;
}

class FakeFeature final : public Object<FakeFeature, IFeatureConfiguration> {
public:
    using Object::Object;
    static bool Answers(const InterfaceId& iid) noexcept {
        return IsOneOf(iid, {IID_IBinaryRepresentable, IID_IFeatureConfiguration});
    }
    IDataBlob* ToDataBlob() override { return CreateObject<DataBlob>("FAKE", std::size_t{4}); }
    // Any image is accepted without being read; only null fails.
    bool FromDataBlob(IDataBlob* image) override { return image != nullptr; }
    IDefinition* GetDefinition() override { return nullptr; }
    std::uint32_t GetImageVersion() override { return 1; }
    IParameterEnumerable* GetParameters() override { return nullptr; }
};

// Answers just enough for a host to identify the proxy and create configurations. It has no
// parameters, so the parameter factories return null.
class FakeDefinition final : public Object<FakeDefinition, IDefinition2> {
public:
    using Object::Object;
    static bool Answers(const InterfaceId& iid) noexcept { return IsOneOf(iid, {IID_IDefinition, IID_IDefinition2}); }
    IString* GetDisplayName() override { return CreateObject<String>("fake DSP proxy"); }
    IString* GetIdentifier() override { return CreateObject<String>(FAKE_PROXY_UUID); }
    IString* GetDescription() override { return CreateObject<String>(""); }
    ISdkVersion* GetVersion() override { return CreateObject<SdkVersion>(1u, 0u, 0u, 0u); }
    ISdkUuid* GetUuid() override { return CreateObject<SdkUuid>(kProxyUuid); }
    bool MatchesVersion(ISdkVersion*) override { return false; }
    bool MatchesUuid(ISdkUuid* uuid) override { return uuid != nullptr && IsSameId(*uuid->GetUuid(), kProxyUuid); }
    std::uint32_t GetParametersMinorVersion() override { return 0; }
    std::uint32_t GetParametersVersion() override { return 1; }
    // Stays 0 until ConfigureOffload copies the scripted version in through ApplyModuleRecord.
    std::uint32_t GetCompiledParametersVersion() override { return m_compiledVersion; }
    IInputOutputConfiguration* CreateInputOutputConfiguration() override {
        return CreateObject<InputOutputConfiguration>(DefaultSampleRate, DefaultFrameCount, DefaultChannelCount);
    }
    ISystemConfiguration* CreateSystemConfiguration() override {
        return NewSystemConfiguration(*this, DefaultSampleRate, DefaultFrameCount, DefaultChannelCount);
    }
    IFeatureConfiguration* CreateFeatureConfiguration() override { return CreateObject<FakeFeature>(); }
    IParameterGroup* CreateParameters(IFeatureConfiguration*) override { return nullptr; }
    IParameterGroup* CreateParameters(IDataBlob*) override { return nullptr; }
    IDataBlob* CreateDefaultParametersImage(IDataBlob*) override { return nullptr; }
    // As a CPU processor it takes at most kKivFakeDspMaximumChannels input channels.
    bool IsSupportedSystemConfiguration(ISystemConfiguration* configuration) override {
        if (configuration == nullptr) return false;
        Ref<IInputOutputConfigurationEnumerable> inputs(configuration->GetInputConfigurations());
        if (!inputs) return false;
        // The enumeration has to start at the first entry, wherever an earlier user left it.
        inputs->Reset();
        Ref<IInputOutputConfiguration> input(inputs->Next());
        // Only the first input counts, and a configuration without one is refused. With a limit of
        // 8, an input of 8 channels passes and one of 9 does not.
        return input && input->GetChannelCount() <= kKivFakeDspMaximumChannels;
    }
    bool IsSupportedSystemConfigurationImage(IDataBlob* image) override { return image != nullptr; }

    void ApplyModuleRecord(std::uint32_t compiledVersion) { m_compiledVersion = compiledVersion; }

private:
    std::uint32_t m_compiledVersion = 0;
};

// Both interfaces bring their own IBase, while the reference count from PluginCoreCommon is
// shared. AddRef and Release through either pointer therefore act on the same object.
class FakeProxyProcessor final : public IProcessor, public IOffloadableProcessor, public PluginCoreCommon {
public:
    FakeProxyProcessor(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : PluginCoreCommon(allocate, free), m_definition(CreateObject<FakeDefinition>()) {}
    ~FakeProxyProcessor() {
        // The definition is null if its allocation failed in the constructor, which cannot report
        // that itself.
        if (m_definition != nullptr) m_definition->Release();
    }

    // IBase, shared by both interfaces.
    std::int32_t QueryInterface(const InterfaceId& iid, void** out) override {
        if (out == nullptr) return PluginCoreInvalidArgument;
        // IBase is always answered with the IProcessor side, so two queries for it give equal
        // pointers. CreateProxy hands out the same side.
        if (IsOneOf(iid, {IID_IBase, IID_IProcessor})) {
            *out = static_cast<IProcessor*>(this);
        } else if (IsSameId(iid, IID_IOffloadableProcessor)) {
            *out = static_cast<IOffloadableProcessor*>(this);
        } else {
            return PluginCoreNoInterface;
        }
        IncrementReference();
        return PluginCoreSuccess;
    }
    std::uint32_t AddRef() override { return IncrementReference(); }
    std::uint32_t Release() override { return ReleaseObject(this); }

    // IProcessor
    IDefinition* GetDefinition() override { return AddReference<IDefinition>(m_definition); }
    std::int32_t SetEnabled(bool enabled) override {
        // While the module is not available the command is ignored and left out of the record, yet
        // the result is still 0. A test tells the difference by enableCommands.
        if (!Switchable()) return 0;
        Note([&](KivFakeDspRecord& r) {
            ++r.enableCommands;
            r.enabled = enabled;
        });
        m_enabled = enabled;
        return 0;
    }
    bool GetEnabled() override { return m_enabled; }
    // As the real proxy: the module can be switched.
    bool IsInitialised() override { return Switchable(); }
    bool InstanceInitialise(ISystemConfiguration* system, IFeatureConfiguration* feature, IDataBlob* compiled,
                            bool enabled) override {
        if (system == nullptr || feature == nullptr || compiled == nullptr) return false;
        // The starting state goes into m_enabled only. It is not counted as an enable command and
        // does not change the record's enabled field.
        Note([&](KivFakeDspRecord& r) {
            ++r.initialiseCalls;
            NoteImage(r, compiled);
        });
        m_initialised = true;
        m_enabled = enabled;
        return true;
    }
    bool InstanceInitialise(IDataBlob*, IDataBlob*, IDataBlob*, bool) override { return false; }
    // Relaxed order is enough, since the counter publishes no other data.
    void Process(float**) override { g_processCalls.fetch_add(1, std::memory_order_relaxed); }
    void Deinitialise() override {
        m_initialised = false;
        // Without availability SetEnabled is ignored again, so ConfigureOffload has to run before
        // the proxy can be switched once more.
        m_availability = 0;
    }
    void Reset() override {}
    bool InstanceUpdateCompiledParameters(IDataBlob* compiled) override {
        if (compiled == nullptr) return false;
        Note([&](KivFakeDspRecord& r) {
            ++r.updates;
            NoteImage(r, compiled);
        });
        return true;
    }

    // IOffloadableProcessor
    bool ConfigureOffload(IEndpointDescriptor* endpoint, const InterfaceId* moduleId) override {
        if (endpoint == nullptr || moduleId == nullptr) return false;
        // Taken before Note, because Module locks the same mutex.
        const KivFakeDspModule module = Module();
        Ref<IString> id(endpoint->GetEndpointId());
        Note([&](KivFakeDspRecord& r) {
            ++r.configureCalls;
            // Clearing the whole array first removes a longer earlier id and keeps the text
            // terminated, as at most 127 characters are copied into the 128.
            std::memset(r.endpointId, 0, sizeof(r.endpointId));
            if (id && id->GetText() != nullptr)
                std::strncpy(r.endpointId, id->GetText(), sizeof(r.endpointId) - 1);
            r.dataFlow = endpoint->GetDataFlow();
            r.deviceState = endpoint->GetDeviceState();
            r.endpointType = endpoint->GetEndpointType();
            r.moduleId = *moduleId;
        });
        // The attempt is already recorded at this point, so a test can see calls that failed.
        // Availability and the compiled version keep their earlier values.
        if (module.found == 0) return false;
        m_availability = module.availability;
        if (m_definition != nullptr) m_definition->ApplyModuleRecord(module.compiledParametersVersion);
        return true;
    }
    ISystemConfiguration* GetSystemConfiguration() override {
        // Reads the script at the time of the call, unlike availability, which stays as
        // ConfigureOffload found it.
        const KivFakeDspModule module = Module();
        if (module.hasSystemConfiguration == 0) return nullptr;
        return NewSystemConfiguration(*this, module.sampleRate, module.frameCount, module.channelCount);
    }
    std::uint32_t GetModuleAvailability() override { return m_availability; }
    std::uint32_t GetModuleEnabled() override { return m_enabled ? 1 : 0; }

private:
    bool Switchable() const noexcept { return m_availability != 0; }

    FakeDefinition* m_definition;
    std::uint32_t m_availability = 0;
    bool m_initialised = false;
    bool m_enabled = false;
};

IBase* CreateProxy(PluginCoreAllocate allocate, PluginCoreFree free) noexcept {
    auto* proxy = NewObject<FakeProxyProcessor>(allocate, free);
    // The cast goes through IProcessor because a direct one to IBase would be ambiguous.
    return proxy == nullptr ? nullptr : static_cast<IBase*>(static_cast<IProcessor*>(proxy));
}

struct FakeProxyFactory {
    static constexpr CreationEntry Entries[] = {{&IID_IProcessor, &CreateProxy}};
    static constexpr bool GenericSdkObjects = true;
};

}  // namespace

extern "C" KIV_PLUGIN_EXPORT IFactory* PluginCoreGetClassFactory(PluginCoreAllocate allocate, PluginCoreFree free) {
    return CreateClassFactory<ClassFactory<FakeProxyFactory>>(allocate, free);
}

// The pointer must not be null. A new availability reaches an existing processor only with its
// next ConfigureOffload.
extern "C" KIV_PLUGIN_EXPORT void KivFakeDspSetModule(const KivFakeDspModule* module) {
    std::lock_guard lock(g_mutex);
    g_module = *module;
}

extern "C" KIV_PLUGIN_EXPORT void KivFakeDspGetRecord(KivFakeDspRecord* record) {
    std::lock_guard lock(g_mutex);
    *record = g_record;
    // The exchange reads and clears the counter in one step, so a Process call on another thread
    // falls into this record or the next and is not lost.
    record->processCalls = g_processCalls.exchange(0);
    g_record = KivFakeDspRecord{};
}
