/*
 * Builds sums of sines and measures one frequency in interleaved samples, both with a complex
 * number turned by a fixed step each frame. ToneSum adds the sines into a mono buffer;
 * ToneAmplitude multiplies samples by the opposite rotation and adds them up, a single-frequency
 * Fourier sum.
 */
#include "kiv/testing/Tones.h"

#include <algorithm>
#include <cmath>

namespace Kiv::Testing {

namespace {

// A rotating phasor, set afresh from the exact angle every kBlock frames so
// that its rounding never grows over a long stream.
constexpr std::size_t kBlock = 1024;

}  // namespace

// The sum is not divided by the frame count: a sine of amplitude 0.5 over 1000 frames holding
// whole cycles gives a magnitude near 250.
std::complex<double> ToneAmplitude(const std::vector<float>& samples, std::size_t stride, std::size_t offset,
                                   std::size_t first, std::size_t last, double hz, double rate) {
    const double w = 2.0 * M_PI * hz / rate;
    const std::complex<double> step = std::polar(1.0, -w);
    std::complex<double> sum = 0.0;
    for (std::size_t block = first; block < last; block += kBlock) {
        const std::size_t end = std::min(last, block + kBlock);
        // The angle counts from frame 0, not from first, so the sums of adjacent ranges can be
        // added.
        std::complex<double> turn = std::polar(1.0, -w * double(block));
        for (std::size_t f = block; f < end; ++f) {
            sum += double(samples[f * stride + offset]) * turn;
            turn *= step;
        }
    }
    return sum;
}

std::vector<float> ToneSum(const std::vector<double>& hz, const std::vector<double>& phases, float amplitude,
                           std::size_t frames, double rate) {
    std::vector<float> sum(frames, 0.0f);
    for (std::size_t k = 0; k < hz.size(); ++k) {
        const double w = 2.0 * M_PI * hz[k] / rate;
        const std::complex<double> step = std::polar(1.0, w);
        for (std::size_t block = 0; block < frames; block += kBlock) {
            const std::size_t end = std::min(frames, block + kBlock);
            std::complex<double> turn = std::polar(1.0, w * double(block) + phases[k]);
            for (std::size_t f = block; f < end; ++f) {
                sum[f] += amplitude * float(turn.imag());
                turn *= step;
            }
        }
    }
    return sum;
}

}  // namespace Kiv::Testing
