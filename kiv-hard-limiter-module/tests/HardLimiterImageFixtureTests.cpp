// Today's hard limiter images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/hard-limiter/HardLimiterModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"

// Checks the limiter's images against stored fixtures in three cases: an unedited record at 48
// kHz, anti-clip with 6 dB of boost at 44.1 kHz, and both flags set to 0 at 96 kHz with 512-frame
// blocks.
TEST(HardLimiterImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("hard-limiter"), Kiv::GenericSdk::kivHardLimiterModuleVerbs,
        {{"default", {}, {48000, 256, 2, 48000, 256, 2}},
         {"anti-clip", {}, {44100, 256, 2, 44100, 256, 2},
          [](KivHardLimiterParameters* p) {
              p->antiClipEnable = 1;
              p->boost = 6.0f;
          }},
         {"no-flags", {}, {96000, 512, 2, 96000, 512, 2},
          [](KivHardLimiterParameters* p) {
              p->antiClipEnable = 0;
              p->centerProtectionEnable = 0;
          }}});
}
