// The processor chain and its DSP offload. ProcessBlock and the per-SDK
// update, enable and query calls may run on the audio thread: they look up a
// record in a map built before the first block, allocate nothing, take no lock
// and log only through the real-time log. Everything else runs on the
// processing object's configuration calls.
#include "KivSdkProcessorList.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <map>
#include <new>
#include <set>
#include <tuple>

#include "KivApoLog.h"
#include "KivRtSections.h"
#include "KivSdkPluginCollection.h"
#include "KivSwitchSchedule.h"
#include "kiv/dsp/CrossFade.h"
#include "kiv/dsp/FloatArrays.h"
#include "kiv/platform/Utf16.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IOffloadableProcessor.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/plugin-core/Object.h"

namespace {

using Kiv::GenericSdk::IDefinition;
using Kiv::GenericSdk::IEndpointDescriptor;
using Kiv::GenericSdk::IFeatureConfiguration;
using Kiv::GenericSdk::IInputOutputConfiguration;
using Kiv::GenericSdk::IInputOutputConfigurationEnumerable;
using Kiv::GenericSdk::IOffloadableProcessor;
using Kiv::GenericSdk::IProcessor;
using Kiv::GenericSdk::IProcessor2;
using Kiv::GenericSdk::ISystemConfiguration;
using Kiv::PluginCore::IBase;
using Kiv::PluginCore::IDataBlob;
using Kiv::PluginCore::IFactory;
using Kiv::PluginCore::InterfaceId;
using Kiv::PluginCore::QueryAs;
using Kiv::PluginCore::Ref;

constexpr const char16_t* kRtClass = u"KivSdkProcessorListDynamic";
constexpr std::int32_t kProxyVersion = 1;

using ProcessorKey = KivSdkKey;

// State kept for one loaded processor, CPU or proxy. The atomic member makes a record neither
// copyable nor movable, so it is built inside its map node and stays there; pointers to it hold
// until the record is erased.
struct ProcessorRecord {
    Ref<IProcessor> processor;
    Ref<ISystemConfiguration> system;
    Ref<IFeatureConfiguration> feature;
    Ref<IDataBlob> compiled;
    std::string name;  // display name, read at load time for the real-time log
    // The processor runs on exactly the bytes of `compiled`.
    bool current = false;
    // Borrowed pointer: the reference taken in InitializeGivenSDK ends with that call, so this
    // relies on `processor` keeping the object alive. While it is null, SwitchEffect reports a
    // latency of 0 both before and after the switch.
    IProcessor2* latencies = nullptr;  // `processor` where it reports a latency
    // When a switch of a running CPU processor takes place (KivSwitchSchedule).
    // It and the processor's own flag belong to the thread that switches the
    // processor; `shown` publishes the state IsSdkEnabled reports (the switch
    // asked for) to any other thread.
    KivSwitchEffect switching;
    std::atomic<bool> shown{false};
};

// Publishes the record's switch state after the switching thread changed it.
void PublishEnabled(ProcessorRecord& record) noexcept {
    // A waiting switch wins over the processor's own flag: with pending true, wanted false and the
    // processor still enabled, false is published. A record without a processor and without a
    // waiting switch publishes false.
    const bool enabled = record.switching.pending ? record.switching.wanted
                                                  : record.processor && record.processor->GetEnabled();
    // The release store pairs with the acquire load in IsSdkEnabled.
    record.shown.store(enabled, std::memory_order_release);
}

// Channel buffers of one block, 32-byte aligned, sized on the configuration
// thread.
class BlockBuffers {
public:
    // Allocates, and replaces the channel pointers, so pointers taken from Channels() earlier must
    // not be used after this call.
    void Size(std::uint32_t channels, std::uint32_t frames) {
        // Rounds the channel length up to a multiple of 8 floats, which is 32 bytes, so that
        // aligning the first channel aligns the others too. 441 frames give a stride of 448; 480
        // stay 480.
        const std::size_t stride = (std::size_t{frames} + 7) & ~std::size_t{7};
        // The 8 extra floats are 32 spare bytes, enough for std::align to move the start up to a
        // 32-byte boundary and still fit every channel. Two channels of 441 frames take 2 * 448 +
        // 8 = 904 floats.
        m_memory.assign(stride * channels + 8, 0.0f);
        void* base = m_memory.data();
        std::size_t room = m_memory.size() * sizeof(float);
        std::align(32, stride * channels * sizeof(float), base, room);
        m_channels.assign(channels, nullptr);
        for (std::uint32_t c = 0; c < channels; ++c) m_channels[c] = static_cast<float*>(base) + stride * c;
    }
    float** Channels() noexcept { return m_channels.data(); }

private:
    std::vector<float> m_memory;
    std::vector<float*> m_channels;
};

// Whether `output` is `input` bit for bit, with a sample that is not 0 (a
// silent block proves nothing about a fade). [audio-thread]
bool PassesUnchanged(float* const* input, float* const* output, std::uint32_t channels, std::uint32_t frames) noexcept {
    // Gathered over all channels: one silent channel does not spoil the proof if another carries
    // sound. With channel 0 all zero and channel 1 holding a 0.5, both copied exactly, the result
    // is true.
    bool sound = false;
    for (std::uint32_t c = 0; c < channels; ++c) {
        // Compares bits, not values, so an effect that turns 0.0 into -0.0 counts as having
        // changed the block. The first channel that differs settles the answer.
        if (std::memcmp(input[c], output[c], std::size_t{frames} * sizeof(float)) != 0) return false;
        for (std::uint32_t f = 0; f < frames; ++f) sound = sound || input[c][f] != 0.0f;
    }
    return sound;
}

std::string DisplayName(IDefinition* definition) {
    // A missing definition, name or text gives an empty string, so callers can log the result
    // without a check of their own.
    if (definition == nullptr) return {};
    Ref<Kiv::PluginCore::IString> name(definition->GetDisplayName());
    return name && name->GetText() != nullptr ? std::string(name->GetText()) : std::string();
}

// The first item of a configuration list; null when there is none.
Ref<IInputOutputConfiguration> FirstOf(IInputOutputConfigurationEnumerable* list) {
    if (list == nullptr) return Ref<IInputOutputConfiguration>();
    // The list keeps a read position; without the reset, a list that was read before would not
    // start at its first item.
    list->Reset();
    return Ref<IInputOutputConfiguration>(list->Next());
}

StreamDescription DescriptionOf(IInputOutputConfiguration* item) {
    return {item->GetSampleRate(), item->GetFrameCount(), item->GetChannelCount()};
}

// Input as given; output at the input's rate and block size, with no more
// channels than the SDK puts out.
SystemConfiguration CpuRule(const StreamDescription& input, const SdkInstanceDescriptor& d) {
    SystemConfiguration configuration{input, input};
    const auto maximum = static_cast<std::uint32_t>(d.maximumOutputChannels);
    // An SDK never raises the channel count here: 8 channels in with a maximum of 2 give 2 out,
    // while 2 in with a maximum of 8 stay 2.
    configuration.output.channels = std::min(input.channels, maximum);
    return configuration;
}

// Owns the processors of one chain and runs them. The expected order is construction (folder
// scan), Initialise (load processors), ConfigureSdksForOffload (choose DSP or CPU and set each
// entry's formats), InitialiseSdkChain (hand over parameters, size buffers), then blocks, and
// Uninitialise at the end. The switch schedule calls back through the private IKivSwitchChain
// base, so it sees entries by index and never touches the map.
class KivSdkProcessorListDynamic final : public IKivSdkProcessorList,
                                         private KivSdkPluginCollectionDynamic,
                                         private IKivSwitchChain {
public:
    // The chain is held by reference and must outlive this object. It is also written to:
    // Initialise removes repeated entries and ConfigureSystemConfiguration stores formats in the
    // ones that remain, so the caller sees both changes.
    KivSdkProcessorListDynamic(const KivApoClassInfo& classInfo, std::vector<SdkChainEntry>& chain,
                               const std::u16string& folder)
        : m_chain(chain), m_classInfo(classInfo) {
        ScanFolder(folder, true);
    }
    // Gives up the records before the plug-in collection base is destroyed. Calling Deinitialise
    // on the processors is left to Uninitialise.
    ~KivSdkProcessorListDynamic() override { DropRecords(); }

    const std::vector<SdkChainEntry>& GetSdkInstanceDescriptors() override { return m_chain; }
    bool Initialise() override;
    void ProcessBlock(float** channels) noexcept override;
    bool IsProcessing() noexcept override;
    void Uninitialise() override;
    void ReleaseScanState() override { KivSdkPluginCollectionDynamic::ReleaseScanState(); }
    bool UpdateSdkInstanceCompiledParameters(const SdkInstanceDescriptor& d, const std::uint8_t* data,
                                             std::size_t size) noexcept override;
    void SetSdkEnabled(const SdkInstanceDescriptor& d, bool enabled) noexcept override {
        ProcessorRecord* record = FindProcessorRecord(d, true);
        // An SDK that has no record, or a record without a processor, is ignored silently, since
        // the call has no result to report it with.
        if (record == nullptr || !record->processor) return;
        // A proxy switches at once (its module fades on the DSP), and so
        // does a processor that does not run.
        // (A proxy's record never waits: the notification thread switching
        // it leaves the fields the audio thread reads alone.)
        if (IsOffloadCandidate(d)) {
            record->processor->SetEnabled(enabled);
        } else if (!record->processor->IsInitialised()) {
            record->processor->SetEnabled(enabled);
            // A switch still waiting from the time the processor ran would otherwise hide the flag
            // just set, because PublishEnabled prefers a waiting switch.
            record->switching.pending = false;
        } else {
            // The processor's flag is left as it is here; the schedule changes it later through
            // SwitchEffect. Until then IsSdkEnabled already reports the state asked for.
            KivSwitchAsk(record->switching, enabled, record->processor->GetEnabled());
        }
        PublishEnabled(*record);
    }
    // [any thread] What the switching thread last published.
    bool IsSdkEnabled(const SdkInstanceDescriptor& d) noexcept override {
        const ProcessorRecord* record = FindProcessorRecord(d, true);
        return record != nullptr && record->shown.load(std::memory_order_acquire);
    }
    bool IsSdkInitialised(const SdkInstanceDescriptor& d) noexcept override {
        return IsRunning(FindProcessorRecord(d, true));
    }
    bool HasOffloadedSdk() noexcept override {
        // Answers for the chain as it would run now: once the fallback is set, no entry is a
        // candidate and the result is false even if proxies were loaded.
        for (const SdkChainEntry& entry : m_chain)
            if (IsOffloadCandidate(entry.run)) return true;
        return false;
    }
    bool IsOffloadCandidate(const SdkInstanceDescriptor& d) noexcept override {
        // The single test that decides between proxy and CPU processor. The fallback flag covers
        // the whole chain, so one failing proxy moves every entry to its CPU processor; DSP and
        // CPU effects are mixed only where an entry has no proxy at all.
        return MayOffload() && d.proxyUuid.has_value() && !m_fallback;
    }
    bool AreStreamFormatsSupported(const SystemConfiguration& configuration) override;
    bool ConfigureSdksForOffload(const SystemConfiguration& configuration, const std::u16string& endpointId,
                                 const std::optional<GUID>& dspModuleId, EndpointType endpointType) override;
    bool InitialiseSdkChain(std::vector<SdkInstanceSettings>& settings) override;

private:
    bool MayOffload() const noexcept {
        // Classes of any other type run each SDK on the CPU, even when its descriptor names a
        // proxy.
        return m_classInfo.apoType == kApoMfx || m_classInfo.apoType == kApoEfx || m_classInfo.apoType == kApoOmfx;
    }
    ProcessorRecord* FindProcessorRecord(const SdkInstanceDescriptor& d, bool preferProxy) noexcept {
        // An SDK with parameters version 3 and a proxy is found under {proxyUuid, 1} while it is a
        // candidate, and under {sdkUuid, 3} after a fallback or when preferProxy is false. The
        // same descriptor can therefore lead to a different record before and after m_fallback
        // changes.
        const ProcessorKey key = preferProxy && IsOffloadCandidate(d) ? ProcessorKey{*d.proxyUuid, kProxyVersion}
                                                                      : ProcessorKey{d.sdkUuid, d.uncompiledParameterVersion};
        // Uses find and not operator[], which would insert an empty record, and so allocate, for
        // an unknown key.
        const auto found = m_processors.find(key);
        return found == m_processors.end() ? nullptr : &found->second;
    }
    // FindProcessorRecord(m_chain[i].run, true), as found when the chain was
    // initialised; searched again while no chain is.
    ProcessorRecord* ChainRecord(std::size_t i) noexcept {
        // The cache is either empty or holds one pointer per chain entry, so the size test picks
        // one source for the whole chain. The result may be null in both cases.
        return i < m_chainRecords.size() ? m_chainRecords[i] : FindProcessorRecord(m_chain[i].run, true);
    }
    Ref<IFactory> GetProcessorFactoryForSdkInstance(const GUID& uuid, std::int32_t version, std::int32_t minor) {
        // The factory is reached through the processor instance found in the plug-in collection:
        // it is asked for its base interface, which leads to the factory. An unknown SDK or a
        // missing interface yields an empty reference, which callers must test.
        Ref<IProcessor> instance(FindProcessor(uuid, version, minor));
        if (!instance) return Ref<IFactory>();
        Ref<IBase> base = QueryAs<IBase>(instance.Get(), Kiv::PluginCore::IID_IBase);
        return Ref<IFactory>(base ? GetFactory(base.Get()) : nullptr);
    }
    bool IsRunning(const ProcessorRecord* record) const noexcept {
        // Accepts null, so the result of a lookup can be passed in directly.
        return record != nullptr && record->processor && record->processor->IsInitialised();
    }
    // The chain as its switch schedule sees it. [audio-thread]
    std::size_t SwitchCount() noexcept override { return m_chain.size(); }
    KivSwitchEffect* SwitchState(std::size_t i) noexcept override {
        ProcessorRecord* record = ChainRecord(i);
        // Null marks an entry that has no running processor, and so nothing to switch.
        return IsRunning(record) ? &record->switching : nullptr;
    }
    // Does not check the record, so i must be an entry for which SwitchState returned a pointer.
    // SwitchEffect has the same precondition.
    bool IsSwitchedOn(std::size_t i) noexcept override { return ChainRecord(i)->processor->GetEnabled(); }
    KivSwitchFormat SwitchFormat(std::size_t i) noexcept override {
        const SystemConfiguration& own = m_chain[i].run.systemConfiguration;
        // The last value says whether the channel count stays the same through the effect, so that
        // its input and output can be matched channel by channel.
        return {own.input.sampleRate, own.input.blockSize, own.input.channels == own.output.channels};
    }
    KivSwitchLatency SwitchEffect(std::size_t i, bool on) noexcept override;
    void RunChain(float** channels) noexcept;
    void SizeBusBuffers();
    bool LoadSdkProcessor(const GUID& uuid, std::int32_t version);
    bool ConfigureOffload(const std::u16string& endpointId, const GUID& dspModuleId, EndpointType endpointType);
    bool ConfigureSystemConfiguration(const SystemConfiguration& configuration);
    bool InitializeGivenSDK(ProcessorRecord& record, const SdkInstanceSettings& settings, const std::string& name);
    void DropRecords() noexcept {
        // A real-time log record may still point at a record's name.
        KivApoRtLogFlush();
        // The cached pointers lead into the map, so they go before the records they point at.
        m_chainRecords.clear();
        m_processors.clear();
        m_sharedImage.Reset();
    }

    std::vector<SdkChainEntry>& m_chain;
    KivApoClassInfo m_classInfo;
    // Set when a proxy cannot be loaded, when the offload setup fails or when a proxy reports no
    // formats. Nothing sets it back, so the chain stays on its CPU processors for the life of this
    // object.
    bool m_fallback = false;
    // Scratch blob through which format descriptions are written into system configurations. It is
    // made by the first factory loaded and shared by the format query and the chain's
    // initialisation, so its content does not last from one use to the next.
    Ref<IDataBlob> m_sharedImage;
    // Holds CPU and proxy records side by side. A std::map keeps its elements in place when others
    // are added or removed, which is what lets m_chainRecords store plain pointers.
    std::map<ProcessorKey, ProcessorRecord> m_processors;
    // Each chain entry's record, for the blocks (ChainRecord); emptied
    // whenever the map or the chain's keys may change.
    std::vector<ProcessorRecord*> m_chainRecords;
    KivApoRtThreadId m_rtThreadId;
    // Decides when effects switch and fade; it is handed this object on its calls during a block
    // and works through the IKivSwitchChain methods.
    KivSwitchSchedule m_schedule;
    // The bus fade's buffers (ProcessBlock), sized by InitialiseSdkChain: the
    // chain's copy of the block, the input of an effect being watched.
    std::uint32_t m_busChannels = 0;
    std::uint32_t m_busFrames = 0;
    BlockBuffers m_busCopy;
    BlockBuffers m_watched;
};

// Each check that can fail comes before the old record is erased, so a failed load leaves an
// earlier record for the same key in place.
bool KivSdkProcessorListDynamic::LoadSdkProcessor(const GUID& uuid, std::int32_t version) {
    Ref<IFactory> factory = GetProcessorFactoryForSdkInstance(uuid, version, 0);
    if (!factory) return false;
    Ref<IProcessor> processor = CreateFromFactory<IProcessor>(factory.Get(), Kiv::GenericSdk::IID_IProcessor);
    if (!processor) return false;
    Ref<IDefinition> definition(processor->GetDefinition());
    if (!definition) return false;
    Ref<IFeatureConfiguration> feature(definition->CreateFeatureConfiguration());
    if (!feature) return false;
    // Made only once; later processors reuse the blob, whichever factory it came from.
    if (!m_sharedImage) {
        m_sharedImage = CreateFromFactory<IDataBlob>(factory.Get(), Kiv::PluginCore::IID_IDataBlob);
        if (!m_sharedImage) return false;
    }
    m_sharedImage->Assign(nullptr, sizeof(SystemConfigurationImage));
    // Made in place: the record's published flag does not move.
    m_chainRecords.clear();
    // Erasing first gives the new processor a fresh record: no latency pointer, no waiting switch,
    // and `current` false, so that its first parameters are not taken for unchanged.
    m_processors.erase(ProcessorKey{uuid, version});
    ProcessorRecord& record = m_processors[ProcessorKey{uuid, version}];
    record.processor = std::move(processor);
    record.feature = std::move(feature);
    // May come out null without failing the load; InitialiseSdkChain then skips the processor and
    // parameter updates for it return false.
    record.compiled = CreateFromFactory<IDataBlob>(factory.Get(), Kiv::PluginCore::IID_IDataBlob);
    record.name = DisplayName(definition.Get());
    PublishEnabled(record);
    return true;
}

bool KivSdkProcessorListDynamic::Initialise() {
    m_chainRecords.clear();
    // One processor per (SDK, parameters version): an SDK listed twice would
    // run its processor, and its filter state, twice per block. The repeat is
    // dropped from the chain; the rest of the chain runs.
    std::set<ProcessorKey> seen;
    // The first occurrence stays and the order is kept. With entries A v1, B v1, A v1 the chain
    // becomes A, B; an A v2 would stay, because it has a record of its own.
    std::erase_if(m_chain, [&](const SdkChainEntry& entry) {
        const SdkInstanceDescriptor& d = entry.run;
        if (seen.insert(ProcessorKey{d.sdkUuid, d.uncompiledParameterVersion}).second) return false;
        KivApoLog(1, "KivSdkProcessorListDynamic::Initialise(). SDK listed twice in the chain: ", d.sdkUuid,
                  " parameters version: ", d.uncompiledParameterVersion, " sdk index: ", d.sdkIndex,
                  ". The repeat is left out");
        return true;
    });
    for (const SdkChainEntry& entry : m_chain) {
        const SdkInstanceDescriptor& d = entry.run;
        // The CPU processor is loaded even when a proxy will do the work: ConfigureOffload
        // compares the two, AreStreamFormatsSupported asks it about formats, and the fallback runs
        // it. Without it the whole list fails.
        if (!LoadSdkProcessor(d.sdkUuid, d.uncompiledParameterVersion)) return false;
        if (IsOffloadCandidate(d) && !LoadSdkProcessor(*d.proxyUuid, kProxyVersion)) {
            KivApoLog(3, "KivSdkProcessorListDynamic::Initialise(). Could not load proxy: ", *d.proxyUuid);
            // A missing proxy does not fail the list. From here IsOffloadCandidate is false, so
            // the proxies of later entries are not loaded, and those loaded earlier are no longer
            // looked up for the chain.
            m_fallback = true;
        }
    }
    return true;
}

// Hands each proxy its endpoint and DSP module and checks that the chain can run on the DSP as a
// whole. The first failure returns false at once, possibly with earlier proxies already
// configured; the caller answers by setting the fallback for every entry.
bool KivSdkProcessorListDynamic::ConfigureOffload(const std::u16string& endpointId, const GUID& dspModuleId,
                                                  EndpointType endpointType) {
    std::string endpointText;
    // A failed conversion of the id becomes an ordinary failure, so the chain falls back to the
    // CPU and no exception reaches the caller.
    try {
        endpointText = Kiv::Platform::Utf16ToUtf8(endpointId);
    } catch (...) {
        return false;
    }
    // Starts below zero so that an availability of 0 is accepted for the first proxy.
    std::int64_t highest = -1;
    for (const SdkChainEntry& entry : m_chain) {
        const SdkInstanceDescriptor& d = entry.run;
        if (!MayOffload() || !d.proxyUuid) continue;
        ProcessorRecord* proxyRecord = FindProcessorRecord(d, true);
        if (proxyRecord == nullptr || !proxyRecord->processor) return false;
        Ref<IOffloadableProcessor> offloadable =
            QueryAs<IOffloadableProcessor>(proxyRecord->processor.Get(), Kiv::GenericSdk::IID_IOffloadableProcessor);
        if (!offloadable) return false;
        Ref<IFactory> factory = GetProcessorFactoryForSdkInstance(*d.proxyUuid, kProxyVersion, 0);
        if (!factory) return false;
        Ref<IEndpointDescriptor> endpoint =
            CreateFromFactory<IEndpointDescriptor>(factory.Get(), Kiv::GenericSdk::IID_IEndpointDescriptor);
        if (!endpoint) return false;
        endpoint->SetEndpointId(endpointText.c_str());
        endpoint->SetDataFlow(1);
        endpoint->SetDeviceState(1);
        endpoint->SetEndpointType(static_cast<std::uint32_t>(endpointType));
        if (!offloadable->ConfigureOffload(endpoint.Get(), &dspModuleId)) return false;
        const auto availability = static_cast<std::int32_t>(offloadable->GetModuleAvailability());
        // Availability must rise strictly along the chain: 0, 1, 3 passes, while 0, 2, 2 fails at
        // the third proxy and 1, 0 at the second. Entries without a proxy are skipped and do not
        // count.
        if (availability <= highest) return false;
        highest = availability;
        Ref<IDefinition> proxyDefinition(proxyRecord->processor->GetDefinition());
        // False as the second argument asks for the CPU record of the same SDK, even though the
        // entry is an offload candidate.
        ProcessorRecord* cpuRecord = FindProcessorRecord(d, false);
        if (!proxyDefinition || cpuRecord == nullptr || !cpuRecord->processor) return false;
        Ref<IDefinition> cpuDefinition(cpuRecord->processor->GetDefinition());
        // Both processors must read the same version of compiled parameters, because an entry's
        // one image goes to whichever of the two is in use.
        if (!cpuDefinition ||
            proxyDefinition->GetCompiledParametersVersion() != cpuDefinition->GetCompiledParametersVersion())
            return false;
    }
    return true;
}

// Walks the chain and makes each entry's output the next one's input. With 6 channels in and a
// first SDK limited to 2, the first runs 6 to 2 and the second is given 2. Formats are written
// into the entries as it goes, so a false result can leave the first entries already changed.
bool KivSdkProcessorListDynamic::ConfigureSystemConfiguration(const SystemConfiguration& configuration) {
    StreamDescription current = configuration.input;
    for (SdkChainEntry& entry : m_chain) {
        ProcessorRecord* record = FindProcessorRecord(entry.run, true);
        if (record == nullptr || !record->processor) return false;
        SystemConfiguration own = CpuRule(current, entry.run);
        if (IsOffloadCandidate(entry.run)) {
            Ref<IOffloadableProcessor> offloadable =
                QueryAs<IOffloadableProcessor>(record->processor.Get(), Kiv::GenericSdk::IID_IOffloadableProcessor);
            Ref<ISystemConfiguration> dsp(offloadable ? offloadable->GetSystemConfiguration() : nullptr);
            Ref<IInputOutputConfigurationEnumerable> inputs(dsp ? dsp->GetInputConfigurations() : nullptr);
            Ref<IInputOutputConfigurationEnumerable> outputs(dsp ? dsp->GetOutputConfigurations() : nullptr);
            Ref<IInputOutputConfiguration> input = FirstOf(inputs.Get());
            Ref<IInputOutputConfiguration> output = FirstOf(outputs.Get());
            if (!input || !output) {
                KivApoLog(3, "KivSdkProcessorListDynamic::ConfigureSystemConfiguration(). Could not configure System "
                             "configuration for offload");
                m_fallback = true;
                // Starts over from the chain's own input, because entries already passed may hold
                // DSP formats. This happens at most once per call: with the fallback set no entry
                // is a candidate, so this branch cannot be reached again.
                return ConfigureSystemConfiguration(configuration);
            }
            // For a proxy the first input and output formats it reports replace the CPU rule,
            // including sample rate and block size.
            own = {DescriptionOf(input.Get()), DescriptionOf(output.Get())};
        }
        // The compile and run descriptors get the same format, so that parameters are compiled for
        // the format the processor runs on.
        entry.compile.systemConfiguration = own;
        entry.run.systemConfiguration = own;
        current = own.output;
    }
    return true;
}

bool KivSdkProcessorListDynamic::ConfigureSdksForOffload(const SystemConfiguration& configuration,
                                                         const std::u16string& endpointId,
                                                         const std::optional<GUID>& dspModuleId,
                                                         EndpointType endpointType) {
    m_chainRecords.clear();  // the fallback may change which record an entry runs
    // Without a module id no entry takes part: nothing can fail.
    if (dspModuleId && !ConfigureOffload(endpointId, *dspModuleId, endpointType)) {
        KivApoLog(3, "KivSdkProcessorListDynamic::ConfigureSdksForOffload(). Could not configure Offload: ");
        m_fallback = true;
    }
    // Must come after the offload setup: whether an entry's formats come from its proxy or from
    // the CPU rule depends on m_fallback.
    if (!ConfigureSystemConfiguration(configuration)) return false;
    KivApoLog(4, "KivSdkProcessorListDynamic::ConfigureProcessingChain(): Configured, fallback = ", m_fallback);
    return true;
}

// Tries a format without changing the chain: the formats are worked out locally by the CPU rule,
// and only CPU processors are asked, even for entries that would run on the DSP.
bool KivSdkProcessorListDynamic::AreStreamFormatsSupported(const SystemConfiguration& configuration) {
    // With no processor loaded nothing can object to the format.
    if (m_processors.empty()) return true;
    if (!m_sharedImage) return false;
    StreamDescription current = configuration.input;
    // Stays false if no entry has a processor to ask. Otherwise every processor found has to
    // accept its own step, as the first refusal ends the loop.
    bool supported = false;
    for (const SdkChainEntry& entry : m_chain) {
        const SystemConfiguration own = CpuRule(current, entry.run);
        if (ProcessorRecord* record = FindProcessorRecord(entry.run, false); record != nullptr && record->processor) {
            Ref<IDefinition> definition(record->processor->GetDefinition());
            Ref<ISystemConfiguration> system(definition ? definition->CreateSystemConfiguration() : nullptr);
            if (!system) return false;
            ApplySystemConfigurationImage(system.Get(), own, m_sharedImage.Get());
            supported = definition->IsSupportedSystemConfiguration(system.Get());
            if (!supported) return false;
        }
        // Also done for an entry without a record, so the entries after it are tested with the
        // channel count it would leave.
        current = own.output;
    }
    return supported;
}

// Starts one processor with the formats, features and parameters in its record. The path is chosen
// by interface: one with IProcessor2 takes serialised images and returns 0 for success, any other
// takes the configuration objects and returns a bool.
bool KivSdkProcessorListDynamic::InitializeGivenSDK(ProcessorRecord& record, const SdkInstanceSettings& settings,
                                                    const std::string& name) {
    KivApoLog(5, "KivSdkProcessorListDynamic::InitializeGivenSDK() called for ", name.c_str());
    if (!record.processor) {
        KivApoLog(1, "KivSdkProcessorListDynamic::InitializeGivenSDK() return false as pProcessor is NULL !!! for ",
                  name.c_str());
        return false;
    }
    if (!record.compiled) {
        KivApoLog(1, "KivSdkProcessorListDynamic::InitializeGivenSDK() return false as "
                     "processorAndConfigurations.m_pDataBlob is NULL !!! for ", name.c_str());
        return false;
    }
    if (Ref<IProcessor2> processor2 = QueryAs<IProcessor2>(record.processor.Get(), Kiv::GenericSdk::IID_IProcessor2)) {
        // Kept for SwitchEffect, which needs the latency on both sides of a switch.
        record.latencies = processor2.Get();
        Ref<IDataBlob> systemImage(record.system ? record.system->ToDataBlob() : nullptr);
        if (!systemImage) {
            KivApoLog(1, "KivSdkProcessorListDynamic::InitializeGivenSDK() return false as pSystemConfig is NULL !!! for ",
                      name.c_str());
            return false;
        }
        Ref<IDataBlob> featureImage(record.feature ? record.feature->ToDataBlob() : nullptr);
        if (!featureImage) {
            KivApoLog(1, "KivSdkProcessorListDynamic::InitializeGivenSDK() return false as pFeatureConfig is NULL !!! for ",
                      name.c_str());
            return false;
        }
        const std::int32_t result = processor2->InstanceInitialise2(systemImage.Get(), featureImage.Get(),
                                                                    record.compiled.Get(), settings.enabled);
        if (result != 0) {
            KivApoLog(1, "KivSdkProcessorListDynamic::InitializeGivenSDK() ", name.c_str(), " could not be initialized (1) !!!");
            return false;
        }
        KivApoLog(4, "KivSdkProcessorListDynamic::InitializeGivenSDK() ", name.c_str(), " :: got initialized successfully ");
        return true;
    }
    const bool initialised = record.processor->InstanceInitialise(record.system.Get(), record.feature.Get(),
                                                                  record.compiled.Get(), settings.enabled);
    if (initialised) {
        KivApoLog(5, "KivSdkProcessorListDynamic::InitializeGivenSDK() ", name.c_str(), " :: proxy initialised");
    } else {
        KivApoLog(1, "KivSdkProcessorListDynamic::InitializeGivenSDK() ", name.c_str(), " :: proxy could not be initialised");
    }
    // Set separately on this path, and also when the initialisation failed, so the flag matches
    // the settings either way.
    record.processor->SetEnabled(settings.enabled);
    return initialised;
}

// Takes over the settings: the vector is empty on return, on success and on failure. The result is
// false only for a descriptor without a record; a processor that is absent or fails to initialise
// is logged or skipped and the rest go on, as RunChain passes over entries that are not running.
bool KivSdkProcessorListDynamic::InitialiseSdkChain(std::vector<SdkInstanceSettings>& settings) {
    KivApoLog(5, "KivSdkProcessorListDynamic::Initialise. number of compiled parameter sets: ", settings.size());
    m_chainRecords.clear();
    // A processor given no settings (an effect bypassed for this stream)
    // must not run on the format of an earlier stream.
    for (auto& [key, record] : m_processors) {
        if (!record.processor || !record.processor->IsInitialised()) continue;
        // Records are matched by address after a lookup that prefers the proxy. If settings name
        // only A in a chain of A and B, a running B is stopped. A CPU processor whose proxy now
        // does the work is stopped too, and so is a proxy after a fallback.
        const bool given = std::any_of(settings.begin(), settings.end(), [&](const SdkInstanceSettings& element) {
            return FindProcessorRecord(element.descriptor, true) == &record;
        });
        if (!given) {
            record.processor->Deinitialise();
            PublishEnabled(record);
        }
    }
    for (const SdkInstanceSettings& element : settings) {
        ProcessorRecord* record = FindProcessorRecord(element.descriptor, true);
        if (record == nullptr) {
            KivApoLog(1, "KivSdkProcessorListDynamic::InitialiseSdkChain. Error!: invalid processor data!");
            settings.clear();
            return false;
        }
        if (!record->processor) {
            KivApoLog(1, "KivSdkProcessorListDynamic::InitialiseSdkChain. pProcessor is nullptr! Please check that all "
                         "required SDKs are installed!!!");
            continue;
        }
        Ref<IDefinition> definition(record->processor->GetDefinition());
        if (!definition) continue;
        const std::string name = DisplayName(definition.Get());
        {
            Ref<Kiv::GenericSdk::ISdkUuid> uuid(definition->GetUuid());
            if (uuid && uuid->GetUuid() != nullptr)
                KivApoLog(5, "KivSdkProcessorListDynamic::InitialiseSdkChain() loaded sdk with uuid: ", *uuid->GetUuid());
        }
        Ref<ISystemConfiguration> system(definition->CreateSystemConfiguration());
        if (system && m_sharedImage)
            ApplySystemConfigurationImage(system.Get(), element.descriptor.systemConfiguration, m_sharedImage.Get());
        record->system = std::move(system);
        if (!record->compiled) {
            KivApoLog(5, "KivSdkProcessorListDynamic::InitialiseSdkChain. Got a nullptr data blob.");
            continue;
        }
        // Room for the whole buffer, so that a later image up to its size is
        // copied in without allocating. A CPU processor is handed the image
        // alone, a proxy the whole buffer, which it forwards to the DSP.
        const std::vector<std::uint8_t>& bytes = element.entry.bytes;
        record->compiled->Assign(bytes.data(), bytes.size());
        if (!IsOffloadCandidate(element.descriptor))
            record->compiled->Assign(bytes.data(), CompiledImageSize(bytes.data(), bytes.size()));
        const bool initialised = InitializeGivenSDK(*record, element, name);
        // On success `compiled` holds just what the processor was started with, so an update that
        // brings the same bytes can be skipped.
        record->current = initialised;
        // Comes before PublishEnabled, which reads this switch state to decide what to report.
        KivSwitchSchedule::ResetEffect(record->switching);
        PublishEnabled(*record);
        KivApoLog(initialised ? 5 : 1,
                  initialised ? "KivSdkProcessorListDynamic::InitialiseSdkChain() InstanceInitialise succeeded for "
                              : "KivSdkProcessorListDynamic::InitialiseSdkChain() InstanceInitialise failed for ",
                  name.c_str(), " enable set to ", element.enabled);
    }
    settings.clear();
    // Filled last, once no further step changes the map or the chain. It gets one element per
    // chain entry, null included, so that an index into m_chain is valid here too.
    m_chainRecords.reserve(m_chain.size());
    for (const SdkChainEntry& entry : m_chain) m_chainRecords.push_back(FindProcessorRecord(entry.run, true));
    SizeBusBuffers();
    return true;
}

void KivSdkProcessorListDynamic::SizeBusBuffers() {
    // The bus fades as a whole with CPU effects only, channel counts unchanged.
    bool busCapable = !m_chain.empty();
    m_busChannels = 0;
    // The first entry's input stands for the whole bus; an empty chain gets a default description
    // and is not bus capable.
    const StreamDescription first = m_chain.empty() ? StreamDescription{} : m_chain.front().run.systemConfiguration.input;
    for (const SdkChainEntry& entry : m_chain) {
        const SystemConfiguration& own = entry.run.systemConfiguration;
        // A single entry that breaks a condition rules out the bus fade. Two stereo CPU effects
        // with 480 frames at one rate qualify; replace the second by one that goes from 2 channels
        // to 1 and they do not.
        busCapable = busCapable && !IsOffloadCandidate(entry.run) && own.input.channels == own.output.channels &&
                     own.input.blockSize == first.blockSize && own.output.blockSize == first.blockSize &&
                     own.input.sampleRate == first.sampleRate;
        // Takes the widest point of the chain, so that the input of any entry fits by channel
        // count: 6 to 2 followed by 2 to 2 gives 6.
        m_busChannels = std::max(m_busChannels, std::max(own.input.channels, own.output.channels));
    }
    m_busFrames = first.blockSize;
    m_schedule.Reset(busCapable, m_busFrames, first.sampleRate);
    // Both buffers are sized even when the bus cannot fade, since single effects may still be
    // watched through m_watched. This is the allocation that keeps the blocks free of any.
    m_busCopy.Size(m_busChannels, m_busFrames);
    m_watched.Size(m_busChannels, m_busFrames);
}

// One block: the switch schedule says which effect switches when and whether
// the bus runs the chain apart, on a copy of the block, for its fade; the
// block is then the input, the chain's output or a cross-fade between them.
KIV_RT_CODE void KivSdkProcessorListDynamic::ProcessBlock(float** channels) noexcept {
    // False means the chain works directly on the caller's buffers and no copy is needed.
    if (!m_schedule.StartBlock(*this)) {
        RunChain(channels);
        return;
    }
    float** copy = m_busCopy.Channels();
    for (std::uint32_t c = 0; c < m_busChannels; ++c) CopyFloats(channels[c], copy[c], m_busFrames);
    // The chain runs on the copy before the fade is asked for, so the effects process this block
    // even when none of their output is heard.
    RunChain(copy);
    const KivBusFade fade = m_schedule.BusFadeOfBlock(*this);
    // Without a fade the result in the copy is dropped and the caller's block goes on as the
    // untouched input.
    if (!fade.fades) return;
    float mix = fade.mix;
    for (std::uint32_t c = 0; c < m_busChannels; ++c) {
        // CrossFade moves the mix on as it works, so each channel has to start from the block's
        // first value; otherwise the second channel would begin where the first one ended. The
        // value left by the last channel is passed to BusFaded as the state at the end of the
        // block.
        mix = fade.mix;
        // The chain's output is blended with the input straight into the caller's buffer, which
        // serves as both source and destination.
        CrossFade(copy[c], channels[c], channels[c], &mix, fade.target, fade.coefficient,
                  static_cast<std::int32_t>(m_busFrames));
    }
    m_schedule.BusFaded(*this, mix);
}

KIV_RT_CODE bool KivSdkProcessorListDynamic::IsProcessing() noexcept { return m_schedule.IsBusy(*this); }

KIV_RT_CODE KivSwitchLatency KivSdkProcessorListDynamic::SwitchEffect(std::size_t i, bool on) noexcept {
    ProcessorRecord& record = *ChainRecord(i);
    IProcessor2* latencies = record.latencies;
    KivSwitchLatency latency;
    // Latency is read on both sides of SetEnabled because the switch itself may change it;
    // swapping these lines would make both readings the same state.
    latency.before = latencies != nullptr ? latencies->GetLatency() : 0;
    record.processor->SetEnabled(on);
    latency.after = latencies != nullptr ? latencies->GetLatency() : 0;
    PublishEnabled(record);
    return latency;
}

// Runs every running effect on the block in place; one switched off is
// watched (its input kept) while it fades, so the schedule learns when it
// passes its input unchanged.
KIV_RT_CODE void KivSdkProcessorListDynamic::RunChain(float** channels) noexcept {
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
        ProcessorRecord* record = ChainRecord(i);
        // An entry that is not running leaves the block alone, so the next effect receives the
        // previous one's output.
        if (!IsRunning(record)) continue;
        const StreamDescription& input = m_chain[i].run.systemConfiguration.input;
        // BeforeEffect stands first so that it is called for every running effect; the size tests
        // after it only decide on the copy. They keep the copy within m_watched, which holds
        // m_busChannels channels of m_busFrames frames: an effect with another block size runs
        // unwatched.
        const bool watched = m_schedule.BeforeEffect(*this, i) && input.channels <= m_busChannels &&
                             input.blockSize == m_busFrames;
        if (watched) {
            // The input has to be saved now, because Process overwrites it in the same buffers.
            for (std::uint32_t c = 0; c < input.channels; ++c)
                CopyFloats(channels[c], m_watched.Channels()[c], input.blockSize);
        }
        record->processor->Process(channels);
        KivSwitchWatch watch = KivSwitchWatch::Unwatched;
        if (watched) {
            // A silent block counts as Changed even if it came through untouched, since
            // PassesUnchanged needs a sample that is not 0.
            watch = PassesUnchanged(m_watched.Channels(), channels, input.channels, input.blockSize)
                        ? KivSwitchWatch::Unchanged
                        : KivSwitchWatch::Changed;
        }
        m_schedule.AfterEffect(*this, i, watch);
    }
}

// Gives a processor new parameters while it may be running. The new bytes are stored in the
// record's blob first and the processor then reads them from there; false means a missing record,
// unusable input or a refusal by the processor.
KIV_RT_CODE bool KivSdkProcessorListDynamic::UpdateSdkInstanceCompiledParameters(const SdkInstanceDescriptor& d,
                                                                                  const std::uint8_t* data,
                                                                                  std::size_t size) noexcept {
    using Part = KivApoRtLogPart;
    ProcessorRecord* record = FindProcessorRecord(d, true);
    if (record == nullptr || !record->processor || !record->compiled) {
        KivApoRtLog(1, kRtClass, m_rtThreadId,
                    {Part::Text("::UpdateSdkInstanceCompiledParameters(): pProcessorData has a nullptr !!!")});
        return false;
    }
    // The log may still hold this pointer after the call, so it has to be the record's own string
    // and not a local copy. DropRecords flushes the log before that string goes away.
    const char* name = record->name.c_str();
    if (size == 0 || data == nullptr) {
        KivApoRtLog(1, kRtClass, m_rtThreadId,
                    {Part::Text("::UpdateSdkInstanceCompiledParameters() "), Part::Text(name),
                     Part::Text(" :: Passed compiled parameters with size 0. Invalid !!!")});
        return false;
    }
    // A CPU processor that already runs on these very bytes is left alone:
    // a content-mode change hands every effect its image again, and reading
    // a large one (its checks run over every byte) would cost the period
    // more than the effect's processing. A proxy always forwards them.
    if (record->current && !IsOffloadCandidate(d) && size == record->compiled->GetSize() &&
        std::memcmp(record->compiled->GetData(), data, size) == 0) {
        KivApoRtLog(5, kRtClass, m_rtThreadId,
                    {Part::Text("::UpdateSdkInstanceCompiledParameters() "), Part::Text(name),
                     Part::Text(" :: unchanged compiled parameters, kept ... size of parameters: "),
                     Part::Integer(static_cast<std::int64_t>(size))});
        return true;
    }
    if (size != record->compiled->GetSize()) {
        KivApoRtLog(4, kRtClass, m_rtThreadId,
                    {Part::Text("::UpdateSdkInstanceCompiledParameters(): Resizing Compiled Parameters Data Blob "
                                "Container for"),
                     Part::Text(name)});
    }
    // Replaces the stored bytes before the processor has accepted them, so only `current`, set
    // from the result below, tells whether it runs on them.
    record->compiled->Assign(data, size);
    const bool updated = record->processor->InstanceUpdateCompiledParameters(record->compiled.Get());
    record->current = updated;
    KivApoRtLog(updated ? 5 : 1, kRtClass, m_rtThreadId,
                {Part::Text("::UpdateSdkInstanceCompiledParameters() call to InstanceUpdateCompiledParameters for "),
                 Part::Text(name),
                 Part::Text(updated ? " was successful ... size of parameters sent: " : " failed !!! size of parameters sent: "),
                 Part::Integer(static_cast<std::int64_t>(record->compiled->GetSize()))});
    return updated;
}

void KivSdkProcessorListDynamic::Uninitialise() {
    // Every processor is stopped before any record is released. Afterwards the map is empty, so
    // Initialise has to load the processors again before the chain can run.
    for (auto& [key, record] : m_processors)
        if (record.processor) record.processor->Deinitialise();
    DropRecords();
}

}  // namespace

// Constructing the list scans the plug-in folder and may throw; this function is noexcept, so a
// standard exception is logged and becomes a null result that the caller must test.
std::unique_ptr<IKivSdkProcessorList> CreateSdkProcessorList(const KivApoClassInfo& classInfo,
                                                             std::vector<SdkChainEntry>& chain,
                                                             const std::u16string& pluginFolder) noexcept {
    try {
        return std::make_unique<KivSdkProcessorListDynamic>(classInfo, chain, pluginFolder);
    } catch (const std::exception& error) {
        KivApoLog(1, "KivSdkProcessorListDynamic::KivSdkProcessorListDynamic(): ", error.what());
        // No list is left to mark the registry its scan may have made.
        KivSdkPluginCollectionDynamic::ReleaseScanState();
        return nullptr;
    }
}
