// The global allocation functions of the real-time test executable, replaced
// by ones that count the calling thread's allocations while counting is on.
// They live apart from the tests so that no caller sees the malloc and free
// inside them.
#include "CountingNewDelete.h"

#include <cstdlib>
#include <new>

namespace {

// One flag and one counter per thread, so allocations on other threads do not disturb the count
// and no locking is needed. Both start from constants, which lets operator new read them even
// during static initialisation.
thread_local bool t_counting = false;
thread_local std::size_t t_allocations = 0;

// An alignment of 0 means an ordinary request. For larger alignments the size is rounded up to a
// multiple, as aligned_alloc expects: 100 bytes at alignment 64 become 128. A plain request for 0
// bytes asks for 1, because malloc(0) may return null.
void* Allocate(std::size_t size, std::size_t alignment = 0) {
    // Counts the request before it is tried, so a failed one is included.
    if (t_counting) ++t_allocations;
    void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                    : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
// The catch turns the failure into null; an exception leaving a noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try { return Allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try { return Allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    try { return Allocate(size, static_cast<std::size_t>(a)); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    try { return Allocate(size, static_cast<std::size_t>(a)); } catch (...) { return nullptr; }
}
// Memory from malloc and from aligned_alloc is released by the same free, so every form can ignore
// size and alignment. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

void KivApoTest::StartCountingAllocations() {
    t_allocations = 0;
    t_counting = true;
}

std::size_t KivApoTest::StopCountingAllocations() {
    t_counting = false;
    return t_allocations;
}
