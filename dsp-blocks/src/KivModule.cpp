#include "kiv/dsp/KivModule.h"

KivModuleResult KivModuleCheckRatesAndFrames(const KivModuleConfig* config, std::uint32_t minFrames,
                                             std::uint32_t maxFrames) noexcept {
    if (config == nullptr) return KivResult::NullArgument;
    if (KivModuleFindSharedSampleRate(config->inputSampleRate) < 0 ||
        config->outputSampleRate != config->inputSampleRate) {
        return KivResult::SampleRateUnsupported;
    }
    if (!KivModuleInRange(config->inputFrameCount, minFrames, maxFrames) ||
        config->outputFrameCount != config->inputFrameCount) {
        return KivResult::FrameCountUnsupported;
    }
    return KivResult::Success;
}

KivModuleResult KivModuleCheckChannelCounts(const KivModuleConfig& config, std::uint32_t minChannels,
                                            std::uint32_t maxChannels) noexcept {
    if (!KivModuleInRange(config.inputChannelCount, minChannels, maxChannels)) return KivResult::InputChannelsUnsupported;
    if (!KivModuleInRange(config.outputChannelCount, minChannels, maxChannels)) {
        return KivResult::OutputChannelsUnsupported;
    }
    if (config.outputChannelCount != config.inputChannelCount) return KivResult::InputChannelsUnsupported;
    return KivResult::Success;
}

KivModuleResult KivModuleCheckStreamConfiguration(const KivModuleConfig* config, std::uint32_t minFrames,
                                                  std::uint32_t maxFrames, std::uint32_t minChannels,
                                                  std::uint32_t maxChannels) noexcept {
    if (const KivModuleResult r = KivModuleCheckRatesAndFrames(config, minFrames, maxFrames); r != KivResult::Success) {
        return r;
    }
    return KivModuleCheckChannelCounts(*config, minChannels, maxChannels);
}
