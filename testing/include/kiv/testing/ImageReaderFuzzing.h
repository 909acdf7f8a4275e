// What the image-reader fuzzers of every module do with one input: the first
// byte picks the reader family, the rest is the image, handed over with its
// real length. Header only, no test framework: the fuzzers build it alone.
// FuzzEffectImages runs the three families of an effect through its traits
// (kiv/plugin-core/effect/EffectTraits.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace Kiv::Testing {

// One reader family of a module: the size query, the reader, the record's
// check, and the writer's size and write, each a callable on the record type.
// An image the reader takes is read into a record of exactly the size it
// asked for (ASan sees any write past it); when the record passes its check,
// writing it again must give the very same bytes, or bytes that read back to
// the very same record. Images are little-endian,
// as is every machine the tree builds on.
template <class Record, class SizeFromImage, class Read, class Check, class ImageSize, class Write>
void FuzzReaderFamily(const std::uint8_t* image, std::size_t length, SizeFromImage sizeFromImage, Read read,
                      Check check, ImageSize imageSize, Write write) {
    std::uint64_t size = 0;
    if (sizeFromImage(image, length, &size) != 0) return;
    if (size < sizeof(Record) || size > (1u << 20)) std::abort();  // a size no record of this module has
    void* memory = ::operator new(static_cast<std::size_t>(size), std::align_val_t{32});
    std::memset(memory, 0, static_cast<std::size_t>(size));
    auto* record = static_cast<Record*>(memory);
    if (read(image, length, record, size) == 0 && check(record) == 0) {
        // A blob may run on past its image; the image is what its header states.
        std::uint32_t stated = 0;
        std::memcpy(&stated, image + 4, 4);
        std::uint64_t written = 0;
        if (imageSize(record, &written) != 0 || written != stated || written > length) std::abort();
        std::vector<std::uint8_t> again(static_cast<std::size_t>(written));
        if (write(again.data(), record) != 0) std::abort();
        if (std::memcmp(again.data(), image, written) != 0) {
            // A reader may normalise what its format repeats or ignores (the hard limiter's
            // duplicated active word, read last-wins): then the written image must read back
            // to the very same record.
            void* second = ::operator new(static_cast<std::size_t>(size), std::align_val_t{32});
            std::memset(second, 0, static_cast<std::size_t>(size));
            const bool same = read(again.data(), written, static_cast<Record*>(second), size) == 0 &&
                              std::memcmp(second, memory, static_cast<std::size_t>(size)) == 0;
            ::operator delete(second, std::align_val_t{32});
            if (!same) std::abort();
        }
    }
    ::operator delete(memory, std::align_val_t{32});
}

// The feature, parameter and compiled readers of an effect, through the module
// verbs of its traits type. `featureOf(parameters)` is the feature record a
// parameter record was made for (not called for an effect without one);
// `checkCompiled(compiled)` is the module's check of a compiled record.
template <class Traits, class FeatureOf, class CheckCompiled>
void FuzzEffectImages(const std::uint8_t* data, std::size_t size, FeatureOf featureOf, CheckCompiled checkCompiled) {
    using Feature = typename Traits::FeatureRecord;
    using Parameters = typename Traits::ParameterRecord;
    using Compiled = typename Traits::CompiledRecord;
    if (size == 0) return;
    const std::uint8_t* image = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 3) {
        case 0:
            if constexpr (Traits::HasFeature) {
                FuzzReaderFamily<Feature>(
                    image, length, Traits::GetFeatureConfigurationSizeFromImage,
                    [](const std::uint8_t* i, std::uint64_t n, Feature* r, std::uint64_t) {
                        return Traits::ReadFeatureConfigurationImage(i, n, r);
                    },
                    Traits::CheckFeatureConfiguration, Traits::GetFeatureConfigurationImageSize,
                    Traits::WriteFeatureConfigurationImage);
            }
            break;
        case 1:
            FuzzReaderFamily<Parameters>(
                image, length, Traits::GetParametersSizeFromImage, Traits::ReadParametersImage,
                [&](const Parameters* r) {
                    if constexpr (Traits::HasFeature) {
                        const Feature feature = featureOf(r);
                        if (Traits::CheckFeatureConfiguration(&feature) != 0) return -1;
                        return static_cast<int>(Traits::CheckParameters(&feature, r));
                    } else {
                        const Feature none{};
                        return static_cast<int>(Traits::CheckParameters(&none, r));
                    }
                },
                Traits::GetParametersImageSize, Traits::WriteParametersImage);
            break;
        default:
            FuzzReaderFamily<Compiled>(
                image, length, Traits::GetCompiledParametersSizeFromImage, Traits::ReadCompiledParametersImage,
                [&](const Compiled* r) { return static_cast<int>(checkCompiled(r)); },
                Traits::GetCompiledParametersImageSize, Traits::WriteCompiledParametersImage);
            break;
    }
}

}  // namespace Kiv::Testing
