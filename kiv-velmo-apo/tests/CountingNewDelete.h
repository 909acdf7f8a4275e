// Allocation counting of the real-time test executable (CountingNewDelete.cpp
// replaces the global allocation functions).
#pragma once

#include <cstddef>

namespace KivApoTest {

// Counts the calling thread's allocations from now on.
void StartCountingAllocations();
// Stops counting and returns the allocations counted since the start.
std::size_t StopCountingAllocations();

}  // namespace KivApoTest
