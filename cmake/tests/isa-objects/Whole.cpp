// Compiled for AVX2 as a whole library.
#if KIV_PROBE == 3
[[gnu::noinline]] inline int PlantedWhole(int x) { return x ^ 7; }
#else
[[gnu::noinline]] static int PlantedWhole(int x) { return x ^ 7; }
#endif

int WholeKernel(int x) { return PlantedWhole(x); }
