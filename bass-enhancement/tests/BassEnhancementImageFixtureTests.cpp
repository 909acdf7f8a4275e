// Today's bass enhancement images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/bass-enhancement/BassEnhancementModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"

namespace {

// The values are positional, in the field order of KivBassEnhancementParameters, so a field added
// or moved in that struct shifts what each number means here. The cases copy the whole set first
// and then change single fields.
constexpr KivBassEnhancementParameters kDefaults{10.0f, 0, -9.5f, 2, -10.5f, 0.0f, 0, -3.0f, 180, -2.0f, 0.5f, 500.0f, 40.0f, 0.0f};

}  // namespace

TEST(BassEnhancementImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("bass-enhancement"), Kiv::GenericSdk::kivBassEnhancementModuleVerbs,
        {{"default", {}, {48000, 256, 2, 48000, 256, 2}, [](KivBassEnhancementParameters* p) { *p = kDefaults; }},
         {"stereo-custom-speaker", {}, {44100, 256, 2, 44100, 256, 2},
          [](KivBassEnhancementParameters* p) {
              *p = kDefaults;
              p->mode = 1;
              // Size 12 selects the custom set, so the customSpeakerSize of 150 shapes the sound
              // only together with this line.
              p->speakerSize = 12;
              p->customSpeakerSize = 150;
          }},
         {"shape-3", {}, {48000, 480, 2, 48000, 480, 2},
          [](KivBassEnhancementParameters* p) {
              *p = kDefaults;
              p->harmonicShape = 3;
              p->bassLevel = -6.0f;
          }}});
}
