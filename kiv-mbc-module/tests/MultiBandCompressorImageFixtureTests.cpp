// Today's multi-band compressor images, kept as fixtures (kiv/testing/ImageFixtures.h).
#include "kiv/mbc/MultiBandCompressorModuleVerbs.h"
#include "kiv/testing/ImageFixtures.h"

namespace {

// Bands of equal width on a log scale from 0 Hz to 20 kHz, as the tests' records are.
void Bands(KivMultiBandCompressorParameters* p, std::uint32_t mode)
{
    p->compressorMode = mode;
    p->crossFadeSmoothing = 20.0f;
    const float edges[] = {0.0f, 120.0f, 500.0f, 2000.0f, 6000.0f, 20000.0f};
    // Taken from the record, which has to hold its band count already. The table has edges for at
    // most five bands.
    const std::uint32_t n = p->bandCount;
    for (std::uint32_t i = 0; i < n; ++i) {
        // The last band reaches up to 20 kHz whatever the count: one band spans 0 to 20000, and
        // three span 0 to 120, 120 to 500 and 500 to 20000.
        const float upper = i + 1 == n ? 20000.0f : edges[i + 1];
        // Thresholds rise by 1 per band, from -24 to -20 for five, so bands written in the wrong
        // order would change the image.
        p->bands[i] = {1, edges[i], upper, -24.0f + static_cast<float>(i), 4.0f, 5, 250, 0, 0, 100.0f, -100.0f, 0, 0};
    }
}

}  // namespace

TEST(MultiBandCompressorImages, AreWrittenAndRefusedAsTheFixturesShow)
{
    Kiv::Testing::CheckImageFixtureCases(
        KIV_IMAGE_FIXTURES("mbc"), Kiv::GenericSdk::kivMultiBandCompressorModuleVerbs<KivMultiBandCompressorUuid>,
        {{"three-bands", {3}, {48000, 256, 2, 48000, 256, 2}, [](KivMultiBandCompressorParameters* p) { Bands(p, 0); }},
         {"one-band", {1}, {96000, 256, 2, 96000, 256, 2},
          [](KivMultiBandCompressorParameters* p) {
              Bands(p, 0);
              p->preGain = 2.0f;
          }},
         {"five-bands-floating", {5}, {48000, 480, 2, 48000, 480, 2},
          [](KivMultiBandCompressorParameters* p) {
              Bands(p, 1);
              // Band 2 exists here because the case has five bands.
              p->bands[2].centerProtectionEnable = 1;
          }}});
}
