// The loader's calls of DllMain: process attach when the library is mapped
// and detach when it is unmapped. On this platform both an unload and the
// end of the process unmap through the same path, which counts as an unload.
#include "KivApoDll.h"

namespace {
__attribute__((constructor)) void OnLibraryLoad() { DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void OnLibraryUnload() { DllMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
}  // namespace
