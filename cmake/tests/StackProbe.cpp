// Frames for the stack-frame check's own test: KIV_PROBE plants one kind.
#include <cstdint>

[[gnu::noinline]] void Fill(volatile float* x, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) x[i] = static_cast<float>(i);
}

float SmallFrame(std::uint32_t n) {
    volatile float x[64];
    Fill(x, 64);
    return x[n % 64];
}

#if KIV_PROBE == 1 || KIV_PROBE == 3
// 20 KB: above the limit; exempt at 3.
float PlantedLargeFrame(std::uint32_t n) {
    volatile float x[5000];
    Fill(x, 5000);
    return x[n % 5000];
}
#elif KIV_PROBE == 2
// As large as the caller asks.
float PlantedUnbounded(std::uint32_t n) {
    auto* x = static_cast<volatile float*>(__builtin_alloca((n + 1) * sizeof(float)));
    Fill(x, n + 1);
    return x[n];
}
#endif
