/*
 * Runs a chain of audio effects on one endpoint, from initialisation and format negotiation to
 * processing each period. Initialisation opens the endpoint's stores and builds the processor
 * list; locking a connection then compiles parameters, loads them and sizes two FIFOs that turn
 * host periods into fixed blocks. On the audio thread, each call refreshes parameters, queues the
 * input, processes whole blocks and reads one period back, or passes the input through when
 * bypassed. Store notifications compile new settings and publish the content mode; offloaded
 * effects are refreshed there and CPU effects on the audio thread. The process-wide settings mutex
 * and the chain-running flag keep notification refreshes apart from starting and stopping.
 */
#include "KivApoBase.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <set>

#include "KivDeviceWrappers.h"
#include "KivEndpointClassification.h"
#include "KivFloatModeGuard.h"
#include "KivRtSections.h"
#include "KivSampleRoutines.h"
#include "kiv/dsp/FloatArrays.h"

namespace {

// Returns zeroed samples aligned to 32 bytes, or null when memory is short. The alignment is part
// of the allocation, so the result must go back through FreeSamples, which names the same
// alignment; a plain delete[] would not match.
float* AllocateSamples(std::uint32_t count) noexcept {
    auto* samples = new (std::align_val_t{32}, std::nothrow) float[count];
    if (samples != nullptr) ZeroSamples(samples, count);
    return samples;
}

void FreeSamples(float* samples) noexcept { ::operator delete[](samples, std::align_val_t{32}); }

// An array of `count` buffers of `samples` each, or null with nothing left allocated.
float** AllocateChannels(std::uint32_t count, std::uint32_t samples) noexcept {
    // The trailing parentheses start every channel pointer at null. If channel 2 cannot be
    // allocated, the loop below frees channels 0 and 1 and then the array, so a caller sees either
    // a complete set or null.
    auto** channels = new (std::nothrow) float*[count]();
    if (channels == nullptr) return nullptr;
    for (std::uint32_t c = 0; c < count; ++c) {
        channels[c] = AllocateSamples(samples);
        if (channels[c] == nullptr) {
            for (std::uint32_t k = 0; k < c; ++k) FreeSamples(channels[k]);
            delete[] channels;
            return nullptr;
        }
    }
    return channels;
}

// `count` must be the channel count the array was allocated with, because the array does not carry
// its own length. The pointer is taken by reference and set to null, which makes a second release
// a no-op.
void FreeChannels(float**& channels, std::uint32_t count) noexcept {
    if (channels == nullptr) return;
    for (std::uint32_t c = 0; c < count; ++c) FreeSamples(channels[c]);
    delete[] channels;
    channels = nullptr;
}

// The rates are compared exactly, which works because each of these whole numbers has an exact
// float representation. A rate of 44100.5 would be refused rather than rounded.
bool IsSupportedRate(float rate) {
    return rate == 44100.0f || rate == 48000.0f || rate == 88200.0f || rate == 96000.0f;
}

// The rule every output format must pass: float, 32 valid bits, 1 or 2 channels.
bool IsOutputRuleMet(const UNCOMPRESSEDAUDIOFORMAT& format) {
    return format.guidFormatType == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && format.dwValidBitsPerSample == 32 &&
           (format.dwSamplesPerFrame == 1 || format.dwSamplesPerFrame == 2) && IsSupportedRate(format.fFramesPerSecond);
}

// Serialises the compile passes of every processing object of the process.
std::mutex& SettingsUpdateMutex() {
    // The mutex is created on first use, which the language makes thread-safe. It is not
    // recursive: StopEffectChain, CheckForUpdatedSettings and RefreshOffloadedEffects each lock it
    // themselves, so none of them may be called with it held.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

KivApoBase::KivApoBase(const KivApoClassInfo& classInfo) noexcept : m_classInfo(classInfo) {}

KivApoBase::~KivApoBase() {
    // The chain stops first: this clears the running flag and waits on the settings mutex for a
    // notification refresh in progress, which still uses the processor list. Only then may the
    // list be uninitialised.
    StopEffectChain();
    ReleaseStreamBuffers();
    ReleaseProcessorList();
}

void KivApoBase::ReleaseProcessorList() noexcept {
    if (!m_pProcessorList) return;
    m_pProcessorList->Uninitialise();
    m_pProcessorList->ReleaseScanState();
}

// The mode is stored only once it has passed the check, so a refused index leaves the previous
// mode in place.
bool KivApoBase::ValidateProcessingMode(std::uint32_t modeIndex) noexcept {
    if (IsProcessingModeUnsupported(modeIndex)) {
        KivApoLog(1, GetClassName(),
                  ":Initialize(): Mode: failed to correctly initialize KIV APO. Windows passed an invalid Processing Mode");
        return false;
    }
    m_audioProcessingMode = modeIndex;
    return true;
}

// Accepts three versions of the initialisation data. Versions 0 and 1 check what was passed and
// take a processing mode but build no processor list, so a later lock starts no effect chain and
// audio passes through. Version 2 goes on to InitializeSystemEffects and sets up the endpoint. A
// failure in any version switches bypass on and returns false.
bool KivApoBase::Initialize(std::uint32_t size, const void* data) noexcept {
    const char16_t* name = GetClassName();
    auto fail = [this] {
        SetBypassProcessing(true);
        return false;
    };
    if (data == nullptr) {
        KivApoLog(1, name, ":Initialize(): Mode: failed to correctly initialize KIV APO. pData is a nullptr");
        return fail();
    }
    auto init = CreateKivApoInitSystemEffects();
    if (!init) {
        KivApoLog(1, name, ":Initialize(): Could not create KivApoInitSystemEffects Interface");
        return fail();
    }
    if (!init->Initialize(size, data)) {
        KivApoLog(1, name,
                  ":Initialize(): Mode: failed to correctly initialize KIV APO. Size of data being passed is invalid");
        return fail();
    }
    m_bypassLogCounter = 0;
    switch (init->GetVersion()) {
        case 0: {
            auto store = init->GetSystemEffectsPropertyStore();
            if (!store || store->IsEmpty()) return fail();
            if (IsProcessingModeUnsupported(0)) {
                KivApoLog(1, name,
                          ":Initialize(): Mode: failed to correctly initialize KIV APO. Windows passed an invalid "
                          "Processing Mode");
                return fail();
            }
            m_audioProcessingMode = kModeDefault;
            return true;
        }
        case 1: {
            KivApoLog(5, name, ":Initialize(): Mode: ", ProcessingModeName(static_cast<std::int32_t>(init->GetProcessingModeIndex())),
                      " Discovery mode: ", init->IsDiscoveryOnly() ? "True" : "False");
            auto store = init->GetSystemEffectsPropertyStore();
            auto collection = init->GetDeviceCollection();
            if (!store || store->IsEmpty() || !collection || collection->IsEmpty()) {
                KivApoLog(1, name,
                          ":Initialize(): Mode: failed to correctly initialize KIV APO. Windows passed an invalid "
                          "collection (pApoSystemEffectsInit2->pDeviceCollection)");
                return fail();
            }
            return ValidateProcessingMode(init->GetProcessingModeIndex()) || fail();
        }
        // The right-hand side runs only when the left is false, so `fail()` sets the bypass in one
        // place for whichever step of the endpoint setup gave up.
        case 2: return InitializeSystemEffects(*init) || fail();
        default: return fail();
    }
}

// Each step depends on the one before: the device gives the endpoint store, the store gives the
// endpoint GUID, GUID and type choose the product, and the product's UUID selects the common store
// and the parameter storage. The function returns at the first failure and leaves what it has
// already opened in the members; the caller sets the bypass.
bool KivApoBase::InitializeSystemEffects(IKivApoInitSystemEffects& init) noexcept {
    const char16_t* name = GetClassName();
    constexpr const char* kCheck = " Please check installation and verify no other KIV APOs are installed";
    KivApoLog(5, name, ":Initialize(): Mode: ", ProcessingModeName(static_cast<std::int32_t>(init.GetProcessingModeIndex())),
              " Discovery mode: ", init.IsDiscoveryOnly() ? "True" : "False");
    auto collection = init.GetDeviceCollection();
    if (!collection || collection->IsEmpty()) {
        KivApoLog(1, name, ":Initialize(): Mode: failed to correctly initialize KIV APO. Windows passed an invalid collection");
        return false;
    }
    m_pDevice = collection->GetLastDevice();
    if (!m_pDevice) return false;
    m_pEndpointProperties = m_pDevice->OpenPropertyStore(0);
    if (!m_pEndpointProperties) {
        KivApoLog(1, name, ":Initialize(): Mode: failed to correctly initialize KIV APO.", kCheck);
        return false;
    }
    auto guidValue = m_pEndpointProperties->GetValue(MakeEndpointPropertyKey(0));
    if (!guidValue) {
        KivApoLog(1, name,
                  ":Initialize(): Mode: failed to correctly initialize KIV APO, due to failure to retrieve data from "
                  "property store,",
                  kCheck, ". No KIV audio effects will be applied");
        return false;
    }
    if (!guidValue->GetGuid(m_endpointGuid)) {
        KivApoLog(1, name, ":Initialize(): Mode: failed to correctly initialize KIV APO. Could not get",
                  " the device ID from the registry.", kCheck);
        return false;
    }
    m_endpointType = ClassifyEndpoint(m_endpointGuid, m_pEndpointProperties.get());
    // The type is checked before the product is created, since the product definition is built
    // from it. An unsupported endpoint is logged at level 3 rather than 1, as it is an expected
    // case and not a broken installation.
    if (m_endpointType == kEndpointUnsupported) {
        KivApoLog(3, name, ":Initialize(): Mode: failed to correctly initialize KIV APO. Unsupported",
                  " endpoint type. Processing will be bypassed for this endpoint");
        return false;
    }
    m_pProduct = CreateKivProductDefinition(m_classInfo, m_endpointGuid, m_endpointType);
    if (!m_pProduct || !m_pProduct->LoadProductImplementation()) {
        KivApoLog(1, name, ":Initialize(): Mode: failed to correctly initialize KIV APO. Could not create",
                  " and initialise the product.", kCheck);
        return false;
    }
    m_deviceId = m_pDevice->GetId();
    auto productVariant = CreateKivPropertyVariant();
    if (!productVariant || !productVariant->SetClsid(m_pProduct->GetProductUuid())) {
        KivApoLog(1, name,
                  ":Initialize(): Mode: failed to correctly initialize KIV APO due to error initalising propvariant.",
                  kCheck);
        return false;
    }
    auto common = CreateKivAudioSystemEffectsPropertyStore();
    if (!common || !m_pDevice->Activate(common.get(), productVariant.get(), 4)) {
        KivApoLog(1, name, ":Initialize(): Mode: failed to activate common property store.", kCheck);
        return false;
    }
    m_pCommonPropStore = common->OpenUserPropertyStore(0);
    if (!m_pCommonPropStore) {
        KivApoLog(1, name, ":Initialize(): Mode: failed to open common property store.", kCheck);
        return false;
    }
    m_pStorage = GetParameterStorage(m_pProduct->GetProductUuid());
    if (m_pStorage == nullptr ||
        !m_pStorage->OpenEffectsPropertyStoreForEndpoint(m_pDevice.get(), m_endpointGuid, m_classInfo.clsid)) {
        KivApoLog(3, name,
                  ":Initialize(): Mode: failed to correctly initialize KIV APO, due to failure opening the parameter "
                  "store for endpoint: ",
                  m_endpointGuid, " On bus: ", m_classInfo.clsid);
        return false;
    }
    // A repeated initialisation has to shut down the old processors before their list and the
    // chain it was created from are replaced. The chain is cleared explicitly before the product
    // fills it with descriptors again.
    ReleaseProcessorList();
    m_pProcessorList.reset();
    m_chain.clear();
    m_pProduct->GetSdkInstanceDescriptors(m_chain);
    m_pProcessorList = CreateSdkProcessorList(m_classInfo, m_chain, m_pProduct->GetPluginFolder());
    if (!m_pProcessorList || !m_pProcessorList->Initialise()) {
        KivApoLog(1, name, ":Initialize(): Mode: Failed to correctly initialise the KIV APO due to error.", kCheck);
        return false;
    }
    return ValidateProcessingMode(init.GetProcessingModeIndex());
}

// Negotiates one side of the connection against the other, which is already fixed. Ok returns the
// requested format as the suggestion and OkDifferent offers the fixed format instead. With a fixed
// 48000 Hz input that is acceptable and a requested 44100 Hz output, the rates differ, so the
// answer is OkDifferent with the 48000 Hz format. A fixed format that is itself unacceptable ends
// in FormatNotSupported, as there is nothing to offer.
ApoResultCode KivApoBase::IsFormatSupported(IKivAudioMediaType* fixed, IKivAudioMediaType* requested,
                                            std::unique_ptr<IKivAudioMediaType>& suggestion, bool isOutput) noexcept {
    const char16_t* name = GetClassName();
    if (fixed == nullptr) {
        KivApoLog(2, name, " IsFormatSupported() :: return pFixedFormat is NULL");
        return ApoResultCode::FormatNotSupported;
    }
    if (requested == nullptr) {
        KivApoLog(2, name, " IsFormatSupported() :: return pRequestedFormat is NULL");
        return ApoResultCode::NullPointer;
    }
    bool compressed = false;
    UNCOMPRESSEDAUDIOFORMAT fixedFormat{};
    ApoResultCode code = fixed->IsCompressedFormat(&compressed);
    if (code == ApoResultCode::Ok && !compressed) code = fixed->GetUncompressedAudioFormat(&fixedFormat);
    if (code != ApoResultCode::Ok || compressed) {
        KivApoLog(2, name, " IsFormatSupported() :: failed to get uncompressed fixed format");
        // A compressed format is reported as unsupported whatever the code says; otherwise the
        // code of the call that failed is handed on.
        return compressed ? ApoResultCode::FormatNotSupported : code;
    }
    UNCOMPRESSEDAUDIOFORMAT requestedFormat{};
    code = requested->IsCompressedFormat(&compressed);
    if (code == ApoResultCode::Ok && compressed) {
        KivApoLog(4, name, " IsFormatSupported() :: Rejecting this format as it's not valid for this APO");
        return ApoResultCode::FormatNotSupported;
    }
    if (code == ApoResultCode::Ok) code = requested->GetUncompressedAudioFormat(&requestedFormat);
    if (code == ApoResultCode::FormatNotSupported) {
        KivApoLog(4, name, " IsFormatSupported() :: Rejecting this format as it's not valid for this APO");
        return code;
    }
    if (code != ApoResultCode::Ok) {
        KivApoLog(2, name, " IsFormatSupported() :: failed to get uncompressed requested format.");
        return code;
    }
    // `isOutput` says which side is being requested: when true, the fixed format is the input.
    // Naming both by direction lets the checks below apply the class rule to the input and the
    // output rule to the output in either case.
    const UNCOMPRESSEDAUDIOFORMAT& inputSide = isOutput ? fixedFormat : requestedFormat;
    const UNCOMPRESSEDAUDIOFORMAT& outputSide = isOutput ? requestedFormat : fixedFormat;
    const bool fixedAcceptable = isOutput ? IsFormatSupportedByClass(fixedFormat) : IsOutputRuleMet(fixedFormat);
    if (!fixedAcceptable) {
        KivApoLog(3, name, isOutput ? " IsFormatSupported() :: fixed input format is not acceptable"
                                    : " IsFormatSupported() :: fixed output format is not acceptable");
        return ApoResultCode::FormatNotSupported;
    }
    const bool requestedAcceptable = isOutput ? IsOutputRuleMet(requestedFormat) : IsFormatSupportedByClass(requestedFormat);
    const bool ratesMatch = inputSide.fFramesPerSecond == outputSide.fFramesPerSecond;
    const bool channelsMatch = ChannelCountsMatch(inputSide, outputSide);
    const auto describe = [](const UNCOMPRESSEDAUDIOFORMAT& f) {
        return StreamDescription{static_cast<std::uint32_t>(f.fFramesPerSecond), kBlockFrames, f.dwSamplesPerFrame};
    };
    // Without a processor list there is no effect that could object, so the chain counts as
    // compatible. Otherwise both directions are described at the block size the processors run at,
    // not at the host's period.
    const bool chainCompatible =
        !m_pProcessorList || m_pProcessorList->AreStreamFormatsSupported({describe(inputSide), describe(outputSide)});
    if (requestedAcceptable && ratesMatch && channelsMatch && chainCompatible) {
        suggestion = CreateKivAudioMediaType(requestedFormat);
        return suggestion ? ApoResultCode::Ok : ApoResultCode::OutOfMemory;
    }
    KivApoLog(5, name, ":IsFormatSupported() requestedFormatAcceptable ", requestedAcceptable, " sampleRatesMatch ",
              ratesMatch, " channelCountsMatch", channelsMatch, " formatsCompatibleWithSdks ", chainCompatible);
    suggestion = CreateKivAudioMediaType(fixedFormat);
    if (!suggestion) {
        KivApoLog(2, name, " IsFormatSupported() :: failed to create uncompressed format");
        return ApoResultCode::FormatNotSupported;
    }
    return ApoResultCode::OkDifferent;
}

// Called for each new connection: takes over its formats and period limits, then starts the effect
// chain on them. The return value says whether the stream will be processed; false means that
// bypass is on, in which case ProcessConnections still passes audio through.
bool KivApoBase::ValidateAndCacheConnectionInfo(IKivApoConnectionDescriptor* input,
                                                IKivApoConnectionDescriptor* output) noexcept {
    const char16_t* name = GetClassName();
    if (input == nullptr || output == nullptr) {
        KivApoLog(1, name, ":ValidateAndCacheConnectionInfo(): Null argument");
        SetBypassProcessing(true);
        return false;
    }
    UNCOMPRESSEDAUDIOFORMAT in{}, out{};
    if (!input->GetUncompressedFormat(in)) {
        KivApoLog(1, name, ":ValidateAndCacheConnectionInfo(): Mode: failed to get GetUncompressedAudioFormat for input");
        SetBypassProcessing(true);
        return false;
    }
    if (!output->GetUncompressedFormat(out)) {
        KivApoLog(1, name, ":ValidateAndCacheConnectionInfo(): Mode: failed to get GetUncompressedAudioFormat for output");
        SetBypassProcessing(true);
        return false;
    }
    // The old buffers go before the channel counts change, because ReleaseStreamBuffers frees as
    // many channels as those members say. Going from 2 to 1 channels in the other order would
    // leave the second buffer allocated.
    ReleaseStreamBuffers();
    m_inputChannels = in.dwSamplesPerFrame;
    m_inputMaxFrames = input->GetMaxFrameCount();
    m_outputMaxFrames = output->GetMaxFrameCount();
    KivApoLog(4, name, ":Validate and cache(): Input audio format info. ", "Sampling rate: ",
              static_cast<std::uint32_t>(in.fFramesPerSecond), " Num. channels: ", m_inputChannels, " Bit depth: ",
              in.dwValidBitsPerSample, " inputMaxBlockSize: ", m_inputMaxFrames, " outputMinBlockSize: ",
              m_outputMaxFrames, " inputRingBufferSize: ", InputFifoFrames(m_inputMaxFrames, m_outputMaxFrames),
              " outputRingBufferSize: ", OutputFifoFrames(m_inputMaxFrames, m_outputMaxFrames));
    m_inputFormat = {static_cast<std::uint32_t>(in.fFramesPerSecond), kBlockFrames, m_inputChannels};
    m_outputFormat = {static_cast<std::uint32_t>(out.fFramesPerSecond), kBlockFrames, out.dwSamplesPerFrame};
    m_outputChannels = out.dwSamplesPerFrame;
    // Without an effect chain (an object not initialised on an endpoint) the
    // stream has no FIFOs and passes through.
    StopEffectChain();
    // A stream bypassed for want of a content mode does not bind the next
    // one: this lock reads the mode again.
    if (m_refreshBypass.exchange(false, std::memory_order_relaxed)) SetBypassProcessing(false);
    // A bypass that did not come from a refresh is still set here, for instance after a failed
    // initialisation, and then no chain is started. A start that fails sets the bypass, so the
    // stream passes through unprocessed.
    if (m_pProcessorList && !IsBypassProcessing() && !StartEffectChain()) SetBypassProcessing(true);
    return !IsBypassProcessing();
}

// Builds all that the running stream needs, in order: offload configuration, compiled defaults,
// per-entry state, the first settings, the processors and finally the FIFOs. The running flag is
// still false throughout, so a notification refresh turns back at once and this thread can act for
// both parameter readers. Any failure goes through `fail`, which undoes the partial start.
bool KivApoBase::StartEffectChain() noexcept {
    const char16_t* name = GetClassName();
    if (!m_pProcessorList || !m_pProduct) return false;
    auto fail = [&](const char* what) {
        KivApoLog(1, name, ":ValidateAndCacheConnectionInfo(): ", what);
        StopEffectChain();
        return false;
    };
    try {
        const SystemConfiguration configuration{m_inputFormat, m_outputFormat};
        if (!m_pProcessorList->ConfigureSdksForOffload(configuration, m_deviceId, m_pProduct->GetOffloadPlatformUuid(),
                                                        m_endpointType))
            return fail("Mode: Failed to correctly configure the APO.");
        bool initialised = false;
        {
            std::lock_guard lock(SettingsUpdateMutex());
            m_pParameterManager = std::make_unique<ApoParameterManager>(m_classInfo, m_endpointGuid,
                                                                        m_pProduct->GetProductUuid(), m_pStorage);
            initialised = m_pParameterManager->Initialise(m_chain, m_inputFormat, m_pProduct->GetPluginFolder());
        }
        // Outside the mutex: stopping the chain takes it.
        if (!initialised) return fail("Mode: Failed to correctly initialise the Parameter Manager.");
        // The vectors below run parallel to m_chain: index i means the same effect in each of
        // them. They are sized here because the audio thread indexes them without growing them.
        const std::size_t count = m_chain.size();
        m_rtParameters.assign(count, {});
        m_rtLastSeen.assign(count, std::nullopt);
        m_rtPassGeneration.reset();
        m_offloadParameters.assign(count, {});
        m_offloadLastSeen.assign(count, std::nullopt);
        m_entryRuns.assign(count, 0);
        m_entryRan = std::make_unique<std::atomic<bool>[]>(count);
        std::size_t running = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Entries whose defaults did not compile stay at 0 and are skipped by each refresh.
            // `running` counts the others and is the number of settings the processor list must
            // receive.
            m_entryRuns[i] = m_pParameterManager->IsSdkInstanceCompiled(m_chain[i].compile) ? 1 : 0;
            running += m_entryRuns[i];
        }
        std::vector<SdkInstanceSettings> settings;
        settings.reserve(count);
        if (GetContentMode(m_pCommonPropStore.get())) {
            // Compiling comes before the refresh, so that settings already stored are committed
            // and can be found by it. It locks the settings mutex itself, which is why the block
            // above has released it by now.
            CheckForUpdatedSettings();
            if (IsWindowsApoDisabledFlagSet()) m_disableState.store(2, std::memory_order_relaxed);
            RefreshEffectsSetting(RefreshForm::Connection, &settings);
        }
        // Without a content mode, or disabled for good, every effect starts
        // disabled on its defaults, so that a later mode can still load it.
        if (settings.size() != running) {
            // The list is rebuilt as a whole, since it must hold one item per running entry. With
            // three entries of which one did not compile, `running` is 2: two collected settings
            // are kept, while none or one lead here.
            settings.clear();
            // A refresh that was cut short may already have marked entries as run; with every
            // effect now starting disabled, those marks would be wrong.
            for (std::size_t i = 0; i < count; ++i) m_entryRan[i].store(false, std::memory_order_relaxed);
            for (std::size_t i = 0; i < count; ++i) {
                if (m_entryRuns[i] == 0) continue;
                const SdkChainEntry& entry = m_chain[i];
                CompiledParameterEntry parameters;
                if (!m_pParameterManager->GetDefaultCompiledParametersForSdkInstance(
                        entry.compile.systemConfiguration, entry.compile, parameters))
                    return fail("no compiled parameters for an effect of the chain");
                settings.push_back({entry.run, std::move(parameters), false});
            }
        }
        // Room for each entry's refresh to copy into, in the one copy that
        // refresh uses: the real-time refresh of a CPU effect copies only its
        // defaults, never larger than the buffer it was given here, so it
        // allocates nothing; the notification refresh of an offloaded one
        // copies each set's buffer, and a set whose buffer grew grows the
        // copy on that thread, which compiles the set there in any case.
        for (std::size_t i = 0, k = 0; i < count; ++i) {
            // `k` advances only for running entries, because the settings list has no item for the
            // others. With m_entryRuns of 1, 0, 1 the chain's entry 2 belongs to settings[1].
            if (m_entryRuns[i] == 0) continue;
            const std::size_t room = settings[k++].entry.bytes.size();
            const bool offloaded = m_pProcessorList->IsOffloadCandidate(m_chain[i].run);
            (offloaded ? m_offloadParameters[i] : m_rtParameters[i]).bytes.reserve(room);
        }
        if (!m_pProcessorList->InitialiseSdkChain(settings)) return fail("Mode: Failed to correctly initialise the APO.");
    } catch (const std::exception&) {
        return fail("out of memory");
    }
    if (!ConfigureStreamBuffers()) return fail("failed to configure the stream buffers");
    // This is the last step, and the release order matters: a thread that reads true with acquire
    // also sees the buffers, parameters and processors set up above. Setting it earlier would let
    // the audio thread or a notification refresh use a half-built chain.
    m_chainRunning.store(true, std::memory_order_release);
    return true;
}

// Undoes StartEffectChain and may be called when nothing is running or after a partial start. The
// audio thread takes no lock, so processing must have ended before this is called. The processor
// list stays, ready for the next connection.
void KivApoBase::StopEffectChain() noexcept {
    // The exchange both clears the flag and tells whether a stream was running, so the report is
    // written once per stream. Clearing it before taking the mutex makes a notification refresh
    // that arrives later turn back.
    if (m_chainRunning.exchange(false, std::memory_order_acq_rel) && m_entryRan) {
        // What the stream ran, for whoever looks at the object from outside.
        std::size_t ran = 0;
        for (std::size_t i = 0; i < m_chain.size(); ++i) ran += m_entryRan[i].load(std::memory_order_relaxed);
        KivApoLog(2, GetClassName(), ":StopEffectChain(): SDKs that ran on this stream: ", static_cast<std::uint32_t>(ran));
        for (std::size_t i = 0; i < m_chain.size(); ++i)
            if (m_entryRan[i].load(std::memory_order_relaxed))
                KivApoLog(2, GetClassName(), ":StopEffectChain(): SDK that ran on this stream: ", m_chain[i].run.sdkUuid);
    }
    ReleaseStreamBuffers();
    // A refresh of offloaded effects on the notification thread runs under it.
    std::lock_guard lock(SettingsUpdateMutex());
    // By the time the mutex is held, a refresh that saw the flag set has finished, and a later one
    // sees it cleared. The manager and the per-entry state that such a refresh uses can therefore
    // go.
    if (m_pParameterManager) m_pParameterManager->Release();
    m_pParameterManager.reset();
    m_rtParameters.clear();
    m_rtLastSeen.clear();
    m_rtPassGeneration.reset();
    m_offloadParameters.clear();
    m_offloadLastSeen.clear();
    m_entryRuns.clear();
}

KIV_RT_CODE void KivApoBase::RefreshParameters() noexcept { RefreshEffectsSetting(RefreshForm::Processing, nullptr); }

// Records that the bypass comes from a refresh and not from a failed setup. The next refresh or
// the next lock may lift this kind again.
KIV_RT_CODE void KivApoBase::SetRefreshBypass() noexcept {
    m_refreshBypass.store(true, std::memory_order_relaxed);
    SetBypassProcessing(true);
}

// Delivers one entry's parameters in the way the form needs: the connection form only collects
// them for InitialiseSdkChain, while the other two load them straight into the processor. `entry`
// must be an element of m_chain, since its index is worked out from its address.
KIV_RT_CODE void KivApoBase::LoadSettings(RefreshForm form, const SdkChainEntry& entry,
                                          const CompiledParameterEntry& parameters, bool enabled,
                                          std::vector<SdkInstanceSettings>* settings) noexcept {
    if (enabled && m_entryRan) m_entryRan[static_cast<std::size_t>(&entry - m_chain.data())].store(true, std::memory_order_relaxed);
    if (form == RefreshForm::Connection) {
        if (settings == nullptr) return;
        try {
            settings->push_back({entry.run, parameters, enabled});
        } catch (const std::exception&) {
            SetBypassProcessing(true);
        }
        return;
    }
    // A CPU processor gets the image alone; a proxy forwards what it is
    // given to the DSP, the whole buffer as ever.
    const std::size_t size = form == RefreshForm::Processing ? CompiledImageSize(parameters) : parameters.bytes.size();
    // The parameters go in before the enable state, so an effect that is being switched on already
    // has its new settings. The enable state is applied even when the update fails.
    const bool updated = m_pProcessorList->UpdateSdkInstanceCompiledParameters(entry.run, parameters.bytes.data(), size);
    m_pProcessorList->SetSdkEnabled(entry.run, enabled);
    if (!updated)
        KivApoRtLog(1, GetClassName(), m_rtThreadId,
                    {KivApoRtLogPart::Text(":RefreshAndLoadNewSettings():updating compiled parameters for sdk failed "
                                           "... enable value set to: "),
                     KivApoRtLogPart::Bool(enabled)});
}

// Brings the processors in line with the current content mode and the newest committed set. The
// connection form runs before the stream and covers both kinds of effect, the processing form
// covers CPU effects on the audio thread, and the notification form covers offloaded ones. Once
// m_disableState is 1 it does nothing.
KIV_RT_CODE void KivApoBase::RefreshEffectsSetting(RefreshForm form, std::vector<SdkInstanceSettings>* settings) noexcept {
    if (!m_pProcessorList || !m_pParameterManager || m_disableState.load(std::memory_order_relaxed) == 1) return;
    // The bypass is lifted first and set again below if its cause persists. A stream that started
    // without a content mode thus begins processing on the first refresh after a mode is
    // published.
    SetBypassProcessing(false);
    m_refreshBypass.store(false, std::memory_order_relaxed);
    const GUID* current = CurrentContentMode();
    if (current == nullptr) {
        SetRefreshBypass();
        m_bNoContentMode.store(true, std::memory_order_relaxed);
        return;
    }
    const GUID mode = *current;
    // Each reader compares against the mode it applied itself. With one shared value, whichever
    // thread came first would hide the change from the other.
    const GUID* applied = form == RefreshForm::Notification ? m_offloadAppliedContentMode
                                                            : m_lastAppliedContentMode.load(std::memory_order_acquire);
    const bool disabling = m_disableState.load(std::memory_order_relaxed) == 2;
    // With nothing applied yet, the nil mode stands in for the last one: a first real mode counts
    // as a change, a first nil mode does not. A new connection always counts, because its
    // processors are set up afresh.
    const bool changed = form == RefreshForm::Connection || mode != (applied != nullptr ? *applied : GUID{}) || disabling;
    // The nil mode, or enhancements switched off: every effect on its defaults, disabled.
    const bool defaultsOnly = mode == GUID{} || disabling;
    const auto mode32 = static_cast<std::int32_t>(m_audioProcessingMode);
    // A processing refresh in the mode last applied, with no set committed
    // since the last pass, would find every entry's generation unchanged.
    const bool realTime = form != RefreshForm::Notification;
    // The notification thread must not ask for the real-time reader's generation, as each reader's
    // hand-over allows one caller. The connection form may, because no audio is being processed
    // while it runs.
    const std::optional<std::uint64_t> generation =
        realTime ? m_pParameterManager->ReadGeneration(ParameterReader::RealTime) : std::nullopt;
    // This keeps the refresh before each block cheap. If the last pass ended on generation 7 and 7
    // is still the newest, the whole loop is skipped; generation 8 or a new mode runs it again.
    // Before the first set there is no generation, so the loop is not skipped.
    const bool nothingNew =
        form == RefreshForm::Processing && !changed && generation && generation == m_rtPassGeneration;
    if (!nothingNew) {
        for (std::size_t i = 0; i < m_chain.size(); ++i) {
            if (i >= m_entryRuns.size() || m_entryRuns[i] == 0) continue;  // bypassed on this stream
            const SdkChainEntry& entry = m_chain[i];
            // Each reader loads its own processors: CPU ones on the real-time
            // thread, proxies of offloaded effects on the notification thread.
            const bool offloaded = m_pProcessorList->IsOffloadCandidate(entry.run);
            if ((form == RefreshForm::Processing && offloaded) || (form == RefreshForm::Notification && !offloaded))
                continue;
            CompiledParameterEntry& parameters = offloaded ? m_offloadParameters[i] : m_rtParameters[i];
            std::optional<std::uint64_t>& lastSeen = offloaded ? m_offloadLastSeen[i] : m_rtLastSeen[i];
            const auto loadDefaults = [&] {
                // The defaults replace what `parameters` held and are loaded with the effect
                // switched off.
                m_pParameterManager->GetDefaultCompiledParametersForSdkInstance(entry.compile.systemConfiguration,
                                                                                entry.compile, parameters);
                LoadSettings(form, entry, parameters, false, settings);
            };
            if (defaultsOnly) {
                // A running CPU effect fades out on the parameters it has: loading
                // the defaults at the same moment would change its sound at once.
                if (changed && form == RefreshForm::Processing && m_pProcessorList->IsSdkInitialised(entry.run))
                    m_pProcessorList->SetSdkEnabled(entry.run, false);
                else if (changed)
                    loadDefaults();
                continue;
            }
            // Each reader remembers the generation it took in its own slot, so
            // a proxy gets every set once, like a CPU processor.
            // The processing form hands the processor the set's own entry: a copy
            // would read every byte of each image once more on the audio thread.
            const CompiledParameterEntry* image = &parameters;
            // `changed` is passed as the last argument because a new mode can need another entry
            // of the same set, which the generation alone would not show.
            const ParameterReader reader = offloaded ? ParameterReader::Offload : ParameterReader::RealTime;
            const std::uint32_t found =
                form == RefreshForm::Processing
                    ? m_pParameterManager->FindCompiledParametersForSdkInstance(reader, mode, entry.compile, image,
                                                                                lastSeen, true, changed)
                    : m_pParameterManager->GetCompiledParametersForSdkInstance(reader, mode, entry.compile, parameters,
                                                                               lastSeen, true, changed);
            // In the processing form `image` now points into the reader's set and stays valid only
            // until that reader's next call, so it has to be loaded before the loop moves on.
            switch (found) {
                case kParametersForContentMode:
                case kParametersForCommonScope:
                    // The parameters are loaded either way; the list of bypassed modes decides
                    // only whether the effect is on. If the list contains the current processing
                    // mode, count is 1 and the effect is loaded disabled.
                    LoadSettings(form, entry, *image, entry.run.bypassProcessingModes.count(mode32) == 0, settings);
                    break;
                case kParametersNotFound:
                case kParametersNoneCommitted:
                    // The connection form initialises every processor for the new
                    // stream from its list, so each entry needs one there; a proxy
                    // counts as initialised as soon as its module can be switched.
                    if (form == RefreshForm::Connection || !m_pProcessorList->IsSdkInitialised(entry.run))
                        loadDefaults();
                    m_pProcessorList->SetSdkEnabled(entry.run, false);
                    break;
                // The processor already holds this generation's image, so both its parameters and
                // its enable state are left alone.
                case kParametersUnchanged: break;
                default:
                    SetRefreshBypass();
                    KivApoRtLog(2, GetClassName(), m_rtThreadId,
                                {KivApoRtLogPart::Text(" :RefreshEffectsSetting(): Error: something has gone wrong "
                                                       "obtaining compiled settings. Bypassing APO.")});
                    break;
            }
        }
        if (realTime) {
            // A set committed during the pass leaves entries on two generations.
            const std::optional<std::uint64_t> after = m_pParameterManager->ReadGeneration(ParameterReader::RealTime);
            // If the pass began on generation 7 and 8 is the newest at its end, some entries may
            // have been loaded from each. Nothing is then remembered, so the next processing
            // refresh cannot be skipped and visits every entry again.
            m_rtPassGeneration = after == generation ? generation : std::nullopt;
        }
    }
    // The connection form loads the entries of both readers and therefore updates both records;
    // the other two forms update their own.
    if (form != RefreshForm::Processing) m_offloadAppliedContentMode = current;
    if (form != RefreshForm::Notification) {
        m_lastAppliedContentMode.store(current, std::memory_order_release);
        // State 2 asks for one pass that puts the effects on disabled defaults, and state 1 marks
        // it as done. A notification pass does not complete it, because it leaves the CPU effects
        // untouched.
        if (disabling) m_disableState.store(1, std::memory_order_relaxed);
    }
    m_bNoContentMode.store(false, std::memory_order_relaxed);
}

// The flag is read under the mutex on purpose. StopEffectChain clears it first and then waits for
// the mutex, so this refresh either completes before the teardown or does not begin.
void KivApoBase::RefreshOffloadedEffects() noexcept {
    std::lock_guard lock(SettingsUpdateMutex());
    if (!m_chainRunning.load(std::memory_order_acquire)) return;
    RefreshEffectsSetting(RefreshForm::Notification, nullptr);
}

// Reports the effect types of the chain with their on or off state, sorted and without repeated
// pairs. The state is part of the pair: if one effect of type 5 is on and another is off, both (5,
// false) and (5, true) are listed. Raw mode lists nothing, and negative types are left out.
std::vector<std::pair<std::uint32_t, bool>> KivApoBase::ListSystemEffects() {
    std::vector<std::pair<std::uint32_t, bool>> effects;
    if (!m_pProduct || m_audioProcessingMode == kModeRaw) return effects;
    if (!m_pProduct->IsLoaded()) m_pProduct->LoadProductImplementation();
    std::vector<SdkDescriptor> declared;
    m_pProduct->GetSdkEffectsLists(declared);
    std::set<std::pair<std::uint32_t, bool>> pairs;
    for (std::size_t i = 0; i < m_chain.size(); ++i) {
        const SdkChainEntry& entry = m_chain[i];
        // An effect bypassed on the running stream is not on.
        const bool bypassed = i < m_entryRuns.size() && m_entryRuns[i] == 0;
        const bool enabled = !bypassed && m_pProcessorList && m_pProcessorList->IsSdkEnabled(entry.run);
        for (const SdkDescriptor& sdk : declared) {
            if (sdk.sdkUuid != entry.run.sdkUuid) continue;
            for (const std::int32_t type : sdk.effectTypes)
                if (type >= 0) pairs.emplace(static_cast<std::uint32_t>(type), enabled);
        }
    }
    effects.assign(pairs.begin(), pairs.end());
    return effects;
}

bool KivApoBase::IsWindowsApoDisabledFlagSet() noexcept {
    if (!m_pEndpointProperties) {
        KivApoLog(2, GetClassName(), ":IsWindowsApoDisabledFlagSet(): pEndpointProperties is null");
        return false;
    }
    auto value = m_pEndpointProperties->GetValue(MakeEndpointPropertyKey(1));
    // A missing value counts as not disabled, so effects stay on unless the flag is really there
    // and set.
    if (!value || !value->IsNonZeroUInt32()) return false;
    KivApoLog(2, GetClassName(), ":IsWindowsApoDisabledFlagSet(): APOs are disabled in Windows settings!");
    return true;
}

// Compiles new settings first, then publishes a changed content mode, and last refreshes offloaded
// effects, so that refresh sees both. CPU effects need no call here: the audio thread finds the
// new set or mode at its next refresh.
void KivApoBase::HandleStoreNotification(IKivApoNotification& notification) noexcept {
    const char16_t* name = GetClassName();
    KivApoLog(5, name, ":HandleNotification(): Capx notification received!");
    if (!m_pProduct || !m_pProduct->IsLoaded()) {
        KivApoLog(5, name, ":HandleNotification(): Notification received when product is not initialised correctly");
        return;
    }
    if (notification.GetType() != 0) {
        KivApoLog(5, name, ":HandleNotification(): Notification type is not SYSTEM_EFFECTS_PROPERTY_CHANGE");
        return;
    }
    const bool readable = CheckForUpdatedSettings();
    const PROPERTYKEY key = notification.GetPropertyKey();
    const auto sameKey = [](const PROPERTYKEY& a, const PROPERTYKEY& b) { return a.fmtid == b.fmtid && a.pid == b.pid; };
    if (sameKey(key, m_pProduct->GetStateDescriptorKey())) {
        KivApoLog(5, name, ":HandleNotification(): Key matches StateDescriptorKey");
        if (!readable) return;
    } else if (sameKey(key, m_pProduct->GetActiveContentModeKey())) {
        KivApoLog(4, name, ":HandleNotification(): Content mode change");
        // A content mode change is handled even if the state descriptor could not be read, since
        // the sets already committed may hold an entry for the new mode. The other keys stop at an
        // unreadable descriptor.
        GetContentMode(m_pCommonPropStore.get());
    } else if (!readable) {
        return;
    }
    if (m_pProcessorList && m_pProcessorList->HasOffloadedSdk() && m_pProduct->IsLoaded()) {
        KivApoLog(5, name, ":HandleNotification(): Settings change occurred, refreshing effects settings");
        RefreshOffloadedEffects();
    }
}

// Returns whether the state descriptor could be read, not whether anything was compiled. A
// descriptor that is not ready gives true without a compile pass, and a pass that fails or runs
// out of memory also gives true. Callers must not take true as proof of a new set.
bool KivApoBase::CheckForUpdatedSettings() noexcept {
    const char16_t* name = GetClassName();
    if (!m_pProduct || !m_pCommonPropStore) {
        KivApoLog(2, name, ":CheckForUpdatedSettings(): m_pProduct or m_pCommonPropStore is null");
        return false;
    }
    auto value = m_pCommonPropStore->GetValue(m_pProduct->GetStateDescriptorKey());
    std::uint32_t sequence = 0;
    bool ready = false;
    if (!value || !value->GetStateDescriptor(sequence, ready)) {
        KivApoLog(5, name, ":CheckForUpdatedSettings(): Notified but ready flag is false.");
        return false;
    }
    if (!ready) {
        KivApoLog(5, name, ":CheckForUpdatedSettings(): Notified but ready flag is false.");
        return true;
    }
    std::lock_guard lock(SettingsUpdateMutex());
    KivApoLog(5, name, ":CheckForUpdatedSettings(): Triggered to update settings.");
    if (m_pParameterManager) {
        KivApoLog(5, name, ":CheckForUpdatedSettings(): m_pParamManager is not a null pointer");
        try {
            m_pParameterManager->UpdateParameters(false);
        } catch (const std::exception&) {
            KivApoLog(1, name, ":CheckForUpdatedSettings(): out of memory");
        }
    } else {
        KivApoLog(1, name, ":CheckForUpdatedSettings():  m_pParamManager is a null pointer !!!");
    }
    return true;
}

// Works out the content mode in force and publishes it for the refreshes. A stored nil mode wins
// and is published as it is. Otherwise the basic auto mode replaces the stored mode with the
// product's mode for the processing mode, and a mode from ReadOslAutoModeContentMode replaces
// either. On false the previously published mode stays in force.
bool KivApoBase::GetContentMode(IKivPropertyStore* store) noexcept {
    const char16_t* name = GetClassName();
    if (store == nullptr) {
        KivApoLog(2, name, ":GetContentMode(): pProperties is null");
        return false;
    }
    if (!m_pProduct) {
        KivApoLog(2, name, ":GetContentMode(): m_pProduct is null");
        return false;
    }
    GUID mode{};
    bool basic = false;
    auto modeValue = store->GetValue(m_pProduct->GetActiveContentModeKey());
    if (!modeValue || !modeValue->GetGuid(mode)) return false;
    auto basicValue = store->GetValue(m_pProduct->GetBasicAutoModeKey());
    if (!basicValue || !basicValue->GetBool(basic)) return false;
    if (basic && mode != GUID{})
        mode = m_pProduct->GetContentModeForProcessingMode(static_cast<std::int32_t>(m_audioProcessingMode));
    const std::optional<GUID> osl = ReadOslAutoModeContentMode(*store);
    if (osl && mode != GUID{}) mode = *osl;
    try {
        std::lock_guard lock(m_contentModeLock);
        // Readers hold a pointer to an element and not a copy, so a known mode is reused and
        // elements are never removed here. The container must keep element addresses stable when a
        // new mode is inserted, or the published and last-applied pointers would dangle.
        auto seen = std::find(m_seenContentModes.begin(), m_seenContentModes.end(), mode);
        if (seen == m_seenContentModes.end()) seen = m_seenContentModes.insert(m_seenContentModes.begin(), mode);
        // Release order makes sure the GUID is completely written before another thread can reach
        // it through the pointer.
        m_pCurrentContentMode.store(&*seen, std::memory_order_release);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Reads the mode from the user store of a second effect class on the same device. No value means
// there is no override: the feature is off, or some step could not be read, and the caller keeps
// the mode it has. The caller must already have checked m_pProduct.
std::optional<GUID> KivApoBase::ReadOslAutoModeContentMode(IKivPropertyStore& store) noexcept {
    bool enabled = false;
    auto enabledValue = store.GetValue(m_pProduct->GetAutoModeEnabledKey());
    if (!enabledValue || !enabledValue->GetBool(enabled) || !enabled || !m_pDevice) return std::nullopt;
    auto clsid = CreateKivPropertyVariant();
    if (!clsid || !clsid->SetClsid(m_pProduct->GetOslApoClsid())) return std::nullopt;
    auto effects = CreateKivAudioSystemEffectsPropertyStore();
    if (!effects || !m_pDevice->Activate(effects.get(), clsid.get(), 4)) return std::nullopt;
    auto user = effects->OpenUserPropertyStore(0);
    if (!user) return std::nullopt;
    auto value = user->GetValue(m_pProduct->GetOslAutoModeValueKey());
    std::uint32_t oslMode = 0;
    if (!value || !value->GetUInt32(oslMode)) return std::nullopt;
    return m_pProduct->GetContentModeForOslMode(static_cast<std::int32_t>(oslMode));
}

// Sets the stream's dimensions without allocating. Until ConfigureStreamBuffers has run,
// ProcessConnections finds no FIFOs and passes audio through. The release comes first because it
// relies on the old channel counts.
void KivApoBase::SetStream(std::uint32_t inputChannels, std::uint32_t outputChannels, std::uint32_t inputMaxFrames,
                           std::uint32_t outputMaxFrames) noexcept {
    ReleaseStreamBuffers();
    m_inputChannels = inputChannels;
    m_outputChannels = outputChannels;
    m_inputMaxFrames = inputMaxFrames;
    m_outputMaxFrames = outputMaxFrames;
}

std::uint32_t KivApoBase::InputFifoFrames(std::uint32_t inputMax, std::uint32_t) noexcept {
    // Holds one period plus one block: an input maximum of 480 gives 736 frames.
    return inputMax + kBlockFrames;
}

// A call outputs silence only while the FIFOs hold less than one block, so
// they never hold more than inputMax + 255 frames before a call adds its N:
// with room for that much more the block loop always drains the input FIFO
// below one block, and the input FIFO never holds more than inputMax + 256.
std::uint32_t KivApoBase::OutputFifoFrames(std::uint32_t inputMax, std::uint32_t outputMax) noexcept {
    // With both maxima at 480 this gives 480 + 480 + 256 = 1216 frames.
    return outputMax + inputMax + kBlockFrames;
}

bool KivApoBase::ConfigureStreamBuffers() noexcept {
    ReleaseStreamBuffers();
    // Channels are carried from the input's front; an output wider than the
    // input is never negotiated and is not processed.
    if (m_inputChannels == 0 || m_outputChannels == 0 || m_outputChannels > m_inputChannels ||
        m_inputMaxFrames == 0 || m_outputMaxFrames == 0)
        return false;
    const std::uint32_t inputFrames = InputFifoFrames(m_inputMaxFrames, m_outputMaxFrames);
    const std::uint32_t outputFrames = OutputFifoFrames(m_inputMaxFrames, m_outputMaxFrames);
    // The work buffers hold a period and also a whole block.
    const std::uint32_t workFrames = std::max({m_inputMaxFrames, m_outputMaxFrames, kBlockFrames});
    // The work buffers have the input's channel count. That also covers the output, since a wider
    // output was refused above, and so one set serves for splitting the input, processing in place
    // and collecting the output.
    m_ppInputRingBuffer = AllocateChannels(m_inputChannels, inputFrames);
    m_ppOutputRingBuffer = AllocateChannels(m_outputChannels, outputFrames);
    m_ppAlignedInputs = AllocateChannels(m_inputChannels, workFrames);
    m_alignedInputCount = m_inputChannels;
    // The three results are checked together; the release accepts null arrays, so whichever
    // allocations succeeded are freed.
    if (m_ppInputRingBuffer == nullptr || m_ppOutputRingBuffer == nullptr || m_ppAlignedInputs == nullptr) {
        KivApoLog(1, GetClassName(), ":ValidateAndCacheConnectionInfo(): Mode: failed to allocate stream buffers");
        ReleaseStreamBuffers();
        return false;
    }
    m_inputFifo.Configure(&m_ppInputRingBuffer, 1, static_cast<std::int32_t>(m_inputChannels),
                          static_cast<std::int32_t>(inputFrames));
    m_outputFifo.Configure(&m_ppOutputRingBuffer, 1, static_cast<std::int32_t>(m_outputChannels),
                           static_cast<std::int32_t>(outputFrames));
    // One block of lead covers periods that do not fill whole blocks. With 480-frame periods, the
    // first call turns 256 frames into a block and keeps 224; the lead plus that block make 512,
    // enough to return 480. The second call has 704 frames, processes two blocks and again has
    // enough. A 512-frame period fills exactly two blocks and gets no lead, so it gains no delay.
    if (m_inputMaxFrames < kBlockFrames)
        m_inputFifo.Write(nullptr, kBlockFrames);
    else if (m_outputMaxFrames % kBlockFrames != 0)
        m_outputFifo.Write(nullptr, kBlockFrames);
    return true;
}

// The FIFOs are reset first because they were configured with the addresses of these arrays. The
// channel counts must still be those of the allocation. Calling it again is harmless, as the
// pointers are null by then.
void KivApoBase::ReleaseStreamBuffers() noexcept {
    m_inputFifo.Reset();
    m_outputFifo.Reset();
    FreeChannels(m_ppInputRingBuffer, m_inputChannels);
    FreeChannels(m_ppOutputRingBuffer, m_outputChannels);
    FreeChannels(m_ppAlignedInputs, m_alignedInputCount);
    m_alignedInputCount = 0;
}

// Refuses a period before any sample is touched, so the processing code can rely on non-null
// buffers and on a frame count that fits the work buffers.
KIV_RT_CODE bool KivApoBase::ValidateIOConnectionProperty(IKivApoConnectionProperty* input,
                                                          IKivApoConnectionProperty* output) noexcept {
    const char16_t* name = GetClassName();
    if (input == nullptr || output == nullptr) {
        KivApoRtLog(2, name, m_rtThreadId,
                    {KivApoRtLogPart::Text(":ValidateConnectionProperty() :: pInputConnection or pOutputConnection is a nullptr")});
        return false;
    }
    if (input->GetBuffer() == 0 || output->GetBuffer() == 0) {
        KivApoRtLog(2, name, m_rtThreadId,
                    {KivApoRtLogPart::Text(
                        ":ValidateConnectionProperty() :: pInputConnection or pOutputConnection buffer is a nullptr")});
        return false;
    }
    // The output buffer holds at most the output maximum: a longer period is
    // refused like one above the input maximum.
    const std::uint32_t frames = input->GetValidFrameCount();
    const std::uint32_t maximum = std::min(m_inputMaxFrames, m_outputMaxFrames);
    if (frames > maximum) {
        KivApoRtLog(2, name, m_rtThreadId,
                    {KivApoRtLogPart::Text(":ValidateIOConnectionProperty() :: Input Buffer frame count of "),
                     KivApoRtLogPart::Integer(frames), KivApoRtLogPart::Text(" exceeds maximum block size of "),
                     KivApoRtLogPart::Integer(maximum)});
        return false;
    }
    return true;
}

// When input and output are the same buffer with equal channel counts, the samples are already in
// place and nothing is copied.
KIV_RT_CODE void KivApoBase::PassThrough(float* input, float* output, std::uint32_t frames) noexcept {
    if (output != input || m_inputChannels != m_outputChannels)
        MapChannels(output, m_outputChannels, input, m_inputChannels, frames);
}

// Handles one host period of any length up to the smaller maximum, while the effects see whole
// blocks only. A refused or invalid period returns without touching the output connection.
KIV_RT_CODE void KivApoBase::ProcessConnections(IKivApoConnectionProperty* input,
                                                IKivApoConnectionProperty* output) noexcept {
    if (!ValidateIOConnectionProperty(input, output)) return;
    KivFloatModeGuard floatMode;
    const std::uint32_t frames = input->GetValidFrameCount();
    auto* in = reinterpret_cast<float*>(input->GetBuffer());
    auto* out = reinterpret_cast<float*>(output->GetBuffer());
    const std::uint32_t flags = input->GetBufferFlags();
    if (flags == 1) {
        KivApoRtLog(2, GetClassName(), m_rtThreadId, {KivApoRtLogPart::Text(":APOProcess(): BUFFER_INVALID!")});
        return;
    }
    // A silent period is cleared and then processed like any other, because its buffer need not
    // contain zeros and the FIFOs must keep advancing. Any other non-zero flag ends the call.
    if (flags == 2) ZeroFrames(in, frames, m_inputChannels);
    else if (flags != 0) return;

    const bool chainRunning = m_chainRunning.load(std::memory_order_acquire);
    // The refresh comes before the bypass decision because it can set the bypass or lift it; the
    // other order would act on the state of the previous call.
    if (chainRunning) RefreshParameters();
    const bool cached = m_ppAlignedInputs != nullptr && m_inputFifo.IsConfigured() && m_outputFifo.IsConfigured();
    const bool bypass = m_audioProcessingMode == kModeRaw || m_audioProcessingMode == kModeNotification ||
                        IsBypassProcessing() || !cached;
    if (bypass) {
        // Logs the first bypassed call and then one in 10000, since this runs for each period. At
        // 10 ms per period that is one message every 100 seconds.
        if (m_bypassLogCounter++ % 10000 == 0)
            KivApoRtLog(4, GetClassName(), m_rtThreadId,
                        {KivApoRtLogPart::Text(":APOProcess(): No processing has taken place. One of the following "
                                               "values is incorrect. m_bypassProcessing = "),
                         KivApoRtLogPart::Bool(IsBypassProcessing()), KivApoRtLogPart::Text(" m_audioProcessingMode = "),
                         KivApoRtLogPart::Integer(m_audioProcessingMode),
                         KivApoRtLogPart::Text("failed to get content mode:"), KivApoRtLogPart::Bool(m_bNoContentMode.load(std::memory_order_relaxed))});
        PassThrough(in, out, frames);
    } else {
        const auto n = static_cast<std::int32_t>(frames);
        DeinterleaveFrames(in, m_ppAlignedInputs, frames, m_inputChannels);
        m_inputFifo.Write(m_ppAlignedInputs, n);
        // A block moves only if the input holds a full one and the output has room for it, so
        // neither FIFO under-runs or overflows. With 224 frames left over, a period of 480 makes
        // 704: two blocks are processed and 192 frames wait for the next call.
        while (m_inputFifo.GetFillFrames() >= kBlockFrames && m_outputFifo.GetFreeFrames() >= kBlockFrames) {
            m_inputFifo.Read(m_ppAlignedInputs, kBlockFrames);
            if (chainRunning) {
                // Refreshing before each block lets new settings take effect at a block boundary,
                // even within one long period.
                RefreshParameters();
                // A glitch far beyond full scale enters the chain as full
                // scale, before any filter can ring with it; with processing
                // off the block passes as it is.
                if (m_pProcessorList->IsProcessing()) {
                    for (std::uint32_t c = 0; c < m_inputChannels; ++c)
                        BoundGlitchFloats(m_ppAlignedInputs[c], kBlockFrames);
                }
                m_pProcessorList->ProcessBlock(m_ppAlignedInputs);
            }
            m_outputFifo.Write(m_ppAlignedInputs, kBlockFrames);
        }
        // Too few finished frames give a whole period of silence, and the FIFO keeps what it has.
        // With maxima of 512 there is no lead: a first call of 480 finishes one block of 256 and
        // returns silence, and the next finishes two more, has 768 and returns 480.
        if (m_outputFifo.GetFillFrames() < frames) {
            for (std::uint32_t c = 0; c < m_outputChannels; ++c) ZeroSamples(m_ppAlignedInputs[c], frames);
        } else {
            m_outputFifo.Read(m_ppAlignedInputs, n);
        }
        // The result is interleaved into the input buffer, overwriting the host's samples, and
        // copied only when the output is a different buffer. It fits because the output never has
        // more channels than the input here.
        InterleaveFrames(m_ppAlignedInputs, in, frames, m_outputChannels);
        if (out != in) CopySamples(out, in, frames, m_outputChannels);
    }
    // Only flags 0 and 2 get this far, and the output carries the same flag and frame count as the
    // input.
    output->SetBufferFlags(flags);
    output->SetValidFrameCount(frames);
}
