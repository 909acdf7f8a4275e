// Multi-channel windowed-sinc sample-rate converter for fixed-size input blocks.
// The instance lives in 32-byte aligned caller memory; Process and Flush are
// real-time safe (no allocation, locks or system calls).
#pragma once

#include <cstdint>

namespace KivSampleRateConverter_1 {

struct KivSampleRateConverterParameters {
    std::uint32_t halfLength;    // zero crossings on each side, 2..100
    std::uint32_t oversampling;  // table points per zero crossing, 32..2048
    float kaiserBeta;            // 1..25
};

struct KivSampleRateConverterConfig {
    std::uint32_t inRate;
    std::uint32_t inBlock;
    std::uint32_t channels;
    std::uint32_t outRate;
    std::uint32_t outBlock;
    std::uint32_t outChannels;
    KivSampleRateConverterParameters parameters;
};

enum KivSampleRateConverterResult : std::int32_t {
    kivSrcSuccess = 0,
    kivSrcMisaligned = -1001000,
    kivSrcNotInitialised = -1002000,
    kivSrcAlreadyInitialised = -1002001,
    kivSrcNullArgument = -1003000,
    kivSrcBadRate = -1003001,
    kivSrcBadBlock = -1003002,
    kivSrcNoChannels = -1003003,
    kivSrcChannelMismatch = -1003004,
    kivSrcBadOutBlock = -1003005,
    kivSrcBadHalfLength = -1003006,
    kivSrcBadOversampling = -1003007,
    kivSrcBadKaiserBeta = -1003008,
};

struct KivSampleRateConverterInst;

KivSampleRateConverterResult kivSampleRateConverterComputeOutputBlockSize(std::uint32_t inRate, std::uint32_t inBlock,
                                                                         std::uint32_t outRate,
                                                                         std::uint32_t* outBlock);
KivSampleRateConverterResult kivSampleRateConverterGetDefaultParameters(KivSampleRateConverterParameters* parameters);
KivSampleRateConverterResult kivSampleRateConverterGetInstanceSize(const KivSampleRateConverterConfig* config,
                                                                  std::uint64_t* size);
KivSampleRateConverterResult kivSampleRateConverterInit(KivSampleRateConverterInst* inst,
                                                       const KivSampleRateConverterConfig* config);
// Consumes inBlock frames of every channel (input that does not fit the output
// block is kept for the next call); *frames receives the output frame count.
KivSampleRateConverterResult kivSampleRateConverterProcess(KivSampleRateConverterInst* inst, float** in, float** out,
                                                          std::uint32_t* frames);
KivSampleRateConverterResult kivSampleRateConverterFlush(KivSampleRateConverterInst* inst);
// Delay in output frames: output frame k + latency is the input at time k/outRate.
KivSampleRateConverterResult kivSampleRateConverterGetCurrentLatency(KivSampleRateConverterInst* inst,
                                                                    std::int32_t* latency);
KivSampleRateConverterResult kivSampleRateConverterGetParameters(KivSampleRateConverterInst* inst,
                                                                KivSampleRateConverterParameters* parameters);
KivSampleRateConverterResult kivSampleRateConverterRelease(KivSampleRateConverterInst* inst);

}  // namespace KivSampleRateConverter_1

// The instruction sets an instance converts with. Init picks the best this
// processor runs; tests switch an instance to compare the levels.
namespace KivSampleRateConverterLevels {

enum Level : std::uint32_t {
    Baseline = 0,  // SSE2
    Avx2Fma = 1,
};

// The level of an initialised instance (Baseline for a null or uninitialised one).
Level GetLevel(const KivSampleRateConverter_1::KivSampleRateConverterInst* inst);
// Switches an initialised instance to `level`; false (and no change) when the
// instance is not initialised or this processor lacks the level's instructions.
// [the thread that drives the instance, between calls of Process]
bool SetLevel(KivSampleRateConverter_1::KivSampleRateConverterInst* inst, Level level);

}  // namespace KivSampleRateConverterLevels
