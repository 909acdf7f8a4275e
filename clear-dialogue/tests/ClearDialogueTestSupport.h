// Helpers shared by the clear dialogue tests.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "kiv/dsp/KivModule.h"
#include "kiv/testing/AlignedBuffers.h"

namespace ClearDialogueTest {

// Floats as text for the Python oracle, nine significant digits each.
inline std::string Join(const std::vector<float>& v) {
    std::ostringstream out;
    out.precision(9);
    for (float x : v) out << x << ' ';
    return out.str();
}

inline std::vector<double> ParseNumbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

// A stream configuration: equal input and output.
inline KivModuleConfig StreamConfig(std::uint32_t rate, std::uint32_t frames, std::uint32_t channels = 2) {
    return {rate, frames, channels, rate, frames, channels};
}

// Planar 32-byte aligned channels of `frames` floats.
struct AlignedChannels {
    AlignedChannels(std::uint32_t n, std::uint32_t frames)
        : memory(std::size_t{n} * ((frames * 4 + 31) / 32) * 32 + 32) {
        const std::size_t stride = ((frames * 4 + 31) / 32) * 32;
        for (std::uint32_t c = 0; c < n; ++c) pointers.push_back(reinterpret_cast<float*>(memory.bytes() + c * stride));
    }
    Kiv::Testing::AlignedMemory memory;
    std::vector<float*> pointers;
};

}  // namespace ClearDialogueTest
