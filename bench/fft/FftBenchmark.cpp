// The real FFT beside FFTW and KISS FFT, forward (real to packed spectrum) and
// inverse apart, at the lengths the convolution engine uses. Each case runs
// several repetitions and is reported by its median, as a ratio to FFTW and
// KISS FFT. All three run with denormals flushed, as the engine does.
#include <fftw3.h>
#include <kiss_fftr.h>

#include <cstdlib>
#include <memory>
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

void FillRandom(float* p, size_t n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) p[i] = dist(rng);
}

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
    FillRandom(in.get(), n);
    for (auto _ : state) {
        if (inverse)
            KivOx7uFftInverseReal(plan, in.get(), out.get(), scratch.get());
        else
            KivOx7uFftForwardReal(plan, in.get(), out.get());
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    state.SetLabel(plan->wide ? "wide family" : "sse family");
}

void Fftw(benchmark::State& state, bool inverse, int n) {
    Kiv::Ox7u::ScopedSseControl mode;
    float* real = fftwf_alloc_real(n);
    fftwf_complex* spectrum = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan plan = inverse ? fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_MEASURE)
                              : fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE);
    // Planning with FFTW_MEASURE overwrites the arrays: fill them afterwards.
    FillRandom(real, n);
    FillRandom(reinterpret_cast<float*>(spectrum), n + 2);
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(real);
        benchmark::DoNotOptimize(spectrum);
        benchmark::ClobberMemory();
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
    FillRandom(real.data(), n);
    FillRandom(reinterpret_cast<float*>(spectrum.data()), n + 2);
    for (auto _ : state) {
        if (inverse)
            kiss_fftri(cfg, spectrum.data(), real.data());
        else
            kiss_fftr(cfg, real.data(), spectrum.data());
        benchmark::DoNotOptimize(real.data());
        benchmark::DoNotOptimize(spectrum.data());
        benchmark::ClobberMemory();
    }
    kiss_fftr_free(cfg);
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
