// The ordered object list behind every enumerable of the framework: interface
// pointers in insertion order, one reference each, and a cursor. The storage
// lives in the library's own heap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kiv/plugin-core/IEnumerable.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::PluginCore {

template <class T>
class ObjectList {
public:
    ObjectList() = default;
    ObjectList(const ObjectList&) = delete;
    ObjectList& operator=(const ObjectList&) = delete;
    // Releases every item in list order.
    ~ObjectList() {
        for (T* item : m_items) item->Release();
    }

    std::uint32_t GetCount() const noexcept { return static_cast<std::uint32_t>(m_items.size()); }
    bool Contains(const T* item) const noexcept {
        return std::find(m_items.begin(), m_items.end(), item) != m_items.end();
    }
    // Appends with a reference of its own unless the pointer is listed already.
    void Add(T* item) {
        if (item == nullptr || Contains(item)) return;
        item->AddRef();
        m_items.push_back(item);
    }
    void Remove(T* item) {
        const auto found = std::find(m_items.begin(), m_items.end(), item);
        if (found == m_items.end()) return;
        T* removed = *found;
        m_items.erase(found);
        removed->Release();
    }
    // Indexes beyond the list (or negative as int32) are ignored.
    void RemoveAt(std::uint32_t index) {
        if (static_cast<std::int32_t>(index) < 0 || index >= m_items.size()) return;
        T* removed = m_items[index];
        m_items.erase(m_items.begin() + index);
        removed->Release();
    }
    // The item at the cursor with a reference added; the cursor advances.
    T* Next() noexcept {
        if (m_cursor < 0 || static_cast<std::size_t>(m_cursor) >= m_items.size()) return nullptr;
        T* item = m_items[static_cast<std::size_t>(m_cursor)];
        ++m_cursor;
        item->AddRef();
        return item;
    }
    void Reset() noexcept { m_cursor = 0; }
    // Borrowed pointer, no reference added.
    T* At(std::uint32_t index) const noexcept { return index < m_items.size() ? m_items[index] : nullptr; }

private:
    std::vector<T*> m_items;
    std::int32_t m_cursor = 0;
};

// An enumerable object over an ObjectList. Interface derives from IEnumerable<T>.
template <class Derived, class Interface, class T>
class ListEnumerable : public Object<Derived, Interface> {
public:
    using Object<Derived, Interface>::Object;

    std::uint32_t GetCount() override { return m_list.GetCount(); }
    T* Next() override { return m_list.Next(); }
    void Reset() override { m_list.Reset(); }

    // Used by the builders of parameter trees.
    void Add(T* item) { m_list.Add(item); }
    T* At(std::uint32_t index) const noexcept { return m_list.At(index); }

protected:
    ~ListEnumerable() = default;
    ObjectList<T> m_list;
};

}  // namespace Kiv::PluginCore
