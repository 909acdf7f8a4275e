// The adaptive effect switching library as its caller sees it: five C
// exports around one opaque handle. Call Create, then Initialize once, then
// any number of Set and Get (from any thread once Initialize has returned),
// then Destroy, which must not overlap another call on the handle.
#pragma once

#include "kiv/platform/Types.h"

using INT32 = std::int32_t;

// Setting ids of Set: each value is a 32-bit signed integer of size 4.
enum OslApoSrvDllSetId : UINT32 {
    OslApoSrvDllSetFeatureEnable = 2,  // non-zero: the caller wants adaptive switching
    OslApoSrvDllSetVoipEnable = 4,     // non-zero while a communications stream is active
};

// Result ids of Get: each result is 4 bytes.
enum OslApoSrvDllGetId : UINT32 {
    eOslApoSrvDllGet_AdaptiveAuEff_Support = 1,      // 32-bit 0 or 1, read from the endpoint on every call
    eOslApoSrvDllGet_AdaptiveAuEff_Env_Mode = 2,     // 32-bit signed environment mode, 0 until reported
    eOslApoSrvDllGet_AdaptiveAuEff_Noise_Level = 3,  // 32-bit float, dB, 0.0 until reported
};

inline constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = MakeHResult(0x8007007Au);

#define OSL_APO_SRV_EXPORT __attribute__((visibility("default")))

extern "C" {
// [any thread] *handle receives a new handle the caller ends with Destroy.
OSL_APO_SRV_EXPORT HRESULT Create(void** handle);
// [any thread, once] Starts the adaptive effect manager; COM must be usable on
// the calling thread. S_OK even when the manager cannot come up.
OSL_APO_SRV_EXPORT HRESULT Initialize(void* handle, UINT32 size, const BYTE* data);
// [any thread]
OSL_APO_SRV_EXPORT HRESULT Set(void* handle, UINT32 id, UINT32 size, const BYTE* data);
// [any thread] *size is the buffer's size in; 4 out when written.
OSL_APO_SRV_EXPORT HRESULT Get(void* handle, UINT32 id, UINT32* size, BYTE* data);
// [any thread] Stops the manager and its worker, then frees the handle.
OSL_APO_SRV_EXPORT HRESULT Destroy(void* handle);
}

// The exports' types, for a caller that resolves them by name.
using OslApoSrvDllCreateFunction = HRESULT (*)(void**);
using OslApoSrvDllInitializeFunction = HRESULT (*)(void*, UINT32, const BYTE*);
using OslApoSrvDllSetFunction = HRESULT (*)(void*, UINT32, UINT32, const BYTE*);
using OslApoSrvDllGetFunction = HRESULT (*)(void*, UINT32, UINT32*, BYTE*);
using OslApoSrvDllDestroyFunction = HRESULT (*)(void*);
