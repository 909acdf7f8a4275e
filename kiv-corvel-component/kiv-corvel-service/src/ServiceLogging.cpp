/*
 * Sets up the default spdlog logger from options stored in the registry for the running
 * executable. SetUpLogging reads the level and the debugger switch, builds an EventLogSink and, if
 * asked, a DebuggerOutputSink, and gives both the same level. The sinks convert the formatted
 * UTF-8 text to UTF-16 before passing it to the Win32-style calls.
 */
#include "kiv/corvel-service/ServiceLogging.h"

#include "kiv/platform/EventLog.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/Utf16.h"

#include <spdlog/pattern_formatter.h>

#include <filesystem>
#include <system_error>

namespace {

// The event log has fewer grades than spdlog: info, debug and trace all become information
// entries.
WORD EventTypeOf(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
        return EVENTLOG_ERROR_TYPE;
    case spdlog::level::warn:
        return EVENTLOG_WARNING_TYPE;
    default:
        return EVENTLOG_INFORMATION_TYPE;
    }
}

// The file name of the running executable, as the module path's last element.
std::u16string ExecutableFileName()
{
    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !executable.has_filename()) return {};
    return executable.filename().u16string();
}

// A percent sign starts a placeholder in spdlog patterns, so literal text needs it doubled: "a%b"
// becomes "a%%b".
std::string EscapePattern(const std::string& text)
{
    std::string escaped;
    for (char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

}  // namespace

// If registration fails m_source stays null, and the sink then drops its messages instead of
// failing.
EventLogSink::EventLogSink(const std::string& source, std::uint32_t eventId) : m_eventId(eventId)
{
    const std::u16string name = Kiv::Platform::Utf8ToUtf16(source);
    m_source = RegisterEventSourceW(nullptr, name.c_str());
}

EventLogSink::~EventLogSink()
{
    if (m_source != nullptr) DeregisterEventSource(m_source);
}

// The formatter ends the text with a line break, which is cut off because each message is an entry
// of its own.
void EventLogSink::sink_it_(const spdlog::details::log_msg& message)
{
    if (m_source == nullptr) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    std::string text(formatted.data(), formatted.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::u16string wide = Kiv::Platform::Utf8ToUtf16(text);
    const WCHAR* strings[] = {wide.c_str()};
    ReportEventW(m_source, EventTypeOf(message.level), 0, m_eventId, nullptr, 1, 0, strings, nullptr);
}

void DebuggerOutputSink::sink_it_(const spdlog::details::log_msg& message)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    const std::u16string wide = Kiv::Platform::Utf8ToUtf16(std::string_view(formatted.data(), formatted.size()));
    OutputDebugStringW(wide.c_str());
}

// Looks under the key named after the executable file, so renaming the program changes which
// options apply. A missing value, a wrong type or an unknown file name gives the fallback.
std::uint32_t ReadImageOptionDword(const char16_t* valueName, std::uint32_t fallback)
{
    const std::u16string fileName = ExecutableFileName();
    if (fileName.empty()) return fallback;
    const std::u16string key = Kiv::Platform::Utf8ToUtf16(kImageFileExecutionOptionsKey) + fileName;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), valueName, RRF_RT_REG_DWORD, nullptr, &value, &size) != 0) {
        return fallback;
    }
    return value;
}

// Stored values are one above spdlog's levels: 1 is trace, 3 is info and 7 is off. That leaves 0,
// the fallback for an absent option, to mean warn like other values out of range.
spdlog::level::level_enum LogLevelFromOption(std::uint32_t value)
{
    if (value >= 1 && value <= 7) return static_cast<spdlog::level::level_enum>(value - 1);
    return spdlog::level::warn;
}

// Cuts or pads to exactly 16 characters so that the log columns line up.
std::string LoggerNameField(const std::string& loggerName)
{
    std::string field = loggerName.substr(0, 16);
    field.resize(16, ' ');
    return field;
}

void ConfigureSink(spdlog::sinks::sink& sink, spdlog::level::level_enum level, const std::string& pattern,
                   const std::string& loggerName)
{
    sink.set_level(level);
    if (dynamic_cast<EventLogSink*>(&sink) != nullptr) {
        sink.set_pattern(pattern);
    } else {
        // The name is padded before escaping; the other way round, doubled percent signs would
        // count towards the 16.
        sink.set_pattern(EscapePattern(LoggerNameField(loggerName)) + pattern);
    }
}

void SetUpLogging(const std::string& loggerName)
{
    const spdlog::level::level_enum level = LogLevelFromOption(ReadImageOptionDword(u"LogLevel", 0));
    const std::uint32_t debugView = ReadImageOptionDword(u"DebugViewLogEnabled", 0);
    std::vector<spdlog::sink_ptr> sinks;
    if (debugView != 0) {
        auto debugger = std::make_shared<DebuggerOutputSink>();
        ConfigureSink(*debugger, level, kMainLogPattern, loggerName);
        sinks.push_back(debugger);
    }
    auto eventLog = std::make_shared<EventLogSink>(loggerName, kEventLogEventId);
    ConfigureSink(*eventLog, level, kEventLogPattern, loggerName);
    sinks.push_back(eventLog);
    auto logger = std::make_shared<spdlog::logger>(loggerName, sinks.begin(), sinks.end());
    // The logger filters before its sinks do and starts at info, so without this debug and trace
    // would never reach them.
    logger->set_level(level);
    spdlog::register_logger(logger);
    spdlog::set_default_logger(logger);
}
