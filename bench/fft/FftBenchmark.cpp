// The real FFT beside FFTW and KISS FFT, forward (real to packed spectrum) and
// inverse apart, at the lengths the convolution engine uses. Each case runs
// several repetitions and is reported by its median, as a ratio to FFTW and
// KISS FFT. All three run with denormals flushed, as the engine does. Before
// the timing each peer's output is compared with ours over the same 16
// frames (its spectrum in our packed layout, its inverse scaled by 1/N).
#include <fftw3.h>
#include <kiss_fftr.h>

#include <cstdlib>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "kiv/bench/Comparison.h"
#include "kiv/ox7u/Fft.h"
#include "kiv/ox7u/SseControl.h"

namespace {

constexpr int kLengths[] = {256, 512, 1024, 2048, 4096};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

template <class T>
std::unique_ptr<T[], FreeDeleter> Aligned(size_t n) {
    return std::unique_ptr<T[], FreeDeleter>(static_cast<T*>(std::aligned_alloc(32, (n * sizeof(T) + 31) / 32 * 32)));
}

// Fresh input for every transform: one of eight noise frames, copied in
// before each call: n samples, or a spectrum, packed (n floats) or as
// n / 2 + 1 complex values (the same spectrum).
class Frames {
public:
    explicit Frames(size_t n) : m_n(n + 2), m_data(8 * m_n), m_complex(8 * m_n) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : m_data) v = dist(rng);
        const size_t half = n / 2;
        for (size_t f = 0; f < 8; ++f) {
            const float* packed = m_data.data() + f * m_n;
            float* c = m_complex.data() + f * m_n;
            c[0] = packed[0];
            c[1] = 0.0f;
            c[2 * half] = packed[half];
            c[2 * half + 1] = 0.0f;
            for (size_t k = 1; k < half; ++k) {
                c[2 * k] = packed[k];
                c[2 * k + 1] = packed[half + k];
            }
        }
    }
    void Next(float* p, size_t count) {
        std::memcpy(p, m_data.data() + m_at * m_n, count * sizeof(float));
        m_at = (m_at + 1) % 8;
    }
    void NextSpectrum(float* p) {
        std::memcpy(p, m_complex.data() + m_at * m_n, m_n * sizeof(float));
        m_at = (m_at + 1) % 8;
    }

private:
    size_t m_n;
    std::vector<float> m_data, m_complex;
    size_t m_at = 0;
};

// A peer's output for the comparison with ours (nothing in a timed run): a
// spectrum of n / 2 + 1 complex values in our packed layout, samples scaled
// by 1/n as our inverse scales them.
template <class State>
void RecordSpectrum(State& state, const float* c, int n) {
    if constexpr (std::is_same_v<State, KivBench::CheckLoop>) {
        std::vector<float> packed(n);
        packed[0] = c[0];
        packed[n / 2] = c[n];
        for (int k = 1; k < n / 2; ++k) {
            packed[k] = c[2 * k];
            packed[n / 2 + k] = c[2 * k + 1];
        }
        KivBench::Record(state, packed.data(), n);
    }
}
template <class State>
void RecordScaled(State& state, const float* x, int n) {
    if constexpr (std::is_same_v<State, KivBench::CheckLoop>) {
        std::vector<float> scaled(x, x + n);
        for (float& v : scaled) v /= static_cast<float>(n);
        KivBench::Record(state, scaled.data(), n);
    }
}

unsigned OrderOf(int n) {
    unsigned order = 0;
    while ((1 << order) < n) ++order;
    return order;
}

void Ox7u(auto& state, bool inverse, int n) {
    Kiv::Ox7u::ScopedSseControl mode;
    uint64_t bytes = 0;
    KivOx7uFftGetPlanSize(OrderOf(n), &bytes);
    auto memory = Aligned<unsigned char>(bytes);
    auto* plan = reinterpret_cast<KivOx7uFftPlan*>(memory.get());
    KivOx7uFftInitPlan(OrderOf(n), plan);
    auto in = Aligned<float>(n), out = Aligned<float>(n), scratch = Aligned<float>(n);
    Frames frames(n);
    for (auto _ : state) {
        frames.Next(in.get(), n);
        if (inverse)
            KivOx7uFftInverseReal(plan, in.get(), out.get(), scratch.get());
        else
            KivOx7uFftForwardReal(plan, in.get(), out.get());
        KivBench::Record(state, out.get(), n);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    if (!KivBench::CheckFinite(state, out.get(), n)) return;
    state.SetLabel(plan->wide ? "wide family" : "sse family");
}

void Fftw(auto& state, bool inverse, int n) {
    Kiv::Ox7u::ScopedSseControl mode;
    float* real = fftwf_alloc_real(n);
    fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = inverse ? fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_MEASURE)
                              : fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE);
    // Planning with FFTW_MEASURE overwrites the arrays: they are filled per call.
    Frames frames(n);
    for (auto _ : state) {
        if (inverse) {
            frames.NextSpectrum(reinterpret_cast<float*>(spectrum));
        } else {
            frames.Next(real, n);
        }
        fftwf_execute(plan);
        if (inverse) {
            RecordScaled(state, real, n);
        } else {
            RecordSpectrum(state, reinterpret_cast<const float*>(spectrum), n);
        }
        benchmark::DoNotOptimize(real);
        benchmark::DoNotOptimize(spectrum);
        benchmark::ClobberMemory();
    }
    if (inverse) {
        KivBench::CheckFinite(state, real, n);
    } else {
        KivBench::CheckFinite(state, reinterpret_cast<float*>(spectrum), n + 2);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(real);
    fftwf_free(spectrum);
}

void Kiss(auto& state, bool inverse, int n) {
    Kiv::Ox7u::ScopedSseControl mode;
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, inverse ? 1 : 0, nullptr, nullptr);
    std::vector<float> real(n);
    std::vector<kiss_fft_cpx> spectrum(n / 2 + 1);
    Frames frames(n);
    for (auto _ : state) {
        if (inverse) {
            frames.NextSpectrum(reinterpret_cast<float*>(spectrum.data()));
            kiss_fftri(cfg, spectrum.data(), real.data());
            RecordScaled(state, real.data(), n);
        } else {
            frames.Next(real.data(), n);
            kiss_fftr(cfg, real.data(), spectrum.data());
            RecordSpectrum(state, reinterpret_cast<const float*>(spectrum.data()), n);
        }
        benchmark::DoNotOptimize(real.data());
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
    kiss_fftr_free(cfg);
    if (inverse) {
        KivBench::CheckFinite(state, real.data(), n);
    } else {
        KivBench::CheckFinite(state, reinterpret_cast<float*>(spectrum.data()), n + 2);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (bool inverse : {false, true}) {
        for (int n : kLengths) {
            const std::string name = std::string("fft/") + (inverse ? "inverse" : "forward") + "/" + std::to_string(n);
            const KivBench::Check check{-100.0, true, 16};
            const auto ours = [](auto& state, bool i, int length) { Ox7u(state, i, length); };
            KivBench::RegisterPair(name, "fftw", check, ours,
                                   [](auto& state, bool i, int length) { Fftw(state, i, length); }, inverse, n);
            KivBench::RegisterPeer(name, "kiss", check, ours,
                                   [](auto& state, bool i, int length) { Kiss(state, i, length); }, inverse, n);
        }
    }
    return KivBench::Main(argc, argv);
}
