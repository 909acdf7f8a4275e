// noise_params.txt: which lines count, which values are refused, and where
// the file is read from.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unistd.h>

#include "NoiseParams.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/TempDirectory.h"

namespace {

// Every required key, with upper above every lower the cases use.
constexpr char kBase[] = "lower=-75\nupper=-40\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_ms=2000\n";

// The defaults are what kBase alone yields: its window_ms=2000 fills both windows. A case
// therefore states only what its own line changes.
struct Expected {
    float lower = -75.0f;
    float upper = -40.0f;
    INT32 windowNoiseMs = 2000;
    INT32 windowQuietMs = 2000;
    float lowRatio = 0.6f;
    float highRatio = 0.55f;
};

// Lets a table entry be written as the defaults plus a change. The lambdas capture nothing, so
// they convert to a plain function pointer.
Expected With(void (*change)(Expected&)) {
    Expected e;
    change(e);
    return e;
}

// The parser takes UTF-16, while the cases are written as ordinary strings.
bool Parse(const std::string& text, NoiseParams& params, std::string& error) {
    return ParseNoiseParams(Kiv::Platform::Utf8ToUtf16(text), params, error);
}

// Floats are compared exactly, so the parser must arrive at the same float as the literal, for
// example 0.6f.
void ExpectParams(const NoiseParams& p, const Expected& e, const std::string& name) {
    EXPECT_EQ(p.lower, e.lower) << name;
    EXPECT_EQ(p.upper, e.upper) << name;
    EXPECT_EQ(p.windowNoiseMs, e.windowNoiseMs) << name;
    EXPECT_EQ(p.windowQuietMs, e.windowQuietMs) << name;
    EXPECT_EQ(p.lowRatio, e.lowRatio) << name;
    EXPECT_EQ(p.highRatio, e.highRatio) << name;
}

// Each line follows a complete valid file. It either overrides the earlier value of its key or,
// when it does not count, leaves the base values visible.
TEST(NoiseParamsFile, OneLineAfterTheRequiredKeys) {
    struct Case {
        const char* line;
        bool loads;
        Expected expected;
        const char* error;
    };
    // Numbers are read as far as they go: -65dB is -65 and 1500ms is 1500. Text without a number
    // makes lower 0, which is refused only because 0 > -40, while for a window it is an error of
    // its own. Equal limits (-40 and -40) load, and the ratio bounds 0 and 1 are included. 1e39 is
    // beyond the float range and so counts as not finite.
    const Case cases[] = {
        {"LOWER = -70 ; quiet floor", true, With([](Expected& e) { e.lower = -70; }), ""},
        {"upper=-60 # dB", true, With([](Expected& e) { e.upper = -60; }), ""},
        {"lower=-71 // comment", true, With([](Expected& e) { e.lower = -71; }), ""},
        {"lower=-72\r", true, With([](Expected& e) { e.lower = -72; }), ""},
        {"\t lower\t=\t-73.5  ", true, With([](Expected& e) { e.lower = -73.5f; }), ""},
        {"# upper=-50", true, Expected{}, ""},
        {"lower=", true, Expected{}, ""},
        {"=5", true, Expected{}, ""},
        {"lower -70", true, Expected{}, ""},
        {"colour=blue", true, Expected{}, ""},
        {"lower=-65dB", true, With([](Expected& e) { e.lower = -65; }), ""},
        {"lower=-40", true, With([](Expected& e) { e.lower = -40; }), ""},
        {"lower=abc", false, {}, "lower > upper (0.00 > -40.00)"},
        {"lower=-30", false, {}, "lower > upper (-30.00 > -40.00)"},
        {"window_ms=1500ms", true, With([](Expected& e) { e.windowNoiseMs = e.windowQuietMs = 1500; }), ""},
        {"window_ms= +7", true, With([](Expected& e) { e.windowNoiseMs = e.windowQuietMs = 7; }), ""},
        {"window_ms=0", false, {}, "window_ms must be a positive integer, got: 0"},
        {"window_ms=-5", false, {}, "window_ms must be a positive integer, got: -5"},
        {"window_ms=x", false, {}, "window_ms must be a positive integer, got: x"},
        {"low_ratio=1", true, With([](Expected& e) { e.lowRatio = 1; }), ""},
        {"high_ratio=0", true, With([](Expected& e) { e.highRatio = 0; }), ""},
        {"low_ratio=1.01", false, {}, "Ratios must be in [0,1]: low_ratio=1.01, high_ratio=0.55"},
        {"high_ratio=-0.1", false, {}, "Ratios must be in [0,1]: low_ratio=0.60, high_ratio=-0.10"},
        {"lower=nan", false, {}, "lower must be a finite number, got: nan"},
        {"upper=-INF", false, {}, "upper must be a finite number, got: -INF"},
        {"low_ratio=NaN", false, {}, "low_ratio must be a finite number, got: NaN"},
        {"high_ratio=1e39", false, {}, "high_ratio must be a finite number, got: 1e39"},
    };
    for (const auto& c : cases) {
        NoiseParams params;
        params.lower = 123.0f;  // what the caller had before
        std::string error;
        // The line comes last in the text, and the later of two values for a key wins.
        const bool loaded = Parse(std::string(kBase) + c.line + "\n", params, error);
        EXPECT_EQ(loaded, c.loads) << c.line;
        if (c.loads) {
            ExpectParams(params, c.expected, c.line);
        } else {
            EXPECT_EQ(error, c.error) << c.line;
            EXPECT_EQ(params.lower, 123.0f) << c.line << ": a refused file changes nothing";
        }
    }
}

// Here the text is the entire file, without the base lines, so that absent keys can be tried.
TEST(NoiseParamsFile, WholeFiles) {
    struct Case {
        const char* name;
        const char* text;
        bool loads;
        Expected expected;
        const char* error;
    };
    // Required keys are reported one at a time, lower first. A single window length serves for
    // both windows, and the two specific keys outrank window_ms: 1000, 2000 and 500 give 2000 for
    // noise and 500 for quiet. Yet a window_ms that is present must be valid even when both others
    // make it unnecessary.
    const Case cases[] = {
        {"empty", "", false, {}, "Missing required key: lower"},
        {"no ratios", "lower=-75\nupper=-40\nwindow_ms=100\n", false, {}, "Missing required key: low_ratio"},
        {"no window", "lower=-75\nupper=-40\nlow_ratio=0.6\nhigh_ratio=0.55\n", false, {},
         "Missing window length: provide window_noise_ms/window_quiet_ms or legacy window_ms."},
        {"only the noise window", "lower=-75\nupper=-40\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_noise_ms=3000", true,
         With([](Expected& e) { e.windowNoiseMs = e.windowQuietMs = 3000; }), ""},
        {"only the quiet window", "lower=-75\nupper=-40\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_quiet_ms=700\n", true,
         With([](Expected& e) { e.windowNoiseMs = e.windowQuietMs = 700; }), ""},
        {"all three windows",
         "lower=-75\nupper=-40\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_ms=1000\nwindow_noise_ms=2000\n"
         "window_quiet_ms=500\n",
         true, With([](Expected& e) {
             e.windowNoiseMs = 2000;
             e.windowQuietMs = 500;
         }),
         ""},
        {"a bad legacy window beside the other two",
         "lower=-75\nupper=-40\nlow_ratio=0.6\nhigh_ratio=0.55\nwindow_ms=oops\nwindow_noise_ms=2000\n"
         "window_quiet_ms=500\n",
         false, {}, "window_ms must be a positive integer, got: oops"},
        {"the last of repeated keys counts", "lower=-75\nupper=-40\nlower=-80\nlow_ratio=0.6\nhigh_ratio=0.55\n"
                                             "window_ms=2000\nUPPER=-45\n",
         true, With([](Expected& e) {
             // Both limits appear twice in the text, the second upper in capitals, so keys must
             // match without regard to case for -45 to count.
             e.lower = -80;
             e.upper = -45;
         }),
         ""},
    };
    for (const auto& c : cases) {
        NoiseParams params;
        std::string error;
        EXPECT_EQ(Parse(c.text, params, error), c.loads) << c.name;
        if (c.loads)
            ExpectParams(params, c.expected, c.name);
        else
            EXPECT_EQ(error, c.error) << c.name;
    }
}

TEST(NoiseParamsFile, IsReadOnlyFromTheConfigurationFolderUnderTheSystemRoot) {
    Kiv::Testing::TempSystemRoot root;
    const auto path = NoiseParamsFilePath();
    EXPECT_EQ(path, root.Path() / "Windows" / "System32" / "Osl" / "Config" / "noise_params.txt");

    // Six different values, so a result that was left alone or stored through the wrong pointer
    // can be told apart.
    float lower = 1, upper = 2, lowRatio = 3, highRatio = 4;
    INT32 noise = 5, quiet = 6;
    // Writes into the six variables above, so each call starts from what the previous one left
    // there.
    const auto load = [&](const std::filesystem::path& from) {
        return LoadNoiseParamsAndShowFile(from, &lower, &upper, &noise, &quiet, &lowRatio, &highRatio);
    };
    EXPECT_FALSE(load(path)) << "missing file";
    EXPECT_EQ(lower, 1.0f);

    // A file in the current directory is never read.
    Kiv::Testing::TempDirectory current;
    // The content would load from the right folder, so a refusal can only be due to where the file
    // lies.
    Kiv::Testing::WriteFile(current.Path() / "noise_params.txt", kBase);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(current.Path().c_str()), 0);
    // An EXPECT and not an ASSERT, so the working directory is restored even when this check
    // fails.
    EXPECT_FALSE(load("noise_params.txt"));
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(lower, 1.0f);

    // Gives the two windows different lengths, so swapping them would show; 0.5 and 0.25 are exact
    // as floats.
    Kiv::Testing::WriteFile(path, "lower=-70\nupper=-50\nlow_ratio=0.5\nhigh_ratio=0.25\nwindow_noise_ms=900\n"
                                  "window_quiet_ms=300\n");
    ASSERT_TRUE(load(path));
    EXPECT_EQ(lower, -70.0f);
    EXPECT_EQ(upper, -50.0f);
    EXPECT_EQ(noise, 900);
    EXPECT_EQ(quiet, 300);
    EXPECT_EQ(lowRatio, 0.5f);
    EXPECT_EQ(highRatio, 0.25f);

    // Refused, the previous values stay.
    Kiv::Testing::WriteFile(path, "lower=-40\nupper=-50\nlow_ratio=0.5\nhigh_ratio=0.25\nwindow_ms=900\n");
    // Refused because lower -40 lies above upper -50. The check on lower is the telling one: a
    // partial load would have replaced -70 with -40.
    EXPECT_FALSE(load(path));
    EXPECT_EQ(lower, -70.0f);
    EXPECT_EQ(noise, 900);
}

}  // namespace
