// libFuzzer entry: one input is one model container. It goes through every
// reading step a loader takes: classification, header, band sum, the front
// end's head copy and sections, the layer records one by one, and the
// whole-container check; then the spectral front end is built from it and
// runs one analysis and one synthesis.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kiv/clear-dialogue/ModelContainer.h"
#include "kiv/clear-dialogue/SpectralFrontEnd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    // An exact-size copy, so that any read past the end is caught.
    std::vector<std::uint8_t> container(data, data + size);
    const auto length = static_cast<std::uint32_t>(size);
    std::int32_t kind = 0, version = 0, layout = 0, enciphered = 0;
    if (IdentifyModelHeader(container.data(), length, &kind, &version, &layout, &enciphered) != 0) return 0;
    if (length < kModelHeaderBytes) return 0;

    std::uint8_t header[kModelHeaderBytes];
    std::memcpy(header, container.data(), sizeof header);
    ModelCipherContext context;
    ModelCipherInit(&context, BuiltInModelKey());
    if (enciphered != 0) ModelCipherDecrypt(&context, header, sizeof header);

    ModelDescriptor descriptor;
    ReadModelHeader(&descriptor, nullptr, container.data(), length, enciphered, header, sizeof header);

    std::vector<std::uint8_t> head(20480);
    std::uint32_t headBytes = 0;
    if (CopyModelHead(head.data(), static_cast<std::uint32_t>(head.size()), container.data(), length, enciphered,
                      &headBytes) == 0) {
        head.resize(headBytes);
        ModelSections sections;
        if (ReadModelHeader(&descriptor, &sections, head.data(), headBytes, 0, head.data(), headBytes) == 0) {
            volatile float sink = sections.Window()[descriptor.fftSize - 1];
            if (descriptor.bandWeightCount > 0) sink = sections.BandWeights()[descriptor.bandWeightCount - 1];
            (void)sink;
        }
    }

    std::uint8_t record[112];
    ModelCursor cursor{container.data(), container.data() + container.size()};
    const std::uint8_t* section =
        TakeFirstModelSection(header, record, sizeof record, &context, &cursor, 64, enciphered);
    for (int i = 0; section != nullptr && i < 64; ++i) {
        volatile std::uint8_t sink = section[0];
        (void)sink;
        section = TakeModelSection(&context, record, sizeof record, &cursor, (i % 3 == 2) ? 112 : 48, enciphered);
    }

    std::vector<std::uint8_t> copy(container);
    ModelCipherDecryptAndVerify(&context, copy.data(), length, BuiltInModelKey());

    // The front end sees at most the enhancer's cap of the container.
    const std::uint32_t capped = length < 20480u ? length : 20480u;
    std::uint32_t bytes = 0, scratchBytes = 0, featureBytes = 0, maskBytes = 0;
    if (SpectralFrontEndGetSizes(container.data(), capped, 128, 0, &bytes, &scratchBytes, &featureBytes,
                                 &maskBytes) != 0 ||
        bytes > (64u << 20) || scratchBytes > (64u << 20)) {
        return 0;
    }
    std::vector<std::uint64_t> memory(bytes / 8 + 1), scratch(scratchBytes / 8 + 1);
    SpectralFrontEndHandle* frontEnd = nullptr;
    if (SpectralFrontEndCreate(&frontEnd, memory.data(), bytes, container.data(), capped, 128, 0) != 0) return 0;
    std::int32_t hop = 0, channels = 0;
    SpectralFrontEndQuery(frontEnd, nullptr, &hop, &channels, nullptr, nullptr);
    std::vector<float> input(static_cast<std::size_t>(hop));
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    std::vector<float> features(featureBytes / 4), masks(maskBytes / 4, 0.0f);
    std::vector<std::vector<float>> out(6, std::vector<float>(static_cast<std::size_t>(hop)));
    const float* in[3] = {input.data(), input.data(), nullptr};
    float* dialogue[3] = {out[0].data(), out[1].data(), out[2].data()};
    float* background[3] = {out[3].data(), out[4].data(), out[5].data()};
    for (int frame = 0; frame < 2; ++frame) {
        SpectralFrontEndAnalyse(frontEnd, in, features.data(), hop, channels, scratch.data());
        SpectralFrontEndSynthesise(frontEnd, masks.data(), dialogue, background, nullptr, hop, channels,
                                   scratch.data());
    }
    SpectralFrontEndRelease(frontEnd);
    return 0;
}
