// The five exports and the handle behind them. The exports take no lock of
// their own: the manager guards its state.
#include "OslApoSrvDll.h"

#include <memory>
#include <new>

#include "AdaptiveAuEffManager.h"
#include "OslTrace.h"

namespace {

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;

// Used for tracing only. It reads the buffer only when there is a byte to read, because the
// exports trace their arguments whether or not the call accepted them.
int FirstByte(UINT32 size, const BYTE* data) noexcept { return size != 0 && data != nullptr ? data[0] : 0; }

}  // namespace

// The object behind the opaque handle. It owns the manager and has three states: not initialized,
// initialized with a manager, and initialized without one because the manager could not be created
// or started.
class COslApoSrvDll {
public:
    HRESULT Initialize(UINT32 size, const BYTE* data) noexcept {
        // A second call is refused and leaves the running manager as it is. A call refused for its
        // arguments does not set the flag, so it may be repeated.
        if (m_bInitialized != 0) {
            OSL_TRACE(1, "Initialize called but already initialized.");
            return E_UNEXPECTED;
        }
        if (size != 0 && data == nullptr) return E_POINTER;
        m_pManager.reset(new (std::nothrow) CAdaptiveAuEffManager());
        if (!m_pManager) {
            OSL_TRACE(2, "Failed to create CAdaptiveAuEffManager instance.");
        } else if (const HRESULT hr = m_pManager->Initialize(); FAILED(hr)) {
            OSL_TRACE(2, "CAdaptiveAuEffManager::Initialize() failed: 0x%08X", hr);
            m_pManager.reset();
        } else {
            OSL_TRACE(0, "CAdaptiveAuEffManager initialized successfully.");
        }
        // Set even when no manager came up: the caller gets S_OK, and Set and Get then deal with
        // the absent manager themselves.
        m_bInitialized = 1;
        return S_OK;
    }

    HRESULT Set(UINT32 id, UINT32 size, const BYTE* data) noexcept {
        if (m_bInitialized == 0) return E_UNEXPECTED;
        if (size != 0 && data == nullptr) return E_POINTER;
        OSL_TRACE(0, "Set called: Id=%u, Size=%u, data as integer", id, size);
        // Without a manager the value is dropped and the call still succeeds, whereas Get reports
        // E_FAIL because it has nothing to return.
        if (!m_pManager) return S_OK;
        return m_pManager->Set(id, size, data);
    }

    HRESULT Get(UINT32 id, UINT32* size, BYTE* data) noexcept {
        if (m_bInitialized == 0) return E_UNEXPECTED;
        if (size == nullptr) return E_POINTER;
        OSL_TRACE(0, "Get called: Id=%u, Size=%u", id, *size);
        if (!m_pManager) return E_FAIL;
        return m_pManager->Get(id, size, data);
    }

private:
    INT32 m_bInitialized = 0;
    std::unique_ptr<CAdaptiveAuEffManager> m_pManager;
};

HRESULT Create(void** handle) {
    if (handle == nullptr) return E_POINTER;
    *handle = nullptr;
    // Only the empty object is made here; the manager follows in Initialize. The caller owns the
    // handle and gives it back through Destroy.
    auto* created = new (std::nothrow) COslApoSrvDll();
    if (created == nullptr) return E_OUTOFMEMORY;
    *handle = created;
    OSL_TRACE(0, "Dll Create: %p", *handle);
    return S_OK;
}

HRESULT Initialize(void* handle, UINT32 size, const BYTE* data) {
    if (handle == nullptr) return E_POINTER;
    const HRESULT hr = static_cast<COslApoSrvDll*>(handle)->Initialize(size, data);
    OSL_TRACE(0, "Dll Initialize: Size=%u, data as integer=%d, Result=0x%08X", size, FirstByte(size, data), hr);
    return hr;
}

HRESULT Set(void* handle, UINT32 id, UINT32 size, const BYTE* data) {
    if (handle == nullptr) return E_POINTER;
    OSL_TRACE(0, "Dll set : Id=%u, Size=%u, data as integer=%d", id, size, FirstByte(size, data));
    const HRESULT hr = static_cast<COslApoSrvDll*>(handle)->Set(id, size, data);
    OSL_TRACE(0, "Dll set result=0x%08X", hr);
    return hr;
}

HRESULT Get(void* handle, UINT32 id, UINT32* size, BYTE* data) {
    if (handle == nullptr) return E_POINTER;
    OSL_TRACE(0, "Dll get : Id=%u, Size=%u", id, size != nullptr ? *size : 0u);
    const HRESULT hr = static_cast<COslApoSrvDll*>(handle)->Get(id, size, data);
    // The size is read again after the call, since the manager receives the pointer and may have
    // changed it.
    OSL_TRACE(0, "Dll get : Id=%u, Returned Size=%u, data as integer=%d, Result=0x%08X", id,
              size != nullptr ? *size : 0u, data != nullptr && size != nullptr && *size >= 1 ? data[0] : 0, hr);
    return hr;
}

HRESULT Destroy(void* handle) {
    if (handle == nullptr) return E_POINTER;
    OSL_TRACE(0, "Dll Destroy: %p", handle);
    // Deletes the manager along with the object, so the handle must come from Create and must not
    // be used afterwards.
    delete static_cast<COslApoSrvDll*>(handle);
    return S_OK;
}

// The loader's calls of the entry point: attach when the library is mapped,
// detach when it is unmapped.
namespace {
BOOL DllMain(void*, DWORD reason, void*) noexcept {
    if (reason == DLL_PROCESS_ATTACH) OSL_TRACE(0, "DLL_PROCESS_ATTACH");
    if (reason == DLL_PROCESS_DETACH) OSL_TRACE(0, "DLL_PROCESS_DETACH");
    return TRUE;
}
// The constructor and destructor attributes make the loader run these two functions, which pass
// the matching reason to the DllMain above.
__attribute__((constructor)) void OnLibraryLoad() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void OnLibraryUnload() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
}  // namespace
