// Renders one stereo test signal (tone bursts, two-tone bursts, noise bursts
// and decaying clicks, peaks 3-6 dB over the threshold) through the hard
// limiter module and through an LV2 look-ahead limiter hosted here with lilv,
// at the same threshold, look-ahead and release, and prints for each the peak
// overshoot above the threshold (sample peak and 4x oversampled true peak),
// the gain-reduction RMS and the render time.
//
//   kiv-limiter-compare [-t threshold-dB] [-r release-ms] [-p plugin-uri]
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kiv/hard-limiter/HardLimiterModule.h"

namespace {

// The 8 s signal has 384000 frames, exactly 1500 blocks of 256. The render loops process whole
// blocks only, so a length that is no multiple of kFrames would leave its tail unprocessed.
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kChannels = 2;

using Channels = std::vector<std::vector<float>>;

// The output has the length of the input and is not shifted: it still lags by `latency` frames,
// which Measure allows for.
struct Rendered {
    Channels out;
    std::uint32_t latency = 0;
    double seconds = 0;  // render time
};

// Amplitude ratio, not power: 6 dB gives about 1.995 and -6 dB about 0.501.
double Linear(double db) { return std::pow(10.0, db / 20.0); }

// Eight seconds of bursts with silence between them; every burst peaks at
// `peak` dBFS or within 3 dB below it.
Channels TestSignal(double peak) {
    Channels x(kChannels, std::vector<float>(8 * kRate, 0.0f));
    // The fixed seed gives repeated runs of one build the same noise, so their figures can be
    // compared.
    std::mt19937 rng(3);
    std::normal_distribution<double> white(0.0, 1.0);
    // Writes one burst, scaled so that its largest sample over both channels lands at `level`. One
    // common factor keeps the balance between the channels. The wave must not be all zero, as
    // `top` is a divisor, and the burst must end within the 8 s; the last one ends at 7.5 s.
    auto burst = [&](double start, double length, double level, auto&& wave) {
        const auto from = static_cast<std::size_t>(start * kRate), n = static_cast<std::size_t>(length * kRate);
        std::vector<double> b(n * kChannels);
        double top = 0;
        // The peak is known only after the whole burst is made, and noise cannot be drawn twice
        // alike, so the samples are stored here and scaled in a second pass.
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t c = 0; c < kChannels; ++c) top = std::max(top, std::fabs(b[i * kChannels + c] = wave(i, c)));
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t c = 0; c < kChannels; ++c)
                x[c][from + i] = static_cast<float>(b[i * kChannels + c] * Linear(level) / top);
    };
    // Phase step per frame for 1 Hz; multiplied by a frequency and a frame index it gives the
    // angle in radians.
    const double tau = 2.0 * M_PI / kRate;
    // Levels fall by 1 dB per burst, from the peak to 3 dB below it; the starts lie 0.5 s apart,
    // leaving 300 ms of silence for the gain to recover.
    for (int k = 0; k < 4; ++k)  // 1 kHz bursts, 200 ms
        burst(0.1 + 0.5 * k, 0.2, peak - k, [&](std::size_t i, std::uint32_t) { return std::sin(tau * 1000.0 * i); });
    for (int k = 0; k < 3; ++k)  // 100 Hz + 3 kHz, 300 ms, different in each channel
        burst(2.1 + 0.6 * k, 0.3, peak - 1.5 * k, [&](std::size_t i, std::uint32_t c) {
            // Adding c shifts the 3 kHz tone by one radian in the second channel, so the channels
            // differ in timing as well as in level.
            return std::sin(tau * 100.0 * i) + (c == 0 ? 0.7 : 0.4) * std::sin(tau * 3000.0 * i + c);
        });
    // The generator is drawn anew for each channel of each frame, which is what makes the channels
    // uncorrelated.
    for (int k = 0; k < 4; ++k)  // white noise, 250 ms, uncorrelated channels
        burst(4.0 + 0.5 * k, 0.25, peak - k, [&](std::size_t, std::uint32_t) { return white(rng); });
    for (int k = 0; k < 8; ++k)  // clicks: noise decaying in 20 ms
        burst(6.0 + 0.2 * k, 0.1, peak - 0.4 * k, [&](std::size_t i, std::uint32_t) {
            // The time constant is 960 frames; at the end of the 100 ms the envelope is down to
            // e^-5, about 0.7 percent.
            return white(rng) * std::exp(-static_cast<double>(i) / (0.02 * kRate));
        });
    return x;
}

// Memory from aligned_alloc must go back through free, whereas the default deleter of unique_ptr
// would use delete.
struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

// Compiles the parameters, sets up an instance in memory owned here, and runs the signal through
// it block by block. Attack and release are in milliseconds. A refusal at any step ends the
// program, so a returned result is always a full render.
Rendered RenderOurs(const Channels& in, double threshold, std::uint32_t delaySubframes, double attack, double release) {
    const KivModuleConfig config{kRate, kFrames, kChannels, kRate, kFrames, kChannels};
    const KivHardLimiterParameters p{0.0f, static_cast<float>(threshold), 0.0f, delaySubframes,
                                     static_cast<float>(attack), static_cast<float>(release), 500.0f, 500.0f, 0, 0.54004f, 0, 24.0f, 0.0f};
    KivHardLimiterCompiledParameters compiled{};
    std::uint64_t size = 0;
    if (kivHardLimiterCompileParameters(&config, &p, &compiled) != 0 || kivHardLimiterGetInstanceSize(&config, &size) != 0) {
        std::fprintf(stderr, "the hard limiter refuses threshold %.1f dB, %u sub-frames\n", threshold, delaySubframes);
        std::exit(1);
    }
    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up: 100
    // bytes become 128.
    std::unique_ptr<unsigned char, AlignedFree> memory(static_cast<unsigned char*>(std::aligned_alloc(32, (size + 31) / 32 * 32)));
    // aligned_alloc leaves its memory indeterminate; the instance starts from zeros.
    std::memset(memory.get(), 0, size);
    auto* inst = reinterpret_cast<KivModuleInst*>(memory.get());
    Rendered r;
    // Gives the output its shape; the loop then overwrites the copied samples block by block.
    r.out = in;
    if (kivHardLimiterInit(inst, &config, &compiled, 1) != 0 || kivHardLimiterGetCurrentLatency(inst, &r.latency) != 0) {
        std::fprintf(stderr, "the hard limiter does not start\n");
        std::exit(1);
    }
    // One 2048-byte block for both channels. The second channel starts 1024 bytes in, so it is
    // aligned to 32 bytes as well.
    std::unique_ptr<float, AlignedFree> block(static_cast<float*>(std::aligned_alloc(32, sizeof(float) * kFrames * kChannels)));
    float* channels[kChannels];
    for (std::uint32_t c = 0; c < kChannels; ++c) channels[c] = block.get() + c * kFrames;
    // The timed part includes the copies in and out; the LV2 render times the same copies, which
    // keeps the two comparable.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at + kFrames <= in[0].size(); at += kFrames) {
        for (std::uint32_t c = 0; c < kChannels; ++c) std::memcpy(channels[c], in[c].data() + at, sizeof(float) * kFrames);
        // Works in place: the channel buffers hold the input before the call and the output after
        // it.
        kivHardLimiterProcess(inst, channels);
        for (std::uint32_t c = 0; c < kChannels; ++c) std::memcpy(r.out[c].data() + at, channels[c], sizeof(float) * kFrames);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must come before the function returns, when the unique_ptr frees the memory the instance
    // lives in.
    kivHardLimiterRelease(inst);
    return r;
}

// A minimal LV2 host: URID map, control inputs set by symbol (the rest at
// their defaults), empty atom sequences, audio in 256-frame blocks.
class Lv2Limiter {
public:
    // Reads all installed bundles and looks the plug-in up by URI. The plug-in pointer belongs to
    // the world, so it is never freed on its own and must not be used after the world is gone.
    explicit Lv2Limiter(const std::string& uri) {
        m_world = lilv_world_new();
        lilv_world_load_all(m_world);
        LilvNode* node = lilv_new_uri(m_world, uri.c_str());
        m_plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(m_world), node);
        lilv_node_free(node);
        if (m_plugin == nullptr) {
            std::fprintf(stderr, "LV2 plug-in %s is not installed (apt-get install x42-plugins)\n", uri.c_str());
            std::exit(1);
        }
    }
    ~Lv2Limiter() { lilv_world_free(m_world); }
    // A copy would hold the same world pointer and free it a second time.
    Lv2Limiter(const Lv2Limiter&) = delete;
    Lv2Limiter& operator=(const Lv2Limiter&) = delete;

    std::string Name() const {
        LilvNode* n = lilv_plugin_get_name(m_plugin);
        // The text belongs to the node, so it is copied before the node is freed.
        std::string name = lilv_node_as_string(n);
        lilv_node_free(n);
        return name;
    }

    // Creates a fresh instance for each call, so no limiter state carries over between renders.
    // The keys of `controls` are port symbols; a key that matches no control input has no effect.
    Rendered Render(const Channels& in, const std::map<std::string, float>& controls) {
        // A lambda without captures converts to the C function pointer LV2 expects, so the object
        // travels in the handle. Ids count from 1 because 0 is not a valid URID. emplace leaves a
        // known URI untouched, so asking twice returns the same id.
        LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
                             auto& ids = static_cast<Lv2Limiter*>(h)->m_urids;
                             return ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1)).first->second;
                         }};
        const LV2_Feature mapFeature{LV2_URID__map, &map};
        // The list ends with a null pointer, which is how the plug-in finds its end.
        const LV2_Feature* features[] = {&mapFeature, nullptr};
        LilvInstance* instance = lilv_plugin_instantiate(m_plugin, kRate, features);
        if (instance == nullptr) {
            std::fprintf(stderr, "the LV2 plug-in does not instantiate\n");
            std::exit(1);
        }
        LilvNode* audio = lilv_new_uri(m_world, LILV_URI_AUDIO_PORT);
        LilvNode* control = lilv_new_uri(m_world, LILV_URI_CONTROL_PORT);
        LilvNode* atom = lilv_new_uri(m_world, LV2_ATOM__AtomPort);
        LilvNode* input = lilv_new_uri(m_world, LILV_URI_INPUT_PORT);
        LilvNode* latencyDesignation = lilv_new_uri(m_world, LV2_CORE__latency);
        const std::uint32_t ports = lilv_plugin_get_num_ports(m_plugin);
        // One slot per port index. The plug-in keeps pointers into `values`, so the vector must
        // not be resized once ports are connected.
        std::vector<float> values(ports, 0.0f), mins(ports), maxs(ports), defaults(ports);
        lilv_plugin_get_port_ranges_float(m_plugin, mins.data(), maxs.data(), defaults.data());
        // LV2 atoms must start on a 64-bit boundary. The body gives the plug-in room to write
        // events behind the sequence header.
        struct alignas(8) AtomBuffer {
            LV2_Atom_Sequence seq;
            std::uint8_t body[8192];
        };
        std::vector<AtomBuffer> atoms(ports);
        std::vector<std::vector<float>> inBuffers, outBuffers;
        // Reserved for the largest possible count, so adding a buffer does not move those already
        // connected.
        inBuffers.reserve(ports);
        outBuffers.reserve(ports);
        std::vector<std::pair<std::uint32_t, bool>> atomPorts;
        // The port count is no valid index and so stands for \"no latency port\".
        std::uint32_t latencyPort = ports;
        for (std::uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(m_plugin, i);
            const bool isInput = lilv_port_is_a(m_plugin, port, input);
            if (lilv_port_is_a(m_plugin, port, audio)) {
                auto& buffers = isInput ? inBuffers : outBuffers;
                buffers.emplace_back(kFrames, 0.0f);
                lilv_instance_connect_port(instance, i, buffers.back().data());
            } else if (lilv_port_is_a(m_plugin, port, control)) {
                const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(m_plugin, port));
                // lilv reports a missing default as NaN, which must not reach the plug-in; zero is
                // used instead.
                values[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
                if (const auto it = controls.find(symbol); isInput && it != controls.end()) values[i] = it->second;
                if (!isInput && (symbol == "latency" || lilv_port_has_property(m_plugin, port, latencyDesignation)))
                    latencyPort = i;
                // The connection is by address: the plug-in reads its control inputs from `values`
                // and writes its control outputs there, among them the latency picked up at the
                // end.
                lilv_instance_connect_port(instance, i, &values[i]);
            } else if (lilv_port_is_a(m_plugin, port, atom)) {
                atomPorts.emplace_back(i, isInput);
                lilv_instance_connect_port(instance, i, &atoms[i]);
            } else {
                lilv_instance_connect_port(instance, i, nullptr);
            }
        }
        for (LilvNode* n : {audio, control, atom, input, latencyDesignation}) lilv_node_free(n);
        // Audio ports were counted while connecting; the block copies below rely on exactly two in
        // each direction.
        if (inBuffers.size() != kChannels || outBuffers.size() != kChannels) {
            std::fprintf(stderr, "the LV2 plug-in is not stereo\n");
            std::exit(1);
        }
        // Taken from the map the plug-in was given, so both sides use the same numbers for these
        // types.
        const LV2_URID sequence = map.map(map.handle, LV2_ATOM__Sequence);
        const LV2_URID chunk = map.map(map.handle, LV2_ATOM__Chunk);

        Rendered r;
        r.out = in;
        lilv_instance_activate(instance);
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at + kFrames <= in[0].size(); at += kFrames) {
            // Set anew before every run, because the plug-in overwrites the header of an output
            // port. An input is an empty sequence; for an output, the size tells the plug-in how
            // much room it has.
            for (const auto& [i, isInput] : atomPorts) {
                atoms[i].seq.atom.type = isInput ? sequence : chunk;
                // An atom's size leaves out its own header: 8 bytes for an empty sequence, 8192
                // for the space offered.
                atoms[i].seq.atom.size = isInput ? sizeof(LV2_Atom_Sequence_Body) : sizeof(AtomBuffer::body);
                atoms[i].seq.body = {0, 0};
            }
            for (std::uint32_t c = 0; c < kChannels; ++c) std::memcpy(inBuffers[c].data(), in[c].data() + at, sizeof(float) * kFrames);
            lilv_instance_run(instance, kFrames);
            for (std::uint32_t c = 0; c < kChannels; ++c) std::memcpy(r.out[c].data() + at, outBuffers[c].data(), sizeof(float) * kFrames);
        }
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Read after the last run, since the plug-in writes the value while running; a plug-in
        // without such a port counts as having no latency.
        r.latency = latencyPort < ports ? static_cast<std::uint32_t>(std::lround(values[latencyPort])) : 0;
        lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
        return r;
    }

private:
    // The world is owned and the plug-in borrowed from it. The URI ids outlive a single Render, so
    // they stay the same for later instances.
    LilvWorld* m_world = nullptr;
    const LilvPlugin* m_plugin = nullptr;
    std::map<std::string, LV2_URID> m_urids;
};

// The largest magnitude between and on the samples, 4x oversampled through
// a 32-tap Hann-windowed sinc.
double TruePeak(const std::vector<float>& x) {
    constexpr int kHalf = 16;
    // One row for each of the three points between two samples; the tap k from -15 to 16 is stored
    // at index k + 15.
    double coefficients[3][2 * kHalf];
    for (int p = 1; p <= 3; ++p)
        for (int k = -kHalf + 1; k <= kHalf; ++k) {
            // Distance from the tap to the wanted point. The quarter offsets keep it from ever
            // being a whole number, so the sinc never divides by zero, and it stays within 15.75
            // either way, inside the window.
            const double t = k - p / 4.0;
            const double w = 0.5 + 0.5 * std::cos(M_PI * t / kHalf);
            coefficients[p - 1][k + kHalf - 1] = w * std::sin(M_PI * t) / (M_PI * t);
        }
    double top = 0;
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // The sample itself is the fourth point, so it needs no filter.
        top = std::max(top, std::fabs(static_cast<double>(x[i])));
        for (int p = 0; p < 3; ++p) {
            // Taps that fall before the start or after the end of the signal count as silence.
            double v = 0;
            for (int k = -kHalf + 1; k <= kHalf; ++k)
                if (i + k >= 0 && i + k < n) v += coefficients[p][k + kHalf - 1] * x[i + k];
            top = std::max(top, std::fabs(v));
        }
    }
    return top;
}

// An overshoot is negative when the peak stays below the threshold.
struct Figures {
    double sampleOvershoot, trueOvershoot;  // dB above the threshold
    double grRms, grMax;                    // dB
};

// The gain is read where the input is above -60 dBFS, as the ratio of the
// louder channel of the output to that of the input `latency` frames earlier.
Figures Measure(const Channels& in, const Rendered& r, double threshold) {
    double peak = 0, truePeak = 0, sum = 0, grMax = 0;
    std::size_t count = 0;
    for (std::uint32_t c = 0; c < kChannels; ++c) {
        for (float v : r.out[c]) peak = std::max(peak, std::fabs(static_cast<double>(v)));
        truePeak = std::max(truePeak, TruePeak(r.out[c]));
    }
    // Stops where the delayed output would run past its end, so the last `latency` input frames
    // are left out.
    for (std::size_t t = 0; t + r.latency < in[0].size(); ++t) {
        double a = 0, b = 0;
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            a = std::max(a, std::fabs(static_cast<double>(in[c][t])));
            b = std::max(b, std::fabs(static_cast<double>(r.out[c][t + r.latency])));
        }
        // 1e-3 is -60 dB. Skipping quieter frames keeps the silence between bursts out of the
        // average and also rules out a division by zero.
        if (a < 1e-3) continue;
        // Positive means reduction: an input of 1 with an output of 0.5 gives about 6.02 dB. The
        // floor of 1e-9 keeps a silent output from producing an infinite value.
        const double gr = -20.0 * std::log10(std::max(b, 1e-9) / a);
        sum += gr * gr;
        grMax = std::max(grMax, gr);
        ++count;
    }
    // The RMS is taken over decibel values, not over linear gains. With no frame above -60 dBFS
    // the divisor is 1 and the RMS is 0.
    return {20.0 * std::log10(peak) - threshold, 20.0 * std::log10(truePeak) - threshold,
            std::sqrt(sum / static_cast<double>(std::max<std::size_t>(count, 1))), grMax};
}

}  // namespace

int main(int argc, char** argv) {
    double threshold = -6.0, release = 50.0;
    std::string uri = "http://gareus.org/oss/lv2/dpl#stereo";
    // Help asked for goes to standard output with exit code 0; the usage text after a wrong option
    // goes to standard error with 2.
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        std::printf("usage: %s [-t threshold-dB] [-r release-ms] [-p plugin-uri]\n", argv[0]);
        return 0;
    }
    // Options come in pairs, so argc with the program name is odd; an even count means an option
    // without its value.
    bool usage = argc % 2 == 0;
    // Later options override earlier ones of the same name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "-t") threshold = std::atof(argv[i + 1]);
        else if (option == "-r") release = std::atof(argv[i + 1]);
        else if (option == "-p") uri = argv[i + 1];
        else usage = true;
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s [-t threshold-dB] [-r release-ms] [-p plugin-uri]\n", argv[0]);
        return 2;
    }
    // Float throughout: with a threshold near 0 dBFS the bursts go beyond full scale.
    const Channels in = TestSignal(threshold + 6.0);

    Lv2Limiter peer(uri);
    // Rendered first because its latency sets our look-ahead: 100 frames become (100 + 8) / 16 = 6
    // sub-frames, or 96 frames. The release control is given in seconds, so 50 ms is passed as
    // 0.05.
    const Rendered theirs = peer.Render(in, {{"enable", 1.0f}, {"gain", 0.0f}, {"threshold", static_cast<float>(threshold)},
                                             {"release", static_cast<float>(release / 1000.0)}, {"truepeak", 0.0f}});
    // Our look-ahead comes in sub-frames of 16 frames at 48 kHz: the nearest to the peer's.
    const auto subframes = std::clamp<std::uint32_t>((theirs.latency + 8) / 16, 1, KivHardLimiterMaxDelaySubframes);
    // The threshold is a gain target reached through the fast attack; only
    // the 0 dBFS ceiling is held within the look-ahead. Both attacks are shown.
    const Rendered ours = RenderOurs(in, threshold, subframes, 5.0, release);
    // Differs from the render above only in the attack, so any difference in the figures comes
    // from that.
    const Rendered oursInstant = RenderOurs(in, threshold, subframes, 0.0, release);

    const double duration = static_cast<double>(in[0].size()) / kRate;
    std::printf("input: 8 s stereo at 48 kHz, bursts peaking 3-6 dB over the threshold\n");
    std::printf("threshold %.1f dBFS, release %.0f ms; gain reduction read where the input is above -60 dBFS\n\n",
                threshold, release);
    std::printf("%-40s %9s %12s %12s %9s %9s %10s\n", "limiter", "latency", "overshoot", "true-peak", "GR rms", "GR max",
                "render");
    std::printf("%-40s %9s %12s %12s %9s %9s %10s\n", "", "frames", "dB", "over dB", "dB", "dB", "x realtime");
    // Pointers spare copying the sample buffers into the list.
    for (const auto& [name, r] : {std::pair<std::string, const Rendered*>{"hard limiter, fast attack 5 ms", &ours},
                                  std::pair<std::string, const Rendered*>{"hard limiter, fast attack 0 ms", &oursInstant},
                                  std::pair<std::string, const Rendered*>{peer.Name(), &theirs}}) {
        const Figures f = Measure(in, *r, threshold);
        // The last column is signal time over render time: 8 s rendered in 0.02 s prints 400.
        std::printf("%-40s %9u %+12.3f %+12.3f %9.3f %9.3f %10.0f\n", name.c_str(), r->latency, f.sampleOvershoot,
                    f.trueOvershoot, f.grRms, f.grMax, duration / r->seconds);
    }
    return 0;
}
