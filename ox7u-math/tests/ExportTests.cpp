/*
 * Checks the vector-math table as a plug-in exposes it, from outside. One test runs nm on the
 * built plug-in and compares its dynamic symbols with the list of table names; the other loads the
 * plug-in, looks up each entry and calls one of them.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "kiv/platform/DynamicLibrary.h"
#include "kiv/platform/Utf16.h"

namespace {

// The twenty table entries every library carrying the table exports.
const std::set<std::string> kTable = {
    "KivOx7uMathAdd32f",
    "KivOx7uMathAddInPlace32f",
    "KivOx7uMathSub32f",
    "KivOx7uMathSubInPlace32f",
    "KivOx7uMathMulScalar32f",
    "KivOx7uMathMulScalarInPlace32f",
    "KivOx7uMathMulAddInPlace32f",
    "KivOx7uMathMulAddScalarInPlace32f",
    "KivOx7uMathCopy32f",
    "KivOx7uMathCopy32fc",
    "KivOx7uMathZero32f",
    "KivOx7uMathZero8u",
    "KivOx7uMathInterleave32f",
    "KivOx7uMathDeInterleave32f",
    "KivOx7uMathMul32fc",
    "KivOx7uMathConvert16sqTo32f",
    "KivOx7uMathConvert32fTo16sq",
    "KivOx7uMathMulAccumFdCoeffs",
    "KivOx7uMathMulAccumFdCoeffsModified",
    "KivOx7uMathMulAccumFdCoeffsModified_BitReverse",
};

// Defined dynamic symbols of a library, name -> nm type letter.
std::map<std::string, char> DynamicSymbols(const std::string& path) {
    std::map<std::string, char> symbols;
    const std::string command = "nm -D --defined-only '" + path + "'";
    // The unique_ptr closes the pipe with pclose on every return. A null pipe never reaches the
    // deleter.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A defined symbol's line has address, type and name; a line with fewer fields is dropped.
        if (fields >> address >> type >> name) symbols[name] = type[0];
    }
    return symbols;
}

TEST(ExportedTable, PluginExportsTheTwentyEntriesAsDataAndNothingElseOfTheLibrary) {
    const auto symbols = DynamicSymbols(KIV_EXPORT_CHECK_PLUGIN);
    // If nm cannot be run, the shell still starts and the map comes back empty, so this has to
    // stop the test before the names are compared.
    ASSERT_FALSE(symbols.empty()) << "nm -D gave nothing for " << KIV_EXPORT_CHECK_PLUGIN;
    for (const std::string& name : kTable) {
        const auto it = symbols.find(name);
        ASSERT_NE(it, symbols.end()) << name << " is not exported";
        EXPECT_TRUE(it->second == 'B' || it->second == 'D') << name << " is not a data symbol: " << it->second;
    }
    for (const auto& [name, type] : symbols) {
        // Symbols from the toolchain or the runtime may be exported too, so only names that look
        // like the library's are held against the table.
        if (name.rfind("Kiv", 0) == 0 || name.find("Ox7u") != std::string::npos) {
            EXPECT_TRUE(kTable.count(name)) << "unexpected export " << name;
        }
    }
}

// The table is filled by the plug-in's own initialiser when it is loaded.
TEST(ExportedTable, LoadedPluginHasItsTableFilled) {
    HMODULE module = LoadLibraryW(Kiv::Platform::Utf8ToUtf16(KIV_EXPORT_CHECK_PLUGIN).c_str());
    ASSERT_NE(module, nullptr) << Kiv::Platform::LastLoadErrorText();
    using Add = int32_t (*)(const float*, const float*, float*, uint64_t);
    for (const std::string& name : kTable) {
        // The exported symbol is a variable holding a function pointer, so GetProcAddress yields
        // the variable's address and one more dereference gives the function.
        auto* entry = reinterpret_cast<void* const*>(GetProcAddress(module, name.c_str()));
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_NE(*entry, nullptr) << name << " was not filled at load";
    }
    auto* add = reinterpret_cast<const Add*>(GetProcAddress(module, "KivOx7uMathAdd32f"));
    // Nine is one more than a multiple of four and of eight, so code working in such blocks must
    // also deal with a left-over element. The sums are small integers, so exact comparison holds.
    const float a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, b[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    float out[9] = {};
    EXPECT_EQ((*add)(a, b, out, 9), 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], 11.0f * (i + 1));
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
