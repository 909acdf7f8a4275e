// The built-in filter sets: twelve virtualiser room models and the two
// stereo-widener sets, each a "SPAC" container of an "RCHN" filter chunk
// (ear filters, reverberator parameters and send gains at 48000 Hz) and an
// "RPAN" chunk (speaker counts, positions and codes). The bytes are written
// by filter-set-generator at build time and embedded read-only.
//
// [thread-safe] every function: constant data and the caller's arguments only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    KivVirtualiserBuiltinSetCount = 12,
    KivStereoWidenerBuiltinSetCount = 2,
};

// Set 1..12 (the order of the constant data); null for any other number.
const uint8_t* kivVirtualiserGetBuiltinFilterSet(uint32_t set, uint32_t* bytes);
// Widener mode 0 or 1; null for any other mode.
const uint8_t* kivStereoWidenerGetBuiltinFilterSet(uint32_t mode, uint32_t* bytes);

// The set a mode selects, 0 for none (downmix only): MultiChannelMode 0..9
// selects sets 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, mode 10 none; StereoMode 0 set
// 1, 1 set 4, 2 set 5, 3 none. Modes out of range give 0 as well.
uint32_t kivVirtualiserSetForMultiChannelMode(uint32_t mode);
uint32_t kivVirtualiserSetForStereoMode(uint32_t mode);

// A SPAC container, located and checked against the buffer it lies in.
typedef struct KivFilterSetView {
    const uint8_t* rchn;
    uint32_t rchnBytes;
    uint32_t channels;      // C of the RCHN chunk
    uint32_t sectionFlags;  // bits 0 and 1
    uint32_t sectionOffset[2];  // inside the RCHN chunk, 0 when absent
    const uint8_t* rpan;
    uint32_t rpanBytes;
    uint32_t speakerCount;     // sum of the four RPAN counts
    const uint8_t* positions;  // 3 f32 per speaker
    const uint8_t* codes;      // C u32 speaker codes
} KivFilterSetView;

// Reads a container of `bufferBytes` bytes: every size, count and offset is
// checked against the buffer before it is used. 0, or -8 null, -25 a chunk
// shorter than its contents or than the buffer allows, -26 RPAN counts above
// 100 or all 0, -31 a section inconsistent with its chunk, -37 wrong tag or no
// section, -38 wrong version.
int32_t kivFilterSetRead(const uint8_t* set, uint64_t bufferBytes, KivFilterSetView* view);

// The set's RCHN chunk as a "CHAN" chunk at the set's own rate (the filters
// copied bit for bit): rchnBytes bytes into `out`. -8 null, -25 capacity too small.
int32_t kivFilterSetWriteChanAtSetRate(const KivFilterSetView* view, uint8_t* out, uint64_t capacity);

#ifdef __cplusplus
}
#endif
