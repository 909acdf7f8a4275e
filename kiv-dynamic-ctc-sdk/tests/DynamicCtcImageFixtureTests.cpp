// Today's crosstalk cancellation images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/dynamic-ctc/DynamicCtcModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"
#include "DynamicCtcTestSupport.h"

// Checks the module's images against stored fixtures for three cases, each pairing a configuration
// with a function that fills in the parameters.
TEST(DynamicCtcImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("dynamic-ctc"), Kiv::GenericSdk::kivDynamicCtcModuleVerbs,
        {{"default", {}, {48000, 256, 2, 48000, 256, 2}, [](KivDynamicCtcParameters* p) { *p = DefaultCtcParameters(); }},
         {"louder-44k", {}, {44100, 441, 2, 44100, 441, 2},
          [](KivDynamicCtcParameters* p) {
              *p = DefaultCtcParameters();
              // Only values that differ from the defaults are set. At 44100 Hz the block of 441
              // frames lasts 10 ms.
              p->gainDb = 3.0f;
              p->crossFadeSmoothing = 20.0f;
          }},
         {"crossover-96k", {}, {96000, 128, 2, 96000, 128, 2},
          [](KivDynamicCtcParameters* p) {
              *p = DefaultCtcParameters();
              // Raised from the default of 100 Hz.
              p->crossoverFrequency = 300.0f;
          }}});
}
