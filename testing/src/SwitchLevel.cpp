#include "kiv/testing/SwitchLevel.h"

#include <sstream>

#include "kiv/testing/Python.h"

namespace Kiv::Testing {

namespace {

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

}  // namespace

std::vector<double> ClickLevelsDb(const std::vector<std::vector<float>>& channels,
                                  const std::vector<std::size_t>& centres) {
    std::ostringstream input;
    input.precision(9);
    for (const std::size_t c : centres) input << c << ' ';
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
