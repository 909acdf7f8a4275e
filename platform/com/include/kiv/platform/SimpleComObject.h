// Reference count of a plain COM object (no aggregation, no module lock) that
// implements `Interfaces`; it frees itself when the count reaches 0.
#pragma once

#include <atomic>
#include <cstddef>

#include "kiv/platform/Unknown.h"

namespace Kiv::Platform {

template <typename... Interfaces>
class SimpleComObject : public Interfaces... {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return m_refs.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = m_refs.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    // The count starts at `refs`: 1 when the creator holds the first reference.
    explicit SimpleComObject(ULONG refs = 1) noexcept : m_refs(refs) {}
    virtual ~SimpleComObject() = default;

    // QueryInterface of an object that answers IUnknown and `own` only, as `Interface`.
    template <typename Interface>
    HRESULT QueryOne(REFIID iid, REFIID own, void** object) {
        if (object == nullptr) return E_POINTER;
        if (iid != IID_IUnknown && iid != own) return *object = nullptr, E_NOINTERFACE;
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs;
};

// A collection's GetCount: *count = `size`.
template <typename Count>
HRESULT CollectionCount(Count* count, std::size_t size) {
    if (count == nullptr) return E_POINTER;
    *count = static_cast<Count>(size);
    return S_OK;
}

// The checks of a collection's item getter: *item cleared; S_OK when `index`
// is below `size` and the item may be handed out.
template <typename Item>
HRESULT CollectionItemCheck(Item** item, UINT index, std::size_t size) {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    return index < size ? S_OK : E_INVALIDARG;
}

}  // namespace Kiv::Platform
