// Runs the tool as a separate process against a fresh system root.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kiv/platform/Endpoints.h"
#include "kiv/platform/Guid.h"
#include "kiv/platform/PropertyStore.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

using namespace Kiv::Platform;

namespace {

// The id holds two brace groups joined by a dot, so it goes through Quoted before it enters a
// shell command.
const char* kId = "{0.0.0.00000000}.{1234abcd-0000-4000-8000-000000000001}";
// Used unquoted in commands: the shell leaves braces alone when they hold no comma, and in a key
// such as {...},2 the comma lies outside them. The upper-case digits matter, as the tool's output
// is compared with this text.
const char* kClass = "{0A1B2C3D-0000-4000-8000-00000000000A}";
// The same id in binary form, for checks made through the library; change both together.
constexpr GUID kClassGuid = MakeGuid("0A1B2C3D-0000-4000-8000-00000000000A");

struct Run {
    int exitCode;
    std::string output;
};

// Runs the tool through the shell, so callers must quote what the shell would split or expand.
// Only standard output is kept. An exit code of -1 means that the pipe did not open or the process
// did not exit normally; no test expects it.
Run Tool(const std::string& arguments) {
    // Appended piece by piece: GCC 12 warns of operator+ chains on strings here (-Warray-bounds).
    std::string command = KIV_ENDPOINT_STORE_TOOL;
    command.append(" ").append(arguments).append(" 2>/dev/null");
    FILE* pipe = popen(command.c_str(), "r");
    Run run{-1, {}};
    if (pipe == nullptr) return run;
    // fgets takes at most 511 characters at a time; a longer line arrives in pieces and is joined
    // again in output.
    std::array<char, 512> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) run.output += buffer.data();
    // Called after the output is read to its end; it waits for the process and yields the wait
    // status, from which the exit code must be extracted.
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Keeps blanks and parentheses literal for the shell. The text itself must not contain a single
// quote.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

TEST(EndpointStoreToolTests, AddsAndListsEndpoints) {
    Kiv::Testing::TempSystemRoot root;
    ASSERT_EQ(Tool(std::string("add-endpoint ") + Quoted(kId) + " render 1 " + kClass).exitCode, 0);
    // Added second but listed first, since 'c' (0x63) sorts before '{' (0x7B). Without a class
    // argument, its line in the listing ends after the state.
    ASSERT_EQ(Tool("add-endpoint 'capture-one' capture 8").exitCode, 0);
    // Looked up in the test's own process, which checks what the tool stored and not just what it
    // prints.
    const auto endpoint = FindEndpoint(Utf8ToUtf16(kId));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->storeClassIds, std::vector<GUID>{kClassGuid});
    // Ordered by id.
    EXPECT_EQ(Tool("list").output, "capture-one capture state=8\n" + std::string(kId) + " render state=1 " + kClass + "\n");
}

// Each value is written by one process, then read back by the library for its type and by get for
// its text. No endpoint is added first: set works on the store without one.
TEST(EndpointStoreToolTests, SetValuesReadBackThroughTheStoreAndDump) {
    Kiv::Testing::TempSystemRoot root;
    const std::string store = Quoted(kId) + " " + kClass + " ";
    // The two texts differ where the tool settles on one spelling (clsid in upper case, bytes in
    // lower case) or where the shell removes the quotes.
    struct Case {
        const char* set;    // kind and value as given to set
        const char* shown;  // as get and dump print it
        VARTYPE vt;
    } cases[] = {
        {"bool true", "bool true", VT_BOOL},
        {"ui4 4294967295", "ui4 4294967295", VT_UI4},
        {"i4 -7", "i4 -7", VT_I4},
        {"clsid {6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1}", "clsid {6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F1}", VT_CLSID},
        {"string 'Speakers (2)'", "string Speakers (2)", VT_LPWSTR},
        {"bytes E6070000ff", "bytes e6070000ff", VT_VECTOR | VT_UI1},
        {"blob 00", "blob 00", VT_BLOB},
    };
    std::string dump;
    // Ids 0 and 1 are reserved in Windows property sets, so the first usable one is 2; the seven
    // cases take 2 to 8.
    DWORD pid = 2;
    for (const auto& c : cases) {
        std::string key = kClass;
        key.append(",").append(std::to_string(pid));
        ASSERT_EQ(Tool("set " + store + key + " " + c.set).exitCode, 0) << c.set;
        IPropertyStore* s = nullptr;
        ASSERT_EQ(OpenPropertyStore({Utf8ToUtf16(kId), StoreKind::Effects, kClassGuid}, STGM_READ, &s), S_OK);
        PROPVARIANT v;
        ASSERT_EQ(s->GetValue({kClassGuid, pid}, &v), S_OK);
        EXPECT_EQ(v.vt, c.vt) << c.set;
        // Frees the string, vector or blob that the variant may own before the next round.
        PropVariantClear(&v);
        s->Release();
        EXPECT_EQ(Tool("get " + store + key).output, key + " " + c.shown + "\n");
        // Collects the lines in rising pid order, the order expected of dump.
        dump += key + " " + c.shown + "\n";
        ++pid;
    }
    EXPECT_EQ(Tool("dump " + store).output, dump);
    // Replaces the bool stored under pid 2; the kind empty takes no value.
    ASSERT_EQ(Tool("set " + store + kClass + ",2 empty").exitCode, 0);
    EXPECT_EQ(Tool("get " + store + kClass + ",2").output, std::string(kClass) + ",2 empty\n");
}

TEST(EndpointStoreToolTests, BadArgumentsAndFailures) {
    Kiv::Testing::TempSystemRoot root;
    const std::string store = Quoted(kId) + " " + kClass + " ";
    // Code 1 stands for arguments the tool cannot accept, code 2 for a well-formed request that
    // fails. Among the first group, 4294967296 is 2^32, one more than a 32-bit pid can hold, and
    // abc has an odd number of hex digits.
    const std::pair<std::string, int> cases[] = {
        {"", 1},
        {"frobnicate", 1},
        {"dump " + Quoted(kId) + " not-a-guid", 1},
        {"get " + store + "{0A1B2C3D-0000-4000-8000-00000000000A}", 1},  // no pid
        {"get " + store + "{0A1B2C3D-0000-4000-8000-00000000000A},4294967296", 1},
        {"set " + store + std::string(kClass) + ",3 ui4 -1", 1},
        {"set " + store + std::string(kClass) + ",3 bool yes", 1},
        {"set " + store + std::string(kClass) + ",3 bytes abc", 1},
        {"set " + store + std::string(kClass) + ",3 empty 1", 1},
        {"get '' device {0A1B2C3D-0000-4000-8000-00000000000A},3", 2},  // empty endpoint id
    };
    for (const auto& [arguments, code] : cases) EXPECT_EQ(Tool(arguments).exitCode, code) << arguments;
}

TEST(EndpointStoreToolTests, RemovesEndpointsChangesStatesAndDefaults) {
    Kiv::Testing::TempSystemRoot root;
    const std::u16string id = Utf8ToUtf16(kId);
    ASSERT_EQ(Tool(std::string("add-endpoint ") + Quoted(kId) + " render").exitCode, 0);
    // The last case gives the state as a number. The case before it leaves the endpoint active, so
    // a command that changed nothing would be noticed.
    struct Case {
        const char* state;
        DWORD expected;
    } cases[] = {{"disabled", DEVICE_STATE_DISABLED}, {"unplugged", DEVICE_STATE_UNPLUGGED},
                 {"notpresent", DEVICE_STATE_NOTPRESENT}, {"active", DEVICE_STATE_ACTIVE}, {"2", 2}};
    for (const auto& c : cases) {
        ASSERT_EQ(Tool("set-state " + Quoted(kId) + " " + c.state).exitCode, 0) << c.state;
        EXPECT_EQ(FindEndpoint(id)->state, c.expected) << c.state;
    }
    EXPECT_EQ(Tool("set-state " + Quoted(kId) + " sleeping").exitCode, 1);

    ASSERT_EQ(Tool("set-default render all " + Quoted(kId)).exitCode, 0);
    for (ERole role : {eConsole, eMultimedia, eCommunications}) EXPECT_EQ(GetDefaultEndpoint(eRender, role), id);
    // Clears one role; the two checks below show that another role keeps its endpoint.
    ASSERT_EQ(Tool("set-default render communications none").exitCode, 0);
    EXPECT_EQ(GetDefaultEndpoint(eRender, eCommunications), u"");
    EXPECT_EQ(GetDefaultEndpoint(eRender, eMultimedia), id);
    EXPECT_EQ(Tool("set-default both all none").exitCode, 1);

    ASSERT_EQ(Tool("remove-endpoint " + Quoted(kId)).exitCode, 0);
    EXPECT_FALSE(FindEndpoint(id));
    // The arguments are well formed but the endpoint is gone, hence 2 and not 1.
    EXPECT_EQ(Tool("remove-endpoint " + Quoted(kId)).exitCode, 2);
    EXPECT_EQ(Tool("set-state " + Quoted(kId) + " active").exitCode, 2);
}

TEST(EndpointStoreToolTests, IdsThatEscapeTheEndpointsFolderAreRefused) {
    Kiv::Testing::TempSystemRoot root;
    for (const char* id : {".", "..", "../x", "a/b"}) {
        EXPECT_EQ(Tool(std::string("add-endpoint ") + Quoted(id)).exitCode, 2) << id;
        // Tried separately because set can write a store without add-endpoint having run.
        EXPECT_EQ(Tool("set " + Quoted(id) + " device '{0A1B2C3D-0000-4000-8000-00000000000A},2' ui4 1").exitCode, 2)
            << id;
    }
    // Where files would land if an id were used as a folder name: \"..\" leads from endpoints up
    // to the root, and \".\" stays in endpoints itself.
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "endpoint.txt"));
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "endpoints" / "endpoint.txt"));
    EXPECT_FALSE(std::filesystem::exists(root.Path() / "device.store"));
}

}  // namespace
