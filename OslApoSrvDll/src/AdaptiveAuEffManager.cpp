/*
 * Follows the default communications capture endpoint and, while both enable values are set, runs
 * one scenario switch for it on a worker thread. Set stores the values under m_lock and signals an
 * event; the notification sink signals another. The worker waits on these, on the stop event and
 * on the timer, and it alone creates, polls and deletes the switch. Timer ticks publish the
 * environment mode and noise level under m_lock, where Get picks them up. Initialize has every
 * handle ready before the thread starts, and the destructor joins the thread before it closes
 * them.
 */
#include "AdaptiveAuEffManager.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "AdaptiveAuEffKeys.h"
#include "OslApoSrvDll.h"
#include "OslTrace.h"
#include "kiv/platform/Synchronization.h"

namespace {

// Used until a switch asks for another period. The worker's own copy starts from the same
// constant, so it matches the timer that Initialize armed.
constexpr UINT32 kDefaultPeriodMs = 100;

// A plain Win32 code is wrapped, so 5 becomes 0x80070005. A code with the top bit set is negative
// as a LONG, counts as an HRESULT already and passes unchanged.
HRESULT LastErrorResult() noexcept {
    const DWORD error = GetLastError();
    return static_cast<LONG>(error) > 0 ? HRESULT_FROM_WIN32(error) : static_cast<HRESULT>(error);
}

// Arming a timer that is already running replaces its old setting, which is how UpdateAAESIns
// changes the pace.
bool ArmTimer(HANDLE timer, UINT32 periodMs) noexcept {
    LARGE_INTEGER due{};
    // A negative due time is relative and counts 100 ns units: 100 ms gives -1000000. The first
    // tick therefore comes one full period from now, not at once.
    due.QuadPart = -static_cast<LONGLONG>(periodMs) * 10000;
    return SetWaitableTimer(timer, &due, static_cast<LONG>(periodMs), nullptr, nullptr, FALSE) != FALSE;
}

}  // namespace

// Wakes the worker when the default capture endpoint changes.
class CAdaptiveAuEffManager::NotificationSink final : public IMMNotificationClient {
public:
    explicit NotificationSink(HANDLE deviceChangedEvent) noexcept : m_hDeviceChangedEvent(deviceChangedEvent) {}

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IMMNotificationClient) {
            *object = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    // The count is kept in a local because the members are gone after delete this.
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }
    HRESULT OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    // The role is ignored, so a change of another capture role wakes the worker too; the worker
    // then compares endpoint ids and drops the ones that change nothing. The callback only sets an
    // event and takes no lock.
    HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole, LPCWSTR) override {
        if (flow == eCapture) SetEvent(m_hDeviceChangedEvent);
        return S_OK;
    }
    HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    // Private, so the object can end only through Release.
    ~NotificationSink() = default;
    // Starts at 1: that reference is the manager's, given back in its destructor or when
    // registration fails.
    std::atomic<ULONG> m_refs{1};
    HANDLE m_hDeviceChangedEvent;  // the manager's; not owned
};

CAdaptiveAuEffManager::CAdaptiveAuEffManager(AdaptiveAuEffSwitchFactory factory) noexcept : m_factory(factory) {}

// Also cleans up after an Initialize that stopped halfway or never ran, which is why each member
// is tested first.
CAdaptiveAuEffManager::~CAdaptiveAuEffManager() {
    // The worker is joined before anything it uses goes, however long it takes.
    if (m_hStopEvent != nullptr) SetEvent(m_hStopEvent);
    // Not joinable when the thread was never started.
    if (m_hWorkerThread.joinable()) m_hWorkerThread.join();
    // The sink goes before the event it signals.
    if (m_pEnumerator != nullptr && m_pNotificationSink != nullptr)
        m_pEnumerator->UnregisterEndpointNotificationCallback(m_pNotificationSink);
    if (m_pNotificationSink != nullptr) m_pNotificationSink->Release();
    for (HANDLE handle : {m_hTimer, m_hDeviceChangedEvent, m_hEnableEvent, m_hStopEvent})
        if (handle != nullptr) CloseHandle(handle);
    // The enumerator goes last: the worker reads endpoints through it and the sink is unregistered
    // through it.
    if (m_pEnumerator != nullptr) m_pEnumerator->Release();
    OSL_TRACE(0, "CAdaptiveAuEffManager destructor");
}

// Every failure returns at once and leaves what was already made to the destructor. The steps
// build on each other: events, timer, sink, registration, then the thread that uses them all.
HRESULT CAdaptiveAuEffManager::Initialize() noexcept {
    if (m_pEnumerator == nullptr) {
        const HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                            reinterpret_cast<void**>(&m_pEnumerator));
        if (FAILED(hr)) {
            m_pEnumerator = nullptr;
            OSL_TRACE(2, "CoCreateInstance(MMDeviceEnumerator) failed: 0x%08X", hr);
            return hr;
        }
    }
    std::u16string endpointId;
    const HRESULT found = GetCurrentDefaultCaptureEndpointId(endpointId);
    // Not fatal: without a default capture device the id stays empty, property reads answer
    // E_NOTFOUND and no switch is made until a device change brings an id.
    if (FAILED(found)) OSL_TRACE(2, "GetCurrentDefaultCaptureEndpointId failed: 0x%08X", found);
    try {
        std::lock_guard lock(m_lock);
        m_EndpointId = endpointId;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }

    // All three events are manual-reset and start unsignalled. The stop event stays set once
    // signalled; the worker resets the other two itself.
    m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hDeviceChangedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hEnableEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hStopEvent == nullptr || m_hDeviceChangedEvent == nullptr || m_hEnableEvent == nullptr) {
        OSL_TRACE(2, "CreateEvent failed");
        return LastErrorResult();
    }
    // FALSE makes the timer auto-reset: one tick releases one wait, and ticks that pass while the
    // worker is busy merge into one.
    m_hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (m_hTimer == nullptr) {
        OSL_TRACE(2, "CreateWaitableTimerW failed");
        return LastErrorResult();
    }
    if (!ArmTimer(m_hTimer, kDefaultPeriodMs)) {
        OSL_TRACE(2, "SetWaitableTimer failed");
        return LastErrorResult();
    }

    m_pNotificationSink = new (std::nothrow) NotificationSink(m_hDeviceChangedEvent);
    if (m_pNotificationSink == nullptr) {
        OSL_TRACE(2, "Failed to create NotificationSink");
        return E_OUTOFMEMORY;
    }
    // Callbacks may arrive on another thread from here on. The event stays set until the worker
    // runs, so a change in between is not lost.
    const HRESULT registered = m_pEnumerator->RegisterEndpointNotificationCallback(m_pNotificationSink);
    if (FAILED(registered)) {
        OSL_TRACE(2, "RegisterEndpointNotificationCallback failed: 0x%08X", registered);
        // Cleared as well as released, so the destructor does not unregister a sink that was never
        // registered.
        m_pNotificationSink->Release();
        m_pNotificationSink = nullptr;
        return registered;
    }

    try {
        // Started last because RunWorker reads the handles and the enumerator without a lock.
        m_hWorkerThread = std::thread([this] { RunWorker(); });
    } catch (const std::system_error&) {
        OSL_TRACE(2, "CreateThread failed");
        return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    }
    OSL_TRACE(0, "initialized successfully with default capture endpoint id: '%s'", endpointId.c_str());
    return S_OK;
}

// Unknown ids, wrong sizes and null data are ignored with S_OK. Otherwise the value is reduced to
// 0 or 1 and m_Enabled becomes the AND of both. Example: feature 1 alone leaves m_Enabled at 0 and
// signals nothing; VOIP 5 is then stored as 1, m_Enabled goes from 0 to 1 and the worker is woken;
// a repeated VOIP 1 changes nothing.
HRESULT CAdaptiveAuEffManager::Set(UINT32 id, UINT32 size, const BYTE* data) noexcept {
    if (size != 4 || data == nullptr || (id != 2 && id != 4)) return S_OK;
    INT32 value = 0;
    // Copied bytewise because the caller's buffer need not be aligned for an INT32.
    std::memcpy(&value, data, sizeof(value));
    bool changed = false;
    {
        // Both last values are written under the lock too: Set may come from several threads.
        std::lock_guard lock(m_lock);
        const INT32 before = m_Enabled;
        if (id == 4) {
            m_LastVOIPEnable = value != 0 ? 1 : 0;
            OSL_TRACE(0, "m_LastVOIPEnable is set to: %d", m_LastVOIPEnable);
        } else {
            m_LastFeatureEnable = value != 0 ? 1 : 0;
            OSL_TRACE(0, "m_LastFeatureEnable is set to: %d", m_LastFeatureEnable);
        }
        m_Enabled = m_LastVOIPEnable != 0 && m_LastFeatureEnable != 0 ? 1 : 0;
        OSL_TRACE(0, "m_Enabled is set to: %d", m_Enabled);
        changed = m_Enabled != before;
    }
    // Signalled after the lock is released, so the woken worker does not run into it. Without an
    // event the values are still stored, and a worker started later reads them first.
    if (changed && m_hEnableEvent != nullptr) {
        OSL_TRACE(0, "SetEvent(m_hEnableEvent)");
        SetEvent(m_hEnableEvent);
    }
    return S_OK;
}

// The checks run in a fixed order: null size, unknown id, short buffer, null data. So an unknown
// id is reported as such even when the buffer is too small.
HRESULT CAdaptiveAuEffManager::Get(UINT32 id, UINT32* size, BYTE* data) noexcept {
    if (size == nullptr) return E_POINTER;
    std::u16string endpointId;
    try {
        // The id is copied so that the property store is read without holding m_lock, which the
        // worker and Set need.
        std::lock_guard lock(m_lock);
        endpointId = m_EndpointId;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (id < 1 || id > 3) {
        OSL_TRACE(1, "unknown Id=%u", id);
        return E_NOTIMPL;
    }
    // Lets a caller ask for the size: 0 in gives 4 out with the error. With 16 in, the call
    // succeeds and *size becomes 4 after the result is written.
    if (*size < 4) {
        *size = 4;
        return STRSAFE_E_INSUFFICIENT_BUFFER;
    }
    if (data == nullptr) return S_OK;
    if (id == 1) {
        BOOL supported = FALSE;
        const HRESULT hr = GetSupported(endpointId, &supported);
        // Neither data nor *size has been touched at this point.
        if (FAILED(hr)) return hr;
        const INT32 value = supported ? 1 : 0;
        std::memcpy(data, &value, sizeof(value));
    } else {
        std::lock_guard lock(m_lock);
        if (id == 2)
            std::memcpy(data, &m_nEnvMode, sizeof(m_nEnvMode));
        else
            std::memcpy(data, &m_fNoiseLevel, sizeof(m_fNoiseLevel));
    }
    *size = 4;
    return S_OK;
}

// Opens the endpoint's property store for one read and caches nothing. *value is written only when
// a VT_UI4 was found, and every path after GetDevice releases what it opened.
HRESULT CAdaptiveAuEffManager::ReadDeviceValue(const std::u16string& endpointId, const PROPERTYKEY& key,
                                               const char16_t* keyName, ULONG* value) noexcept {
    if (m_pEnumerator == nullptr) return E_UNEXPECTED;
    if (endpointId.empty()) return E_NOTFOUND;
    IMMDevice* device = nullptr;
    HRESULT hr = m_pEnumerator->GetDevice(endpointId.c_str(), &device);
    if (FAILED(hr)) return hr;
    IPropertyStore* store = nullptr;
    hr = device->OpenPropertyStore(STGM_READ, &store);
    // A success code with no store is turned into E_FAIL, so the caller cannot take it for a
    // value.
    if (FAILED(hr) || store == nullptr) {
        OSL_TRACE(1, "OpenPropertyStore failed: 0x%08X, on device %s", hr, endpointId.c_str());
        device->Release();
        return FAILED(hr) ? hr : E_FAIL;
    }
    PROPVARIANT stored;
    // Makes the PropVariantClear below valid even when GetValue fails.
    PropVariantInit(&stored);
    hr = store->GetValue(key, &stored);
    if (FAILED(hr)) {
        OSL_TRACE(1, "GetValue(%s) failed: 0x%08X, on device %s", keyName, hr, endpointId.c_str());
    } else if (stored.vt != VT_UI4) {
        // No conversion is tried. A property that is not there comes back as VT_EMPTY with a
        // success code, so it ends here too.
        OSL_TRACE(1, "GetValue(%s) type mismatch: vt=%u, on device %s", keyName, stored.vt, endpointId.c_str());
        hr = TYPE_E_TYPEMISMATCH;
    } else {
        *value = stored.ulVal;
        // Other success codes of GetValue are reduced to S_OK.
        hr = S_OK;
    }
    PropVariantClear(&stored);
    store->Release();
    device->Release();
    return hr;
}

HRESULT CAdaptiveAuEffManager::GetSupported(const std::u16string& endpointId, BOOL* supported) noexcept {
    if (supported == nullptr) return E_POINTER;
    *supported = FALSE;
    ULONG value = 0;
    const HRESULT hr =
        ReadDeviceValue(endpointId, PKEY_ADAPTIVE_AUDIO_EFFECT_SUPPORT, u"PKEY_ADAPTIVE_AUDIO_EFFECT_SUPPORT", &value);
    if (FAILED(hr)) return hr;
    *supported = value != 0 ? TRUE : FALSE;
    OSL_TRACE(0, "GetSupported: Endpoint '%s' supported=%d", endpointId.c_str(), *supported);
    return S_OK;
}

// Values from 0x80000000 up turn negative in the cast; UpdateAAESIns refuses them together with 0.
HRESULT CAdaptiveAuEffManager::GetScenarioId(const std::u16string& endpointId, INT32* scenarioId) noexcept {
    if (scenarioId == nullptr) return E_POINTER;
    *scenarioId = 0;
    ULONG value = 0;
    const HRESULT hr = ReadDeviceValue(endpointId, PKEY_ADAPTIVE_AUDIO_EFFECT_SCENARIO_ID,
                                       u"PKEY_ADAPTIVE_AUDIO_EFFECT_SCENARIO_ID", &value);
    if (FAILED(hr)) return hr;
    *scenarioId = static_cast<INT32>(value);
    OSL_TRACE(0, "GetScenarioId: Endpoint '%s' has ScenarioId=%d", endpointId.c_str(), *scenarioId);
    return S_OK;
}

HRESULT CAdaptiveAuEffManager::GetCurrentDefaultCaptureEndpointId(std::u16string& endpointId) noexcept {
    endpointId.clear();
    if (m_pEnumerator == nullptr) return E_UNEXPECTED;
    IMMDevice* device = nullptr;
    HRESULT hr = m_pEnumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, &device);
    if (FAILED(hr)) return hr;
    LPWSTR id = nullptr;
    hr = device->GetId(&id);
    device->Release();
    if (FAILED(hr)) return hr;
    // Caught here rather than let through, so the string from GetId is freed on this path too.
    try {
        endpointId = id;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    CoTaskMemFree(id);
    return hr;
}

// When disabled it returns S_OK with no switch, so callers must test *created and not only the
// result. On success the caller owns the switch; on failure *created stays null.
HRESULT CAdaptiveAuEffManager::UpdateAAESIns(const std::u16string& endpointId, INT32 enabled, UINT32* periodMs,
                                             IAdaptiveAuEffSwitch** created) noexcept {
    if (periodMs == nullptr || created == nullptr) return E_POINTER;
    *created = nullptr;
    if (enabled == 0) return S_OK;
    INT32 scenarioId = 0;
    if (FAILED(GetScenarioId(endpointId, &scenarioId)) || scenarioId <= 0) return E_FAIL;
    IAdaptiveAuEffSwitch* made = m_factory(static_cast<UINT32>(scenarioId));
    OSL_TRACE(0, "CreateAdaptiveAuEffSwitch(%d) returned: %p", scenarioId, static_cast<void*>(made));
    if (made == nullptr) return E_FAIL;
    const HRESULT hr = made->Initialize(endpointId.c_str());
    if (FAILED(hr)) {
        OSL_TRACE(2, "IAdaptiveAuEffSwitch::Initialize failed: 0x%08X", hr);
        // Not handed out yet, so it has to be deleted here.
        delete made;
        return E_FAIL;
    }
    UINT32 wanted = 0;
    // A failed call or a period of 0 keeps the current pace. Example: at 100 ms a switch asking
    // for 500 rearms the timer and sets *periodMs to 500; a later switch asking for 500 leaves the
    // timer alone. The pace does not fall back to 100 when a switch goes.
    if (SUCCEEDED(made->GetPeriod(&wanted)) && wanted != 0 && wanted != *periodMs) {
        *periodMs = wanted;
        OSL_TRACE(0, "IAdaptiveAuEffSwitch requested new freq: %u ms", wanted);
        if (m_hTimer != nullptr && !ArmTimer(m_hTimer, wanted))
            OSL_TRACE(2, "SetWaitableTimer failed to update period to %u ms", wanted);
    }
    *created = made;
    return S_OK;
}

// The switch, its period and the working copies of the enable state and endpoint id are locals, so
// they need no lock. m_lock is taken only to exchange values with the callers' threads.
void CAdaptiveAuEffManager::RunWorker() noexcept {
    // CoUninitialize below must pair with a successful call only; S_FALSE counts as success.
    const bool comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    IAdaptiveAuEffSwitch* current = nullptr;
    UINT32 periodMs = kDefaultPeriodMs;
    INT32 enabled = 0;
    std::u16string endpointId;
    bool running = true;
    try {
        std::lock_guard lock(m_lock);
        enabled = m_Enabled;
        endpointId = m_EndpointId;
    } catch (const std::bad_alloc&) {
        running = false;
    }
    OSL_TRACE(0, "Initial default capture endpoint id in worker: '%s', bEnable: %d", endpointId.c_str(), enabled);
    if (running && enabled != 0) {
        const HRESULT hr = UpdateAAESIns(endpointId, enabled, &periodMs, &current);
        OSL_TRACE(0, "Initial IAdaptiveAuEffSwitch created: hr=0x%08X, freq=%u ms", hr, periodMs);
    }

    // The order matters: when several are signalled the lowest index is returned, so a stop
    // request wins over a tick, and a tick over the two change events.
    const HANDLE waits[] = {m_hStopEvent, m_hTimer, m_hDeviceChangedEvent, m_hEnableEvent};
    while (running) {
        const DWORD woken = WaitForMultipleObjects(4, waits, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0 + 1) {
            // The timer keeps running while there is no switch; such ticks leave the published
            // mode and level as they were.
            if (current == nullptr) continue;
            INT32 mode = 0;
            const HRESULT hr = current->Process(&mode);
            OSL_TRACE(0, "IAdaptiveAuEffSwitch::Process() called: hr=0x%08X, nEnvMode=%d", hr, mode);
            // A failing switch is dropped and not replaced until the endpoint or the enable state
            // changes. The mode is still published: 0, unless Process wrote another value before
            // it failed.
            if (FAILED(hr)) {
                delete current;
                current = nullptr;
            }
            float level = 0.0f;
            const bool haveLevel = current != nullptr && SUCCEEDED(current->GetNoiseLevel(&level));
            // Taken only after Process and GetNoiseLevel have returned, so Get and Set never wait
            // for them. Without a new level the last one stays.
            std::lock_guard lock(m_lock);
            m_nEnvMode = mode;
            if (haveLevel) m_fNoiseLevel = level;
        } else if (woken == WAIT_OBJECT_0 + 2) {
            // Reset before the new state is read, so a change arriving meanwhile wakes the worker again.
            ResetEvent(m_hDeviceChangedEvent);
            std::u16string latest;
            // With no endpoint to move to, the old id and switch are kept.
            if (FAILED(GetCurrentDefaultCaptureEndpointId(latest))) continue;
            bool changed = false;
            try {
                std::lock_guard lock(m_lock);
                if (latest != m_EndpointId) {
                    m_EndpointId = latest;
                    endpointId = latest;
                    changed = true;
                }
            } catch (const std::bad_alloc&) {
                continue;
            }
            if (!changed) continue;
            OSL_TRACE(0, "Default capture endpoint changed to: '%s'\n", endpointId.c_str());
            // The old switch goes before the new one is made, so two never exist side by side.
            delete current;
            current = nullptr;
            if (enabled != 0) {
                const HRESULT hr = UpdateAAESIns(endpointId, enabled, &periodMs, &current);
                OSL_TRACE(0, "New IAdaptiveAuEffSwitch created: hr=0x%08X, freq=%u ms", hr, periodMs);
            }
        } else if (woken == WAIT_OBJECT_0 + 3) {
            ResetEvent(m_hEnableEvent);
            INT32 now = 0;
            {
                std::lock_guard lock(m_lock);
                now = m_Enabled;
            }
            std::printf("bEnable changed to: %d\n", now);
            std::fflush(stdout);
            // Quick changes can merge: on, off, on before the worker looks leaves the state equal,
            // and the running switch is kept. The same test drops a signal whose change was
            // already in the first snapshot.
            if (now == enabled) continue;
            enabled = now;
            OSL_TRACE(0, "bEnable changed to: %d, updating IAdaptiveAuEffSwitch\n", enabled);
            delete current;
            current = nullptr;
            if (enabled != 0) UpdateAAESIns(endpointId, enabled, &periodMs, &current);
        } else {
            running = false;  // the stop event, or a failed wait
        }
    }
    // Deleted while COM is still up on this thread, in case the switch holds COM objects.
    delete current;
    if (comReady) CoUninitialize();
}
