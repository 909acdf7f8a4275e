// A read-only input stream over a byte range the caller owns. The bytes are not
// copied: keep them alive and unchanged while the stream is in use. The stream
// reads forward once; it cannot seek or put back past the start.
#pragma once

#include <cstddef>
#include <istream>
#include <streambuf>

namespace Kiv::Audio {

class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(const char* data, std::size_t size);
};

class MemoryInputStream : public std::istream {
public:
    // A null pointer or a size of 0 raises std::logic_error.
    MemoryInputStream(const char* data, std::size_t size);

private:
    MemoryBuffer buffer_;
};

}  // namespace Kiv::Audio
