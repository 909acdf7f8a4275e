// AVX2 executes of the point-wise and up-sampling convolutions; the float
// ones use fused multiply-add. Built with -mavx2 -mfma; run only when the
// processor reported the features. [real-time thread]
#include <immintrin.h>

#include "ConvKernels.h"

namespace Kiv::Nn {
namespace {

constexpr std::int32_t kChannelBlock = 4096;

// Eight fused lanes (lane l takes the channels l mod 8) reduced as
// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)). n is a multiple of 8.
float FusedDot(const float* x, const float* w, std::int32_t n) {
    __m256 acc = _mm256_setzero_ps();
    for (std::int32_t i = 0; i < n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc);
    alignas(32) float a[8];
    _mm256_store_ps(a, acc);
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// The point-wise layers work straight from the channel-major input: one
// vector holds eight positions of one channel, multiplied by a broadcast
// weight, so no element needs a horizontal sum. Every element still gets the
// arithmetic of its level (the sequential order, or the eight fused lanes of
// channels l mod 8 and their fixed reduction); the 8-bit sums are exact.

// Lanes below n set, for the last vector of a row.
inline __m256i FirstLanes(std::int32_t n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

template <bool Masked>
inline __m256 LoadRow(const float* p, __m256i mask) {
    if constexpr (Masked) return _mm256_maskload_ps(p, mask);
    return _mm256_loadu_ps(p);
}
template <bool Masked>
inline void StoreRow(float* p, __m256i mask, __m256 v) {
    if constexpr (Masked) {
        _mm256_maskstore_ps(p, mask, v);
    } else {
        _mm256_storeu_ps(p, v);
    }
}

// R output channels by P vectors of positions.
struct FloatTile {
    const float* x;  // channel-major input at the tile's first position
    std::size_t xRow;
    const float* w;  // weights of the tile's first output channel
    std::size_t wRow;
    float* y;        // output at the tile's first channel and position
    std::size_t yRow;
    const float* bias;  // of the tile's first channel
};

// y = (0 + x0 w0 + x1 w1 + ...) + bias, every product and sum rounded.
template <int R, int P, bool Masked>
void SequentialTile(const FloatTile& t, std::int32_t n, __m256i mask) {
    __m256 acc[R][P];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) acc[r][p] = _mm256_setzero_ps();
    }
    for (std::int32_t i = 0; i < n; ++i) {
        __m256 xv[P];
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) xv[p] = LoadRow<Masked>(t.x + i * t.xRow + 8 * p, mask);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const __m256 wv = _mm256_broadcast_ss(t.w + r * t.wRow + i);
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) acc[r][p] = _mm256_add_ps(acc[r][p], _mm256_mul_ps(xv[p], wv));
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        const __m256 b = _mm256_broadcast_ss(t.bias + r);
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) StoreRow<Masked>(t.y + r * t.yRow + 8 * p, mask, _mm256_add_ps(acc[r][p], b));
    }
}

// One block of n channels (a multiple of 8): lanes l and l + 1 at a time,
// each a fused chain over the channels l mod 8 ascending; the lanes are
// reduced as ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) and the sum
// is added to y (y = sum + y, y being 0 before the first block), then the
// bias when the block is the last.
template <int R, int P, bool Masked>
void FusedTile(const FloatTile& t, std::int32_t n, bool first, bool last, __m256i mask) {
    // (a0 + a1) + (a2 + a3); a4 + a5. On the stack, not in registers (the
    // asm makes their address escape): the lanes' sums take twelve of the
    // sixteen.
    alignas(32) float front[R][P][8], back[R][P][8];
    asm volatile("" : : "r"(front), "r"(back) : "memory");
#pragma GCC unroll 4
    for (int l = 0; l < 8; l += 2) {
        __m256 a[R][P], b[R][P];
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) a[r][p] = b[r][p] = _mm256_setzero_ps();
        }
        for (std::int32_t i = l; i < n; i += 8) {
            __m256 xv[P];
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) xv[p] = LoadRow<Masked>(t.x + i * t.xRow + 8 * p, mask);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m256 wv = _mm256_broadcast_ss(t.w + r * t.wRow + i);
#pragma GCC unroll 8
                for (int p = 0; p < P; ++p) a[r][p] = _mm256_fmadd_ps(wv, xv[p], a[r][p]);
            }
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) xv[p] = LoadRow<Masked>(t.x + (i + 1) * t.xRow + 8 * p, mask);
#pragma GCC unroll 8
            for (int r = 0; r < R; ++r) {
                const __m256 wv = _mm256_broadcast_ss(t.w + r * t.wRow + i + 1);
#pragma GCC unroll 8
                for (int p = 0; p < P; ++p) b[r][p] = _mm256_fmadd_ps(wv, xv[p], b[r][p]);
            }
        }
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
#pragma GCC unroll 8
            for (int p = 0; p < P; ++p) {
                const __m256 pair = _mm256_add_ps(a[r][p], b[r][p]);
                if (l == 0) {
                    _mm256_store_ps(front[r][p], pair);
                } else if (l == 2) {
                    _mm256_store_ps(front[r][p], _mm256_add_ps(_mm256_load_ps(front[r][p]), pair));
                } else if (l == 4) {
                    _mm256_store_ps(back[r][p], pair);
                } else {
                    const __m256 sum =
                        _mm256_add_ps(_mm256_load_ps(front[r][p]), _mm256_add_ps(_mm256_load_ps(back[r][p]), pair));
                    float* y = t.y + r * t.yRow + 8 * p;
                    __m256 out = _mm256_add_ps(sum, first ? _mm256_setzero_ps() : LoadRow<Masked>(y, mask));
                    if (last) out = _mm256_add_ps(out, _mm256_broadcast_ss(t.bias + r));
                    StoreRow<Masked>(y, mask, out);
                }
            }
        }
    }
}

// Runs Tile<R, P, Masked>(tile, args...) over every R x P tile of the layer:
// output channels by Rows, then the rest as one shorter tile; positions by
// 2 vectors, then 1, then the masked last vector.
template <int R, template <int, int, bool> class Tile, class... Args>
void TileRows(FloatTile t, std::int32_t h, Args... args) {
    std::int32_t p = 0;
    for (; p + 16 <= h; p += 16, t.x += 16, t.y += 16) Tile<R, 2, false>::Run(t, args..., __m256i{});
    for (; p + 8 <= h; p += 8, t.x += 8, t.y += 8) Tile<R, 1, false>::Run(t, args..., __m256i{});
    if (p < h) Tile<R, 1, true>::Run(t, args..., FirstLanes(h - p));
}

template <int Rows, template <int, int, bool> class Tile, class... Args>
void TileLayer(FloatTile t, std::int32_t o, std::int32_t h, Args... args) {
    std::int32_t r = 0;
    for (; r + Rows <= o; r += Rows, t.w += Rows * t.wRow, t.y += Rows * t.yRow, t.bias += Rows) {
        TileRows<Rows, Tile>(t, h, args...);
    }
    if constexpr (Rows > 1) {
        if (r < o) TileLayer<Rows - 1, Tile>(t, o - r, h, args...);
    }
}

// Output channels a tile, so that nothing spills from the sixteen
// registers: sequential, 4 x 2 sums, the two input vectors, the weight and
// the product; fused, 3 x 2 sums for each of two lanes, the two input
// vectors and the weight.
constexpr int kSequentialRows = 4;
constexpr int kFusedRows = 3;

template <int R, int P, bool Masked>
struct Sequential {
    static void Run(const FloatTile& t, std::int32_t n, __m256i mask) { SequentialTile<R, P, Masked>(t, n, mask); }
};
template <int R, int P, bool Masked>
struct Fused {
    static void Run(const FloatTile& t, std::int32_t n, bool first, bool last, __m256i mask) {
        FusedTile<R, P, Masked>(t, n, first, last, mask);
    }
};

// Exact 8-bit sums, eight positions to a vector, in one of two forms:
// - pairs: two channels' bytes interleaved and widened to 16 bits,
//   multiplied by the broadcast pair of weights and added in pairs into
//   32-bit lanes;
// - quads, when every weight lies in -64 ... 64: four channels' bytes
//   interleaved, multiplied as unsigned by signed bytes and added in pairs
//   into 16 bits (at most 2 x 255 x 64, so no pair saturates), then the
//   pairs added into 32-bit lanes: the same exact sums in fewer steps.
// The interleaved input of one chunk of channel groups and positions lives
// on the stack.
constexpr std::int32_t kChunkChannels = 64;
constexpr std::int32_t kVectorChunk = 8;

struct ByteChunk {
    alignas(32) std::uint8_t x[kChunkChannels / 2][kVectorChunk][32];
    std::int32_t groups, vectors;
};

// Bytes of channel ch (or zeros past the last channel) at positions h0 ...
// h0 + count - 1.
inline __m128i ChannelBytes(const std::uint8_t* x, std::int32_t c, std::int32_t h, std::int32_t ch, std::int32_t h0,
                            std::int32_t count) {
    if (ch >= c) return _mm_setzero_si128();
    const std::uint8_t* row = x + static_cast<std::size_t>(ch) * h + h0;
    if (count == 8) return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row));
    std::uint8_t bytes[8] = {};
    std::memcpy(bytes, row, static_cast<std::size_t>(count));
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
}

// Channels c0 ... c0 + Width - 1 of eight positions, interleaved (widened
// to 16 bits for pairs).
template <int Width>
inline __m256i InterleaveGroup(const std::uint8_t* x, std::int32_t c, std::int32_t h, std::int32_t c0, std::int32_t h0,
                               std::int32_t count) {
    __m128i rows[Width];
    if (count == 8 && c0 + Width <= c) {
        const std::uint8_t* row = x + static_cast<std::size_t>(c0) * h + h0;
        for (int k = 0; k < Width; ++k) rows[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + k * h));
    } else {
        for (int k = 0; k < Width; ++k) rows[k] = ChannelBytes(x, c, h, c0 + k, h0, count);
    }
    const __m128i ab = _mm_unpacklo_epi8(rows[0], rows[1]);
    if constexpr (Width == 2) {
        return _mm256_cvtepu8_epi16(ab);
    } else {
        const __m128i cd = _mm_unpacklo_epi8(rows[2], rows[3]);
        return _mm256_set_m128i(_mm_unpackhi_epi16(ab, cd), _mm_unpacklo_epi16(ab, cd));
    }
}

// The weights of R output channels for the chunk's groups, as the 32-bit
// words that broadcast to (w[2k], w[2k + 1]) in 16 bits, or to the bytes
// (w[4k] ... w[4k + 3]); zeros past the last channel.
template <int R, int Width>
void WeightWords(const std::int8_t* w, std::size_t wRow, std::int32_t c, std::int32_t c0, std::int32_t groups,
                 std::int32_t (*out)[kChunkChannels / 2]) {
    for (int r = 0; r < R; ++r) {
        const std::int8_t* row = w + r * wRow;
        std::int32_t k = 0;
        if constexpr (Width == 2) {
            for (; k + 8 <= groups && c0 + 2 * k + 16 <= c; k += 8) {
                const __m256i wide =
                    _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c0 + 2 * k)));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + k), wide);
            }
            for (; k < groups; ++k) {
                const std::int32_t i = c0 + 2 * k;
                const auto lo = static_cast<std::uint16_t>(static_cast<std::int16_t>(row[i]));
                const auto hi = static_cast<std::uint16_t>(i + 1 < c ? static_cast<std::int16_t>(row[i + 1]) : 0);
                out[r][k] =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16));
            }
        } else {
            const std::int32_t whole = (c - c0) / 4 < groups ? (c - c0) / 4 : groups;
            std::memcpy(out[r], row + c0, static_cast<std::size_t>(whole) * 4);
            for (k = whole; k < groups; ++k) {
                std::int8_t bytes[4] = {};
                for (std::int32_t i = c0 + 4 * k; i < c && i < c0 + 4 * k + 4; ++i) bytes[i - c0 - 4 * k] = row[i];
                std::memcpy(&out[r][k], bytes, 4);
            }
        }
    }
}

// The 32-bit sums of one interleaved input vector times one broadcast
// weight word.
template <int Width>
inline __m256i GroupProducts(__m256i x, __m256i w) {
    if constexpr (Width == 2) {
        return _mm256_madd_epi16(x, w);
    } else {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(x, w), _mm256_set1_epi16(1));
    }
}

// a += b, the sum left in a's register (GCC 12 otherwise adds into a new
// register and copies every sum back each step).
inline void AddInPlace(__m256i& a, __m256i b) { asm("vpaddd %1, %0, %0" : "+x"(a) : "x"(b)); }

// The weight word of group k in a row of words (4 bytes each).
inline __m256i BroadcastWord(const std::uint8_t* row, std::int32_t k) {
    std::int32_t word;
    std::memcpy(&word, row + 4 * k, 4);
    return _mm256_set1_epi32(word);
}

// acc (R rows of P vectors from position vector v0 of the chunk) = or +=
// the chunk's sums; a masked last vector keeps the lanes past the row. Row
// r's weight words start at wp + r wStride. The sums are named registers,
// not an array, which the compiler would keep in memory.
template <int R, int P, bool Masked, int Width>
void MaddTile(const ByteChunk& chunk, const std::uint8_t* wp, std::size_t wStride, std::int32_t v0,
              std::int32_t* acc, std::size_t accRow, bool first, __m256i mask) {
    static_assert(R * P <= 8);
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (std::int32_t k = 0; k < chunk.groups; ++k) {
        const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(chunk.x[k][v0]));
        const __m256i x1 = P > 1 ? _mm256_load_si256(reinterpret_cast<const __m256i*>(chunk.x[k][v0 + 1])) : x0;
        const __m256i w0 = BroadcastWord(wp, k);
        AddInPlace(a0, GroupProducts<Width>(x0, w0));
        if constexpr (P > 1) AddInPlace(a1, GroupProducts<Width>(x1, w0));
        if constexpr (R > 1) {
            const __m256i w1 = BroadcastWord(wp + wStride, k);
            AddInPlace(a2, GroupProducts<Width>(x0, w1));
            if constexpr (P > 1) AddInPlace(a3, GroupProducts<Width>(x1, w1));
        }
        if constexpr (R > 2) {
            const __m256i w2 = BroadcastWord(wp + 2 * wStride, k);
            AddInPlace(a4, GroupProducts<Width>(x0, w2));
            if constexpr (P > 1) AddInPlace(a5, GroupProducts<Width>(x1, w2));
        }
        if constexpr (R > 3) {
            const __m256i w3 = BroadcastWord(wp + 3 * wStride, k);
            AddInPlace(a6, GroupProducts<Width>(x0, w3));
            if constexpr (P > 1) AddInPlace(a7, GroupProducts<Width>(x1, w3));
        }
    }
    const auto store = [&](__m256i sum, int r, int p) {
        auto* out = acc + r * accRow + 8 * p;
        if constexpr (Masked) {
            if (!first) sum = _mm256_add_epi32(sum, _mm256_maskload_epi32(out, mask));
            _mm256_maskstore_epi32(out, mask, sum);
        } else {
            auto* o = reinterpret_cast<__m256i*>(out);
            if (!first) sum = _mm256_add_epi32(sum, _mm256_loadu_si256(o));
            _mm256_storeu_si256(o, sum);
        }
    };
    store(a0, 0, 0);
    if constexpr (P > 1) store(a1, 0, 1);
    if constexpr (R > 1) store(a2, 1, 0);
    if constexpr (R > 1 && P > 1) store(a3, 1, 1);
    if constexpr (R > 2) store(a4, 2, 0);
    if constexpr (R > 2 && P > 1) store(a5, 2, 1);
    if constexpr (R > 3) store(a6, 3, 0);
    if constexpr (R > 3 && P > 1) store(a7, 3, 1);
}

template <int R, int Width>
void MaddRows(const ByteChunk& chunk, const std::int8_t* w, std::size_t wRow, std::int32_t c, std::int32_t c0,
              std::int32_t* acc, std::size_t accRow, std::int32_t h0, std::int32_t h, bool first) {
    // Whole quads are the stored weights themselves; pairs and a part-filled
    // last quad are copied as words.
    std::int32_t words[R][kChunkChannels / 2];
    const std::uint8_t* wp = reinterpret_cast<const std::uint8_t*>(words);
    std::size_t wStride = sizeof(words[0]);
    if (Width == 4 && c0 + 4 * chunk.groups <= c) {
        wp = reinterpret_cast<const std::uint8_t*>(w + c0);
        wStride = wRow;
    } else {
        WeightWords<R, Width>(w, wRow, c, c0, chunk.groups, words);
    }
    std::int32_t v = 0;
    for (; v + 2 <= chunk.vectors && h0 + 8 * (v + 2) <= h; v += 2) {
        MaddTile<R, 2, false, Width>(chunk, wp, wStride, v, acc + h0 + 8 * v, accRow, first, __m256i{});
    }
    for (; v < chunk.vectors && h0 + 8 * (v + 1) <= h; ++v) {
        MaddTile<R, 1, false, Width>(chunk, wp, wStride, v, acc + h0 + 8 * v, accRow, first, __m256i{});
    }
    if (v < chunk.vectors) {
        MaddTile<R, 1, true, Width>(chunk, wp, wStride, v, acc + h0 + 8 * v, accRow, first, FirstLanes(h - h0 - 8 * v));
    }
}

template <int Width>
void AccumulateGroups(const Conv::View& v) {
    const auto* x = static_cast<const std::uint8_t*>(v.x);
    const auto* w = static_cast<const std::int8_t*>(v.w);
    std::int32_t* acc = Conv::Accumulators(v);
    const std::size_t c = static_cast<std::size_t>(v.c);
    const std::size_t h = static_cast<std::size_t>(v.h);
    ByteChunk chunk;
    for (std::int32_t c0 = 0; c0 < v.c; c0 += kChunkChannels) {
        const std::int32_t span = v.c - c0 < kChunkChannels ? v.c - c0 : kChunkChannels;
        chunk.groups = (span + Width - 1) / Width;
        for (std::int32_t h0 = 0; h0 < v.h; h0 += 8 * kVectorChunk) {
            const std::int32_t vectors = (v.h - h0 + 7) / 8;
            chunk.vectors = vectors < kVectorChunk ? vectors : kVectorChunk;
            for (std::int32_t k = 0; k < chunk.groups; ++k) {
                for (std::int32_t j = 0; j < chunk.vectors; ++j) {
                    const std::int32_t p = h0 + 8 * j;
                    const std::int32_t count = v.h - p < 8 ? v.h - p : 8;
                    _mm256_store_si256(reinterpret_cast<__m256i*>(chunk.x[k][j]),
                                       InterleaveGroup<Width>(x, v.c, v.h, c0 + Width * k, p, count));
                }
            }
            std::int32_t o = 0;
            for (; o + 4 <= v.o; o += 4) {
                MaddRows<4, Width>(chunk, w + o * c, c, v.c, c0, acc + o * h, h, h0, v.h, c0 == 0);
            }
            for (; o < v.o; ++o) MaddRows<1, Width>(chunk, w + o * c, c, v.c, c0, acc + o * h, h, h0, v.h, c0 == 0);
        }
    }
}

// Whether every one of the n weights lies in -64 ... 64.
bool WeightsFitQuads(const std::int8_t* w, std::size_t n) {
    __m256i low = _mm256_set1_epi8(-64), high = _mm256_set1_epi8(64);
    __m256i lo = high, hi = low;
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i));
        lo = _mm256_min_epi8(lo, v);
        hi = _mm256_max_epi8(hi, v);
    }
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi8(low, lo), _mm256_cmpgt_epi8(hi, high));
    bool fit = _mm256_testz_si256(outside, outside) != 0;
    for (; i < n; ++i) fit = fit && w[i] >= -64 && w[i] <= 64;
    return fit;
}

// acc[o][h] = sum over i of x[i][h] w[o][i], exact, into the work area's
// accumulators.
void PointwiseAccumulateBlocked(const Conv::View& v) {
    const std::size_t n = static_cast<std::size_t>(v.o) * static_cast<std::size_t>(v.c);
    if (WeightsFitQuads(static_cast<const std::int8_t*>(v.w), n)) {
        AccumulateGroups<4>(v);
    } else {
        AccumulateGroups<2>(v);
    }
}

// The conversions of the accumulators, eight at a time, with the results of
// RequantizeToUInt8Simd and DequantizeAccumulators: acc m, then + b, each
// rounded; bytes round to nearest with ties to even (the default rounding
// mode) after clamping to 0 ... 255, which also sends NaN to 0.
inline __m256 ScaledVector(__m256i acc, __m256 m, __m256 b) {
    return _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(acc), m), b);
}

// Clamped to 0 ... 255 and rounded, one value per 32-bit lane.
inline __m256i RoundedBytes(__m256 v) {
    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
}

inline void StoreBytes(std::uint8_t* y, __m256 v) {
    const __m256i r = RoundedBytes(v);
    const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y), _mm_packus_epi16(words, words));
}

// Four vectors' bytes in one store. The packs work within 128-bit halves:
// their 32-bit words hold the first four bytes of v0, v1, v2, v3, then the
// last four of each, which the permutation puts back in order.
inline void StoreBytes32(std::uint8_t* y, __m256 v0, __m256 v1, __m256 v2, __m256 v3) {
    const __m256i p01 = _mm256_packus_epi32(RoundedBytes(v0), RoundedBytes(v1));
    const __m256i p23 = _mm256_packus_epi32(RoundedBytes(v2), RoundedBytes(v3));
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(p01, p23), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), bytes);
}

void RequantizeVectors(const std::int32_t* acc, std::uint8_t* y, std::int32_t c, std::int32_t h, std::int32_t w,
                       const float* bias, const float* scale) noexcept {
    const std::int64_t n = static_cast<std::int64_t>(h) * w;
    for (std::int32_t ch = 0; ch < c; ++ch) {
        const std::int32_t* a = acc + ch * n;
        std::uint8_t* out = y + ch * n;
        if (n < 4) {
            RequantizeToUInt8(a, out, 1, static_cast<std::int32_t>(n), 1, bias + ch, scale + ch);
            continue;
        }
        const __m256 m = _mm256_broadcast_ss(scale + ch);
        const __m256 b = _mm256_broadcast_ss(bias + ch);
        const auto scaled = [&](std::int64_t k) {
            return ScaledVector(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k)), m, b);
        };
        std::int64_t i = 0;
        for (; i + 32 <= n; i += 32) StoreBytes32(out + i, scaled(i), scaled(i + 8), scaled(i + 16), scaled(i + 24));
        for (; i + 8 <= n; i += 8) StoreBytes(out + i, scaled(i));
        if (i < n) {
            const auto rest = static_cast<std::size_t>(n - i);
            alignas(32) std::int32_t tail[8] = {};
            std::uint8_t bytes[8];
            std::memcpy(tail, a + i, rest * 4);
            StoreBytes(bytes, ScaledVector(_mm256_load_si256(reinterpret_cast<const __m256i*>(tail)), m, b));
            std::memcpy(out + i, bytes, rest);
        }
    }
}

void DequantizeVectors(const Conv::View& v) {
    const std::int32_t* acc = Conv::Accumulators(v);
    auto* y = static_cast<float*>(v.y);
    const std::int64_t n = static_cast<std::int64_t>(v.outH) * v.outW;
    const __m256i mask = FirstLanes(static_cast<std::int32_t>(n % 8));
    for (std::int32_t ch = 0; ch < v.o; ++ch) {
        const __m256 m = _mm256_broadcast_ss(v.scale + ch);
        const __m256 b = _mm256_broadcast_ss(v.bias + ch);
        const std::int32_t* a = acc + ch * n;
        float* out = y + ch * n;
        std::int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            _mm256_storeu_ps(out + i, ScaledVector(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i)), m, b));
        }
        if (i < n) _mm256_maskstore_ps(out + i, mask, ScaledVector(_mm256_maskload_epi32(a + i, mask), m, b));
    }
}

float* PositionMajorFloats(const Conv::View& v) {
    auto* xt = reinterpret_cast<float*>(v.scratch);
    TransposeToPositionMajor32(v.x, xt, v.c, v.h, 1);
    return xt;
}

// Up-sampling from the re-laid weights [o][tap][i], one accumulator per tap.
std::int32_t UpsamplingF32(LayerNode* node) {
    const Conv::View v = Conv::ViewOf(node, true);
    const float* xt = PositionMajorFloats(v);
    auto* y = static_cast<float*>(v.y);
    const auto* w = static_cast<const float*>(v.w);
    const std::int32_t kw = v.p->kernelW;
    const std::size_t plane = static_cast<std::size_t>(v.outH) * v.outW;
    const bool fused = v.c % 8 == 0;
    for (std::size_t k = 0; k < v.o * plane; ++k) y[k] = 0.0f;
    for (std::int32_t o = 0; o < v.o; ++o) {
        float* yo = y + o * plane;
        for (std::int32_t pos = 0; pos < v.h; ++pos) {
            const float* xp = xt + static_cast<std::size_t>(pos) * v.c;
            for (std::int32_t t = 0; t < v.taps; ++t) {
                const float* wt = w + (static_cast<std::size_t>(o) * v.taps + t) * v.c;
                float& out = yo[static_cast<std::size_t>(2 * pos + t / kw) * kw + t % kw];
                if (fused) {
                    out = FusedDot(xp, wt, v.c) + out;
                } else {
                    for (std::int32_t i = 0; i < v.c; ++i) out = (xp[i] * wt[i]) + out;
                }
            }
        }
    }
    AddChannelBias(y, y, v.o, v.outH, v.outW, v.bias);
    return 0;
}

}  // namespace

std::int32_t Conv1x1F32Avx2(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    auto* y = static_cast<float*>(v.y);
    const std::size_t h = static_cast<std::size_t>(v.h);
    const FloatTile layer{static_cast<const float*>(v.x), h, static_cast<const float*>(v.w),
                          static_cast<std::size_t>(v.c), y, h, v.bias};
    if (v.c % 8 != 0) {
        TileLayer<kSequentialRows, Sequential>(layer, v.o, v.h, v.c);
        return 0;
    }
    // Blocks in ascending order, each block's sum added to every element
    // (to 0 for the first).
    for (std::int32_t start = 0; start < v.c; start += kChannelBlock) {
        const std::int32_t n = v.c - start < kChannelBlock ? v.c - start : kChannelBlock;
        FloatTile block = layer;
        block.x += start * h;
        block.w += start;
        TileLayer<kFusedRows, Fused>(block, v.o, v.h, n, start == 0, start + n == v.c);
    }
    return 0;
}

std::int32_t Conv1x1U8Avx2(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    PointwiseAccumulateBlocked(v);
    Conv::ToBytes(v, RequantizeVectors);
    return 0;
}

std::int32_t Conv1x1U8F32Avx2(LayerNode* node) noexcept {
    const Conv::View v = Conv::ViewOf(node, false);
    PointwiseAccumulateBlocked(v);
    DequantizeVectors(v);
    return 0;
}

std::int32_t ConvT2x2F32Avx2(LayerNode* node) noexcept { return UpsamplingF32(node); }
std::int32_t ConvT2x1F32Avx2(LayerNode* node) noexcept { return UpsamplingF32(node); }

std::int32_t ConvT2x2U8Avx2(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotAvx2, RequantizeVectors>(node);
}
std::int32_t ConvT2x1U8Avx2(LayerNode* node) noexcept {
    return Conv::UpsamplingToBytes<Conv::DotAvx2, RequantizeVectors>(node);
}

}  // namespace Kiv::Nn
