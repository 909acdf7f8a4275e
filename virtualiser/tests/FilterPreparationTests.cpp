// Filter-set preparation: the interpolation table against scipy, resampled
// filters against numpy's spectra, CHAN sizes and copies, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/ox7u/FilterChunk.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/Python.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"
#include "kiv/virtualiser/FilterPreparation.h"

namespace FilterPreparationTest {

namespace C = Kiv::Ox7u::FilterChunk;
using Kiv::Testing::AlignedMemory;

// Takes filter sets from raw bytes to finished CHAN chunks and checks the numbers, the layout and
// the error codes on the way. Prepared owns the scratch memory and sets up the state for one
// output rate, SetCopy owns a set's bytes so that a test can damage them, and Convert asks for the
// chunk size, allocates it and fills it. The state must be set up before it is used, which is why
// the tests assert on its result first. Reference values come from Python, which gets its input as
// text and prints the largest deviations.
constexpr std::uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// A set-up state for `rate`.
struct Prepared {
    // The memory is sized in the initialiser list because the setup in the body writes into it.
    explicit Prepared(std::uint32_t rate) : memory(Size(rate))
    {
        result = FilterPreparationSetup(state(), &rate);
    }
    static std::uint64_t Size(std::uint32_t rate)
    {
        std::uint64_t bytes = 0;
        EXPECT_EQ(FilterPreparationGetScratchSize(&rate, &bytes), 0);
        return bytes;
    }
    // The state sits at the start of the scratch memory, so it lives only as long as this object.
    FilterPreparationState* state() { return reinterpret_cast<FilterPreparationState*>(memory.bytes()); }
    AlignedMemory memory;
    std::int32_t result = -1;
};

// A built-in set copied into 32-byte aligned memory, so it can be damaged.
struct SetCopy {
    // Copies n bytes. A test can later lower the bytes member to claim a shorter buffer without
    // touching the memory.
    SetCopy(const std::uint8_t* data, std::uint32_t n) : memory(n), bytes(n) { std::memcpy(memory.bytes(), data, n); }
    std::uint8_t* data() { return memory.bytes(); }
    std::uint8_t* rchn() { return data() + 12; }
    std::uint8_t* section() { return rchn() + C::kHeadBytes; }  // the first present section
    // Found through the chunk's own size word, so damaging that word also moves what this returns.
    std::uint8_t* rpan() { return rchn() + C::ReadU32(rchn()); }
    AlignedMemory memory;
    std::uint32_t bytes;
};

SetCopy VirtualiserSet(std::uint32_t n)
{
    std::uint32_t bytes = 0;
    const std::uint8_t* data = kivVirtualiserGetBuiltinFilterSet(n, &bytes);
    EXPECT_NE(data, nullptr);
    return SetCopy(data, bytes);
}

SetCopy WidenerSet(std::uint32_t mode)
{
    std::uint32_t bytes = 0;
    const std::uint8_t* data = kivStereoWidenerGetBuiltinFilterSet(mode, &bytes);
    EXPECT_NE(data, nullptr);
    return SetCopy(data, bytes);
}

// A one-channel set at 48000 Hz whose both ear filters are `taps`.
SetCopy SingleFilterSet(const std::vector<float>& taps)
{
    const auto length = static_cast<std::uint32_t>(taps.size());
    const auto section = static_cast<std::uint32_t>(C::SectionBytes(1, length));
    // The position chunk has a 24-byte head, one position of three floats and one id: 40 bytes.
    // With 1024 taps the section takes 96 + 8 x 1026 = 8304, and the whole set 12 + 24 + 8304 + 40
    // = 8380.
    const std::uint32_t rchn = C::kHeadBytes + section, rpan = 24 + 12 + 4;
    // Zero-filled, so header words not written below, and the send gains after the taps, stay 0.
    std::vector<std::uint8_t> b(12 + rchn + rpan, 0);
    C::WriteU32(&b[0], static_cast<std::uint32_t>(b.size()));
    std::memcpy(&b[4], "SPAC", 4);
    C::WriteU32(&b[8], 2);
    std::uint8_t* r = &b[12];
    C::WriteU32(r, rchn);
    std::memcpy(r + 4, "RCHN", 4);
    C::WriteU32(r + 8, 2);
    C::WriteU32(r + 12, 48000);
    C::WriteU32(r + 16, 1);
    // Marks only the second section as present, as in the built-in virtualiser sets, so its header
    // follows the chunk head directly.
    C::WriteU32(r + 20, 2);
    std::uint8_t* s = r + C::kHeadBytes;
    C::WriteU32(s, section);
    C::WriteU32(s + 4, length);
    // The section repeats the channel count of the chunk head; a mismatch would be refused with
    // -31.
    C::WriteU32(s + 8, 1);
    C::WriteF32(s + 12, 0.8333333f);
    for (std::uint32_t f = 0; f < 2; ++f) std::memcpy(s + 96 + 4 * f * length, taps.data(), 4 * length);
    std::uint8_t* p = r + rchn;
    C::WriteU32(p, rpan);
    std::memcpy(p + 4, "RPAN", 4);
    C::WriteU32(p + 8, 1);
    // The third float of the position, z = -1, puts the one speaker at the centre position.
    C::WriteF32(p + 32, -1.0f);
    C::WriteU32(p + 36, 1);
    return SetCopy(b.data(), static_cast<std::uint32_t>(b.size()));
}

// The size has to come from the same state as the conversion, since it depends on the output rate.
// Without a result pointer the helper itself expects success; with one, the caller judges the
// code.
std::vector<std::uint8_t> Convert(Prepared& prepared, SetCopy& set, std::int32_t* result = nullptr)
{
    std::uint64_t bytes = 0;
    EXPECT_EQ(FilterPreparationGetChanSize(prepared.state(), set.data(), set.bytes, &bytes), 0);
    AlignedMemory out(bytes);
    const std::int32_t r = FilterPreparationConvert(prepared.state(), set.data(), set.bytes, out.bytes(), bytes);
    if (result != nullptr) {
        *result = r;
    } else {
        EXPECT_EQ(r, 0);
    }
    return std::vector<std::uint8_t>(out.bytes(), out.bytes() + bytes);
}

// Nine significant digits carry a float through text unchanged. The closing newline matters, as
// the script tells the arrays apart by line.
std::string Floats(const float* p, std::size_t n)
{
    std::ostringstream s;
    s.precision(9);
    for (std::size_t i = 0; i < n; ++i) s << p[i] << ' ';
    s << '\n';
    return s.str();
}

TEST(FilterPreparation, KaiserAndSincTablesMatchScipy)
{
    Prepared p(44100);
    ASSERT_EQ(p.result, 0);
    const SincInterpolationTable& t = p.state()->resampler->table;
    // Ten zero crossings at 512 steps each, plus the entry at 0, make 5121.
    ASSERT_EQ(t.length, 5121u);
    EXPECT_EQ(Prepared::Size(44100), 123072u);
    std::ostringstream in;
    // Seventeen digits carry a double through text without loss, so the error limits below measure
    // the tables and not the printing.
    in.precision(17);
    for (std::uint32_t j = 0; j < t.length; ++j) in << t.window[j] << ' ' << t.sinc[j] << ' ' << t.diff[j] << '\n';
    // Rebuilds the three tables: a Kaiser window with beta 5, the windowed sinc, and the step from
    // each entry to the next. The last step leads down to 0, as no entry follows it.
    const auto oracle = Kiv::Testing::RunPython(R"(
import sys, numpy as np, scipy.special as sp
w, s, d = np.loadtxt(sys.stdin).T
E, P, beta = len(w), 512, 5.0
j = np.arange(E)
wr = sp.i0(beta * np.sqrt(1 - (j / (E - 1)) ** 2)) / sp.i0(beta)
sr = np.sinc(j / P) * wr
dr = np.append(np.diff(sr), -sr[-1])
print(np.max(np.abs(w - wr)), np.max(np.abs(s - sr)), np.max(np.abs(d - dr)))
)",
                                                in.str());
    ASSERT_EQ(oracle.exitCode, 0);
    // Starting at 1 makes the comparisons fail for a value that was not read.
    double window = 1, sinc = 1, diff = 1;
    ASSERT_EQ(std::sscanf(oracle.output.c_str(), "%lf %lf %lf", &window, &sinc, &diff), 3);
    EXPECT_LT(window, 1e-7);
    EXPECT_LT(sinc, 1e-7);
    EXPECT_LT(diff, 1e-7);
    // The kernel interpolates the table: 1 at 0, 0 at the other zero crossings
    // and beyond the table's end.
    EXPECT_DOUBLE_EQ(FilterPreparationKernel(p.state(), 0.0), 1.0);
    // Whole numbers fall exactly on table entries, so these test the stored zero crossings rather
    // than the interpolation.
    for (int n = 1; n <= 10; ++n) EXPECT_NEAR(FilterPreparationKernel(p.state(), n), 0.0, 1e-12) << n;
    // 10.003 x 512 is about 5121.5, past the last entry at 5120, and must give exactly 0.
    EXPECT_EQ(FilterPreparationKernel(p.state(), 10.003), 0.0);
    // The table covers one side only, so a negative distance has to give the value of its mirror
    // image.
    EXPECT_DOUBLE_EQ(FilterPreparationKernel(p.state(), -0.25), FilterPreparationKernel(p.state(), 0.25));
}

// A lowpass at 19 kHz with two echoes, 1024 taps at 48 kHz: converted to
// each rate, its spectrum below 18 kHz must stay within 0.1 dB.
TEST(FilterPreparation, ResampledFilterKeepsItsResponseBelow18kHz)
{
    std::vector<float> taps(1024, 0.0f);
    // The cutoff in cycles per sample at the set rate, about 0.396.
    const double pi = 3.14159265358979323846, cutoff = 19000.0 / 48000.0;
    auto lowpass = [&](int at, double gain) {
        // Each lowpass covers 127 taps on both sides of its centre. The outermost centres, 300 and
        // 520, reach from tap 173 to 647 and stay inside the 1024.
        for (int k = -127; k <= 127; ++k) {
            const double x = 2 * cutoff * k;
            // The centre is taken separately because the formula would divide 0 by 0 there.
            const double sinc = k == 0 ? 1.0 : std::sin(pi * x) / (pi * x);
            // A Blackman window that would reach 0 at k = 128, so the ends taper off without a
            // step.
            const double w = 0.42 + 0.5 * std::cos(pi * k / 128.0) + 0.08 * std::cos(2 * pi * k / 128.0);
            // Added rather than assigned, because the three pulses overlap.
            taps[at + k] += static_cast<float>(gain * 2 * cutoff * sinc * w);
        }
    };
    lowpass(300, 1.0);
    lowpass(340, 0.3);
    lowpass(520, -0.15);
    SetCopy set = SingleFilterSet(taps);
    // One rate below the set's 48000 Hz and two above it, so both directions of resampling are
    // covered.
    for (const std::uint32_t rate : {44100u, 96000u, 192000u}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz");
        Prepared p(rate);
        ASSERT_EQ(p.result, 0);
        const std::vector<std::uint8_t> chan = Convert(p, set);
        const std::uint8_t* section = chan.data() + C::kHeadBytes;
        // The stored length, which includes the zero padding after the resampled taps.
        const std::uint32_t n = C::ReadU32(section + 4);
        const auto* left = reinterpret_cast<const float*>(section + 96);
        const auto* right = left + n;
        EXPECT_EQ(std::memcmp(left, right, 4 * n), 0) << "both filters converted alike";
        const std::string input = std::to_string(rate) + "\n" + Floats(taps.data(), taps.size()) + Floats(left, n);
        // The transform sizes are chosen so that both spectra have a bin every 25 Hz: 48000 / 25 =
        // 1920 points for the source and 1764 for a 44100 Hz result. Bins can then be compared one
        // to one up to 18 kHz, which is bin 720. Both sizes exceed the filter lengths, so no tap
        // is cut off.
        const auto oracle = Kiv::Testing::RunPython(R"(
import sys, numpy as np
lines = sys.stdin.read().split('\n')
rate = float(lines[0])
h = np.array(lines[1].split(), float)
g = np.array(lines[2].split(), float)
step = 25.0
H = np.abs(np.fft.rfft(h, int(48000 / step)))[: int(18000 / step) + 1]
G = np.abs(np.fft.rfft(g, int(rate / step)))[: int(18000 / step) + 1]
print(np.max(np.abs(20 * np.log10(G / H))), np.min(H))
)",
                                                    input);
        ASSERT_EQ(oracle.exitCode, 0);
        // Start values that fail the limits below if nothing is read.
        double worst = 1e9, floor = 0;
        ASSERT_EQ(std::sscanf(oracle.output.c_str(), "%lf %lf", &worst, &floor), 2) << oracle.output;
        EXPECT_LT(worst, 0.1);
        // Echoes of 0.3 and 0.15 can lower a passband level of 1 to about 0.55. A reference near 0
        // would make the ratio in dB meaningless.
        EXPECT_GT(floor, 0.3) << "the reference response is well away from 0";
    }
}

TEST(FilterPreparation, AtTheSetRateTheSectionsAreCopiedBitForBit)
{
    Prepared p(48000);
    ASSERT_EQ(p.result, 0);
    std::vector<SetCopy> sets;
    for (std::uint32_t n = 1; n <= KivVirtualiserBuiltinSetCount; ++n) sets.push_back(VirtualiserSet(n));
    sets.push_back(WidenerSet(0));
    sets.push_back(WidenerSet(1));
    for (SetCopy& set : sets) {
        const std::vector<std::uint8_t> chan = Convert(p, set);
        const std::uint32_t rchnBytes = C::ReadU32(set.rchn());
        // Equal sizes show that nothing was resampled or padded; the chunk only gets a new head.
        ASSERT_EQ(chan.size(), rchnBytes);
        EXPECT_EQ(C::ReadU32(&chan[0]), rchnBytes);
        EXPECT_EQ(std::memcmp(&chan[4], "CHAN", 4), 0);
        EXPECT_EQ(C::ReadU32(&chan[8]), 1u);
        EXPECT_EQ(C::ReadU32(&chan[12]), 48000u);
        EXPECT_EQ(C::ReadU32(&chan[16]), C::ReadU32(set.rchn() + 16));
        EXPECT_EQ(C::ReadU32(&chan[20]), C::ReadU32(set.rchn() + 20));
        // Past the 24-byte head the whole chunk must match, including section headers, taps and
        // send gains.
        EXPECT_EQ(std::memcmp(&chan[24], set.rchn() + 24, rchnBytes - 24), 0);
    }
}

TEST(FilterPreparation, SizesAndLayoutAtOtherRates)
{
    struct Case {
        std::uint32_t rate;
        bool widener;       // widener set 1 (1024 and 128 taps), else virtualiser set 1 (1024 taps)
        // One entry per section: the taps after resampling, and the padded length that is stored.
        // A stored length of 0 marks a section the set does not have.
        std::uint32_t resampled[2], stored[2];
        std::uint64_t bytes;
    };
    const Case cases[] = {
        // ceil(1024 x 44100 / 48000) = 941, stored as 944: 24 + 96 + 10 x 946 x 8.
        {44100, false, {0, 941}, {0, 944}, 75800},
        {88200, false, {0, 1882}, {0, 1888}, 24 + 96 + 10 * 1890 * 8},
        {96000, false, {0, 2048}, {0, 2048}, 24 + 96 + 10 * 2050 * 8},
        {176400, false, {0, 3764}, {0, 3776}, 24 + 96 + 10 * 3778 * 8},
        {192000, false, {0, 4096}, {0, 4096}, 24 + 96 + 10 * 4098 * 8},
        // The short section: ceil(128 x 44100 / 48000) = 118, stored as 128; at 192 kHz 512.
        {44100, true, {941, 118}, {944, 128}, 24 + 96 + 3 * 946 * 8 + 96 + 3 * 130 * 8},
        {192000, true, {4096, 512}, {4096, 512}, 24 + 96 + 3 * 4098 * 8 + 96 + 3 * 514 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.widener ? " Hz, widener set" : " Hz, virtualiser set"));
        SetCopy set = c.widener ? WidenerSet(1) : VirtualiserSet(1);
        Prepared p(c.rate);
        ASSERT_EQ(p.result, 0);
        const std::vector<std::uint8_t> chan = Convert(p, set);
        ASSERT_EQ(chan.size(), c.bytes);
        EXPECT_EQ(C::ReadU32(&chan[0]), c.bytes);
        EXPECT_EQ(C::ReadU32(&chan[12]), c.rate);
        const std::uint32_t channels = C::ReadU32(&chan[16]);
        // Walks the result and the source side by side. Each position advances by its own section
        // size, because the two differ once the length changes. For the widener set at 192 kHz the
        // second section starts at 24 + 98448 = 98472.
        std::size_t at = C::kHeadBytes;
        const std::uint8_t* from = set.section();
        for (std::uint32_t s = 0; s < 2; ++s) {
            // An absent section takes up no space, so neither position moves.
            if (c.stored[s] == 0) continue;
            const std::uint8_t* section = chan.data() + at;
            const std::uint32_t length = C::ReadU32(from + 4);
            EXPECT_EQ(C::ReadU32(section + 4), c.stored[s]);
            EXPECT_EQ(C::ReadU32(section), 96 + channels * (c.stored[s] + 2) * 8);
            // The 88 bytes from offset 8 to the end of the 96-byte header. The two words before
            // them, size and length, are the ones that change.
            EXPECT_EQ(std::memcmp(section + 8, from + 8, 88), 0) << "the rest of the header is copied";
            const auto* taps = reinterpret_cast<const float*>(section + 96);
            for (std::uint32_t f = 0; f < 2 * channels; ++f) {
                // At 44100 Hz these are taps 941 to 943 of each filter.
                for (std::uint32_t i = c.resampled[s]; i < c.stored[s]; ++i) {
                    ASSERT_EQ(taps[f * c.stored[s] + i], 0.0f) << "padding tap " << i << " of filter " << f;
                }
            }
            // Two blocks with one float per ear and channel: 160 bytes for 10 channels.
            const std::size_t values = 2ull * channels * 4 * 2;
            // The gains start after the taps, so their offset uses the stored length in the result
            // and the original length in the source.
            EXPECT_EQ(std::memcmp(section + 96 + 4ull * 2 * channels * c.stored[s],
                                  from + 96 + 4ull * 2 * channels * length, values),
                      0)
                << "the send-gain blocks are copied";
            at += C::ReadU32(section);
            from += C::ReadU32(from);
        }
        // The sections must fill the chunk exactly, with no bytes left over.
        EXPECT_EQ(at, chan.size());
    }
}

TEST(FilterPreparation, RefusesBrokenSetsWithTheirCodes)
{
    struct Case {
        const char* name;
        bool widener;
        // Applied to a fresh copy for each case. Most cases overwrite one word or tag; the first
        // only shortens the claimed size.
        void (*damage)(SetCopy&);
        std::int32_t expected;
    };
    const Case cases[] = {
        {"buffer shorter than the set", false, [](SetCopy& s) { s.bytes -= 1; }, -25},
        {"set bytes below 12", false, [](SetCopy& s) { C::WriteU32(s.data(), 11); }, -25},
        {"container tag", false, [](SetCopy& s) { std::memcpy(s.data() + 4, "SPAX", 4); }, -37},
        {"container version", false, [](SetCopy& s) { C::WriteU32(s.data() + 8, 3); }, -38},
        {"chunk tag", false, [](SetCopy& s) { std::memcpy(s.rchn() + 4, "RCHX", 4); }, -37},
        {"chunk version", false, [](SetCopy& s) { C::WriteU32(s.rchn() + 8, 1); }, -38},
        {"set rate 23999", false, [](SetCopy& s) { C::WriteU32(s.rchn() + 12, 23999); }, -9},
        {"set rate 192001", false, [](SetCopy& s) { C::WriteU32(s.rchn() + 12, 192001); }, -9},
        {"no channel", false, [](SetCopy& s) { C::WriteU32(s.rchn() + 16, 0); }, -31},
        {"no section", false, [](SetCopy& s) { C::WriteU32(s.rchn() + 20, 0); }, -37},
        {"filter length 0", false, [](SetCopy& s) { C::WriteU32(s.section() + 4, 0); }, -31},
        {"section channel count", false, [](SetCopy& s) { C::WriteU32(s.section() + 8, 9); }, -31},
        {"delay-line count 6", false, [](SetCopy& s) { C::WriteU32(s.section() + 60, 6); }, -11},
        {"level out of range", false, [](SetCopy& s) { C::WriteF32(s.section() + 20, 51.0f); }, -1},
        {"mix value above 1", true, [](SetCopy& s) { C::WriteF32(s.section() + 80, 1.5f); }, -31},
        {"NaN tap", false, [](SetCopy& s) { C::WriteU32(s.section() + 96 + 4 * 77, 0x7FC00000u); }, -43},
        {"denormal tap", false, [](SetCopy& s) { C::WriteU32(s.section() + 96 + 4 * 5, 1u); }, -43},
        {"RPAN tag", false, [](SetCopy& s) { std::memcpy(s.rpan() + 4, "RPAX", 4); }, -37},
        {"RPAN counts all 0", false,
         [](SetCopy& s) {
             // All four groups are cleared, as a single empty group is normal.
             for (int g = 0; g < 4; ++g) C::WriteU32(s.rpan() + 8 + 4 * g, 0);
         },
         -26},
        {"RPAN count 101", false, [](SetCopy& s) { C::WriteU32(s.rpan() + 16, 101); }, -26},
        {"infinite position", false, [](SetCopy& s) { C::WriteU32(s.rpan() + 24 + 4, 0x7F800000u); }, -43},
        {"upmix set without ids 1, 2, 3", true, [](SetCopy& s) { C::WriteU32(s.rpan() + 24 + 36 + 8, 4); }, -35},
    };
    Prepared p(44100);
    ASSERT_EQ(p.result, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases on the mix value and the speaker ids need a set with the upmix available,
        // which virtualiser set 1 is not.
        SetCopy set = c.widener ? WidenerSet(0) : VirtualiserSet(1);
        // Shows the copy is accepted beforehand, so the refusal that follows is due to the damage
        // alone.
        ASSERT_EQ(FilterPreparationValidateSet(set.data(), set.bytes), 0);
        c.damage(set);
        EXPECT_EQ(FilterPreparationValidateSet(set.data(), set.bytes), c.expected);
        std::uint64_t bytes = 0;
        // Validation, size query and conversion must agree on the code for the same damage.
        EXPECT_EQ(FilterPreparationGetChanSize(p.state(), set.data(), set.bytes, &bytes), c.expected);
        // Larger than any result here, the biggest being 75800 bytes at 44100 Hz, so a lack of
        // space cannot be what stops the conversion.
        AlignedMemory out(200000);
        out.bytes()[0] = 0xAB;
        EXPECT_EQ(FilterPreparationConvert(p.state(), set.data(), set.bytes, out.bytes(), out.size()), c.expected);
        EXPECT_EQ(out.bytes()[0], 0xAB) << "nothing written before the set validates";
    }
}

TEST(FilterPreparation, ArgumentsRatesAlignmentAndCapacity)
{
    // 999 is refused while 1000, further down, is accepted, which pins the lower limit.
    for (const std::uint32_t rate : {999u, 1000001u, 0u}) {
        std::uint64_t bytes = 0;
        EXPECT_EQ(FilterPreparationGetScratchSize(&rate, &bytes), -9) << rate;
        AlignedMemory scratch(123072);
        EXPECT_EQ(FilterPreparationSetup(reinterpret_cast<FilterPreparationState*>(scratch.bytes()), &rate), -9);
    }
    const std::uint32_t low = 1000;
    std::uint64_t bytes = 0;
    EXPECT_EQ(FilterPreparationGetScratchSize(&low, &bytes), 0);
    EXPECT_EQ(FilterPreparationGetScratchSize(nullptr, &bytes), -8);
    EXPECT_EQ(FilterPreparationGetScratchSize(&low, nullptr), -8);
    EXPECT_EQ(FilterPreparationSetup(nullptr, &low), -8);

    Prepared p(96000);
    ASSERT_EQ(p.result, 0);
    SetCopy set = VirtualiserSet(4);
    ASSERT_EQ(FilterPreparationGetChanSize(p.state(), set.data(), set.bytes, &bytes), 0);
    // 1024 taps at 48000 Hz become 2048 at 96000 Hz: 24 + 96 + 3 x 2050 x 8 = 49320 bytes.
    EXPECT_EQ(bytes, 24u + 96 + 3 * 2050 * 8);
    EXPECT_EQ(FilterPreparationGetChanSize(nullptr, set.data(), set.bytes, &bytes), -8);
    EXPECT_EQ(FilterPreparationGetChanSize(p.state(), nullptr, set.bytes, &bytes), -8);
    EXPECT_EQ(FilterPreparationGetChanSize(p.state(), set.data(), set.bytes, nullptr), -8);
    // The two extra bytes leave room to shift the set off its alignment while its content stays
    // intact, so only the address can be at fault.
    AlignedMemory misaligned(set.bytes + 2);
    std::memcpy(misaligned.bytes() + 2, set.data(), set.bytes);
    EXPECT_EQ(FilterPreparationGetChanSize(p.state(), misaligned.bytes() + 2, set.bytes, &bytes), -16);

    // The 32 spare bytes let the output start 16 bytes in and still have enough room, so the
    // refusal concerns alignment and not capacity.
    AlignedMemory out(bytes + 32);
    EXPECT_EQ(FilterPreparationConvert(p.state(), set.data(), set.bytes, out.bytes() + 16, bytes), -16);
    EXPECT_EQ(FilterPreparationConvert(p.state(), set.data(), set.bytes, nullptr, bytes), -8);
    // One byte too few is refused; the next call, with the exact size, must succeed.
    EXPECT_EQ(FilterPreparationConvert(p.state(), set.data(), set.bytes, out.bytes(), bytes - 1), -25);
    EXPECT_EQ(FilterPreparationConvert(p.state(), set.data(), set.bytes, out.bytes(), bytes), 0);

    // An unset state is refused as absent.
    AlignedMemory blank(123072);
    // The state must be recognised as not set up before anything in it is followed.
    EXPECT_EQ(FilterPreparationGetChanSize(reinterpret_cast<FilterPreparationState*>(blank.bytes()), set.data(),
                                           set.bytes, &bytes),
              -8);

    FilterSetInfo info{};
    ASSERT_EQ(FilterPreparationDescribeSet(set.data(), set.bytes, &info), 0);
    EXPECT_EQ(info.sampleRate, 48000u);
    EXPECT_EQ(info.channels, 3u);
    EXPECT_EQ(info.sectionFlags, 2u);
    EXPECT_EQ(info.setBytes, 24828u);
    ASSERT_NE(info.speakerIds, nullptr);
    // The ids are read as 4-byte words from inside the set, so the set copy has to outlive the
    // description.
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(C::ReadU32(info.speakerIds + 4 * i), i + 1);

    // The resampler's own checks.
    std::vector<float> src(1024, 0.25f), dst(2048);
    // Doubling the rate turns 1024 taps into 2048, which just fits. The next call offers one float
    // less and is refused.
    EXPECT_EQ(FilterPreparationResampleTaps(p.state(), src.data(), 1024, 48000, dst.data(), 2048), 0);
    EXPECT_EQ(FilterPreparationResampleTaps(p.state(), src.data(), 1024, 48000, dst.data(), 2047), -10);
    EXPECT_EQ(FilterPreparationResampleTaps(p.state(), src.data(), 0, 48000, dst.data(), 2048), -10);
    EXPECT_EQ(FilterPreparationResampleTaps(p.state(), src.data(), 1024, 0, dst.data(), 2048), -9);
    EXPECT_EQ(FilterPreparationResampleTaps(p.state(), src.data(), 1024, 48000, nullptr, 2048), -8);
    // Source and destination are the same buffer. The rate stays at 96000 Hz, so the length would
    // fit and the overlap is the only fault.
    EXPECT_EQ(FilterPreparationResampleTaps(p.state(), src.data(), 1024, 96000, src.data(), 1024), -15);
}

}  // namespace FilterPreparationTest
