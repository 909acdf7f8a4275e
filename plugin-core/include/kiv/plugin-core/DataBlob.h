// The byte buffer object. Its buffer comes from the host callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/plugin-core/IDataBlob.h"
#include "kiv/plugin-core/Object.h"

namespace Kiv::PluginCore {

class DataBlob final : public Object<DataBlob, IDataBlob> {
public:
    // Empty; when size is not 0, Assign(data, size, 1).
    DataBlob(PluginCoreAllocate allocate, PluginCoreFree free, const void* data = nullptr,
             std::size_t size = 0) noexcept;
    ~DataBlob();

    static bool Answers(const InterfaceId& iid) noexcept { return IsSameId(iid, IID_IDataBlob); }

    void* GetData() override { return m_data; }
    const void* GetData() const override { return m_data; }
    std::size_t GetSize() const override { return m_size; }
    // Alignment 1 suits every address, so only the capacity decides whether the current buffer can
    // be reused.
    void Assign(const void* data, std::size_t size) override { Assign(data, size, 1); }
    void Assign(const void* data, std::size_t size, std::uint32_t alignment) override;

    std::size_t GetCapacity() const noexcept { return m_capacity; }

private:
    void* m_data = nullptr;
    // Valid bytes, at most m_capacity. Because a buffer is reused and never shrunk, assigning 40
    // bytes and then 24 gives a size of 24 while the capacity stays at 40 or more.
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

}  // namespace Kiv::PluginCore
