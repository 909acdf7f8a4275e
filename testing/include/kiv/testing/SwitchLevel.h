// The level around a switch, as a listener hears it. [any thread]
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kiv::Testing {

// Power of all channels over frames first .. first + count, in dB.
inline double LevelDb(const std::vector<std::vector<float>>& channels, std::size_t first, std::size_t count) {
    double sum = 0.0;
    for (const auto& channel : channels) {
        for (std::size_t t = first; t < first + count; ++t) sum += double(channel[t]) * channel[t];
    }
    return 10.0 * std::log10(sum / double(count) + 1e-30);
}

// How far the lowest 10 ms window around a switch at frame `at` (from one
// window before it to 300 ms after it, a window every millisecond) lies
// below the lower of the steady levels: the 100 ms before the switch and the
// 100 ms from 300 ms after it on. Positive: a dip, in dB. The channels hold
// at least 400 ms after `at` and 100 ms before it.
inline double DipAroundSwitchDb(const std::vector<std::vector<float>>& channels, std::size_t at,
                                std::uint32_t rate) {
    const std::size_t window = rate / 100, steady = rate / 10, settled = rate * 3 / 10;
    const double before = LevelDb(channels, at - steady, steady);
    const double after = LevelDb(channels, at + settled, steady);
    double lowest = 400.0;
    for (std::size_t t = at - window; t + window <= at + settled; t += rate / 1000) {
        lowest = std::min(lowest, LevelDb(channels, t, window));
    }
    return std::min(before, after) - lowest;
}

// Energy above 6 kHz against all of it, in dB, in Blackman-Harris windows of
// 8192 frames at 48 kHz centred on each of `centres`: the worst channel per
// window (numpy/scipy). One level per centre; fewer when the script fails.
std::vector<double> ClickLevelsDb(const std::vector<std::vector<float>>& channels,
                                  const std::vector<std::size_t>& centres);

// The click a switch at each of `switches` makes: the loudest energy above
// 6 kHz (a 16th-order Butterworth high-pass, numpy/scipy) of all channels in
// any 64-frame window from 10 ms before the switch to 300 ms after it, in dB
// against the louder of the steady levels of DipAroundSwitchDb. `floor` is
// the same measure over the steady 100 ms before the switch. Empty when the
// script fails.
struct SwitchClick {
    double click, floor;
};
std::vector<SwitchClick> SwitchClicksDb(const std::vector<std::vector<float>>& channels,
                                        const std::vector<std::size_t>& switches, std::uint32_t rate);

}  // namespace Kiv::Testing
