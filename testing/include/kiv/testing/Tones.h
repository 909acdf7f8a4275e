// Tones of test signals: synthesis and measures over whole streams, the
// loops every build compiles with optimisation (KIV_TEST_SIGNAL_OPTIONS).
// [any thread]
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace Kiv::Testing {

// The sum over frames first .. last - 1 of samples[f * stride + offset] times
// e^(-i w f), w = 2 pi hz / rate: the tone's complex amplitude with its phase
// taken against frame 0, so that two spans of one stream compare.
std::complex<double> ToneAmplitude(const std::vector<float>& samples, std::size_t stride, std::size_t offset,
                                   std::size_t first, std::size_t last, double hz, double rate);

// `frames` frames of the sum of amplitude * sin(2 pi hz[k] f / rate + phases[k]),
// summed in single precision tone by tone in the order given.
std::vector<float> ToneSum(const std::vector<double>& hz, const std::vector<double>& phases, float amplitude,
                           std::size_t frames, double rate);

}  // namespace Kiv::Testing
