// The stream's delay against numpy's cross-correlation of the whole output
// with the whole input, on the inputs a chain is measured on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "MeasureDelay.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/TempDirectory.h"

namespace {

using ApoHost::MeasureDelay;

// Python lines as the body of a function.
std::string Indented(const std::string& lines) {
    std::string body;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) body += "    " + line + "\n";
    return body;
}

std::vector<float> ReadFloats(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Each case's input x and output y (stereo) as numpy makes them, and
// whether a delay can be told.
struct Case {
    const char* name;
    std::string python;
    bool found;
};

// Numpy's delay: the lag from 0 to 16384 where the output's channel sum
// correlates best with the input's.
const char kOracle[] =
    "import numpy as np, scipy.signal as s\n"
    "def peak(x, y):\n"
    "    c = s.correlate(y.sum(1), x.sum(1), mode='full', method='fft')\n"
    "    lags = s.correlation_lags(len(y), len(x), mode='full')\n"
    "    keep = (lags >= 0) & (lags <= 16384)\n"
    "    c, lags = c[keep], lags[keep]\n"
    "    return int(lags[np.argmax(c)]), float(c.max() / np.sqrt((x.sum(1) ** 2).sum() * (y.sum(1) ** 2).sum()))\n"
    "rng = np.random.default_rng(11)\n"
    "def delayed(x, d, tail):\n"
    "    return np.concatenate([np.zeros((d, x.shape[1])), x, np.zeros((tail, x.shape[1]))])[:len(x) + tail]\n"
    "def chain(x, d, tail=0):\n"
    "    # a gentle low-pass and a gain, then the delay\n"
    "    return delayed(0.7 * s.sosfilt(s.butter(2, 9000, fs=48000, output='sos'), x, axis=0), d, tail)\n";

TEST(MeasureDelay, FindsTheDelayNumpyFindsOrSaysItCannot) {
    const Case cases[] = {
        // Twelve tones, eight of them above 6 kHz: sums of four frames alias them.
        {"twelve tones", "t = np.arange(96000) / 48000\n"
                         "f = [313.3, 737.1, 1871.9, 4127.3, 6271.7, 7703.1, 9137.9, 10531.3, 12289.7, 13907.1, 15733.9, 17911.3]\n"
                         "m = sum(0.04 * np.sin(2 * np.pi * h * t + k) for k, h in enumerate(f))\n"
                         "x = np.stack([m, 0.8 * m], 1); y = chain(x, 286)\n", true},
        // Six tones a channel, repeating every 4800 frames, through a chain
        // that fades in: the later of the peaks a period apart correlate
        // best on a window; over the whole stream the earliest peaks.
        {"tones that repeat after 0.1 s", "t = np.arange(96000) / 48000\n"
                                          "f = [300, 440, 950, 2500, 6000, 12000]\n"
                                          "x = np.stack([sum(0.05 * np.sin(2 * np.pi * h * t + k) for k, h in enumerate(f)),\n"
                                          "              sum(0.03 * np.sin(2 * np.pi * h * t + 2.1 * k + 1.3) for k, h in enumerate(f))], 1)\n"
                                          "y = chain(x, 286) * np.minimum(1, np.arange(96000) / 12000)[:, None]\n",
         true},
        {"noise", "x = 0.1 * rng.standard_normal((96000, 2)); y = chain(x, 1000)\n", true},
        // Shorter than the delay: only the run-on of the stream carries it.
        {"100 frames of noise", "x = 0.1 * rng.standard_normal((100, 2)); y = chain(x, 256, 16384)\n", true},
        {"150 frames of noise", "x = 0.1 * rng.standard_normal((150, 2)); y = chain(x, 256, 16384)\n", true},
        {"200 frames of noise", "x = 0.1 * rng.standard_normal((200, 2)); y = chain(x, 256, 16384)\n", true},
        {"a long delay after a short input",
         "x = 0.1 * rng.standard_normal((4000, 2)); y = chain(x, 9000, 16384)\n", true},
        {"low-passed noise at 96 kHz",
         "l = s.sosfilt(s.butter(4, 300, fs=96000, output='sos'), rng.standard_normal(96000))\n"
         "x = np.stack([l, 0.5 * l], 1); y = delayed(x, 300, 0)\n", true},
        // A tone correlates as well a period later: no delay can be told.
        {"a tone", "t = np.arange(48000) / 48000\n"
                   "x = np.stack([0.3 * np.sin(2 * np.pi * 440 * t)] * 2, 1); y = chain(x, 256)\n", false},
        {"a constant", "x = np.full((9600, 2), 0.25); y = delayed(x, 256, 0)\n", false},
        {"unrelated noise", "x = 0.1 * rng.standard_normal((48000, 2)); y = 0.1 * rng.standard_normal((48000, 2))\n",
         false},
        {"unrelated short noise",
         "x = 0.1 * rng.standard_normal((150, 2)); y = 0.1 * rng.standard_normal((16534, 2))\n", false},
    };
    // One interpreter makes every case: case i's input and output go to x<i>.f32 and y<i>.f32, and numpy's
    // delay and correlation to line i.
    Kiv::Testing::TempDirectory folder;
    std::string script = kOracle;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        script += "def case():\n" + Indented(cases[i].python) + "    return x, y\n"
                  "x, y = case()\n"
                  "x.astype(np.float32).tofile('" + (folder.Path() / ("x" + std::to_string(i) + ".f32")).string() + "')\n"
                  "y.astype(np.float32).tofile('" + (folder.Path() / ("y" + std::to_string(i) + ".f32")).string() + "')\n"
                  "print(*peak(x, y))\n";
    const auto made = Kiv::Testing::RunPython(script);
    ASSERT_EQ(made.exitCode, 0) << made.output;
    std::istringstream lines(made.output);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << made.output;
        std::uint32_t lag = 0;
        double correlation = 0.0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u %lf", &lag, &correlation), 2) << line;
        const auto measured = MeasureDelay(ReadFloats(folder.Path() / ("x" + std::to_string(i) + ".f32")), 2,
                                           ReadFloats(folder.Path() / ("y" + std::to_string(i) + ".f32")), 2, 16384);
        if (!measured) {
            ADD_FAILURE() << "no delay measured; numpy: " << line;
            continue;
        }
        EXPECT_EQ(measured->Found(), c.found) << "at " << measured->frames << " (" << measured->correlation
                                              << ", needed " << measured->needed << ", also at "
                                              << measured->alsoAt.value_or(0) << "); numpy: " << line;
        if (c.found) {
            EXPECT_EQ(measured->frames, lag) << "numpy: " << line;
        }
    }
}

TEST(MeasureDelay, ASilentSideHasNoDelay) {
    const std::vector<float> silence(9600, 0.0f), sound(9600, 0.25f);
    EXPECT_FALSE(MeasureDelay(silence, 2, sound, 2, 16384));
    EXPECT_FALSE(MeasureDelay(sound, 2, silence, 2, 16384));
    EXPECT_FALSE(MeasureDelay({}, 2, {}, 2, 16384));
}

}  // namespace
