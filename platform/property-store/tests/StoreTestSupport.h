// Small helpers shared by the store tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kiv/platform/Guid.h"
#include "kiv/platform/PropertyStore.h"

namespace StoreTest {

// StoreFileTests repeats both class texts in its script, so a change here must be made there too.
inline constexpr GUID kClassA = Kiv::Platform::MakeGuid("0A1B2C3D-0000-4000-8000-00000000000A");
inline constexpr GUID kClassB = Kiv::Platform::MakeGuid("0A1B2C3D-0000-4000-8000-00000000000B");
inline const std::u16string kEndpoint = u"{0.0.0.00000000}.{5e5c1a2b-8c3d-4e1f-9a0b-1c2d3e4f5a6b}";

inline Kiv::Platform::PropertyStoreId Effects(const GUID& classId, const std::u16string& endpoint = kEndpoint) {
    return {endpoint, Kiv::Platform::StoreKind::Effects, classId};
}

// The default format is class A even for a key used on a class B store; pass kClassB to get that
// class's own key.
inline PROPERTYKEY Key(DWORD pid, const GUID& fmtid = kClassA) { return {fmtid, pid}; }

// Owns a store reference.
struct Store {
    IPropertyStore* p = nullptr;
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    // The test goes on after a failed open, hence the null check in the destructor.
    explicit Store(const Kiv::Platform::PropertyStoreId& id, DWORD access = STGM_READWRITE) {
        EXPECT_EQ(Kiv::Platform::OpenPropertyStore(id, access, &p), S_OK);
    }
    ~Store() {
        if (p != nullptr) p->Release();
    }
    IPropertyStore* operator->() const { return p; }
};

// Owns a value.
struct Value {
    PROPVARIANT pv;
    // Starts as VT_EMPTY, so the destructor may clear a value that was never filled.
    Value() { PropVariantInit(&pv); }
    ~Value() { PropVariantClear(&pv); }
    // A copy would share the same buffer, and both destructors would free it.
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
};

inline HRESULT SetBytes(IPropertyStore* store, const PROPERTYKEY& key, const std::vector<std::uint8_t>& bytes) {
    Value v;
    // Copies the bytes into memory owned by `v`, which is freed on return.
    InitPropVariantFromBuffer(bytes.data(), static_cast<UINT>(bytes.size()), &v.pv);
    return store->SetValue(key, v.pv);
}

inline HRESULT SetUInt(IPropertyStore* store, const PROPERTYKEY& key, ULONG number) {
    Value v;
    InitPropVariantFromUInt32(number, &v.pv);
    return store->SetValue(key, v.pv);
}

// Bytes of a byte-vector value; empty when absent or of another kind.
inline std::vector<std::uint8_t> GetBytes(IPropertyStore* store, const PROPERTYKEY& key) {
    Value v;
    EXPECT_EQ(store->GetValue(key, &v.pv), S_OK);
    if (v.pv.vt != (VT_VECTOR | VT_UI1)) return {};
    // The result is copied out before `v` is cleared.
    return {v.pv.caub.pElems, v.pv.caub.pElems + v.pv.caub.cElems};
}

}  // namespace StoreTest
