// The whole system under a temporary root: KivHubService on the sample
// product configuration and tuning package writes the endpoint stores, and
// apo-host streams through the processing objects of both endpoints.
// The checks themselves are tools/apo-host/tests/system_check.py.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "RunCommand.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/TempDirectory.h"

namespace {

const std::string kSpeakers = "{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000002}";
const std::string kHeadphones = "{0.0.0.00000000}.{dd000000-0000-4000-8000-000000000001}";

std::string Quote(const std::string& text) { return "'" + text + "'"; }

using ApoHostCommands::RunCommand;

// The hub is no child of this process: once it has exited it may stay a
// zombie until its new parent reaps it.
bool Running(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string ignored, state;
    stat >> ignored >> ignored >> state;
    return state != "Z";
}

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The demo's own set-up of the hub: staged folders, the two listed
        // endpoints, free ports; it prints the hub's pid and request port.
        const std::string script =
            "set -e; build=" + Quote(KIV_BINARY_DIR) + " out=" + Quote(m_root.Path().string()) +
            " src=" + Quote(KIV_SOURCE_DIR) + " install=" + Quote((m_root.Path() / "hub").string()) +
            "; . \"$src\"/tools/scripts/demo.d/lib/hub.sh; hub_stage; hub_endpoints; hub_start;"
            " echo \"$hub_pid $KIV_HUB_REQUEST_PORT\"";
        const auto started = RunCommand("bash -c " + Quote(script));
        ASSERT_EQ(started.exitCode, 0) << started.output;
        std::istringstream(started.output) >> m_hub >> m_port;
        ASSERT_GT(m_hub, 0) << started.output;
        // The object and every effect's libraries of this build, as the README's recipe installs them.
        const std::string install = std::string(KIV_APO_HOST) + " --install-built --install-platform-configuration " +
                                    KIV_SOURCE_DIR + "/samples/platform-configuration/platform-configuration.xml --register";
        const auto installed = RunCommand(install + " 2>&1");
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
    }

    void TearDown() override {
        if (m_hub <= 0) return;
        // SIGTERM ends the hub cleanly: it reports stopped with exit code 0.
        ASSERT_EQ(::kill(m_hub, SIGTERM), 0);
        for (int i = 0; i < 300 && Running(m_hub); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(Running(m_hub)) << "the hub is still running";
        std::ifstream log(m_root.Path() / "Windows/System32/services/KIV Hub Service.log");
        std::string line, last;
        while (std::getline(log, line)) last = line;
        // pid, service type, state 1 (stopped), controls, exit code, ...
        std::istringstream fields(last);
        long pid = 0, type = 0, state = 0, controls = 0, exitCode = -1;
        fields >> pid >> type >> state >> controls >> exitCode;
        EXPECT_EQ(state, 1) << last;
        EXPECT_EQ(exitCode, 0) << last;
    }

    std::string Check(const std::string& command, const std::string& extra = {}) {
        const std::string script = "import runpy, sys\nsys.argv = ['system_check.py', '" + command + "', '" +
                                   KIV_APO_HOST + "', '" + KIV_SOURCE_DIR + "', '" + kSpeakers + "', '" +
                                   m_root.Path().string() + "'" + extra + "]\nrunpy.run_path('" + KIV_SOURCE_DIR +
                                   "/tools/apo-host/tests/system_check.py', run_name='__main__')\n";
        const auto result = Kiv::Testing::RunPython(script);
        EXPECT_EQ(result.exitCode, 0);
        std::cout << result.output;
        const auto end = result.output.find_last_not_of('\n');
        const auto start = result.output.find_last_of('\n', end);
        return result.output.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }

    Kiv::Testing::TempSystemRoot m_root;
    pid_t m_hub = 0;
    int m_port = 0;
};

TEST_F(SystemTest, TheSpeakersStreamIsShapedAsTheSampleTuningSays) { EXPECT_EQ(Check("static"), "ok"); }

// 5.1 and 7.1 files: each endpoint's source bus folds them to stereo with
// every effect of its chain running, the headphones' mixer bus after it.
TEST_F(SystemTest, SurroundFilesRunEveryEffectOfTheSourceAndMixerBuses) { EXPECT_EQ(Check("multichannel"), "ok"); }

// The stream's delay is measured where output and input correlate, beside
// the latency the object reports.
TEST_F(SystemTest, TheReportedDelayIsWhereOutputAndInputCorrelate) { EXPECT_EQ(Check("delay"), "ok"); }

// Full-scale input leaves each endpoint's mixer bus below full scale.
TEST_F(SystemTest, EachEndpointsOutputStaysBelowFullScale) { EXPECT_EQ(Check("headroom"), "ok"); }

// Bursts far above full scale (a spike, a block of 1e15, an integer sample
// passed as float) never silence an endpoint's buses for long (the group bus
// with its whole chain, in the custom mode): back at the clean stream's level
// within 1.5 s.
TEST_F(SystemTest, BurstsFarAboveFullScaleNeverSilenceAnEndpoint)
{
    EXPECT_EQ(Check("bursts", ", '" + std::to_string(m_port) + "'"), "ok");
}

// The effect libraries run inside the audio engine: a plug-in folder, or a
// library in it, that other users could change is not loaded.
TEST_F(SystemTest, APlugInFolderOtherUsersCanChangeIsNotLoaded) {
    namespace fs = std::filesystem;
    const fs::path folder = m_root.Path() / "Windows/System32/KIV/PC/Tamsa/bin/sdks";
    ASSERT_TRUE(fs::is_directory(folder));
    fs::path library;
    for (const auto& entry : fs::directory_iterator(folder)) library = entry.path();
    ASSERT_FALSE(library.empty());
    const struct {
        const char* name;
        fs::path path;
        fs::perms perms;
    } cases[] = {{"group-writable folder", folder, fs::perms::group_write},
                 {"other-writable library", library, fs::perms::others_write}};
    const fs::path log = m_root.Path() / "Windows/System32/winevt/Logs/Application.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        fs::permissions(c.path, c.perms, fs::perm_options::add);
        const auto run = RunCommand(std::string(KIV_APO_HOST) +
                                    " --class sfx --endpoint Speakers --input " + KIV_SAMPLE_WAV + " --output " +
                                    (m_root.Path() / "out.wav").string() + " 2>&1");
        fs::permissions(c.path, c.perms, fs::perm_options::remove);
        // The object's Initialize fails for want of its plug-ins: nothing is streamed.
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_NE(run.output.find("the KivTamsaSFX object's Initialize failed"), std::string::npos) << run.output;
        std::ifstream events(log);
        const std::string text((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("plug-in folder refused: "), std::string::npos) << text;
        EXPECT_NE(text.find(c.path.filename().string()), std::string::npos) << text;
        EXPECT_NE(text.find(" can be written by other users"), std::string::npos) << text;
    }
}

TEST_F(SystemTest, TheClearDialogContentModeRunsTheEnhancerOnTheSpeakers) {
    EXPECT_EQ(Check("clear-dialogue", ", '" + std::to_string(m_port) + "'"), "ok");
}

TEST_F(SystemTest, TuningAndContentModeChangesReachTheRunningStream) {
    EXPECT_EQ(Check("midstream", ", '" + std::to_string(m_port) + "', '" + KIV_ENDPOINT_STORE + "'"), "ok");
}

// Processing modes the object does not process: raw and notification pass
// the stream through unchanged, and that is what is reported, not the chain
// the object set up; speech fails the object's Initialize, which apo-host
// finds in the object's log and ends with.
TEST_F(SystemTest, WhatTheObjectDidInEachProcessingModeIsSaid) {
    const std::string output = (m_root.Path() / "mode-out.wav").string();
    const struct {
        const char* mode;
        int exitCode;
        const char* said;
    } cases[] = {
        {"raw", 0, "effects that ran: none: the output equals the input bit for bit, as the object passes this "
                   "processing mode through unprocessed (the object's log counts the chain it set up: "},
        {"notification", 0, "effects that ran: none: the output equals the input bit for bit, as the object passes "
                            "this processing mode through unprocessed"},
        {"speech", 3, "the KivTamsaSFX object's Initialize failed (it answered S_OK and would pass the audio through "
                      "unprocessed): KivTamsaSFX:Initialize(): "},
        {"default", 0, "effects that ran: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        std::filesystem::remove(output);
        const auto run = RunCommand(std::string(KIV_APO_HOST) +
                                    " --class sfx --endpoint Speakers --mode " + c.mode +
                                    " --input " + KIV_SAMPLE_WAV + " --output " + Quote(output) + " 2>&1");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(std::filesystem::exists(output), c.exitCode == 0);
        if (std::string(c.mode) == "default") {
            EXPECT_EQ(run.output.find("effects that ran: none"), std::string::npos) << run.output;
        }
    }
}

// hub-effect.py: each mistake is said without a traceback; list names the effects.
TEST_F(SystemTest, TheHubEffectScriptSaysWhatIsWrong) {
    const std::string script = std::string("/usr/bin/python3 ") + KIV_SOURCE_DIR + "/tools/apo-host/hub-effect.py ";
    const std::string port = std::to_string(m_port);
    const std::string damaged = (m_root.Path() / "damaged.bin").string();
    std::ofstream(damaged) << "not what off saved";
    const struct {
        std::string arguments;
        int exitCode;
        const char* said;
    } cases[] = {
        {"--help", 0, "hub-effect.py [--platform-configuration <xml>] <request port> list"},
        {"port list", 1, "the request port is a number from 1 to 65535, not 'port'"},
        {port + " off loudspeaker source " + "23E45462-42A5-42E1-965B-8499592DFC10 x.bin", 1,
         "unknown device type 'loudspeaker'; the device types are headphones (0), internalSpeaker (1)"},
        {port + " off internalSpeaker side 23E45462-42A5-42E1-965B-8499592DFC10 x.bin", 1,
         "unknown bus 'side'; the buses are source (0), group (1), mixer (2)"},
        {port + " restore " + (m_root.Path() / "missing.bin").string(), 1, "cannot read the saved file "},
        {port + " restore " + damaged, 1, " is not a file that \"off\" saved"},
        {port + " list", 0, "/23E45462-42A5-42E1-965B-8499592DFC10/0/"},
        {port + " list", 0, " dialog-enhancement\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto run = RunCommand(script + c.arguments + " 2>&1");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Traceback"), std::string::npos) << run.output;
    }
}

// The headphones' mixer bus (downmix, content equalizer, virtualiser) on a
// 44.1 kHz stream: the virtualiser compiles for it and runs, which shows as
// each tone of one input channel reaching both ears.
TEST_F(SystemTest, AHeadphonesStreamAt44100HzRunsTheVirtualiser) {
    const std::string input = (m_root.Path() / "tones-44k.wav").string();
    const std::string output = (m_root.Path() / "tones-44k-out.wav").string();
    const auto written = Kiv::Testing::RunPython(
        "import numpy as np, scipy.io.wavfile as w\n"
        "t = np.arange(44100) / 44100.0\n"
        "x = np.stack([0.2 * np.sin(2 * np.pi * 440 * t), 0.2 * np.sin(2 * np.pi * 1250 * t)], axis=1)\n"
        "w.write('" + input + "', 44100, x.astype(np.float32))\n");
    ASSERT_EQ(written.exitCode, 0);
    const auto run = RunCommand(std::string(KIV_APO_HOST) + " --class mfx --endpoint " + Quote(kHeadphones) +
                                " --input " + Quote(input) + " --output " + Quote(output) + " --periods 441 2>&1");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto line = run.output.find("effects that ran: ");
    ASSERT_NE(line, std::string::npos) << run.output;
    const std::string effects = run.output.substr(line, run.output.find('\n', line) - line);
    EXPECT_NE(effects.find("virtual-headphones"), std::string::npos) << effects;
    // Rendered: finite, changed, and each ear hearing both tones (440 Hz only
    // on the left input, 1250 Hz only on the right).
    const auto checked = Kiv::Testing::RunPython(
        "import numpy as np, scipy.io.wavfile as w\n"
        "ri, x = w.read('" + input + "')\n"
        "ro, y = w.read('" + output + "')\n"
        // A tone repeats: the stream runs on by the longest delay looked for.
        "ok = len(y) >= len(x)\n"
        "y = y.astype(np.float64)[:len(x), :2]; x = x.astype(np.float64)\n"
        "def tone(s, hz): return abs(np.fft.rfft(s[4410:])[int(hz * (len(s) - 4410) / ro)])\n"
        "ok = ok and ri == ro == 44100 and y.shape == x.shape and np.all(np.isfinite(y))\n"
        "ok = ok and np.max(np.abs(y - x)) > 0.01\n"
        "ok = ok and all(tone(y[:, c], hz) > 0.01 * tone(x[:, 0 if hz == 440 else 1], hz) for c in (0, 1) for hz in (440, 1250))\n"
        "print('ok' if ok else 'failed')\n");
    EXPECT_EQ(checked.output, "ok\n");
}

}  // namespace
