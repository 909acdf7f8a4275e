// Five contiguous bands on a 256-frame stereo block at 48 kHz: the module's
// Process (crossover network, five compressor bands, the pass-through band)
// next to a packaged multi-band compressor, LSP's stereo one (Debian
// lsp-plugins-lv2, hosted here through lilv) with the same five bands (the
// same split frequencies, threshold, ratio, attack and release), run one
// 256-frame block at a time. Both get fresh music-like input, different per
// channel, and their output is checked to be finite. The two do not do the
// same work: LSP's crossover and gain computer are its own (its classic mode
// evaluates tanf thousands of times a block), and their outputs differ; the
// peer's row says by how much (compared over 64 blocks before the timing).
// Without lilv or the plug-in the peer row is missing.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef KIV_BENCH_LILV
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/urid/urid.h>
#endif

#include "kiv/bench/Comparison.h"
#include "kiv/mbc/MultiBandCompressorModule.h"

namespace {

constexpr std::uint32_t kBands = 5;
constexpr std::uint32_t kFrames = 256;
constexpr std::uint32_t kChannels = 2;
constexpr KivModuleConfig kConfig{48000, kFrames, kChannels, 48000, kFrames, kChannels};
const KivMultiBandCompressorFeatureConfig kFeature{kBands};
const float kEdges[] = {0.0f, 100.0f, 400.0f, 1600.0f, 6400.0f, 20000.0f};
constexpr float kThresholdDb = -30.0f;
constexpr float kRatio = 4.0f;
constexpr std::uint32_t kAttackMs = 5;
constexpr std::uint32_t kReleaseMs = 250;

struct Aligned {
    explicit Aligned(std::uint64_t size) : p(static_cast<unsigned char*>(std::aligned_alloc(32, (size + 31) / 32 * 32)))
    {
        std::memset(p, 0, (size + 31) / 32 * 32);
    }
    ~Aligned() { std::free(p); }
    unsigned char* p;
};

// The compiled record of five compressing bands, 0 Hz to 20 kHz.
struct Compiled {
    Aligned memory{Size()};
    KivMultiBandCompressorCompiledParameters* c = reinterpret_cast<KivMultiBandCompressorCompiledParameters*>(memory.p);
    static std::uint64_t Size()
    {
        std::uint64_t size = 0;
        kivMultiBandCompressorGetCompiledParametersSize(&kConfig, &kFeature, &size);
        return size;
    }
    Compiled()
    {
        std::vector<std::uint64_t> params(((32 + 52 * kBands) + 7) / 8);
        auto* p = reinterpret_cast<KivMultiBandCompressorParameters*>(params.data());
        kivMultiBandCompressorInitialiseParameters(&kFeature, p);
        p->compressorMode = 0;
        for (std::uint32_t i = 0; i < kBands; ++i)
            p->bands[i] = {1, kEdges[i], kEdges[i + 1], kThresholdDb, kRatio, kAttackMs, kReleaseMs, 0, 0, 100.0f, -100.0f, 0, 0};
        if (kivMultiBandCompressorCompileParameters(&kConfig, &kFeature, p, c) != 0) std::abort();
    }
};

struct Block {
    Block()
    {
        for (std::uint32_t c = 0; c < kChannels; ++c) channels[c] = reinterpret_cast<float*>(memory.p) + c * kFrames;
    }
    void Next() { signal.Next(channels, kFrames); }
    void Watch(auto& state, float* const* out)
    {
        for (std::uint32_t c = 0; c < kChannels; ++c) {
            finite.Add(out[c], kFrames);
            KivBench::Record(state, out[c], kFrames);
        }
    }
    Aligned memory{sizeof(float) * kFrames * kChannels};
    float* channels[kChannels];
    KivBench::Signal signal{kChannels, 48000.0};
    KivBench::FiniteWatch finite;
};

void Module(auto& state)
{
    Compiled compiled;
    std::uint64_t size = 0;
    kivMultiBandCompressorGetInstanceSize(&kConfig, &kFeature, &size);
    Aligned instance(size);
    auto* inst = reinterpret_cast<KivModuleInst*>(instance.p);
    if (kivMultiBandCompressorInit(inst, &kConfig, &kFeature, compiled.c, 1) != 0) std::abort();
    Block block;
    for (auto _ : state) {
        block.Next();
        kivMultiBandCompressorProcess(inst, block.channels);
        block.Watch(state, block.channels);
        benchmark::ClobberMemory();
    }
    if (!block.finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
    KivBench::SetAudioPerIteration(state, kFrames / 48000.0);
}

#ifdef KIV_BENCH_LILV
// A minimal LV2 host for one stereo plug-in: URID map, control inputs set
// by symbol (the rest at their defaults), atom ports given empty sequences.
class Lv2Stereo {
public:
    Lv2Stereo(const char* uri, const std::map<std::string, float>& controls)
    {
        m_world = lilv_world_new();
        lilv_world_load_all(m_world);
        LilvNode* node = lilv_new_uri(m_world, uri);
        const LilvPlugin* plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(m_world), node);
        lilv_node_free(node);
        if (plugin == nullptr) {
            m_error = std::string(uri) + " is not installed (apt-get install lsp-plugins-lv2)";
            return;
        }
        m_map = {this, [](LV2_URID_Map_Handle h, const char* name) -> LV2_URID {
                     auto& ids = static_cast<Lv2Stereo*>(h)->m_urids;
                     return ids.emplace(name, static_cast<LV2_URID>(ids.size() + 1)).first->second;
                 }};
        const LV2_Feature mapFeature{LV2_URID__map, &m_map};
        const LV2_Feature* features[] = {&mapFeature, nullptr};
        m_instance = lilv_plugin_instantiate(plugin, 48000.0, features);
        if (m_instance == nullptr) {
            m_error = "the LV2 plug-in does not instantiate";
            return;
        }
        LilvNode* audio = lilv_new_uri(m_world, LILV_URI_AUDIO_PORT);
        LilvNode* control = lilv_new_uri(m_world, LILV_URI_CONTROL_PORT);
        LilvNode* atom = lilv_new_uri(m_world, LV2_ATOM__AtomPort);
        LilvNode* input = lilv_new_uri(m_world, LILV_URI_INPUT_PORT);
        const std::uint32_t ports = lilv_plugin_get_num_ports(plugin);
        m_values.assign(ports, 0.0f);
        std::vector<float> mins(ports), maxs(ports), defaults(ports);
        lilv_plugin_get_port_ranges_float(plugin, mins.data(), maxs.data(), defaults.data());
        m_atoms.resize(ports);
        std::size_t matched = 0;
        for (std::uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(plugin, i);
            const bool isInput = lilv_port_is_a(plugin, port, input);
            if (lilv_port_is_a(plugin, port, audio)) {
                std::uint32_t& count = isInput ? m_inputs : m_outputs;
                lilv_instance_connect_port(m_instance, i, m_audio[isInput ? 0 : 1][count % kChannels]);
                ++count;
            } else if (lilv_port_is_a(plugin, port, control)) {
                const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
                m_values[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
                if (const auto it = controls.find(symbol); isInput && it != controls.end()) {
                    m_values[i] = it->second;
                    ++matched;
                }
                lilv_instance_connect_port(m_instance, i, &m_values[i]);
            } else if (lilv_port_is_a(plugin, port, atom)) {
                m_atomPorts.emplace_back(i, isInput);
                lilv_instance_connect_port(m_instance, i, &m_atoms[i]);
            } else {
                lilv_instance_connect_port(m_instance, i, nullptr);
            }
        }
        for (LilvNode* n : {audio, control, atom, input}) lilv_node_free(n);
        if (m_inputs != kChannels || m_outputs != kChannels) m_error = "the LV2 plug-in is not stereo";
        if (matched != controls.size()) m_error = "the LV2 plug-in lacks a control the benchmark sets";
        m_sequence = m_map.map(m_map.handle, LV2_ATOM__Sequence);
        m_chunk = m_map.map(m_map.handle, LV2_ATOM__Chunk);
        if (m_error.empty()) lilv_instance_activate(m_instance);
    }
    ~Lv2Stereo()
    {
        if (m_instance != nullptr) {
            if (m_error.empty()) lilv_instance_deactivate(m_instance);
            lilv_instance_free(m_instance);
        }
        lilv_world_free(m_world);
    }
    const std::string& Error() const { return m_error; }
    float* In(std::uint32_t c) { return m_audio[0][c]; }
    float* const* Out() const { return m_out; }
    void Run()
    {
        for (const auto& [i, isInput] : m_atomPorts) {
            m_atoms[i].seq.atom.type = isInput ? m_sequence : m_chunk;
            m_atoms[i].seq.atom.size = isInput ? sizeof(LV2_Atom_Sequence_Body) : sizeof(AtomBuffer::body);
            m_atoms[i].seq.body = {0, 0};
        }
        lilv_instance_run(m_instance, kFrames);
    }

private:
    struct alignas(8) AtomBuffer {
        LV2_Atom_Sequence seq;
        std::uint8_t body[8192];
    };
    LilvWorld* m_world = nullptr;
    LilvInstance* m_instance = nullptr;
    LV2_URID_Map m_map{};
    std::map<std::string, LV2_URID> m_urids;
    std::vector<float> m_values;
    std::vector<AtomBuffer> m_atoms;
    std::vector<std::pair<std::uint32_t, bool>> m_atomPorts;
    alignas(32) float m_audio[2][kChannels][kFrames] = {};
    float* m_out[kChannels] = {m_audio[1][0], m_audio[1][1]};
    std::uint32_t m_inputs = 0, m_outputs = 0;
    LV2_URID m_sequence = 0, m_chunk = 0;
    std::string m_error;
};

// LSP's stereo multi-band compressor in its classic mode (its own IIR
// crossover and gain computer, not the module's) with the module's five bands: band 0 always on, splits 1 to 4 at the module's band edges,
// 5 to 7 off; every band downward, the same threshold (a gain), ratio,
// attack and release.
std::map<std::string, float> LspControls()
{
    std::map<std::string, float> c;
    c["mode"] = 0.0f;  // classic
    for (int split = 1; split <= 7; ++split) {
        const bool on = split < static_cast<int>(kBands);
        c["cbe_" + std::to_string(split)] = on ? 1.0f : 0.0f;
        if (on) c["sf_" + std::to_string(split)] = kEdges[split];
    }
    for (std::uint32_t b = 0; b < kBands; ++b) {
        const std::string n = std::to_string(b);
        c["cm_" + n] = 0.0f;  // downward
        c["ce_" + n] = 1.0f;
        c["al_" + n] = std::pow(10.0f, kThresholdDb / 20.0f);
        c["cr_" + n] = kRatio;
        c["at_" + n] = static_cast<float>(kAttackMs);
        c["rt_" + n] = static_cast<float>(kReleaseMs);
    }
    return c;
}

void Lsp(auto& state)
{
    Lv2Stereo lsp("http://lsp-plug.in/plugins/lv2/mb_compressor_stereo", LspControls());
    if (!lsp.Error().empty()) return state.SkipWithError(lsp.Error().c_str());
    Block block;
    float* in[kChannels] = {lsp.In(0), lsp.In(1)};
    for (auto _ : state) {
        block.signal.Next(in, kFrames);
        lsp.Run();
        block.Watch(state, lsp.Out());
        benchmark::ClobberMemory();
    }
    if (!block.finite.Check(state)) return;
    state.SetItemsProcessed(state.iterations() * kFrames * kChannels);
    KivBench::SetAudioPerIteration(state, kFrames / 48000.0);
}
#endif

}  // namespace

int main(int argc, char** argv)
{
#ifdef KIV_BENCH_LILV
    KivBench::RegisterPair("mbc/contiguous-5-bands-stereo-256", "lsp-mb-compressor", KivBench::Check{-60.0, true, 64},
                           [](auto& state) { Module(state); }, [](auto& state) { Lsp(state); });
#else
    KivBench::Register("mbc/contiguous-5-bands-stereo-256", "ours", Module<benchmark::State>);
#endif
    return KivBench::Main(argc, argv);
}
