// libFuzzer entry: one input is one model container. It goes through every
// reading step a loader takes: classification, header, band sum, the front
// end's head copy and sections, the layer records one by one, and the
// whole-container check.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kiv/clear-dialogue/ModelContainer.h"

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
    return 0;
}
