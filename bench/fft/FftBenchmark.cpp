// The real FFT beside FFTW and KISS FFT, forward (real to packed spectrum) and
// inverse, at the lengths the convolution engine uses. Each benchmark runs
// several repetitions; after the runs the fastest repetition of each is
// printed as a ratio to FFTW's (the minimum is the figure least disturbed by
// other load on the machine). All three run with denormals flushed, as the
// engine does.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv/bench/FastestRepetition.h"
#include "kiv/ox7u/Fft.h"
#include "kiv/ox7u/SseControl.h"

namespace {

constexpr int kLengths[] = {256, 512, 1024, 4096};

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

void Ox7u(benchmark::State& state, bool inverse) {
    Kiv::Ox7u::ScopedSseControl mode;
    const int n = static_cast<int>(state.range(0));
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

void Fftw(benchmark::State& state, bool inverse) {
    Kiv::Ox7u::ScopedSseControl mode;
    const int n = static_cast<int>(state.range(0));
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

void Kiss(benchmark::State& state, bool inverse) {
    Kiv::Ox7u::ScopedSseControl mode;
    const int n = static_cast<int>(state.range(0));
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

// Console output as usual, and the times kept for the ratio table.
class RatioReporter : public Kiv::Bench::FastestRepetitionReporter {
public:
    void PrintRatios() const {
        std::printf("\nFastest repetition, and time relative to FFTW (lower is faster)\n");
        std::printf("%-8s %6s %10s %10s %10s %10s\n", "", "N", "ox7u", "FFTW", "KISS", "ox7u/FFTW");
        for (const char* direction : {"forward", "inverse"}) {
            for (int n : kLengths) {
                const double ours = Find("ox7u", direction, n), fftw = Find("fftw", direction, n),
                             kiss = Find("kiss", direction, n);
                if (ours <= 0 || fftw <= 0 || kiss <= 0) continue;
                std::printf("%-8s %6d %8.1fns %8.1fns %8.1fns %9.2fx  (KISS %.2fx)\n", direction, n, ours, fftw,
                            kiss, ours / fftw, kiss / fftw);
            }
        }
    }

private:
    double Find(const char* library, const char* direction, int n) const {
        return Fastest(std::string(library) + "/" + direction + "/" + std::to_string(n));
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (int n : kLengths) {
        for (bool inverse : {false, true}) {
            const std::string direction = inverse ? "inverse" : "forward";
            for (auto* b : {benchmark::RegisterBenchmark(("ox7u/" + direction).c_str(), Ox7u, inverse),
                            benchmark::RegisterBenchmark(("fftw/" + direction).c_str(), Fftw, inverse),
                            benchmark::RegisterBenchmark(("kiss/" + direction).c_str(), Kiss, inverse)}) {
                Kiv::Bench::FastestOf(b->Arg(n), 7);
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
