/*
 * Gives access to filter sets linked into the binary and reads their layout. A render mode maps to
 * a set number, the number to a pointer and byte count, and kivFilterSetRead checks those bytes
 * and fills a view. kivFilterSetWriteChanAtSetRate can then copy the view's RCHN chunk out as a
 * CHAN chunk. Nothing is allocated or kept between calls: a view only points into the set, so it
 * is usable as long as the set's memory is.
 */
#include "kiv/virtualiser/BuiltinFilterSets.h"

#include <string.h>

#include "kiv/ox7u/FilterChunk.h"

// Symbols of BuiltinFilterSetsData.S; each set starts with its own size word.
extern "C" {
extern const uint8_t kivBuiltinVirtualiserSet01[], kivBuiltinVirtualiserSet02[], kivBuiltinVirtualiserSet03[],
    kivBuiltinVirtualiserSet04[], kivBuiltinVirtualiserSet05[], kivBuiltinVirtualiserSet06[],
    kivBuiltinVirtualiserSet07[], kivBuiltinVirtualiserSet08[], kivBuiltinVirtualiserSet09[],
    kivBuiltinVirtualiserSet10[], kivBuiltinVirtualiserSet11[], kivBuiltinVirtualiserSet12[],
    kivBuiltinStereoWidenerSet0[], kivBuiltinStereoWidenerSet1[];
}

namespace {

namespace C = Kiv::Ox7u::FilterChunk;

const uint8_t* const kVirtualiserSets[KivVirtualiserBuiltinSetCount] = {
    kivBuiltinVirtualiserSet01, kivBuiltinVirtualiserSet02, kivBuiltinVirtualiserSet03, kivBuiltinVirtualiserSet04,
    kivBuiltinVirtualiserSet05, kivBuiltinVirtualiserSet06, kivBuiltinVirtualiserSet07, kivBuiltinVirtualiserSet08,
    kivBuiltinVirtualiserSet09, kivBuiltinVirtualiserSet10, kivBuiltinVirtualiserSet11, kivBuiltinVirtualiserSet12,
};
const uint8_t* const kWidenerSets[KivStereoWidenerBuiltinSetCount] = {kivBuiltinStereoWidenerSet0,
                                                                      kivBuiltinStereoWidenerSet1};
// Set numbers count from 1 and are indexed by mode: multichannel mode 3 selects set 6. Sets 4 and
// 5 appear only in the stereo table and set 1 in both, so the numbers must keep matching the order
// of kVirtualiserSets.
constexpr uint32_t kMultiChannelSets[10] = {1, 2, 3, 6, 7, 8, 9, 10, 11, 12};
constexpr uint32_t kStereoSets[3] = {1, 4, 5};

const uint8_t* Set(const uint8_t* data, uint32_t* bytes) {
    if (bytes != nullptr) *bytes = C::ReadU32(data);
    return data;
}

}  // namespace

extern "C" {

// Set number 0, which the mode lookups return for a mode without a set, is refused here with null,
// and bytes is then left unwritten.
const uint8_t* kivVirtualiserGetBuiltinFilterSet(uint32_t set, uint32_t* bytes) {
    if (set < 1 || set > KivVirtualiserBuiltinSetCount) return nullptr;
    return Set(kVirtualiserSets[set - 1], bytes);
}

const uint8_t* kivStereoWidenerGetBuiltinFilterSet(uint32_t mode, uint32_t* bytes) {
    if (mode >= KivStereoWidenerBuiltinSetCount) return nullptr;
    return Set(kWidenerSets[mode], bytes);
}

uint32_t kivVirtualiserSetForMultiChannelMode(uint32_t mode) { return mode < 10 ? kMultiChannelSets[mode] : 0; }

uint32_t kivVirtualiserSetForStereoMode(uint32_t mode) { return mode < 3 ? kStereoSets[mode] : 0; }

int32_t kivFilterSetRead(const uint8_t* set, uint64_t bufferBytes, KivFilterSetView* view) {
    if (set == nullptr || view == nullptr) return -8;
    // Cleared up front, then filled as the checks pass: a bad RPAN chunk leaves the RCHN fields
    // set, so only a return of 0 means a complete view.
    memset(view, 0, sizeof(*view));
    if (bufferBytes < 12) return -25;
    const uint32_t total = C::ReadU32(set);
    if (total < 12 || total > bufferBytes) return -25;
    if (!C::TagIs(set + 4, "SPAC")) return -37;
    if (C::ReadU32(set + 8) != 2) return -38;

    // RCHN chunk.
    if (uint64_t{12} + C::kHeadBytes > total) return -25;
    const uint8_t* rchn = set + 12;
    const uint32_t rchnBytes = C::ReadU32(rchn);
    if (rchnBytes < C::kHeadBytes || uint64_t{12} + rchnBytes > total) return -25;
    if (!C::TagIs(rchn + C::kTag, "RCHN")) return -37;
    if (C::ReadU32(rchn + C::kVersion) != 2) return -38;
    C::SectionOffsets offsets;
    switch (C::LocateSections(rchn, rchnBytes, &offsets)) {
    case C::LocateResult::Ok: break;
    case C::LocateResult::NoSection: return -37;
    case C::LocateResult::Truncated: return -25;
    case C::LocateResult::Inconsistent: return -31;
    }
    view->rchn = rchn;
    view->rchnBytes = rchnBytes;
    view->channels = C::ReadU32(rchn + C::kChannels);
    view->sectionFlags = offsets.mask;
    view->sectionOffset[0] = offsets.offset[0];
    view->sectionOffset[1] = offsets.offset[1];

    // RPAN chunk right behind it.
    const uint64_t rpanAt = uint64_t{12} + rchnBytes;
    if (rpanAt + 24 > total) return -25;
    const uint8_t* rpan = set + rpanAt;
    const uint32_t rpanBytes = C::ReadU32(rpan);
    if (rpanBytes < 24 || rpanAt + rpanBytes > total) return -25;
    if (!C::TagIs(rpan + 4, "RPAN")) return -37;
    uint64_t speakers = 0;
    for (uint32_t g = 0; g < 4; ++g) {
        const uint32_t count = C::ReadU32(rpan + 8 + 4 * g);
        if (count > 100) return -26;
        speakers += count;
    }
    if (speakers == 0) return -26;
    // 12 bytes per speaker, then 4 bytes per channel: 5 speakers and 10 channels need 24 + 60 + 40
    // = 124 bytes. The caps above keep speakers at 400 or fewer, so the later cast to 32 bits
    // loses nothing.
    if (24 + 12 * speakers + 4ull * view->channels > rpanBytes) return -25;
    view->rpan = rpan;
    view->rpanBytes = rpanBytes;
    view->speakerCount = static_cast<uint32_t>(speakers);
    view->positions = rpan + 24;
    view->codes = rpan + 24 + 12 * speakers;
    return 0;
}

// Only the tag and version are rewritten; the size word, rate and taps stay as the set has them
// and nothing is resampled.
int32_t kivFilterSetWriteChanAtSetRate(const KivFilterSetView* view, uint8_t* out, uint64_t capacity) {
    if (view == nullptr || view->rchn == nullptr || out == nullptr) return -8;
    if (capacity < view->rchnBytes) return -25;
    memcpy(out, view->rchn, view->rchnBytes);
    memcpy(out + C::kTag, "CHAN", 4);
    C::WriteU32(out + C::kVersion, 1);
    return 0;
}

}  // extern "C"
