// The clear dialogue's default record and the independent image writer
// (image_writer.py, struct and zlib) shared by the records and plug-in tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/testing/Python.h"

namespace ClearDialogueTest {

// The single-precision value of 20 log10(0.25).
inline const float kQuarterDb = static_cast<float>(20.0 * std::log10(0.25));

// The defaults of the parameter tree, field by field.
inline KivClearDialogueParameters DefaultRecord()
{
    KivClearDialogueParameters p{};
    p.loudness.enable = false;
    p.loudness.targetLoudness = -18;
    p.loudness.preset = 3;
    p.loudness.discard = 0;
    p.loudness.latencyMode = 0;
    p.loudness.maxGain = 3;
    p.loudness.noiseManagerEnable = false;
    p.loudness.noiseManagerSpectralFlatness = 60;
    p.loudness.noiseManagerSumThreshold = 60;
    p.level = 0;
    p.inputGain = kQuarterDb;
    p.levelCurve = 0;
    p.dialogueMode = 0;
    p.presenceFilterEnable = true;
    p.presenceFilterGain = 6;
    p.centreInLRGain = kQuarterDb;
    p.centreOutGain = 2.0f;
    p.crossFadeSmoothing = 50.0f;
    return p;
}

inline std::string Hex(const std::vector<std::uint8_t>& b)
{
    std::string s;
    char digits[3];
    for (std::uint8_t x : b) {
        std::snprintf(digits, sizeof digits, "%02x", x);
        s += digits;
    }
    return s;
}

inline std::uint32_t FloatBits(float v)
{
    std::uint32_t w;
    std::memcpy(&w, &v, 4);
    return w;
}

// The writer's input line for one case.
inline std::string CaseLine(const KivModuleConfig& c, const KivClearDialogueParameters& p)
{
    std::ostringstream out;
    out << c.inputSampleRate << ' ' << c.inputFrameCount << ' ' << c.inputChannelCount;
    const KivClearDialogueLoudnessControl& l = p.loudness;
    const std::int64_t ints[] = {l.enable,  l.targetLoudness,     l.preset,
                                 l.discard, l.latencyMode,        l.maxGain,
                                 l.noiseManagerEnable, l.noiseManagerSpectralFlatness, l.noiseManagerSumThreshold,
                                 p.level};
    for (std::int64_t v : ints) out << ' ' << v;
    out << ' ' << FloatBits(p.inputGain) << ' ' << p.levelCurve << ' ' << p.dialogueMode << ' '
        << int{p.presenceFilterEnable} << ' ' << p.presenceFilterGain << ' ' << FloatBits(p.centreInLRGain) << ' '
        << FloatBits(p.centreOutGain) << ' ' << FloatBits(p.crossFadeSmoothing) << '\n';
    return out.str();
}

struct ImageCaseLine {
    KivModuleConfig config;
    KivClearDialogueParameters params;
};
struct WrittenImages {
    std::string unco;  // hex
    std::string comp;  // hex, the record compiled for the case's configuration
};

// The images image_writer.py writes for each case; empty when it fails.
inline std::vector<WrittenImages> WriteImagesInPython(const std::vector<ImageCaseLine>& cases)
{
    std::string input;
    for (const ImageCaseLine& c : cases) input += CaseLine(c.config, c.params);
    const auto result = Kiv::Testing::RunPython(
        "import runpy\nrunpy.run_path('" KIV_SOURCE_DIR "/clear-dialogue/tests/image_writer.py', run_name='__main__')\n",
        input);
    std::vector<WrittenImages> written;
    if (result.exitCode != 0) return written;
    std::istringstream lines(result.output);
    WrittenImages w;
    while (lines >> w.unco >> w.comp) written.push_back(w);
    return written;
}

}  // namespace ClearDialogueTest
