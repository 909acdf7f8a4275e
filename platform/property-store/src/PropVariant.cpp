/*
 * Builds, copies, converts and frees tagged PROPVARIANT values. The vt tag tells which union
 * member is live, so each function branches on it before touching a pointer. Copies of strings,
 * CLSIDs and byte arrays come from one malloc-based helper, and PropVariantClear hands the same
 * pointers to free. The Init functions and PropVariantCopy overwrite their target without freeing
 * it, so a value that already owns memory has to be cleared first.
 */
#include "kiv/platform/PropVariant.h"

#include <cstdlib>
#include <string>

#include "kiv/platform/Guid.h"

HRESULT PropVariantClear(PROPVARIANT* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    // The tag alone selects the pointer to free. A kind added here also needs a case in
    // PropVariantCopy, or copies of it are refused.
    switch (value->vt) {
        case VT_EMPTY:
        case VT_BOOL:
        case VT_I4:
        case VT_UI4: break;
        case VT_CLSID: std::free(value->puuid); break;
        case VT_LPWSTR: std::free(value->pwszVal); break;
        case VT_VECTOR | VT_UI1: std::free(value->caub.pElems); break;
        case VT_BLOB: std::free(value->blob.pBlobData); break;
        default: return E_INVALIDARG;
    }
    // Zeroing also resets vt to VT_EMPTY and drops the freed pointer, so clearing the same value
    // twice frees nothing the second time.
    PropVariantInit(value);
    return S_OK;
}

namespace {

// Copies count elements byte by byte, so T must be trivially copyable. A count of 0 still
// allocates one byte, because malloc(0) may return null and callers take null to mean out of
// memory.
template <typename T>
T* CopyArray(const T* source, std::size_t count) noexcept {
    auto* p = static_cast<T*>(std::malloc(count == 0 ? 1 : count * sizeof(T)));
    if (p != nullptr && count != 0) std::memcpy(p, source, count * sizeof(T));
    return p;
}

// A value of one of the union's scalar members.
template <typename Field>
HRESULT InitScalar(PROPVARIANT* value, VARTYPE type, Field PROPVARIANT::*field, Field scalar) noexcept {
    // Shared by the Boolean, UInt32 and Int32 initialisers; the member pointer has to name the
    // union member that matches type, since nothing here checks the pair.
    if (value == nullptr) return E_INVALIDARG;
    PropVariantInit(value);
    value->vt = type;
    value->*field = scalar;
    return S_OK;
}

}  // namespace

HRESULT PropVariantCopy(PROPVARIANT* destination, const PROPVARIANT* source) noexcept {
    if (destination == nullptr || source == nullptr) return E_INVALIDARG;
    // The bitwise copy brings over the tag, scalars and element counts, and for a moment shares
    // the source's pointers. Owning kinds replace their pointer below, and the destination is
    // assigned only at the end, so a failure leaves it untouched.
    PROPVARIANT copy = *source;
    switch (source->vt) {
        case VT_EMPTY:
        case VT_BOOL:
        case VT_I4:
        case VT_UI4: break;
        case VT_CLSID:
            copy.puuid = CopyArray(source->puuid, 1);
            if (copy.puuid == nullptr) return E_OUTOFMEMORY;
            break;
        case VT_LPWSTR: {
            // The length excludes the terminator, so one is added: "ab" gives n = 3 and a copy of
            // 6 bytes.
            const std::size_t n = std::char_traits<char16_t>::length(source->pwszVal) + 1;
            copy.pwszVal = CopyArray(source->pwszVal, n);
            if (copy.pwszVal == nullptr) return E_OUTOFMEMORY;
            break;
        }
        case VT_VECTOR | VT_UI1:
            copy.caub.pElems = CopyArray(source->caub.pElems, source->caub.cElems);
            if (copy.caub.pElems == nullptr) return E_OUTOFMEMORY;
            break;
        case VT_BLOB:
            copy.blob.pBlobData = CopyArray(source->blob.pBlobData, source->blob.cbSize);
            if (copy.blob.pBlobData == nullptr) return E_OUTOFMEMORY;
            break;
        default: return E_INVALIDARG;
    }
    *destination = copy;
    return S_OK;
}

HRESULT InitPropVariantFromCLSID(REFCLSID clsid, PROPVARIANT* value) noexcept {
    if (value == nullptr) return E_INVALIDARG;
    PropVariantInit(value);
    value->puuid = CopyArray(&clsid, 1);
    if (value->puuid == nullptr) return E_OUTOFMEMORY;
    // The tag is set only once the copy exists. After E_OUTOFMEMORY the value is still VT_EMPTY
    // and can be cleared as usual.
    value->vt = VT_CLSID;
    return S_OK;
}

HRESULT InitPropVariantFromBuffer(const void* buffer, UINT size, PROPVARIANT* value) noexcept {
    // A null buffer is accepted only with size 0, which gives an empty vector with a non-null
    // pElems.
    if (value == nullptr || (buffer == nullptr && size != 0)) return E_INVALIDARG;
    PropVariantInit(value);
    value->caub.pElems = CopyArray(static_cast<const UCHAR*>(buffer), size);
    if (value->caub.pElems == nullptr) return E_OUTOFMEMORY;
    value->caub.cElems = size;
    value->vt = VT_VECTOR | VT_UI1;
    return S_OK;
}

HRESULT InitPropVariantFromBoolean(BOOL flag, PROPVARIANT* value) noexcept {
    // Any nonzero flag becomes VARIANT_TRUE, so 5 is stored as -1 and two true values have equal
    // bytes.
    return InitScalar(value, VT_BOOL, &PROPVARIANT::boolVal, flag ? VARIANT_TRUE : VARIANT_FALSE);
}

HRESULT InitPropVariantFromUInt32(ULONG number, PROPVARIANT* value) noexcept {
    return InitScalar(value, VT_UI4, &PROPVARIANT::ulVal, number);
}

HRESULT InitPropVariantFromInt32(LONG number, PROPVARIANT* value) noexcept {
    return InitScalar(value, VT_I4, &PROPVARIANT::lVal, number);
}

HRESULT InitPropVariantFromString(LPCWSTR text, PROPVARIANT* value) noexcept {
    if (value == nullptr || text == nullptr) return E_INVALIDARG;
    PropVariantInit(value);
    value->pwszVal = CopyArray(text, std::char_traits<char16_t>::length(text) + 1);
    if (value->pwszVal == nullptr) return E_OUTOFMEMORY;
    value->vt = VT_LPWSTR;
    return S_OK;
}

HRESULT PropVariantToGUID(REFPROPVARIANT value, GUID* guid) noexcept {
    if (guid == nullptr) return E_INVALIDARG;
    if (value.vt == VT_CLSID && value.puuid != nullptr) {
        *guid = *value.puuid;
        return S_OK;
    }
    if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
        const auto parsed = Kiv::Platform::ParseGuid(std::u16string_view(value.pwszVal));
        // Text that is not a GUID gives E_INVALIDARG, apart from the type mismatch below, and
        // leaves the output unwritten.
        if (!parsed) return E_INVALIDARG;
        *guid = *parsed;
        return S_OK;
    }
    // A CLSID or string tag with a null pointer also ends here.
    return TYPE_E_TYPEMISMATCH;
}

HRESULT PropVariantToBoolean(REFPROPVARIANT value, BOOL* flag) noexcept {
    if (flag == nullptr) return E_INVALIDARG;
    if (value.vt == VT_EMPTY) {
        *flag = FALSE;
        return S_OK;
    }
    if (value.vt != VT_BOOL) return TYPE_E_TYPEMISMATCH;
    *flag = value.boolVal != VARIANT_FALSE ? TRUE : FALSE;
    return S_OK;
}

HRESULT PropVariantToUInt32(REFPROPVARIANT value, ULONG* number) noexcept {
    if (number == nullptr) return E_INVALIDARG;
    if (value.vt == VT_EMPTY) {
        *number = 0;
        return S_OK;
    }
    // The tag must match exactly: a VT_I4 is refused even when its number is not negative.
    if (value.vt != VT_UI4) return TYPE_E_TYPEMISMATCH;
    *number = value.ulVal;
    return S_OK;
}
