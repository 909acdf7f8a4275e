// The graphic equalizer's band design written again in numpy, from the
// design rules, and its cascade's response from scipy.signal.sosfreqz: the
// independent truth the module's and the processor's measured responses are
// held against.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/testing/Python.h"

namespace GeqOracle {

// Turns equalizer settings and query frequencies into response values in dB by running one Python
// script over all cases. ResponsesDb writes a text line per Case to the script's input, the script
// designs and evaluates each line by itself, and the printed rows come back in the same order.
// Centres repeats the script's spacing rule in C++, so that a test can ask for the response
// exactly at the band centres. The number of gains in a Case is its number of bands, so it must
// hold at least one.
struct Case {
    std::uint32_t rate = 48000;
    float minCentre = 31.25f;
    float maxCentre = 16000.0f;
    std::vector<float> gains;  // dB, one per band
    bool lowShelf = true;
    bool highShelf = true;
    float inputGainDb = 0.0f;
};

// The section gains solve a linear system: column j of T is section j's response at 0 Hz, the
// centres and rate / 2, taken at 12 dB and divided by 12. The median of the band gains is taken
// out first and returned in the broadband factor. Ten gains of 6 with both shelves on leave only
// zeros to solve for and a factor of 10^(6/20), about 1.995, before the input gain. A shelf that
// is off asks for 0 dB in total at its end point.
inline const char* const kScript = R"(
import sys
import numpy as np
from scipy import signal

def design(rate, n, fmin, fmax, gains, lsf, hsf, input_db):
    if n == 1:
        centres = np.array([fmax], dtype=np.float32).astype(float)
    else:
        i = np.arange(n)
        c = 2.0 ** (np.log2(fmin) + i / (n - 1) * (np.log2(fmax) - np.log2(fmin)))
        c[0], c[-1] = fmin, fmax
        centres = c.astype(np.float32).astype(float)
    F = np.zeros(n + 2)
    F[1:n + 1] = centres
    if n == 1:
        F[0], F[2] = F[1] / 2, min(2 * F[1], rate / 2)
    else:
        F[0] = F[1] ** 2 / F[2]
        F[n + 1] = min(F[n] ** 2 / F[n - 1], rate / 2)
    corner_low = np.sqrt(F[1] * F[0]) * np.sqrt(0.9)
    corner_high = np.sqrt(F[n] * F[n + 1])
    if rate < 48000:
        corner_high /= np.sqrt(1 - np.sqrt(48000 - rate) / 1600)

    def peak(k, g):
        w = 2 * np.pi * F[k] / rate
        B = np.sqrt(2) * (np.sqrt(F[k + 1] * F[k]) - np.sqrt(F[k - 1] * F[k]))
        alpha = np.sin(w) * np.sinh(np.log(2) / 2 * (B * np.sqrt(2) / F[k]) * w / np.sin(w))
        A = 10 ** (g / 40)
        a0 = 1 + alpha / A
        return [(1 + alpha * A) / a0, -2 * np.cos(w) / a0, (1 - alpha * A) / a0,
                1, -2 * np.cos(w) / a0, (1 - alpha / A) / a0]

    def shelf(corner, g, low):
        w = 2 * np.pi * corner / rate
        A = 10 ** (g / 40)
        c = np.cos(w)
        G = 2 * (np.sin(w) / np.sqrt(2)) * np.sqrt(2 * A)
        if low:
            a0 = (A + 1) + (A - 1) * c + G
            return [A * ((A + 1) - (A - 1) * c + G) / a0, 2 * A * ((A - 1) - (A + 1) * c) / a0,
                    A * ((A + 1) - (A - 1) * c - G) / a0, 1,
                    -2 * ((A - 1) + (A + 1) * c) / a0, ((A + 1) + (A - 1) * c - G) / a0]
        a0 = (A + 1) - (A - 1) * c + G
        return [A * ((A + 1) + (A - 1) * c + G) / a0, -2 * A * ((A - 1) + (A + 1) * c) / a0,
                A * ((A + 1) + (A - 1) * c - G) / a0, 1,
                2 * ((A - 1) - (A + 1) * c) / a0, ((A + 1) - (A - 1) * c - G) / a0]

    # Sections in matrix order: low shelf, peaks, high shelf; points 0 Hz, centres, rate / 2.
    def section(j, g):
        if j == 0:
            return shelf(corner_low, g, True)
        if j == n + 1:
            return shelf(corner_high, g, False)
        return peak(j, g)

    points = np.concatenate([[0.0], F[1:n + 1], [rate / 2]])
    T = np.zeros((n + 2, n + 2))
    for j in range(n + 2):
        _, h = signal.sosfreqz(np.array([section(j, 12.0)]), worN=points, fs=rate)
        T[:, j] = 20 * np.log10(np.abs(h)) / 12
    gains = np.array(gains, dtype=float)
    m = np.median(gains)
    wanted = np.concatenate([[gains[0] if lsf else 0.0], gains, [gains[-1] if hsf else 0.0]])
    g = np.linalg.solve(T, wanted - m)
    sos = np.array([section(j, g[j]) for j in range(n + 2)])
    return sos, 10 ** (m / 20) * 10 ** (input_db / 20)

for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    rate, n = int(f[0]), int(f[1])
    fmin, fmax = float(f[2]), float(f[3])
    lsf, hsf, input_db = int(f[4]), int(f[5]), float(f[6])
    gains = [float(x) for x in f[7:7 + n]]
    freqs = np.array([float(x) for x in f[7 + n:]])
    sos, broadband = design(rate, n, fmin, fmax, gains, lsf, hsf, input_db)
    _, h = signal.sosfreqz(sos, worN=freqs, fs=rate)
    print(' '.join('%.9f' % v for v in 20 * np.log10(np.abs(h) * broadband)))
)";

// The oracle's response in dB of each case at its frequencies, in order.
inline std::vector<std::vector<double>> ResponsesDb(const std::vector<Case>& cases,
                                                    const std::vector<std::vector<double>>& frequencies)
{
    std::ostringstream input;
    // Nine significant digits carry any float through text unchanged, so with ten the script works
    // on the same centres and gains as the caller.
    input.precision(10);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const Case& k = cases[c];
        // The script reads by position, and the band count has to come before the gains because it
        // marks where they end and the frequencies begin. The shelf flags print as 0 or 1, which
        // the script takes with int().
        input << k.rate << ' ' << k.gains.size() << ' ' << k.minCentre << ' ' << k.maxCentre << ' ' << k.lowShelf
              << ' ' << k.highShelf << ' ' << k.inputGainDb;
        for (float g : k.gains) input << ' ' << g;
        for (double f : frequencies[c]) input << ' ' << f;
        input << '\n';
    }
    const auto result = Kiv::Testing::RunPython(kScript, input.str());
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value;
    // the code below must therefore cope with missing output.
    EXPECT_EQ(result.exitCode, 0) << "the oracle script failed";
    std::vector<std::vector<double>> responses;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream values(line);
        std::vector<double> row;
        // Reading stops at the first token that is not a number, so a row can come out short.
        // Callers compare its length with their frequency list before indexing.
        for (double v; values >> v;) row.push_back(v);
        responses.push_back(row);
    }
    EXPECT_EQ(responses.size(), cases.size());
    // Gives callers one row per case even after a failed run; the added rows are empty.
    responses.resize(cases.size());
    return responses;
}

// Centre frequencies as the design rules space them (lowest and highest
// exact, the others logarithmically between), in double.
inline std::vector<double> Centres(const Case& k)
{
    const std::size_t n = k.gains.size();
    // A single band sits at the maximum centre and the minimum is not used, as in the script.
    if (n == 1) return {k.maxCentre};
    std::vector<double> centres(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Rounded to float like the script's astype(np.float32). Ten bands from 31.25 to 16000 Hz
        // span 9 octaves in 9 steps, so each centre doubles the one before and band 4 lies at 500
        // Hz.
        centres[i] = static_cast<float>(std::exp2(std::log2(double(k.minCentre)) +
                                                  double(i) / double(n - 1) *
                                                      (std::log2(double(k.maxCentre)) - std::log2(double(k.minCentre)))));
    }
    // The trip through log2 and exp2 may miss the end values by a rounding, so both are put back
    // exactly.
    centres.front() = k.minCentre;
    centres.back() = k.maxCentre;
    return centres;
}

}  // namespace GeqOracle
