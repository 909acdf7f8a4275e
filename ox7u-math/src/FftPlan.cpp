// Plan building and the choice of kernel family for the real FFT.
#include <cmath>
#include <cstring>
#include <numbers>

#include "FftFamilies.h"
#include "kiv/ox7u/VectorMath.h"

namespace Kiv::Ox7u {
namespace {

unsigned char* TablesOf(KivOx7uFftPlan* plan) { return reinterpret_cast<unsigned char*>(plan) + kFftTablesOffset; }
const unsigned char* TablesOf(const KivOx7uFftPlan* plan) {
    return reinterpret_cast<const unsigned char*>(plan) + kFftTablesOffset;
}

// Stage-packed twiddles: entries h..2h-1 serve the stage of span h. The last
// stage's M/2 twiddles are computed; every earlier stage copies them at a
// stride, so all stages share the very same float values.
void BuildTwiddleTable(float* re, float* im, unsigned M) {
    // Angles are negative and kept in double, so each twiddle is rounded to float only once, when
    // it is stored.
    const double step = -2.0 * std::numbers::pi / M;
    const unsigned half = M / 2;
    re[half] = 1.0f;
    im[half] = 0.0f;
    for (unsigned j = 1; j < half; ++j) {
        // The quarter turn is written exactly, since cos of a rounded pi/2 gives a tiny nonzero
        // value. For M = 32 this is j = 8, entry 24.
        if (j == M / 4) {
            re[half + j] = 0.0f;
            im[half + j] = -1.0f;
            continue;
        }
        const double angle = j * step;
        re[half + j] = static_cast<float>(std::cos(angle));
        im[half + j] = static_cast<float>(std::sin(angle));
    }
    // No stage reads its twiddles from entry 0, as spans start at 1; it is filled so that the
    // table has no undefined slot.
    re[0] = 1.0f;
    im[0] = 0.0f;
    // Stops at M/4 because the span M/2 is the source itself. For M = 32 and h = 4 the stride is
    // 4, so entries 4 to 7 copy entries 16, 20, 24 and 28.
    for (unsigned h = 1; h <= M / 4; h *= 2) {
        const unsigned stride = M / (2 * h);
        for (unsigned j = 0; j < h; ++j) {
            re[h + j] = re[half + j * stride];
            im[h + j] = im[half + j * stride];
        }
    }
}

// Reverses the low `bits` bits of each index, where M must be 1 << bits: with M = 32, index 1 maps
// to 16. Even at N = 65536 the largest entry is 32767, which fits uint16_t.
void BuildBitReversal(uint16_t* table, unsigned M, unsigned bits) {
    for (unsigned i = 0; i < M; ++i) {
        unsigned r = 0;
        for (unsigned b = 0; b < bits; ++b) r |= ((i >> b) & 1u) << (bits - 1 - b);
        table[i] = static_cast<uint16_t>(r);
    }
}

// Both tables hold negated values over the first quarter turn, N/4 entries each. For N = 64, k = 8
// gives an angle of pi/4 and about -0.7071 in both.
void BuildSplitTables(float* sine, float* cosine, unsigned N) {
    const double step = 2.0 * std::numbers::pi / N;
    for (unsigned k = 0; k < N / 4; ++k) {
        const double theta = k * step;
        sine[k] = static_cast<float>(-std::sin(theta));
        cosine[k] = static_cast<float>(-std::cos(theta));
    }
}

}  // namespace
}  // namespace Kiv::Ox7u

using namespace Kiv::Ox7u;

// With N = 1 << order the tables take 7N bytes after the header offset: 4N of twiddles, N of bit
// reversal and 2N of split tables. Order 6 gives 32 + 448 = 480. On a bad order *bytes is left
// untouched.
extern "C" KivOx7uResult KivOx7uFftGetPlanSize(uint32_t order, uint64_t* bytes) {
    if (!FftOrderSupported(order)) return KivOx7uErrorBadOrder;
    *bytes = kFftTablesOffset + 7 * (uint64_t{1} << order);
    return KivOx7uSuccess;
}

// The caller provides at least the bytes KivOx7uFftGetPlanSize reports for this order. A bad order
// is still stored before the error returns, so the transforms reject that plan through their own
// check.
extern "C" KivOx7uResult KivOx7uFftInitPlan(uint32_t order, KivOx7uFftPlan* plan) {
    plan->order = order;
    // The kernel family is fixed here, from bit 1 of the feature word, and later calls only read
    // the flag.
    plan->wide = static_cast<uint8_t>((CpuFeatureWord() >> 1) & 1u);
    if (!FftOrderSupported(order)) return KivOx7uErrorBadOrder;
    const unsigned N = 1u << order;
    const unsigned M = N / 2;
    unsigned char* tables = TablesOf(plan);
    std::memset(tables, 0, 7 * size_t{N});
    // Sections lie back to back; for M = 32 they start at bytes 0, 128, 256, 320 and 384 and end
    // at 448. The kernels get only the base pointer, so these offsets must agree with what they
    // read.
    auto* twRe = reinterpret_cast<float*>(tables);
    auto* twIm = reinterpret_cast<float*>(tables + 4 * M);
    BuildBitReversal(reinterpret_cast<uint16_t*>(tables + 8 * M), M, order - 1);
    BuildTwiddleTable(twRe, twIm, M);
    BuildSplitTables(reinterpret_cast<float*>(tables + 10 * M), reinterpret_cast<float*>(tables + 12 * M), N);
    return KivOx7uSuccess;
}

extern "C" KivOx7uResult KivOx7uFftForwardReal(const KivOx7uFftPlan* plan, const float* in, float* out) {
    if (!FftOrderSupported(plan->order)) return KivOx7uErrorBadOrder;
    if (plan->wide) return KivOx7uFftForwardRealWide(plan, in, out);
    // M = N/2 is the length of each spectrum half, so the imaginary output starts at out + M,
    // matching the wide family's layout.
    const unsigned M = 1u << (plan->order - 1);
    kFftForwardRealSse[plan->order - KivOx7uFftMinOrder](TablesOf(plan), in, out, out + M);
    return KivOx7uSuccess;
}

extern "C" KivOx7uResult KivOx7uFftInverseReal(const KivOx7uFftPlan* plan, const float* in, float* out,
                                               float* scratch) {
    if (!FftOrderSupported(plan->order)) return KivOx7uErrorBadOrder;
    if (plan->wide) return KivOx7uFftInverseRealWide(plan, in, out, scratch);
    const unsigned M = 1u << (plan->order - 1);
    kFftInverseRealSse[plan->order - KivOx7uFftMinOrder](TablesOf(plan), in, in + M, out, scratch);
    return KivOx7uSuccess;
}
