// Opening an endpoint's effects user store, and an owned store reference.
#pragma once

#include <string>
#include <utility>

#include "kiv/hub-core/KivUuid.h"
#include "kiv/platform/PropertyStore.h"

// Owns one reference to a store.
class PropertyStoreRef {
public:
    PropertyStoreRef() = default;
    explicit PropertyStoreRef(IPropertyStore* store) noexcept : m_store(store) {}
    ~PropertyStoreRef() { Reset(); }
    PropertyStoreRef(PropertyStoreRef&& other) noexcept : m_store(std::exchange(other.m_store, nullptr)) {}
    PropertyStoreRef& operator=(PropertyStoreRef&& other) noexcept {
        if (this != &other) {
            Reset();
            m_store = std::exchange(other.m_store, nullptr);
        }
        return *this;
    }
    IPropertyStore* Get() const noexcept { return m_store; }
    IPropertyStore* operator->() const noexcept { return m_store; }
    explicit operator bool() const noexcept { return m_store != nullptr; }
    void Reset() noexcept {
        if (m_store != nullptr) m_store->Release();
        m_store = nullptr;
    }

private:
    IPropertyStore* m_store = nullptr;
};

// The user store of `classId` on the endpoint, opened read-write unless told.
// The result of the first step that fails, with no store.
HRESULT GetPropertyStoreForClsid(const std::string& endpointId, const KivUuid& classId, PropertyStoreRef& store,
                                 DWORD stgmAccess = STGM_READWRITE);
