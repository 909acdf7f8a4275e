// The engine behind the library handle: keeps the caller's two enable values,
// follows the default capture endpoint of the communications role and runs
// one worker thread, paced by a waitable timer, that owns the scenario switch
// of the current endpoint while switching is enabled.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "AdaptiveAuEffSwitch.h"
#include "kiv/platform/MMDevice.h"

class CAdaptiveAuEffManager {
public:
    // The factory makes the switches (a seam for tests).
    explicit CAdaptiveAuEffManager(AdaptiveAuEffSwitchFactory factory = &CreateAdaptiveAuEffSwitch) noexcept;
    // [the thread that owns the handle] Stops the worker and waits for it.
    ~CAdaptiveAuEffManager();
    CAdaptiveAuEffManager(const CAdaptiveAuEffManager&) = delete;
    CAdaptiveAuEffManager& operator=(const CAdaptiveAuEffManager&) = delete;

    // [caller thread, once; COM usable there] Starts the worker.
    HRESULT Initialize() noexcept;
    // [any thread] Setting ids 2 (feature) and 4 (VOIP), 4 bytes each; always S_OK.
    HRESULT Set(UINT32 id, UINT32 size, const BYTE* data) noexcept;
    // [any thread] Result ids 1 (support), 2 (environment mode), 3 (noise level).
    HRESULT Get(UINT32 id, UINT32* size, BYTE* data) noexcept;

    // [any thread] PKEY_ADAPTIVE_AUDIO_EFFECT_SUPPORT of the endpoint, as 0 or 1.
    HRESULT GetSupported(const std::u16string& endpointId, BOOL* supported) noexcept;
    // [any thread] PKEY_ADAPTIVE_AUDIO_EFFECT_SCENARIO_ID of the endpoint.
    HRESULT GetScenarioId(const std::u16string& endpointId, INT32* scenarioId) noexcept;

private:
    class NotificationSink;

    HRESULT ReadDeviceValue(const std::u16string& endpointId, const PROPERTYKEY& key, const char16_t* keyName,
                            ULONG* value) noexcept;
    HRESULT GetCurrentDefaultCaptureEndpointId(std::u16string& endpointId) noexcept;
    // [worker] A switch for the endpoint when enabled; *period follows what it asks for.
    HRESULT UpdateAAESIns(const std::u16string& endpointId, INT32 enabled, UINT32* periodMs,
                          IAdaptiveAuEffSwitch** created) noexcept;
    void RunWorker() noexcept;

    AdaptiveAuEffSwitchFactory m_factory;
    IMMDeviceEnumerator* m_pEnumerator = nullptr;
    NotificationSink* m_pNotificationSink = nullptr;
    std::mutex m_lock;  // guards the fields down to m_fNoiseLevel
    std::u16string m_EndpointId;
    INT32 m_Enabled = 0;
    INT32 m_LastVOIPEnable = 0;
    INT32 m_LastFeatureEnable = 0;
    INT32 m_nEnvMode = 0;
    float m_fNoiseLevel = 0.0f;
    std::thread m_hWorkerThread;
    HANDLE m_hStopEvent = nullptr;
    HANDLE m_hDeviceChangedEvent = nullptr;
    HANDLE m_hEnableEvent = nullptr;
    HANDLE m_hTimer = nullptr;
};
