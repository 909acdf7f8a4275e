/*
 * Measures clicks in audio by handing samples to Python scripts run through RunPython.
 * ClickLevelsDb sends text and gets, for each centre, the share of power at high frequencies;
 * SwitchClicksDb sends a binary block and gets the loudest high-passed burst around each switch,
 * relative to the steady level. Results come back as text, in the order of the positions given,
 * and a script that fails leaves the returned vector empty.
 */
#include "kiv/testing/SwitchLevel.h"

#include <cstdint>
#include <sstream>
#include <string>

#include "kiv/testing/Python.h"

namespace Kiv::Testing {

namespace {

// Each centre takes 8192 samples, 4096 on each side, and the worst channel counts. At 48000 Hz the
// bins lie 5.859375 Hz apart, so the high band begins at bin 1024, exactly 6000 Hz.
constexpr const char* kClickScript = R"(
import sys
import numpy as np
from scipy.signal import get_window
centres = [int(v) for v in sys.stdin.readline().split()]
x = np.array([[float(v) for v in line.split()] for line in sys.stdin if line.strip()])
n = 8192
w = get_window('blackmanharris', n)
hf = np.fft.rfftfreq(n, 1.0 / 48000) >= 6000
for c in centres:
    worst = -400.0
    for channel in x:
        p = np.abs(np.fft.rfft(channel[c - n // 2:c + n // 2] * w)) ** 2
        worst = max(worst, 10 * np.log10(p[hf].sum() / p.sum() + 1e-40))
    print(worst)
)";

// The steady level is the louder of two 100 ms stretches, one ending at the switch and one
// starting 300 ms after it. For a switch at frame 10000 and 48000 Hz these are 5200..10000 and
// 24400..29200, and the click is sought in 9520..24400. The second number printed is the same
// burst measure over the stretch before the switch.
constexpr const char* kSwitchClickScript = R"(
import sys
import numpy as np
from scipy.signal import butter, sosfilt
data = sys.stdin.buffer.read()
rate, count, channels, frames = np.frombuffer(data, np.uint32, 4)
switches = np.frombuffer(data, np.uint32, count, 16).astype(np.int64)
x = np.frombuffer(data, np.float32, channels * frames, 16 + 4 * count).reshape(channels, frames).astype(np.float64)
high = sosfilt(butter(16, 6000, 'highpass', fs=rate, output='sos'), x, axis=1)
n, hop = 64, 16
def level(y, first, count):
    return 10 * np.log10((y[:, first:first + count] ** 2).sum() / count + 1e-30)
power = np.cumsum(np.concatenate(([0.0], (high ** 2).sum(axis=0))))
def loudest(first, last):
    t = np.arange(first, last - n + 1, hop)
    return 10 * np.log10((power[t + n] - power[t]).max() / n + 1e-30)
for at in switches:
    steady = max(level(x, at - rate // 10, rate // 10), level(x, at + rate * 3 // 10, rate // 10))
    print(loudest(at - rate // 100, at + rate * 3 // 10) - steady, loudest(at - rate // 10, at) - steady)
)";

// Appends the bytes of `v`.
template <class T>
void Append(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

std::vector<SwitchClick> SwitchClicksDb(const std::vector<std::vector<float>>& channels,
                                        const std::vector<std::size_t>& switches, std::uint32_t rate) {
    std::vector<SwitchClick> clicks;
    if (channels.empty()) return clicks;
    // Rate, switch count, channel count, frame count, the switches, then the
    // channels one after another (32-bit words and floats).
    std::string input;
    // One frame count serves the whole block, so each channel must be as long as the first.
    for (const std::size_t v : {std::size_t{rate}, switches.size(), channels.size(), channels[0].size()}) {
        Append(input, static_cast<std::uint32_t>(v));
    }
    for (const std::size_t at : switches) Append(input, static_cast<std::uint32_t>(at));
    for (const auto& channel : channels) {
        input.append(reinterpret_cast<const char*>(channel.data()), channel.size() * sizeof(float));
    }
    const PythonResult result = RunPython(kSwitchClickScript, input);
    if (result.exitCode != 0) return clicks;
    std::istringstream lines(result.output);
    for (SwitchClick c{}; lines >> c.click >> c.floor;) clicks.push_back(c);
    return clicks;
}

std::vector<double> ClickLevelsDb(const std::vector<std::vector<float>>& channels,
                                  const std::vector<std::size_t>& centres) {
    std::ostringstream input;
    input.precision(9);
    for (const std::size_t c : centres) input << c << ' ';
    // Ends the centre line even when it is empty, or the script would take the first channel for
    // it.
    input << '\n';
    for (const auto& channel : channels) {
        for (const float v : channel) input << v << ' ';
        input << '\n';
    }
    const PythonResult result = RunPython(kClickScript, input.str());
    std::vector<double> levels;
    if (result.exitCode != 0) return levels;
    std::istringstream lines(result.output);
    for (double v = 0; lines >> v;) levels.push_back(v);
    return levels;
}

}  // namespace Kiv::Testing
