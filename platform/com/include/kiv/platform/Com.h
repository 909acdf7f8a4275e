// The COM runtime as the system calls it: per-thread initialisation with its
// count, task memory, and in-process class objects found by CLSID through
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (a Windows path mapped under
// the system root) and the server's DllGetClassObject. This is one shared
// library, so every module of a process sees the same apartments and servers.
#pragma once

#include <cstddef>

#include "kiv/platform/Unknown.h"

#define KIV_COM_API __attribute__((visibility("default")))

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER |
                                    CLSCTX_REMOTE_SERVER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

inline constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8u);
inline constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);

// Exports of an in-process server.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFunction = HRESULT (*)();

extern "C" {
// [any thread] S_OK for the first call on a thread, S_FALSE for further calls
// with the same model, RPC_E_CHANGED_MODE (not counted) for another model.
KIV_COM_API HRESULT CoInitializeEx(void* reserved, DWORD model) noexcept;
// [any thread] Balances one successful CoInitializeEx.
KIV_COM_API void CoUninitialize() noexcept;

// [thread-safe]
KIV_COM_API void* CoTaskMemAlloc(std::size_t size) noexcept;
KIV_COM_API void* CoTaskMemRealloc(void* memory, std::size_t size) noexcept;
KIV_COM_API void CoTaskMemFree(void* memory) noexcept;

// [initialised thread] A class object registered with CoRegisterClassObject,
// else the registered in-process server, loaded on first use; it stays loaded
// until CoFreeUnusedLibraries finds DllCanUnloadNow answering S_OK, and never
// unloads while one of these calls is inside it.
KIV_COM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid,
                                     void** object) noexcept;
KIV_COM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                                     void** object) noexcept;
KIV_COM_API void CoFreeUnusedLibraries() noexcept;

// [any thread] Offers a class object to every CoGetClassObject of the process
// for the context's classes (the platform's own classes register when their
// module loads, before any thread initialises COM). The runtime holds a
// reference until CoRevokeClassObject with the cookie; the first registration
// of a class serves while it lasts.
KIV_COM_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                                          DWORD* cookie) noexcept;
KIV_COM_API HRESULT CoRevokeClassObject(DWORD cookie) noexcept;
}
