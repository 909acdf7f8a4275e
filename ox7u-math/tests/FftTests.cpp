/*
 * Tests the real-input FFT for N = 2^6 to 2^16: plan layout and table values, agreement with FFTW,
 * round trips, equal bits from the SSE and wide kernels, recorded output digests, and signals with
 * known spectra. Plan and Buffer own the aligned memory; Forward and Inverse wrap the calls and
 * check status and guard zones. A test picks the kernel family by overwriting the plan's wide
 * field after the plan is built. A spectrum is packed into N floats: real parts of bins 0 to N/2
 * first, then imaginary parts of bins 1 to N/2 - 1.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "kiv/ox7u/Fft.h"
#include "kiv/ox7u/SseControl.h"
#include "kiv/ox7u/VectorMath.h"

#ifdef KIV_HAVE_FFTW3F
#include <fftw3.h>
#endif

namespace {

constexpr uint32_t kOrders[] = {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Memory from aligned_alloc must go back through free; the default deleter of unique_ptr would use
// delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// 32-byte aligned floats with a guard zone after the N floats that must stay untouched.
class Buffer {
public:
    static constexpr size_t kGuard = 16;
    static constexpr float kGuardValue = 12345.0f;

    // The signal part starts as zeros, so a test never reads indeterminate values, and the guard
    // starts right at float n, so even a single float written past the end is noticed.
    explicit Buffer(size_t n) : m_n(n), m_p(static_cast<float*>(std::aligned_alloc(32, Round(n + kGuard)))) {
        std::fill(m_p.get(), m_p.get() + n, 0.0f);
        std::fill(m_p.get() + n, m_p.get() + n + kGuard, kGuardValue);
    }
    float* data() { return m_p.get(); }
    const float* data() const { return m_p.get(); }
    float& operator[](size_t i) { return m_p[i]; }
    float operator[](size_t i) const { return m_p[i]; }
    size_t size() const { return m_n; }
    bool GuardIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (m_p[m_n + i] != kGuardValue) return false;
        return true;
    }
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, and a
    // NaN equals itself if its bits match. The guard zone is left out.
    bool SameBits(const Buffer& other) const {
        return m_n == other.m_n && std::memcmp(data(), other.data(), m_n * sizeof(float)) == 0;
    }

private:
    // aligned_alloc wants a size that is a multiple of the alignment. For n = 65 the request is 81
    // floats or 324 bytes, which becomes 352.
    static size_t Round(size_t floats) { return (floats * sizeof(float) + 31) / 32 * 32; }
    size_t m_n;
    std::unique_ptr<float[], FreeDeleter> m_p;
};

// A built plan in its own 32-byte aligned memory.
class Plan {
public:
    // The size query has to come first, since the caller supplies the memory that the init call
    // fills. The expectations here do not stop the test, so a failure is recorded and the
    // constructor runs on.
    explicit Plan(uint32_t order) {
        uint64_t bytes = 0;
        EXPECT_EQ(KivOx7uFftGetPlanSize(order, &bytes), KivOx7uSuccess);
        m_memory.reset(std::aligned_alloc(32, (bytes + 31) / 32 * 32));
        EXPECT_EQ(KivOx7uFftInitPlan(order, get()), KivOx7uSuccess);
    }
    KivOx7uFftPlan* get() { return static_cast<KivOx7uFftPlan*>(m_memory.get()); }
    // The tables begin 32 bytes in, behind the header, which keeps them on a 32-byte boundary.
    const unsigned char* tables() const { return static_cast<const unsigned char*>(m_memory.get()) + 32; }

private:
    std::unique_ptr<void, FreeDeleter> m_memory;
};

// Worst round-trip error for inputs within +-1. Up to N = 4096 it stays
// below 5e-7; above, the rounding of intermediates of magnitude up to N over
// log2 N stages reaches 6.6e-7 at N = 65536, exactly as FFTW's own
// single-precision round trip does on the same signals.
float RoundTripTolerance(uint32_t order) { return order <= 12 ? 5e-7f : 7e-7f; }

bool HasAvx() { return (Kiv::Ox7u::CpuFeatureWord() & Kiv::Ox7u::kCpuAvx) != 0; }

// The kernel families a plan can be switched to on this processor.
std::vector<uint8_t> AvailableFamilies() {
    // Family 0 runs everywhere the tests do, while 1 is added only with AVX, because forcing the
    // wide kernels on a processor without it would fault.
    std::vector<uint8_t> families{0};
    if (HasAvx()) families.push_back(1);
    return families;
}

const char* FamilyName(uint8_t wide) { return wide ? "wide" : "sse"; }

// The same n and seed give the same bits again within one build, which the round-trip test uses to
// get an untouched copy of its input.
Buffer RandomSignal(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Buffer b(n);
    for (size_t i = 0; i < n; ++i) b[i] = dist(rng);
    return b;
}

// Each call gets a fresh zeroed output, so no result can be left over from an earlier transform.
Buffer Forward(KivOx7uFftPlan* plan, const Buffer& in) {
    Buffer out(in.size());
    EXPECT_EQ(KivOx7uFftForwardReal(plan, in.data(), out.data()), KivOx7uSuccess);
    EXPECT_TRUE(out.GuardIntact());
    return out;
}

Buffer Inverse(KivOx7uFftPlan* plan, const Buffer& in) {
    Buffer out(in.size());
    // The inverse needs N floats of working space from its caller; the guard behind them shows
    // whether it keeps within that.
    Buffer scratch(in.size());
    EXPECT_EQ(KivOx7uFftInverseReal(plan, in.data(), out.data(), scratch.data()), KivOx7uSuccess);
    EXPECT_TRUE(out.GuardIntact());
    EXPECT_TRUE(scratch.GuardIntact());
    return out;
}

TEST(FftPlan, SizeFollowsOrderAndRefusesOthers) {
    // With M = N/2, a plan takes 32 header bytes, 8M for the two twiddle tables, 2M for the bit
    // reversal and 2N for sine and cosine, so 32 + 14M. For order 6, M is 32 and the size is 32 +
    // 448 = 480.
    const struct {
        uint32_t order;
        uint64_t bytes;
    } sizes[] = {{6, 480},     {7, 928},     {8, 1824},     {9, 3616},     {10, 7200},   {11, 14368},
                 {12, 28704},  {13, 57376},  {14, 114720},  {15, 229408},  {16, 458784}};
    for (const auto& s : sizes) {
        uint64_t bytes = 0;
        EXPECT_EQ(KivOx7uFftGetPlanSize(s.order, &bytes), KivOx7uSuccess);
        EXPECT_EQ(bytes, s.bytes) << "order " << s.order;
    }
    // 5 and 17 lie just outside the accepted range. The preset 77 shows that a refused call leaves
    // the output variable alone.
    for (uint32_t order : {0u, 5u, 17u, 0xFFFFFFFFu}) {
        uint64_t bytes = 77;
        EXPECT_EQ(KivOx7uFftGetPlanSize(order, &bytes), KivOx7uErrorBadOrder) << order;
        EXPECT_EQ(bytes, 77u);
    }
}

TEST(FftPlan, RefusedOrderStoresOnlyHeaderAndEveryTransformRefuses) {
    for (uint32_t order : {5u, 17u}) {
        SCOPED_TRACE(order);
        alignas(32) unsigned char memory[256];
        // The fill pattern makes a stray write visible: the init may store the order in bytes 0 to
        // 3 and wide in byte 4, and nothing after that.
        std::memset(memory, 0xAB, sizeof memory);
        auto* plan = reinterpret_cast<KivOx7uFftPlan*>(memory);
        EXPECT_EQ(KivOx7uFftInitPlan(order, plan), KivOx7uErrorBadOrder);
        EXPECT_EQ(plan->order, order);
        // Even for a refused order, wide is taken from bit 1 of the CPU feature word.
        EXPECT_EQ(plan->wide, (Kiv::Ox7u::CpuFeatureWord() >> 1) & 1u);
        for (size_t i = 5; i < sizeof memory; ++i) ASSERT_EQ(memory[i], 0xAB) << "byte " << i;

        alignas(32) float in[64] = {1.0f};
        alignas(32) float out[64];
        alignas(32) float scratch[64];
        std::fill(std::begin(out), std::end(out), 7.0f);
        // The refusal relies on the order stored in the header, as there are no tables behind it.
        // The Wide entry points are called here whatever the processor supports, so they must
        // reject the order before running any AVX instruction.
        EXPECT_EQ(KivOx7uFftForwardReal(plan, in, out), KivOx7uErrorBadOrder);
        EXPECT_EQ(KivOx7uFftInverseReal(plan, in, out, scratch), KivOx7uErrorBadOrder);
        EXPECT_EQ(KivOx7uFftForwardRealWide(plan, in, out), KivOx7uErrorBadOrder);
        EXPECT_EQ(KivOx7uFftInverseRealWide(plan, in, out, scratch), KivOx7uErrorBadOrder);
        // The output keeps its 7.0, so a refused transform returns before storing a result.
        for (float v : out) ASSERT_EQ(v, 7.0f);
    }
}

TEST(FftPlan, TablesHoldTheStatedValues) {
    for (uint32_t order : kOrders) {
        SCOPED_TRACE(order);
        // The N real samples are handled as M complex points, which is why the tables below are
        // sized by M.
        const unsigned N = 1u << order, M = N / 2;
        uint64_t bytes = 0;
        KivOx7uFftGetPlanSize(order, &bytes);
        std::unique_ptr<void, FreeDeleter> memory(std::aligned_alloc(32, (bytes + 31) / 32 * 32));
        std::memset(memory.get(), 0xAB, bytes);
        auto* plan = static_cast<KivOx7uFftPlan*>(memory.get());
        ASSERT_EQ(KivOx7uFftInitPlan(order, plan), KivOx7uSuccess);
        EXPECT_EQ(plan->order, order);
        EXPECT_EQ(plan->wide, (Kiv::Ox7u::CpuFeatureWord() >> 1) & 1u);
        const auto* raw = static_cast<const unsigned char*>(memory.get());
        for (size_t i = 5; i < 32; ++i) ASSERT_EQ(raw[i], 0xAB) << "header byte " << i << " was written";

        const auto* tables = raw + 32;
        // Offsets are in bytes: two tables of M floats, then M 16-bit indices, then two tables of
        // N/4 floats. A quarter of N floats is N bytes, so the cosines start N bytes after the
        // sines.
        const auto* twRe = reinterpret_cast<const float*>(tables);
        const auto* twIm = reinterpret_cast<const float*>(tables + 4 * M);
        const auto* bitrev = reinterpret_cast<const uint16_t*>(tables + 8 * M);
        const auto* sine = reinterpret_cast<const float*>(tables + 10 * M);
        const auto* cosine = reinterpret_cast<const float*>(tables + 10 * M + N);

        for (unsigned i = 0; i < M; ++i) {
            unsigned reversed = 0;
            // M has order - 1 bits, and bit b of the index moves to the mirrored position. For
            // order 6, i = 3 sets 16 and then 8, giving 24.
            for (unsigned b = 0; b + 1 < order; ++b)
                if (i & (1u << b)) reversed |= M >> (b + 1);
            ASSERT_EQ(bitrev[i], reversed) << "bit-reversal entry " << i;
        }
        // Each stage's twiddle j is e^(-2 pi i j / 2h), as its own float
        // value of the last stage.
        EXPECT_EQ(twRe[M / 2 + M / 4], 0.0f);
        // This is the quarter turn, j = M/4, where the angle is -pi/2. It must be exactly 0 and
        // -1, since a cosine rounded from an inexact pi would leave a tiny residue.
        EXPECT_EQ(twIm[M / 2 + M / 4], -1.0f);
        EXPECT_EQ(twRe[M / 2], 1.0f);
        EXPECT_EQ(twIm[M / 2], 0.0f);
        for (unsigned j = 0; j < M / 2; ++j) {
            const long double angle = -2.0L * std::numbers::pi_v<long double> * j / M;
            // 6e-8 is about one float step just below 1, so an entry may miss the exact value by
            // no more than that.
            ASSERT_NEAR(twRe[M / 2 + j], std::cos(angle), 6e-8) << j;
            ASSERT_NEAR(twIm[M / 2 + j], std::sin(angle), 6e-8) << j;
        }
        // The stage with half-size h keeps its twiddles at indices h to 2h - 1, and the last stage
        // has h = M/2. For M = 32, h = 4 and j = 1 the source is 16 + 1 * 4 = 20, which is the
        // last stage's j = 4: both angles are -pi/4. Index 0 belongs to no stage and is not
        // checked.
        for (unsigned h = 1; h <= M / 4; h *= 2) {
            for (unsigned j = 0; j < h; ++j) {
                const unsigned source = M / 2 + j * (M / (2 * h));
                ASSERT_EQ(std::memcmp(&twRe[h + j], &twRe[source], 4), 0) << "h " << h << " j " << j;
                ASSERT_EQ(std::memcmp(&twIm[h + j], &twIm[source], 4), 0) << "h " << h << " j " << j;
            }
        }
        // Both tables are stored negated and cover only the first quarter of the circle, k below
        // N/4.
        for (unsigned k = 0; k < N / 4; ++k) {
            const long double theta = 2.0L * std::numbers::pi_v<long double> * k / N;
            ASSERT_NEAR(sine[k], -std::sin(theta), 6e-8) << k;
            ASSERT_NEAR(cosine[k], -std::cos(theta), 6e-8) << k;
        }
    }
}

TEST(FftPlan, BitReversalOfThirtyTwoPoints) {
    Plan plan(6);
    // The index table follows two float tables of M = 32 entries each, so it starts at byte 8 *
    // 32.
    const auto* bitrev = reinterpret_cast<const uint16_t*>(plan.tables() + 8 * 32);
    const uint16_t expected[] = {0, 16, 8, 24, 4, 20, 12, 28};
    EXPECT_EQ(std::memcmp(bitrev, expected, sizeof expected), 0);
}

#ifdef KIV_HAVE_FFTW3F
TEST(FftTransform, ForwardMatchesFftw) {
    for (uint8_t wide : AvailableFamilies()) {
        for (uint32_t order : kOrders) {
            SCOPED_TRACE(testing::Message() << FamilyName(wide) << " order " << order);
            const unsigned N = 1u << order, M = N / 2;
            Plan plan(order);
            plan.get()->wide = wide;
            const Buffer in = RandomSignal(N, order);
            const Buffer ours = Forward(plan.get(), in);

            // FFTW returns M + 1 complex bins for N real samples. Its planner may overwrite the
            // arrays, depending on the flags, so the signal is copied in after the plan is made.
            float* fin = fftwf_alloc_real(N);
            fftwf_complex* fout = fftwf_alloc_complex(M + 1);
            fftwf_plan p = fftwf_plan_dft_r2c_1d(static_cast<int>(N), fin, fout, FFTW_ESTIMATE);
            std::copy(in.data(), in.data() + N, fin);
            fftwf_execute(p);
            std::vector<double> ref(N);
            // Bins 0 and M of a real signal have no imaginary part, so leaving those two out lets
            // the spectrum fit in N floats. For N = 64, bin 3 has its real part at position 3 and
            // its imaginary part at 35.
            ref[0] = fout[0][0];
            ref[M] = fout[M][0];
            for (unsigned k = 1; k < M; ++k) {
                ref[k] = fout[k][0];
                ref[M + k] = fout[k][1];
            }
            fftwf_destroy_plan(p);
            fftwf_free(fin);
            fftwf_free(fout);

            double error = 0.0, energy = 0.0;
            for (unsigned i = 0; i < N; ++i) {
                error += (ours[i] - ref[i]) * (ours[i] - ref[i]);
                energy += ref[i] * ref[i];
            }
            // This is the root of the error energy over the reference energy, so one bound serves
            // all orders although the unscaled spectrum grows with N.
            EXPECT_LT(std::sqrt(error / energy), 1e-6);
        }
    }
}
#else
TEST(FftTransform, ForwardMatchesFftw) { GTEST_SKIP() << "FFTW (fftw3f) not found at configure time"; }
#endif

TEST(FftTransform, ForwardThenInverseGivesTheInputBack) {
    for (uint8_t wide : AvailableFamilies()) {
        for (uint32_t order : kOrders) {
            SCOPED_TRACE(testing::Message() << FamilyName(wide) << " order " << order);
            const unsigned N = 1u << order;
            Plan plan(order);
            plan.get()->wide = wide;
            const Buffer in = RandomSignal(N, 100 + order);
            // Made again from the same seed instead of copied, so it still holds the original bits
            // if the transform writes to its input.
            const Buffer inCopy = RandomSignal(N, 100 + order);
            const Buffer spectrum = Forward(plan.get(), in);
            // A second forward run serves as the reference for the spectrum, so this also needs
            // the transform to give the same bits each time.
            const Buffer spectrumCopy = Forward(plan.get(), in);
            const Buffer back = Inverse(plan.get(), spectrum);
            EXPECT_TRUE(in.SameBits(inCopy)) << "forward changed its input";
            EXPECT_TRUE(spectrum.SameBits(spectrumCopy)) << "inverse changed its input";
            float worst = 0.0f;
            for (unsigned i = 0; i < N; ++i) worst = std::max(worst, std::fabs(back[i] - in[i]));
            EXPECT_LT(worst, RoundTripTolerance(order));
        }
    }
}

TEST(FftTransform, FamiliesGiveIdenticalBits) {
    if (!HasAvx()) GTEST_SKIP() << "this processor has no usable AVX: only the SSE family can run";
    // Both families have to agree under the control the process runs with and under the engine's.
    // The mask keeps the low 16 bits of the value read.
    for (uint32_t control : {Kiv::Ox7u::ReadSseControl() & 0xFFFFu, Kiv::Ox7u::kEngineSseControl}) {
        Kiv::Ox7u::ScopedSseControl mode(control);
        for (uint32_t order : kOrders) {
            SCOPED_TRACE(testing::Message() << "order " << order << " control " << std::hex << control);
            const unsigned N = 1u << order;
            Plan plan(order);
            const Buffer signal = RandomSignal(N, 200 + order);
            // Any spectrum, not only one that came from a real signal.
            const Buffer spectrum = RandomSignal(N, 300 + order);

            // Both families share one plan and its tables; only the wide field changes between the
            // runs, so a difference in bits can come only from the kernels.
            plan.get()->wide = 0;
            const Buffer sseForward = Forward(plan.get(), signal);
            const Buffer sseInverse = Inverse(plan.get(), spectrum);
            plan.get()->wide = 1;
            const Buffer wideForward = Forward(plan.get(), signal);
            const Buffer wideInverse = Inverse(plan.get(), spectrum);
            EXPECT_TRUE(sseForward.SameBits(wideForward)) << "forward";
            EXPECT_TRUE(sseInverse.SameBits(wideInverse)) << "inverse";
        }
    }
}

// Digests of the transforms' output bits as recorded: a change to the
// kernels must leave them bit-identical for every order and family, with and without denormal
// flushing. The inputs come from a fixed integer generator, at full scale and
// scaled so far down that samples, sums and the 1/N scaling reach denormals.
uint64_t DigestOf(const Buffer& b) {
    // Each byte is folded in with xor and then a multiplication that wraps modulo 2^64. Only the N
    // result floats enter, not the guard. The sign of a zero changes the digest, and so does the
    // byte order of the machine.
    uint64_t h = 0xCBF29CE484222325u;  // FNV-1a
    const auto* bytes = reinterpret_cast<const unsigned char*>(b.data());
    for (size_t i = 0; i < b.size() * sizeof(float); ++i) h = (h ^ bytes[i]) * 0x100000001B3u;
    return h;
}

Buffer GeneratedInput(size_t n, uint32_t seed, float scale) {
    Buffer b(n);
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform, unlike that of a standard library distribution. The recorded digests depend on
    // these constants.
    uint32_t x = seed * 2654435761u + 1u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top 24 bits fit a float exactly and are mapped to [-1, 1): 0 gives -1, 0x800000
        // gives 0, and 0xFFFFFF gives 1 - 2^-23. Only the multiplication by scale can round.
        b[i] = (static_cast<float>(x >> 8) * 0x1p-23f - 1.0f) * scale;
    }
    return b;
}

TEST(FftTransform, OutputBitsStayAsRecorded) {
    // Per order: forward and inverse, each under the default control and
    // the engine's flushing one, each for full-scale and denormal input.
    const struct {
        uint32_t order;
        // The first index is the control and the second the input scale. In every recorded row the
        // full-scale digest is the same under both controls, while the denormal one differs, so
        // the second column is what shows the effect of flushing.
        uint64_t forward[2][2], inverse[2][2];
    } recorded[] = {
        {6,
         {{0x601CB9BB8AF47486, 0x2412B779FA913856}, {0x601CB9BB8AF47486, 0xBB1ADECB666E913D}},
         {{0xC3F7A75862AD9E60, 0x4CF5C1253B3AA753}, {0xC3F7A75862AD9E60, 0x54220D2364BF40CC}}},
        {7,
         {{0x3F2342119F296867, 0x2444DCEC78282EB5}, {0x3F2342119F296867, 0x7042AD7901972874}},
         {{0xF5752CB59EB1F533, 0x9BAB4FBB2E8C3205}, {0xF5752CB59EB1F533, 0xF06C756B27F2AC88}}},
        {8,
         {{0x348603650E8C4B6F, 0x05FCF8351C163BE9}, {0x348603650E8C4B6F, 0xBCF1D7420E0AB935}},
         {{0xDB902305F0947136, 0x4D3DC05CA6B2BABF}, {0xDB902305F0947136, 0xD5B5A2EB526F364F}}},
        {9,
         {{0x390AD459FCC6385C, 0xF53E4DAF15DB6988}, {0x390AD459FCC6385C, 0x759D010C4D51046D}},
         {{0x6B27E837B6724560, 0x1DC7DBEC749A76DD}, {0x6B27E837B6724560, 0x9FC057CE4BDAC9B3}}},
        {10,
         {{0xBB794A2D4230826D, 0x6C7C8A2028EDAF1B}, {0xBB794A2D4230826D, 0x2AEF1BE78666D0B2}},
         {{0x48122C62824B471B, 0x7ED51F5E112B8D09}, {0x48122C62824B471B, 0x770F470EFA31DB80}}},
        {11,
         {{0x7C0F84A1158FD74E, 0x1FBFEB133A2AD634}, {0x7C0F84A1158FD74E, 0xE47FD224C0ACB8E8}},
         {{0x75266059255C7921, 0x15E1A75E17681ABF}, {0x75266059255C7921, 0x266485945AD2261F}}},
        {12,
         {{0x7714A829B55656C9, 0x7073BCF8202A1685}, {0x7714A829B55656C9, 0xF77D9D75F765DA82}},
         {{0xA1690E28A8D247A9, 0xB77957AC49E9AD4A}, {0xA1690E28A8D247A9, 0x0F0F796D02D75698}}},
        {13,
         {{0xCE4B8C12D86CDEC7, 0xEFEBBAAC435B5357}, {0xCE4B8C12D86CDEC7, 0x686813FE0CBE8695}},
         {{0x8BDEC7F5069CA954, 0xDDA3E91A85E7390B}, {0x8BDEC7F5069CA954, 0x8A62FF509EA359E3}}},
        {14,
         {{0x6DE1C32E0B467177, 0x1EF7EF6E8A3B4359}, {0x6DE1C32E0B467177, 0x10E882B1E538829D}},
         {{0xFC8EDC23642163DA, 0xCE33E139C1983E3E}, {0xFC8EDC23642163DA, 0xBE8D03DF233A66F3}}},
        {15,
         {{0xC892FFAAF4BB9982, 0x25F479262F3C5FF6}, {0xC892FFAAF4BB9982, 0xF149304D482B989C}},
         {{0xD8B2224B9ECFCDFA, 0xE5DC18B44333EBF3}, {0xD8B2224B9ECFCDFA, 0xB640E9FA4E917F58}}},
        {16,
         {{0x6F013F032F11A3A9, 0xA1CFBA3D911E02DB}, {0x6F013F032F11A3A9, 0x61DE887FA077ABE0}},
         {{0x9474234165767211, 0x01A5E89FB7878CA0}, {0x9474234165767211, 0xC30D1478974D05CC}}},
    };
    // 0x1F80 leaves the flush-to-zero and denormals-are-zero bits of MXCSR clear. The order of
    // both arrays must match the indices of the recorded table.
    const uint32_t controls[2] = {0x1F80u, Kiv::Ox7u::kEngineSseControl};
    // The smallest normal float is about 1.18e-38, so at a scale of 1e-36 samples below roughly
    // 0.012 before scaling are already denormal.
    const float scales[2] = {1.0f, 1e-36f};
    ASSERT_EQ(std::size(recorded), std::size(kOrders));
    for (uint8_t wide : AvailableFamilies()) {
        for (const auto& r : recorded) {
            const unsigned N = 1u << r.order;
            Plan plan(r.order);
            plan.get()->wide = wide;
            for (unsigned s = 0; s < 2; ++s) {
                // The input is generated before the control is switched, so both controls see the
                // same bits, denormals included. The seed is part of the record: order 6 uses 24
                // and 25, order 7 uses 28 and 29.
                const Buffer in = GeneratedInput(N, r.order * 4 + s, scales[s]);
                for (unsigned c = 0; c < 2; ++c) {
                    SCOPED_TRACE(testing::Message() << FamilyName(wide) << " order " << r.order << " control "
                                                    << std::hex << controls[c] << " scale " << scales[s]);
                    Kiv::Ox7u::ScopedSseControl mode(controls[c]);
                    EXPECT_EQ(DigestOf(Forward(plan.get(), in)), r.forward[c][s]) << "forward";
                    // The inverse takes the same generated values as an arbitrary packed spectrum,
                    // not the forward result, so the two digests can fail independently.
                    EXPECT_EQ(DigestOf(Inverse(plan.get(), in)), r.inverse[c][s]) << "inverse";
                }
            }
        }
    }
}

// Signals with known spectra, and spectra with known signals. `exact` cases
// must come out bit-exact, the others within rounding of values up to N.
struct KnownPair {
    const char* name;
    std::function<double(unsigned n, unsigned N)> signal;
    // pos is a position in the packed spectrum, not a bin: above N/2 it stands for the imaginary
    // part of bin pos - N/2.
    std::function<double(unsigned pos, unsigned N)> spectrum;
    bool exact;
};

std::vector<KnownPair> KnownPairs() {
    const double twoPi = 2.0 * std::numbers::pi;
    // Builds a spectrum that is zero except at one position. The lambdas capture by value because
    // the returned functions are called after this function's locals are gone.
    auto at = [](unsigned where, double value) {
        return [=](unsigned pos, unsigned) { return pos == where ? value : 0.0; };
    };
    return {
        {"impulse at 0", [](unsigned n, unsigned) { return n == 0 ? 1.0 : 0.0; },
         [](unsigned pos, unsigned N) { return pos <= N / 2 ? 1.0 : 0.0; }, true},
        {"all ones", [](unsigned, unsigned) { return 1.0; },
         [](unsigned pos, unsigned N) { return pos == 0 ? double(N) : 0.0; }, true},
        {"alternating", [](unsigned n, unsigned) { return n % 2 ? -1.0 : 1.0; },
         [](unsigned pos, unsigned N) { return pos == N / 2 ? double(N) : 0.0; }, true},
        {"impulse at 1", [](unsigned n, unsigned) { return n == 1 ? 1.0 : 0.0; },
         [=](unsigned pos, unsigned N) {
             // A delay of one sample turns bin k by e^(-2 pi i k / N). That is 1 at bin 0 and -1
             // at bin N/2, and in between the cosine goes to the real half and the negated sine to
             // the imaginary half.
             const unsigned M = N / 2;
             if (pos == 0) return 1.0;
             if (pos == M) return -1.0;
             return pos < M ? std::cos(twoPi * pos / N) : -std::sin(twoPi * (pos - M) / N);
         },
         false},
        {"cosine at bin 3", [=](unsigned n, unsigned N) { return std::cos(twoPi * 3 * n / N); },
         [=](unsigned pos, unsigned N) { return at(3, N / 2.0)(pos, N); }, false},
        {"sine at bin 3", [=](unsigned n, unsigned N) { return std::sin(twoPi * 3 * n / N); },
         [=](unsigned pos, unsigned N) { return at(N / 2 + 3, -(N / 2.0))(pos, N); }, false},
        {"cosine at bin M/2", [=](unsigned n, unsigned N) { return std::cos(twoPi * (N / 4) * n / N); },
         [=](unsigned pos, unsigned N) { return at(N / 4, N / 2.0)(pos, N); }, false},
        {"sine at bin M/2", [=](unsigned n, unsigned N) { return std::sin(twoPi * (N / 4) * n / N); },
         [=](unsigned pos, unsigned N) { return at(N / 2 + N / 4, -(N / 2.0))(pos, N); }, false},
    };
}

TEST(FftTransform, KnownSignalsGiveKnownSpectra) {
    for (uint8_t wide : AvailableFamilies()) {
        for (uint32_t order : kOrders) {
            const unsigned N = 1u << order;
            Plan plan(order);
            plan.get()->wide = wide;
            for (const KnownPair& pair : KnownPairs()) {
                SCOPED_TRACE(testing::Message() << FamilyName(wide) << " order " << order << ": " << pair.name);
                Buffer signal(N);
                for (unsigned n = 0; n < N; ++n) signal[n] = static_cast<float>(pair.signal(n, N));
                const Buffer spectrum = Forward(plan.get(), signal);
                // The forward transform is not scaled, so the allowed error grows with N: about
                // 2.6e-5 for N = 64 and 0.026 for N = 65536. A tolerance of zero still accepts
                // -0.0 where 0.0 is expected.
                const double tolerance = pair.exact ? 0.0 : 4e-7 * N;
                for (unsigned pos = 0; pos < N; ++pos)
                    ASSERT_NEAR(spectrum[pos], pair.spectrum(pos, N), tolerance) << "position " << pos;
            }
        }
    }
}

TEST(FftTransform, KnownSpectraGiveKnownSignals) {
    const double twoPi = 2.0 * std::numbers::pi;
    // These values fix the inverse's scale of 1/N: N at bin 0 gives ones. A value of N/2 in bin 3
    // counts twice, for the bin and its implied conjugate, so it gives a cosine of amplitude 1,
    // and in the imaginary half a negated sine.
    const struct {
        const char* name;
        std::function<double(unsigned pos, unsigned N)> spectrum;
        std::function<double(unsigned n, unsigned N)> signal;
        bool exact;
    } cases[] = {
        {"N at DC", [](unsigned pos, unsigned N) { return pos == 0 ? double(N) : 0.0; },
         [](unsigned, unsigned) { return 1.0; }, true},
        {"N at Nyquist", [](unsigned pos, unsigned N) { return pos == N / 2 ? double(N) : 0.0; },
         [](unsigned n, unsigned) { return n % 2 ? -1.0 : 1.0; }, true},
        {"M at real part of bin 3", [](unsigned pos, unsigned N) { return pos == 3 ? N / 2.0 : 0.0; },
         [=](unsigned n, unsigned N) { return std::cos(twoPi * 3 * n / N); }, false},
        {"M at imaginary part of bin 3", [](unsigned pos, unsigned N) { return pos == N / 2 + 3 ? N / 2.0 : 0.0; },
         [=](unsigned n, unsigned N) { return -std::sin(twoPi * 3 * n / N); }, false},
    };
    for (uint8_t wide : AvailableFamilies()) {
        for (uint32_t order : kOrders) {
            const unsigned N = 1u << order;
            Plan plan(order);
            plan.get()->wide = wide;
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << FamilyName(wide) << " order " << order << ": " << c.name);
                Buffer spectrum(N);
                for (unsigned pos = 0; pos < N; ++pos) spectrum[pos] = static_cast<float>(c.spectrum(pos, N));
                const Buffer signal = Inverse(plan.get(), spectrum);
                // The output is already divided by N, so unlike in the forward test the bound does
                // not grow with the order.
                const double tolerance = c.exact ? 0.0 : 1e-6;
                for (unsigned n = 0; n < N; ++n) ASSERT_NEAR(signal[n], c.signal(n, N), tolerance) << "sample " << n;
            }
        }
    }
}

// The inverse keeps its intermediate points in the caller's scratch, so it
// runs on a thread whose whole stack is smaller than the longest transform.
TEST(FftTransform, InverseRunsOnASmallStack) {
    // Carries the arguments and the result through the single void pointer a thread receives. It
    // lives on the test's stack, so the thread must be joined before the test returns.
    struct Job {
        KivOx7uFftPlan* plan;
        const float* in;
        float* out;
        float* scratch;
        KivOx7uResult result;
    };
    constexpr uint32_t order = 16;
    const unsigned N = 1u << order;
    Plan plan(order);
    const Buffer signal = RandomSignal(N, 7);
    // The forward transform runs on the test's own thread; only the inverse is put on the small
    // stack.
    const Buffer spectrum = Forward(plan.get(), signal);
    Buffer out(N), scratch(N);
    Job job{plan.get(), spectrum.data(), out.data(), scratch.data(), -1};

    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 64 KiB against 65536 floats of 4 bytes, or 256 KiB: a local array of N floats in the inverse
    // would overrun this stack.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);  // a quarter of N floats
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->result = KivOx7uFftInverseReal(j->plan, j->in, j->out, j->scratch);
                      return nullptr;
                  },
                  &job),
              0);
    // Joining makes the thread's writes to the result and the output visible here, so both may be
    // read only after it.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result, KivOx7uSuccess);
    float worst = 0.0f;
    for (unsigned i = 0; i < N; ++i) worst = std::max(worst, std::fabs(out[i] - signal[i]));
    EXPECT_LT(worst, RoundTripTolerance(order));
}

}  // namespace
