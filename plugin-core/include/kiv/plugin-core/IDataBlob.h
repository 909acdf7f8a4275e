// A byte buffer: the carrier of every binary image.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/plugin-core/IBase.h"

namespace Kiv::PluginCore {

class IDataBlob : public IBase {
public:
    // Slot 3. [one thread at a time] The buffer, owned by the blob; null while
    // no buffer was ever allocated.
    virtual void* GetData() = 0;
    // Slot 4. [one thread at a time] The same buffer, read-only.
    virtual const void* GetData() const = 0;
    // Slot 5. [one thread at a time] Number of valid bytes.
    virtual std::size_t GetSize() const = 0;
    // Slot 6. [one thread at a time] Assign(data, size, 1).
    virtual void Assign(const void* data, std::size_t size) = 0;
    // Slot 7. [one thread at a time] Makes the blob hold `size` bytes copied from
    // data (zeros when data is null) in a buffer aligned to `alignment`; the
    // buffer is reused while large enough and aligned, never shrunk. An
    // allocation failure leaves the blob empty. data stays the caller's and may
    // lie inside this blob's own buffer.
    virtual void Assign(const void* data, std::size_t size, std::uint32_t alignment) = 0;

protected:
    ~IDataBlob() = default;
};

}  // namespace Kiv::PluginCore
