// Gives the loader test a fixed value to recognise, under an unmangled exported name that
// GetProcAddress can find.
extern "C" __attribute__((visibility("default"))) int KivPlatformTestValue() { return 42; }
