// Compiled for AVX2. File-local templates and functions are its own; the
// probes plant code the linker could share with baseline callers.
namespace {
template <typename T>
[[gnu::noinline]] T Twice(T x) { return x + x; }
}  // namespace

[[gnu::noinline]] static int Thrice(int x) { return 3 * x; }

#if KIV_PROBE == 1
[[gnu::noinline]] inline int PlantedInline(int x) { return x - 1; }
#elif KIV_PROBE == 2
template <typename T>
[[gnu::noinline]] T PlantedTemplate(T x) { return x * 5; }
#endif

int WideKernel(int x) {
    int y = Twice(x) + Thrice(x);
#if KIV_PROBE == 1
    y += PlantedInline(x);
#elif KIV_PROBE == 2
    y += PlantedTemplate(x);
#endif
    return y;
}
