// Today's downmix images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/downmix/DownmixModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"

// Runs the image fixtures for three records, one for each accepted input channel count. Between
// them they use all three accepted masks, 63, 1599 and 6, and the stereo case also takes the
// smoothing at its lower limit of 0.
TEST(DownmixImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("downmix"), Kiv::GenericSdk::kivDownmixModuleVerbs,
        {{"six-channels", {}, {48000, 256, 6, 48000, 256, 2}, [](KivDownmixParameters* p) { *p = {50.0f, 63}; }},
         {"eight-channels-slow", {}, {44100, 128, 8, 44100, 128, 2},
          [](KivDownmixParameters* p) {
              p->channelMask = 1599;
              p->crossFadeSmoothing = 75.0f;
          }},
         {"stereo", {}, {96000, 512, 2, 96000, 512, 2}, [](KivDownmixParameters* p) { *p = {0.0f, 6}; }}});
}
