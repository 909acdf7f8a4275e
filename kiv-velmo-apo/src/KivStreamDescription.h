// Stream formats of one side of a processing object, and of an effect instance.
#pragma once

#include <cstdint>

// Rate, block size and channels of one side of a locked stream.
struct StreamDescription {
    std::uint32_t sampleRate = 0;
    std::uint32_t blockSize = 0;
    std::uint32_t channels = 0;
};

// An input description followed by an output one: the layout of an effect's
// 24-byte system configuration image.
struct SystemConfiguration {
    StreamDescription input;
    StreamDescription output;
};
static_assert(sizeof(SystemConfiguration) == 24);
