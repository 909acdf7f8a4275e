// A plug-in folder under a temporary system root with the parametric and
// content equalizers, dialog enhancement, two fake DSP proxies and a gain
// effect without its compiler; the sample platform configuration; tuned
// parameter images, the equalizers' expected response read back from the
// compiled images and the dialog enhancement's from its filter design.
//
// The processing object loads its plug-in folder once per process, so the
// folder is staged once for the whole test executable (ChainEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KivApoLog.h"
#include "KivProductDefinition.h"
#include "KivSdkCompilerSet.h"
#include "KivSdkPluginCollection.h"
#include "KivSdkProcessorList.h"
#include "fake-dsp-proxy/FakeDspProxy.h"
#include "kiv/clear-dialogue/ClearDialogueModule.h"
#include "kiv/content-eq/ContentEqModule.h"
#include "kiv/dialog-enhancement/DialogEnhancementModule.h"
#include "kiv/peq/ParametricEqModule.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/testing/CountingAllocator.h"
#include "kiv/testing/TempDirectory.h"

namespace KivChainTest {

inline constexpr GUID kProxyA = Kiv::Platform::MakeGuid("6C0F5A61-1D2B-4C3E-9F40-5A6B7C8D9E01");
inline constexpr GUID kProxyB = Kiv::Platform::MakeGuid("6C0F5A61-1D2B-4C3E-9F40-5A6B7C8D9E02");

inline constexpr SystemConfiguration kStereo48k{{48000, 256, 2}, {48000, 256, 2}};

inline std::filesystem::path PluginFolder() { return Kiv::Platform::MapWindowsPath(kKivApoPluginFolder); }

// Stages a platform configuration as the processing object's, with the chain
// items of the `leftOut` SDKs taken out. The chain tests' own document keeps the
// speakers' source bus to the three linear effects their expectations are built
// from; the real-time chain test stages the sample's, clear dialogue included.
inline void StagePlatformConfiguration(const std::filesystem::path& source,
                                       std::initializer_list<const char*> leftOut = {}) {
    std::ifstream in(source);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << source;
    for (const char* sdk : leftOut) {
        const std::string tag = std::string("<sdk-xml-id>") + sdk + "</sdk-xml-id>";
        // Chain items only; the SDK's own description stays.
        for (auto id = text.find(tag); id != std::string::npos; id = text.find(tag, id + 1)) {
            const auto start = text.rfind("<sdk-chain-item>", id);
            const auto closed = text.rfind("</sdk-chain-item>", id);
            if (start == std::string::npos || (closed != std::string::npos && closed > start)) continue;
            const auto end = text.find("</sdk-chain-item>", id);
            ASSERT_NE(end, std::string::npos) << sdk << " in an unclosed chain item";
            text.erase(start, end + std::string("</sdk-chain-item>").size() - start);
            id = start;
        }
    }
    const auto document = Kiv::Platform::MapWindowsPath(kKivApoPlatformConfigurationFile);
    std::filesystem::create_directories(document.parent_path());
    std::ofstream(document, std::ios::trunc) << text;
}

inline std::filesystem::path SamplePlatformConfiguration() {
    return std::filesystem::path(KIV_SOURCE_DIR) / "samples/platform-configuration/platform-configuration.xml";
}
inline std::filesystem::path ChainTestPlatformConfiguration() {
    return std::filesystem::path(KIV_SOURCE_DIR) / "kiv-velmo-apo/tests/data/equalizer-chain-platform-configuration.xml";
}

// The system root of the whole executable, with the plug-ins and the chain
// tests' platform configuration (the sample product, the speakers' source bus
// of the three effects loaded here) in place.
class ChainEnvironment : public ::testing::Environment {
public:
    // With countAllocations, the plug-ins allocate through the counting allocator;
    // `extra` libraries join the folder.
    explicit ChainEnvironment(bool countAllocations = false, std::vector<std::string> extra = {})
        : m_countAllocations(countAllocations), m_extra(std::move(extra)) {}
    void SetUp() override {
        if (m_countAllocations)
            KivSetPluginHostCallbacks(&Kiv::Testing::CountingAllocator::Allocate, &Kiv::Testing::CountingAllocator::Free);
        m_root = std::make_unique<Kiv::Testing::TempSystemRoot>();
        std::filesystem::create_directories(PluginFolder());
        for (const char* library : {KIV_PEQ_DEFINITION, KIV_PEQ_COMPILER, KIV_PEQ_PROCESSOR, KIV_CEQ_DEFINITION,
                                    KIV_CEQ_COMPILER, KIV_CEQ_PROCESSOR, KIV_DE_DEFINITION, KIV_DE_COMPILER,
                                    KIV_DE_PROCESSOR, KIV_CD_DEFINITION, KIV_CD_COMPILER, KIV_CD_PROCESSOR,
                                    KIV_FAKE_PROXY_A, KIV_FAKE_PROXY_B, KIV_GAIN_DEFINITION,
                                    KIV_GAIN_PROCESSOR}) {
            std::filesystem::copy_file(library, PluginFolder() / std::filesystem::path(library).filename());
        }
        for (const auto& library : m_extra)
            std::filesystem::copy_file(library, PluginFolder() / std::filesystem::path(library).filename());
        StagePlatformConfiguration(ChainTestPlatformConfiguration());
        KivApoLogInit();
        // Loaded once for the process, so that the fake proxies can be scripted from the start.
        KivSdkPluginCollectionDynamic::ScanFolder(kKivApoPluginFolder, true);
    }
    void TearDown() override { m_root.reset(); }

private:
    bool m_countAllocations;
    std::vector<std::string> m_extra;
    std::unique_ptr<Kiv::Testing::TempSystemRoot> m_root;
};

// The chain of one class and endpoint type from the installed configuration.
inline std::vector<SdkChainEntry> SampleChain(const KivApoClassInfo& info, EndpointType type) {
    std::vector<SdkChainEntry> chain;
    auto definition = CreateKivProductDefinition(info, GUID{}, type);
    EXPECT_NE(definition, nullptr);
    if (definition == nullptr) return chain;
    EXPECT_TRUE(definition->LoadProductImplementation());
    definition->GetSdkInstanceDescriptors(chain);
    return chain;
}

// The equalizers of the speakers' source-bus chain, in chain order.
inline std::vector<SdkChainEntry> SampleEqualizerChain() {
    std::vector<SdkChainEntry> chain = SampleChain(kKivApoSfxInfo, kEndpointSpeakers);
    std::erase_if(chain, [](const SdkChainEntry& entry) {
        return entry.run.sdkUuid != KivContentEqUuid && entry.run.sdkUuid != KivParametricEqualizerUuid;
    });
    return chain;
}

// The scripting exports of a fake proxy, reached through the library the
// registry loaded.
class FakeDsp {
public:
    explicit FakeDsp(const char* libraryPath) {
        const auto staged = PluginFolder() / std::filesystem::path(libraryPath).filename();
        m_handle = ::dlopen(staged.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (m_handle == nullptr) {
            ADD_FAILURE() << staged << " is not loaded";
            return;
        }
        m_set = reinterpret_cast<KivFakeDspSetModuleFunction>(::dlsym(m_handle, "KivFakeDspSetModule"));
        m_get = reinterpret_cast<KivFakeDspGetRecordFunction>(::dlsym(m_handle, "KivFakeDspGetRecord"));
    }
    ~FakeDsp() {
        if (m_handle != nullptr) ::dlclose(m_handle);
    }
    FakeDsp(const FakeDsp&) = delete;
    FakeDsp& operator=(const FakeDsp&) = delete;

    void Script(const KivFakeDspModule& module) {
        if (m_set != nullptr) m_set(&module);
    }
    KivFakeDspRecord Take() {
        KivFakeDspRecord record{};
        if (m_get != nullptr) m_get(&record);
        return record;
    }

private:
    void* m_handle = nullptr;
    KivFakeDspSetModuleFunction m_set = nullptr;
    KivFakeDspGetRecordFunction m_get = nullptr;
};

// A record in 32-byte aligned memory of the given size.
struct AlignedRecord {
    explicit AlignedRecord(std::uint64_t size)
        : memory(static_cast<std::uint8_t*>(std::aligned_alloc(32, (size + 31) / 32 * 32))) {
        std::memset(memory.get(), 0, (size + 31) / 32 * 32);
    }
    template <class T>
    T* As() {
        return reinterpret_cast<T*>(memory.get());
    }
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> memory;
};

// The default image of the SDK with peaking filters at 1 kHz: the content
// equalizer's first filter at `ceqGainDb`, the parametric equalizer's first
// two (one per stereo channel) at `peqGainDb`; the dialog enhancement at
// `dialogLevel`.
inline std::vector<std::uint8_t> TunedImage(const GUID& sdk, const std::vector<std::uint8_t>& defaults, float ceqGainDb,
                                            float peqGainDb, float dialogLevel = 0.0f) {
    std::vector<std::uint8_t> image;
    std::uint64_t size = 0;
    if (sdk == KivClearDialogueUuid) {
        // The dialogue level follows dialogLevel (0..1 onto 0..24).
        KivClearDialogueParameters params{};
        if (kivClearDialogueReadParametersImage(defaults.data(), defaults.size(), &params, sizeof(params)) != 0)
            return image;
        params.level = static_cast<std::int32_t>(std::lround(24.0f * dialogLevel));
        std::uint64_t imageSize = 0;
        if (kivClearDialogueGetParametersImageSize(&params, &imageSize) != 0) return image;
        image.resize(imageSize);
        if (kivClearDialogueWriteParametersImage(image.data(), &params) != 0) image.clear();
    } else if (sdk == KivContentEqUuid) {
        if (kivContentEqGetParametersSizeFromImage(defaults.data(), defaults.size(), &size) != 0) return image;
        AlignedRecord record(size);
        auto* params = record.As<KivContentEqParameters>();
        if (kivContentEqReadParametersImage(defaults.data(), defaults.size(), params) != 0) return image;
        params->filters[0] = {KivEqTopologyButterworth, KivEqTypePeaking, 2, 1000.0f, 1.0f, ceqGainDb};
        std::uint64_t imageSize = 0;
        kivContentEqGetParametersImageSize(params, &imageSize);
        image.resize(imageSize);
        if (kivContentEqWriteParametersImage(image.data(), params) != 0) image.clear();
    } else if (sdk == KivParametricEqualizerUuid) {
        if (kivParametricEqualizerGetParametersSizeFromImage(defaults.data(), defaults.size(), &size) != 0) return image;
        AlignedRecord record(size);
        auto* params = record.As<KivParametricEqualizerParameters>();
        if (kivParametricEqualizerReadParametersImage(defaults.data(), defaults.size(), params, size) != 0) return image;
        if (params->numFilters < 2) return image;
        for (std::uint32_t channel = 0; channel < 2; ++channel)
            params->filters[channel] = {KivEqTopologyButterworth, KivEqTypePeaking, 2, 1000.0f, 0.7f, peqGainDb, channel};
        std::uint64_t imageSize = 0;
        kivParametricEqualizerGetParametersImageSize(params, &imageSize);
        image.resize(imageSize);
        if (kivParametricEqualizerWriteParametersImage(image.data(), params) != 0) image.clear();
    } else if (sdk == KivDialogEnhancementUuid) {
        KivDialogEnhancementParameters params{};
        if (kivDialogEnhancementReadParametersImage(defaults.data(), defaults.size(), &params, sizeof(params)) != 0)
            return image;
        params.level = dialogLevel;
        std::uint64_t imageSize = 0;
        if (kivDialogEnhancementGetParametersImageSize(&params, &imageSize) != 0) return image;
        image.resize(imageSize);
        if (kivDialogEnhancementWriteParametersImage(image.data(), &params) != 0) image.clear();
    }
    return image;
}

// The dialog enhancement's shelf at `hz`, from its design (second-order
// cookbook high shelf at 450 Hz, Q 0.48, level x 9.7 dB), in double.
inline std::complex<double> DialogShelf(double level, double hz, double rate = 48000.0) {
    const double a = std::pow(10.0, level * 9.7 / 40.0);
    const double w0 = 2.0 * M_PI * 450.0 / rate, c = std::cos(w0), beta = std::sqrt(a) * std::sin(w0) / 0.48;
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate), z2 = z1 * z1;
    const std::complex<double> b = a * ((a + 1) + (a - 1) * c + beta) - 2.0 * a * ((a - 1) + (a + 1) * c) * z1 +
                                   a * ((a + 1) + (a - 1) * c - beta) * z2;
    const std::complex<double> d = ((a + 1) - (a - 1) * c + beta) + 2.0 * ((a - 1) - (a + 1) * c) * z1 +
                                   ((a + 1) - (a - 1) * c - beta) * z2;
    return b / d;
}

// Gain in dB of each channel of a stereo tone at `hz` (phasors `left`,
// `right`) through the dialog enhancement: the mid weighted by -6 dB and
// shelved, the side weighted by -3 dB.
inline std::array<double, 2> DialogGainDb(double level, std::complex<double> left, std::complex<double> right, double hz) {
    const std::complex<double> mid = 0.5011872 * (left + right) * DialogShelf(level, hz),
                               side = 0.70794576 * (left - right);
    return {20.0 * std::log10(std::abs(mid + side) / std::abs(left)),
            20.0 * std::log10(std::abs(mid - side) / std::abs(right))};
}

// |H| in dB at `hz` of every compiled filter of `channel`, from the biquad
// coefficients of a parametric compiled record.
inline double ResponseDb(const KivParametricEqualizerCompiledParameters& compiled, std::uint32_t channel, double hz) {
    const double w = 2.0 * M_PI * hz / compiled.config.inputSampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    std::complex<double> h = 1.0;
    for (std::uint32_t i = 0; i < compiled.numFilters; ++i) {
        const auto& filter = compiled.filters[i];
        if (filter.channelIndex != channel) continue;
        for (const auto& s : filter.sections)
            h *= (double(s.b0) + double(s.b1) * z1 + double(s.b2) * z2) / (1.0 + double(s.a1) * z1 + double(s.a2) * z2);
    }
    return 20.0 * std::log10(std::abs(h));
}

// What a compiled image of either equalizer says its gain at `hz` is.
inline double CompiledGainDb(const GUID& sdk, const std::vector<std::uint8_t>& image, std::uint32_t channel, double hz) {
    std::uint64_t size = 0;
    if (sdk == KivContentEqUuid) {
        if (kivContentEqGetCompiledParametersSizeFromImage(image.data(), image.size(), &size) != 0) return NAN;
        AlignedRecord record(size);
        auto* compiled = record.As<KivContentEqCompiledParameters>();
        if (kivContentEqReadCompiledParametersImage(image.data(), image.size(), compiled) != 0) return NAN;
        return ResponseDb(*compiled->inner, channel, hz);
    }
    if (kivParametricEqualizerGetCompiledParametersSizeFromImage(image.data(), image.size(), &size) != 0) return NAN;
    AlignedRecord record(size);
    auto* compiled = record.As<KivParametricEqualizerCompiledParameters>();
    if (kivParametricEqualizerReadCompiledParametersImage(image.data(), image.size(), compiled, size) != 0) return NAN;
    return ResponseDb(*compiled, channel, hz);
}

// 256-frame stereo blocks in 32-byte aligned channels.
class StereoBlock {
public:
    StereoBlock() : m_memory(2 * 256 * sizeof(float)) {
        m_channels[0] = m_memory.As<float>();
        m_channels[1] = m_memory.As<float>() + 256;
    }
    float** Channels() { return m_channels; }
    float* operator[](std::size_t channel) { return m_channels[channel]; }

private:
    AlignedRecord m_memory;
    float* m_channels[2];
};

// Output / input level in dB of a sine at `hz` run through `process` block by
// block, per channel, over the second half of one second.
template <class Process>
std::array<double, 2> MeasuredGainDb(Process&& process, double hz) {
    StereoBlock block;
    std::array<double, 2> in{}, out{};
    constexpr int kBlocks = 48000 / 256;
    for (int b = 0; b < kBlocks; ++b) {
        for (int i = 0; i < 256; ++i) {
            const double t = double(b * 256 + i) / 48000.0;
            block[0][i] = float(0.5 * std::sin(2.0 * M_PI * hz * t));
            block[1][i] = float(0.25 * std::sin(2.0 * M_PI * hz * t + 1.0));
        }
        double blockIn[2] = {0, 0};
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 256; ++i) blockIn[c] += double(block[c][i]) * block[c][i];
        process(block.Channels());
        if (b < kBlocks / 2) continue;
        for (int c = 0; c < 2; ++c) {
            in[c] += blockIn[c];
            for (int i = 0; i < 256; ++i) out[c] += double(block[c][i]) * block[c][i];
        }
    }
    return {10.0 * std::log10(out[0] / in[0]), 10.0 * std::log10(out[1] / in[1])};
}

}  // namespace KivChainTest
