// The real FFT beside FFTW and KISS FFT, forward (real to packed spectrum) and
// inverse apart, at the lengths the convolution engine uses. Each case runs
// several repetitions and is reported by its median, as a ratio to FFTW and
// KISS FFT. All three run with denormals flushed, as the engine does.
#include <fftw3.h>
#include <kiss_fftr.h>

#include <cstdlib>
#include <memory>
#include <cstring>
#include <random>
#include <string>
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

// Fresh input for every transform: one of eight noise frames (n + 2 floats,
// enough for a half spectrum), copied in before each call.
class Frames {
public:
    explicit Frames(size_t n) : m_n(n + 2), m_data(8 * m_n) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (float& v : m_data) v = dist(rng);
    }
    void Next(float* p, size_t count) {
        std::memcpy(p, m_data.data() + m_at * m_n, count * sizeof(float));
        m_at = (m_at + 1) % 8;
    }

private:
    size_t m_n;
    std::vector<float> m_data;
    size_t m_at = 0;
};

unsigned OrderOf(int n) {
    unsigned order = 0;
    while ((1 << order) < n) ++order;
    return order;
}

void Ox7u(benchmark::State& state, bool inverse, int n) {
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
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    if (!KivBench::CheckFinite(state, out.get(), n)) return;
    state.SetLabel(plan->wide ? "wide family" : "sse family");
}

void Fftw(benchmark::State& state, bool inverse, int n) {
    Kiv::Ox7u::ScopedSseControl mode;
    float* real = fftwf_alloc_real(n);
    fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = inverse ? fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_MEASURE)
                              : fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE);
    // Planning with FFTW_MEASURE overwrites the arrays: they are filled per call.
    Frames frames(n);
    for (auto _ : state) {
        if (inverse) {
            frames.Next(reinterpret_cast<float*>(spectrum), n + 2);
        } else {
            frames.Next(real, n);
        }
        fftwf_execute(plan);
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

void Kiss(benchmark::State& state, bool inverse, int n) {
    Kiv::Ox7u::ScopedSseControl mode;
    kiss_fftr_cfg cfg = kiss_fftr_alloc(n, inverse ? 1 : 0, nullptr, nullptr);
    std::vector<float> real(n);
    std::vector<kiss_fft_cpx> spectrum(n / 2 + 1);
    Frames frames(n);
    for (auto _ : state) {
        if (inverse) {
            frames.Next(reinterpret_cast<float*>(spectrum.data()), n + 2);
            kiss_fftri(cfg, spectrum.data(), real.data());
        } else {
            frames.Next(real.data(), n);
            kiss_fftr(cfg, real.data(), spectrum.data());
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
            KivBench::Register(name, "ours", Ox7u, inverse, n);
            KivBench::Register(name, "fftw", Fftw, inverse, n);
            KivBench::Register(name, "kiss", Kiss, inverse, n);
        }
    }
    return KivBench::Main(argc, argv);
}
