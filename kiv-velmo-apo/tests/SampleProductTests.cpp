// The sample product end to end: the hub's tuning writer stores the sample
// tuning for one endpoint, and the source- and mixer-bus processing objects of
// that endpoint load every effect of the sample platform configuration from
// their plug-in folder and stream the sample WAV in content modes Music and
// Movie.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ApoTestSupport.h"
#include "EffectPlugins.h"
#include "KivApoLog.h"
#include "KivProductDefinition.h"
#include "KivSdkPluginCollection.h"
#include "KivSdkProcessorList.h"
#include "kiv/device-manager/EndpointStoreKeys.h"
#include "kiv/device-manager/KivEndpointCapx.h"
#include "kiv/hub-handlers/ProductTuningWriter.h"
#include "kiv/hub-handlers/TuningManager.h"
#include "kiv/platform/DeviceProperties.h"
#include "kiv/platform/Endpoints.h"
#include "kiv/platform/SystemRoot.h"
#include "kiv/platform/Utf16.h"
#include "kiv/testing/Signals.h"
#include "kiv/testing/SwitchLevel.h"
#include "kiv/testing/TempDirectory.h"
#include "kiv/testing/Tones.h"

namespace {

namespace ptm = Kiv::Audio::ProductTuningModel;

constexpr GUID kProduct = Kiv::Platform::MakeGuid("12fb5b40-aef8-44cf-b007-6988e058ac12");
constexpr GUID kMusic = Kiv::Platform::MakeGuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d01");
constexpr GUID kMovie = Kiv::Platform::MakeGuid("0c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d02");
constexpr GUID kCtc = Kiv::Platform::MakeGuid("47F19391-0E42-4FA4-8FBC-690489C0B8EA");
constexpr GUID kDownmix = Kiv::Platform::MakeGuid("9F76D64F-280A-4D53-BCCA-E7F2359D48A0");
constexpr std::uint32_t kPeriod = 480;

// The system root of the executable: every effect's three libraries in the
// object's plug-in folder, the sample platform configuration in place, and
// the hub's registries loaded with the definitions, compilers and translators.
class SampleEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_root = std::make_unique<Kiv::Testing::TempSystemRoot>();
        const auto folder = Kiv::Platform::MapWindowsPath(kKivApoPluginFolder);
        std::filesystem::create_directories(folder);
        std::istringstream libraries(KIV_APO_SAMPLE_LIBRARIES);  // ':'-separated
        for (std::string path; std::getline(libraries, path, ':');)
            std::filesystem::copy_file(path, folder / std::filesystem::path(path).filename());
        const auto document = Kiv::Platform::MapWindowsPath(kKivApoPlatformConfigurationFile);
        std::filesystem::create_directories(document.parent_path());
        std::filesystem::copy_file(
            std::filesystem::path(KIV_SOURCE_DIR) / "samples/platform-configuration/platform-configuration.xml", document);
        KivApoLogInit();
        KivSdkPluginCollectionDynamic::ScanFolder(kKivApoPluginFolder, true);
        EffectPlugins::Load();
    }
    void TearDown() override { m_root.reset(); }

private:
    std::unique_ptr<Kiv::Testing::TempSystemRoot> m_root;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SampleEnvironment);

// The sample WAV (16-bit PCM stereo), as floats, interleaved.
std::vector<float> SampleWav() {
    std::ifstream file(std::string(KIV_SOURCE_DIR) + "/samples/audio/tones-48k-stereo.wav", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::memcmp(&bytes[at], "data", 4) == 0 && at + 8 + size <= bytes.size()) {
            for (std::size_t i = 0; i + 1 < size; i += 2) {
                std::int16_t value = 0;
                std::memcpy(&value, &bytes[at + 8 + i], 2);
                samples.push_back(float(value) / 32768.0f);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return samples;
}

// The complex amplitude of `hz` in one channel of interleaved stereo over [first, last).
std::complex<double> ToneAmplitude(const std::vector<float>& samples, std::uint32_t channel, std::size_t first,
                                   std::size_t last, double hz) {
    return Kiv::Testing::ToneAmplitude(samples, 2, channel, first, last, hz, 48000.0);
}

double TonePower(const std::vector<float>& samples, std::uint32_t channel, std::size_t first, std::size_t last,
                 double hz) {
    return std::norm(ToneAmplitude(samples, channel, first, last, hz));
}

// How far apart in phase the copies of `hz` are that a switch off at frame
// `at` of `output` fades between (`output` the processed `input`, both
// interleaved stereo): the steady half second before the switch against the
// half second from half a second after it on; the larger of the two
// channels' turns, in radians.
double SwitchTurn(const std::vector<float>& input, const std::vector<float>& output, std::size_t at, double hz) {
    const std::size_t half = 24000;
    double turn = 0.0;
    for (std::uint32_t c = 0; c < 2; ++c) {
        const auto on = ToneAmplitude(output, c, at - half, at, hz) / ToneAmplitude(input, c, at - half, at, hz);
        const auto off =
            ToneAmplitude(output, c, at + half, at + 2 * half, hz) / ToneAmplitude(input, c, at + half, at + 2 * half, hz);
        turn = std::max(turn, std::fabs(std::arg(on / off)));
    }
    return turn;
}

// Interleaved stereo: `left` and `right` sample by sample.
std::vector<float> Interleaved(const std::vector<float>& left, const std::vector<float>& right) {
    std::vector<float> samples(2 * left.size());
    for (std::size_t f = 0; f < left.size(); ++f) {
        samples[2 * f] = left[f];
        samples[2 * f + 1] = right[f];
    }
    return samples;
}

// Interleaved stereo as its two channels.
std::vector<std::vector<float>> Deinterleaved(const std::vector<float>& samples) {
    std::vector<std::vector<float>> channels(2, std::vector<float>(samples.size() / 2));
    for (std::size_t f = 0; 2 * f + 1 < samples.size(); ++f)
        for (std::uint32_t c = 0; c < 2; ++c) channels[c][f] = samples[2 * f + c];
    return channels;
}

// A sine of `hz`, a level of its own on each channel.
std::vector<float> StereoTone(std::size_t frames, double hz) {
    std::vector<float> left(frames), right(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        left[f] = 0.2f * float(std::sin(2.0 * M_PI * hz * double(f) / 48000.0));
        right[f] = 0.75f * left[f];
    }
    return Interleaved(left, right);
}

struct Endpoint {
    const char* what;
    std::u16string id;
    const char16_t* guid;  // the endpoint's own GUID property
    std::uint32_t formFactor;
    ptm::DeviceType::value deviceType;
    EndpointType type;
};

// Test names and listings show the endpoint, not the parameter's bytes.
void PrintTo(const Endpoint& e, std::ostream* os) { *os << e.what; }

class SampleProduct : public ::testing::TestWithParam<Endpoint> {
protected:
    void SetUp() override {
        const Endpoint& e = GetParam();
        ASSERT_NO_FATAL_FAILURE(AddRenderEndpoint(e.id, kProduct, e.formFactor, e.guid, &m_enumerator));
        WriteSampleTuning(e);
    }
    void TearDown() override {
        if (m_enumerator != nullptr) m_enumerator->Release();
        CoUninitialize();
        Kiv::Platform::RemoveEndpoint(GetParam().id);
    }

    // What the hub writes at start for this endpoint, on a thread of its own.
    static void WriteSampleTuning(const Endpoint& e) {
        std::thread([&] {
            std::ifstream product(std::string(KIV_SOURCE_DIR) + "/samples/tuning/ProductConfiguration.xml");
            std::ifstream package(std::string(KIV_SOURCE_DIR) + "/samples/tuning/TuningPackage.xml");
            auto documents = ptm::ParseTuningModelDocuments(product, package);
            KivProductControllerCapx controller(documents.productConfiguration->uuid().ToKivUuid());
            const std::string id = Kiv::Platform::Utf16ToUtf8(e.id);
            std::vector<Kiv::Audio::DeviceManager::Device> devices;
            Kiv::Audio::DeviceManager::Device device(id);
            device.endpoint.emplace(e.what, e.deviceType, ptm::EndpointNature::render);
            device.state = Kiv::Audio::DeviceManager::DeviceState::active;
            devices.push_back(device);
            std::vector<std::unique_ptr<IKivEndpoint>> endpoints;
            endpoints.push_back(controller.CreateEndpoint(id));
            RequestHandler userSettings;
            TuningManager tuning(*documents.productConfiguration, devices, endpoints, &userSettings);
            ProductTuningWriter(*documents.productConfiguration, *documents.tuningPackage, devices, endpoints, tuning)
                .UpdatePersistentStoreWithProductTuningModel();
            EXPECT_TRUE(controller.CreateEndpoint(id)->ReadStateDescriptor().ready);
        }).join();
    }

    // The content mode as the user settings choose it (the hub's tuning
    // writer stores none): `mode`, not taken from the automatic modes.
    template <class Apo>
    void SetContentMode(Apo& apo, const GUID& mode) {
        std::thread([&] {
            KivProductControllerCapx controller(GuidToKivUuid(kProduct));
            auto endpoint = controller.CreateEndpoint(Kiv::Platform::Utf16ToUtf8(GetParam().id));
            endpoint->SetActiveContentMode(GuidToKivUuid(mode));
            endpoint->SetBasicAutoMode(false);
            APO_NOTIFICATION notification{};
            notification.type = APO_NOTIFICATION_TYPE_SYSTEM_EFFECTS_PROPERTY_CHANGE;
            notification.audioSystemEffectsPropertyChange.propertyStoreContext = kProduct;
            notification.audioSystemEffectsPropertyChange.propertyKey = ActiveContentModeKey(GuidToKivUuid(kProduct));
            apo.HandleNotification(&notification);
        }).join();
    }

    // Initialises and locks `apo` for 48 kHz stereo float in 480-frame periods.
    template <class Apo>
    void InitialiseAndLock(Apo& apo) {
        InitialiseAndLockStereo48k(apo, *m_enumerator, kPeriod);
        ASSERT_EQ(apo.GetEndpointType(), GetParam().type);
        ASSERT_TRUE(apo.IsEffectChainRunning());
        ASSERT_FALSE(apo.IsBypassProcessing());
    }

    // The sample scaled by `scale`, streamed through `apo` period by period;
    // `channels` interleaved channels in, stereo out.
    template <class Apo>
    static std::vector<float> Stream(Apo& apo, const std::vector<float>& input, float scale,
                                     std::uint32_t channels = 2) {
        std::vector<float> output;
        for (std::size_t first = 0; first + channels * kPeriod <= input.size(); first += channels * kPeriod) {
            std::vector<float> samples(input.begin() + first, input.begin() + first + channels * kPeriod);
            for (float& s : samples) s *= scale;
            Period period(std::move(samples), kPeriod, 2);
            period.Run(apo);
            EXPECT_EQ(period.out.u32ValidFrameCount, kPeriod);
            output.insert(output.end(), period.output.begin(), period.output.begin() + 2 * kPeriod);
        }
        return output;
    }

    // Every chain entry of the object's bus is initialised; those with an
    // image for `mode` are enabled, the rest are not.
    template <class Apo>
    void RunBus(const KivApoClassInfo& info) {
        const Endpoint& e = GetParam();
        auto definition = CreateKivProductDefinition(info, GUID{}, e.type);
        ASSERT_NE(definition, nullptr);
        ASSERT_TRUE(definition->LoadProductImplementation());
        std::vector<SdkChainEntry> chain;
        definition->GetSdkInstanceDescriptors(chain);
        ASSERT_FALSE(chain.empty());

        const std::vector<float> sample = SampleWav();
        ASSERT_EQ(sample.size(), 2u * 96000u);
        ApoHolder<Apo> apo;
        InitialiseAndLock(*apo);
        for (const GUID& mode : {kMusic, kMovie}) {
            SCOPED_TRACE(mode == kMusic ? "music" : "movie");
            SetContentMode(*apo, mode);
            const auto output = Stream(*apo, sample, 1.0f);
            IKivSdkProcessorList* list = apo->GetProcessorList();
            ASSERT_NE(list, nullptr);
            for (const SdkChainEntry& entry : chain) {
                const std::string sdk = GuidToBracedText(entry.run.sdkUuid);
                EXPECT_TRUE(list->IsSdkInitialised(entry.run)) << sdk;
                // The crosstalk cancellation has a movie tuning only; the
                // headphones' content equalizer a music one only; clear
                // dialogue is tuned in the clear dialog mode alone, the
                // source bus's virtualiser in the custom mode alone.
                const bool tuned = !(entry.run.sdkUuid == kCtc && mode == kMusic) &&
                                   entry.run.sdkUuid != TestUuid("5FD174BA-222F-48F8-9E7D-114E0720E478") &&
                                   !(info.apoType != kApoMfx &&
                                     entry.run.sdkUuid == TestUuid("324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8")) &&
                                   !(info.apoType == kApoMfx && e.type == kEndpointHeadphones &&
                                     entry.run.sdkUuid == TestUuid("A2BD02E5-B497-4EDC-B3CD-8CEBFB19E377") &&
                                     mode == kMovie);
                EXPECT_EQ(list->IsSdkEnabled(entry.run), tuned) << sdk;
            }
            double energy = 0.0;
            for (const float s : output) {
                ASSERT_TRUE(std::isfinite(s));
                energy += double(s) * s;
            }
            EXPECT_GT(energy, 100.0);  // the tones came through
        }
        apo->UnlockForProcess();
    }

    // `input` (interleaved stereo) through the bus of `Apo` in `mode`, the
    // processing switched off (the nil mode) after `period` periods and on
    // again after twice as many; the interleaved output.
    template <class Apo>
    std::vector<float> SwitchedStream(const std::vector<float>& input, std::size_t period, const GUID& mode) {
        ApoHolder<Apo> apo;
        InitialiseAndLock(*apo);
        SetContentMode(*apo, mode);
        std::vector<float> output;
        for (std::size_t p = 0; p < 3 * period; ++p) {
            if (p == period) SetContentMode(*apo, GUID{});
            if (p == 2 * period) SetContentMode(*apo, mode);
            Period block(std::vector<float>(input.begin() + 2 * kPeriod * p, input.begin() + 2 * kPeriod * (p + 1)),
                         kPeriod, 2);
            block.Run(*apo);
            output.insert(output.end(), block.output.begin(), block.output.begin() + 2 * kPeriod);
        }
        apo->UnlockForProcess();
        return output;
    }

    // The frequency of `candidates` at which the bus of `Apo`, steady in
    // `mode`, puts out the same phase as with its processing off: all of
    // them at once at a low level, through the switches of SwitchedStream,
    // measured over the last half of each steady second.
    template <class Apo>
    double InPhaseTone(const std::vector<double>& candidates, const GUID& mode, std::size_t period) {
        const std::size_t frames = 3 * period * kPeriod;
        std::vector<double> phases;
        for (std::size_t k = 0; k < candidates.size(); ++k) phases.push_back(2.399963 * double(k));
        const std::vector<float> left = Kiv::Testing::ToneSum(candidates, phases, 0.004f, frames, 48000.0);
        std::vector<float> right(frames);
        for (std::size_t f = 0; f < frames; ++f) right[f] = 0.75f * left[f];
        const std::vector<float> input = Interleaved(left, right);
        const std::vector<float> output = SwitchedStream<Apo>(input, period, mode);
        double best = 0.0, closest = 10.0;
        for (const double hz : candidates) {
            const double turn = SwitchTurn(input, output, period * kPeriod, hz);
            if (turn < closest) closest = turn, best = hz;
        }
        return best;
    }

    IMMDeviceEnumerator* m_enumerator = nullptr;
};

TEST_P(SampleProduct, SourceBusRunsItsWholeChain) { RunBus<KivApoSfx>(kKivApoSfxInfo); }
TEST_P(SampleProduct, MixerBusRunsItsWholeChain) { RunBus<KivApoMfx>(kKivApoMfxInfo); }

// In the default mode (Music) the speakers' dynamics stay in their linear
// range at the sample's level: the 440 Hz tone's gain through the mixer bus is
// the same at the sample's level and 12 dB below it.
TEST_P(SampleProduct, SpeakerDynamicsAreLinearAtTheSampleLevelInMusic) {
    if (GetParam().type != kEndpointSpeakers) GTEST_SKIP() << "speakers only";
    const std::vector<float> sample = SampleWav();
    ApoHolder<KivApoMfx> apo;
    InitialiseAndLock(*apo);
    SetContentMode(*apo, kMusic);
    const float quarter = 0.25f;
    const auto full = Stream(*apo, sample, 1.0f);
    const auto low = Stream(*apo, sample, quarter);
    // Half a second of the tone away from the fades and the start.
    const std::size_t first = 48000, last = 72000;
    const double gainDb =
        10.0 * std::log10(TonePower(full, 0, first, last, 440.0) / TonePower(low, 0, first, last, 440.0)) +
        20.0 * std::log10(quarter);
    EXPECT_NEAR(gainDb, 0.0, 0.1);
    apo->UnlockForProcess();
}

// Interleaved 5.1 or 7.1 content, one second: a tone of its own on each
// channel, so that a channel lost or mixed up shows.
std::vector<float> SurroundTones(std::uint32_t channels) {
    std::vector<float> samples(std::size_t{48000} * channels);
    for (std::size_t f = 0; f < 48000; ++f)
        for (std::uint32_t c = 0; c < channels; ++c)
            samples[f * channels + c] =
                0.1f * float(std::sin(2.0 * M_PI * (220.0 + 110.0 * c) * double(f) / 48000.0 + c));
    return samples;
}

// The stereo fold of 5.1 (L R C LFE Ls Rs) or 7.1 (... Ls Rs Lb Rb) content:
// centre, LFE and each surround channel join their side at 0.707, then the
// pair is normalised by 0.7071602 (six channels) or 0.63251287 (eight), in
// single precision.
std::vector<float> FoldToStereo(const std::vector<float>& samples, std::uint32_t channels) {
    const float w = 0.707f;
    const float g = channels == 6 ? 0.7071602f : 0.63251287f;
    std::vector<float> stereo;
    for (std::size_t at = 0; at + channels <= samples.size(); at += channels) {
        const float* s = &samples[at];
        float l = (s[0] + w * s[2]) + w * s[3];
        float r = (s[1] + w * s[2]) + w * s[3];
        l = l + w * s[4];
        r = r + w * s[5];
        if (channels == 8) {
            l = l + w * s[6];
            r = r + w * s[7];
        }
        stereo.push_back(l * g);
        stereo.push_back(r * g);
    }
    return stereo;
}

// 5.1 and 7.1 streams through the source bus, which folds them to stereo
// (the mixer buses take stereo only): every effect of the chain is
// initialised and enabled as its tuning says, the effects before the downmix
// at the stream's channel count and those after it in stereo. Where the
// downmix comes first, the output is the output of the same content folded
// to stereo beforehand: the effects after it ran on the fold.
TEST_P(SampleProduct, SurroundContentRunsTheWholeSourceBusChain) {
    const Endpoint& e = GetParam();
    auto definition = CreateKivProductDefinition(kKivApoSfxInfo, GUID{}, e.type);
    ASSERT_NE(definition, nullptr);
    ASSERT_TRUE(definition->LoadProductImplementation());
    std::vector<SdkChainEntry> chain;
    definition->GetSdkInstanceDescriptors(chain);
    ASSERT_FALSE(chain.empty());
    const bool downmixFirst = chain.front().run.sdkUuid == kDownmix;
    auto run = [&](const std::vector<float>& samples, std::uint32_t channels) {
        ApoHolder<KivApoSfx> apo;
        InitialiseOnRenderEndpoints(*apo, *m_enumerator);
        Lock48k(*apo, kPeriod, channels);
        EXPECT_TRUE(apo->IsEffectChainRunning());
        SetContentMode(*apo, kMusic);
        auto output = Stream(*apo, samples, 1.0f, channels);
        IKivSdkProcessorList* list = apo->GetProcessorList();
        EXPECT_NE(list, nullptr);
        if (list != nullptr) {
            // The channel count each effect was given: the stream's up to the
            // downmix, stereo from it on.
            std::uint32_t expected = channels;
            for (const SdkChainEntry& entry : list->GetSdkInstanceDescriptors()) {
                const std::string sdk = GuidToBracedText(entry.run.sdkUuid);
                EXPECT_TRUE(list->IsSdkInitialised(entry.run)) << sdk;
                // Clear dialogue has a tuning in its own content mode only, the virtualiser in the custom one.
                EXPECT_EQ(list->IsSdkEnabled(entry.run), sdk != "{5FD174BA-222F-48F8-9E7D-114E0720E478}" &&
                                                             sdk != "{324C8FF9-5D7B-4CE4-9C97-E7C91C0A75B8}")
                    << sdk;
                EXPECT_EQ(entry.run.systemConfiguration.input.channels, expected) << sdk;
                if (entry.run.sdkUuid == kDownmix) expected = 2;
                EXPECT_EQ(entry.run.systemConfiguration.output.channels, expected) << sdk;
            }
            EXPECT_EQ(expected, 2u) << "no downmix in the chain";
        }
        apo->UnlockForProcess();
        return output;
    };
    // The hub's writer stores no content mode: the first stream switches to
    // Music (a cross-fade), every later one starts in it.
    run(FoldToStereo(SurroundTones(6), 6), 2);
    for (const std::uint32_t channels : {6u, 8u}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const std::vector<float> input = SurroundTones(channels);
        const std::vector<float> output = run(input, channels);
        ASSERT_EQ(output.size(), 2u * 48000u);
        double energy = 0.0;
        for (const float s : output) {
            ASSERT_TRUE(std::isfinite(s));
            energy += double(s) * s;
        }
        EXPECT_GT(energy, 10.0);  // the tones came through
        if (!downmixFirst) continue;
        const std::vector<float> folded = run(FoldToStereo(input, channels), 2);
        ASSERT_EQ(folded.size(), output.size());
        double largest = 0.0;
        for (std::size_t i = 0; i < output.size(); ++i) largest = std::max(largest, double(std::fabs(output[i] - folded[i])));
        EXPECT_LT(largest, 1e-5);
    }
}

// Processing switched off and on again for a whole bus: the bus fades once,
// between the undelayed input and the chain's settled output, so that no
// 10 ms window of noise lies more than 4 dB, nor one of a tone more than
// 1 dB, below the steady levels on either side of a switch, and no switch
// reads as a click. The tone is one whose copies on either side of the
// switch are in phase: of tones every 20 Hz, the one the bus with its
// processing on turns least from the bus with it off, checked at the tone's
// own level (on the speakers' mixer bus each compressor's crossover turns
// it, a later stage turns it back). Switched off and settled, the bus passes
// its input bit for bit with no delay but the block the object collects
// before it processes one. The group buses switch in the custom mode, the
// one their effects are tuned for.
TEST_P(SampleProduct, ProcessingOffAndOnKeepsTheLevel) {
    constexpr std::size_t kPeriods = 100;
    auto scaled = [](std::vector<float> x) {
        for (float& v : x) v *= 0.2f;
        return x;
    };
    const auto noise = Interleaved(scaled(Kiv::Testing::Noise(3 * kPeriods * kPeriod, 5)),
                                   scaled(Kiv::Testing::Noise(3 * kPeriods * kPeriod, 6)));
    const GUID kCustom = Kiv::Platform::MakeGuid("0c5eb149-7af0-4fc5-a12a-d1a1a4c95889");
    std::vector<double> candidates;
    for (double hz = 200.0; hz <= 8000.0; hz += 20.0) candidates.push_back(hz);
    enum class Bus { Source, Mixer, Group };
    const struct {
        Bus bus;
        const char* what;
        GUID mode;
    } buses[] = {{Bus::Source, "source bus", kMusic}, {Bus::Mixer, "mixer bus", kMusic}, {Bus::Group, "group bus", kCustom}};
    for (const auto& bus : buses) {
        SCOPED_TRACE(bus.what);
        auto stream = [&](const std::vector<float>& x) {
            switch (bus.bus) {
                case Bus::Source: return SwitchedStream<KivApoSfx>(x, kPeriods, bus.mode);
                case Bus::Mixer: return SwitchedStream<KivApoMfx>(x, kPeriods, bus.mode);
                case Bus::Group: break;
            }
            return SwitchedStream<KivApoEfx>(x, kPeriods, bus.mode);
        };
        auto dips = [&](const std::vector<float>& output) {
            const auto channels = Deinterleaved(output);
            return std::array<double, 2>{Kiv::Testing::DipAroundSwitchDb(channels, kPeriods * kPeriod, 48000),
                                         Kiv::Testing::DipAroundSwitchDb(channels, 2 * kPeriods * kPeriod, 48000)};
        };
        const auto noiseOutput = stream(noise);
        const auto noiseDips = dips(noiseOutput);
        EXPECT_LE(noiseDips[0], 4.0) << "noise, processing switched off";
        EXPECT_LE(noiseDips[1], 4.0) << "noise, processing switched on";
        // The second half of the second that processing is off, one block of
        // the object late.
        std::size_t differing = 0;
        const std::size_t late = 2 * KivApoBase::kBlockFrames;
        for (std::size_t i = 2 * (kPeriods * kPeriod + 24000); i < 2 * 2 * kPeriods * kPeriod; ++i)
            differing += noiseOutput[i] != noise[i - late];
        EXPECT_EQ(differing, 0u) << "switched off, the input does not pass unchanged";

        double hz = 0.0;
        switch (bus.bus) {
            case Bus::Source: hz = InPhaseTone<KivApoSfx>(candidates, bus.mode, kPeriods); break;
            case Bus::Mixer: hz = InPhaseTone<KivApoMfx>(candidates, bus.mode, kPeriods); break;
            case Bus::Group: hz = InPhaseTone<KivApoEfx>(candidates, bus.mode, kPeriods); break;
        }
        SCOPED_TRACE(std::to_string(hz) + " Hz");
        const auto tone = StereoTone(3 * kPeriods * kPeriod, hz);
        const auto output = stream(tone);
        // Within 0.3 rad the copies' mix loses less than 0.1 dB.
        EXPECT_LT(SwitchTurn(tone, output, kPeriods * kPeriod, hz), 0.3) << "the tone's copies are not in phase";
        const auto toneDips = dips(output);
        EXPECT_LE(toneDips[0], 1.0) << "tone, processing switched off";
        EXPECT_LE(toneDips[1], 1.0) << "tone, processing switched on";

        // Around each switch, through the bus fade and the moment it settles,
        // no window of a low tone reads a click; nor does the steady output.
        const auto low = stream(StereoTone(3 * kPeriods * kPeriod, 440.0));
        std::vector<std::size_t> centres{kPeriods * kPeriod - 4800};
        for (const std::size_t at : {kPeriods * kPeriod, 2 * kPeriods * kPeriod})
            for (std::size_t d = 0; d <= 14400; d += 1200) centres.push_back(at + d);
        const auto clicks = Kiv::Testing::ClickLevelsDb(Deinterleaved(low), centres);
        ASSERT_EQ(clicks.size(), centres.size());
        for (std::size_t i = 0; i < clicks.size(); ++i)
            EXPECT_LT(clicks[i], -60.0) << "window centred at frame " << centres[i];
    }
}

// With processing off (no content mode) and settled, a bus passes its input
// bit for bit, samples far beyond full scale among it: those are bounded to
// full scale only where the chain processes them.
TEST_P(SampleProduct, ProcessingOffPassesSamplesBeyondFullScaleBitForBit) {
    constexpr std::size_t kPeriods = 100;
    std::vector<float> left = Kiv::Testing::Noise(kPeriods * kPeriod, 7);
    std::vector<float> right = Kiv::Testing::Noise(kPeriods * kPeriod, 8);
    for (float& v : left) v *= 0.2f;
    for (float& v : right) v *= 0.2f;
    std::vector<float> input = Interleaved(left, right);
    const float glitches[] = {40.0f, -40.0f, 1e6f, -3.0e38f, 32.5f, -33.0f, 31.0f};
    for (std::size_t i = 0, k = 0; i < input.size(); i += 997, ++k) input[i] = glitches[k % std::size(glitches)];
    auto differing = [&]<class Apo>() {
        ApoHolder<Apo> apo;
        InitialiseAndLock(*apo);
        SetContentMode(*apo, GUID{});
        const std::vector<float> output = Stream(*apo, input, 1.0f);
        apo->UnlockForProcess();
        // The second half second, one block of the object late.
        const std::size_t late = 2 * KivApoBase::kBlockFrames;
        std::size_t count = 0;
        for (std::size_t i = input.size() / 2; i < output.size(); ++i)
            count += std::bit_cast<std::uint32_t>(output[i]) != std::bit_cast<std::uint32_t>(input[i - late]);
        return count;
    };
    EXPECT_EQ(differing.template operator()<KivApoSfx>(), 0u) << "source bus";
    EXPECT_EQ(differing.template operator()<KivApoMfx>(), 0u) << "mixer bus";
}

INSTANTIATE_TEST_SUITE_P(Endpoints, SampleProduct,
                         ::testing::Values(Endpoint{"Speakers", u"{0.0.0.00000000}.{5a5a0000-0000-4000-8000-000000000001}",
                                                    u"{5A5A0000-0000-4000-8000-0000000000A1}", 1, ptm::DeviceType::internalSpeaker, kEndpointSpeakers},
                                           Endpoint{"Headphones",
                                                    u"{0.0.0.00000000}.{5a5a0000-0000-4000-8000-000000000002}",
                                                    u"{5A5A0000-0000-4000-8000-0000000000A2}", 3,
                                                    ptm::DeviceType::headphones, kEndpointHeadphones}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
