// Today's loudness control images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/loudness-control/LoudnessControlModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"
#include "LoudnessTestSupport.h"

// Each case starts from the default parameters and changes a few fields, so its images differ from
// the default case's in those fields and in the configuration, here three sample rates and block
// sizes.
TEST(LoudnessControlImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("loudness-control"), Kiv::GenericSdk::kivLoudnessControlModuleVerbs,
        {{"default", {}, {48000, 256, 2, 48000, 256, 2},
          [](KivLoudnessControlParameters* p) { *p = DefaultLoudnessParameters(); }},
         {"limiter-high-latency", {}, {44100, 441, 2, 44100, 441, 2},
          [](KivLoudnessControlParameters* p) {
              *p = DefaultLoudnessParameters();
              p->enableLimiter = 1;
              // 1 is the highest mode the parameter check takes; 2 is refused with -1004013.
              p->latencyMode = 1;
              // Differs from the default -2, so the image shows the record's own value, though
              // processing keeps its fixed ceiling.
              p->limiterCeiling = -3.0f;
          }},
         {"no-limiter", {}, {96000, 512, 2, 96000, 512, 2},
          [](KivLoudnessControlParameters* p) {
              *p = DefaultLoudnessParameters();
              p->enableLimiter = 0;
              // The default is -24.
              p->targetLoudness = -20.0f;
          }}});
}
