// The library's exports as the COM runtime and the audio engine call them.
#pragma once

#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Unknown.h"

#define KIV_APO_EXPORT extern "C" __attribute__((visibility("default")))

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// reserved is null for an unload by FreeLibrary, non-null at process exit.
KIV_APO_EXPORT BOOL DllMain(HINSTANCE__* module, DWORD reason, void* reserved);
// S_OK when no object or server lock is left, else S_FALSE.
KIV_APO_EXPORT HRESULT DllCanUnloadNow();
KIV_APO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
KIV_APO_EXPORT HRESULT DllRegisterServer();
KIV_APO_EXPORT HRESULT DllUnregisterServer();
