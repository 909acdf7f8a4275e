// What the processor offers beyond the build's baseline, asked once when the
// library loads.
#pragma once

// Whether the processor runs AVX2. [any thread, after load]
bool KivProcessorHasAvx2() noexcept;
