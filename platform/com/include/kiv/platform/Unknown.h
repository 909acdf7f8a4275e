// The root COM interface as the system calls it: QueryInterface by 16-byte
// interface id, AddRef, Release. Slot order is QueryInterface, AddRef, Release.
#pragma once

#include "kiv/platform/Guid.h"
#include "kiv/platform/Types.h"

#define STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method

inline constexpr IID IID_IUnknown = Kiv::Platform::MakeGuid("00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = Kiv::Platform::MakeGuid("00000001-0000-0000-C000-000000000046");

struct IUnknown {
    // [thread-safe] On success *object holds a reference the caller releases.
    STDMETHOD(QueryInterface)(REFIID iid, void** object) = 0;
    // [thread-safe]
    STDMETHOD_(ULONG, AddRef)() = 0;
    // [thread-safe] The object frees itself when the count reaches 0.
    STDMETHOD_(ULONG, Release)() = 0;

protected:
    ~IUnknown() = default;  // released through Release, never deleted
};

struct IClassFactory : IUnknown {
    // [any thread] *object holds a reference the caller releases.
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** object) = 0;
    STDMETHOD(LockServer)(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};
