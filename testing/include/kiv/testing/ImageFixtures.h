// Stored FEAT, UNCO and COMP images of an effect, and the codes its readers
// give for damaged copies of them: a change to the image code must write the
// same bytes and refuse the same images with the same codes.
//
// An effect's test lists a few cases (a feature record, a configuration and a
// change to the default parameters), takes their images through its module
// verbs and checks them against the fixture files beside the test:
//
//   for (const auto& c : cases)
//       Kiv::Testing::CheckImageFixtures(KIV_IMAGE_FIXTURES("downmix"), c.name, ImagesOf(verbs, c));
//
// Per image `<case>-<family>.bin` holds the bytes and
// `<case>-<family>.codes` a line per damaged copy: the size query's code, the
// reader's code and, where the reader took the copy, the CRC-32 of the image
// written again from what it read. With KIV_RECORD_IMAGE_FIXTURES=1 in the
// environment the files are written instead of compared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/dsp/KivModule.h"
#include "kiv/plugin-core/BinaryImage.h"
#include "kiv/plugin-core/effect/ModuleVerbs.h"
#include "kiv/testing/AlignedBuffers.h"
#include "kiv/testing/ImageReaderBounds.h"

// The fixture folder of an effect, beside the test source that names it.
#define KIV_IMAGE_FIXTURES(effect) (std::filesystem::path(__FILE__).parent_path() / "image-fixtures" / (effect))

namespace Kiv::Testing {

// One image as its effect wrote it, with the readers of its family and the
// writer that writes a read record again.
struct FixtureImage {
    std::string family;  // "feature", "parameters", "compiled"
    std::vector<std::uint8_t> bytes;
    std::function<std::int32_t(const std::uint8_t*, std::uint64_t, std::uint64_t*)> sizeFromImage;
    std::function<std::int32_t(const std::uint8_t*, std::uint64_t, void* record, std::uint64_t size)> read;
    std::function<std::int32_t(const void* record, std::vector<std::uint8_t>* image)> write;
};

namespace ImageFixtureDetail {

// Where two images part: "" when they are the same.
inline std::string FirstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a == b) return "";
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(at);
}

inline bool Recording() {
    const char* record = std::getenv("KIV_RECORD_IMAGE_FIXTURES");
    return record != nullptr && std::strcmp(record, "1") == 0;
}

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stored text at `path`, or the text written there when recording.
inline void Compare(const std::filesystem::path& path, const std::string& text) {
    if (Recording()) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing (KIV_RECORD_IMAGE_FIXTURES=1 writes it)";
    const std::string stored = ReadText(path);
    if (stored == text) return;
    // The first line that differs, not two walls of hex.
    std::istringstream a(stored), b(text);
    std::string left, right;
    for (int line = 1;; ++line) {
        const bool moreLeft = static_cast<bool>(std::getline(a, left));
        const bool moreRight = static_cast<bool>(std::getline(b, right));
        if (!moreLeft && !moreRight) break;
        if (left != right || moreLeft != moreRight) {
            ADD_FAILURE() << path << " line " << line << ": stored \"" << left << "\", now \"" << right << "\"";
            return;
        }
        left.clear();
        right.clear();
    }
}

struct Damaged {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// Copies of `image` damaged as hostile or broken blobs are: cut short, the
// header's fields and CRCs changed, the stated size moved with the bytes
// (valid CRCs), every payload word set to values that break counts and
// ranges, embedded images claiming other sizes.
inline std::vector<Damaged> Damages(const std::vector<std::uint8_t>& image) {
    using namespace ImageBytes;
    std::vector<Damaged> damaged;
    const std::vector<std::size_t> embedded = EmbeddedImages(image);
    const auto add = [&](std::string name, std::vector<std::uint8_t> bytes) {
        damaged.push_back({std::move(name), std::move(bytes)});
    };
    for (const std::size_t length : {std::size_t{0}, std::size_t{36}, std::size_t{39}, image.size() - 4,
                                     image.size() - 1}) {
        if (length < image.size()) add("cut-to-" + std::to_string(length), {image.begin(), image.begin() + length});
    }
    const auto resealed = [&](auto change) {
        std::vector<std::uint8_t> b = image;
        change(b);
        SealAll(b, embedded);
        return b;
    };
    add("container-version", resealed([](auto& b) { SetWord(b, 0, 2); }));
    add("tag", resealed([](auto& b) { b[8] ^= 0x20; }));
    add("uuid", resealed([](auto& b) { b[12] ^= 1; }));
    add("version", resealed([](auto& b) { SetWord(b, 28, Word(b, 28) + 1); }));
    {
        std::vector<std::uint8_t> b = image;
        b[33] ^= 1;
        add("header-crc", b);
        b = image;
        b[b.size() - 1] ^= 1;
        add("payload-crc", b);
    }
    // The stated size below and above the bytes, then the payload itself
    // shorter and longer with the size it states.
    {
        std::vector<std::uint8_t> b = image;
        SetWord(b, 4, Word(b, 4) + 4);
        SealHeader(b, 0);
        add("states-more-than-given", b);
    }
    for (const std::uint32_t less : {4u, 8u}) {
        if (image.size() < KivImageMinimumSize + less) continue;
        std::vector<std::uint8_t> b(image.begin(), image.end() - less);
        SetWord(b, 4, static_cast<std::uint32_t>(b.size()));
        Seal(b, 0);
        add("payload-" + std::to_string(less) + "-shorter", b);
    }
    for (const std::uint32_t more : {4u, 64u}) {
        std::vector<std::uint8_t> b = image;
        b.insert(b.end() - 4, more, 0);
        SetWord(b, 4, static_cast<std::uint32_t>(b.size()));
        Seal(b, 0);
        add("payload-" + std::to_string(more) + "-longer", b);
    }
    // Counts and fixed fields come first; a long filter blob is sampled at its ends.
    const std::size_t end = image.size() - KivImageTrailerSize;
    for (std::size_t at = KivImageHeaderSize; at + 4 <= end; at += 4) {
        if (at >= KivImageHeaderSize + 256 && at + 16 < end) continue;
        const std::uint32_t value = Word(image, at);
        for (const std::uint32_t v : {0u, 1u, value + 1, 0xFFFFFFFFu}) {
            if (v == value) continue;
            add("word-" + std::to_string(at) + "=" + std::to_string(v), resealed([&](auto& b) { SetWord(b, at, v); }));
        }
    }
    for (const std::size_t at : embedded) {
        for (const std::int32_t delta : {-4, 4}) {
            add("embedded-" + std::to_string(at) + "-size" + (delta < 0 ? "-4" : "+4"),
                resealed([&](auto& b) { SetWord(b, at + 4, Word(b, at + 4) + delta); }));
        }
    }
    return damaged;
}

// "size <code> read <code> [crc of the image written again]" for one copy.
inline std::string Outcome(const FixtureImage& image, const std::vector<std::uint8_t>& bytes,
                           std::uint64_t recordSize) {
    // A null-free pointer for the empty copy: the reader is given zero bytes.
    const std::uint8_t none = 0;
    const std::uint8_t* data = bytes.empty() ? &none : bytes.data();
    std::uint64_t size = 0;
    const std::int32_t sized = image.sizeFromImage(data, bytes.size(), &size);
    std::ostringstream line;
    line << "size " << sized;
    if (sized == 0) {
        line << " (" << size << ")";
        if (size > (1u << 22)) return line.str() + " too large to read";
        recordSize = size;
    }
    AlignedMemory record(static_cast<std::size_t>(recordSize));
    const std::int32_t read = image.read(data, bytes.size(), record.bytes(), recordSize);
    line << " read " << read;
    if (read == 0) {
        std::vector<std::uint8_t> again;
        const std::int32_t written = image.write(record.bytes(), &again);
        line << " write " << written;
        if (written == 0) {
            char crc[16];
            std::snprintf(crc, sizeof(crc), " %08x", kivCrc32(again.data(), again.size()));
            line << crc;
        }
    }
    return line.str();
}

}  // namespace ImageFixtureDetail

// Compares the images of one case with its fixtures: the bytes, the stored
// images read and written again, and the codes for every damaged copy.
inline void CheckImageFixtures(const std::filesystem::path& folder, const std::string& name,
                               const std::vector<FixtureImage>& images) {
    using namespace ImageFixtureDetail;
    for (const FixtureImage& image : images) {
        SCOPED_TRACE(name + "-" + image.family);
        const std::filesystem::path stem = folder / (name + "-" + image.family);
        const std::filesystem::path file = stem.string() + ".bin";
        if (Recording()) {
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
        }
        const std::string text = ReadText(file);
        const std::vector<std::uint8_t> stored(text.begin(), text.end());
        ASSERT_FALSE(stored.empty()) << file << " is missing (KIV_RECORD_IMAGE_FIXTURES=1 writes it)";
        EXPECT_EQ(FirstDifference(stored, image.bytes), "") << "the image written now against " << file;

        std::uint64_t recordSize = 0;
        ASSERT_EQ(image.sizeFromImage(stored.data(), stored.size(), &recordSize), 0);
        AlignedMemory record(static_cast<std::size_t>(recordSize));
        ASSERT_EQ(image.read(stored.data(), stored.size(), record.bytes(), recordSize), 0);
        std::vector<std::uint8_t> again;
        ASSERT_EQ(image.write(record.bytes(), &again), 0);
        EXPECT_EQ(FirstDifference(stored, again), "") << "the stored image read and written again";

        std::string codes;
        codes += "record-size+4: " + Outcome(image, stored, recordSize + 4) + "\n";
        for (const Damaged& d : Damages(stored)) codes += d.name + ": " + Outcome(image, d.bytes, recordSize) + "\n";
        Compare(stem.string() + ".codes", codes);
    }
}

// The image families of an effect through its module verbs: the feature
// image (where the effect has one), the default parameters changed by
// `shape`, and their compiled record for `config`.
template <class Verbs>
std::vector<FixtureImage> ImagesThroughVerbs(
    const Verbs& verbs, const typename Verbs::FeatureRecord& feature, const KivModuleConfig& config,
    const std::function<void(typename Verbs::ParameterRecord*)>& shape = {}) {
    using Feature = typename Verbs::FeatureRecord;
    using Parameters = typename Verbs::ParameterRecord;
    using Compiled = typename Verbs::CompiledRecord;
    constexpr bool hasFeature = !std::is_same_v<Feature, Kiv::GenericSdk::NoFeatureRecord>;
    std::vector<FixtureImage> images;
    // The image `write` writes, of the size `imageSize` answers.
    const auto written = [](auto imageSize, auto write) {
        std::uint64_t size = 0;
        const std::int32_t sized = imageSize(&size);
        std::vector<std::uint8_t> bytes(sized == 0 ? static_cast<std::size_t>(size) : 0);
        EXPECT_EQ(sized, 0);
        if (sized == 0) {
            EXPECT_EQ(write(bytes.data()), 0);
        }
        return bytes;
    };

    if constexpr (hasFeature) {
        FixtureImage image{"feature",
                           written([&](std::uint64_t* size) { return verbs.GetFeatureConfigurationImageSize(&feature, size); },
                                   [&](std::uint8_t* b) { return verbs.WriteFeatureConfigurationImage(b, &feature); }),
                           verbs.GetFeatureConfigurationSizeFromImage,
                           [&verbs](const std::uint8_t* i, std::uint64_t n, void* r, std::uint64_t) {
                               return verbs.ReadFeatureConfigurationImage(i, n, static_cast<Feature*>(r));
                           },
                           [&verbs](const void* r, std::vector<std::uint8_t>* out) {
                               const auto* f = static_cast<const Feature*>(r);
                               std::uint64_t size = 0;
                               if (const auto s = verbs.GetFeatureConfigurationImageSize(f, &size); s != 0) return s;
                               out->resize(static_cast<std::size_t>(size));
                               return verbs.WriteFeatureConfigurationImage(out->data(), f);
                           }};
        images.push_back(std::move(image));
    }

    std::uint64_t parametersSize = 0;
    EXPECT_EQ(verbs.GetParametersSize(&feature, &parametersSize), 0);
    AlignedMemory parameters(static_cast<std::size_t>(parametersSize));
    auto* params = reinterpret_cast<Parameters*>(parameters.bytes());
    EXPECT_EQ(verbs.InitialiseParameters(&feature, params), 0);
    if (shape) shape(params);
    images.push_back({"parameters",
                      written([&](std::uint64_t* size) { return verbs.GetParametersImageSize(params, size); },
                              [&](std::uint8_t* b) { return verbs.WriteParametersImage(b, params); }),
                      verbs.GetParametersSizeFromImage,
                      [&verbs](const std::uint8_t* i, std::uint64_t n, void* r, std::uint64_t s) {
                          return verbs.ReadParametersImage(i, n, static_cast<Parameters*>(r), s);
                      },
                      [&verbs](const void* r, std::vector<std::uint8_t>* out) {
                          const auto* p = static_cast<const Parameters*>(r);
                          std::uint64_t size = 0;
                          if (const auto s = verbs.GetParametersImageSize(p, &size); s != 0) return s;
                          out->resize(static_cast<std::size_t>(size));
                          return verbs.WriteParametersImage(out->data(), p);
                      }});

    std::uint64_t compiledSize = 0;
    std::uint64_t scratchSize = 0;
    EXPECT_EQ(verbs.GetCompiledParametersSize(&config, &feature, &compiledSize), 0);
    EXPECT_EQ(verbs.GetCompileScratchSize(&config, &feature, &scratchSize), 0);
    AlignedMemory compiled(static_cast<std::size_t>(compiledSize));
    AlignedMemory scratch(static_cast<std::size_t>(scratchSize));
    auto* record = reinterpret_cast<Compiled*>(compiled.bytes());
    EXPECT_EQ(verbs.CompileParameters(&config, &feature, params, record, scratchSize != 0 ? scratch.bytes() : nullptr),
              0);
    images.push_back({"compiled",
                      written([&](std::uint64_t* size) { return verbs.GetCompiledParametersImageSize(record, size); },
                              [&](std::uint8_t* b) { return verbs.WriteCompiledParametersImage(b, record); }),
                      verbs.GetCompiledParametersSizeFromImage,
                      [&verbs](const std::uint8_t* i, std::uint64_t n, void* r, std::uint64_t s) {
                          return verbs.ReadCompiledParametersImage(i, n, static_cast<Compiled*>(r), s);
                      },
                      [&verbs](const void* r, std::vector<std::uint8_t>* out) {
                          const auto* c = static_cast<const Compiled*>(r);
                          std::uint64_t size = 0;
                          if (const auto s = verbs.GetCompiledParametersImageSize(c, &size); s != 0) return s;
                          out->resize(static_cast<std::size_t>(size));
                          return verbs.WriteCompiledParametersImage(out->data(), c);
                      }});
    return images;
}

}  // namespace Kiv::Testing

namespace Kiv::Testing {

// One case of an effect's fixtures: its feature record, the configuration it
// is compiled for and the change to the default parameters.
template <class Verbs>
struct ImageFixtureCase {
    std::string name;
    typename Verbs::FeatureRecord feature;
    KivModuleConfig config;
    void (*shape)(typename Verbs::ParameterRecord*) = nullptr;
};

// The images of every case against the fixtures in `folder`.
template <class Verbs>
void CheckImageFixtureCases(const std::filesystem::path& folder, const Verbs& verbs,
                            const std::vector<ImageFixtureCase<Verbs>>& cases) {
    for (const ImageFixtureCase<Verbs>& c : cases) {
        SCOPED_TRACE(c.name);
        CheckImageFixtures(folder, c.name, ImagesThroughVerbs(verbs, c.feature, c.config, c.shape));
    }
}

}  // namespace Kiv::Testing
