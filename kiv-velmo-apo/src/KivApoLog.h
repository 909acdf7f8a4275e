// The one logging operation of the processing object. A line goes to the
// event log (source "KivApo", event 1000) and to the debugger output, decorated
// with the local time, the thread id and the process id. Levels 1 and 2 are
// errors, 3 warnings, 4 and 5 information; a message above the threshold (2,
// or 5 when "KivApoDebugLogs" is non-zero) costs one comparison.
//
// The real-time thread logs through KivApoRtLog instead: it formats nothing
// and allocates nothing; it queues a fixed record of static texts and numbers
// that a logging thread turns into the same line shortly after.
#pragma once

#include <pthread.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/platform/Types.h"

namespace KivApoLogging {

extern std::atomic<int> g_threshold;

void AppendPart(std::u16string& out, const char* text);
void AppendPart(std::u16string& out, const char16_t* text);
void AppendPart(std::u16string& out, std::u16string_view text);
void AppendPart(std::u16string& out, const GUID& guid);
void AppendPart(std::u16string& out, bool value);
void AppendPart(std::u16string& out, std::int64_t value);
void AppendPart(std::u16string& out, std::uint64_t value);
inline void AppendPart(std::u16string& out, const std::u16string& text) { AppendPart(out, std::u16string_view(text)); }
template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void AppendPart(std::u16string& out, T value) {
    AppendPart(out, static_cast<std::int64_t>(value));
}
template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char16_t>)
void AppendPart(std::u16string& out, T value) {
    AppendPart(out, static_cast<std::uint64_t>(value));
}

// Decorates and writes a finished message.
void Write(int level, const std::u16string& message) noexcept;

}  // namespace KivApoLogging

// [load time] Registers the event source and the diagnostics object once per
// process and computes the threshold from the registry on every call.
void KivApoLogInit() noexcept;
// [unload] Drains the real-time records, stops the logging thread and
// deregisters the event source. No message is written afterwards.
void KivApoLogShutdown() noexcept;
int KivApoLogThreshold() noexcept;

// [any thread but the real-time one] Parts: texts (narrow or wide), GUIDs,
// bools (0/1) and integers (decimal).
template <typename... Parts>
void KivApoLog(int level, const Parts&... parts) noexcept {
    if (level > KivApoLogging::g_threshold.load(std::memory_order_relaxed)) return;
    try {
        std::u16string message;
        (KivApoLogging::AppendPart(message, parts), ...);
        KivApoLogging::Write(level, message);
    } catch (...) {
    }
}

// A part of a real-time record: a static narrow text, an integer or a bool.
struct KivApoRtLogPart {
    enum class Kind : std::uint8_t { Text, Integer, Bool };
    Kind kind;
    const char* text;
    std::int64_t value;
    static constexpr KivApoRtLogPart Text(const char* t) { return {Kind::Text, t, 0}; }
    static constexpr KivApoRtLogPart Integer(std::int64_t v) { return {Kind::Integer, nullptr, v}; }
    static constexpr KivApoRtLogPart Bool(bool v) { return {Kind::Bool, nullptr, v ? 1 : 0}; }
};

// Remembers the kernel id of the thread that logs for one object, so that a
// record costs no system call once the id is known.
struct KivApoRtThreadId {
    std::atomic<pthread_t> thread{};
    std::atomic<UINT32> id{0};
};

// [real-time thread] Queues one record: the class name (static wide text)
// followed by up to eight parts. Dropped when the queue is full.
void KivApoRtLog(int level, const char16_t* className, KivApoRtThreadId& threadId,
                 std::initializer_list<KivApoRtLogPart> parts) noexcept;
// Writes every queued real-time record now (the logging thread does it on its own
// too); returns once every record queued before the call is written, those the
// logging thread is writing included. Not for the real-time thread: it may wait.
void KivApoRtLogFlush() noexcept;
// Records dropped because the queue was full.
std::uint64_t KivApoRtLogDropped() noexcept;
