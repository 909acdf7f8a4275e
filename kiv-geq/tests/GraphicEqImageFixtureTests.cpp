// Today's graphic equalizer images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/geq/GraphicEqModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"

// Holds the equalizer's images to stored fixtures for three set-ups that differ in band count,
// rate, block size and channel count. The callbacks change single parameters: a middle band and
// both shelves in one, the only band's gain in another.
TEST(GraphicEqImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("geq"), Kiv::GenericSdk::kivGraphicEqualizerModuleVerbs,
        {{"ten-bands", {10, 31.0f, 16000.0f}, {48000, 256, 2, 48000, 256, 2}},
         {"three-bands-shelves", {3, 100.0f, 10000.0f}, {44100, 256, 2, 44100, 256, 2},
          [](KivGraphicEqualizerParameters* p) {
              p->bandGains[1] = 4.5f;
              p->enableHSF = 1;
              p->enableLSF = 1;
          }},
         {"one-band", {1, 1000.0f, 1000.0f}, {96000, 512, 6, 96000, 512, 6},
          [](KivGraphicEqualizerParameters* p) { p->bandGains[0] = -3.0f; }}});
}
