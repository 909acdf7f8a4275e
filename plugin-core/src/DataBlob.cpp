/*
 * Holds a resizable byte buffer obtained through the supplied allocation callbacks, reusing it
 * while new content fits and the alignment suits, and replacing it otherwise.
 */
#include "kiv/plugin-core/DataBlob.h"

#include <cstring>

namespace Kiv::PluginCore {

namespace {
bool IsAligned(const void* pointer, std::uint32_t alignment) noexcept {
    return reinterpret_cast<std::uintptr_t>(pointer) % alignment == 0;
}
}  // namespace

DataBlob::DataBlob(PluginCoreAllocate allocate, PluginCoreFree free, const void* data, std::size_t size) noexcept
    : Object(allocate, free) {
    if (size != 0) Assign(data, size, 1);
}

DataBlob::~DataBlob() {
    if (m_data != nullptr) Free(m_data);
}

// Null data asks for size zero bytes. If allocation fails, the blob ends up empty and its old
// content is gone.
void DataBlob::Assign(const void* data, std::size_t size, std::uint32_t alignment) {
    // IsAligned takes a remainder by this value, so it must not be zero.
    if (alignment == 0) alignment = 1;
    if (m_data != nullptr && m_capacity >= size && IsAligned(m_data, alignment)) {
        // m_capacity stays as it is: a 64-byte buffer assigned 16 bytes can later take 64 again
        // without allocating.
        m_size = size;
        if (size == 0) return;
        // The source may lie inside this buffer.
        if (data != nullptr) {
            std::memmove(m_data, data, size);
        } else {
            std::memset(m_data, 0, size);
        }
        return;
    }
    // The old buffer is freed only after the copy, since data may point into it.
    void* old = m_data;
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
    if (size != 0) {
        void* buffer = Allocate(size, alignment);
        if (buffer != nullptr) {
            if (data != nullptr) {
                std::memcpy(buffer, data, size);
            } else {
                std::memset(buffer, 0, size);
            }
            m_data = buffer;
            m_size = size;
            m_capacity = size;
        }
    }
    if (old != nullptr) Free(old);
}

}  // namespace Kiv::PluginCore
