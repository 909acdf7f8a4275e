#include "kiv/tuning-model/MemoryInputStream.h"

#include <stdexcept>

namespace Kiv::Audio {
namespace {

const char* CheckedRange(const char* data, std::size_t size) {
    if (data == nullptr || size == 0) throw std::logic_error("Incorrect memory array configuration");
    return data;
}

}  // namespace

MemoryBuffer::MemoryBuffer(const char* data, std::size_t size) {
    // The get area is read only; the cast only satisfies the streambuf interface.
    char* begin = const_cast<char*>(data);
    setg(begin, begin, begin + size);
}

MemoryInputStream::MemoryInputStream(const char* data, std::size_t size)
    : std::istream(nullptr), buffer_(CheckedRange(data, size), size) {
    rdbuf(&buffer_);
}

}  // namespace Kiv::Audio
