// Today's virtualiser images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/testing/ImageFixtures.h"
#include "kiv/virtualiser/VirtualiserModuleVerbs.h"

TEST(VirtualiserImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    // The first case has no edit callback; the second runs at 44100 Hz and sets three parameters,
    // leaving StereoMode alone. Mode 10 is the Downmix option, played 6 dB down over 30 ms.
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("virtualiser"), Kiv::GenericSdk::kivVirtualiserModuleVerbs,
        {{"six-channels", {}, {48000, 256, 6, 48000, 256, 2}},
         {"downmix-only-quieter", {}, {44100, 256, 6, 44100, 256, 2},
          [](KivVirtualiserParameters* p) {
              p->MultiChannelMode = 10;
              p->OutputGain = -6.0f;
              p->crossFadeSmoothing = 30.0f;
          }}});
}
