// Baseline code may share its inline functions: the check passes them.
[[gnu::noinline]] inline int SharedBaseline(int x) { return x + 1; }

int BaselineKernel(int x) { return SharedBaseline(x); }
