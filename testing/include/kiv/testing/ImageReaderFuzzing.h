// What the image-reader fuzzers of every module do with one input: the first
// byte picks the reader family, the rest is the image, handed over with its
// real length. Header only, no test framework: the fuzzers build it alone.
// FuzzEffectImages runs the three families of an effect through its traits
// (kiv/plugin-core/effect/EffectTraits.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kiv/dsp/KivModule.h"

namespace Kiv::Testing {

// One reader family of a module: the size query, the reader, the record's
// check, and the writer's size and write, each a callable on the record type.
// An image the reader takes is read into a record of exactly the size it
// asked for (ASan sees any write past it); when the record passes its check,
// writing it again must give the very same bytes. Images are little-endian,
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
        if (write(again.data(), record) != 0 || std::memcmp(again.data(), image, written) != 0) std::abort();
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

// Seeds for FuzzEffectImages, written by the module itself: the feature
// image of `feature`, the default parameters for it and their compiled form
// at the traits' default input/output configuration, each behind its family
// byte, into `folder` (the fuzzer's scratch corpus, named by the test in
// KIV_FUZZ_SEED_DIR). Nothing is written when a step fails.
template <class Traits>
void WriteEffectSeeds(const char* folder, const typename Traits::FeatureRecord& feature) {
    if (folder == nullptr || *folder == '\0') return;
    const auto save = [folder](const char* name, std::uint8_t family, const std::vector<std::uint8_t>& image) {
        const std::string path = std::string(folder) + "/" + name;
        if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fputc(family, file);
            std::fwrite(image.data(), 1, image.size(), file);
            std::fclose(file);
        }
    };
    const auto block = [](std::uint64_t size) {
        void* memory = ::operator new(static_cast<std::size_t>(size), std::align_val_t{32});
        std::memset(memory, 0, static_cast<std::size_t>(size));
        return memory;
    };
    const auto release = [](void* memory) { ::operator delete(memory, std::align_val_t{32}); };
    std::uint64_t size = 0;
    if constexpr (Traits::HasFeature) {
        if (Traits::GetFeatureConfigurationImageSize(&feature, &size) == 0) {
            std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
            if (Traits::WriteFeatureConfigurationImage(image.data(), &feature) == 0) save("feature", 0, image);
        }
    }
    std::uint32_t io[3] = {48000, 256, 2};
    if constexpr (requires { Traits::DefaultInputOutput; }) {
        for (int i = 0; i < 3; ++i) io[i] = Traits::DefaultInputOutput[i];
    }
    const KivModuleConfig config{io[0], io[1], io[2], io[0], io[1], io[2]};
    if (Traits::GetParametersSize(&feature, &size) != 0 || size == 0 || size > (1u << 24)) return;
    void* parameters = block(size);
    auto* record = static_cast<typename Traits::ParameterRecord*>(parameters);
    if (Traits::InitialiseParameters(&feature, record) == 0 && Traits::GetParametersImageSize(record, &size) == 0) {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
        if (Traits::WriteParametersImage(image.data(), record) == 0) save("parameters", 1, image);
        std::uint64_t compiledSize = 0, scratchSize = 0;
        if (Traits::GetCompiledParametersSize(&config, &feature, &compiledSize) == 0 && compiledSize != 0 &&
            compiledSize <= (1u << 26)) {
            if constexpr (Traits::HasCompileScratch) {
                if (Traits::GetCompileScratchSize(&config, &feature, &scratchSize) != 0) scratchSize = 0;
            }
            void* compiled = block(compiledSize);
            void* scratch = scratchSize != 0 ? block(scratchSize) : nullptr;
            auto* result = static_cast<typename Traits::CompiledRecord*>(compiled);
            if (Traits::CompileParameters(&config, &feature, record, result, scratch) == 0 &&
                Traits::GetCompiledParametersImageSize(result, &size) == 0) {
                std::vector<std::uint8_t> compiledImage(static_cast<std::size_t>(size));
                if (Traits::WriteCompiledParametersImage(compiledImage.data(), result) == 0)
                    save("compiled", 2, compiledImage);
            }
            if (scratch != nullptr) release(scratch);
            release(compiled);
        }
    }
    release(parameters);
}

}  // namespace Kiv::Testing
