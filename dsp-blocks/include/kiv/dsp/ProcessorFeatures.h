// What the processor offers beyond the build's baseline, asked once when the
// library loads.
#pragma once

// Whether the processor runs AVX2. [any thread, after load; from another
// file's static initialiser it may still read false]
bool KivProcessorHasAvx2() noexcept;
