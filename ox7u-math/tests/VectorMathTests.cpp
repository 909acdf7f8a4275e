/*
 * Checks the global table of vector kernels that VectorMathSelect fills according to the
 * processor's feature words. A test selects a family, copies the function pointers into a Table
 * and can then call several families side by side. The broadest test runs each KernelCase on two
 * equal Workspaces, one with the scalar kernels and one with the family, and compares whole
 * buffers. Others use worked values, rounding modes, complex arithmetic in double precision, and
 * the set of entries that change between selections. Since selecting changes state shared by the
 * whole program, the fixture selects the processor's own kernels again after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kiv/ox7u/SseControl.h"
#include "kiv/ox7u/VectorMath.h"

namespace {

using namespace Kiv::Ox7u;

// The twenty exported entries as one value.
struct Table {
    // The members, the initialisers in Current and the strings in kEntryNames must keep one order.
    // Initialisation goes by position, and Differences names an entry by its index, so a swap of
    // two entries with the same signature would compile and report the wrong names.
    KivOx7uMathAdd32fFn add32f;
    KivOx7uMathAddInPlace32fFn addInPlace32f;
    KivOx7uMathSub32fFn sub32f;
    KivOx7uMathSubInPlace32fFn subInPlace32f;
    KivOx7uMathMulScalar32fFn mulScalar32f;
    KivOx7uMathMulScalarInPlace32fFn mulScalarInPlace32f;
    KivOx7uMathMulAddInPlace32fFn mulAddInPlace32f;
    KivOx7uMathMulAddScalarInPlace32fFn mulAddScalarInPlace32f;
    KivOx7uMathCopy32fFn copy32f;
    KivOx7uMathCopy32fcFn copy32fc;
    KivOx7uMathZero32fFn zero32f;
    KivOx7uMathZero8uFn zero8u;
    KivOx7uMathInterleave32fFn interleave32f;
    KivOx7uMathDeInterleave32fFn deInterleave32f;
    KivOx7uMathMul32fcFn mul32fc;
    KivOx7uMathConvert16sqTo32fFn convert16sqTo32f;
    KivOx7uMathConvert32fTo16sqFn convert32fTo16sq;
    KivOx7uMathMulAccumFdCoeffsFn mulAccumFdCoeffs;
    KivOx7uMathMulAccumFdCoeffsModifiedFn modified;
    KivOx7uMathMulAccumFdCoeffsModified_BitReverseFn bitReverse;

    // Copies the pointers as they are now; a later selection does not change a Table taken
    // earlier.
    static Table Current() {
        return {KivOx7uMathAdd32f,
                KivOx7uMathAddInPlace32f,
                KivOx7uMathSub32f,
                KivOx7uMathSubInPlace32f,
                KivOx7uMathMulScalar32f,
                KivOx7uMathMulScalarInPlace32f,
                KivOx7uMathMulAddInPlace32f,
                KivOx7uMathMulAddScalarInPlace32f,
                KivOx7uMathCopy32f,
                KivOx7uMathCopy32fc,
                KivOx7uMathZero32f,
                KivOx7uMathZero8u,
                KivOx7uMathInterleave32f,
                KivOx7uMathDeInterleave32f,
                KivOx7uMathMul32fc,
                KivOx7uMathConvert16sqTo32f,
                KivOx7uMathConvert32fTo16sq,
                KivOx7uMathMulAccumFdCoeffs,
                KivOx7uMathMulAccumFdCoeffsModified,
                KivOx7uMathMulAccumFdCoeffsModified_BitReverse};
    }
};

constexpr const char* kEntryNames[20] = {
    "Add32f",          "AddInPlace32f",    "Sub32f",           "SubInPlace32f",       "MulScalar32f",
    "MulScalarInPlace32f", "MulAddInPlace32f", "MulAddScalarInPlace32f", "Copy32f", "Copy32fc",
    "Zero32f",         "Zero8u",           "Interleave32f",    "DeInterleave32f",     "Mul32fc",
    "Convert16sqTo32f", "Convert32fTo16sq", "MulAccumFdCoeffs", "MulAccumFdCoeffsModified",
    "MulAccumFdCoeffsModified_BitReverse"};

// Names of the entries in which two tables differ.
std::set<std::string> Differences(const Table& a, const Table& b) {
    // Viewing the struct as an array of pointers works only if it holds exactly twenty of them
    // without padding. A new entry stops the build here until the counts and names follow.
    static_assert(sizeof(Table) == 20 * sizeof(void*));
    void* pa[20];
    void* pb[20];
    // The entries have different function types and cannot share an array, so their bytes are
    // compared as plain pointers.
    std::memcpy(pa, &a, sizeof pa);
    std::memcpy(pb, &b, sizeof pb);
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i)
        if (pa[i] != pb[i]) names.insert(kEntryNames[i]);
    return names;
}

// The complement within the twenty names; an empty set of exclusions gives them all.
std::set<std::string> AllEntriesBut(std::set<std::string> excluded) {
    std::set<std::string> names;
    for (const char* n : kEntryNames)
        if (!excluded.count(n)) names.insert(n);
    return names;
}

// Leaves the global table on this selection. Callers work through the returned copy, and the
// fixture restores the table at the end.
Table TableFor(uint32_t features, uint32_t fma) {
    VectorMathSelect(features, fma);
    return Table::Current();
}

struct Family {
    std::string name;
    uint32_t features;
    uint32_t fma;
    bool fused;  // MulAddScalarInPlace32f and MulAccumFdCoeffs fuse their multiply-adds
};

// Every family this processor can run.
std::vector<Family> FamiliesOfThisProcessor() {
    const uint32_t cpu = DetectCpuFeatures();
    const uint32_t fma = DetectFmaFeatures();
    // Each family is asked for by its own feature bits rather than by the full word of the
    // processor, so a recent processor still runs the older kernels. The scalar family needs no
    // feature and is present everywhere.
    std::vector<Family> families{{"scalar", 0, 0, false}};
    if (cpu & kCpuSse2) families.push_back({"sse2", kCpuSse2, 0, false});
    if (cpu & kCpuAvx) {
        families.push_back({"avx", kCpuSse2 | kCpuAvx, 0, false});
        // The two FMA kinds are tried separately and only together with AVX, because the selection
        // ignores them without it.
        if (fma & kFma3) families.push_back({"avx+fma3", kCpuSse2 | kCpuAvx, kFma3, true});
        if (fma & kFma4) families.push_back({"avx+fma4", kCpuSse2 | kCpuAvx, kFma4, true});
        if (cpu & kCpuAvx2) families.push_back({"avx2", kCpuSse2 | kCpuAvx | kCpuAvx2, 0, false});
    }
    return families;
}

class VectorMath : public testing::Test {
protected:
    // Runs after a failed assertion too, so a test that stops early does not leave its selection
    // to the next one.
    void TearDown() override { VectorMathSelect(CpuFeatureWord(), FmaFeatureWord()); }
};

// Inputs and outputs of every kernel for one length n, with room past the
// longest operand so that a kernel writing beyond its n shows up as a difference.
constexpr size_t kMaxN = 67;
// This makes 2 * 68 + 16 = 152 elements, so even the longest run of 67 leaves 85 behind it. The
// spectra in h get twice that, since the modified products read 2 * n floats from it.
constexpr size_t kFloats = 2 * (kMaxN + 1) + 16;

struct Workspace {
    std::vector<float> x, y, io, out, conv;
    std::vector<float> h;  // two spectra for the modified products
    std::vector<KivOx7uComplex> ca, cb, cout;
    std::vector<int16_t> s16, s16out;
    std::vector<uint8_t> bytes;
    std::vector<uint16_t> order;

    // Equal arguments give equal contents, which is what lets two workspaces be compared after
    // different kernels have run. Output buffers are filled with noise as well, so an element that
    // only one kernel writes, or fails to write, stands out.
    Workspace(uint64_t n, unsigned seed)
        : x(kFloats), y(kFloats), io(kFloats), out(kFloats), conv(kFloats), h(2 * kFloats), ca(kFloats),
          cb(kFloats), cout(kFloats), s16(kFloats), s16out(kFloats), bytes(kFloats), order(kFloats) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (auto* v : {&x, &y, &io, &out, &h})
            for (float& f : *v) f = unit(rng);
        for (auto* v : {&ca, &cb, &cout})
            for (auto& c : *v) c = {unit(rng), unit(rng)};
        std::uniform_int_distribution<int> any16(-32768, 32767);
        for (auto& s : s16) s = static_cast<int16_t>(any16(rng));
        for (auto& s : s16out) s = static_cast<int16_t>(any16(rng));
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        // Conversion input: ordinary values, exact halves after scaling,
        // values beyond the 16- and 32-bit ranges, infinities and a NaN.
        const float specials[] = {2.5f / 32768,  -2.5f / 32768, 3.5f / 32768,    -0.5f / 32768,
                                  32767.5f / 32768, -32768.5f / 32768, 1.0f, -1.0f,
                                  1e10f,          -1e10f,        std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
        std::uniform_real_distribution<float> wide(-1.5f, 1.5f);
        // Every third element is a special value: index 0 takes the first, index 3 the second and
        // index 36 the NaN, and the cycle of 13 restarts at 39. As 3 shares no factor with the
        // vector widths, the special values fall into changing lanes.
        for (size_t i = 0; i < conv.size(); ++i) conv[i] = (i % 3 == 0) ? specials[(i / 3) % 13] : wide(rng);
        // A permutation of the bins 1 .. h-1 for the bit-reversed product.
        const uint64_t half = n / 2;
        // Bin 0 stays in place because its two slots hold DC and Nyquist, which the product treats
        // apart.
        std::iota(order.begin(), order.end(), uint16_t{0});
        // There is nothing to shuffle with fewer than two bins, and for n below 2 the end of the
        // range would lie before its start.
        if (half > 2) std::shuffle(order.begin() + 1, order.begin() + half, rng);
    }
};

struct KernelCase {
    const char* name;
    std::function<void(const Table&, Workspace&, uint64_t n)> run;
    bool fusable;  // has a fused form in the FMA families
};

// Each case passes only the buffers it needs; the others must come out unchanged. The cases that
// write into an input pass one pointer twice, so a kernel that stores a result before it has read
// the operands it still needs gives different values.
std::vector<KernelCase> KernelCases() {
    return {
        {"Add32f", [](const Table& t, Workspace& w, uint64_t n) { t.add32f(w.x.data(), w.y.data(), w.out.data(), n); }, false},
        {"Add32f into its input", [](const Table& t, Workspace& w, uint64_t n) { t.add32f(w.io.data(), w.y.data(), w.io.data(), n); }, false},
        {"AddInPlace32f", [](const Table& t, Workspace& w, uint64_t n) { t.addInPlace32f(w.x.data(), w.io.data(), n); }, false},
        {"Sub32f", [](const Table& t, Workspace& w, uint64_t n) { t.sub32f(w.x.data(), w.y.data(), w.out.data(), n); }, false},
        {"Sub32f into its second input", [](const Table& t, Workspace& w, uint64_t n) { t.sub32f(w.x.data(), w.io.data(), w.io.data(), n); }, false},
        {"SubInPlace32f", [](const Table& t, Workspace& w, uint64_t n) { t.subInPlace32f(w.x.data(), w.io.data(), n); }, false},
        {"MulScalar32f", [](const Table& t, Workspace& w, uint64_t n) { t.mulScalar32f(w.x.data(), 0.37f, w.out.data(), n); }, false},
        {"MulScalar32f into its input", [](const Table& t, Workspace& w, uint64_t n) { t.mulScalar32f(w.io.data(), -3.1f, w.io.data(), n); }, false},
        {"MulScalarInPlace32f", [](const Table& t, Workspace& w, uint64_t n) { t.mulScalarInPlace32f(0.37f, w.io.data(), n); }, false},
        {"MulAddInPlace32f", [](const Table& t, Workspace& w, uint64_t n) { t.mulAddInPlace32f(w.x.data(), w.y.data(), w.io.data(), n); }, false},
        {"MulAddScalarInPlace32f", [](const Table& t, Workspace& w, uint64_t n) { t.mulAddScalarInPlace32f(w.x.data(), 0.37f, w.io.data(), n); }, true},
        {"Copy32f", [](const Table& t, Workspace& w, uint64_t n) { t.copy32f(w.x.data(), w.out.data(), n); }, false},
        {"Copy32fc", [](const Table& t, Workspace& w, uint64_t n) { t.copy32fc(w.ca.data(), w.cout.data(), n); }, false},
        {"Zero32f", [](const Table& t, Workspace& w, uint64_t n) { t.zero32f(w.out.data(), n); }, false},
        {"Zero8u", [](const Table& t, Workspace& w, uint64_t n) { t.zero8u(w.bytes.data(), n); }, false},
        {"Interleave32f", [](const Table& t, Workspace& w, uint64_t n) { t.interleave32f(w.x.data(), w.y.data(), w.cout.data(), n); }, false},
        {"DeInterleave32f", [](const Table& t, Workspace& w, uint64_t n) { t.deInterleave32f(w.ca.data(), w.out.data(), w.io.data(), n); }, false},
        {"Mul32fc", [](const Table& t, Workspace& w, uint64_t n) { t.mul32fc(w.ca.data(), w.cb.data(), w.cout.data(), n); }, false},
        {"Mul32fc into its input", [](const Table& t, Workspace& w, uint64_t n) { t.mul32fc(w.cout.data(), w.cb.data(), w.cout.data(), n); }, false},
        {"Convert16sqTo32f, 15 fraction bits", [](const Table& t, Workspace& w, uint64_t n) { t.convert16sqTo32f(w.s16.data(), w.out.data(), n, 15); }, false},
        {"Convert16sqTo32f, 31 fraction bits", [](const Table& t, Workspace& w, uint64_t n) { t.convert16sqTo32f(w.s16.data(), w.out.data(), n, 31); }, false},
        {"Convert32fTo16sq, full scale 1", [](const Table& t, Workspace& w, uint64_t n) { t.convert32fTo16sq(w.conv.data(), w.s16out.data(), n, 1.0f); }, false},
        {"Convert32fTo16sq, full scale 0.3", [](const Table& t, Workspace& w, uint64_t n) { t.convert32fTo16sq(w.conv.data(), w.s16out.data(), n, 0.3f); }, false},
        {"MulAccumFdCoeffs", [](const Table& t, Workspace& w, uint64_t n) { t.mulAccumFdCoeffs(w.x.data(), w.h.data(), w.io.data(), n); }, true},
        {"MulAccumFdCoeffsModified", [](const Table& t, Workspace& w, uint64_t n) { t.modified(w.x.data(), w.h.data(), w.io.data(), n); }, false},
        {"MulAccumFdCoeffsModified_BitReverse", [](const Table& t, Workspace& w, uint64_t n) { t.bitReverse(w.x.data(), w.h.data(), w.io.data(), w.order.data(), n); }, false},
    };
}

// Distance in units in the last place between two floats of the same sign.
int64_t UlpDistance(float a, float b) {
    // Float bits are a sign and a magnitude. Positive values keep their bits as the key and
    // negative ones become minus their magnitude, so neighbouring floats have neighbouring keys
    // and both zeros get 0. The smallest denormals of either sign are thus 2 apart. The 64-bit
    // type keeps the subtractions from overflowing.
    auto key = [](float f) {
        int32_t i;
        std::memcpy(&i, &f, 4);
        return i < 0 ? int64_t{INT32_MIN} - i : int64_t{i};
    };
    return std::llabs(key(a) - key(b));
}

// A fused kernel on operands below 1 in magnitude rounds twice where the
// scalar form rounds up to four times; their results can differ by a few
// units of the largest term's last place, never more than 2^-21.
constexpr float kFusedTolerance = 1.0f / (1 << 21);

// Fused results get an absolute tolerance, as terms that nearly cancel leave a small sum in which
// a tiny error spans many units in the last place. Other results may differ by one such unit.
void ExpectFloatsMatch(const std::vector<float>& got, const std::vector<float>& want, bool fused,
                       const char* what) {
    for (size_t i = 0; i < got.size(); ++i) {
        // Equal bits are accepted first, which also covers equal NaNs; a numeric comparison would
        // reject those.
        if (std::memcmp(&got[i], &want[i], 4) == 0) continue;
        if (fused)
            ASSERT_NEAR(got[i], want[i], kFusedTolerance) << what << "[" << i << "]";
        else
            ASSERT_LE(UlpDistance(got[i], want[i]), 1) << what << "[" << i << "]: " << got[i] << " vs " << want[i];
    }
}

// Allows no rounding difference at all and also covers the elements past n, since whole vectors
// are compared.
template <class T>
void ExpectSameBytes(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
    ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(T)), 0) << what << " differs";
}

TEST_F(VectorMath, EveryFamilyMatchesTheScalarKernels) {
    // The pointers are held by value, so this table stays scalar while the loop below selects
    // other families.
    const Table scalar = TableFor(0, 0);
    for (const Family& family : FamiliesOfThisProcessor()) {
        const Table table = TableFor(family.features, family.fma);
        for (const KernelCase& kernel : KernelCases()) {
            // The lengths from 0 to 67 cover the empty input and every remainder for vectors of 4,
            // 8, 16 or 32 elements, so the main loops and the tails both run.
            for (uint64_t n = 0; n <= kMaxN; ++n) {
                SCOPED_TRACE(testing::Message() << family.name << " " << kernel.name << " n=" << n);
                Workspace want(n, static_cast<unsigned>(n));
                Workspace got(n, static_cast<unsigned>(n));
                kernel.run(scalar, want, n);
                kernel.run(table, got, n);
                // Looser limits apply only if the family has FMA and the kernel makes use of it;
                // an AVX family with FMA must still match closely in its other kernels.
                const bool fused = family.fused && kernel.fusable;
                // No kernel with a fused form writes to out, so it is held to the strict limit in
                // each family.
                ExpectFloatsMatch(got.out, want.out, false, "out");
                ExpectFloatsMatch(got.io, want.io, fused, "io");
                ExpectSameBytes(got.cout, want.cout, "complex out");
                ExpectSameBytes(got.s16out, want.s16out, "16-bit out");
                ExpectSameBytes(got.bytes, want.bytes, "bytes");
                // Inputs stay as they were.
                ExpectSameBytes(got.x, want.x, "x");
                ExpectSameBytes(got.y, want.y, "y");
                ExpectSameBytes(got.h, want.h, "H");
                ExpectSameBytes(got.ca, want.ca, "complex a");
                // A failed assertion in the helpers returns only from the helper. Without this
                // line the loops would go on and repeat the same fault for each remaining length
                // and kernel.
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Every family rounds like the others in each rounding mode: to nearest even
// by default, and in the mode the caller set otherwise. Values beyond the
// 16-bit range saturate at the end of their sign, however far out they lie.
TEST_F(VectorMath, Convert32fTo16sqRoundsAndSaturatesAlikeInEveryFamily) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        // The columns after it give the result for each rounding mode. At 2.5, nearest goes to the
        // even 2, down to 2, up to 3 and toward zero to 2; 32767.5 would round up to 32768 and
        // stays at 32767.
        float scaled;  // the value times 32768 / full scale
        int16_t nearest, down, up, towardZero;
    } cases[] = {
        {0.5f, 0, 0, 1, 0},          {1.5f, 2, 1, 2, 1},          {2.5f, 2, 2, 3, 2},
        {-0.5f, 0, -1, 0, 0},        {-1.5f, -2, -2, -1, -1},     {-2.5f, -2, -3, -2, -2},
        {2.25f, 2, 2, 3, 2},         {16384.0f, 16384, 16384, 16384, 16384},
        {32767.5f, 32767, 32767, 32767, 32767},
        {32768.0f, 32767, 32767, 32767, 32767},     // full scale saturates
        {-32768.0f, -32768, -32768, -32768, -32768},
        {-32768.5f, -32768, -32768, -32768, -32768},
        {1e10f, 32767, 32767, 32767, 32767},        // beyond the 32-bit range too
        {-1e10f, -32768, -32768, -32768, -32768},
        {inf, 32767, 32767, 32767, 32767},          {-inf, -32768, -32768, -32768, -32768},
    };
    const struct {
        const char* name;
        uint32_t bits;  // rounding control, MXCSR bits 13 and 14
    } modes[] = {{"nearest", 0}, {"down", 1}, {"up", 2}, {"toward zero", 3}};
    for (const Family& family : FamiliesOfThisProcessor()) {
        const Table table = TableFor(family.features, family.fma);
        for (size_t m = 0; m < std::size(modes); ++m) {
            // 0x1F80 is the default word with the exceptions masked and no flushing; toward zero
            // adds 0x6000 and gives 0x7F80. The scope ends with each mode, so the next one starts
            // from the caller's word.
            ScopedSseControl mode(0x1F80u | (modes[m].bits << 13));
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << family.name << ", " << modes[m].name << ", " << c.scaled);
                // The order must follow the modes array, because m indexes both.
                const int16_t expected[] = {c.nearest, c.down, c.up, c.towardZero};
                // One value alone (the tail) and 19 copies (vector body and tail).
                for (uint64_t n : {uint64_t{1}, uint64_t{19}}) {
                    // Dividing by a power of two is exact for these values, so the changed
                    // rounding mode does not disturb the input, and scaling by 32768 brings back
                    // the exact half.
                    std::vector<float> in(n, c.scaled / 32768.0f);
                    // No case expects 99, so an element the kernel leaves out is noticed.
                    std::vector<int16_t> out(n, 99);
                    table.convert32fTo16sq(in.data(), out.data(), n, 1.0f);
                    for (int16_t v : out) ASSERT_EQ(v, expected[m]) << "n=" << n;
                }
            }
        }
    }
}

TEST_F(VectorMath, Convert16sqTo32fScalesByTheFractionBits) {
    // The result is the integer divided by 2 to the number of fraction bits, so -7 with 3 bits is
    // -7 / 8 = -0.875. A 16-bit integer fits a float exactly and a power of two only moves its
    // exponent, so the results can be compared for equality.
    const struct {
        int16_t in;
        int32_t fractionBits;
        float out;
    } cases[] = {
        {16384, 15, 0.5f},  {-32768, 15, -1.0f},         {3, 0, 3.0f},
        {16384, 31, 0x1p-17f},  // 2^14 / 2^31, positive
        {16384, 32, 16384.0f},  // bits count modulo 32
        {1, -1, 0x1p-31f},      // -1 mod 32 = 31
        {-7, 3, -0.875f},
    };
    for (const Family& family : FamiliesOfThisProcessor()) {
        const Table table = TableFor(family.features, family.fma);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << family.name << ": " << c.in << " with " << c.fractionBits << " bits");
            for (uint64_t n : {uint64_t{1}, uint64_t{19}}) {
                std::vector<int16_t> in(n, c.in);
                std::vector<float> out(n, 99.0f);
                table.convert16sqTo32f(in.data(), out.data(), n, c.fractionBits);
                for (float v : out) ASSERT_EQ(v, c.out) << "n=" << n;
            }
        }
    }
}

// N = 4: DC and Nyquist multiply as real numbers, bin 1 as a complex pair.
TEST_F(VectorMath, MulAccumFdCoeffsOfFourFloats) {
    for (const Family& family : FamiliesOfThisProcessor()) {
        SCOPED_TRACE(family.name);
        const Table table = TableFor(family.features, family.fma);
        // The first half holds DC and the real parts, the second half Nyquist and the imaginary
        // parts, so bin k lies at k and n / 2 + k.
        const float X[4] = {2, 3, 5, 7};    // DC 2, bin 1 = 3 + 7i, Nyquist 5
        const float H[4] = {11, 13, 17, 19};  // DC 11, bin 1 = 13 + 19i, Nyquist 17
        float acc[4] = {1, 1, 1, 1};
        table.mulAccumFdCoeffs(X, H, acc, 4);
        // Bin 1 is (3 + 7i) * (13 + 19i) = -94 + 148i, and on top of the initial ones the
        // accumulator becomes 23, -93, 86, 149. These small integers are exact in float, so fused
        // kernels must hit them too.
        const float expected[4] = {1 + 22, 1 + (39 - 133), 1 + 85, 1 + (91 + 57)};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(acc[i], expected[i]) << i;
    }
}

// The scalar spectrum kernels against complex arithmetic in double precision.
TEST_F(VectorMath, SpectrumProductsFollowComplexArithmetic) {
    const Table scalar = TableFor(0, 0);
    constexpr uint64_t n = 64, h = n / 2;
    Workspace w(n, 5);
    using C = std::complex<double>;
    // Valid for bins 1 to h - 1 only; bin 0 would join DC and Nyquist into one complex number.
    auto bin = [&](const float* s, uint64_t k) { return C(s[k], s[h + k]); };
    const float* X = w.x.data();
    const float* H1 = w.h.data();
    // The second spectrum follows the first after n floats, in the same layout.
    const float* H2 = w.h.data() + n;

    std::vector<float> acc(w.io.begin(), w.io.begin() + n);
    scalar.mulAccumFdCoeffs(X, H1, acc.data(), n);
    // DC and Nyquist are real, so each slot is multiplied by itself without any cross terms.
    EXPECT_NEAR(acc[0], w.io[0] + double(X[0]) * H1[0], 1e-6);
    EXPECT_NEAR(acc[h], w.io[h] + double(X[h]) * H1[h], 1e-6);
    for (uint64_t k = 1; k < h; ++k) {
        const C want = C(w.io[k], w.io[h + k]) + bin(X, k) * bin(H1, k);
        EXPECT_NEAR(acc[k], want.real(), 1e-6) << k;
        EXPECT_NEAR(acc[h + k], want.imag(), 1e-6) << k;
    }

    acc.assign(w.io.begin(), w.io.begin() + n);
    scalar.modified(X, w.h.data(), acc.data(), n);
    const double x0 = X[0], xh = X[h];
    // These two lines follow the bin formula below if the slots 0 and h are read as one complex
    // number and bin 0 as its own mirror image: the real part lands in slot 0, the imaginary part
    // in slot h.
    EXPECT_NEAR(acc[0], w.io[0] + (H1[0] * xh - x0 * H1[h] + x0 * H2[0] - H2[h] * xh), 1e-6);
    EXPECT_NEAR(acc[h], w.io[h] + ((H1[0] + double(H2[h])) * x0 + H2[0] * xh + H1[h] * xh), 1e-6);
    for (uint64_t k = 1; k < h; ++k) {
        // Each bin takes the second spectrum times the mirrored input bin, plus i times the first
        // spectrum times the conjugate of its own input bin. With h = 32, bin 1 reads the input
        // bins 31 and 1, and bin 16 is its own mirror.
        const C want = C(w.io[k], w.io[h + k]) + bin(H2, k) * bin(X, h - k) + C(0, 1) * bin(H1, k) * std::conj(bin(X, k));
        EXPECT_NEAR(acc[k], want.real(), 1e-6) << k;
        EXPECT_NEAR(acc[h + k], want.imag(), 1e-6) << k;
    }
}

// Storing every bin k at position order[k] (X, both coefficient spectra and
// the accumulator alike) gives the natural-order product, moved the same way.
TEST_F(VectorMath, BitReversedProductIsTheModifiedProductInTableOrder) {
    const Table scalar = TableFor(0, 0);
    // Length 66 has 33 bins, so a kernel working on several bins at a time has some left over; 512
    // gives long runs of the main loop.
    for (uint64_t n : {uint64_t{16}, uint64_t{64}, uint64_t{66}, uint64_t{512}}) {
        const uint64_t h = n / 2;
        std::mt19937 rng(static_cast<unsigned>(n));
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<float> X(n), H(2 * n), acc(n);
        for (auto* v : {&X, &H, &acc})
            for (float& f : *v) f = unit(rng);
        std::vector<uint16_t> order(h);
        std::iota(order.begin(), order.end(), uint16_t{0});
        // The shuffle starts at 1, as the real DC and Nyquist slots must not move.
        std::shuffle(order.begin() + 1, order.end(), rng);
        // Natural-order reference.
        std::vector<float> want = acc;
        scalar.modified(X.data(), H.data(), want.data(), n);
        // The same data in table order.
        auto permute = [&](const float* s, float* d) {
            // Both parts of a bin move by the same table entry: with h = 8 and order[1] = 5, slot
            // 1 goes to 5 and slot 9 to 13.
            d[0] = s[0];
            d[h] = s[h];
            for (uint64_t k = 1; k < h; ++k) {
                d[order[k]] = s[k];
                d[h + order[k]] = s[h + k];
            }
        };
        std::vector<float> Xp(n), Hp(2 * n), accp(n), wantp(n);
        permute(X.data(), Xp.data());
        permute(H.data(), Hp.data());
        // Each spectrum is moved within its own n floats; one pass over all 2 * n would mix up
        // their halves.
        permute(H.data() + n, Hp.data() + n);
        permute(acc.data(), accp.data());
        // The reference is computed in natural order and only then moved, so it does not depend on
        // the code under test reading the table correctly.
        permute(want.data(), wantp.data());
        for (const Family& family : FamiliesOfThisProcessor()) {
            SCOPED_TRACE(testing::Message() << family.name << " n=" << n);
            const Table table = TableFor(family.features, family.fma);
            std::vector<float> got = accp;
            table.bitReverse(Xp.data(), Hp.data(), got.data(), order.data(), n);
            // One unit in the last place is allowed, the same limit as for the kernels without a
            // fused form.
            for (uint64_t i = 0; i < n; ++i) ASSERT_LE(UlpDistance(got[i], wantp[i]), 1) << i;
        }
    }
}

TEST_F(VectorMath, SelectionFollowsTheFeatureWords) {
    const std::set<std::string> fused = {"MulAddScalarInPlace32f", "MulAccumFdCoeffs"};
    const std::set<std::string> conversions = {"Convert16sqTo32f", "Convert32fTo16sq"};
    // These tables are compared as pointers and never called, so they may belong to instruction
    // sets that this processor lacks.
    const Table scalar = TableFor(0, 0);
    const Table sse2 = TableFor(kCpuSse2, kFma3 | kFma4);  // FMA only counts with AVX
    const Table avx = TableFor(kCpuSse2 | kCpuAvx, 0);
    const Table fma3 = TableFor(kCpuSse2 | kCpuAvx, kFma3);
    const Table fma4 = TableFor(kCpuSse2 | kCpuAvx, kFma4);
    const Table both = TableFor(kCpuSse2 | kCpuAvx, kFma3 | kFma4);
    const Table avx2 = TableFor(kCpuSse2 | kCpuAvx | kCpuAvx2, 0);
    const Table avx2Fma3 = TableFor(kCpuSse2 | kCpuAvx | kCpuAvx2, kFma3);

    // A default Table holds null pointers, so differing from it in all twenty entries means that
    // none is null.
    for (const Table* t : {&scalar, &sse2, &avx, &fma3, &fma4, &avx2})
        EXPECT_TRUE(Differences(*t, Table{}) == AllEntriesBut({})) << "a table entry is null";
    // The SSE2 set keeps the portable bit-reversed product.
    EXPECT_EQ(Differences(scalar, sse2), AllEntriesBut({"MulAccumFdCoeffsModified_BitReverse"}));
    // Without AVX2 the AVX set converts with the SSE2 kernels.
    EXPECT_EQ(Differences(sse2, avx), AllEntriesBut(conversions));
    // FMA replaces just the two fusing kernels, and FMA3 and FMA4 have separate versions of them,
    // as the comparison between the two shows.
    EXPECT_EQ(Differences(avx, fma3), fused);
    EXPECT_EQ(Differences(avx, fma4), fused);
    EXPECT_EQ(Differences(fma3, fma4), fused);
    EXPECT_TRUE(Differences(both, fma3).empty()) << "FMA3 wins when both are present";
    // AVX2 brings new versions of the two conversions alone; the following two checks show that
    // this holds independently of FMA3.
    EXPECT_EQ(Differences(avx, avx2), conversions);
    EXPECT_EQ(Differences(avx2Fma3, avx2), fused);
    EXPECT_EQ(Differences(avx2Fma3, fma3), conversions);
}

TEST_F(VectorMath, TableIsFilledOnceAtLoad) {
    // Nothing in this test starts the detection, so it must already have happened before the test
    // runs.
    ASSERT_TRUE(CpuFeaturesDetected());
    EXPECT_EQ(CpuFeatureWord(), DetectCpuFeatures());
    EXPECT_EQ(FmaFeatureWord(), DetectFmaFeatures());
    // Selecting by the stored feature words rebuilds the table that the processor is entitled to,
    // for the last check to compare with.
    const Table loaded = TableFor(CpuFeatureWord(), FmaFeatureWord());
    // Once detected, a second initialisation (as the renderer's Init may
    // run) leaves the table alone.
    const Table scalar = TableFor(0, 0);
    InitVectorMathTable();
    EXPECT_TRUE(Differences(Table::Current(), scalar).empty());
    // Without this difference the check before it would prove nothing, since refilling the table
    // would give the same pointers.
    EXPECT_FALSE(Differences(loaded, scalar).empty());
}

}  // namespace
