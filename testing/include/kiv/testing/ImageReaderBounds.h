// Hostile FEAT, UNCO and COMP images against every reader of an effect, one
// value-parameterised suite run through the effect's three plug-in libraries.
//
// An effect joins with one line in a test source that links kiv-plugin-core:
//
//   INSTANTIATE_TEST_SUITE_P(Gain, ImageReaderBounds,
//                            ::testing::Values(Kiv::Testing::EffectPlugins{"Gain", definition, compiler,
//                                                                          processor, {}}),
//                            Kiv::Testing::EffectName);
//
// plus the payload offsets of the count words its images carry, if any,
// optionally a change to the default parameters (an effect whose default
// compiled image is too large to cut at every byte), and the module verbs
// that read its counted images (HeadReader). The
// tests are defined in testing/src/ImageReaderBounds.cpp, compiled once: the
// test executable links kiv-image-reader-bounds.
//
// The images are the plug-ins' own (default feature configuration and
// parameter group, compiled by the compiler), then damaged: blobs cut short,
// the stated total size moved below and above the real one with valid CRCs,
// embedded images (found by their header CRC) claiming more or fewer bytes
// than their outer image holds, count words that disagree with the sizes.
// Each must be refused by every reader (feature and parameter FromDataBlob,
// both compile paths, processor initialise and update); a sweep of extreme
// values over every payload word must leave nothing behind; each module
// reader of a counted image refuses a payload shorter than its head. Run
// under ASan, any read past an image shows as a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/plugin-core/ICompiler.h"
#include "kiv/plugin-core/IDefinition.h"
#include "kiv/plugin-core/IFeatureConfiguration.h"
#include "kiv/plugin-core/IParameterGroup.h"
#include "kiv/plugin-core/IProcessor.h"
#include "kiv/plugin-core/ISystemConfiguration.h"
#include "kiv/plugin-core/InterfaceIds.h"
#include "kiv/testing/AllocatorTest.h"
#include "kiv/testing/PluginLibrary.h"

namespace Kiv::Testing {

enum class ImageKind { Feature, Parameters, Compiled };

// A u32 in an image's payload that counts elements of the record, so that
// any other value disagrees with the image's size.
struct CountWord {
    ImageKind kind;
    std::uint32_t payloadOffset;  // from the start of the outer payload
    std::string name;
};

// A module verb given an image, or a bare payload, and its length; its result.
using ModuleRead = std::function<std::int32_t(const std::uint8_t* bytes, std::uint64_t length)>;

// A module-level reader of a counted image, whose head (the payload's first
// `headBytes`) holds the counts that size the rest. It is handed every
// payload shorter than the head, cut from the plug-in's valid image.
struct HeadReader {
    std::string verb;
    ImageKind kind;           // the plug-in image that holds the module image
    std::uint32_t imageAt;    // where the module image starts in it (an embedded one: not 0)
    std::uint32_t headBytes;
    bool barePayload;         // the verb takes the payload alone, not the image
    std::int32_t refusal;     // its result for a payload shorter than the head
    ModuleRead read;
};

// The module verb shapes as a ModuleRead: a size query, and readers into a
// record of kHeadReaderRecordBytes with and without the record's size.
inline constexpr std::uint64_t kHeadReaderRecordBytes = 64 * 1024;
template <auto Verb>
std::int32_t SizeQuery(const std::uint8_t* bytes, std::uint64_t length) {
    std::uint64_t size = 0;
    return Verb(bytes, length, &size);
}
template <class Record, auto Verb>
std::int32_t SizedRead(const std::uint8_t* bytes, std::uint64_t length) {
    std::vector<std::max_align_t> record(kHeadReaderRecordBytes / sizeof(std::max_align_t));
    return Verb(bytes, length, reinterpret_cast<Record*>(record.data()), kHeadReaderRecordBytes);
}
template <class Record, auto Verb>
std::int32_t UnsizedRead(const std::uint8_t* bytes, std::uint64_t length) {
    std::vector<std::max_align_t> record(kHeadReaderRecordBytes / sizeof(std::max_align_t));
    return Verb(bytes, length, reinterpret_cast<Record*>(record.data()));
}

struct EffectPlugins {
    std::string name;
    std::string definitionLibrary;
    std::string compilerLibrary;
    std::string processorLibrary;
    std::vector<CountWord> counts;
    // Applied to the default parameter group before its image is taken.
    std::function<void(Kiv::GenericSdk::IParameterGroup&)> shapeParameters = {};
    std::vector<HeadReader> headReaders = {};
};

inline void PrintTo(const EffectPlugins& e, std::ostream* os) { *os << e.name; }
// The instance name generator; defined beside the tests, so an executable that
// instantiates the suite without linking kiv-image-reader-bounds fails to link
// instead of running no reader test.
std::string EffectName(const ::testing::TestParamInfo<EffectPlugins>& info);

namespace ImageBytes {

inline std::uint32_t Word(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline void SetWord(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void SealHeader(std::vector<std::uint8_t>& b, std::size_t at) { SetWord(b, at + 32, kivCrc32(&b[at], 32)); }
// Both CRCs of the image at `at`, with the total size it states (which must
// lie within the bytes).
inline void Seal(std::vector<std::uint8_t>& b, std::size_t at) {
    SealHeader(b, at);
    const std::uint32_t total = Word(b, at + 4);
    SetWord(b, at + total - 4, kivCrc32(&b[at + 36], total - 40));
}

// Offsets of images embedded in the payload of the image `b`: a container
// version word followed, 32 bytes on, by the CRC of those 32 bytes.
inline std::vector<std::size_t> EmbeddedImages(const std::vector<std::uint8_t>& b) {
    std::vector<std::size_t> found;
    for (std::size_t at = KivImageHeaderSize; at + KivImageMinimumSize + KivImageTrailerSize <= b.size(); at += 4) {
        if (Word(b, at) == KivImageContainerVersion && kivCrc32(&b[at], 32) == Word(b, at + 32)) found.push_back(at);
    }
    return found;
}

// Reseals the embedded images (innermost first) and then the outer one.
inline void SealAll(std::vector<std::uint8_t>& b, const std::vector<std::size_t>& embedded) {
    for (auto it = embedded.rbegin(); it != embedded.rend(); ++it) {
        const std::uint32_t total = Word(b, *it + 4);
        if (total >= KivImageMinimumSize && *it + total + KivImageTrailerSize <= b.size()) {
            Seal(b, *it);
        } else {
            SealHeader(b, *it);
        }
    }
    Seal(b, 0);
}

}  // namespace ImageBytes

class ImageReaderBounds : public Kiv::PluginCore::Testing::AllocatorTest,
                          public ::testing::WithParamInterface<EffectPlugins> {
protected:
    using Blob = Kiv::PluginCore::IDataBlob;
    template <class T>
    using Ref = Kiv::PluginCore::Ref<T>;
    using Bytes = std::vector<std::uint8_t>;

    struct Hostile {
        std::string name;
        Bytes bytes;
    };

    void SetUp() override {
        AllocatorTest::SetUp();
        m_definitionLibrary = std::make_unique<Kiv::PluginCore::Testing::PluginLibrary>(GetParam().definitionLibrary);
        m_compilerLibrary = std::make_unique<Kiv::PluginCore::Testing::PluginLibrary>(GetParam().compilerLibrary);
        m_processorLibrary = std::make_unique<Kiv::PluginCore::Testing::PluginLibrary>(GetParam().processorLibrary);
        m_definition = m_definitionLibrary->Create<Kiv::GenericSdk::IDefinition>(Kiv::GenericSdk::IID_IDefinition);
        m_compiler = m_compilerLibrary->Create<Kiv::GenericSdk::ICompiler>(Kiv::GenericSdk::IID_ICompiler);
        ASSERT_TRUE(m_definition && m_compiler);
        m_feature.Reset(m_definition->CreateFeatureConfiguration());
        m_group.Reset(m_definition->CreateParameters(m_feature.Get()));
        Ref<Kiv::GenericSdk::ISystemConfiguration> system(m_definition->CreateSystemConfiguration());
        ASSERT_TRUE(m_feature && m_group && system);
        if (GetParam().shapeParameters) GetParam().shapeParameters(*m_group.Get());
        m_system.Reset(system->ToDataBlob());
        m_featureImage.Reset(m_feature->ToDataBlob());
        m_parametersImage.Reset(m_group->ToDataBlob());
        ASSERT_TRUE(m_system && m_featureImage && m_parametersImage);
        m_compiled.Reset(m_compiler->Compile(m_system.Get(), m_featureImage.Get(), m_parametersImage.Get()));
        ASSERT_TRUE(m_compiled) << "the default parameters compile";
        m_running = Processor();
        ASSERT_TRUE(m_running);
        ASSERT_EQ(m_running->InstanceInitialise2(m_system.Get(), m_featureImage.Get(), m_compiled.Get(), true), 0);
        if (const char* folder = std::getenv("KIV_IMAGE_SEED_DIR")) WriteSeedImages(folder);
    }
    // The valid images as seeds of the effect's image fuzzer
    // (FuzzEffectImages): "<folder>/<effect>-<kind>", behind the family byte.
    void WriteSeedImages(const std::string& folder) const {
        const struct {
            ImageKind kind;
            const char* name;
        } kinds[] = {{ImageKind::Feature, "feature"}, {ImageKind::Parameters, "parameters"}, {ImageKind::Compiled, "compiled"}};
        for (std::uint8_t family = 0; family < 3; ++family) {
            const Bytes image = Valid(kinds[family].kind);
            if (image.empty()) continue;
            std::ofstream file(folder + "/" + GetParam().name + "-" + kinds[family].name, std::ios::binary);
            file.put(static_cast<char>(family));
            file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        }
    }
    void TearDown() override {
        m_running.Reset();
        m_compiled.Reset();
        m_parametersImage.Reset();
        m_featureImage.Reset();
        m_system.Reset();
        m_group.Reset();
        m_feature.Reset();
        m_compiler.Reset();
        m_definition.Reset();
        AllocatorTest::TearDown();
    }

    Ref<Kiv::GenericSdk::IProcessor2> Processor() const {
        auto created = m_processorLibrary->Create<Kiv::GenericSdk::IProcessor>(Kiv::GenericSdk::IID_IProcessor);
        return Kiv::PluginCore::QueryAs<Kiv::GenericSdk::IProcessor2>(created.Get(), Kiv::GenericSdk::IID_IProcessor2);
    }
    Ref<Blob> NewBlob(const Bytes& bytes) const {
        Ref<Blob> blob = m_processorLibrary->Create<Blob>(Kiv::PluginCore::IID_IDataBlob);
        if (blob && !bytes.empty()) blob->Assign(bytes.data(), bytes.size());
        return blob;
    }
    static Bytes BytesOf(Blob* blob) {
        if (blob == nullptr || blob->GetData() == nullptr) return {};
        const auto* p = static_cast<const std::uint8_t*>(blob->GetData());
        return {p, p + blob->GetSize()};
    }
    Bytes Valid(ImageKind kind) const {
        switch (kind) {
            case ImageKind::Feature: return BytesOf(m_featureImage.Get());
            case ImageKind::Parameters: return BytesOf(m_parametersImage.Get());
            case ImageKind::Compiled: return BytesOf(m_compiled.Get());
        }
        return {};
    }

    // The damaged images every effect's readers must refuse.
    std::vector<Hostile> HostileImages(ImageKind kind) const {
        using namespace ImageBytes;
        const Bytes valid = Valid(kind);
        const std::uint32_t total = static_cast<std::uint32_t>(valid.size());
        std::vector<Hostile> cases;
        for (std::uint32_t n = 0; n < total; ++n) {
            cases.push_back({"blob cut to " + std::to_string(n) + " bytes", Bytes(valid.begin(), valid.begin() + n)});
        }
        for (std::uint32_t n = KivImageMinimumSize; n < total; ++n) {
            Bytes b(valid.begin(), valid.begin() + n);
            SetWord(b, 4, n);
            Seal(b, 0);
            cases.push_back({"stated and real total " + std::to_string(n) + " below the record's", b});
        }
        for (std::uint32_t extra : {1u, 2u, 3u, 4u, 8u, 44u, 4096u}) {
            Bytes b(valid.begin(), valid.end() - KivImageTrailerSize);
            b.resize(b.size() + extra + KivImageTrailerSize, 0);
            SetWord(b, 4, total + extra);
            Seal(b, 0);
            cases.push_back({"stated and real total " + std::to_string(extra) + " bytes above the record's", b});
        }
        for (std::uint32_t stated : {0u, 39u, total + 1, total + 4, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            Bytes b = valid;
            SetWord(b, 4, stated);
            SealHeader(b, 0);
            cases.push_back({"header states " + std::to_string(stated) + " bytes of " + std::to_string(total), b});
        }
        const std::vector<std::size_t> embedded = EmbeddedImages(valid);
        for (std::size_t at : embedded) {
            const std::uint32_t inner = Word(valid, at + 4);
            const std::string where = "embedded image at " + std::to_string(at);
            for (std::uint32_t claim : {inner + 4, inner + 44, inner + 4096, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
                Bytes b = valid;
                SetWord(b, at + 4, claim);
                SealHeader(b, at);
                Seal(b, 0);
                cases.push_back({where + " claims " + std::to_string(claim) + " bytes", b});
            }
            for (std::uint32_t claim : {inner - 4, inner - 44, KivImageMinimumSize, 0u}) {
                Bytes b = valid;
                SetWord(b, at + 4, claim);
                if (claim >= KivImageMinimumSize && at + claim <= b.size()) {
                    Seal(b, at);
                } else {
                    SealHeader(b, at);
                }
                Seal(b, 0);
                cases.push_back({where + " claims only " + std::to_string(claim) + " bytes", b});
            }
        }
        for (const CountWord& count : GetParam().counts) {
            if (count.kind != kind) continue;
            const std::size_t at = KivImageHeaderSize + count.payloadOffset;
            const std::uint32_t value = Word(valid, at);
            for (std::uint32_t other : {value + 1, value - 1, 0u, 0x80000000u, 0xFFFFFFFFu}) {
                if (other == value) continue;
                Bytes b = valid;
                SetWord(b, at, other);
                SealAll(b, embedded);
                cases.push_back({count.name + " " + std::to_string(other) + " instead of " + std::to_string(value), b});
            }
        }
        return cases;
    }

    // Every reader of `kind` refuses `image`; objects it was offered to stay unchanged.
    void ExpectRefused(ImageKind kind, const Hostile& image) {
        SCOPED_TRACE(image.name);
        Ref<Blob> blob = NewBlob(image.bytes);
        ASSERT_TRUE(blob);
        switch (kind) {
            case ImageKind::Feature: {
                EXPECT_FALSE(m_feature->FromDataBlob(blob.Get()));
                EXPECT_EQ(BytesOf(Ref<Blob>(m_feature->ToDataBlob()).Get()), Valid(kind)) << "feature changed";
                EXPECT_FALSE(Ref<Blob>(m_compiler->Compile(m_system.Get(), blob.Get(), m_parametersImage.Get())));
                ExpectInitialiseRefused(blob.Get(), m_compiled.Get());
                break;
            }
            case ImageKind::Parameters: {
                EXPECT_FALSE(m_group->FromDataBlob(blob.Get()));
                EXPECT_EQ(BytesOf(Ref<Blob>(m_group->ToDataBlob()).Get()), Valid(kind)) << "parameters changed";
                EXPECT_FALSE(Ref<Blob>(m_compiler->Compile(m_system.Get(), m_featureImage.Get(), blob.Get())));
                break;
            }
            case ImageKind::Compiled: {
                ExpectInitialiseRefused(m_featureImage.Get(), blob.Get());
                EXPECT_FALSE(m_running->InstanceUpdateCompiledParameters(blob.Get()));
                break;
            }
        }
    }
    void ExpectInitialiseRefused(Blob* feature, Blob* compiled) {
        auto processor = Processor();
        ASSERT_TRUE(processor);
        EXPECT_NE(processor->InstanceInitialise2(m_system.Get(), feature, compiled, true), 0);
        EXPECT_FALSE(processor->IsInitialised());
    }

    // Readers that take images without an expected answer: a feature
    // configuration and a parameter group of their own, a fresh processor.
    struct Scratch {
        Ref<Kiv::GenericSdk::IFeatureConfiguration> feature;
        Ref<Kiv::GenericSdk::IParameterGroup> group;
    };
    // Offers `image` to every reader of `kind` without expecting an answer.
    void Offer(ImageKind kind, const Bytes& image, Scratch& scratch) {
        Ref<Blob> blob = NewBlob(image);
        ASSERT_TRUE(blob);
        switch (kind) {
            case ImageKind::Feature: {
                scratch.feature->FromDataBlob(blob.Get());
                Ref<Blob> discarded(m_compiler->Compile(m_system.Get(), blob.Get(), m_parametersImage.Get()));
                Processor()->InstanceInitialise2(m_system.Get(), blob.Get(), m_compiled.Get(), true);
                break;
            }
            case ImageKind::Parameters: {
                scratch.group->FromDataBlob(blob.Get());
                Ref<Blob> discarded(m_compiler->Compile(m_system.Get(), m_featureImage.Get(), blob.Get()));
                break;
            }
            case ImageKind::Compiled:
                Processor()->InstanceInitialise2(m_system.Get(), m_featureImage.Get(), blob.Get(), true);
                m_running->InstanceUpdateCompiledParameters(blob.Get());
                break;
        }
    }

    void RefuseEveryHostileImage(ImageKind kind) {
        if (kind == ImageKind::Feature && Valid(kind).empty()) GTEST_SKIP() << "the effect has no feature image";
        const auto cases = HostileImages(kind);
        ASSERT_FALSE(cases.empty());
        for (const Hostile& c : cases) ExpectRefused(kind, c);
    }
    // Extreme values in each payload word in turn of part `part` of `parts`
    // (consecutive runs of words) of each image, the images resealed.
    void SweepPayloadWords(std::size_t part, std::size_t parts) {
        using namespace ImageBytes;
        for (ImageKind kind : {ImageKind::Feature, ImageKind::Parameters, ImageKind::Compiled}) {
            const Bytes valid = Valid(kind);
            if (valid.size() < KivImageHeaderSize + KivImageTrailerSize) continue;  // an effect without a feature image
            const std::vector<std::size_t> embedded = EmbeddedImages(valid);
            Scratch scratch{Ref<Kiv::GenericSdk::IFeatureConfiguration>(m_definition->CreateFeatureConfiguration()),
                            Ref<Kiv::GenericSdk::IParameterGroup>(m_definition->CreateParameters(m_feature.Get()))};
            ASSERT_TRUE(scratch.feature && scratch.group);
            const std::size_t words = (valid.size() - KivImageHeaderSize - KivImageTrailerSize + 3) / 4;
            for (std::size_t word = part * words / parts; word < (part + 1) * words / parts; ++word) {
                const std::size_t at = KivImageHeaderSize + 4 * word;
                for (std::uint32_t v : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FC00000u}) {
                    Bytes b = valid;
                    SetWord(b, at, v);
                    SealAll(b, embedded);
                    Offer(kind, b, scratch);
                }
            }
        }
    }

    // Every payload shorter than the reader's head, resealed, in an allocation
    // of exactly the bytes the verb is given: under ASan a read past them
    // fails the test. An image verb's bytes end with the payload CRC, so
    // only a read more than 4 bytes past the payload shows there; the
    // refusal code is checked at every length.
    void ExpectShortPayloadsRefused(const HeadReader& reader) const {
        using namespace ImageBytes;
        const Bytes valid = Valid(reader.kind);
        ASSERT_GE(valid.size(), std::size_t{reader.imageAt} + KivImageMinimumSize + reader.headBytes) << reader.verb;
        const auto begin = valid.begin() + reader.imageAt;
        for (std::uint32_t n = 0; n < reader.headBytes; ++n) {
            SCOPED_TRACE(reader.verb + " given a payload of " + std::to_string(n) + " bytes");
            Bytes image(begin, begin + KivImageHeaderSize + n);
            image.resize(image.size() + KivImageTrailerSize);
            SetWord(image, 4, static_cast<std::uint32_t>(image.size()));
            Seal(image, 0);
            const std::size_t from = reader.barePayload ? KivImageHeaderSize : 0;
            const std::size_t length = reader.barePayload ? n : image.size();
            const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[length]);
            if (length != 0) std::memcpy(exact.get(), image.data() + from, length);
            EXPECT_EQ(reader.read(exact.get(), length), reader.refusal);
        }
    }

    std::unique_ptr<Kiv::PluginCore::Testing::PluginLibrary> m_definitionLibrary;
    std::unique_ptr<Kiv::PluginCore::Testing::PluginLibrary> m_compilerLibrary;
    std::unique_ptr<Kiv::PluginCore::Testing::PluginLibrary> m_processorLibrary;
    Ref<Kiv::GenericSdk::IDefinition> m_definition;
    Ref<Kiv::GenericSdk::ICompiler> m_compiler;
    Ref<Kiv::GenericSdk::IFeatureConfiguration> m_feature;
    Ref<Kiv::GenericSdk::IParameterGroup> m_group;
    Ref<Blob> m_system;
    Ref<Blob> m_featureImage;
    Ref<Blob> m_parametersImage;
    Ref<Blob> m_compiled;
    Ref<Kiv::GenericSdk::IProcessor2> m_running;  // initialised with the valid images
};

}  // namespace Kiv::Testing
