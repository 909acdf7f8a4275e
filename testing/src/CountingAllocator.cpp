/*
 * Hands out aligned heap blocks and records the requests, so that a test can check how code treats
 * its memory. Allocate enters a block in a map of live blocks and Free looks it up there, which is
 * how an unknown pointer gets counted instead of freed. The map, the history and the counters form
 * one process-wide state under one mutex, so the figures cover all threads together. Reset clears
 * the history and counters but keeps the live blocks, which can still be freed and still count as
 * outstanding.
 */
#include "kiv/testing/CountingAllocator.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KIV_POISON(p, n) __asan_poison_memory_region((p), (n))
#define KIV_UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define KIV_POISON(p, n) ((void)(p), (void)(n))
#define KIV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Kiv::Testing {

namespace {

struct Block {
    void* base;
    std::size_t total;  // bytes of the underlying allocation
    std::uint32_t alignment;
};

struct State {
    std::mutex mutex;
    std::unordered_map<const void*, Block> live;
    std::vector<AllocationRecord> history;
    std::size_t foreignFrees = 0;
    std::size_t badAlignments = 0;
    std::size_t failCountdown = 0;
};

// Built on first use, so that allocations made during static initialisation find it ready.
State& GetState() {
    static State state;
    return state;
}

bool IsPowerOfTwo(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

void* CountingAllocator::Allocate(std::size_t size, std::uint32_t alignment) noexcept {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    const bool badAlignment = !IsPowerOfTwo(alignment);
    if (badAlignment) ++s.badAlignments;
    bool fail = false;
    // Counts down to a single failure: 1 fails the next request, 3 the third from now. At 0 it is
    // off again.
    if (s.failCountdown != 0 && --s.failCountdown == 0) fail = true;
    // Recorded before the returns below, so refused requests are in the history too. The flag
    // marks only failures set through FailAllocation.
    s.history.push_back({size, alignment, fail});
    if (fail || badAlignment) return nullptr;

    // Room to place the block at an odd multiple of the alignment.
    const std::size_t a = alignment;
    // The placement below shifts the block by at most 3a - 1 bytes, so `size` bytes still fit
    // after it.
    const std::size_t total = size + 3 * a + 1;
    void* base = std::malloc(total);
    if (base == nullptr) return nullptr;
    std::uintptr_t p = reinterpret_cast<std::uintptr_t>(base);
    // With a = 32 and p = 4112 the rounding gives 4160 and the sum 4192, which is 131 * 32. Code
    // that counts on more alignment than it asked for thus meets a block without it.
    p = (p + 2 * a - 1) / (2 * a) * (2 * a) + a;  // multiple of a, not of 2a
    auto* block = reinterpret_cast<unsigned char*>(p);
    // The slack around the block is poisoned, so AddressSanitizer reports a
    // read or write past either end of the block.
    auto* first = static_cast<unsigned char*>(base);
    KIV_POISON(first, static_cast<std::size_t>(block - first));
    KIV_POISON(block + size, total - static_cast<std::size_t>(block - first) - size);
    s.live[block] = {base, total, alignment};
    return block;
}

void CountingAllocator::Free(void* block) noexcept {
    if (block == nullptr) return;
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    const auto found = s.live.find(block);
    if (found == s.live.end()) {
        // A second Free of the same block lands here as well, since the first one took it out of
        // the map.
        ++s.foreignFrees;
        return;
    }
    // The slack was poisoned by hand, so the whole allocation is opened up again before it goes
    // back to the heap.
    KIV_UNPOISON(found->second.base, found->second.total);
    std::free(found->second.base);
    s.live.erase(found);
}

void CountingAllocator::Reset() noexcept {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.history.clear();
    s.foreignFrees = 0;
    s.badAlignments = 0;
    s.failCountdown = 0;
}

std::size_t CountingAllocator::Outstanding() noexcept {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.live.size();
}

std::vector<AllocationRecord> CountingAllocator::History() {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.history;
}

std::size_t CountingAllocator::ForeignFrees() noexcept {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.foreignFrees;
}

std::size_t CountingAllocator::BadAlignmentRequests() noexcept {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    return s.badAlignments;
}

// Answers 0 unless `block` is the exact start of a live block.
std::uint32_t CountingAllocator::AlignmentOf(const void* block) noexcept {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    const auto found = s.live.find(block);
    return found == s.live.end() ? 0 : found->second.alignment;
}

void CountingAllocator::FailAllocation(std::size_t n) noexcept {
    State& s = GetState();
    std::lock_guard lock(s.mutex);
    s.failCountdown = n;
}

}  // namespace Kiv::Testing
