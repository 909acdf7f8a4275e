/*
 * Runs the host program as a child process and judges it by its exit code, its printed text and
 * the WAV or registry state it leaves behind. A typical test writes input files with Python into a
 * temporary root, streams one through an audio object, then has scipy compare output with input
 * sample by sample. The installation made before each test is what later commands rely on, so a
 * test that unregisters the classes can no longer stream afterwards. The registry and topology
 * tests read back, from this process, what the child stored.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RunCommand.h"
#include "kiv/platform/DeviceTopology.h"
#include "kiv/platform/Registry.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/Python.h"
#include "kiv/testing/TempDirectory.h"

namespace {

using Result = ApoHostCommands::CommandResult;

// The arguments are spliced into one command string, so a value with characters special to a shell
// must bring its own quotes, as the endpoint ids below do. Standard error is folded into standard
// output, which lets one search of the output find both warnings and normal messages.
Result RunHost(const std::string& arguments) {
    return ApoHostCommands::RunCommand(std::string(KIV_APO_HOST) + " " + arguments + " 2>&1");
}

// Counts newline characters, so a last line without one is not counted and empty text gives 0. The
// expected counts therefore also require every printed line to be terminated.
int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// GoogleTest builds a new fixture for each test, so files, registrations and removals in one test
// do not reach the next. The root is a member and thus exists before SetUp installs into it.
class ApoHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installing and registering happen in one call. A fatal failure here keeps the test body
        // from running, so a broken installation shows up as itself and not as a string of stream
        // errors.
        const auto installed = RunHost(std::string("--install ") + KIV_APO_LIBRARY + " --register");
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
    }
    // Gives a path directly below this test's root without creating anything. The result goes
    // unquoted into shell commands and single-quoted into Python source, so names have to stay
    // plain.
    std::string Path(const char* name) { return (m_root.Path() / name).string(); }

    // Compares two WAV files sample for sample with scipy; prints "equal" or the first difference.
    std::string Compare(const std::string& a, const std::string& b, int channels) {
        // Int16 samples are divided by 32768, so 16384 becomes 0.5 and compares with a float
        // file's 0.5; float samples are taken as they are. The reshape turns a mono file's flat
        // array into one column. Only the first file is cut to the given channel count: the second
        // must have exactly that many, or the shapes differ. The comparison is exact, with no
        // tolerance, and a differing rate is reported before any sample is looked at.
        const auto result = Kiv::Testing::RunPython(
            "import sys, numpy as np, scipy.io.wavfile as w\n"
            "def load(p):\n"
            "    r, d = w.read(p)\n"
            "    d = d.astype(np.float64) / 32768.0 if d.dtype == np.int16 else d.astype(np.float64)\n"
            "    return r, d.reshape(len(d), -1)\n"
            "ra, a = load('" + a + "')\n"
            "rb, b = load('" + b + "')\n"
            "a = a[:, :" + std::to_string(channels) + "]\n"
            "if ra != rb or a.shape != b.shape: print('shape', ra, rb, a.shape, b.shape)\n"
            "elif not np.array_equal(a, b): i = np.argwhere(a != b)[0]; print('differs at', i, a[tuple(i)], b[tuple(i)])\n"
            "else: print('equal')\n");
        // A fatal assertion needs a function returning void, so this one only records the failure.
        // The output is still returned, and a script that died cannot match the callers' expected
        // text, which ends in the newline print adds.
        EXPECT_EQ(result.exitCode, 0);
        return result.output;
    }

    Kiv::Testing::TempSystemRoot m_root;
};

TEST_F(ApoHostTest, ListsAndCreatesTheFiveClasses) {
    const auto listed = RunHost("--list-classes");
    ASSERT_EQ(listed.exitCode, 0) << listed.output;
    // The line count and the name search work together: the names alone would let a sixth class
    // through, and the count alone would accept wrong names. No name is part of another, since
    // KivTamsaOSFX does not contain KivTamsaSFX.
    EXPECT_EQ(CountLines(listed.output), 5) << listed.output;
    for (const char* name : {"KivTamsaSFX", "KivTamsaMFX", "KivTamsaEFX", "KivTamsaOSFX", "KivTamsaOMFX"})
        EXPECT_NE(listed.output.find(name), std::string::npos) << name;
    const auto created = RunHost("--create-all");
    ASSERT_EQ(created.exitCode, 0) << created.output;
    EXPECT_EQ(CountLines(created.output), 5);
    // The text is searched as well as the exit code checked, so a class reported as failed is
    // caught even if the process ends with 0.
    EXPECT_EQ(created.output.find("FAILED"), std::string::npos) << created.output;
}

TEST_F(ApoHostTest, PassThroughOutputEqualsTheInputForEveryPeriodPattern) {
    // The patterns vary how the same audio is cut up. The listed one mixes sizes such as 17 and
    // 512 and has a period of 0 frames, which must neither drop nor repeat samples. The fixed seed
    // makes the first random case repeatable.
    const struct {
        const char* what;
        std::string arguments;
    } cases[] = {
        {"constant", "--periods 480"},
        {"listed", "--periods 441,480,17,512,0,256"},
        {"random", "--periods random:1024 --seed 5"},
        {"in place", "--periods 480 --in-place"},
        {"random in place", "--periods random:333 --in-place --class sfx"},
        {"raw mode", "--periods 441 --mode raw --class mfx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases write the same out.wav, so the exit code has to be asserted before comparing:
        // after a failed run the file could still be the previous case's correct output.
        const auto run = RunHost(std::string("--input ") + KIV_SAMPLE_WAV + " --output " + Path("out.wav") + " " +
                                 c.arguments);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(Compare(KIV_SAMPLE_WAV, Path("out.wav"), 2), "equal\n");
    }
}

TEST_F(ApoHostTest, AWideStreamPassedToStereoCarriesItsFrontPair) {
    // Six channels of independent random values make a swapped or mixed channel visible, which
    // equal channels would hide. The fixed seed keeps the file the same from run to run.
    const auto made = Kiv::Testing::RunPython(
        "import numpy as np, scipy.io.wavfile as w\n"
        "rng = np.random.default_rng(3)\n"
        "w.write('" + Path("wide.wav") + "', 48000, rng.uniform(-1, 1, (9600, 6)).astype(np.float32))\n");
    ASSERT_EQ(made.exitCode, 0);
    for (const char* periods : {"480", "random:700"}) {
        SCOPED_TRACE(periods);
        const auto run = RunHost("--class sfx --output-channels 2 --input " + Path("wide.wav") + " --output " +
                                 Path("out.wav") + " --periods " + periods);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // The comparison cuts the wide file to its first two columns, so it holds only if the
        // stereo output is exactly channels 0 and 1, with nothing folded in from the other four.
        EXPECT_EQ(Compare(Path("wide.wav"), Path("out.wav"), 2), "equal\n");
    }
}

TEST_F(ApoHostTest, AnOutputChannelCountAskedForIsKept) {
    // A mode-effects object keeps the input's channel count: a mono output is
    // answered with S_FALSE and the stereo input format as the suggestion,
    // which a count the caller asked for does not follow.
    const auto run = RunHost(std::string("--class mfx --output-channels 1 --input ") + KIV_SAMPLE_WAV + " --output " +
                             Path("out.wav"));
    // Exit code 4 is what a refused format gives, both here and for the refused rate further down.
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("output format 1 ch 48000 Hz float32 refused, suggested 2 ch 48000 Hz float32"),
              std::string::npos)
        << run.output;
    // This has to be checked before the stereo run below, which creates the same file. It shows
    // that a refused format leaves no empty output behind.
    EXPECT_FALSE(std::filesystem::exists(Path("out.wav")));
    // Asked for as it is, the stream runs through.
    const auto stereo = RunHost(std::string("--class mfx --output-channels 2 --input ") + KIV_SAMPLE_WAV + " --output " +
                                Path("out.wav"));
    ASSERT_EQ(stereo.exitCode, 0) << stereo.output;
    EXPECT_EQ(Compare(KIV_SAMPLE_WAV, Path("out.wav"), 2), "equal\n");
    // A rate the object does not take ends the negotiation.
    const auto made = Kiv::Testing::RunPython(
        "import numpy as np, scipy.io.wavfile as w\n"
        "w.write('" + Path("slow.wav") + "', 22050, np.zeros((2205, 2), np.float32))\n");
    ASSERT_EQ(made.exitCode, 0);
    // Only the exit code is checked here, since out.wav already exists from the stereo run.
    const auto refused = RunHost("--class mfx --input " + Path("slow.wav") + " --output " + Path("out.wav"));
    EXPECT_EQ(refused.exitCode, 4) << refused.output;
}

// Without an endpoint the object passes the audio through as it is: the
// output lies behind the input by nothing, a tone's too; a silent input has
// no delay.
TEST_F(ApoHostTest, TheDelayIsMeasuredWhereOutputAndInputCorrelate) {
    // The noise and the tone have sound in both channels, while the silent file has the noise's
    // length and format but nothing to correlate. The low-passed file is one second at 96 kHz,
    // with its second channel at half the level of the first.
    const auto made = Kiv::Testing::RunPython(
        "import numpy as np, scipy.io.wavfile as w\n"
        "w.write('" + Path("noise.wav") + "', 48000, (np.random.default_rng(3).standard_normal((9600, 2)) * 0.1)"
        ".astype(np.float32))\n"
        "w.write('" + Path("silence.wav") + "', 48000, np.zeros((9600, 2), np.float32))\n"
        "t = np.arange(48000) / 48000.0\n"
        "w.write('" + Path("tone.wav") + "', 48000, np.stack([0.3 * np.sin(2 * np.pi * 440 * t)] * 2, 1)"
        ".astype(np.float32))\n"
        // Speech's energy lies low: at 96 kHz its correlation falls off slowly around the peak.
        "import scipy.signal as s\n"
        "low = s.sosfilt(s.butter(4, 300, fs=96000, output='sos'), np.random.default_rng(5).standard_normal(96000))\n"
        "w.write('" + Path("low-96k.wav") + "', 96000, np.stack([low, 0.5 * low], 1).astype(np.float32))\n");
    ASSERT_EQ(made.exitCode, 0);
    // A repeating tone and slowly varying noise are the inputs whose correlation has rivals close
    // to its peak, so a wrong lag would most easily be picked here. Just the start of the sentence
    // is matched, and the second check requires that no trailing silence was added to the output.
    for (const char* input : {"tone.wav", "low-96k.wav"}) {
        const auto run = RunHost("--input " + Path(input) + " --output " + Path("out.wav") + " --periods 480");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("the output is 0 frames"), std::string::npos) << input << ": " << run.output;
        EXPECT_EQ(run.output.find("frames of silence after them"), std::string::npos) << input << ": " << run.output;
    }
    // The wording is matched in full, so changing the host's latency message means changing this
    // string too. It precedes both expected endings, because the object's own report does not
    // depend on the input.
    const std::string reported = "latency: the object reports no latency (0 ms, by design: its buffering is not "
                                 "reported; the stream's delay follows); ";
    const std::pair<const char*, std::string> cases[] = {
        {"noise.wav", reported + "the output is 0 frames (0.000 ms) behind the input\n"},
        {"silence.wav", reported + "the delay could not be measured (a silent input)\n"}};
    for (const auto& [input, said] : cases) {
        // 441 does not divide 9600: 21 periods cover 9261 frames and 339 are left. The delay must
        // come out as 0 even though the stream ends inside a period.
        const auto run = RunHost("--input " + Path(input) + " --output " + Path("out.wav") + " --periods 441");
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(said), std::string::npos) << run.output;
    }
}

TEST_F(ApoHostTest, SilentAndInvalidPeriodsComeOutAsSilence) {
    const auto run = RunHost(std::string("--input ") + KIV_SAMPLE_WAV + " --output " + Path("out.wav") +
                             " --periods 480 --silent-every 3 --invalid-every 5");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // The script below relies on this count: 200 periods of 480 frames cover up to 96000 frames,
    // and a sample of another length would make its loop test the wrong slices.
    EXPECT_NE(run.output.find("in 200 engine periods (frames per period: 480)"), std::string::npos) << run.output;
    // Periods count from 1 in the options and from 0 in the loop, hence k + 1: every 3 silences k
    // = 2, 5, 8 and every 5 silences k = 4, 9. The 15th period falls under both rules and is still
    // silent once, giving 66 + 40 - 13 = 93 silent periods. The other 107 must equal the input
    // exactly, so silence may not spill into a neighbour. The script prints the number of periods
    // that differ.
    const auto check = Kiv::Testing::RunPython(
        "import numpy as np, scipy.io.wavfile as w\n"
        "_, a = w.read('" + std::string(KIV_SAMPLE_WAV) + "'); _, b = w.read('" + Path("out.wav") + "')\n"
        "a = a / 32768.0\n"
        "bad = 0\n"
        "for k in range(200):\n"
        "    s = slice(k * 480, (k + 1) * 480)\n"
        "    silent = (k + 1) % 3 == 0 or (k + 1) % 5 == 0\n"
        "    bad += not np.array_equal(b[s], np.zeros_like(a[s]) if silent else a[s])\n"
        "print(bad)\n");
    // The script's exit code needs no check of its own, since one that stopped early would not
    // have printed exactly this.
    EXPECT_EQ(check.output, "0\n");
}

TEST_F(ApoHostTest, RegistrationAddsAndRemovesTheClassKeys) {
    const char* classes[] = {"{5AE158DB-FBB2-4428-8840-92E6C23F9FF8}", "{C2B0A001-8789-47C9-B1C6-D51E111BAB92}",
                             "{2A64EC02-CC41-4D84-AA4C-04DB823998D0}", "{9B3B42FC-B1EF-410B-B9D6-21AA92A382FC}",
                             "{ABA50C18-7F12-4339-A680-9D2368A087B9}"};
    // Opens the key for reading and closes it again when that worked, so no handle is left open.
    // Widening character by character is right for ASCII only, which all the paths used here are.
    auto exists = [](const std::string& path) {
        HKEY key = nullptr;
        std::u16string wide(path.begin(), path.end());
        const bool found = RegOpenKeyExW(HKEY_CLASSES_ROOT, wide.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
        if (found) RegCloseKey(key);
        return found;
    };
    // These checks before the removal give the later ones their meaning: a key that was never
    // written would also count as gone.
    for (const char* clsid : classes) {
        EXPECT_TRUE(exists(std::string("CLSID\\") + clsid + "\\InprocServer32")) << clsid;
        EXPECT_TRUE(exists(std::string("AudioEngine\\AudioProcessingObjects\\") + clsid)) << clsid;
    }
    EXPECT_TRUE(exists("AppID\\{71b1cc47-e1b3-4c58-a51c-1d356256ce4b}"));
    EXPECT_TRUE(exists("TypeLib\\{B9DDD6D7-EE37-4395-AF64-5B55E6142E9F}"));
    ASSERT_EQ(RunHost("--unregister").exitCode, 0);
    for (const char* clsid : classes) {
        EXPECT_FALSE(exists(std::string("CLSID\\") + clsid)) << clsid;
        // The audio engine's registrations stay.
        EXPECT_TRUE(exists(std::string("AudioEngine\\AudioProcessingObjects\\") + clsid)) << clsid;
    }
    EXPECT_FALSE(exists("AppID\\{71b1cc47-e1b3-4c58-a51c-1d356256ce4b}"));
    EXPECT_FALSE(exists("TypeLib\\{B9DDD6D7-EE37-4395-AF64-5B55E6142E9F}"));
    // The parent keys must survive, since other classes register below them too. Removal may
    // delete the host's own subkeys and no more.
    EXPECT_TRUE(exists("CLSID"));
    EXPECT_TRUE(exists("AppID"));
    const auto stream = RunHost(std::string("--input ") + KIV_SAMPLE_WAV + " --output " + Path("out.wav"));
    EXPECT_NE(stream.exitCode, 0) << "no COM class is left to create";
}

// What a new user meets: each mistake is named, and ends with a failure.
TEST_F(ApoHostTest, MistakesAreExplained) {
    // Each file carries one mistake or serves as a sound counterpart. In cut.wav a frame is 2
    // channels of 4 bytes, so dropping 8 * 1000 bytes leaves 3800 of the 4800 frames its unchanged
    // header promises. kept.wav has the same content as whole.wav, which allows the comparison at
    // the end. For song.wav the length of the first MP3 frame is worked out from its header: a
    // bitrate of 128 at 48000 Hz gives 144000 * 128 / 48000 = 384 bytes, plus one if the padding
    // bit is set.
    const auto made = Kiv::Testing::RunPython(
        "import numpy as np, scipy.io.wavfile as w\n"
        "w.write('" + Path("slow.wav") + "', 22050, np.zeros((2205, 2), np.float32))\n"
        "w.write('" + Path("mono.wav") + "', 48000, np.full(4800, 0.25, np.float32))\n"
        "w.write('" + Path("empty.wav") + "', 48000, np.zeros((0, 2), np.float32))\n"
        "w.write('" + Path("whole.wav") + "', 48000, np.full((4800, 2), 0.25, np.float32))\n"
        "data = open('" + Path("whole.wav") + "', 'rb').read()\n"
        "open('" + Path("cut.wav") + "', 'wb').write(data[:len(data) - 8 * 1000])\n"
        "w.write('" + Path("six.wav") + "', 48000, np.full((4800, 6), 0.25, np.float32))\n"
        "w.write('" + Path("six-44k.wav") + "', 44100, np.full((4410, 6), 0.25, np.float32))\n"
        "w.write('" + Path("six-22k.wav") + "', 22050, np.full((2205, 6), 0.25, np.float32))\n"
        "w.write('" + Path("kept.wav") + "', 48000, np.full((4800, 2), 0.25, np.float32))\n"
        // An MP3 under a WAV name, from libsndfile's encoder; without its
        // first (length) frame and with padding after it, its decoded length
        // falls short of the estimate.
        "import ctypes, ctypes.util\n"
        "sf = ctypes.CDLL(ctypes.util.find_library('sndfile'))\n"
        "class Info(ctypes.Structure):\n"
        "    _fields_ = [('frames', ctypes.c_int64), ('samplerate', ctypes.c_int), ('channels', ctypes.c_int),\n"
        "                ('format', ctypes.c_int), ('sections', ctypes.c_int), ('seekable', ctypes.c_int)]\n"
        "sf.sf_open.restype = ctypes.c_void_p\n"
        "sf.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(Info)]\n"
        "sf.sf_writef_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]\n"
        "sf.sf_close.argtypes = [ctypes.c_void_p]\n"
        "info = Info(0, 48000, 2, 0x230000 | 0x0082, 0, 0)\n"
        "f = sf.sf_open(b'" + Path("mp3.bin") + "', 0x20, ctypes.byref(info))\n"
        "pcm = (0.1 * np.sin(np.arange(9600) / 10.0)).astype(np.float32)\n"
        "sf.sf_writef_float(f, pcm.ctypes.data, 4800)\n"
        "sf.sf_close(f)\n"
        "d = open('" + Path("mp3.bin") + "', 'rb').read()\n"
        "rates, bitrate = [44100, 48000, 32000], [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]\n"
        "first = 144000 * bitrate[d[2] >> 4] // rates[(d[2] >> 2) & 3] + ((d[2] >> 1) & 1)\n"
        "open('" + Path("song.wav") + "', 'wb').write(d[first:] + bytes(20000))\n");
    ASSERT_EQ(made.exitCode, 0) << made.output;
    struct Case {
        const char* name;
        std::string arguments;
        // Whether the exit code must be nonzero. Cases that only draw a warning have false here:
        // the host explains the matter and still succeeds.
        bool fails;
        // Each of these texts must appear somewhere in the output; their order is not checked.
        std::vector<std::string> said;
    };
    // The paths are built here, so they belong to this test's root. The table also holds cases
    // that must succeed, such as six channels at 44.1 kHz, to show that a refusal is not wider
    // than it should be.
    const Case cases[] = {
        {"no arguments", "", true, {"usage: apo-host", "--endpoint <id|name>"}},
        {"a rate the object does not take", "--class mfx --input " + Path("slow.wav") + " --output " + Path("out.wav"),
         true,
         {"the input " + Path("slow.wav") + " has a rate of 22050 Hz (the object takes 44100, 48000, 88200, 96000 Hz); "
          "the KivTamsaMFX object takes\n  input: 2 channels at 44100, 48000, 88200, 96000 Hz in float32\n"
          "  output: 2 channels at 44100, 48000, 88200, 96000 Hz in float32\n"}},
        // A surround stream at another rate than 48 kHz: the rates are said with the channel counts they go with.
        {"six channels at a rate the object does not take", "--class sfx --output-channels 2 --input " +
             Path("six-22k.wav") + " --output " + Path("out.wav"), true,
         {"the KivTamsaSFX object takes\n  input: 2, 6, 8 channels at 44100, 48000, 88200, 96000 Hz in float32\n"}},
        {"six channels at 44.1 kHz", "--class sfx --output-channels 2 --input " + Path("six-44k.wav") + " --output " +
             Path("out.wav"), false, {"streamed 4410 frames through KivTamsaSFX"}},
        {"the output over the input", "--input " + Path("kept.wav") + " --output " + Path("kept.wav"), true,
         {"--output " + Path("kept.wav") + " is the input file: it would be overwritten"}},
        {"another format under a WAV name", "--input " + Path("song.wav") + " --output " + Path("out.wav"), true,
         {Path("song.wav") + " is not a WAV file: it holds MPEG-1/2 Audio (--input takes a WAV file)"}},
        {"a sounding input whose output is silent", "--invalid-every 1 --input " + Path("whole.wav") + " --output " +
             Path("out.wav"), false,
         {"warning: the output is silent: none of the stream's 4800 frames came out"}},
        {"a wrong system root", "--class sfx --input " + Path("whole.wav") + " --output " + Path("out.wav"), true,
         {"no registered class sfx in the system root " + Path("nowhere") + " (run --register first)"}},
        {"a channel count the object does not take", "--class mfx --input " + Path("mono.wav") + " --output " +
             Path("out.wav"), true,
         {"the input " + Path("mono.wav") + " has 1 channel (the object takes 2); the KivTamsaMFX object takes"}},
        {"an empty file", "--input " + Path("empty.wav") + " --output " + Path("out.wav"), false,
         {"warning: " + Path("empty.wav") + " holds no frames: nothing was streamed, and no effect ran on any audio",
          "effects that ran: none (no frames were streamed)"}},
        {"an endpoint that does not exist", "--class sfx --endpoint Nowhere --input " + Path("whole.wav") + " --output " +
                                                Path("out.wav"),
         true, {"no endpoint named Nowhere"}},
        {"a truncated file", "--input " + Path("cut.wav") + " --output " + Path("out.wav"), false,
         {"is truncated: its header promises 4800 frames, the file holds 3800"}},
        {"no endpoint", "--input " + Path("whole.wav") + " --output " + Path("out.wav"), false,
         {"no --endpoint: the object is not on an endpoint and passes the audio through"}},
        {"an output channel count the object does not take", "--class mfx --output-channels 1 --input " +
             Path("whole.wav") + " --output " + Path("out.wav"), true,
         {"output format 1 ch 48000 Hz float32 refused, suggested 2 ch", "the KivTamsaMFX object takes"}},
        {"six channels without the output's count", "--class sfx --input " + Path("six.wav") + " --output " +
             Path("out.wav"), true,
         {"a 6-channel input whose output has other channels needs the output's count: --output-channels 2"}},
        {"a missing output folder", "--input " + Path("whole.wav") + " --output " + Path("nowhere/out.wav"), true,
         {"cannot write " + Path("nowhere/out.wav") + ": no folder " + Path("nowhere")}},
        {"an unset system root", "--class sfx --input " + Path("whole.wav") + " --output " + Path("out.wav"), true,
         {"no registered class sfx", "(KIV_SYSTEM_ROOT is not set: the system root is /var/lib/kiv/system-root)"}},
    };
    // Every file and folder below the default root: looking a class up there creates nothing.
    const auto defaultRoot = [] {
        std::vector<std::string> entries;
        std::error_code ec;
        const std::filesystem::path root = "/var/lib/kiv/system-root";
        // The first entry tells a missing root from an empty one, which would otherwise both give
        // an empty list. Creating just the folder is therefore noticed too.
        entries.push_back(std::filesystem::exists(root, ec) ? "root" : "no root");
        // The error code overloads keep a missing or unreadable folder from throwing: the walk
        // ends at the first error and the entries found so far are compared. Paths alone are
        // listed, so a change inside an existing file would not show.
        for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path().string());
        return entries;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two special cases are picked by their names in the table, so renaming one there
        // without changing it here would silently run it with the normal root.
        const bool unsetRoot = std::string(c.name) == "an unset system root";
        const bool wrongRoot = std::string(c.name) == "a wrong system root";
        const auto before = defaultRoot();
        // The variable is changed through env for the child alone, so this process and the
        // remaining cases keep the fixture's root. One case removes it, one points it at a folder
        // that was never made, and the others inherit it.
        const auto run = unsetRoot ? ApoHostCommands::RunCommand("env -u KIV_SYSTEM_ROOT " + std::string(KIV_APO_HOST) +
                                                                 " " + c.arguments + " 2>&1")
                         : wrongRoot ? ApoHostCommands::RunCommand("env KIV_SYSTEM_ROOT=" + Path("nowhere") + " " +
                                                                   std::string(KIV_APO_HOST) + " " + c.arguments + " 2>&1")
                                     : RunHost(c.arguments);
        if (unsetRoot) {
            EXPECT_EQ(defaultRoot(), before);
        }
        // Non-fatal checks let the loop go on, so one run reports every case that went wrong. The
        // comparison reduces the exit code to failed or not, since the exact code is not part of
        // these cases.
        EXPECT_EQ(run.exitCode != 0, c.fails) << run.output;
        // A mistake found before streaming: nothing was streamed.
        if (c.fails) {
            // The trailing space ties the search to the success message, as in "streamed 4410
            // frames".
            EXPECT_EQ(run.output.find("streamed "), std::string::npos) << run.output;
        }
        for (const std::string& text : c.said) EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    }
    // The input refused as the output is left as it was.
    EXPECT_EQ(Compare(Path("whole.wav"), Path("kept.wav"), 2), "equal\n");
}

// The offload topology leads from the endpoint's connector through the
// topology filter to a wave filter whose driver is the named DSP.
TEST_F(ApoHostTest, TheOffloadTopologyLeadsToTheNamedDsp) {
    using Kiv::Platform::FindTopologyFilter;
    const std::string id = "{0.0.0.00000000}.{dd000000-0000-4000-8000-00000000000b}";
    // Without an endpoint there is nothing to attach the topology to, so the command must fail
    // and, as the lookup below checks, store no filter under that id either.
    const auto refused = RunHost("--offload-topology demo-dsp");
    EXPECT_EQ(refused.exitCode, 1) << refused.output;
    EXPECT_NE(refused.output.find("needs --endpoint"), std::string::npos) << refused.output;
    EXPECT_FALSE(FindTopologyFilter(u"-topology"));

    // The id is in single quotes so that its braces reach the host as one unchanged argument.
    const auto written = RunHost("--endpoint '" + id + "' --offload-topology demo-dsp");
    ASSERT_EQ(written.exitCode, 0) << written.output;
    const std::u16string endpoint = Kiv::Platform::Utf8ToUtf16(id);
    const auto connector = FindTopologyFilter(endpoint);
    ASSERT_TRUE(connector);
    // The size is asserted before the first connector is indexed below, since an empty list would
    // make that access undefined.
    ASSERT_EQ(connector->connectors.size(), 1u);
    // The DSP's name may stand only on the wave filter at the end of the chain, so it must be
    // empty on this filter and on the next.
    EXPECT_TRUE(connector->dspName.empty());
    const auto topology = FindTopologyFilter(connector->connectors[0].connectedDevice);
    ASSERT_TRUE(topology);
    EXPECT_TRUE(topology->dspName.empty());
    // Its input pin comes from the wave filter, whose output pin goes back to it.
    const auto input = std::find_if(topology->connectors.begin(), topology->connectors.end(),
                                    [](const auto& pin) { return pin.flow == In; });
    // The search gives the end iterator when no input pin exists, and the lines below dereference
    // it.
    ASSERT_NE(input, topology->connectors.end());
    const auto wave = FindTopologyFilter(input->connectedDevice);
    ASSERT_TRUE(wave);
    EXPECT_EQ(wave->dspName, "demo-dsp");
    const auto output = std::find_if(wave->connectors.begin(), wave->connectors.end(),
                                     [&](const auto& pin) { return pin.number == input->connectedNumber; });
    // The pin was looked up by the number the topology filter's input names, not by its direction,
    // so the direction is still a real check below.
    ASSERT_NE(output, wave->connectors.end());
    EXPECT_EQ(output->flow, Out);
    // The link is stored on both sides and must agree: the input pin names the wave filter and
    // pin, and that pin has to name this filter and the input's own number.
    EXPECT_EQ(output->connectedDevice, topology->deviceId);
    EXPECT_EQ(output->connectedNumber, input->number);
}

#ifdef KIV_ENDPOINT_STORE
// An endpoint the hub has never written, found by its name.
TEST_F(ApoHostTest, AnEndpointTheHubNeverWroteIsRefusedByName) {
    const std::string id = "{0.0.0.00000000}.{dd000000-0000-4000-8000-00000000000a}";
    const std::string tool = KIV_ENDPOINT_STORE;
    // The store tool creates the endpoint directly, without the hub, which is the state this test
    // needs. Its exit code is asserted because a failed setup would also make the host refuse, for
    // another reason.
    ASSERT_EQ(ApoHostCommands::RunCommand(tool + " add-endpoint '" + id +
                                          "' render 1 '{12FB5B40-AEF8-44CF-B007-6988E058AC12}' "
                                          "'{5AE158DB-FBB2-4428-8840-92E6C23F9FF8}' 2>&1")
                  .exitCode,
              0);
    // Gives the endpoint the name that the lookups below use.
    ASSERT_EQ(ApoHostCommands::RunCommand(tool + " set '" + id +
                                          "' device '{A45C254E-DF1C-4EFD-8020-67D146A850E0},14' string Speakers 2>&1")
                  .exitCode,
              0);
    // Both spellings must find the endpoint, so the name is matched without regard to case.
    for (const char* name : {"Speakers", "speakers"}) {
        SCOPED_TRACE(name);
        const auto run = RunHost(std::string("--class sfx --endpoint ") + name + " --input " + KIV_SAMPLE_WAV +
                                 " --output " + Path("out.wav"));
        EXPECT_NE(run.exitCode, 0) << run.output;
        // The message shows that the lookup succeeded: an unknown name would instead be answered
        // with "no endpoint named", which also ends in a failure.
        EXPECT_NE(run.output.find("the hub has not written the endpoint's stores"), std::string::npos) << run.output;
    }
}
#endif

}  // namespace
