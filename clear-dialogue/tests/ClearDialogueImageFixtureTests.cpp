// Today's clear dialogue images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/clear-dialogue/ClearDialogueModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"
#include "ClearDialogueImageOracle.h"

// Runs three parameter records, each with its own rates, block size and channel count, through the
// module verbs and the shared fixture check; a case starts from the default record, so it differs
// from it only in the fields it then sets.
TEST(ClearDialogueImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("clear-dialogue"), Kiv::GenericSdk::kivClearDialogueModuleVerbs,
        {{"default", {}, {48000, 480, 2, 48000, 480, 2},
          [](KivClearDialogueParameters* p) { *p = ClearDialogueTest::DefaultRecord(); }},
         {"loudness-on", {}, {44100, 441, 2, 44100, 441, 2},
          [](KivClearDialogueParameters* p) {
              *p = ClearDialogueTest::DefaultRecord();
              p->loudness.enable = true;
              p->loudness.noiseManagerEnable = true;
              p->level = 6;
          }},
         {"presence", {}, {48000, 256, 2, 48000, 256, 2},
          [](KivClearDialogueParameters* p) {
              *p = ClearDialogueTest::DefaultRecord();
              // The gain leaves its default of 6 while the filter is off, so the two fields vary
              // separately.
              p->presenceFilterEnable = false;
              p->presenceFilterGain = 4;
              p->inputGain = -3.0f;
          }}});
}
