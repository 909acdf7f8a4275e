// Property keys and values as the system calls them: PROPERTYKEY {fmtid, pid}
// and PROPVARIANT with the kinds the endpoint stores hold, plus the helper
// conversions. Memory inside a PROPVARIANT (strings, CLSIDs, byte vectors) is
// owned by the value, comes from the C heap and is released by PropVariantClear.
#pragma once

#include <cstddef>

#include "kiv/platform/Types.h"

using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using UCHAR = std::uint8_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_BOOL = 11,
    VT_UI1 = 17,
    VT_UI4 = 19,
    VT_LPWSTR = 31,
    VT_BLOB = 65,
    VT_CLSID = 72,
    VT_VECTOR = 0x1000,
};

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;

inline bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) noexcept {
    return a.fmtid == b.fmtid && a.pid == b.pid;
}
inline bool operator!=(const PROPERTYKEY& a, const PROPERTYKEY& b) noexcept { return !(a == b); }
inline bool IsEqualPropertyKey(REFPROPERTYKEY a, REFPROPERTYKEY b) noexcept { return a == b; }

struct BLOB {
    ULONG cbSize;
    BYTE* pBlobData;
};

// Counted vector of bytes (VT_VECTOR | VT_UI1).
struct CAUB {
    ULONG cElems;
    UCHAR* pElems;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        VARIANT_BOOL boolVal;
        LONG lVal;
        ULONG ulVal;
        CLSID* puuid;
        LPWSTR pwszVal;
        BLOB blob;
        CAUB caub;
        std::uint64_t uhVal;  // keeps the union 16 bytes with 8-byte alignment
    };
};
using REFPROPVARIANT = const PROPVARIANT&;

inline constexpr HRESULT TYPE_E_TYPEMISMATCH = MakeHResult(0x80028CA0u);

inline void PropVariantInit(PROPVARIANT* value) noexcept { std::memset(value, 0, sizeof(PROPVARIANT)); }

// Frees what the value owns and leaves it VT_EMPTY. E_INVALIDARG for a kind
// this layer does not know (the value is left as it was).
HRESULT PropVariantClear(PROPVARIANT* value) noexcept;
// Deep copy into an uninitialised destination.
HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source) noexcept;

HRESULT InitPropVariantFromCLSID(REFCLSID clsid, PROPVARIANT* value) noexcept;
// A byte vector (VT_VECTOR | VT_UI1) holding a copy of the buffer.
HRESULT InitPropVariantFromBuffer(const void* buffer, UINT size, PROPVARIANT* value) noexcept;
HRESULT InitPropVariantFromBoolean(BOOL flag, PROPVARIANT* value) noexcept;
HRESULT InitPropVariantFromUInt32(ULONG number, PROPVARIANT* value) noexcept;
HRESULT InitPropVariantFromInt32(LONG number, PROPVARIANT* value) noexcept;
HRESULT InitPropVariantFromString(LPCWSTR text, PROPVARIANT* value) noexcept;

// VT_CLSID, or VT_LPWSTR holding GUID text. VT_EMPTY and other kinds fail with
// TYPE_E_TYPEMISMATCH.
HRESULT PropVariantToGUID(REFPROPVARIANT value, GUID* guid) noexcept;
inline HRESULT PropVariantToCLSID(REFPROPVARIANT value, CLSID* clsid) noexcept {
    return PropVariantToGUID(value, clsid);
}
// VT_BOOL; VT_EMPTY reads as FALSE. Other kinds fail with TYPE_E_TYPEMISMATCH.
HRESULT PropVariantToBoolean(REFPROPVARIANT value, BOOL* flag) noexcept;
// VT_UI4; VT_EMPTY reads as 0. Other kinds fail with TYPE_E_TYPEMISMATCH.
HRESULT PropVariantToUInt32(REFPROPVARIANT value, ULONG* number) noexcept;
