// Today's parametric equalizer images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/peq/ParametricEqModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"
#include "PeqTestSupport.h"

TEST(ParametricEqImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    // Each case gives a name, the feature pair (filter count, smoothing samples), the module
    // configuration and a function that fills the parameters. The count has to cover the indices
    // the function writes: {3, 480} goes with filters[0] to filters[2].
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("peq"), Kiv::GenericSdk::kivParametricEqualizerModuleVerbs,
        {{"three-filters", {3, 480}, {48000, 256, 2, 48000, 256, 2},
          [](KivParametricEqualizerParameters* p) {
              p->crossFadeSmoothing = 10.0f;
              p->filters[0] = PeqTest::Filter(KivEqTypePeaking, 1000.0f, 1.0f, 6.0f, 2, 0);
              p->filters[1] = PeqTest::Filter(KivEqTypeLowPass, 5000.0f, 1.0f, 0.0f, 3, 1, KivEqTopologyElliptic);
              p->filters[2] = PeqTest::Filter(KivEqTypeHighShelf, 8000.0f, 0.7f, -4.0f, 2, 1);
          }},
         {"one-peaking", {1, 64}, {44100, 256, 2, 44100, 256, 2},
          [](KivParametricEqualizerParameters* p) {
              // Sets only the filter, so the cross-fade time stays at whatever the record holds
              // when this function is called, unlike in the other two cases.
              p->filters[0] = PeqTest::Filter(KivEqTypePeaking, 250.0f, 2.0f, -6.0f, 4, 1);
          }},
         {"two-high-pass-shelf", {2, 100}, {96000, 128, 2, 96000, 128, 2},
          [](KivParametricEqualizerParameters* p) {
              p->crossFadeSmoothing = 50.0f;
              p->filters[0] = PeqTest::Filter(KivEqTypeHighPass, 80.0f, 0.7f, 0.0f, 2, 0);
              p->filters[1] = PeqTest::Filter(KivEqTypeLowShelf, 200.0f, 0.7f, 3.0f, 2, 1);
          }}});
}
