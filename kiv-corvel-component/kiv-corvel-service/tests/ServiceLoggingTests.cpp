/*
 * Checks what the service logs, and where, by reading back the event log and the debug output. The
 * logger tests write options to the registry, then construct a ServiceLogger, which sets up
 * logging under a given name, and log through spdlog's default logger. The last test starts the
 * real service executable and examines its exit code and events. Each test first creates a
 * temporary system root, and options have to be written before the logger or process that should
 * obey them starts.
 */
#include "kiv/corvel-service/ServiceLogging.h"

#include "kiv/platform/EventLog.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>

// POSIX leaves this declaration to the program; RunService passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace {

using Kiv::Platform::Utf16ToUtf8;
using Kiv::Platform::Utf8ToUtf16;

// Sets (or, with no value, removes) an option of the named executable.
void SetImageOption(const std::string& executable, const char16_t* name, std::optional<DWORD> value,
                    bool asString = false)
{
    const std::u16string key = Utf8ToUtf16(std::string(kImageFileExecutionOptionsKey) + executable);
    HKEY handle = nullptr;
    // The call opens the key if it exists and creates it otherwise, so repeated use for one
    // executable works. A failed assertion leaves only this helper, not the calling test.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              0);
    if (!value) {
        // The result is ignored, since removing an option that was never set is fine.
        RegDeleteValueW(handle, name);
    } else if (asString) {
        const std::u16string text = u"3";
        // With its terminator the text takes (1 + 1) * 2 = 4 bytes, the size of a DWORD, so only
        // the value type tells the two apart.
        RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * 2));
    } else {
        RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
    }
    RegCloseKey(handle);
}

// Options are stored per executable file name, so the in-process tests need the name of the
// running test binary.
std::string ThisExecutable() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

std::vector<std::string> EventTexts(const std::string& source)
{
    std::vector<std::string> texts;
    for (const auto& record : Kiv::Platform::ReadEventLog()) {
        // Filtering by source keeps apart the loggers that write to the same event log.
        if (record.source == source && !record.strings.empty()) texts.push_back(Utf16ToUtf8(record.strings[0]));
    }
    return texts;
}

// Sets the logger up as the service does under `name`, restores the previous default afterwards.
class ServiceLogger {
public:
    explicit ServiceLogger(const std::string& name) : m_name(name), m_previous(spdlog::default_logger())
    {
        // The previous default is already saved here, because member initializers run before the
        // constructor body.
        SetUpLogging(name);
    }
    ~ServiceLogger()
    {
        // The default goes back first, so the logger is no longer in use when its name is dropped
        // from spdlog's registry.
        spdlog::set_default_logger(m_previous);
        spdlog::drop(m_name);
    }

private:
    std::string m_name;
    std::shared_ptr<spdlog::logger> m_previous;
};

int RunService(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    std::string program = KIV_HUB_SERVICE;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    // The loop must go by reference: argv keeps pointers into `copies`, which has to stay
    // unchanged until the spawn.
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A child ended by a signal also gives -1, which can't be mistaken for an exit code, as those
    // run from 0 to 255.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool Contains(const std::vector<std::string>& texts, const std::string& part)
{
    for (const auto& text : texts) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(ServiceLogging, LogLevelOption)
{
    Kiv::Testing::TempSystemRoot root;
    const std::string executable = ThisExecutable();
    struct Case {
        std::optional<DWORD> value;
        bool asString;
        spdlog::level::level_enum level;
    };
    // The stored number is spdlog's level plus one: 1 is trace (0), 3 is info (2) and 7 is off
    // (6). A missing value, 0, 8 or a value of string type falls back to warn.
    const Case cases[] = {
        {std::nullopt, false, spdlog::level::warn}, {0, false, spdlog::level::warn}, {1, false, spdlog::level::trace},
        {3, false, spdlog::level::info},           {7, false, spdlog::level::off},  {8, false, spdlog::level::warn},
        {3, true, spdlog::level::warn},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        SetImageOption(executable, u"LogLevel", c.value, c.asString);
        // A name of its own per row keeps the events of earlier rows out of the checks below.
        const std::string name = "LevelCase" + std::to_string(index++);
        ServiceLogger logger(name);
        EXPECT_EQ(spdlog::default_logger()->level(), c.level);
        spdlog::critical("critical line");
        spdlog::info("info line");
        const auto texts = EventTexts(name);
        EXPECT_EQ(Contains(texts, "critical line"), c.level != spdlog::level::off);
        // Levels rise with severity, so an info line passes at trace and info but not at warn or
        // off.
        EXPECT_EQ(Contains(texts, "info line"), c.level <= spdlog::level::info);
    }
}

TEST(ServiceLogging, SinksAndPatterns)
{
    Kiv::Testing::TempSystemRoot root;
    const std::string executable = ThisExecutable();
    SetImageOption(executable, u"LogLevel", 3);
    SetImageOption(executable, u"DebugViewLogEnabled", std::nullopt);
    {
        ServiceLogger logger("OnlyTheEventLog");
        spdlog::warn("to the event log");
        EXPECT_TRUE(Kiv::Platform::ReadDebugOutput().empty());
        const auto records = Kiv::Platform::ReadEventLog();
        // Exactly one record also shows that setting up the logger writes no event itself, even at
        // info level.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].eventId, kEventLogEventId);
        EXPECT_EQ(records[0].type, EVENTLOG_WARNING_TYPE);
        const std::string text = Utf16ToUtf8(records[0].strings.at(0));
        EXPECT_EQ(text.front(), '[');
        // The message follows the first bracketed field directly; the severity is carried by the
        // record type instead of the text.
        EXPECT_EQ(text.substr(text.find("] ") + 2), "to the event log");
    }
    SetImageOption(executable, u"DebugViewLogEnabled", 1);
    {
        const std::string longName = "TwentyCharacterName!";  // 20 characters
        ServiceLogger logger(longName);
        spdlog::error("to both");
        const auto output = Kiv::Platform::ReadDebugOutput();
        ASSERT_EQ(output.size(), 1u);
        const std::string text = Utf16ToUtf8(output[0].text);
        // The debug output cuts the name to 16 characters, which with ": [" makes the 19 compared
        // here.
        EXPECT_EQ(text.substr(0, 19), "TwentyCharacterN: [");
        EXPECT_NE(text.find("] [error] to both"), std::string::npos) << text;
        // The event source keeps all 20 characters of the name.
        EXPECT_EQ(EventTexts(longName).size(), 1u);
    }
    // Shorter names are padded to the same width: 13 characters plus 3 spaces.
    EXPECT_EQ(LoggerNameField("KivHubService"), "KivHubService   ");
}

// The process entry's command lines, their exit codes and what they log.
TEST(ServiceEntry, CommandLinesThatDoNotStartTheService)
{
    Kiv::Testing::TempSystemRoot root;
    Kiv::Testing::TempDirectory files;
    const std::string p = (files.Path() / "p").string();
    const std::vector<std::string> six = {p, p, p, p, p, p};

    // Too few arguments and no fixed layout beside the executable: the usage text.
    EXPECT_EQ(RunService({}), 160);
    auto texts = EventTexts("KivHubService");
    // No log level is set yet, so the default of warn hides this info line.
    EXPECT_FALSE(Contains(texts, "Starting KIV Hub Service version"));
    EXPECT_TRUE(Contains(texts, "Cannot install KIV Hub Service, too few arguments specified."));
    EXPECT_TRUE(Contains(texts, "Usage:\n" + std::string(KIV_HUB_SERVICE) + " [install] <path to product configuration>"));

    SetImageOption("KivHubService", u"LogLevel", 3);
    // Together with "install" the six paths are enough arguments, so this run gets as far as the
    // refusal to install.
    std::vector<std::string> install = {"install"};
    install.insert(install.end(), six.begin(), six.end());
    EXPECT_EQ(RunService(install), 160);
    // The log still holds the first run's events, so the absence checked last covers both runs.
    texts = EventTexts("KivHubService");
    EXPECT_TRUE(Contains(texts, "Starting KIV Hub Service version 2026.2.0.0 RC1"));
    EXPECT_TRUE(Contains(texts, "Log level set to: info"));
    EXPECT_TRUE(Contains(texts, "Installing KIV Hub Service is not supported. Use 'sc create' to install."));
    EXPECT_FALSE(Contains(texts, "Starting Hub Service..."));
}
