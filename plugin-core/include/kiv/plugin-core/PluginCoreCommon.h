// The implementation part embedded in every framework object: the host's two
// callbacks and the reference count. Every object a library creates copies the
// callbacks of the object that created it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "kiv/plugin-core/HostCallbacks.h"

namespace Kiv::PluginCore {

class IEnumOption;
class IEnumOptionEnumerable;
class IntegerParameter;
class FloatParameter;
class BooleanParameter;
class EnumParameter;
class EnumOption;

class PluginCoreCommon {
public:
    PluginCoreCommon(PluginCoreAllocate allocate, PluginCoreFree free) noexcept
        : m_allocate(allocate), m_free(free) {}
    PluginCoreCommon(const PluginCoreCommon&) = delete;
    PluginCoreCommon& operator=(const PluginCoreCommon&) = delete;

    // [thread-safe] Atomic add 1; the new count.
    std::uint32_t IncrementReference() noexcept { return m_count.fetch_add(1) + 1; }
    // [thread-safe] Atomic subtract 1 unless the count is already 0; the new
    // count. lastReference is true only for the call that took it from 1 to 0,
    // so a surplus Release never frees twice.
    std::uint32_t DecrementReference(bool& lastReference) noexcept {
        std::uint32_t count = m_count.load();
        do {
            if (count == 0) {
                lastReference = false;
                return 0;
            }
        } while (!m_count.compare_exchange_weak(count, count - 1));
        lastReference = count == 1;
        return count - 1;
    }
    std::uint32_t DecrementReference() noexcept {
        bool lastReference = false;
        return DecrementReference(lastReference);
    }
    std::uint32_t GetReferenceCount() const noexcept { return m_count.load(); }

    PluginCoreAllocate AllocateCallback() const noexcept { return m_allocate; }
    PluginCoreFree FreeCallback() const noexcept { return m_free; }

    // Raw blocks through the host callbacks.
    void* Allocate(std::size_t size, std::uint32_t alignment) const noexcept { return m_allocate(size, alignment); }
    void Free(void* block) const noexcept { m_free(block); }

    // A new object of this library (alignment 16) with this object's callbacks
    // and one reference; null when the host allocation fails.
    template <class T, class... Args>
    T* CreateObject(Args&&... args) const noexcept;

    // Parameter builders (parameter model); each returns the new parameter with
    // its one reference, or null. Texts are copied.
    IntegerParameter* CreateIntegerParameter(std::uint32_t id, const char* displayName, const char* name,
                                             const char* description, std::int32_t minimum, std::int32_t maximum,
                                             std::int32_t value, std::int32_t defaultValue) const noexcept;
    FloatParameter* CreateFloatParameter(std::uint32_t id, const char* displayName, const char* name,
                                         const char* description, float minimum, float maximum, float value,
                                         float defaultValue) const noexcept;
    BooleanParameter* CreateBooleanParameter(std::uint32_t id, const char* displayName, const char* name,
                                             const char* description, bool value, bool defaultValue) const noexcept;
    EnumParameter* CreateEnumParameter(std::uint32_t id, const char* displayName, const char* name,
                                       const char* description, IEnumOptionEnumerable* options,
                                       IEnumOption* defaultOption) const noexcept;
    EnumOption* CreateEnumOption(const char* displayName, const char* name, const char* description,
                                 std::int32_t value) const noexcept;

private:
    PluginCoreAllocate m_allocate;
    PluginCoreFree m_free;
    std::atomic<std::uint32_t> m_count{1};
};

// Allocates (alignment 16) and constructs T(allocate, free, args...).
template <class T, class... Args>
T* NewObject(PluginCoreAllocate allocate, PluginCoreFree free, Args&&... args) noexcept {
    static_assert(alignof(T) <= ObjectAlignment);
    if (allocate == nullptr || free == nullptr) return nullptr;
    void* block = allocate(sizeof(T), ObjectAlignment);
    if (block == nullptr) return nullptr;
    return ::new (block) T(allocate, free, std::forward<Args>(args)...);
}

template <class T, class... Args>
T* PluginCoreCommon::CreateObject(Args&&... args) const noexcept {
    return NewObject<T>(m_allocate, m_free, std::forward<Args>(args)...);
}

// The body of every Release: on the last reference destroys the object (which
// releases what it owns) and frees its memory through its own free callback.
template <class T>
std::uint32_t ReleaseObject(T* self) noexcept {
    bool lastReference = false;
    const std::uint32_t count = self->DecrementReference(lastReference);
    if (lastReference) {
        const PluginCoreFree free = self->FreeCallback();
        self->~T();
        free(self);
    }
    return count;
}

}  // namespace Kiv::PluginCore
