// The state and shared operations of every processing-object class: format
// rules, the connection cache with its FIFOs and work buffers, and the
// real-time body that bridges engine periods to 256-frame blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ApoParameterManager.h"
#include "KivApoLog.h"
#include "KivApoNames.h"
#include "KivApoWrappers.h"
#include "KivDeviceWrappers.h"
#include "KivProductDefinition.h"
#include "KivRingBuffer.h"
#include "KivSdkProcessorList.h"
#include "KivStreamDescription.h"

class KivApoBase {
public:
    static constexpr std::uint32_t kBlockFrames = 256;

    explicit KivApoBase(const KivApoClassInfo& classInfo) noexcept;
    virtual ~KivApoBase();
    KivApoBase(const KivApoBase&) = delete;
    KivApoBase& operator=(const KivApoBase&) = delete;

    virtual const char16_t* GetClassName() const noexcept = 0;
    virtual bool IsProcessingModeUnsupported(std::uint32_t modeIndex) const noexcept { return modeIndex > 5; }
    virtual bool IsFormatSupportedByClass(const UNCOMPRESSEDAUDIOFORMAT& format) const noexcept = 0;
    virtual bool ChannelCountsMatch(const UNCOMPRESSEDAUDIOFORMAT& input,
                                    const UNCOMPRESSEDAUDIOFORMAT& output) const noexcept = 0;

    // [configuration thread] Recognises the initialisation structure and takes
    // its processing mode; every failure leaves the object passing audio through.
    bool Initialize(std::uint32_t size, const void* data) noexcept;
    bool ValidateProcessingMode(std::uint32_t modeIndex) noexcept;
    // The endpoint, its classification, product and stores, from an
    // APOInitSystemEffects3 structure; false (object bypassed) when any is missing.
    bool InitializeSystemEffects(IKivApoInitSystemEffects& init) noexcept;
    EndpointType GetEndpointType() const noexcept { return m_endpointType; }
    IKivProductDefinition* GetProduct() const noexcept { return m_pProduct.get(); }

    // [configuration thread] Format negotiation of one side.
    ApoResultCode IsFormatSupported(IKivAudioMediaType* fixed, IKivAudioMediaType* requested,
                                    std::unique_ptr<IKivAudioMediaType>& suggestion, bool isOutput) noexcept;

    // [configuration thread, under the base class lock] Takes the stream's formats
    // and maximum frame counts. Until the effect chain is set up the stream
    // passes through; ConfigureStreamBuffers makes the block loop run.
    bool ValidateAndCacheConnectionInfo(IKivApoConnectionDescriptor* input,
                                        IKivApoConnectionDescriptor* output) noexcept;

    // [configuration thread] Allocates and configures the FIFOs and the work
    // buffers for the cached channel counts and maximum frame counts, with the
    // start-up pre-fill. False (and nothing allocated) when it cannot.
    bool ConfigureStreamBuffers() noexcept;
    // Frees them and resets both FIFOs.
    void ReleaseStreamBuffers() noexcept;
    // [configuration thread] Sets up the effect chain for the cached formats:
    // the parameter manager compiles the stored settings and the processors
    // start with them. False (chain dropped) when any step fails.
    bool StartEffectChain() noexcept;
    void StopEffectChain() noexcept;
    // [configuration thread] Ends the processor list and releases its plug-in
    // scan (the registry is freed at unload once an owner has marked it: a
    // stream's parameter manager does at its unlock, this for an object never
    // locked); the list itself stays for the caller to drop.
    void ReleaseProcessorList() noexcept;
    bool IsEffectChainRunning() const noexcept { return m_chainRunning.load(std::memory_order_acquire); }
    IKivSdkProcessorList* GetProcessorList() const noexcept { return m_pProcessorList.get(); }
    ApoParameterManager* GetParameterManager() const noexcept { return m_pParameterManager.get(); }
    // Capacities that no call within the locked maximum can overflow.
    static std::uint32_t InputFifoFrames(std::uint32_t inputMax, std::uint32_t outputMax) noexcept;
    static std::uint32_t OutputFifoFrames(std::uint32_t inputMax, std::uint32_t outputMax) noexcept;

    // [real-time thread] One engine period.
    void ProcessConnections(IKivApoConnectionProperty* input, IKivApoConnectionProperty* output) noexcept;
    bool ValidateIOConnectionProperty(IKivApoConnectionProperty* input, IKivApoConnectionProperty* output) noexcept;

    // Set from any thread; read by the real-time thread.
    void SetBypassProcessing(bool bypass) noexcept { m_bypassProcessing.store(bypass, std::memory_order_relaxed); }
    bool IsBypassProcessing() const noexcept { return m_bypassProcessing.load(std::memory_order_relaxed); }
    std::uint32_t ProcessingMode() const noexcept { return m_audioProcessingMode; }
    const KivApoClassInfo& ClassInfo() const noexcept { return m_classInfo; }
    // Frames held in both FIFOs: the stream's current FIFO delay.
    std::uint32_t HeldFrames() const noexcept { return m_inputFifo.GetFillFrames() + m_outputFifo.GetFillFrames(); }
    const KivRingBuffer& InputFifo() const noexcept { return m_inputFifo; }
    const KivRingBuffer& OutputFifo() const noexcept { return m_outputFifo; }

    // Test and tool access to the cached stream.
    void SetStream(std::uint32_t inputChannels, std::uint32_t outputChannels, std::uint32_t inputMaxFrames,
                   std::uint32_t outputMaxFrames) noexcept;

    // [notification thread] A store change: compiles the stored settings when
    // the hub marked them ready, re-reads the content mode when it changed.
    void HandleStoreNotification(IKivApoNotification& notification) noexcept;
    // [notification or configuration thread] Under the process-wide settings
    // mutex; false when the state descriptor could not be read.
    bool CheckForUpdatedSettings() noexcept;
    // [notification or configuration thread] The active content mode from the
    // store and the automatic modes; false (mode unchanged) when unreadable.
    bool GetContentMode(IKivPropertyStore* store) noexcept;
    std::optional<GUID> ReadOslAutoModeContentMode(IKivPropertyStore& store) noexcept;
    // [any thread] None before a content mode was first read.
    const GUID* CurrentContentMode() const noexcept { return m_pCurrentContentMode.load(std::memory_order_acquire); }
    bool IsNoContentMode() const noexcept { return m_bNoContentMode.load(std::memory_order_relaxed); }
    // [configuration thread] (system-effect type index, enabled) of every SDK
    // of the chain and every effect type it declares, each pair once, ordered;
    // none in RAW mode. The product must be present.
    std::vector<std::pair<std::uint32_t, bool>> ListSystemEffects();
    // [configuration thread] Whether the user switched the endpoint's enhancements off.
    bool IsWindowsApoDisabledFlagSet() noexcept;
    // 0 normal, 2 disabling requested at the lock, 1 disabled for the object's life.
    std::uint32_t DisableState() const noexcept { return m_disableState.load(std::memory_order_relaxed); }

    // Where a refresh runs and which processors it loads: the real-time
    // thread's CPU processors, the notification thread's proxies of offloaded
    // effects, or every processor when the stream is locked.
    enum class RefreshForm : std::uint32_t { Processing, Notification, Connection };
    // Picks each effect's parameters for the current content mode (or the
    // common scope; defaults and disabled when neither) and loads them; the
    // connection form collects them into `settings` instead. Bypasses the
    // object when no content mode is current or the parameter manager answers
    // what it never should. Allocates nothing in the processing form unless
    // an image outgrows the copy made at the lock.
    void RefreshEffectsSetting(RefreshForm form, std::vector<SdkInstanceSettings>* settings) noexcept;
    // [notification thread] Hands the newest parameters to the proxies of
    // offloaded effects, under the process-wide settings mutex.
    void RefreshOffloadedEffects() noexcept;

protected:
    // [real-time thread] Hands parameters committed since the last call to the CPU processors.
    void RefreshParameters() noexcept;
    void SetRefreshBypass() noexcept;
    void LoadSettings(RefreshForm form, const SdkChainEntry& entry, const CompiledParameterEntry& parameters,
                      bool enabled, std::vector<SdkInstanceSettings>* settings) noexcept;
    void PassThrough(float* input, float* output, std::uint32_t frames) noexcept;

    KivApoClassInfo m_classInfo;
    std::atomic<bool> m_bypassProcessing{false};
    std::uint32_t m_audioProcessingMode = kModeDefault;
    std::uint32_t m_inputChannels = 0;
    std::uint32_t m_outputChannels = 0;
    std::uint32_t m_inputMaxFrames = 0;
    std::uint32_t m_outputMaxFrames = 0;
    StreamDescription m_inputFormat;
    StreamDescription m_outputFormat;
    KivRingBuffer m_inputFifo;
    KivRingBuffer m_outputFifo;
    float** m_ppInputRingBuffer = nullptr;
    float** m_ppOutputRingBuffer = nullptr;
    float** m_ppAlignedInputs = nullptr;
    std::uint32_t m_alignedInputCount = 0;
    std::uint32_t m_bypassLogCounter = 0;
    std::atomic<bool> m_bNoContentMode{true};
    std::unique_ptr<IKivProductDefinition> m_pProduct;
    std::unique_ptr<IKivMMDevice> m_pDevice;
    std::unique_ptr<IKivPropertyStore> m_pEndpointProperties;
    std::unique_ptr<IKivPropertyStore> m_pCommonPropStore;
    std::u16string m_deviceId;
    GUID m_endpointGuid{};
    EndpointType m_endpointType = kEndpointUnsupported;
    KivApoRtThreadId m_rtThreadId;
    IKivParameterStorage* m_pStorage = nullptr;
    std::vector<SdkChainEntry> m_chain;
    std::unique_ptr<IKivSdkProcessorList> m_pProcessorList;
    std::unique_ptr<ApoParameterManager> m_pParameterManager;
    // Per chain entry, the real-time refresh's copy of the defaults it loads
    // and the generation it saw; for the notification thread's refresh of
    // offloaded effects, its copy of every image it loads and the generation.
    std::vector<CompiledParameterEntry> m_rtParameters;
    std::vector<std::optional<std::uint64_t>> m_rtLastSeen;
    // The generation the real-time entries took in the last processing or
    // connection refresh, when it stood through the whole pass: none else.
    std::optional<std::uint64_t> m_rtPassGeneration;
    std::vector<CompiledParameterEntry> m_offloadParameters;
    std::vector<std::optional<std::uint64_t>> m_offloadLastSeen;
    // Per chain entry, whether it runs on this stream: an effect whose
    // defaults did not compile for the stream's format is bypassed alone.
    std::vector<std::uint8_t> m_entryRuns;
    // Per chain entry, whether it was enabled at some time of this stream
    // (set by the refreshes, reported when the stream stops).
    std::unique_ptr<std::atomic<bool>[]> m_entryRan;
    // Never shrunk while the object lives, so the current mode can be read
    // without a lock; the notification and configuration threads add to it
    // under m_contentModeLock.
    std::list<GUID> m_seenContentModes;
    std::mutex m_contentModeLock;
    std::atomic<const GUID*> m_pCurrentContentMode{nullptr};
    // The mode of the last processing or connection refresh; none for the nil
    // mode. The notification refresh keeps its own (under the settings mutex),
    // so that the proxies follow every mode change whatever the real-time
    // thread applied meanwhile.
    std::atomic<const GUID*> m_lastAppliedContentMode{nullptr};
    const GUID* m_offloadAppliedContentMode = nullptr;
    std::atomic<std::uint32_t> m_disableState{0};
    // The bypass was set by a refresh (no content mode, unexpected result), not
    // by a failed set-up: the next lock looks again.
    std::atomic<bool> m_refreshBypass{false};
    std::atomic<bool> m_chainRunning{false};
};
