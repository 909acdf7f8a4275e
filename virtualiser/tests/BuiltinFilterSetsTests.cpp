// The built-in filter sets: layout, fixed header values, selection, what the
// renderer accepts, and the generator's determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/ox7u/ConvolutionRenderer.h"
#include "kiv/ox7u/FilterChunk.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/TempDirectory.h"
#include "kiv/virtualiser/BuiltinFilterSets.h"

namespace {

namespace C = Kiv::Ox7u::FilterChunk;
using Kiv::Testing::AlignedMemory;

// Checks the embedded filter sets from their raw bytes up to the sound they produce. Set looks up
// a set and reads a view whose pointers lead into the embedded data; the tests then read header
// words, positions and taps through that view at fixed offsets. For rendering, Chan turns the view
// into the chunk the renderer takes. Tests that need broken input edit a copy of the bytes, and
// the last one compares the embedded bytes with freshly generated files.
std::vector<uint8_t> Bytes(const uint8_t* p, uint32_t n) { return std::vector<uint8_t>(p, p + n); }

// A file that cannot be opened gives an empty vector rather than an error, so callers have to test
// for that.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The virtualiser set n and its view.
struct Set {
    // Virtualiser sets are numbered from 1 and widener sets from 0. A number without a set leaves
    // result at -1 and the view empty, so tests assert on result before they follow the view.
    explicit Set(uint32_t n, bool widener = false) {
        data = widener ? kivStereoWidenerGetBuiltinFilterSet(n, &bytes) : kivVirtualiserGetBuiltinFilterSet(n, &bytes);
        result = data ? kivFilterSetRead(data, bytes, &view) : -1;
    }
    // Section offsets count from the start of the RCHN chunk, not from the start of the set.
    const uint8_t* section(uint32_t s) const { return view.rchn + view.sectionOffset[s]; }
    const uint8_t* data = nullptr;
    uint32_t bytes = 0;
    KivFilterSetView view{};
    int32_t result = -1;
};

// The RCHN chunk of a set as a CHAN chunk at 48000 Hz, 32-byte aligned.
AlignedMemory Chan(const Set& set) {
    // At the set's own rate the filters keep their length, so the converted chunk is as large as
    // the RCHN chunk.
    AlignedMemory chan(set.view.rchnBytes);
    EXPECT_EQ(kivFilterSetWriteChanAtSetRate(&set.view, chan.bytes(), chan.size()), 0);
    return chan;
}

TEST(BuiltinFilterSets, LayoutAndFixedHeaderOfEveryVirtualiserSet) {
    const uint32_t tenCodes[10] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 0x02000001};
    const float tenPositions[10][3] = {{0, 0, -1},       {-0.5f, 0, -0.866f}, {0.5f, 0, -0.866f}, {-0.866f, 0, 0.5f},
                                       {0.866f, 0, 0.5f}, {-0.5f, 0, 0.866f},  {0.5f, 0, 0.866f},  {-1, 0, 0},
                                       {1, 0, 0},         {0, 0, 0}};
    for (uint32_t n = 1; n <= 12; ++n) {
        SCOPED_TRACE("set " + std::to_string(n));
        const Set set(n);
        ASSERT_EQ(set.result, 0);
        // Sets 4 and 5 are the ones that stereo modes 1 and 2 select; they have 3 channels where
        // the others have 10.
        const bool stereo = n == 4 || n == 5;
        const uint32_t c = stereo ? 3 : 10;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(set.data) % 32, 0u);
        // With 3 channels the chunk takes 24 + 96 + 3 x 1026 x 8 = 24744 bytes and the positions
        // 24 + 3 x 16 = 72; the 12-byte container head brings the set to 24828. With 10 channels
        // the same sum is 12 + 82200 + 184 = 82396.
        EXPECT_EQ(set.bytes, stereo ? 24828u : 82396u);
        EXPECT_EQ(set.view.rchnBytes, stereo ? 24744u : 82200u);
        EXPECT_EQ(set.view.rpanBytes, stereo ? 72u : 184u);
        EXPECT_EQ(C::ReadU32(set.view.rchn + C::kSampleRate), 48000u);
        EXPECT_EQ(set.view.channels, c);
        // Flag value 2 is bit 1 alone: section 0 is absent, so section 1 follows the 24-byte chunk
        // head directly.
        EXPECT_EQ(C::ReadU32(set.view.rchn + C::kFlags), 2u);
        EXPECT_EQ(set.view.sectionOffset[1], 24u);

        const uint8_t* s = set.section(1);
        EXPECT_EQ(C::ReadU32(s + C::kSectionLength), 1024u);
        EXPECT_EQ(C::ReadF32(s + C::kSectionLatencyMs), 0.8333333f);
        EXPECT_EQ(C::ReadU32(s + C::kSectionReverbPresent), n == 6 ? 0u : 1u);
        // Fourteen consecutive 4-byte words from offset 20 to 72. Entry 10, at offset 60, is an
        // integer and is compared separately, so its 0 in this table is never used.
        const float room[14] = {-12.6f, 50, -6.6f, 12375, -9.5f, 481, 250, 349.7f, 1250, 229.9f, 0, 18.75f, 0.44f, 400};
        for (int i = 0; i < 14; ++i) {
            if (i == 10)
                EXPECT_EQ(C::ReadU32(s + 20 + 4 * i), 4u);
            else
                EXPECT_EQ(C::ReadF32(s + 20 + 4 * i), room[i]) << "offset " << 20 + 4 * i;
        }
        EXPECT_EQ(C::ReadU32(s + C::kSectionUpmixAvailable), stereo ? 1u : 0u);
        if (stereo) {
            EXPECT_EQ(C::ReadF32(s + C::kSectionUpmixCentre), 0.3f);
            EXPECT_EQ(C::ReadF32(s + C::kSectionUpmixMid), 0.7f);
        }

        // The four group counts add up to the channel count: 9 + 0 + 1 + 0 = 10, or 3 for the
        // stereo sets.
        const uint32_t counts[4] = {C::ReadU32(set.view.rpan + 8), C::ReadU32(set.view.rpan + 12),
                                    C::ReadU32(set.view.rpan + 16), C::ReadU32(set.view.rpan + 20)};
        EXPECT_EQ(counts[0], stereo ? 3u : 9u);
        EXPECT_EQ(counts[1], 0u);
        EXPECT_EQ(counts[2], stereo ? 0u : 1u);
        EXPECT_EQ(counts[3], 0u);
        // The side speakers stand 30 degrees off the centre direction (0, 0, -1) in set 4 and 60
        // degrees in set 5.
        const float sideX = n == 5 ? 0.866f : 0.5f, sideZ = n == 5 ? -0.5f : -0.866f;
        const float threePositions[3][3] = {{0, 0, -1}, {-sideX, 0, sideZ}, {sideX, 0, sideZ}};
        // Codes are 4 bytes apart, and positions 12, for three floats each.
        for (uint32_t i = 0; i < c; ++i) {
            EXPECT_EQ(C::ReadU32(set.view.codes + 4 * i), stereo ? i + 1 : tenCodes[i]);
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(C::ReadF32(set.view.positions + 12 * i + 4 * k), stereo ? threePositions[i][k] : tenPositions[i][k]);
        }
    }
}

TEST(BuiltinFilterSets, StereoWidenerSetsCarryBothSections) {
    // The sizes follow from the section lengths. A 1024-tap section takes 96 + 3 x 1026 x 8 =
    // 24720 bytes and a 128-tap one 3216, so mode 1 has 12 + 24 + 24720 + 3216 + 72 = 28044.
    const struct {
        uint32_t mode, bytes, secondLength;
    } cases[] = {{0, 49548, 1024}, {1, 28044, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const Set set(c.mode, true);
        ASSERT_EQ(set.result, 0);
        EXPECT_EQ(set.bytes, c.bytes);
        EXPECT_EQ(set.view.channels, 3u);
        // Both flag bits are set, so both sections can be visited in the loop below.
        EXPECT_EQ(set.view.sectionFlags, 3u);
        for (uint32_t s = 0; s < 2; ++s) {
            const uint8_t* h = set.section(s);
            EXPECT_EQ(C::ReadU32(h + C::kSectionLength), s == 0 ? 1024u : c.secondLength);
            EXPECT_EQ(C::ReadF32(h + C::kSectionLatencyMs), 0.8333333f);
            EXPECT_EQ(C::ReadU32(h + C::kSectionReverbPresent), 1u);
            EXPECT_EQ(C::ReadU32(h + 60), 4u);
            EXPECT_EQ(C::ReadF32(h + 68), 0.44f);
            EXPECT_LE(C::ReadF32(h + 64), 21.0f);
            EXPECT_EQ(C::ReadU32(h + C::kSectionUpmixAvailable), 1u);
            EXPECT_EQ(ConvolutionRendererCheckSectionHeader(h), 0);
        }
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(C::ReadU32(set.view.codes + 4 * i), i + 1);
    }
    // The size pointer may be null, at least when there is no such set.
    EXPECT_EQ(kivStereoWidenerGetBuiltinFilterSet(2, nullptr), nullptr);
}

TEST(BuiltinFilterSets, ModesSelectTheirSets) {
    // A 0 means that the mode uses no filter set, and looking up set 0 gives null. The first mode
    // of both tables shares set 1.
    const uint32_t multi[11] = {1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 0};
    for (uint32_t m = 0; m < 11; ++m) EXPECT_EQ(kivVirtualiserSetForMultiChannelMode(m), multi[m]) << m;
    const uint32_t stereo[4] = {1, 4, 5, 0};
    for (uint32_t m = 0; m < 4; ++m) EXPECT_EQ(kivVirtualiserSetForStereoMode(m), stereo[m]) << m;
    // A mode past the end of the table also gives 0 instead of reading beyond it.
    EXPECT_EQ(kivVirtualiserSetForMultiChannelMode(11), 0u);
    EXPECT_EQ(kivVirtualiserGetBuiltinFilterSet(0, nullptr), nullptr);
    EXPECT_EQ(kivVirtualiserGetBuiltinFilterSet(13, nullptr), nullptr);
}

TEST(BuiltinFilterSets, SendGainsAndSharedEarFilters) {
    const Set one(1), two(2), eight(8);
    // The send gains follow the taps: a 96-byte header, then 8 bytes per tap for the two ears of
    // 10 channels.
    const float* gains = reinterpret_cast<const float*>(one.section(1) + 96 + 8 * 10 * 1024);
    const float expected[6] = {0.2239f, 0.2239f, 0.3162f, 0.0f, 0.0f, 0.3162f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gains[i], expected[i]) << i;
    const size_t filterBytes = 8 * 10 * 1024;
    // Sets 2 and 8 are stored separately but must hold bit-identical ear filters. The comparison
    // with set 1 shows that the match is not just a property of all sets.
    EXPECT_EQ(std::memcmp(two.section(1) + 96, eight.section(1) + 96, filterBytes), 0);
    EXPECT_NE(std::memcmp(one.section(1) + 96, two.section(1) + 96, filterBytes), 0);
}

// The head model: the ear nearer a speaker hears it first and brighter.
TEST(BuiltinFilterSets, NearEarLeadsAndFarEarIsShadowed) {
    const Set set(1);
    const float* filters = reinterpret_cast<const float*>(set.section(1) + 96);
    // Index of the largest magnitude; on a tie the earlier tap wins.
    auto peak = [](const float* h) {
        int best = 0;
        for (int i = 1; i < 1024; ++i)
            if (std::fabs(h[i]) > std::fabs(h[best])) best = i;
        return best;
    };
    // High-frequency energy: the first difference emphasises the top octaves.
    auto bright = [](const float* h) {
        double e = 0;
        for (int i = 1; i < 1024; ++i) e += double(h[i] - h[i - 1]) * (h[i] - h[i - 1]);
        return e;
    };
    // Channels 0 and 9 are skipped because both have x = 0, so neither ear is nearer.
    for (uint32_t ch = 1; ch < 9; ++ch) {
        SCOPED_TRACE(ch);
        const float x = C::ReadF32(set.view.positions + 12 * ch);
        // Filters are stored in left and right pairs. Channel 3 has its left filter at float 2 x 3
        // x 1024 = 6144 and its right one at 7168.
        const float* left = filters + 2 * ch * 1024;
        const float* right = left + 1024;
        const float* nearEar = x < 0 ? left : right;
        const float* farEar = x < 0 ? right : left;
        EXPECT_LT(peak(nearEar), peak(farEar));
        EXPECT_GT(bright(nearEar), 2 * bright(farEar));
    }
    // 40 samples at 48000 Hz are 0.8333 ms, the latency in the section header.
    EXPECT_EQ(peak(filters), 40);  // the centre: bulk delay only
}

TEST(BuiltinFilterSets, RendererAcceptsEverySetAndItsRequirementsBoundThem) {
    // The module's requirement scan over the built-in sets gives these maxima.
    const VirtualiserFilterRequirements requirements{10, 1024, 0.8333333f, 21.0f, 4, 0.44f, 1024, 48000, 48000};
    const ConvolutionRendererConfig config{48000, 256};
    uint64_t bound = 0;
    // The size computed from the maxima alone. The loop then requires that no single set needs
    // more.
    ASSERT_EQ(ConvolutionRendererGetInstanceSize(&config, &requirements, &bound), 0);
    for (uint32_t n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        const Set set(n);
        // Within the module's limits.
        const uint8_t* s = set.section(1);
        EXPECT_LE(set.view.channels, requirements.maxChannels);
        EXPECT_LE(C::ReadU32(s + C::kSectionLength), requirements.maxFilterLength);
        EXPECT_LE(C::ReadF32(s + C::kSectionLatencyMs), requirements.maxLatencyMs);
        // Truncated as in the scan, where 18.75 counts as 18.
        EXPECT_LE(std::trunc(C::ReadF32(s + 64)), requirements.maxPreDelayMs);
        EXPECT_LE(C::ReadF32(s + 68), requirements.maxDelayScale);

        AlignedMemory chan = Chan(set);
        uint64_t bytes = 0;
        ASSERT_EQ(ConvolutionRendererGetFilterMemorySize(&config, chan.bytes(), &bytes), 0);
        EXPECT_LE(bytes, bound);
        uint32_t latency = 0;
        // The section is chosen by its flag bit, so 2 means section 1. Asking for 1 is refused
        // with -17, as these sets have no section 0.
        EXPECT_EQ(ConvolutionRendererGetLatency(&config, chan.bytes(), 2, &latency), 0);
        EXPECT_EQ(latency, 40u);
        EXPECT_EQ(ConvolutionRendererGetLatency(&config, chan.bytes(), 1, &latency), -17);

        // Allocated with the common bound, not the set's own need, as it would be for an instance
        // that must take any of the sets.
        AlignedMemory memory(bound);
        auto* renderer = reinterpret_cast<ConvolutionRendererInst*>(memory.bytes());
        ASSERT_EQ(ConvolutionRendererInit(renderer, &config, chan.bytes(), 0), 0);
        EXPECT_EQ(ConvolutionRendererSelectSection(renderer, 1), -17);
        EXPECT_EQ(ConvolutionRendererSelectSection(renderer, 2), 0);
        EXPECT_EQ(ConvolutionRendererProcessStereo(renderer, nullptr, nullptr), -8);
        EXPECT_EQ(ConvolutionRendererRelease(renderer), 0);
    }
}

// Set 6 has no reverberator: an impulse on the centre renders its ear
// filters alone. Set 1 adds the room after the pre-delay (900 samples).
TEST(BuiltinFilterSets, OnlySetsWithTheReverberatorWordAddARoom) {
    for (uint32_t n : {6u, 1u}) {
        SCOPED_TRACE(n);
        const Set set(n);
        AlignedMemory chan = Chan(set);
        const ConvolutionRendererConfig config{48000, 256};
        uint64_t bytes = 0;
        ASSERT_EQ(ConvolutionRendererGetFilterMemorySize(&config, chan.bytes(), &bytes), 0);
        // Twelve blocks of 256 floats: ten for inputs and the last two for the outputs.
        AlignedMemory memory(bytes), io(12 * 256 * 4);
        auto* renderer = reinterpret_cast<ConvolutionRendererInst*>(memory.bytes());
        ASSERT_EQ(ConvolutionRendererInit(renderer, &config, chan.bytes(), 0), 0);
        float* centre = reinterpret_cast<float*>(io.bytes());
        float* outputs[2] = {centre + 10 * 256, centre + 11 * 256};
        // Only the centre has a buffer; the other nine entries are null, and the call must still
        // succeed.
        const float* table[10] = {centre};
        const float* taps = reinterpret_cast<const float*>(set.section(1) + 96);
        double early = 0, late = 0;
        // Four blocks of 256 samples cover the 1024 taps of a filter.
        for (uint32_t t = 0; t < 4; ++t) {
            std::memset(centre, 0, 256 * 4);
            // The impulse sits in the first block alone, so the later blocks show just the tail of
            // the response.
            centre[0] = t == 0 ? 1.0f : 0.0f;
            ASSERT_EQ(ConvolutionRendererProcessMultichannel(renderer, table, 10, outputs), 0);
            for (uint32_t i = 0; i < 256; ++i) {
                // The left output is compared with the centre's left ear filter, which comes first
                // among the taps.
                const double d = std::fabs(outputs[0][i] - taps[t * 256 + i]);
                // The pre-delay of 18.75 ms is 900 samples at 48000 Hz. Before that point both
                // sets must match their taps; after it only set 6 still may.
                double& worst = t * 256 + i < 900 ? early : late;
                worst = std::max(worst, d);
            }
        }
        EXPECT_LT(early, 1e-6);
        if (n == 6) {
            EXPECT_LT(late, 1e-6);
        } else {
            EXPECT_GT(late, 1e-3);
        }
    }
}

TEST(BuiltinFilterSets, ReadingChecksEverySizeAgainstTheBuffer) {
    const Set set(4);
    const std::vector<uint8_t> good = Bytes(set.data, set.bytes);
    // The position chunk starts after the 12-byte container head and the RCHN chunk, at byte 24756
    // for set 4.
    const size_t rpan = 12 + set.view.rchnBytes;
    const struct {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so the chunk position is
        // passed in as an argument.
        void (*edit)(std::vector<uint8_t>&, size_t rpan);
        uint64_t shortenBufferBy;
        int32_t expected;
    } cases[] = {
        {"intact", [](std::vector<uint8_t>&, size_t) {}, 0, 0},
        {"buffer shorter than the set", [](std::vector<uint8_t>&, size_t) {}, 1, -25},
        {"set size beyond the buffer", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data(), 0x7FFFFFFF); }, 0, -25},
        {"wrong container tag", [](std::vector<uint8_t>& b, size_t) { b[4] = 'X'; }, 0, -37},
        {"wrong container version", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data() + 8, 3); }, 0, -38},
        {"RCHN size beyond the set", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data() + 12, 0xFFFFFF00); }, 0, -25},
        {"RCHN size below its head", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data() + 12, 8); }, 0, -25},
        {"wrong chunk version", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data() + 20, 1); }, 0, -38},
        {"no section", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data() + 32, 0); }, 0, -37},
        {"section size word wrong", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data() + 36, 96); }, 0, -31},
        {"filter length beyond the chunk",
         [](std::vector<uint8_t>& b, size_t) {
             // The length and the section's size word change together, so the size word is not
             // merely out of date. The product exceeds 32 bits and only its low part is stored;
             // the set must be refused all the same.
             C::WriteU32(b.data() + 40, 0x10000000);
             C::WriteU32(b.data() + 36, static_cast<uint32_t>(C::SectionBytes(3, 0x10000000)));
         },
         0, -31},
        {"second section flagged but missing", [](std::vector<uint8_t>& b, size_t) { C::WriteU32(b.data() + 32, 3); }, 0, -25},
        {"RPAN size beyond the set", [](std::vector<uint8_t>& b, size_t r) { C::WriteU32(b.data() + r, 4096); }, 0, -25},
        {"RPAN tag", [](std::vector<uint8_t>& b, size_t r) { b[r + 4] = 'Q'; }, 0, -37},
        {"RPAN count above 100", [](std::vector<uint8_t>& b, size_t r) { C::WriteU32(b.data() + r + 8, 101); }, 0, -26},
        {"RPAN counts all 0", [](std::vector<uint8_t>& b, size_t r) { C::WriteU32(b.data() + r + 8, 0); }, 0, -26},
        {"RPAN positions beyond the chunk", [](std::vector<uint8_t>& b, size_t r) { C::WriteU32(b.data() + r + 8, 100); }, 0, -25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an undamaged copy, so the edits do not add up.
        std::vector<uint8_t> bytes = good;
        c.edit(bytes, rpan);
        KivFilterSetView view;
        EXPECT_EQ(kivFilterSetRead(bytes.data(), bytes.size() - c.shortenBufferBy, &view), c.expected);
    }
}

TEST(BuiltinFilterSets, GeneratorWritesTheEmbeddedBytesOnEveryRun) {
    Kiv::Testing::TempDirectory first, second;
    for (const auto* dir : {&first, &second}) {
        // The quotes keep a directory path with spaces together as one shell argument.
        const std::string command = std::string(KIV_FILTER_SET_GENERATOR) + " '" + dir->Path().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // Numbers 1 to 12 are the virtualiser sets, while 13 and 14 stand for widener sets 0 and 1.
    for (uint32_t n = 1; n <= 14; ++n) {
        char name[64];
        if (n <= 12)
            std::snprintf(name, sizeof(name), "virtualiser-set-%02u.spac", n);
        else
            std::snprintf(name, sizeof(name), "stereo-widener-set-%u.spac", n - 13);
        SCOPED_TRACE(name);
        const auto a = ReadFile((first.Path() / name).string());
        const auto b = ReadFile((second.Path() / name).string());
        // Without this, two files missing from both directories would read as empty and compare
        // equal.
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b);
        uint32_t bytes = 0;
        const uint8_t* embedded =
            n <= 12 ? kivVirtualiserGetBuiltinFilterSet(n, &bytes) : kivStereoWidenerGetBuiltinFilterSet(n - 13, &bytes);
        EXPECT_EQ(a, Bytes(embedded, bytes));
    }
}

}  // namespace
