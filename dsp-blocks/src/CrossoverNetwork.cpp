// The run-time functions are real-time safe: no allocation, no locks, no system calls.
#include "kiv/dsp/CrossoverNetwork.h"

#include <cstring>
#include <new>
#include <utility>

#include "kiv/dsp/FilterDesign.h"
#include "kiv/dsp/KivModule.h"
#include "kiv/dsp/LaneEngine.h"

namespace {

constexpr std::uint64_t kHeadSize = sizeof(KivCrossoverNetwork);

// The buffers of every section in the order they run: the high-pass pairs
// first (pair i makes output i from output i - 1), then per output j < m - 1
// its low-pass pair and all-passes in place, every section over the block.
template <class T>
struct Router {
    T* const* outputs;
    std::uint32_t m;
    std::uint32_t band = 0;  // output of the section being routed
    std::uint32_t left = 0;  // sections of that output's chain still to come
    void operator()(std::uint32_t index, const T*& in, T*& out) {
        if (index < 2 * (m - 1)) {
            const std::uint32_t i = index / 2 + 1;
            in = outputs[index % 2 == 0 ? i - 1 : i];
            out = outputs[i];
            return;
        }
        if (left == 0) {
            band = index == 2 * (m - 1) ? 0 : band + 1;
            left = m - band;
        }
        --left;
        in = out = outputs[band];
    }
};

// Up to W channels in vector lanes of W floats. The network's sections form
// chains: the high-pass chain (pair i makes output i from output i - 1) and,
// per output j < m - 1, its low-pass pair and all-passes, which need only the
// high-pass chain's output j. Chains run in the lanes of groups of W lanes
// that step together. The first group carries every channel's high-pass
// chain and, in the other lanes, as many band chains as fit beside it, one
// after another in a lane: a chain starts once its tap is made and its lane
// is free, its input copied into its lane from the tap's buffer between two
// steps. The chains left over run W at a time in further groups. A lane
// without a section at a step runs a zero section; a result stays in a
// buffer no later step writes.
constexpr std::uint32_t kLaneOutputs = 8;
constexpr std::uint32_t kHighPassSteps = 2 * (kLaneOutputs - 1);
constexpr std::uint32_t kNoChain = ~0u;

// One chain of sections of one channel's network, placed in a group.
struct LaneChain {
    std::uint32_t channel;
    std::uint32_t first;   // its first section in the network
    std::uint32_t length;  // sections
    std::uint32_t band;    // the output it makes (the high-pass chain: its taps)
    std::uint32_t lane;
    std::uint32_t start;  // the group's step it starts at
};

// A network of m outputs that the lanes run (four outputs run in their own
// form) holds, after its states, the room for the plan of the lanes it leads.
constexpr bool HasPlanRoom(std::uint32_t m) noexcept { return m >= 2 && m <= kLaneOutputs && m != 4; }
constexpr std::uintptr_t kPlanAlign = 32;

// What a plan was laid out for; W 0: none yet.
struct PlanKey {
    std::uint32_t width, lanes, m, stride;
    bool operator==(const PlanKey&) const = default;
};
static_assert(sizeof(PlanKey) <= kPlanAlign);

// The plan room of a network whose output count has one.
inline PlanKey& KeyOf(KivCrossoverNetwork* network) noexcept {
    const auto end = reinterpret_cast<std::uintptr_t>(network->states + 2 * network->sectionCount);
    return *reinterpret_cast<PlanKey*>((end + kPlanAlign - 1) & ~(kPlanAlign - 1));
}
template <class Plan>
Plan* PlanOf(KivCrossoverNetwork* network) noexcept {
    return reinterpret_cast<Plan*>(reinterpret_cast<unsigned char*>(&KeyOf(network)) + kPlanAlign);
}

template <std::uint32_t W>
struct LaneKernel {
    // Samples a buffer holds: 1 KiB of lanes.
    static constexpr std::uint32_t kLaneChunk = 256 / W;
    typedef typename KivLanes::Vector<W>::Float Vector;
    typedef typename KivLanes::Vector<W>::Mask Mask;
    // A vector in a struct, passed and returned as a struct: the same on
    // every instruction level.
    struct Lanes {
        Vector v;
    };

    // Lane l of the result is lane lanes[l] of v.
    static Lanes Shuffle(const Lanes& v, const Mask& lanes) {
#if defined(__clang__)
        Lanes r;
        for (std::uint32_t l = 0; l < W; ++l) r.v[l] = v.v[lanes[l]];
        return r;
#else
        return {__builtin_shuffle(v.v, lanes)};
#endif
    }

    // Up to four outputs from one lane quad of a buffer: out[l] names the
    // output of lane 4 * quad + l, kNoChain for none.
    struct QuadPut {
        std::uint32_t buffer, quad;
        std::uint32_t out[4];
    };
    // Adds lane `lane` of `buffer` as output `out` to list[from..count).
    static void AddPut(QuadPut* list, std::uint32_t from, std::uint32_t& count, std::uint32_t buffer, std::uint32_t lane,
                       std::uint32_t out) noexcept {
        std::uint32_t i = from;
        while (i < count && (list[i].buffer != buffer || list[i].quad != lane / 4)) ++i;
        if (i == count) list[count++] = {buffer, lane / 4, {kNoChain, kNoChain, kNoChain, kNoChain}};
        list[i].out[lane % 4] = out;
    }
    // The put's lanes of n samples into their outputs, four samples at a
    // time through a 4 x 4 transpose.
    static void Put(const QuadPut& put, const Lanes* from, float* const* outputs, std::uint32_t start,
                    std::uint32_t n) noexcept {
        typedef KivLanes::Float4 Quad;
        const float* lane = reinterpret_cast<const float*>(from) + 4 * put.quad;
        float* out[4];
        for (std::uint32_t l = 0; l < 4; ++l) out[l] = put.out[l] == kNoChain ? nullptr : outputs[put.out[l]] + start;
        const auto load = [lane](std::uint32_t t) {
            Quad v;
            std::memcpy(&v, lane + t * W, sizeof(v));
            return v;
        };
        std::uint32_t t = 0;
        for (; t + 4 <= n; t += 4) {
            const Quad r0 = load(t), r1 = load(t + 1), r2 = load(t + 2), r3 = load(t + 3);
            const Quad a = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), b = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
            const Quad c = __builtin_shufflevector(r0, r1, 2, 6, 3, 7), d = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
            const Quad rows[4] = {__builtin_shufflevector(a, b, 0, 1, 4, 5), __builtin_shufflevector(a, b, 2, 3, 6, 7),
                                  __builtin_shufflevector(c, d, 0, 1, 4, 5), __builtin_shufflevector(c, d, 2, 3, 6, 7)};
            for (std::uint32_t l = 0; l < 4; ++l)
                if (out[l] != nullptr) std::memcpy(out[l] + t, &rows[l], sizeof(Quad));
        }
        for (; t < n; ++t)
            for (std::uint32_t l = 0; l < 4; ++l)
                if (out[l] != nullptr) out[l][t] = lane[t * W + l];
    }

    struct Section {
        Vector b0, b1, b2, na1, na2, s1, s2;
        // BiquadSectionTick in every lane.
        Lanes Tick(const Lanes& in, std::uint32_t) {
            const Vector x = in.v;
            const Vector y = b0 * x + s1;
            s1 = b1 * x + na1 * y + s2;
            s2 = b2 * x + na2 * y;
            return {y};
        }
    };

    // Lanes stepping together. Step s reads buffer at[s] and writes buffer
    // at[s + 1]: a new buffer after a step whose output is kept (a chain's
    // end, a tap of the high-pass chain, the input), else in place.
    template <std::uint32_t Capacity>
    struct Group {
        std::uint32_t steps = 0;
        std::uint32_t at[kHighPassSteps + 1] = {};
        std::uint32_t buffers = 1;
        std::uint32_t channel[kHighPassSteps][W];  // per step and lane: the section's network
        std::uint32_t section[kHighPassSteps][W];  //   and its section, kNoChain for none
        LaneChain chains[Capacity];
        std::uint32_t count = 0;
        std::uint32_t laneFree[W] = {};  // the first step with no chain in the lane

        Group() {
            for (auto& row : channel)
                for (std::uint32_t& c : row) c = kNoChain;
        }
        void Place(LaneChain chain, std::uint32_t lane, std::uint32_t start) {
            chain.lane = lane;
            chain.start = start;
            for (std::uint32_t s = 0; s < chain.length; ++s) {
                channel[start + s][lane] = chain.channel;
                section[start + s][lane] = chain.first + s;
            }
            laneFree[lane] = start + chain.length;
            if (steps < laneFree[lane]) steps = laneFree[lane];
            chains[count++] = chain;
        }
        // Places the chain in the lane (from `lowest`) where it can start
        // soonest, at `earliest` or later and ending by step `limit`; false
        // where none will do.
        bool Fit(const LaneChain& chain, std::uint32_t lowest, std::uint32_t earliest, std::uint32_t limit) {
            std::uint32_t best = W, bestStart = 0;
            for (std::uint32_t l = lowest; l < W; ++l) {
                const std::uint32_t start = laneFree[l] > earliest ? laneFree[l] : earliest;
                if (start + chain.length > limit) continue;
                // Soonest start; among those the lane free the latest.
                if (best == W || start < bestStart || (start == bestStart && laneFree[l] > laneFree[best])) {
                    best = l;
                    bestStart = start;
                }
            }
            if (best == W || count == Capacity) return false;
            Place(chain, best, bestStart);
            return true;
        }
        // keep[s]: the output of step s is kept.
        void Lay(bool keepInput, const bool* keep) {
            for (std::uint32_t s = 0; s < steps; ++s)
                at[s + 1] = (s == 0 ? keepInput : keep[s - 1]) ? buffers++ : at[s];
        }
        // The buffer holding a chain's output after its group's step s.
        std::uint32_t After(std::uint32_t s) const { return at[s + 1]; }
    };

    // The group's sections, step by step, from the networks: a lane without
    // a section at a step gets a zero one.
    template <class G>
    static void Load(KivCrossoverNetwork* const* networks, const G& group, Section* sections) noexcept {
        for (std::uint32_t s = 0; s < group.steps; ++s) {
            Section& section = sections[s];
            section = Section{};
            for (std::uint32_t l = 0; l < W; ++l) {
                const std::uint32_t c = group.channel[s][l];
                if (c == kNoChain) continue;
                const KivCrossoverNetwork* net = networks[c];
                const std::uint32_t index = group.section[s][l];
                const KivBiquadCoefficients& k = net->coefficients[index];
                section.b0[l] = k.b0;
                section.b1[l] = k.b1;
                section.b2[l] = k.b2;
                section.na1[l] = -k.a1;
                section.na2[l] = -k.a2;
                section.s1[l] = net->states[2 * index];
                section.s2[l] = net->states[2 * index + 1];
            }
        }
    }
    // Their states back into the networks.
    template <class G>
    static void Save(KivCrossoverNetwork* const* networks, const G& group, const Section* sections) noexcept {
        for (std::uint32_t s = 0; s < group.steps; ++s)
            for (std::uint32_t l = 0; l < W; ++l) {
                const std::uint32_t c = group.channel[s][l];
                if (c == kNoChain) continue;
                float* states = networks[c]->states + 2 * group.section[s][l];
                states[0] = sections[s].s1[l];
                states[1] = sections[s].s2[l];
            }
    }
    // Steps [from, to) of the group over `frames` samples.
    template <class G>
    static void RunSteps(const G& group, Section* sections, std::uint32_t from, std::uint32_t to,
                         Lanes (*buffers)[kLaneChunk], std::uint32_t frames) noexcept {
        const auto load = [&](std::uint32_t i) { return sections[from + i]; };
        const auto store = [&](std::uint32_t i, const Section& section) { sections[from + i] = section; };
        const auto route = [&](std::uint32_t i, const Lanes*& in, Lanes*& out) {
            in = buffers[group.at[from + i]];
            out = buffers[group.at[from + i + 1]];
        };
        KivDspDetail::RunRoutedCascade<Section, Lanes>(to - from, frames, load, store, route);
    }

    // A tap copied into the lanes of the chains that start at a step.
    struct Move {
        std::uint32_t from, to;
        Mask lane, pick;
    };
    // Everything that follows from the lanes, the output count and the
    // stride: the groups, the runs of the first group's steps, what is handed
    // out and moved after each run; and the room a call works in, the
    // sections in lanes and their buffers.
    struct Plan {
        static constexpr std::uint32_t kMaxChains = W * kLaneOutputs;
        Group<kMaxChains> first;
        Group<W> rest[kLaneOutputs - 1];
        std::uint32_t groups = 0;
        std::uint32_t bounds[kHighPassSteps + 1] = {0};
        std::uint32_t runs = 0;
        // The outputs handed out after each run, by buffer and lane quad:
        // the chains that ended, after the last run the high-pass chains' too.
        QuadPut puts[kMaxChains + W];
        std::uint32_t putsFrom[kHighPassSteps + 1] = {}, putCount = 0;
        Move moves[kMaxChains];
        std::uint32_t movesFrom[kHighPassSteps + 1] = {}, moveCount = 0;
        // A later group's outputs.
        QuadPut restPuts[kLaneOutputs - 1][W];
        std::uint32_t restPutCount[kLaneOutputs - 1] = {};
        // The sections stay in lanes over the block.
        Section firstSections[kHighPassSteps];
        Section restSections[kLaneOutputs - 1][kLaneOutputs];
        // The input, the high-pass chain's taps and the ends of the first
        // group's band chains; the ends of a later group's chains but its last.
        Lanes hp[kHighPassSteps + 1][kLaneChunk];
        Lanes bands[kLaneOutputs][kLaneChunk];

        // The lanes' copies of a tap: band j's input is the high-pass chain's
        // output after step 2j - 1 (band 0's the input) in the channel's lane.
        std::uint32_t Tap(const LaneChain& chain) const {
            return chain.band == 0 ? 0 : first.After(2 * chain.band - 1);
        }
    };

    // Lays out `lanes` networks of m outputs (2 to 8, not 4) whose channel c
    // writes outputs[c * stride + 0..m-1]. Not on the audio path's every call:
    // once at Init, or at the first call after it.
    [[gnu::noinline]] static void Lay(Plan* plan, std::uint32_t lanes, std::uint32_t m, std::uint32_t stride) noexcept {
        Plan& p = *new (plan) Plan;
        const std::uint32_t highPass = 2 * (m - 1);
        // Band j's chain starts after the high-pass chain and the chains of
        // the bands below it.
        const auto bandChain = [m, highPass](std::uint32_t channel, std::uint32_t j) {
            LaneChain chain{};
            chain.channel = channel;
            chain.first = highPass;
            for (std::uint32_t b = 0; b < j; ++b) chain.first += m - b;
            chain.length = m - j;
            chain.band = j;
            return chain;
        };
        // The first group: the high-pass chains in lanes 0..lanes-1, the
        // band chains beside them where they fit (band j once tap j, made by
        // step 2j - 1, is there), the rest left over.
        constexpr std::uint32_t kMaxChains = Plan::kMaxChains;
        Group<kMaxChains>& first = p.first;
        for (std::uint32_t c = 0; c < lanes; ++c) first.Place({c, 0, highPass, 0, 0, 0}, c, 0);
        LaneChain left[kMaxChains];
        std::uint32_t leftCount = 0;
        for (std::uint32_t j = 0; j + 1 < m; ++j)
            for (std::uint32_t c = 0; c < lanes; ++c) {
                const LaneChain chain = bandChain(c, j);
                if (!first.Fit(chain, lanes, j == 0 ? 0 : 2 * j, highPass)) left[leftCount++] = chain;
            }
        bool keep[kHighPassSteps] = {};
        for (std::uint32_t i = 1; i < m; ++i) keep[2 * i - 1] = true;
        for (std::uint32_t k = lanes; k < first.count; ++k) keep[first.chains[k].start + first.chains[k].length - 1] = true;
        first.Lay(true, keep);
        // The chains left over, W at a time, longest first (as they came).
        for (std::uint32_t k = 0; k < leftCount; ++k) {
            if (k % W == 0) ++p.groups;
            p.rest[p.groups - 1].Place(left[k], k % W, 0);
        }
        for (std::uint32_t k = 0; k < p.groups; ++k) {
            bool ends[kLaneOutputs] = {};
            for (std::uint32_t i = 0; i < p.rest[k].count; ++i) ends[p.rest[k].chains[i].length - 1] = true;
            p.rest[k].Lay(false, ends);
        }
        // The first group's steps in runs between the steps where chains
        // start; after each run the chains that ended are handed out, then
        // the taps of those that start copied into their lanes, one pass per
        // tap buffer.
        for (std::uint32_t step = 0; step < first.steps;) {
            std::uint32_t next = first.steps;
            for (std::uint32_t k = lanes; k < first.count; ++k)
                if (first.chains[k].start > step && first.chains[k].start < next) next = first.chains[k].start;
            p.putsFrom[p.runs] = p.putCount;
            for (std::uint32_t k = lanes; k < first.count; ++k) {
                const LaneChain& chain = first.chains[k];
                const std::uint32_t end = chain.start + chain.length;
                if (end > step && end <= next)
                    AddPut(p.puts, p.putsFrom[p.runs], p.putCount, first.After(end - 1), chain.lane,
                           chain.channel * stride + chain.band);
            }
            if (next == first.steps)
                for (std::uint32_t c = 0; c < lanes; ++c)
                    AddPut(p.puts, p.putsFrom[p.runs], p.putCount, first.After(highPass - 1), first.chains[c].lane,
                           c * stride + m - 1);
            p.movesFrom[p.runs] = p.moveCount;
            bool moved[kMaxChains] = {};
            for (std::uint32_t k = lanes; k < first.count; ++k) {
                if (first.chains[k].start != next || moved[k]) continue;
                Move& move = p.moves[p.moveCount++];
                move.from = p.Tap(first.chains[k]);
                move.to = first.at[next];
                move.pick = Mask{};
                for (std::uint32_t l = 0; l < W; ++l) move.lane[l] = static_cast<std::int32_t>(l);
                for (std::uint32_t i = k; i < first.count; ++i) {
                    const LaneChain& chain = first.chains[i];
                    if (chain.start != next || p.Tap(chain) != move.from) continue;
                    move.lane[chain.lane] = static_cast<std::int32_t>(chain.channel);
                    move.pick[chain.lane] = -1;
                    moved[i] = true;
                }
            }
            p.bounds[++p.runs] = next;
            step = next;
        }
        p.putsFrom[p.runs] = p.putCount;
        p.movesFrom[p.runs] = p.moveCount;
        for (std::uint32_t k = 0; k < p.groups; ++k)
            for (std::uint32_t i = 0; i < p.rest[k].count; ++i) {
                const LaneChain& chain = p.rest[k].chains[i];
                AddPut(p.restPuts[k], 0, p.restPutCount[k], p.rest[k].After(chain.length - 1), chain.lane,
                       chain.channel * stride + chain.band);
            }
    }

    // Runs the plan on the networks it was laid out for.
    static void Run(Plan& p, KivCrossoverNetwork* const* networks, const float* const* inputs, float* const* outputs,
                    std::uint32_t frames) noexcept {
        const Group<Plan::kMaxChains>& first = p.first;
        Load(networks, first, p.firstSections);
        for (std::uint32_t k = 0; k < p.groups; ++k) Load(networks, p.rest[k], p.restSections[k]);
        for (std::uint32_t start = 0; start < frames; start += kLaneChunk) {
            const std::uint32_t n = frames - start < kLaneChunk ? frames - start : kLaneChunk;
            // A lane without a chain at step 0 runs on a copy of channel 0's signal.
            const float* in[W];
            for (std::uint32_t l = 0; l < W; ++l) {
                const std::uint32_t c = first.channel[0][l];
                in[l] = inputs[c == kNoChain ? 0 : c] + start;
            }
            for (std::uint32_t t = 0; t < n; ++t)
                for (std::uint32_t l = 0; l < W; ++l) p.hp[0][t].v[l] = in[l][t];
            for (std::uint32_t r = 0; r < p.runs; ++r) {
                RunSteps(first, p.firstSections, p.bounds[r], p.bounds[r + 1], p.hp, n);
                for (std::uint32_t e = p.putsFrom[r]; e < p.putsFrom[r + 1]; ++e)
                    Put(p.puts[e], p.hp[p.puts[e].buffer], outputs, start, n);
                for (std::uint32_t v = p.movesFrom[r]; v < p.movesFrom[r + 1]; ++v) {
                    const Move& move = p.moves[v];
                    const Lanes* from = p.hp[move.from];
                    Lanes* to = p.hp[move.to];
                    for (std::uint32_t t = 0; t < n; ++t)
                        to[t].v = move.pick ? Shuffle(from[t], move.lane).v : to[t].v;
                }
            }
            for (std::uint32_t k = 0; k < p.groups; ++k) {
                const Group<W>& g = p.rest[k];
                const float* from[W];
                for (std::uint32_t l = 0; l < W; ++l) {
                    const bool used = l < g.count;
                    const LaneChain& chain = g.chains[used ? l : 0];
                    from[l] = reinterpret_cast<const float*>(p.hp[used ? p.Tap(chain) : 0]) + (used ? chain.channel : 0);
                }
                for (std::uint32_t t = 0; t < n; ++t)
                    for (std::uint32_t l = 0; l < W; ++l) p.bands[0][t].v[l] = from[l][t * W];
                RunSteps(g, p.restSections[k], 0, g.steps, p.bands, n);
                for (std::uint32_t e = 0; e < p.restPutCount[k]; ++e)
                    Put(p.restPuts[k][e], p.bands[p.restPuts[k][e].buffer], outputs, start, n);
            }
        }
        Save(networks, first, p.firstSections);
        for (std::uint32_t k = 0; k < p.groups; ++k) Save(networks, p.rest[k], p.restSections[k]);
    }

    // `lanes` networks of one output count m (up to 8); the plan in the
    // first network's room, laid out again where it was made for other lanes.
    static void Process(KivCrossoverNetwork* const* networks, std::uint32_t lanes, const float* const* inputs,
                        float* const* outputs, std::uint32_t stride, std::uint32_t frames) noexcept {
        const std::uint32_t m = networks[0]->outputCount;
        if (m < 2) {
            for (std::uint32_t l = 0; l < lanes; ++l) std::memmove(outputs[l * stride], inputs[l], sizeof(float) * frames);
            return;
        }
        Run(*Ready(networks[0], lanes, stride), networks, inputs, outputs, frames);
    }
    // The plan of `lanes` networks led by `leader`, laid out unless it is there.
    static Plan* Ready(KivCrossoverNetwork* leader, std::uint32_t lanes, std::uint32_t stride) noexcept {
        const PlanKey wanted{W, lanes, leader->outputCount, stride};
        PlanKey& key = KeyOf(leader);
        Plan* plan = PlanOf<Plan>(leader);
        if (!(key == wanted)) {
            Lay(plan, lanes, wanted.m, stride);
            key = wanted;
        }
        return plan;
    }
};

// Four outputs of C channels in 4C lanes: each sample goes through all
// fifteen sections of a network in four steps. Role r of channel c is lane
// r * C + c and holds one section per step; a section marked ' runs one
// sample behind, so a chain goes on from step 3 to the next sample's step
// 0. Every chain is in flight at once and a section still sees its samples
// in order, with the arithmetic of BiquadSectionTick.
//   step    0      1      2      3
//   role 0  hp0    hp1    hp2    hp3     from the input
//   role 1  hp4'   hp5'   b2,0'  b2,1'   hp4' and b2,0' from hp3
//   role 2  b0,0   b0,1   b0,2   b0,3    from the input
//   role 3  b1,2'  -      b1,0   b1,1    b1,0 from hp1, b1,2' from b1,1
// After sample i the outputs of sample i - 1 are in one row: role 0 band 2,
// role 1 the high-pass output, role 2 band 0, role 3 band 1.
template <std::uint32_t W, std::uint32_t C>
struct FourOutputKernel {
    typedef LaneKernel<W> Kernel;
    typedef typename Kernel::Vector Vector;
    typedef typename Kernel::Mask Mask;
    typedef typename Kernel::Section Section;
    typedef typename Kernel::Lanes Lanes;
    static_assert(4 * C <= W && C <= 2);
    static constexpr std::uint32_t kSteps = 4, kRoles = 4;
    struct Slot {
        std::uint32_t section;  // kNoChain for none
        std::uint32_t delay;
    };
    static constexpr Slot kSlots[kSteps][kRoles] = {{{0, 0}, {4, 1}, {6, 0}, {12, 1}},
                                                    {{1, 0}, {5, 1}, {7, 0}, {kNoChain, 0}},
                                                    {{2, 0}, {13, 1}, {8, 0}, {10, 0}},
                                                    {{3, 0}, {14, 1}, {9, 0}, {11, 0}}};
    // The output each role's lanes of a row hold.
    static constexpr std::uint32_t kRowOutput[kRoles] = {2, 3, 0, 1};

    struct Wiring {
        Mask late[kSteps];  // lanes of sections one sample behind
        Mask zeroToOne, zeroToThree, oneToZero;  // role 0's lanes into role 1's, ...
    };
    static void Move(Mask& m, std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t l = 0; l < W; ++l) m[l] = static_cast<std::int32_t>(l);
        for (std::uint32_t c = 0; c < C; ++c) m[to * C + c] = static_cast<std::int32_t>(from * C + c);
    }
    static Wiring Wire() {
        Wiring w{};
        for (std::uint32_t r = 0; r < kRoles; ++r)
            for (std::uint32_t c = 0; c < C; ++c) {
                for (std::uint32_t s = 0; s < kSteps; ++s)
                    if (kSlots[s][r].delay != 0) w.late[s][r * C + c] = -1;
            }
        Move(w.zeroToOne, 0, 1);
        Move(w.zeroToThree, 0, 3);
        Move(w.oneToZero, 1, 0);
        return w;
    }
    // Vectors returned in Lanes, as in LaneKernel.
    static Lanes Select(const Mask& pick, const Vector& a, const Vector& b) { return {pick ? b : a}; }
    static Lanes Take(const Vector& v, const Mask& lanes) { return Kernel::Shuffle({v}, lanes); }
    static constexpr std::make_index_sequence<W> kLanes{};
    // A shuffle, not a lane-by-lane build, on every instruction level.
    static Lanes Broadcast(float f) {
        Vector v{};
        v[0] = f;
        return Kernel::Shuffle({v}, Mask{});
    }
    // The lanes of the roles in `roles` (bit r: role r) from b, the rest from a.
    template <std::uint32_t Roles, std::size_t... L>
    static Lanes Blend(const Vector& a, const Vector& b, std::index_sequence<L...>) {
        return {__builtin_shufflevector(a, b, (L < kRoles * C && ((Roles >> (L / C)) & 1u) != 0 ? L + W : L)...)};
    }
    // Channel c's lanes from b, the rest from a.
    template <std::uint32_t Channel, std::size_t... L>
    static Lanes BlendChannel(const Vector& a, const Vector& b, std::index_sequence<L...>) {
        return {__builtin_shufflevector(a, b, (L % C == Channel ? L + W : L)...)};
    }

    // At the first sample the late lanes stay as they are, past the last one the others.
    enum Edge { kNone, kFirst, kLast };
    // Sample i (x: its input in every role's lanes) through the four
    // steps; returns the row of sample i - 1.
    template <Edge E>
    static Lanes Tick(Section* s, const Wiring& w, const Vector& x, Vector& last) {
        Vector held[kSteps][2];
        if constexpr (E != kNone)
            for (std::uint32_t k = 0; k < kSteps; ++k) {
                held[k][0] = s[k].s1;
                held[k][1] = s[k].s2;
            }
        const Vector hp3 = Take(last, w.zeroToOne).v;
        const Vector in0 = Blend<2>(Blend<5>(last, x, kLanes).v, hp3, kLanes).v;
        const Vector y0 = s[0].Tick({in0}, 0).v;
        const Vector y1 = s[1].Tick({y0}, 0).v;
        const Vector in2 = Blend<8>(Blend<2>(y1, hp3, kLanes).v, Take(y1, w.zeroToThree).v, kLanes).v;
        const Vector y2 = s[2].Tick({in2}, 0).v;
        const Vector y3 = s[3].Tick({y2}, 0).v;
        if constexpr (E != kNone)
            for (std::uint32_t k = 0; k < kSteps; ++k) {
                const Mask idle = E == kFirst ? w.late[k] : ~w.late[k];
                s[k].s1 = Select(idle, s[k].s1, held[k][0]).v;
                s[k].s2 = Select(idle, s[k].s2, held[k][1]).v;
            }
        const Lanes row = Blend<1>(Blend<4>(Blend<8>(y1, y0, kLanes).v, last, kLanes).v, Take(y3, w.oneToZero).v, kLanes);
        last = y3;
        return row;
    }

    static void Process(KivCrossoverNetwork* const* networks, const float* const* inputs, float* const* outputs,
                        std::uint32_t stride, std::uint32_t frames) noexcept {
        if (frames == 0) return;
        Section sections[kSteps];
        for (std::uint32_t k = 0; k < kSteps; ++k) {
            sections[k] = Section{};
            for (std::uint32_t r = 0; r < kRoles; ++r) {
                const std::uint32_t index = kSlots[k][r].section;
                if (index == kNoChain) continue;
                for (std::uint32_t c = 0; c < C; ++c) {
                    const KivCrossoverNetwork* net = networks[c];
                    const KivBiquadCoefficients& q = net->coefficients[index];
                    const std::uint32_t l = r * C + c;
                    sections[k].b0[l] = q.b0;
                    sections[k].b1[l] = q.b1;
                    sections[k].b2[l] = q.b2;
                    sections[k].na1[l] = -q.a1;
                    sections[k].na2[l] = -q.a2;
                    sections[k].s1[l] = net->states[2 * index];
                    sections[k].s2[l] = net->states[2 * index + 1];
                }
            }
        }
        typename Kernel::QuadPut puts[W / 4];
        std::uint32_t putCount = 0;
        for (std::uint32_t r = 0; r < kRoles; ++r)
            for (std::uint32_t c = 0; c < C; ++c)
                Kernel::AddPut(puts, 0, putCount, 0, r * C + c, c * stride + kRowOutput[r]);
        const Wiring w = Wire();
        // Channel c's sample in lanes c, C + c, ...
        const auto input = [&](std::uint32_t i) {
            Lanes x = Broadcast(inputs[0][i]);
            if constexpr (C == 2) x = BlendChannel<1>(x.v, Broadcast(inputs[1][i]).v, kLanes);
            return x;
        };
        Vector last{};
        Tick<kFirst>(sections, w, input(0).v, last);
        alignas(sizeof(Lanes)) Lanes rows[Kernel::kLaneChunk];
        for (std::uint32_t start = 0; start < frames; start += Kernel::kLaneChunk) {
            const std::uint32_t n = frames - start < Kernel::kLaneChunk ? frames - start : Kernel::kLaneChunk;
            const std::uint32_t inside = start + n == frames ? n - 1 : n;
            for (std::uint32_t t = 0; t < inside; ++t) rows[t] = Tick<kNone>(sections, w, input(start + t + 1).v, last);
            if (inside < n) rows[inside] = Tick<kLast>(sections, w, Vector{}, last);
            for (std::uint32_t e = 0; e < putCount; ++e) Kernel::Put(puts[e], rows, outputs, start, n);
        }
        for (std::uint32_t k = 0; k < kSteps; ++k)
            for (std::uint32_t r = 0; r < kRoles; ++r) {
                const std::uint32_t index = kSlots[k][r].section;
                if (index == kNoChain) continue;
                for (std::uint32_t c = 0; c < C; ++c) {
                    networks[c]->states[2 * index] = sections[k].s1[r * C + c];
                    networks[c]->states[2 * index + 1] = sections[k].s2[r * C + c];
                }
            }
    }
};

// The channels' networks in W lanes: four outputs in their own form, of one
// channel (of up to two in eight lanes), other counts in the plan.
template <std::uint32_t W>
void ProcessInLanes(KivCrossoverNetwork* const* networks, std::uint32_t lanes, const float* const* inputs,
                    float* const* outputs, std::uint32_t stride, std::uint32_t frames) noexcept {
    if (networks[0]->outputCount != 4) LaneKernel<W>::Process(networks, lanes, inputs, outputs, stride, frames);
    else if (W == 8 && lanes == 2) FourOutputKernel<W, W / 4>::Process(networks, inputs, outputs, stride, frames);
    else FourOutputKernel<W, 1>::Process(networks, inputs, outputs, stride, frames);
}

// The key, aligned, then the larger plan of the two widths.
constexpr std::uint64_t kPlanRoom =
    kPlanAlign - 1 + kPlanAlign +
    (sizeof(LaneKernel<4>::Plan) > sizeof(LaneKernel<8>::Plan) ? sizeof(LaneKernel<4>::Plan) : sizeof(LaneKernel<8>::Plan));
static_assert(alignof(LaneKernel<8>::Plan) <= kPlanAlign);

}  // namespace

KivModuleResult CrossoverSectionCount(std::uint32_t m, std::uint32_t* count) noexcept {
    if (count == nullptr) return KivResult::NullPointer;
    if (m == 0) return KivResult::InvalidArgument;
    *count = CrossoverSections(m);
    return KivResult::Success;
}

KivModuleResult CrossoverGetInstanceSize(std::uint32_t m, std::uint64_t* bytes) noexcept {
    std::uint32_t n = 0;
    if (bytes == nullptr) return KivResult::NullPointer;
    const KivModuleResult r = CrossoverSectionCount(m, &n);
    if (r != KivResult::Success) return r;
    *bytes = 28ull * n + kHeadSize + (HasPlanRoom(m) ? kPlanRoom : 0);
    return KivResult::Success;
}

KivModuleResult CrossoverInit(KivCrossoverNetwork* network, std::uint32_t m, const KivBiquadCoefficients* sections) noexcept {
    if (network == nullptr || sections == nullptr) return KivResult::NullPointer;
    if (m == 0) return KivResult::InvalidArgument;
    auto* base = reinterpret_cast<unsigned char*>(network);
    const std::uint32_t n = CrossoverSections(m);
    network->outputCount = m;
    network->sectionCount = n;
    network->coefficients = reinterpret_cast<KivBiquadCoefficients*>(base + kHeadSize);
    network->states = reinterpret_cast<float*>(base + kHeadSize + sizeof(KivBiquadCoefficients) * n);
    if (n != 0) {
        std::memmove(network->coefficients, sections, sizeof(KivBiquadCoefficients) * n);
        std::memset(network->states, 0, sizeof(float) * 2 * n);
    }
    if (HasPlanRoom(m)) KeyOf(network) = PlanKey{};
    return KivResult::Success;
}

KivModuleResult CrossoverSetCoefficients(KivCrossoverNetwork* network, const KivBiquadCoefficients* sections) noexcept {
    if (network == nullptr || sections == nullptr) return KivResult::NullPointer;
    if (network->sectionCount != 0) {
        std::memmove(network->coefficients, sections, sizeof(KivBiquadCoefficients) * network->sectionCount);
    }
    return KivResult::Success;
}

KivModuleResult CrossoverReset(KivCrossoverNetwork* network) noexcept {
    if (network == nullptr) return KivResult::NullPointer;
    if (network->sectionCount != 0) std::memset(network->states, 0, sizeof(float) * 2 * network->sectionCount);
    return KivResult::Success;
}

KivModuleResult CrossoverProcess(KivCrossoverNetwork* network, const float* input, float* const* outputs,
                                 std::uint32_t frames) noexcept {
    if (network == nullptr || input == nullptr || outputs == nullptr) return KivResult::NullPointer;
    const std::uint32_t m = network->outputCount;
    if (m == 0) return KivResult::InvalidMode;
    for (std::uint32_t i = 0; i < m; ++i) {
        if (outputs[i] == nullptr) return KivResult::NullPointer;
    }
    std::memmove(outputs[0], input, sizeof(float) * frames);
    Router<float> route{outputs, m};
    const KivBiquadCoefficients* k = network->coefficients;
    float* st = network->states;
    KivDspDetail::RunRoutedCascade<KivDspDetail::FixedSection>(
        network->sectionCount, frames,
        [&](std::uint32_t s) { return KivDspDetail::FixedSection{k[s], st[2 * s], st[2 * s + 1]}; },
        [&](std::uint32_t s, const KivDspDetail::FixedSection& section) {
            st[2 * s] = section.s1;
            st[2 * s + 1] = section.s2;
        },
        route);
    return KivResult::Success;
}

KivModuleResult CrossoverProcessChannels(KivCrossoverNetwork* const* networks, std::uint32_t channels,
                                         const float* const* inputs, float* const* outputs, std::uint32_t stride,
                                         std::uint32_t frames) noexcept {
    return CrossoverProcessChannelsInLanes(networks, channels, inputs, outputs, stride, frames,
                                           KivLanes::UsesAvx2() ? 8 : 4);
}

KivModuleResult CrossoverProcessChannelsInLanes(KivCrossoverNetwork* const* networks, std::uint32_t channels,
                                                const float* const* inputs, float* const* outputs, std::uint32_t stride,
                                                std::uint32_t frames, std::uint32_t width) noexcept {
    if (width != 4 && (width != 8 || !KivLanes::UsesAvx2())) return KivResult::InvalidArgument;
    if (networks == nullptr || inputs == nullptr || outputs == nullptr) return KivResult::NullPointer;
    for (std::uint32_t c = 0; c < channels;) {
        // Four outputs take four lanes a channel.
        const bool four = networks[c] != nullptr && networks[c]->outputCount == 4;
        const std::uint32_t group = four ? width / 4 : width;
        const std::uint32_t lanes = channels - c < group ? channels - c : group;
        bool together = true;
        for (std::uint32_t l = 0; l < lanes; ++l) {
            const KivCrossoverNetwork* net = networks[c + l];
            if (net == nullptr || inputs[c + l] == nullptr) return KivResult::NullPointer;
            if (net->outputCount == 0) return KivResult::InvalidMode;
            if (net->outputCount > kLaneOutputs || net->outputCount != networks[c]->outputCount) together = false;
            for (std::uint32_t i = 0; i < net->outputCount; ++i) {
                if (outputs[(c + l) * stride + i] == nullptr) return KivResult::NullPointer;
            }
        }
        if (together) {
            KivCrossoverNetwork* const* nets = networks + c;
            const float* const* in = inputs + c;
            float* const* out = outputs + std::size_t{c} * stride;
            // Without fused multiply-adds each of eight lanes rounds as one of four.
            auto wide = [&] { ProcessInLanes<8>(nets, lanes, in, out, stride, frames); };
            if (width == 8) KivLanes::RunAvx2(wide);
            else ProcessInLanes<4>(nets, lanes, in, out, stride, frames);
        } else {
            for (std::uint32_t l = 0; l < lanes; ++l) {
                const KivModuleResult r =
                    CrossoverProcess(networks[c + l], inputs[c + l], outputs + std::size_t{c + l} * stride, frames);
                if (r != KivResult::Success) return r;
            }
        }
        c += lanes;
    }
    return KivResult::Success;
}

KivModuleResult CrossoverPlanChannels(KivCrossoverNetwork* const* networks, std::uint32_t channels,
                                      std::uint32_t stride) noexcept {
    if (networks == nullptr) return KivResult::NullPointer;
    const std::uint32_t width = KivLanes::UsesAvx2() ? 8 : 4;
    for (std::uint32_t c = 0; c < channels;) {
        if (networks[c] == nullptr) return KivResult::NullPointer;
        const std::uint32_t m = networks[c]->outputCount;
        const std::uint32_t group = m == 4 ? width / 4 : width;
        const std::uint32_t lanes = channels - c < group ? channels - c : group;
        bool together = HasPlanRoom(m);
        for (std::uint32_t l = 0; l < lanes; ++l) {
            if (networks[c + l] == nullptr) return KivResult::NullPointer;
            if (networks[c + l]->outputCount != m) together = false;
        }
        if (together) {
            if (width == 8) LaneKernel<8>::Ready(networks[c], lanes, stride);
            else LaneKernel<4>::Ready(networks[c], lanes, stride);
        }
        c += lanes;
    }
    return KivResult::Success;
}

KivModuleResult CheckCrossoverLayout(const KivCrossoverLayout* layout) noexcept {
    if (layout == nullptr) return KivResult::NullPointer;
    const std::uint32_t m = layout->outputCount;
    if (m == 0) return KivResult::InvalidArgument;
    if (m == 1) return layout->frequencies != nullptr ? KivResult::InvalidArgument : KivResult::Success;
    if (layout->frequencies == nullptr) return KivResult::NullPointer;
    const float nyquist = layout->sampleRate / 2.0f;
    for (std::uint32_t i = 0; i + 1 < m; ++i) {
        const float f = layout->frequencies[i];
        if (!(f > 0.0f) || !(f < nyquist)) return KivResult::InvalidArgument;
        if (i > 0 && !(f > layout->frequencies[i - 1])) return KivResult::InvalidArgument;
    }
    return KivResult::Success;
}

KivModuleResult DesignCrossoverNetwork(KivBiquadCoefficients* sections, const KivCrossoverLayout* layout) noexcept {
    KivModuleResult r = CheckCrossoverLayout(layout);
    if (r != KivResult::Success) return r;
    const std::uint32_t m = layout->outputCount;
    if (m < 2) return KivResult::Success;
    if (sections == nullptr) return KivResult::NullPointer;
    const float* f = layout->frequencies;
    std::uint32_t next = 0;
    for (std::uint32_t i = 1; i < m; ++i) {
        const KivButterworthDesignSpec butter{2, f[i - 1], 1.0f, layout->sampleRate};
        r = DesignButterworthHighPass(&butter, &sections[next]);
        if (r != KivResult::Success) return r;
        sections[next + 1] = sections[next];
        next += 2;
    }
    for (std::uint32_t j = 0; j + 1 < m; ++j) {
        const KivButterworthDesignSpec butter{2, f[j], 1.0f, layout->sampleRate};
        r = DesignButterworthLowPass(&butter, &sections[next]);
        if (r != KivResult::Success) return r;
        sections[next + 1] = sections[next];
        next += 2;
        for (std::uint32_t k = j + 1; k + 1 < m; ++k) {
            const KivFilterDesignSpec allPass{f[k], 0.70710677f, 1.0f, layout->sampleRate};
            r = DesignAllPassSection(&allPass, &sections[next]);
            if (r != KivResult::Success) return r;
            ++next;
        }
    }
    return KivResult::Success;
}
