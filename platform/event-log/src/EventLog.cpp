/*
 * Implements event reporting and debugger output on top of two append-only text files, and parses
 * those files back into records. A writer builds a complete line in memory, escaping free text as
 * it goes, and hands it to AppendLine. A reader takes the reverse path: ReadRecords splits lines
 * into unescaped fields, then each public reader checks their number and converts them. The files
 * are the only link between the two sides, so field order and escaping must be changed in both
 * together.
 */
#include "kiv/platform/EventLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string_view>

#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"

namespace fs = std::filesystem;

namespace {

// The HANDLE given to callers is a pointer to one of these on the heap, with the name already in
// UTF-8.
struct EventSource {
    std::string name;
};

// After this, text holds no raw tab or line end, so those characters can only be separators. The
// backslash is escaped too; otherwise a backslash followed by the letter t would read back as a
// tab. Working byte by byte is fine for UTF-8, whose multi-byte sequences contain no ASCII bytes.
void Escape(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

// Undoes Escape. A pair other than t, n or r yields its second character, which is how a doubled
// backslash becomes a single one, and a lone backslash at the end is kept.
std::string Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool AppendLine(const fs::path& file, const std::string& line) {
    // The error is not looked at here: if the folder is missing after this, open fails and reports
    // it.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // O_APPEND makes the system move to the end of the file as part of each write, so writers in
    // other processes do not overwrite one another.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
    return written == static_cast<ssize_t>(line.size());
}

// Splits first and unescapes each field afterwards; the other way round, a restored tab would
// split its own field. A line with n raw tabs gives n + 1 fields, so an empty line gives one empty
// field.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string current;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            // Both characters of an escape are kept for Unescape, which needs the pair whole.
            current += line[i];
            current += line[++i];
        } else if (line[i] == '\t') {
            fields.push_back(Unescape(current));
            current.clear();
        } else {
            current += line[i];
        }
    }
    fields.push_back(Unescape(current));
    return fields;
}

std::vector<std::vector<std::string>> ReadRecords(const fs::path& file) {
    std::vector<std::vector<std::string>> records;
    // A file that does not exist yet cannot be opened, so the loop ends at once and the result is
    // empty.
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);) records.push_back(SplitFields(line));
    return records;
}

// Accepts decimal digits only, with no sign or blanks, and leaves value untouched on failure. "42"
// goes 4, then 4 * 10 + 2.
template <typename T>
bool ParseNumber(const std::string& text, T& value) {
    if (text.empty()) return false;
    unsigned long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    value = static_cast<T>(n);
    return true;
}

}  // namespace

HANDLE RegisterEventSourceW(const WCHAR*, const WCHAR* sourceName) noexcept {
    if (sourceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        // The function is noexcept, so exceptions from the conversion or the allocation must be
        // caught here and turned into a null handle.
        return new EventSource{Kiv::Platform::Utf16ToUtf8(sourceName)};
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL DeregisterEventSource(HANDLE eventLog) noexcept {
    if (eventLog == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Frees the source, so the handle must not be used again.
    delete static_cast<EventSource*>(eventLog);
    return TRUE;
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void*, WORD stringCount, DWORD,
                  const WCHAR** strings, void*) noexcept {
    if (eventLog == nullptr || (stringCount > 0 && strings == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    try {
        const auto* source = static_cast<const EventSource*>(eventLog);
        std::string line = std::to_string(::getpid()) + "\t";
        Escape(line, source->name);
        // ReadEventLog finds these four at field positions 2 to 5, after the process id and the
        // source.
        for (const std::string& field : {std::to_string(type), std::to_string(category), std::to_string(eventId),
                                         std::to_string(stringCount)}) {
            line += '\t';
            line += field;
        }
        for (WORD i = 0; i < stringCount; ++i) {
            line += '\t';
            // A null string still gets its tab and becomes an empty field, so the number of fields
            // agrees with stringCount.
            if (strings[i] != nullptr) Escape(line, Kiv::Platform::Utf16ToUtf8(strings[i]));
        }
        // Added after the escaping, this is the one raw line feed in the record.
        line += '\n';
        if (!AppendLine(Kiv::Platform::EventLogFile(), line)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

void OutputDebugStringW(const WCHAR* text) noexcept {
    if (text == nullptr) return;
    try {
        std::string line = std::to_string(::getpid()) + "\t";
        Escape(line, Kiv::Platform::Utf16ToUtf8(text));
        line += '\n';
        // There is no return value to report through, so a failed write is dropped.
        AppendLine(Kiv::Platform::DebugOutputFile(), line);
    } catch (...) {
    }
}

void OutputDebugStringA(const char* text) noexcept {
    if (text == nullptr) return;
    try {
        // Takes the text as UTF-8 and goes through the wide version, so both share one record
        // format.
        OutputDebugStringW(Kiv::Platform::Utf8ToUtf16(text).c_str());
    } catch (...) {
    }
}

namespace Kiv::Platform {

fs::path EventLogFile() { return SystemFolder() / "winevt" / "Logs" / "Application.log"; }
fs::path DebugOutputFile() { return SystemRoot() / "Windows" / "Temp" / "debugger-output.log"; }

std::vector<EventRecord> ReadEventLog() {
    std::vector<EventRecord> out;
    for (const auto& fields : ReadRecords(EventLogFile())) {
        EventRecord record;
        std::size_t count = 0;
        // The size test comes first because the later ones index fields 0 to 5. The last test ties
        // the total to the count, so a record with one string has exactly 7 fields and the loop
        // below stays in range.
        if (fields.size() < 6 || !ParseNumber(fields[0], record.processId) || !ParseNumber(fields[2], record.type) ||
            !ParseNumber(fields[3], record.category) || !ParseNumber(fields[4], record.eventId) ||
            !ParseNumber(fields[5], count) || fields.size() != 6 + count)
            continue;
        record.source = fields[1];
        for (std::size_t i = 0; i < count; ++i) record.strings.push_back(Utf8ToUtf16(fields[6 + i]));
        out.push_back(std::move(record));
    }
    return out;
}

std::vector<DebugOutputRecord> ReadDebugOutput() {
    std::vector<DebugOutputRecord> out;
    for (const auto& fields : ReadRecords(DebugOutputFile())) {
        DebugOutputRecord record;
        // Empty text still gives two fields, because the tab after the process id is written
        // regardless.
        if (fields.size() != 2 || !ParseNumber(fields[0], record.processId)) continue;
        record.text = Utf8ToUtf16(fields[1]);
        out.push_back(std::move(record));
    }
    return out;
}

}  // namespace Kiv::Platform
