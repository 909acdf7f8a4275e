// The clear dialogue module's multi-rate path: re-blocking FIFOs, the
// half-band stages (a two-band polyphase IIR quadrature-mirror filter bank)
// that carry 88.2/96 and 176.4/192 kHz frames down to the enhancer's 1024
// frames and back, the high-band delay lines and the channel reordering
// between host order and enhancer order.
//
// Everything lives in memory the module lays out; nothing here allocates,
// locks or makes a system call. The size, layout and init functions run on
// the configuration thread; every other function is [audio-thread] safe.
// One instance is driven by one thread at a time.
#pragma once

#include <cstdint>

#include "kiv/dsp/KivModule.h"

// ---------------------------------------------------------------------------
// Result codes of the stage functions (the module maps them onto its own).
// ---------------------------------------------------------------------------
namespace KivMultiRateStatus {
inline constexpr std::int32_t Ok = 0;
inline constexpr std::int32_t PairSizeMismatch = -1001001;   // a pair's cascades do not add up
inline constexpr std::int32_t NullCascade = -1001002;
inline constexpr std::int32_t NoCoefficients = -1001003;     // cascade of m <= 0 coefficients
inline constexpr std::int32_t LayoutMismatch = -1002000;     // laid-out size differs from the computed one
inline constexpr std::int32_t Disagree = -1002001;           // stage set and buffer set differ in rate or channels
inline constexpr std::int32_t NullArgument = -1003000;
inline constexpr std::int32_t BadRate = -1003001;            // stream rate not a multiple of the enhancer rate
inline constexpr std::int32_t PairInitFailed = -1004001;
inline constexpr std::int32_t DecimationFailed = -1004002;
inline constexpr std::int32_t InterpolationFailed = -1004003;
inline constexpr std::int32_t BadDelay = -1005000;           // negative capacity, or delay beyond a line
inline constexpr std::int32_t PairSizeFailed = -1006000;
}  // namespace KivMultiRateStatus

// Frames of one enhancer frame at 48 kHz.
inline constexpr std::int32_t ClearDialogueEnhancerFrame = 1024;

// ---------------------------------------------------------------------------
// Re-blocking FIFO
// ---------------------------------------------------------------------------

// blocks: blockCount entries, each an array of `channels` pointers to
// blockLength floats. With one block each channel is a plain ring.
struct ClearDialogueFifo {
    float*** blocks;
    std::int32_t readPos;
    std::int32_t readBlock;
    std::int32_t writePos;
    std::int32_t writeBlock;
    std::int32_t blockCount;
    std::int32_t blockLength;
    std::int32_t channels;
    std::int32_t fill;       // frames stored
    std::int32_t capacity;   // blockCount * blockLength
    std::uint8_t initialised;
};

// Sizes the module chooses. nin = frames entering per host block, frames = host
// frames N, frameLength = L (one enhancer frame at the family rate).
std::int32_t ClearDialogueInputFifoCapacity(std::int32_t nin, std::int32_t frameLength) noexcept;
std::int32_t ClearDialogueInputFifoPrefill(std::int32_t nin, std::int32_t frameLength) noexcept;
std::int32_t ClearDialogueOutputFifoCapacity(std::int32_t frameLength, std::int32_t frames) noexcept;

// Bytes of one single-block FIFO's storage: a 32-byte block table, the channel
// pointer array and one buffer of `capacity` floats per channel, each rounded
// up to 32 bytes.
std::uint64_t ClearDialogueFifoStorageSize(std::int32_t channels, std::int32_t capacity) noexcept;
// Lays a single-block FIFO of `capacity` frames out at `memory` (32-byte
// aligned, ClearDialogueFifoStorageSize bytes) and initialises it. Returns the
// end of the used memory, or null when the FIFO was already initialised or an
// argument is null or not positive. [main-thread]
std::uint8_t* ClearDialogueFifoLayout(ClearDialogueFifo* fifo, std::uint8_t* memory, std::int32_t channels,
                                      std::int32_t capacity) noexcept;

// False when already initialised (or a null argument); capacity = blockCount * blockLength.
bool ClearDialogueFifoInit(ClearDialogueFifo* fifo, float*** blockTable, std::int32_t blockCount,
                           std::int32_t channels, std::int32_t blockLength) noexcept;
// When initialised: zeroes every buffer, clears positions and fill.
void ClearDialogueFifoReset(ClearDialogueFifo* fifo) noexcept;
// Reset, then `prefill` zero frames written.
void ClearDialogueFifoResetWithPrefill(ClearDialogueFifo* fifo, std::int32_t prefill) noexcept;
// capacity - fill.
std::int32_t ClearDialogueFifoFree(const ClearDialogueFifo* fifo) noexcept;
// Copy `count` frames of every channel out of / into the FIFO; a null src
// writes zeros. False when not initialised. Neither checks fill or free space:
// the caller does.
bool ClearDialogueFifoRead(ClearDialogueFifo* fifo, float* const* dst, std::int32_t count) noexcept;
bool ClearDialogueFifoWrite(ClearDialogueFifo* fifo, const float* const* src, std::int32_t count) noexcept;

// ---------------------------------------------------------------------------
// Half-band filter pairs
// ---------------------------------------------------------------------------

// Opaque: a 48-byte head, then the decimation even-branch cascade A, the
// decimation odd-branch cascade B, the interpolation sum-branch cascade B and
// the interpolation difference-branch cascade A. Each cascade is a chain of
// first-order allpass sections H(z) = (a + z^-1) / (1 + a z^-1).
struct ClearDialogueHalfBandPair;

// Bytes of a pair whose sets A and B hold countA and countB coefficients.
KivModuleResult ClearDialogueHalfBandPairSize(std::int32_t countA, std::int32_t countB, std::uint64_t* size) noexcept;
KivModuleResult ClearDialogueHalfBandPairInit(ClearDialogueHalfBandPair* pair, const float* setA, std::int32_t countA,
                                              const float* setB, std::int32_t countB) noexcept;
void ClearDialogueHalfBandPairClear(ClearDialogueHalfBandPair* pair) noexcept;
// n = samples at the higher rate (even); low and high hold n/2. x is scaled by
// 0.5 in place.
KivModuleResult ClearDialogueHalfBandDecimate(ClearDialogueHalfBandPair* pair, float* x, float* low, float* high,
                                              std::int32_t n) noexcept;
// y receives n samples. low and high serve as work space and are overwritten.
KivModuleResult ClearDialogueHalfBandInterpolate(ClearDialogueHalfBandPair* pair, float* low, float* high, float* y,
                                                 std::int32_t n) noexcept;

// Coefficient sets: Q1 is the inner split (2x rate), Q2 the outer (4x rate).
extern const float ClearDialogueQ1SetA[3];
extern const float ClearDialogueQ1SetB[3];
extern const float ClearDialogueQ2SetA[2];
extern const float ClearDialogueQ2SetB[2];

// ---------------------------------------------------------------------------
// Stage set and stage buffers
// ---------------------------------------------------------------------------

// Opaque: per channel the Q1 and Q2 pairs and the high-band delay lines H1
// (capacity D, for high1) and H2 (capacity 2D + 6, for high2).
struct ClearDialogueHalfBandStages;

// The frame buffers of one instance; f = 1024. The stream-rate buffers of a
// frame are low1 at rates <= 48000, low2 at <= 96000, else low4.
struct ClearDialogueStageBuffers {
    float** low1;    // per channel f: the enhancer-rate low band (enhancer input and output)
    float** high1;   // per channel f: the inner split's high band
    float** low2;    // per channel 2f: the 2x rate signal
    float** high2;   // per channel 2f: the outer split's high band
    float** low4;    // per channel 4f: the 4x rate signal
    std::int32_t rate;
    std::int32_t channels;
    std::int32_t frames;
};

// Stage set of config's channels with delay capacity D. [main-thread]
KivModuleResult ClearDialogueStagesGetSize(const KivModuleConfig* config, std::int32_t delayCapacity,
                                           std::uint64_t* size) noexcept;
// `stages` points to GetSize bytes, 32-byte aligned. Lays out, initialises the
// pairs with their coefficient sets and the delay lines, clears all state.
KivModuleResult ClearDialogueStagesInit(ClearDialogueHalfBandStages* stages, const KivModuleConfig* config,
                                        std::int32_t delayCapacity) noexcept;
// Buffer set for the stream config and the enhancer-side config (rates divided
// by 1, 2 or 4, frame count 1024). [main-thread]
KivModuleResult ClearDialogueStageBuffersGetSize(const KivModuleConfig* config, const KivModuleConfig* enhancerConfig,
                                                 std::uint64_t* size) noexcept;
KivModuleResult ClearDialogueStageBuffersLayout(ClearDialogueStageBuffers* buffers, const KivModuleConfig* config,
                                                const KivModuleConfig* enhancerConfig) noexcept;
// The buffers that hold a frame at the stream rate (low1, low2 or low4).
float** ClearDialogueStageBuffersStreamRate(const ClearDialogueStageBuffers* buffers) noexcept;

// Frame decimation: low4 -> (low2, high2) at >= 176400; low2 -> (low1, high1)
// at >= 88200; nothing below. -1002001 when stages and buffers disagree.
KivModuleResult ClearDialogueDecimate(ClearDialogueHalfBandStages* stages, ClearDialogueStageBuffers* buffers) noexcept;
// Frame interpolation: high1 delayed by H1, (low1, high1) -> low2 at >= 88200;
// then high2 delayed by H2, (low2, high2) -> low4 at >= 176400.
KivModuleResult ClearDialogueInterpolate(ClearDialogueHalfBandStages* stages,
                                         ClearDialogueStageBuffers* buffers) noexcept;
// E = the enhancer's latency at the enhancer rate: H1 delays by E, H2 by
// 2E + 6; the change cross-fades linearly over the next frame. -1005000 when a
// line cannot hold the delay and a frame.
KivModuleResult ClearDialogueSetHighBandDelay(ClearDialogueHalfBandStages* stages, std::int32_t enhancerLatency) noexcept;
// Clears every cascade state and saved sample and zeroes the delay rings
// (delays and indices stay).
KivModuleResult ClearDialogueStagesReset(ClearDialogueHalfBandStages* stages) noexcept;

// ---------------------------------------------------------------------------
// Channel reordering
// ---------------------------------------------------------------------------

// Layout codes 0, 1, 2, 3 for 1, 2, 6 and 8 channels.
std::int32_t ClearDialogueLayoutCode(std::int32_t channels) noexcept;  // -1 for other counts
// Replace the pointer array in place by new[i] = old[map[i]]. 0 success, 1 null
// array, 2 unknown layout code.
std::int32_t ClearDialogueReorderToEnhancer(float** channels, std::int32_t layoutCode) noexcept;
std::int32_t ClearDialogueReorderToHost(float** channels, std::int32_t layoutCode) noexcept;
