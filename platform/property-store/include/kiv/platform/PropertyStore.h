// IPropertyStore as the system calls it, and the endpoint property stores of
// this platform layer: one store per (endpoint id, store), kept as one file
// under the system root and shared between processes.
//
// Store file (little-endian):
//   0  8  magic "KIVPROPS"
//   8  4  format version (1)
//  12  4  value count
//  16  8  size of the bytes that follow (values and write record)
//  24  8  FNV-1a 64-bit hash of those bytes
//  32     values in store order, each: fmtid (16, GUID layout), pid (4),
//         vt (2), 2 zero bytes, data size (4), data
//         then, once the store has been written through SetValue, the write
//         record: write count (8), number of writes kept (4, at most 128),
//         and the last writes, oldest first, each: its number (8, counted
//         from 1, consecutive up to the count), fmtid (16), pid (4)
// A value's data: VT_BOOL 2 bytes, VT_I4 / VT_UI4 4 bytes, VT_CLSID 16 bytes,
// VT_LPWSTR its UTF-16 code units without terminator, VT_VECTOR|VT_UI1 and
// VT_BLOB their bytes.
//
// Every SetValue rewrites the whole file (temporary file, fsync, rename) under
// an exclusive lock on "<file>.lock", so a reader in another process always
// sees one complete version of the store: all values of one write or all of
// the next, never a torn file. A file that fails any check (short, bad magic,
// size, hash or value) reads as an empty store and is reported; the next write
// moves it aside to "<file>.corrupt" and starts a new store.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kiv/platform/PropVariant.h"
#include "kiv/platform/Unknown.h"

inline constexpr IID IID_IPropertyStore = Kiv::Platform::MakeGuid("886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99");

inline constexpr DWORD STGM_READ = 0x00000000;
inline constexpr DWORD STGM_WRITE = 0x00000001;
inline constexpr DWORD STGM_READWRITE = 0x00000002;

inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHResult(0x80030005u);
inline constexpr HRESULT STG_E_WRITEFAULT = MakeHResult(0x8003001Du);
inline constexpr HRESULT STG_E_READFAULT = MakeHResult(0x8003001Eu);

struct IPropertyStore : IUnknown {
    // [any thread] Number of values in the store now.
    STDMETHOD(GetCount)(DWORD* count) = 0;
    // [any thread] Key of the index-th value in store order (order of first
    // write); E_INVALIDARG past the end.
    STDMETHOD(GetAt)(DWORD index, PROPERTYKEY* key) = 0;
    // [any thread] A copy of the value the caller clears; an absent key gives
    // VT_EMPTY with S_OK.
    STDMETHOD(GetValue)(REFPROPERTYKEY key, PROPVARIANT* value) = 0;
    // [any thread] Stores the value durably before returning; VT_EMPTY removes
    // the key. STG_E_ACCESSDENIED on a store opened with STGM_READ.
    STDMETHOD(SetValue)(REFPROPERTYKEY key, REFPROPVARIANT value) = 0;
    // [any thread] Nothing to do: SetValue has already stored the value.
    STDMETHOD(Commit)() = 0;

protected:
    ~IPropertyStore() = default;
};

namespace Kiv::Platform {

enum class StoreKind {
    Device,   // the endpoint's device properties (IMMDevice::OpenPropertyStore)
    Effects,  // an effects user store, activated with a store class id
};

struct PropertyStoreId {
    std::u16string endpointId;
    StoreKind kind = StoreKind::Effects;
    GUID storeClassId = GUID_NULL;  // Effects only
};

bool operator==(const PropertyStoreId& a, const PropertyStoreId& b) noexcept;

// False for an id that cannot name an endpoint folder: empty, "." or "..",
// or holding a path separator ('/' or '\\'). Every call that turns an id into
// a path refuses these.
bool IsValidEndpointId(std::u16string_view endpointId) noexcept;
// <root>/endpoints/<endpoint id, with every byte outside [A-Za-z0-9{}.-_]
// written as %XX of its UTF-8>. Only for ids that IsValidEndpointId accepts.
std::filesystem::path EndpointFolder(std::u16string_view endpointId);
// <endpoint folder>/device.store, or <endpoint folder>/fx/<{CLASS-ID}>.store.
std::filesystem::path PropertyStorePath(const PropertyStoreId& id);

// Opens the store (a store without a file is empty). E_INVALIDARG for an
// endpoint id that IsValidEndpointId refuses or an access mode other than
// STGM_READ, STGM_WRITE or STGM_READWRITE (both of the last allow SetValue).
HRESULT OpenPropertyStore(const PropertyStoreId& id, DWORD stgmAccess, IPropertyStore** store) noexcept;

// Failure injection and write journal for tests: called before each open,
// GetValue and SetValue of any store of this process (key and value are null
// for Open). A failing result is returned by the operation, which then does
// nothing. An empty function removes the hook.
enum class StoreOperation { Open, GetValue, SetValue };
using StoreInterceptor = std::function<HRESULT(StoreOperation operation, const PropertyStoreId& id,
                                               const PROPERTYKEY* key, const PROPVARIANT* value)>;
void SetPropertyStoreInterceptor(StoreInterceptor interceptor);

// Where corrupt store files and failed writes are reported (default: a line on
// standard error). An empty function restores the default.
using StoreReporter = std::function<void(const std::string& message)>;
void SetPropertyStoreReporter(StoreReporter reporter);

}  // namespace Kiv::Platform
