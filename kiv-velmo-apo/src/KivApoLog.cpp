#include "KivApoLog.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "KivGuidText.h"
#include "KivSystemDiagnostics.h"
#include "kiv/platform/EventLog.h"

namespace KivApoLogging {

std::atomic<int> g_threshold{0};

namespace {

struct LogState {
    HANDLE eventSource = nullptr;
    std::unique_ptr<IKivSystemDiagnostics> diagnostics;
    // The unload path may call KivApoLogShutdown after this at process exit.
    ~LogState() {
        if (eventSource != nullptr) DeregisterEventSource(eventSource);
        eventSource = nullptr;
    }
};

LogState& State() {
    static LogState state;
    return state;
}

std::int64_t Now100ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

std::u16string Widen(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

std::u16string TimePrefix(std::int64_t time100ns) {
    const time_t seconds = static_cast<time_t>(time100ns / 10000000);
    const int microseconds = static_cast<int>((time100ns % 10000000) / 10);
    tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[256];
    std::snprintf(buffer, sizeof(buffer), "[%02d:%02d:%02d.%06d] ", local.tm_hour, local.tm_min, local.tm_sec,
                  microseconds);
    return Widen(buffer);
}

WORD EventType(int level) {
    if (level <= 2) return EVENTLOG_ERROR_TYPE;
    if (level == 3) return EVENTLOG_WARNING_TYPE;
    return EVENTLOG_INFORMATION_TYPE;
}

void WriteLine(int level, const std::u16string& message, std::int64_t time100ns, const UINT32* threadId) {
    LogState& state = State();
    std::u16string line = TimePrefix(time100ns) + message;
    if (state.diagnostics) {
        const UINT32 thread = threadId ? *threadId : state.diagnostics->GetCurrentThreadId();
        AppendPart(line, u" ThreadID = ");
        AppendPart(line, thread);
        AppendPart(line, u" ProcessID = ");
        AppendPart(line, state.diagnostics->GetCurrentProcessId());
    } else {
        line += u" ThreadID = UNKNOWN ProcessID = UNKNOWN";
    }
    const WCHAR* strings[] = {line.c_str()};
    ReportEventW(state.eventSource, EventType(level), 0, 1000, nullptr, 1, 0, strings, nullptr);
    OutputDebugStringW(line.c_str());
}

}  // namespace

void AppendPart(std::u16string& out, const char* text) {
    if (text != nullptr) out += Widen(text);
}
void AppendPart(std::u16string& out, const char16_t* text) {
    if (text != nullptr) out += text;
}
void AppendPart(std::u16string& out, std::u16string_view text) { out += text; }
void AppendPart(std::u16string& out, const GUID& guid) { out += GuidToLogText(guid); }
void AppendPart(std::u16string& out, bool value) { out += value ? u'1' : u'0'; }
void AppendPart(std::u16string& out, std::int64_t value) { out += Widen(std::to_string(value)); }
void AppendPart(std::u16string& out, std::uint64_t value) { out += Widen(std::to_string(value)); }

void Write(int level, const std::u16string& message) noexcept {
    try {
        WriteLine(level, message, Now100ns(), nullptr);
    } catch (...) {
    }
}

}  // namespace KivApoLogging

namespace {

using KivApoLogging::g_threshold;

struct RtRecord {
    int level;
    const char16_t* className;
    UINT32 threadId;
    std::int64_t time100ns;
    std::uint32_t partCount;
    std::array<KivApoRtLogPart, 8> parts;
};

// Bounded queue for many producers and consumers: every slot carries a
// sequence number, so a push or pop is one compare-and-swap on a position.
class RtQueue {
public:
    static constexpr std::size_t kCapacity = 256;
    RtQueue() {
        for (std::size_t i = 0; i < kCapacity; ++i) m_slots[i].sequence.store(i, std::memory_order_relaxed);
    }
    bool Push(const RtRecord& record) noexcept {
        std::size_t position = m_tail.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = m_slots[position % kCapacity];
            const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position);
            if (difference == 0) {
                if (m_tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    slot.record = record;
                    slot.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (difference < 0) {
                return false;
            } else {
                position = m_tail.load(std::memory_order_relaxed);
            }
        }
    }
    bool Pop(RtRecord& record) noexcept {
        std::size_t position = m_head.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = m_slots[position % kCapacity];
            const std::size_t sequence = slot.sequence.load(std::memory_order_acquire);
            const auto difference = static_cast<std::intptr_t>(sequence) - static_cast<std::intptr_t>(position + 1);
            if (difference == 0) {
                if (m_head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
                    record = slot.record;
                    slot.sequence.store(position + kCapacity, std::memory_order_release);
                    return true;
                }
            } else if (difference < 0) {
                return false;
            } else {
                position = m_head.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct Slot {
        std::atomic<std::size_t> sequence;
        RtRecord record;
    };
    std::array<Slot, kCapacity> m_slots;
    alignas(64) std::atomic<std::size_t> m_head{0};
    alignas(64) std::atomic<std::size_t> m_tail{0};
};

// Made on first use (at KivApoLogInit), before the logging thread starts.
RtQueue& Queue() {
    static RtQueue queue;
    return queue;
}
std::atomic<std::uint64_t> g_rtDropped{0};

// Drains the queue every few milliseconds while the library is initialised.
struct RtWriter {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
    ~RtWriter() { Stop(); }
    void Stop() {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }
};
RtWriter& Writer() {
    static RtWriter writer;
    return writer;
}

void WriteRecord(const RtRecord& record) {
    std::u16string message;
    KivApoLogging::AppendPart(message, record.className);
    for (std::uint32_t i = 0; i < record.partCount; ++i) {
        const KivApoRtLogPart& part = record.parts[i];
        switch (part.kind) {
            case KivApoRtLogPart::Kind::Text: KivApoLogging::AppendPart(message, part.text); break;
            case KivApoRtLogPart::Kind::Integer: KivApoLogging::AppendPart(message, part.value); break;
            case KivApoRtLogPart::Kind::Bool: KivApoLogging::AppendPart(message, part.value != 0); break;
        }
    }
    KivApoLogging::WriteLine(record.level, message, record.time100ns, &record.threadId);
}

}  // namespace

void KivApoLogInit() noexcept {
    static const bool once = [] {
        Queue();
        auto& state = KivApoLogging::State();
        state.eventSource = RegisterEventSourceW(nullptr, u"KivApo");
        state.diagnostics = CreateKivSystemDiagnostics();
        RtWriter& writer = Writer();
        try {
            writer.thread = std::thread([&writer] {
                std::unique_lock lock(writer.mutex);
                while (!writer.stop) {
                    writer.wake.wait_for(lock, std::chrono::milliseconds(20));
                    lock.unlock();
                    KivApoRtLogFlush();
                    lock.lock();
                }
            });
        } catch (...) {
            // Without the thread, records are written by KivApoRtLogFlush only.
        }
        return true;
    }();
    (void)once;
    auto& state = KivApoLogging::State();
    const bool detailed = state.diagnostics && state.diagnostics->ReadDebugRegistryValue(u"KivApoDebugLogs") != 0;
    g_threshold.store(detailed ? 5 : 2, std::memory_order_relaxed);
}

void KivApoLogShutdown() noexcept {
    Writer().Stop();
    KivApoRtLogFlush();
    auto& state = KivApoLogging::State();
    g_threshold.store(0, std::memory_order_relaxed);
    if (state.eventSource != nullptr) DeregisterEventSource(state.eventSource);
    state.eventSource = nullptr;
    state.diagnostics.reset();
}

int KivApoLogThreshold() noexcept { return g_threshold.load(std::memory_order_relaxed); }

void KivApoRtLog(int level, const char16_t* className, KivApoRtThreadId& threadId,
                 std::initializer_list<KivApoRtLogPart> parts) noexcept {
    if (level > g_threshold.load(std::memory_order_relaxed)) return;
    RtRecord record{};
    record.level = level;
    record.className = className;
    const pthread_t self = ::pthread_self();
    if (threadId.id.load(std::memory_order_relaxed) == 0 ||
        !::pthread_equal(threadId.thread.load(std::memory_order_relaxed), self)) {
        threadId.thread.store(self, std::memory_order_relaxed);
        threadId.id.store(static_cast<UINT32>(::syscall(SYS_gettid)), std::memory_order_relaxed);
    }
    record.threadId = threadId.id.load(std::memory_order_relaxed);
    record.time100ns = KivApoLogging::Now100ns();
    for (const auto& part : parts) {
        if (record.partCount == record.parts.size()) break;
        record.parts[record.partCount++] = part;
    }
    if (!Queue().Push(record)) g_rtDropped.fetch_add(1, std::memory_order_relaxed);
}

// One drainer at a time: a record the logging thread has popped is written
// before another flush can find the queue empty and return, so whatever was
// queued before a flush is in the log when it returns.
void KivApoRtLogFlush() noexcept {
    static std::mutex draining;
    std::lock_guard lock(draining);
    RtRecord record{};
    while (Queue().Pop(record)) {
        try {
            WriteRecord(record);
        } catch (...) {
        }
    }
}

std::uint64_t KivApoRtLogDropped() noexcept { return g_rtDropped.load(std::memory_order_relaxed); }
