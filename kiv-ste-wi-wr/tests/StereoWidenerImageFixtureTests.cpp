// Today's stereo widener images, kept as fixtures (kiv/testing/ImageFixtures.h).
// The core's image is embedded in the wrapper's COMP image.
#include "kiv/stereo-widener/StereoWidenerWrapperVerbs.h"
#include "kiv/testing/ImageFixtures.h"
#include "StereoWidenerTestSupport.h"

TEST(StereoWidenerImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("stereo-widener"), Kiv::GenericSdk::kivStereoWidenerWrapperModuleVerbs,
        {{"four-channels", {}, StereoWidenerTest::Config(48000, 256, 4)},
         {"stereo-mode-1", {}, StereoWidenerTest::Config(44100, 256, 2),
          [](KivStereoWidenerWrapperParameters* p) {
              p->mode = 1;
              p->crossFadeSmoothing = 90.0f;
          }}});
}
