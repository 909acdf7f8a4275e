// The hub process's logger: spdlog's default logger over the event log and,
// on request, the debugger output, with the level and the request read from
// the executable's Image File Execution Options in the registry.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

inline constexpr const char* kImageFileExecutionOptionsKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\";
inline constexpr std::uint32_t kEventLogEventId = 1000;
inline constexpr const char* kMainLogPattern = ": [%Y-%m-%d %H:%M:%S.%f %z] [%t] [%^%l%$] %v";
inline constexpr const char* kEventLogPattern = "[%t] %v";

// One event-log record per log record: source = the logger name.
class EventLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    EventLogSink(const std::string& source, std::uint32_t eventId);
    ~EventLogSink() override;
    EventLogSink(const EventLogSink&) = delete;
    EventLogSink& operator=(const EventLogSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    void* m_source = nullptr;
    std::uint32_t m_eventId;
};

// Writes each formatted record to the debugger output, attached or not.
class DebuggerOutputSink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}
};

// [main thread, once per process, before anything logs] Builds the logger
// named loggerName, registers it and makes it the default logger. Throws
// spdlog::spdlog_ex when a logger of that name is registered already.
void SetUpLogging(const std::string& loggerName);

// The DWORD value under the running executable's options key, or `fallback`.
std::uint32_t ReadImageOptionDword(const char16_t* valueName, std::uint32_t fallback);

// The level a "LogLevel" value selects: 1..7 give trace..off, others warning.
spdlog::level::level_enum LogLevelFromOption(std::uint32_t value);

// Sets the sink's level and pattern; every sink but the event log's gets the
// name field (the logger name cut or padded to 16 characters) first.
void ConfigureSink(spdlog::sinks::sink& sink, spdlog::level::level_enum level, const std::string& pattern,
                   const std::string& loggerName);

// The name field of the debugger-output pattern.
std::string LoggerNameField(const std::string& loggerName);
