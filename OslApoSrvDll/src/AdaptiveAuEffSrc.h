// The noise-level source of a scenario switch: the level that another
// component of the audio stack publishes per endpoint and processing mode in
// shared memory, and the audio DSP's noise detection through its parameter
// server, bound to the device that carries the endpoint's software IO
// connector (found by a device-topology walk).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "AdaptiveAuEffSwitch.h"
#include "HkrComDllHelper.h"
#include "OslMMDeviceCollection.h"
#include "kiv/platform/HapParamWrap.h"

inline constexpr INT32 AAESrcId_NSM_Noise_Level = 1;
inline constexpr INT32 AAESrcId_AMD_DSP_APO_Noise_Level = 2;
inline constexpr INT32 AAESrcCtrlId_AMD_DSP_APO_Mode = 1;

// GetSource of a level when no finite level has been published (yet).
inline constexpr HRESULT AAESRC_E_NO_LEVEL = MakeHResult(0x80070015u);  // HRESULT_FROM_WIN32(ERROR_NOT_READY)

class IAdaptiveAuEffSrc {
public:
    virtual ~IAdaptiveAuEffSrc() = default;
    // [owner thread, once]
    virtual HRESULT Initialize(const WCHAR* endpointId) = 0;
    // [owner thread] id AAESrcId_*, 4 bytes: a float level in dB, always finite.
    virtual HRESULT GetSource(INT32 id, UINT32 size, void* out) = 0;
    // [owner thread] id AAESrcCtrlId_AMD_DSP_APO_Mode, 4 bytes: a 32-bit mode.
    virtual HRESULT SetSource(INT32 id, UINT32 size, const void* in) = 0;
};

// A new source owned by the caller; none when allocation fails.
IAdaptiveAuEffSrc* CreateDefaultAdaptiveAuEffSrc() noexcept;

// One shared-memory section: opened read-only, owned by the system account,
// with its companion mutex opened (never created) only around unmapping.
class NamedSharedMemoryUtil_Compact {
public:
    NamedSharedMemoryUtil_Compact() = default;
    NamedSharedMemoryUtil_Compact(const NamedSharedMemoryUtil_Compact&) = delete;
    NamedSharedMemoryUtil_Compact& operator=(const NamedSharedMemoryUtil_Compact&) = delete;
    virtual ~NamedSharedMemoryUtil_Compact() { Close(); }

    // Maps the first 12 bytes of the section; false while it does not exist
    // or when it is not the system's.
    bool Open(const std::u16string& name) noexcept;
    // The level at offset 4, read as one aligned 32-bit load.
    float ReadLevel() const noexcept;
    bool Lock() noexcept;
    void Unlock() noexcept;
    // Unmaps the view and closes the mapping.
    void CloseMapping() noexcept;
    // As CloseMapping, and closes the mutex, without taking it.
    void Close() noexcept;
    bool IsOpened() const noexcept { return m_bOpened != 0; }

private:
    HANDLE m_hMutex = nullptr;
    INT32 m_bOpened = 0;
    std::u16string m_Name;
    HANDLE m_hMapping = nullptr;
    const void* m_pView = nullptr;
    UINT32 m_nViewSize = 0;
};

class CDefaultAdaptiveAuEffSrc final : public IAdaptiveAuEffSrc {
public:
    CDefaultAdaptiveAuEffSrc() noexcept = default;
    ~CDefaultAdaptiveAuEffSrc() override;

    HRESULT Initialize(const WCHAR* endpointId) override;
    HRESULT GetSource(INT32 id, UINT32 size, void* out) override;
    HRESULT SetSource(INT32 id, UINT32 size, const void* in) override;

private:
    void RunWorker() noexcept;
    void MapShareMemoryBuffers() noexcept;
    HRESULT GetApoNoiseLevelFromNSM(float* level) noexcept;
    HRESULT GetAmdDspApoNoiseLevel(float* level) noexcept;
    HRESULT SetAmdDspApoMode(INT32 mode) noexcept;
    HRESULT InitializeAmdDspInfo() noexcept;
    void ReleaseDspInterfaces() noexcept;

    INT32 m_bInitialized = 0;
    std::thread m_hWorkerThread;
    HANDLE m_hStopEvent = nullptr;
    HANDLE m_hTimer = nullptr;
    std::u16string m_EndpointId;
    NamedSharedMemoryUtil_Compact m_Sections[3];
    std::atomic<INT32> m_bMapped[3] = {0, 0, 0};  // published after the section is complete
    float m_fLastLevel[3] = {0.0f, 0.0f, 0.0f};
    IHapParamWrap* m_pParamWrap = nullptr;
    IHapParamWrapExt3* m_pParamWrapExt3 = nullptr;
    INT32 m_nModuleStatus = 0;
    IMMDevice* m_pSoftwareIoDevice = nullptr;
    std::unique_ptr<COslMMDeviceCollection> m_pDeviceCollection;
    HkrComDllHelper m_DllHelper;
};
