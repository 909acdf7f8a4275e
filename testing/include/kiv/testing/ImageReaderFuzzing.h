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
// the very same record. The second read goes to the same memory, so that a
// record pointing into itself (an array behind its head) compares equal.
// False when one of these fails. Images are little-endian, as is every
// machine the tree builds on.
template <class Record, class SizeFromImage, class Read, class Check, class ImageSize, class Write>
bool ReaderFamilyHolds(const std::uint8_t* image, std::size_t length, SizeFromImage sizeFromImage, Read read,
                       Check check, ImageSize imageSize, Write write) {
    std::uint64_t size = 0;
    if (sizeFromImage(image, length, &size) != 0) return true;
    if (size < sizeof(Record) || size > (1u << 20)) return false;  // a size no record of this module has
    const auto bytes = static_cast<std::size_t>(size);
    void* memory = ::operator new(bytes, std::align_val_t{32});
    std::memset(memory, 0, bytes);
    auto* record = static_cast<Record*>(memory);
    bool holds = true;
    if (read(image, length, record, size) == 0 && check(record) == 0) {
        // A blob may run on past its image; the image is what its header states.
        std::uint32_t stated = 0;
        std::memcpy(&stated, image + 4, 4);
        std::uint64_t written = 0;
        std::vector<std::uint8_t> again;
        if (imageSize(record, &written) != 0 || written != stated || written > length) {
            holds = false;
        } else {
            again.resize(static_cast<std::size_t>(written));
            holds = write(again.data(), record) == 0;
        }
        if (holds && std::memcmp(again.data(), image, again.size()) != 0) {
            // A reader may normalise what its format repeats or ignores (the hard limiter's
            // duplicated active word, read last-wins; a flag word other than 1, read as
            // off): then the written image must read back to the very same record.
            const std::vector<std::uint8_t> first(static_cast<const std::uint8_t*>(memory),
                                                  static_cast<const std::uint8_t*>(memory) + bytes);
            std::memset(memory, 0, bytes);
            holds = read(again.data(), again.size(), record, size) == 0 &&
                    std::memcmp(first.data(), memory, bytes) == 0;
        }
    }
    ::operator delete(memory, std::align_val_t{32});
    return holds;
}

// A fuzzer's entry for one family: aborts where ReaderFamilyHolds is false.
template <class Record, class... Verbs>
void FuzzReaderFamily(const std::uint8_t* image, std::size_t length, Verbs... verbs) {
    if (!ReaderFamilyHolds<Record>(image, length, verbs...)) std::abort();
}

// The feature, parameter and compiled readers of an effect, through the module
// verbs of its traits type. `featureOf(parameters)` is the feature record a
// parameter record was made for (not called for an effect without one);
// `checkCompiled(compiled)` is the module's check of a compiled record.
// False when the family the input picks fails ReaderFamilyHolds.
template <class Traits, class FeatureOf, class CheckCompiled>
bool EffectImageHolds(const std::uint8_t* data, std::size_t size, FeatureOf featureOf, CheckCompiled checkCompiled) {
    using Feature = typename Traits::FeatureRecord;
    using Parameters = typename Traits::ParameterRecord;
    using Compiled = typename Traits::CompiledRecord;
    if (size == 0) return true;
    const std::uint8_t* image = data + 1;
    const std::size_t length = size - 1;
    switch (data[0] % 3) {
        case 0:
            if constexpr (Traits::HasFeature) {
                return ReaderFamilyHolds<Feature>(
                    image, length, Traits::Verbs.GetFeatureConfigurationSizeFromImage,
                    [](const std::uint8_t* i, std::uint64_t n, Feature* r, std::uint64_t) {
                        return Traits::Verbs.ReadFeatureConfigurationImage(i, n, r);
                    },
                    Traits::Verbs.CheckFeatureConfiguration, Traits::Verbs.GetFeatureConfigurationImageSize,
                    Traits::Verbs.WriteFeatureConfigurationImage);
            }
            return true;
        case 1:
            return ReaderFamilyHolds<Parameters>(
                image, length, Traits::Verbs.GetParametersSizeFromImage, Traits::Verbs.ReadParametersImage,
                [&](const Parameters* r) {
                    if constexpr (Traits::HasFeature) {
                        const Feature feature = featureOf(r);
                        if (Traits::Verbs.CheckFeatureConfiguration(&feature) != 0) return -1;
                        return static_cast<int>(Traits::Verbs.CheckParameters(&feature, r));
                    } else {
                        const Feature none{};
                        return static_cast<int>(Traits::Verbs.CheckParameters(&none, r));
                    }
                },
                Traits::Verbs.GetParametersImageSize, Traits::Verbs.WriteParametersImage);
        default:
            return ReaderFamilyHolds<Compiled>(
                image, length, Traits::Verbs.GetCompiledParametersSizeFromImage, Traits::Verbs.ReadCompiledParametersImage,
                [&](const Compiled* r) { return static_cast<int>(checkCompiled(r)); },
                Traits::Verbs.GetCompiledParametersImageSize, Traits::Verbs.WriteCompiledParametersImage);
    }
}

// The fuzzers' entry: aborts where EffectImageHolds is false.
template <class Traits, class FeatureOf, class CheckCompiled>
void FuzzEffectImages(const std::uint8_t* data, std::size_t size, FeatureOf featureOf, CheckCompiled checkCompiled) {
    if (!EffectImageHolds<Traits>(data, size, featureOf, checkCompiled)) std::abort();
}

}  // namespace Kiv::Testing
