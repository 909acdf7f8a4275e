// The enhancer's handle and engine context, shared by the object and the frame step.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>

#include "kiv/clear-dialogue/CentreExtractor.h"
#include "kiv/clear-dialogue/ClearDialogueEnhancer.h"
#include "kiv/clear-dialogue/EnhancerLoudness.h"
#include "kiv/clear-dialogue/SpectralFrontEnd.h"
#include "kiv/nn-runtime/NeuralRuntime.h"

struct EnhancerEngine {
    std::int32_t channels;
    EnhancerSettings settings;
    EnhancerUpmixSettings upmix;
    float inputGain;
    float centreOutGain;
    float centreInGain;
    float upmixGain;
    std::int32_t activeMask;
    std::int32_t customLoaded[2];
    EnhancerDelayLine delays[kEnhancerMaxChannels];
    DialogueRemixStage remix[2];
    EnhancerLevelCurve customCurves[2];
    EnhancerLoudnessSettings loudnessSettings;
    std::int32_t loudnessControl;
    EnhancerDelayLine rings[3];
    CentreExtractor* extractors[2];
    BiquadStage presence[3][4];
    std::int32_t modelChannels;
    std::int32_t modelLatency;
    SpectralFrontEndHandle* frontEnd;
    void* frontEndBlock;
    EnhancerLoudnessStage* loudness;
    std::int32_t centreFolded;
    float* frames[kEnhancerMaxChannels];
    std::int32_t extendedOutput;
};

struct ClearDialogueEnhancer {
    EnhancerEngine* engine;
    NeuralRuntimeHandle* runtime;
    std::int32_t featureBytes;  // scratch layout: features, masks, then the work area
    std::int32_t maskBytes;
    std::int32_t workBytes;
    std::int32_t extendedOutput;
};
