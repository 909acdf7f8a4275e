// A host allocator for plug-in tests, shaped like the PluginCoreAllocate /
// PluginCoreFree callbacks. It counts outstanding blocks, records what each
// allocation asked for, notices frees of blocks it never handed out, and hands
// out blocks aligned to exactly the requested alignment and no more (an
// address that is a multiple of `alignment` but not of 2 x alignment), so code
// that relies on more alignment than it asked for fails visibly.
//
// The callbacks carry no context, so the state is process-wide; it is guarded
// by a mutex. Call Reset() at the start of a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Kiv::Testing {

struct AllocationRecord {
    std::size_t size;
    std::uint32_t alignment;
    bool failed;  // the allocation was refused (see FailAllocation)
};

class CountingAllocator {
public:
    // The two callbacks.
    static void* Allocate(std::size_t size, std::uint32_t alignment) noexcept;
    static void Free(void* block) noexcept;

    // Forgets the history and the fault counters; outstanding blocks stay
    // known so that they can still be freed.
    static void Reset() noexcept;

    static std::size_t Outstanding() noexcept;
    // Every allocation since Reset, in order.
    static std::vector<AllocationRecord> History();
    // Free of a pointer this allocator does not hold (double free, foreign block).
    static std::size_t ForeignFrees() noexcept;
    // Requests for an alignment of 0 or one that is not a power of two.
    static std::size_t BadAlignmentRequests() noexcept;
    // The alignment a live block was requested with; 0 when the block is unknown.
    static std::uint32_t AlignmentOf(const void* block) noexcept;

    // The n-th allocation after this call (1-based) returns null; 0 disables.
    static void FailAllocation(std::size_t n) noexcept;
};

}  // namespace Kiv::Testing
