/*
 * Supplies the noise level of one capture endpoint from two sources: three shared memory sections,
 * one per processing mode, and the parameter interface of an audio DSP, which also takes a mode.
 * Initialize stores the endpoint id, from which the section names are built, and has to succeed
 * before GetSource and SetSource do anything. A worker then retries the unmapped sections on a
 * timer and publishes each finished one through its m_bMapped flag, so readers take no lock. The
 * DSP channel may fail to come up without affecting the sections.
 */
#include "AdaptiveAuEffSrc.h"

#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

#include "OslTrace.h"
#include "kiv/platform/SharedMemory.h"

namespace {

// ReadLevel takes the four bytes at offset 4, so the view has to cover at least bytes 0 to 7.
constexpr UINT32 kViewSize = 12;
constexpr DWORD kMapPeriodMs = 2000;
// Applies per section: the destructor can wait this long for each of the three, 30 s in all.
constexpr DWORD kMutexWaitMs = 10000;
constexpr std::uint32_t kDspModeParameter = 999;
constexpr std::uint32_t kNoiseDetParameter = 507;
constexpr std::uint32_t kNoiseDetInfoBufferSize = 64000;
constexpr GUID kDspContext = Kiv::Platform::MakeGuid("4A0B7506-F537-4BA7-809A-5DC134E0D7DE");
constexpr GUID kDspModule = Kiv::Platform::MakeGuid("582BABB6-9D93-4B4E-876E-804297538F84");

// Index 0 communications, 1 raw, 2 default processing mode.
constexpr const char16_t* kProcessingModes[3] = {
    u"{98951333-B9CD-48B1-A0A3-FF40682D73F7}",
    u"{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}",
    u"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}",
};

// Takes the pointer by reference and clears it, so releasing twice does nothing the second time.
template <typename T>
void ReleaseInterface(T*& object) noexcept {
    if (object != nullptr) object->Release();
    object = nullptr;
}

// Named objects another process made are trusted only when the system owns them.
bool OwnedBySystem(HANDLE object) noexcept {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    // The owner SID points into the descriptor, so it must be examined before LocalFree. A failed
    // query above counts as not owned by the system.
    const bool system = IsWellKnownSid(owner, WinLocalSystemSid) != FALSE;
    LocalFree(descriptor);
    return system;
}

}  // namespace

// Expects no mapping to be held, since the fields are overwritten without closing anything;
// MapShareMemoryBuffers calls it only for unmapped slots. A failed attempt closes what it opened,
// so it can simply be repeated.
bool NamedSharedMemoryUtil_Compact::Open(const std::u16string& name) noexcept {
    try {
        m_Name = name;
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_bOpened = 0;
    m_hMapping = nullptr;
    m_pView = nullptr;
    m_nViewSize = kViewSize;
    // Only read: the view is read-only, and the section must be the system's.
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, m_Name.c_str());
    // The usual case until the producer has created the section; the worker tries again on its
    // next tick.
    if (mapping == nullptr) return false;
    if (!OwnedBySystem(mapping)) {
        OSL_TRACE(2, "NSM buffer '%s' is not owned by the system, ignored", m_Name.c_str());
        CloseHandle(mapping);
        return false;
    }
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kViewSize);
    if (view == nullptr) {
        CloseHandle(mapping);
        return false;
    }
    // The members are filled only when every step has worked, m_bOpened last.
    m_hMapping = mapping;
    m_pView = view;
    m_bOpened = 1;
    return true;
}

// The view must be mapped; callers check this first. The bits are copied into the float instead of
// being converted, so 0xC2480000 reads as -50.0.
float NamedSharedMemoryUtil_Compact::ReadLevel() const noexcept {
    // Written by another process: one aligned 32-bit load, no lock.
    const std::uint32_t bits =
        __atomic_load_n(reinterpret_cast<const std::uint32_t*>(static_cast<const BYTE*>(m_pView) + 4), __ATOMIC_RELAXED);
    float level = 0.0f;
    std::memcpy(&level, &bits, sizeof(level));
    return level;
}

// Opens the mutex on first use, named after the section with a suffix. True means this thread owns
// it and must call Unlock; every false return leaves m_hMutex null, so the next call opens it
// afresh.
bool NamedSharedMemoryUtil_Compact::Lock() noexcept {
    if (m_hMutex == nullptr) {
        // The producer makes the mutex; opening never creates one, and a
        // mutex that is not the system's is not used.
        std::u16string name;
        try {
            name = m_Name + u"_MUTEX";
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_hMutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        if (m_hMutex == nullptr) return false;
        if (!OwnedBySystem(m_hMutex)) {
            CloseHandle(m_hMutex);
            m_hMutex = nullptr;
            return false;
        }
    }
    // The wait is bounded, so a producer that never lets go cannot block the caller for good.
    if (WaitForSingleObject(m_hMutex, kMutexWaitMs) == WAIT_OBJECT_0) return true;
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
    return false;
}

void NamedSharedMemoryUtil_Compact::Unlock() noexcept {
    if (m_hMutex == nullptr) return;
    ReleaseMutex(m_hMutex);
    // The handle is given up along with the ownership, so the next Lock looks the mutex up by name
    // again.
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}

// Leaves the mutex alone, so it can run between Lock and Unlock, as the destructor does.
void NamedSharedMemoryUtil_Compact::CloseMapping() noexcept {
    m_bOpened = 0;
    if (m_pView != nullptr) UnmapViewOfFile(m_pView);
    if (m_hMapping != nullptr) CloseHandle(m_hMapping);
    m_pView = nullptr;
    m_hMapping = nullptr;
}

void NamedSharedMemoryUtil_Compact::Close() noexcept {
    CloseMapping();
    if (m_hMutex != nullptr) CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}

// Null when memory runs out; otherwise the caller owns the object.
IAdaptiveAuEffSrc* CreateDefaultAdaptiveAuEffSrc() noexcept { return new (std::nothrow) CDefaultAdaptiveAuEffSrc(); }

CDefaultAdaptiveAuEffSrc::~CDefaultAdaptiveAuEffSrc() {
    if (m_hStopEvent != nullptr) SetEvent(m_hStopEvent);
    // The worker fills m_Sections and sets m_bMapped, so it must have ended before the sections
    // are taken down.
    if (m_hWorkerThread.joinable()) m_hWorkerThread.join();
    for (HANDLE handle : {m_hTimer, m_hStopEvent})
        if (handle != nullptr) CloseHandle(handle);
    for (int i = 0; i < 3; ++i) {
        if (m_bMapped[i].load(std::memory_order_acquire) == 0) continue;
        // Unmapped under the producer's mutex when it can be had; else by Close below.
        if (m_Sections[i].Lock()) {
            m_Sections[i].CloseMapping();
            m_Sections[i].Unlock();
        }
        m_bMapped[i] = 0;
    }
    ReleaseDspInterfaces();
    m_DllHelper.FreeLibraries();  // after the objects made from them are gone
}

// Sets up the timer, the stop event, a first mapping round and the worker; a failure in these
// fails the call. m_bInitialized is set only at the end, so a failed call may be repeated, while a
// call after success gets E_FAIL.
HRESULT CDefaultAdaptiveAuEffSrc::Initialize(const WCHAR* endpointId) {
    OSL_TRACE(0, "CDefaultAdaptiveAuEffSrc::Initialize: EndpointId='%s'", endpointId != nullptr ? endpointId : u"(null)");
    if (endpointId == nullptr) return E_INVALIDARG;
    if (m_bInitialized != 0) return E_FAIL;
    try {
        m_EndpointId = endpointId;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER due{};
    // Relative time in 100 ns units: 2000 ms gives -20000000. The first tick comes after a full
    // period, hence the direct mapping call further down.
    due.QuadPart = -static_cast<LONGLONG>(kMapPeriodMs) * 10000;
    HRESULT hr = S_OK;
    if (m_hTimer == nullptr) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        OSL_TRACE(2, "CreateWaitableTimerW failed: 0x%08X", hr);
    } else if (!SetWaitableTimer(m_hTimer, &due, kMapPeriodMs, nullptr, nullptr, FALSE)) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        OSL_TRACE(2, "SetWaitableTimer failed: 0x%08X", hr);
    } else if ((m_hStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr)) == nullptr) {
        hr = HRESULT_FROM_WIN32(GetLastError());
        OSL_TRACE(2, "CreateEventW failed: 0x%08X", hr);
    }
    // The chain above stops at its first failure, so both handles exist here.
    if (SUCCEEDED(hr)) {
        // Sections that exist already are read from the first tick on.
        MapShareMemoryBuffers();
        try {
            // Started after the direct call has returned, so two rounds of MapShareMemoryBuffers
            // never overlap.
            m_hWorkerThread = std::thread([this] { RunWorker(); });
        } catch (const std::system_error&) {
            hr = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
            OSL_TRACE(2, "CreateThread (worker) failed: 0x%08X", hr);
        }
    }
    if (FAILED(hr)) {
        // Cleared as well as closed, so the destructor does not close them a second time.
        for (HANDLE* handle : {&m_hTimer, &m_hStopEvent}) {
            if (*handle != nullptr) CloseHandle(*handle);
            *handle = nullptr;
        }
        return hr;
    }
    InitializeAmdDspInfo();  // the DSP channel is optional
    m_bInitialized = 1;
    OSL_TRACE(0, "CDefaultAdaptiveAuEffSrc initialized successfully with endpoint id: '%s'", m_EndpointId.c_str());
    return S_OK;
}

void CDefaultAdaptiveAuEffSrc::RunWorker() noexcept {
    OSL_TRACE(0, "CDefaultAdaptiveAuEffSrc::RunWorker started");
    // With both signalled the stop event wins because it comes first. A failed wait ends the loop
    // as well.
    const HANDLE waits[] = {m_hStopEvent, m_hTimer};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) MapShareMemoryBuffers();
}

// Runs first on the initializing thread and later on the worker. A mapped slot is skipped for
// good, so its section is not replaced under a reader; only the destructor unmaps it.
void CDefaultAdaptiveAuEffSrc::MapShareMemoryBuffers() noexcept {
    std::u16string base;
    try {
        // Only the part from the last brace on goes into the name: {0.0.1.00000000}.{abc}
        // contributes {abc}. An id without a brace is used whole.
        const std::size_t brace = m_EndpointId.rfind(u'{');
        base = u"Global\\Osl_Gen4BSSNLT2_" + (brace == std::u16string::npos ? m_EndpointId : m_EndpointId.substr(brace)) +
               u"_";
    } catch (const std::bad_alloc&) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        if (m_bMapped[i].load(std::memory_order_acquire) != 0) continue;
        std::u16string name;
        try {
            name = base + kProcessingModes[i];
        } catch (const std::bad_alloc&) {
            return;
        }
        if (m_Sections[i].Open(name)) {
            m_bMapped[i].store(1, std::memory_order_release);  // after the section is complete
            OSL_TRACE(0, "Mapped NSM buffer: '%s'", name.c_str());
        } else {
            OSL_TRACE(2, "Failed to map NSM buffer: '%s', hr=0x%08X", name.c_str(), E_FAIL);
        }
    }
}

// Goes through the sections in order and stops at the first whose level differs from its last
// reading; if none differs, the last finite one read is returned. Example: with last levels -50,
// -60, -70 and present ones -50, -58, -70, section 1 has changed, so -58 is returned and section 2
// is not read.
HRESULT CDefaultAdaptiveAuEffSrc::GetApoNoiseLevelFromNSM(float* out) noexcept {
    bool found = false;
    float level = 0.0f;
    for (int i = 0; i < 3; ++i) {
        // The acquire load pairs with the release store in MapShareMemoryBuffers: once the flag is
        // seen, the section's fields are complete.
        if (m_bMapped[i].load(std::memory_order_acquire) == 0 || !m_Sections[i].IsOpened()) continue;
        const float read = m_Sections[i].ReadLevel();
        if (!std::isfinite(read)) continue;  // never handed on
        found = true;
        level = read;
        if (read != m_fLastLevel[i]) {
            m_fLastLevel[i] = read;
            OSL_TRACE(0, "GetApoNoiseLevelFromNSM: Mode=%d, NoiseLevel=%.2f", i, static_cast<double>(read));
            // A change in a later section is not lost: its last level is untouched, so a later
            // call still sees the difference.
            break;
        }
    }
    // Told apart from a real reading by its own code, and *out is left unwritten.
    if (!found) return AAESRC_E_NO_LEVEL;
    std::memcpy(out, &level, sizeof(level));
    return S_OK;
}

// The id is checked before the size and the pointer. Both sources yield one 32-bit float, so any
// size other than 4 is refused.
HRESULT CDefaultAdaptiveAuEffSrc::GetSource(INT32 id, UINT32 size, void* out) {
    if (m_bInitialized == 0) return E_FAIL;
    OSL_TRACE(0, "Id=%d, Size=%u", id, size);
    if (id != AAESrcId_NSM_Noise_Level && id != AAESrcId_AMD_DSP_APO_Noise_Level) return E_INVALIDARG;
    if (size != 4 || out == nullptr) return E_INVALIDARG;
    if (id == AAESrcId_NSM_Noise_Level) return GetApoNoiseLevelFromNSM(static_cast<float*>(out));
    return GetAmdDspApoNoiseLevel(static_cast<float*>(out));
}

// The mode is passed on as it is, without a range check.
HRESULT CDefaultAdaptiveAuEffSrc::SetSource(INT32 id, UINT32 size, const void* in) {
    if (m_bInitialized == 0) return E_FAIL;
    OSL_TRACE(0, "Id=%d, Size=%u", id, size);
    if (id != AAESrcCtrlId_AMD_DSP_APO_Mode || size != 4 || in == nullptr) return E_INVALIDARG;
    INT32 mode = 0;
    std::memcpy(&mode, in, sizeof(mode));
    return SetAmdDspApoMode(mode);
}

HRESULT CDefaultAdaptiveAuEffSrc::SetAmdDspApoMode(INT32 mode) noexcept {
    // Non-null only when the whole DSP setup succeeded, because InitializeAmdDspInfo releases
    // everything on any failure.
    if (m_pParamWrap == nullptr) return E_FAIL;
    const HRESULT hr = m_pParamWrap->SetParameter(kDspModeParameter, 0, sizeof(mode), &mode);
    OSL_TRACE(0, "IHapParamWrap::SetParameter for id-999 with mode=%d, hr=0x%08X", mode, hr);
    return hr;
}

HRESULT CDefaultAdaptiveAuEffSrc::GetAmdDspApoNoiseLevel(float* out) noexcept {
    // Without a DSP there is no level: a 0 dB reading would count as loud.
    if (m_pParamWrapExt3 == nullptr) return AAESRC_E_NO_LEVEL;
    // Zero-filled, and allocated without throwing because the method is noexcept.
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kNoiseDetInfoBufferSize]());
    if (!buffer) return E_OUTOFMEMORY;
    // Holds the capacity going in and the data size coming out.
    std::uint32_t size = kNoiseDetInfoBufferSize;
    const HRESULT hr = m_pParamWrapExt3->GetParameterEx(kNoiseDetParameter, &size, buffer.get());
    if (FAILED(hr)) {
        OSL_TRACE(2, "IHapParamWrapExt3::GetParameterEx for id-507 failed: 0x%08X", hr);
        return E_FAIL;
    }
    OSL_TRACE(0, "IHapParamWrapExt3::GetParameterEx succeded with data size=%d", static_cast<int>(size));
    // Both ends are checked: 12 bytes are needed for the three floats read below, so 8 is refused,
    // and a size above the capacity cannot describe this buffer.
    if (size < 12 || size > kNoiseDetInfoBufferSize) {
        OSL_TRACE(2, "Data size is smaller than expected for NoiseDetInfo");
        return E_FAIL;
    }
    float info[3];
    // The floats are raw, noise and speech in that order; only the middle one is handed to the
    // caller.
    std::memcpy(info, buffer.get(), sizeof(info));
    OSL_TRACE(0, "IHapParamWrapExt3::GetParameterEx for id-507 data: (raw=%.2f, noise=%.2f, speech=%.2f)",
              static_cast<double>(info[0]), static_cast<double>(info[1]), static_cast<double>(info[2]));
    if (!std::isfinite(info[1])) return E_FAIL;  // never handed on
    std::memcpy(out, &info[1], sizeof(float));
    return S_OK;
}

// Releases in the reverse order of acquisition: the extended interface, the wrapper it was queried
// from, the device the wrapper was given, then the collection. Works on a partly filled set too.
void CDefaultAdaptiveAuEffSrc::ReleaseDspInterfaces() noexcept {
    ReleaseInterface(m_pParamWrapExt3);
    ReleaseInterface(m_pParamWrap);
    ReleaseInterface(m_pSoftwareIoDevice);
    m_pDeviceCollection.reset();
    m_nModuleStatus = 0;
}

// All or nothing: each step runs only while hr is a success, and one cleanup at the end releases
// whatever the earlier steps obtained. The mode and noise calls therefore need to test just one
// pointer each.
HRESULT CDefaultAdaptiveAuEffSrc::InitializeAmdDspInfo() noexcept {
    // Drops the results of an earlier run, so that the pointers below can be overwritten without
    // leaking.
    ReleaseDspInterfaces();
    m_pDeviceCollection.reset(new (std::nothrow) COslMMDeviceCollection());
    if (!m_pDeviceCollection) return E_OUTOFMEMORY;
    // Without a software IO connector no device carries the DSP: the endpoint is not bound in its place.
    const INT32 found = WalkToSoftwareIoConnector(m_EndpointId, *m_pDeviceCollection);
    HRESULT hr = found != 0 ? m_pDeviceCollection->Item(m_pDeviceCollection->m_nSoftwareIoDevice, &m_pSoftwareIoDevice)
                            : E_FAIL;
    if (FAILED(hr)) {
        // Cleared so the cleanup does not call Release on something a failed call left behind; the
        // two other interface pointers are treated the same way.
        m_pSoftwareIoDevice = nullptr;
        OSL_TRACE(2, "GetSoftwareIoDevice failed");
        hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        hr = m_DllHelper.CreateInstance(0, CLSID_HapParamWrap, IID_IHapParamWrap,
                                        reinterpret_cast<void**>(&m_pParamWrap));
        // A success code without an object counts as a failure, since the next step calls through
        // the pointer.
        if (SUCCEEDED(hr) && m_pParamWrap == nullptr) hr = E_NOINTERFACE;
        if (FAILED(hr)) {
            m_pParamWrap = nullptr;
            OSL_TRACE(2, "CoCreateInstance of HapParamWrap failed: 0x%08X", hr);
        }
    }
    if (SUCCEEDED(hr)) {
        hr = m_pParamWrap->Initialize(m_EndpointId.c_str(), m_pSoftwareIoDevice, &kDspContext, &kDspModule, 1);
        if (FAILED(hr)) OSL_TRACE(2, "IHapParamWrap::Initialize failed: 0x%08X", hr);
    }
    if (SUCCEEDED(hr)) {
        // Reading the noise level needs this interface. Without it the whole channel is given up,
        // including setting the mode.
        hr = m_pParamWrap->QueryInterface(IID_IHapParamWrapExt3, reinterpret_cast<void**>(&m_pParamWrapExt3));
        if (FAILED(hr)) {
            m_pParamWrapExt3 = nullptr;
            OSL_TRACE(2, "failed to query IHapParamWrapExt3: 0x%08X", hr);
        }
    }
    if (SUCCEEDED(hr)) {
        hr = m_pParamWrap->GetModuleStatus(&m_nModuleStatus, 0);
        if (FAILED(hr)) OSL_TRACE(2, "IHapParamWrap::GetModuleStatus failed: 0x%08X", hr);
    }
    // The call may succeed and still report 0, meaning not ready; that ends the setup like any
    // other failure.
    if (SUCCEEDED(hr) && m_nModuleStatus == 0) {
        OSL_TRACE(2, "IHapParamWrap::GetModuleStatus report module not ready");
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        ReleaseDspInterfaces();
        return hr;
    }
    OSL_TRACE(0, "IHapParamWrap::GetModuleStatus report module status TRUE");
    return S_OK;
}
