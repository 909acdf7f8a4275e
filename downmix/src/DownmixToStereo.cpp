// The stereo fold shared by the downmix and the virtualiser.
#include "kiv/downmix/DownmixToStereo.h"

// Mixes frame by frame: channels 2 and 3 go to both sides, later even channels to the left and odd
// ones to the right. A zero or negative frame count leaves the buffers untouched and still returns
// true.
bool DownmixToStereoInPlace(float* const* channels, std::int32_t layout, std::int32_t frames) noexcept
{
    if (channels == nullptr) return false;
    if (layout == KivDownmixLayoutStereo) return true;
    if (layout != KivDownmixLayoutSix && layout != KivDownmixLayoutEight) return false;
    const float w = KivDownmixSideWeight;
    const int count = layout == KivDownmixLayoutSix ? 6 : 8;
    for (std::int32_t t = 0; t < frames; ++t) {
        // All inputs of a frame are read before the writes below replace them.
        float l = channels[0][t];
        float r = channels[1][t];
        const float c2 = channels[2][t];
        const float c3 = channels[3][t];
        l = (l + w * c2) + w * c3;
        r = (r + w * c2) + w * c3;
        // With every input at 0.1, six channels give 0.3121 * 0.7071602, about 0.2207.
        if (count == 6) {
            l = (l + w * channels[4][t]) * KivDownmixSixGain;
            r = (r + w * channels[5][t]) * KivDownmixSixGain;
        } else {
            l = ((l + w * channels[4][t]) + w * channels[6][t]) * KivDownmixEightGain;
            r = ((r + w * channels[5][t]) + w * channels[7][t]) * KivDownmixEightGain;
        }
        channels[0][t] = l;
        channels[1][t] = r;
        for (int ch = 2; ch < count; ++ch) channels[ch][t] = 0.0f;
    }
    return true;
}
