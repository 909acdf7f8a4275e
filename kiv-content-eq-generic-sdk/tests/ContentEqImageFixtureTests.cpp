// Today's content equalizer images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/content-eq/ContentEqModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"

// Each case gives a name, a feature, a configuration and a function that fills the parameter
// record. The record must arrive with its filters pointer set, since the defaults are written
// through it.
TEST(ContentEqImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("content-eq"), Kiv::GenericSdk::kivContentEqModuleVerbs,
        {{"two-filters", {2}, {48000, 256, 2, 48000, 256, 2},
          [](KivContentEqParameters* p) {
              // Has to repeat the case's own count, as it decides how many filters are written to
              // p.
              const KivContentEqFeatureConfig feature{2};
              kivContentEqGetDefaultParameters(&feature, p);
              p->filters[0] = {0, KivEqTypePeaking, 4, 1000.0f, 1.0f, 6.0f};
              p->filters[1] = {3, KivEqTypeLowPass, 2, 6000.0f, 1.0f, 0.0f};
          }},
         {"one-peaking", {1}, {44100, 256, 2, 44100, 256, 2},
          [](KivContentEqParameters* p) {
              const KivContentEqFeatureConfig feature{1};
              kivContentEqGetDefaultParameters(&feature, p);
              // Order 2 is kept in the parameter record but has no effect on a peaking design,
              // which is converted with order 4.
              p->filters[0] = {0, KivEqTypePeaking, 2, 250.0f, 0.7f, 5.0f};
          }},
         {"three-filters-six-channels", {3}, {48000, 480, 6, 48000, 480, 6},
          [](KivContentEqParameters* p) {
              const KivContentEqFeatureConfig feature{3};
              kivContentEqGetDefaultParameters(&feature, p);
              // Filters 1 and 2 stay at the default bypass; on six channels the three filters make
              // 18 inner ones.
              p->filters[0] = {0, KivEqTypeHighShelf, 2, 8000.0f, 0.7f, -4.0f};
              p->crossFadeSmoothing = 40.0f;
          }}});
}
