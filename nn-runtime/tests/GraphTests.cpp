// The state layer and skip tap over streams of frames, and whole networks
// built from generated layer tables: both build passes, frame runs against the
// reference interpreter at every level, reset, release, and allocation while
// frames run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "ModelWriter.h"
#include "NnTestSupport.h"
#include "kiv/clear-dialogue/ModelContainer.h"
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

using Testing::ForcedLevel;
using Testing::g_allocations;
using Testing::g_counting;
using Testing::g_hooksInstalled;
using Testing::MaxUlp;
using Testing::RandomFloats;
using Testing::RandomInts;
using Testing::Reference;
using Testing::RunnableLevels;
using Testing::SameBits;

// ---- state layer ------------------------------------------------------------------------------

struct StateCase {
    std::int32_t k, d, skipMode;
    std::int32_t type;
    bool initial, tap;
};

// Owns all that one state node needs outside a graph: parameters, slots, node memory and output
// buffers. The descriptors point at the slots in this object, so it must not be moved or copied
// while the node is in use.
class StateLayerRun {
public:
    StateLayerRun(const StateCase& c, std::int32_t channels, std::int32_t positions, const void* initial) {
        StateParams& p = params_;
        p.kernelLength = c.k;
        p.dilation = c.d;
        p.skipMode = c.skipMode;
        p.initialState = initial;
        p.input = {{1, channels, positions, 1}, c.type, 0, nullptr, Planned, &inSlot_};
        // Fixed-point frames leave the layer as floats; other types keep their type in the window.
        // The skip output keeps the input type.
        p.output = {{1, 0, 0, 0}, c.type == FixedQ28 ? Float32 : c.type, 0, nullptr, Planned, &outSlot_};
        p.skip = {{1, 0, 0, 0}, c.type, 0, nullptr, Planned, &skipSlot_};
        TensorDesc in = p.input, out = p.output, skip = p.skip;
        // A skip descriptor is passed only when the case has a skip mode; mode 0 has no such
        // output to shape.
        EXPECT_EQ(StateShape(&p, &in, &out, c.skipMode != 0 ? &skip : nullptr), 0);
        // With a null start address the planner only counts bytes. The total is kept before the
        // tap is added, so nodeBytes() speaks for the state node alone.
        MemoryPlanner sizing{nullptr, 0, 0};
        EXPECT_EQ(CreateStateNode(nullptr, &p, &sizing), 0);
        nodeBytes_ = sizing.nodeBytes;
        // Storage in 64-bit words gives the nodes 8-byte alignment. The division drops a
        // remainder, so the byte sum has to be a multiple of 8. Room for a tap is reserved even
        // when the case has none.
        arena_.resize((static_cast<std::size_t>(sizing.nodeBytes) + kSkipTapNodeBytes) / 8);
        MemoryPlanner placing{reinterpret_cast<std::uint8_t*>(arena_.data()), 0, 0};
        EXPECT_EQ(CreateStateNode(&node_, &p, &placing), 0);
        if (c.tap) {
            // The tap is made from the finished state node and placed by the same planner, so it
            // has to follow the node's creation.
            EXPECT_EQ(CreateSkipTap(&tap_, node_, &placing), 0);
        }
        // The slot sizes are known only after shaping and creation, so the buffers are allocated
        // and attached last.
        out_.resize(outSlot_.size);
        skip_.resize(skipSlot_.size);
        outSlot_.data = out_.data();
        skipSlot_.data = skip_.data();
    }

    // Points the input slot at the caller's frame without copying it, runs the node and then its
    // tap. The node's status goes back to the caller, so a test can expect a refusal; a failing
    // tap is reported here.
    std::int32_t Step(const void* frame) {
        inSlot_.data = const_cast<void*>(frame);
        const std::int32_t status = node_->execute(node_);
        if (tap_ != nullptr) {
            EXPECT_EQ(tap_->execute(tap_), 0);
        }
        return status;
    }

    LayerNode* node() { return node_; }
    std::int32_t nodeBytes() const { return nodeBytes_; }
    const std::vector<std::uint8_t>& window() const { return out_; }
    const std::vector<std::uint8_t>& skip() const { return skip_; }

private:
    StateParams params_{};
    BufferSlot inSlot_{}, outSlot_{}, skipSlot_{};
    std::vector<std::uint64_t> arena_;
    std::vector<std::uint8_t> out_, skip_;
    LayerNode* node_ = nullptr;
    LayerNode* tap_ = nullptr;
    std::int32_t nodeBytes_ = 0;
};

// Each case streams 20 frames through the layer and queues the same stream with one reference. The
// reference runs once after the loop, so its answers must be read back in the order the cases were
// queued.
TEST(StateLayer, WindowsAndSkipTapsFollowTheFrameHistory) {
    // A mode above 0 without a tap is the in layer's case: its ring must still advance.
    const StateCase cases[] = {
        {3, 2, 0, Float32, false, false}, {5, 1, 1, Float32, true, true},  {7, 3, 2, Float32, false, true},
        {3, 0, 0, Float32, true, false},  {5, 2, 2, UInt8, true, true},    {3, 1, 1, UInt8, false, true},
        {5, 1, 2, Float32, true, false},  {3, 3, 1, Float32, false, false}, {7, 0, 2, UInt8, false, true},
    };
    std::mt19937 rng(21);
    // Twenty frames outlast the longest ring, 19 slots for K=7 and d=3, so by the end no initial
    // contents are left in a ring with d > 0.
    const std::int32_t channels = 2, positions = 3, rows = channels * positions, frames = 20;
    struct Result {
        std::vector<std::uint8_t> windows, skips;
    };
    std::vector<Result> results;
    Reference ref;
    for (const StateCase& c : cases) {
        SCOPED_TRACE("K=" + std::to_string(c.k) + " d=" + std::to_string(c.d) + " skip=" + std::to_string(c.skipMode) +
                     " type=" + std::to_string(c.type) + (c.tap ? " tapped" : ""));
        // Slots from the oldest tap to the newest: K=3, d=2 spans 5 frames, and dilation 0 shrinks
        // the ring to 1.
        const std::int32_t length = (c.k - 1) * c.d + 1;
        const std::size_t e = ElementBytes(c.type);
        const auto history = RandomInts<std::uint8_t>(rng, static_cast<std::size_t>(frames) * rows * e, 0, 255);
        std::vector<std::uint8_t> initial;
        if (c.initial) initial = RandomInts<std::uint8_t>(rng, static_cast<std::size_t>(rows) * length * e, 0, 255);
        std::vector<float> floatsIn, floatsInitial;
        if (c.type == Float32) {
            floatsIn = RandomFloats(rng, static_cast<std::size_t>(frames) * rows);
            floatsInitial = RandomFloats(rng, static_cast<std::size_t>(rows) * length);
        }
        const void* frameData = c.type == Float32 ? static_cast<const void*>(floatsIn.data()) : history.data();
        // A null pointer stands for a layer without initial contents; the reference is then sent
        // no second array either.
        const void* initialData = !c.initial ? nullptr
                                  : c.type == Float32 ? static_cast<const void*>(floatsInitial.data())
                                                      : initial.data();
        StateLayerRun layer(c, channels, positions, initialData);
        // The node is 360 bytes plus the skip store plus the ring, each part padded. For K=7, d=3,
        // mode 2 in floats that is 360 + 6*2*4 + 6*4*19 = 864. The skip store counts by mode,
        // whether or not a tap is attached.
        EXPECT_EQ(layer.nodeBytes(),
                  static_cast<std::int32_t>(360 + Pad8(rows * c.skipMode * e) + Pad8(rows * e * length)));

        std::vector<std::uint8_t> windows, skips;
        for (std::int32_t t = 0; t < frames; ++t) {
            ASSERT_EQ(layer.Step(static_cast<const std::uint8_t*>(frameData) + t * rows * e), 0);
            // The layer writes every window into the same buffer, so each one is saved before the
            // next step overwrites it.
            windows.insert(windows.end(), layer.window().begin(), layer.window().end());
            skips.insert(skips.end(), layer.skip().begin(), layer.skip().end());
        }
        // The element type is not part of the request text; the tag of the arrays that follow
        // carries it.
        ref.Request("{\"op\":\"state\",\"k\":" + std::to_string(c.k) + ",\"d\":" + std::to_string(c.d) +
                    ",\"skip\":" + std::to_string(c.skipMode) + "}");
        if (c.type == Float32) {
            ref.Array("f32", {frames, rows}, floatsIn);
            if (c.initial) ref.Array("f32", {rows, length}, floatsInitial);
        } else {
            ref.Array("u8", {frames, rows}, history);
            if (c.initial) ref.Array("u8", {rows, length}, initial);
        }
        results.push_back({windows, skips});

        // The ring read oldest first holds the last `length` frames (d > 0).
        std::uint32_t bytes = 0;
        // The state size must equal the ring alone, without the skip store, before a buffer of
        // that size is handed to readState.
        ASSERT_EQ(layer.node()->getStateSize(layer.node(), &bytes), 0);
        ASSERT_EQ(bytes, rows * length * e);
        std::vector<std::uint8_t> ring(bytes);
        ASSERT_EQ(layer.node()->readState(layer.node(), ring.data()), 0);
        if (c.d > 0) {
            for (std::int32_t r = 0; r < rows; ++r) {
                for (std::int32_t j = 0; j < length; ++j) {
                    // Slot j of a row maps to an absolute frame: with length 5, j=0 is frame 15
                    // and j=4 is frame 19, the last one sent.
                    const std::int32_t t = frames - length + j;
                    EXPECT_EQ(std::memcmp(ring.data() + (r * length + j) * e,
                                          static_cast<const std::uint8_t*>(frameData) + (t * rows + r) * e, e),
                              0);
                }
            }
        }
        // A reset brings the first window back.
        ASSERT_EQ(layer.node()->resetState(layer.node()), 0);
        // Replaying frame 0 must give the bytes at the head of the saved windows, including
        // whatever the initial ring contributed.
        ASSERT_EQ(layer.Step(frameData), 0);
        EXPECT_EQ(std::memcmp(layer.window().data(), windows.data(), layer.window().size()), 0);
    }
    ref.Run();
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].windows, ref.Next<std::uint8_t>(results[i].windows.size()));
        // The reference answers skips for every case with a skip mode, so they are read even
        // without a tap. Leaving them unread would shift the answers of all later cases. Mode 0
        // reads nothing.
        const auto expectedSkips = ref.Next<std::uint8_t>(cases[i].skipMode != 0 ? results[i].skips.size() : 0);
        // Without a tap nothing here runs to fill the skip buffer, so there is nothing to compare.
        if (cases[i].tap) {
            EXPECT_EQ(results[i].skips, expectedSkips);
        }
    }
}

// Frame t carries the value t + 1, which makes each window entry name its frame. At t=6 the window
// is 3, 5, 7: the frames four back, two back and the current one.
TEST(StateLayer, KernelThreeDilationTwoYieldsFramesFourAndTwoBack) {
    const StateCase c{3, 2, 0, Float32, false, false};
    StateLayerRun layer(c, 1, 1, nullptr);
    for (std::int32_t t = 0; t < 10; ++t) {
        const float frame = static_cast<float>(t + 1);
        ASSERT_EQ(layer.Step(&frame), 0);
        float window[3];
        std::memcpy(window, layer.window().data(), sizeof window);
        // Before frame 4 this entry reaches back past the start of the stream, where a ring
        // without initial contents reads as zero.
        EXPECT_EQ(window[0], t >= 4 ? static_cast<float>(t - 3) : 0.0f) << t;
        EXPECT_EQ(window[1], t >= 2 ? static_cast<float>(t - 1) : 0.0f) << t;
        EXPECT_EQ(window[2], frame) << t;
    }
}

TEST(StateLayer, FixedPointFramesBecomeFloatsAndRefusedConfigurations) {
    const StateCase c{3, 1, 0, FixedQ28, false, false};
    StateLayerRun layer(c, 1, 2, nullptr);
    // In Q28 the first frame is 1.0 and -0.5, and 1 << 30 is 4.0. Every value fits a float's
    // 24-bit mantissa, so the comparison below can ask for equality.
    const std::int32_t frames[3][2] = {{1 << 28, -(1 << 27)}, {3, 1 << 30}, {-5 << 20, 0}};
    for (const auto& f : frames) ASSERT_EQ(layer.Step(f), 0);
    float window[2][3];
    std::memcpy(window, layer.window().data(), sizeof window);
    for (int r = 0; r < 2; ++r) {
        // The window is stored row by row with the oldest frame first, while the input is frame by
        // frame, hence the swapped indices. Three frames fill the ring of K=3, d=1 exactly.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(window[r][i], static_cast<float>(frames[i][r]) * 0x1p-28f);
    }

    // Signed bytes pass shaping and creation; the refusal comes only when the node is executed.
    StateLayerRun bytes({3, 1, 0, Int8, false, false}, 1, 1, nullptr);
    const std::int8_t frame = 1;
    EXPECT_EQ(bytes.Step(&frame), kStatusUnsupported);

    StateParams p{};
    p.input = {{1, 1, 1, 1}, Float32, 0, nullptr, Planned, nullptr};
    MemoryPlanner planner{nullptr, 0, 0};
    // The lengths tried surround the ones used elsewhere, 3, 5 and 7: too short, even, and too
    // long.
    for (const std::int32_t k : {0, 1, 2, 4, 9}) {
        p.kernelLength = k;
        EXPECT_EQ(CreateStateNode(nullptr, &p, &planner), kStatusUnsupported) << k;
    }
    // A valid kernel length is restored first, so that the skip mode alone causes the next
    // refusal.
    p.kernelLength = 3;
    p.skipMode = 3;
    EXPECT_EQ(CreateStateNode(nullptr, &p, &planner), kStatusUnsupported);
    // The parameters still hold the bad skip mode, yet the answer is the missing status: the
    // planner is checked before the configuration.
    EXPECT_EQ(CreateStateNode(nullptr, &p, nullptr), kStatusMissing);
    // None of the refused calls may have added bytes to the planner.
    EXPECT_EQ(planner.nodeBytes, 0);
}

// ---- networks from generated layer tables -------------------------------------------------------

using namespace ModelGen;

// The design of one network in a few numbers, filled by position in kPlans, so the order of the
// fields matters. The value 255 in an activation field means no activation.
struct NetworkPlan {
    std::int32_t bands, streams;
    std::uint8_t inK, inD, inSkip, inKernelH, inAct;
    std::int16_t inOut;
    // One block gives four convolutions: depth and point on the way down, up and upConv on the way
    // back. The kernel length k is also the width of the depth convolution.
    struct Block {
        std::uint8_t k, d, depthKernelH, upKernelH, upConvKernelH;
        std::int16_t depthOut, pointOut, upOut, upConvOut;
        std::uint8_t act;
    };
    std::vector<Block> blocks;
    // Chooses the model layout with a block offset table. Only then do the records name a state
    // slot and may they bring initial ring contents.
    bool table;
    std::uint8_t outAct;
};

// Fills a record with half-height padding. The plans use odd kernel heights only, so at stride 1
// the number of bands stays the same through the whole network.
ConvRecord Conv(std::int16_t in, std::int16_t out, std::uint8_t kh, std::uint8_t kw, std::uint8_t act) {
    ConvRecord r;
    r.inChannels = in;
    r.outChannels = out;
    r.kernelH = kh;
    r.kernelW = kw;
    r.padTop = r.padBottom = static_cast<std::uint8_t>(kh / 2);
    r.activation = act;
    return r;
}

// edit, when given, changes the design (its records in take order) before it is written.
std::vector<std::uint8_t> WriteNetwork(const NetworkPlan& plan, std::uint64_t seed,
                                       void (*edit)(ModelDesign&) = nullptr) {
    ModelDesign d;
    d.fftSize = 64;
    d.window.assign(64, 1.0f);
    for (std::int32_t b = 0; b < plan.bands; ++b) d.bands.push_back({static_cast<std::uint32_t>(b), 1});
    d.bandWeights.assign(static_cast<std::size_t>(plan.bands), 1.0f);
    d.streamCount = static_cast<std::int8_t>(plan.streams);
    d.blocks = static_cast<std::int32_t>(plan.blocks.size());
    d.hasBlockOffsetTable = plan.table;
    Random random(seed);
    // Size in bytes of an initial ring, or 0 for none, decided by a seeded coin toss. K=5, d=2
    // over 16 rows takes 9 * 16 * 4 = 576 bytes. The same seed makes the same choices again.
    const auto ring = [&](std::uint8_t k, std::uint8_t dil, std::int32_t rows) {
        return random.Between(0, 1) ? static_cast<std::uint32_t>(((k - 1) * dil + 1) * rows * 4) : 0u;
    };

    // The convolution is as wide as the state layer's kernel length, because the window it reads
    // has one column per tap.
    ConvRecord in = Conv(static_cast<std::int16_t>(plan.streams), plan.inOut, plan.inKernelH, plan.inK, plan.inAct);
    in.kernelLength = plan.inK;
    in.dilation = plan.inD;
    in.skipMode = plan.inSkip;
    if (plan.table) {
        // State slot 0 belongs to the in layer; block b takes slot 1 + b.
        in.stateSlot = 0;
        in.initialStateBytes = ring(plan.inK, plan.inD, plan.streams * plan.bands);
    }
    d.records.emplace_back(in);
    std::int16_t channels = plan.inOut;
    std::vector<std::int16_t> skipChannels;
    for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
        const auto& bp = plan.blocks[b];
        ConvRecord depth = Conv(channels, bp.depthOut, bp.depthKernelH, bp.k, bp.act);
        depth.kernelLength = bp.k;
        depth.dilation = bp.d;
        // Every block keeps its input for the way back up, whatever the plan says about the in
        // layer's skip mode.
        depth.skipMode = 1;
        if (plan.table) {
            depth.stateSlot = static_cast<std::int32_t>(1 + b);
            depth.initialStateBytes = ring(bp.k, bp.d, channels * plan.bands);
        }
        // Recorded before channels is updated: the skip carries the block's input, not its output.
        // The third plan gives 3 and 16.
        skipChannels.push_back(channels);
        d.records.emplace_back(depth);
        d.records.emplace_back(Conv(bp.depthOut, bp.pointOut, 1, 1, bp.act));
        channels = bp.pointOut;
    }
    for (std::size_t k = 0; k < plan.blocks.size(); ++k) {
        // The way up visits the blocks in reverse, since the deepest skip is joined first.
        const auto& bp = plan.blocks[plan.blocks.size() - 1 - k];
        d.records.emplace_back(Conv(channels, bp.upOut, bp.upKernelH, 1, bp.act));
        // The second convolution reads the upsampling output together with the skip. In the third
        // plan that is 6 + 16 = 22 channels for the last block, then 4 + 3 = 7 for the first.
        const auto joined = static_cast<std::int16_t>(bp.upOut + skipChannels[plan.blocks.size() - 1 - k]);
        d.records.emplace_back(Conv(joined, bp.upConvOut, bp.upConvKernelH, 1, bp.act));
        channels = bp.upConvOut;
    }
    // The channel count returns to the number of streams, so an output frame has the size of an
    // input frame and can take its place in the scratch.
    d.records.emplace_back(Conv(channels, static_cast<std::int16_t>(plan.streams), 1, 1, plan.outAct));
    if (edit != nullptr) edit(d);
    return WriteModel(d, seed, 0);
}

// Five tables: no blocks and no activations (the output stays in the second
// buffer), mixed activations, block-offset tables, in-layer skip modes,
// channel counts on and off multiples of 8.
const NetworkPlan kPlans[] = {
    {6, 4, 3, 1, 0, 1, 255, 4, {}, false, 255},
    {8, 2, 5, 2, 2, 3, 0, 8, {{3, 2, 3, 1, 3, 8, 8, 8, 16, 0}}, true, 1},
    {5, 4, 7, 0, 1, 5, 1, 3, {{5, 1, 1, 3, 3, 5, 16, 4, 3, 1}, {3, 3, 3, 1, 1, 4, 2, 6, 8, 0}}, true, 255},
    {4, 3, 3, 3, 0, 3, 0, 16, {{7, 1, 5, 3, 3, 9, 24, 8, 5, 255}}, false, 1},
    {7, 4, 5, 1, 0, 1, 1, 5, {{3, 1, 3, 1, 3, 6, 8, 3, 4, 1}, {5, 2, 1, 1, 1, 8, 16, 16, 8, 0}}, true, 0},
};

// The graph and the planner's cursor point into the arena, so the arena must live as long as the
// graph is used. Moving this struct moves the vector's storage with it and keeps those pointers
// valid.
struct Built {
    std::int32_t status = 0;
    MemoryPlanner planner{nullptr, 0, 0};
    std::vector<std::uint64_t> arena;
    GraphHeader* graph = nullptr;
};

// Runs the sizing pass and, if asked and if that succeeded, the placing pass in memory of exactly
// the size found. A refusal in either pass is left in status for the caller to check.
Built Build(const std::vector<std::uint8_t>& model, bool placing) {
    Built b;
    // The model is passed twice, as header and as body, because a plain model can be read in
    // place. Without a cipher both are the same bytes.
    b.status = BuildEnhancerNetwork(nullptr, &b.planner, model.data(), model.data(),
                                    static_cast<std::uint32_t>(model.size()), nullptr, 0);
    if (!placing || b.status != 0) return b;
    // The totals are copied before the planner is set back to the start of the arena, since the
    // second pass is checked against them.
    const MemoryPlanner sizing = b.planner;
    b.arena.resize(static_cast<std::size_t>(sizing.nodeBytes) / 8);
    b.planner = {reinterpret_cast<std::uint8_t*>(b.arena.data()), 0, 0};
    b.status = BuildEnhancerNetwork(&b.graph, &b.planner, model.data(), model.data(),
                                    static_cast<std::uint32_t>(model.size()), nullptr, 0);
    // Both passes have to count the same. A placing pass that used more would write past the
    // arena, and the cursor must end exactly at its last byte.
    EXPECT_EQ(b.planner.nodeBytes, sizing.nodeBytes);
    EXPECT_EQ(b.planner.maxScratch, sizing.maxScratch);
    EXPECT_EQ(b.planner.cursor, reinterpret_cast<std::uint8_t*>(b.arena.data()) + sizing.nodeBytes);
    return b;
}

// Frames against the reference's answers for the level: bit for bit below
// AVX2, within 2 ulp of its fused order on AVX2.
void ExpectReferenceFrames(const ForcedLevel& level, const std::vector<float>& output,
                           const std::vector<std::vector<float>>& expected) {
    // The callers push the generic answers first and the AVX2 answers second; the indices here
    // depend on that order.
    if (level.level != KernelLevel::Avx2) {
        EXPECT_TRUE(SameBits(output, expected[0])) << "max ulp " << MaxUlp(output, expected[0]);
    } else {
        EXPECT_LE(MaxUlp(output, expected[1]), 2);
    }
}

// A reset returns every ring to its initial contents: the first frame repeats.
void ExpectResetRepeatsAndRelease(Built& built, std::vector<std::uint8_t>& scratch, const std::vector<float>& input,
                                  const std::vector<float>& output, std::int32_t frameCount) {
    // A failed ASSERT leaves only this helper, not the calling test, and the graph is then not
    // released.
    ASSERT_EQ(ResetGraphState(built.graph), 0);
    // The run replaces the frame in the scratch by its output, so the first input frame has to be
    // copied in again.
    std::memcpy(scratch.data(), input.data(), frameCount * 4u);
    ASSERT_EQ(RunGraph(built.graph, scratch.data()), 0);
    EXPECT_EQ(std::memcmp(scratch.data(), output.data(), frameCount * 4u), 0);
    // Release comes last; the graph must not be run after it.
    EXPECT_EQ(ReleaseGraph(built.graph), 0);
}

// For each plan the model is built plain and sized enciphered at every level the machine can run,
// and both have to agree on memory. The plain graph then runs six frames against the reference,
// with allocations counted during each run.
TEST(Network, BothPassesAgreeAndFramesMatchTheReferenceAtEveryLevel) {
    if (g_hooksInstalled) {
        // The counter sees an allocation made while it counts.
        g_allocations = 0;
        g_counting = true;
        // The volatile pointer keeps the compiler from dropping an allocation that is never used.
        // Counting stops before the free, so exactly one event is expected.
        void* volatile block = std::malloc(64);
        g_counting = false;
        std::free(block);
        ASSERT_EQ(g_allocations.load(), 1u);
    }
    const std::int32_t frames = 6;
    std::mt19937 rng(31);
    for (std::size_t n = 0; n < std::size(kPlans); ++n) {
        SCOPED_TRACE("table " + std::to_string(n));
        const NetworkPlan& plan = kPlans[n];
        const auto model = WriteNetwork(plan, 100 + n);
        const std::int32_t frameCount = plan.streams * plan.bands;
        const auto input = RandomFloats(rng, static_cast<std::size_t>(frames) * frameCount, 3.0f);

        const auto enciphered = EncipherModel(model, BuiltInModelKey());
        std::vector<std::vector<float>> expected;
        // The order of these two levels fixes the indices that ExpectReferenceFrames uses.
        for (const char* level : {"generic", "avx2"}) {
            Reference ref(std::string("{\"op\":\"network\",\"level\":\"") + level + "\"}");
            ref.Array("f32", {frames, plan.streams, plan.bands}, input).Tail(model).Run();
            expected.push_back(ref.Next<float>(input.size()));
        }

        const std::uint32_t savedMask = CpuFeatureMask();
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            // The mask is forced only around the build, while the frames run with the saved mask.
            // This works because the kernels are settled when the nodes are made. Restoring before
            // the assertion keeps a failure from leaving the mask forced for later tests.
            SetCpuFeatureMask(level.features);
            Built built = Build(model, true);
            SetCpuFeatureMask(savedMask);
            ASSERT_EQ(built.status, 0);
            // The sizing pass over the enciphered model, deciphering records as they are taken.
            std::uint8_t header[96];
            // Only the header is deciphered here, into its own copy. The body stays enciphered,
            // and the same cipher context goes on to the builder with the flag set.
            std::memcpy(header, enciphered.data(), sizeof header);
            ModelCipherContext cipher;
            ASSERT_EQ(ModelCipherInit(&cipher, BuiltInModelKey()), 0);
            ASSERT_EQ(ModelCipherDecrypt(&cipher, header, sizeof header), 0);
            MemoryPlanner encipheredSizing{nullptr, 0, 0};
            // The same level is forced as for the plain build, so a difference in the totals can
            // only come from the enciphered path.
            SetCpuFeatureMask(level.features);
            ASSERT_EQ(BuildEnhancerNetwork(nullptr, &encipheredSizing, header, enciphered.data(),
                                           static_cast<std::uint32_t>(enciphered.size()), &cipher, 1),
                      0);
            SetCpuFeatureMask(savedMask);
            EXPECT_EQ(built.planner.nodeBytes, encipheredSizing.nodeBytes);
            EXPECT_EQ(built.planner.maxScratch, encipheredSizing.maxScratch);
            // One buffer serves the whole network: the input frame goes in at its start and the
            // output frame is read from the same place.
            std::vector<std::uint8_t> scratch(static_cast<std::size_t>(built.planner.maxScratch));
            std::vector<float> output;
            g_allocations = 0;
            for (std::int32_t t = 0; t < frames; ++t) {
                std::memcpy(scratch.data(), input.data() + t * frameCount, frameCount * 4u);
                // Counting covers the graph run alone, because growing the output vector below
                // allocates too.
                g_counting = true;
                const std::int32_t status = RunGraph(built.graph, scratch.data());
                g_counting = false;
                ASSERT_EQ(status, 0);
                const auto* y = reinterpret_cast<const float*>(scratch.data());
                output.insert(output.end(), y, y + frameCount);
            }
            // The counter is cleared once before the loop, so this covers all six frames together.
            EXPECT_EQ(g_allocations.load(), 0u) << "a frame run allocated";
            ExpectReferenceFrames(level, output, expected);
            ExpectResetRepeatsAndRelease(built, scratch, input, output, frameCount);
        }
    }
    // Without the hooks the count stays 0 and proves nothing. The skip is declared only here,
    // after all the numeric comparisons have run.
    if (!g_hooksInstalled) GTEST_SKIP() << "allocation counting needs the sanitizer's allocator hooks";
}

// Moves the i32 offset at `at` by `by` bytes (still inside the model).
void Shift(std::vector<std::uint8_t>& m, std::size_t at, std::int32_t by) {
    std::int32_t offset = 0;
    std::memcpy(&offset, m.data() + at, 4);
    // Starting from an aligned offset, a shift of 1, 2 or 3 bytes is certain to break the
    // alignment. A failed check returns with the model unchanged.
    ASSERT_EQ(offset % 4, 0) << "the generated model's offsets are aligned";
    // Keeps the shifted offset positive, so that alignment is the only thing wrong with it.
    ASSERT_GT(offset, 4);
    offset += by;
    std::memcpy(m.data() + at, &offset, 4);
}

// Each case changes one detail of a model that is otherwise good and expects the status for
// exactly that detail. The second plan is used because its offset table gives the in layer an
// initial ring to disturb.
TEST(Network, TheBuilderRefusesTablesItCannotServe) {
    const auto good = WriteNetwork(kPlans[1], 7);
    struct Case {
        const char* name;
        void (*edit)(std::vector<std::uint8_t>&);
        std::int32_t status;
    };
    // The header takes 96 bytes and the offset of the in layer's initial ring follows it. The in
    // record begins 64 bytes further on, with the offsets of its weights, scales and bias at 16,
    // 20 and 24 bytes into it. The edits depend on this layout.
    const Case cases[] = {
        {"eleven blocks", [](std::vector<std::uint8_t>& m) { m[68] = 11; }, kStatusMissing},
        {"sections unreadable", [](std::vector<std::uint8_t>& m) { m[3] = 5; }, kStatusMissing},
        {"in channels differ from the streams",
         [](std::vector<std::uint8_t>& m) {
             // The state layer copies the streams; the convolution expects one more.
             const std::int16_t v = 3;
             std::memcpy(m.data() + 96 + 64 + 48 + 8, &v, 2);
         },
         kStatusBadArgument},
        {"weights outside the model",
         [](std::vector<std::uint8_t>& m) {
             // The first convolution has 8 * 2 * 3 * 5 = 240 weights, far more than the 8 bytes
             // left before the end of the model.
             const std::int32_t offset = static_cast<std::int32_t>(m.size()) - 8;
             std::memcpy(m.data() + 96 + 64 + 16, &offset, 4);
         },
         kStatusBadArgument},
        {"zero stride",
         [](std::vector<std::uint8_t>& m) { m[96 + 64 + 5] = 0x10; },
         kStatusBadArgument},
        {"state kernel length 4", [](std::vector<std::uint8_t>& m) { m[96 + 64] = 0x24; }, kStatusUnsupported},
        // Tensors are read with 32-bit loads from the model's 8-aligned copy.
        {"weights off a 4-byte boundary", [](std::vector<std::uint8_t>& m) { Shift(m, 96 + 64 + 16, -1); },
         kStatusBadArgument},
        {"scales off a 4-byte boundary", [](std::vector<std::uint8_t>& m) { Shift(m, 96 + 64 + 20, -2); },
         kStatusBadArgument},
        {"bias off a 4-byte boundary", [](std::vector<std::uint8_t>& m) { Shift(m, 96 + 64 + 24, -3); },
         kStatusBadArgument},
        {"initial ring off a 4-byte boundary", [](std::vector<std::uint8_t>& m) { Shift(m, 96, -2); },
         kStatusBadArgument},
        {"initial ring outside the model",
         [](std::vector<std::uint8_t>& m) {
             // The in layer's ring needs 576 bytes, and only 4 remain from this offset.
             const std::int32_t offset = static_cast<std::int32_t>(m.size()) - 4;
             std::memcpy(m.data() + 96, &offset, 4);
         },
         kStatusBadArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto model = good;
        c.edit(model);
        MemoryPlanner planner{nullptr, 0, 0};
        // The sizing pass alone has to refuse, so a bad table is found before memory is set aside
        // for it.
        EXPECT_EQ(BuildEnhancerNetwork(nullptr, &planner, model.data(), model.data(),
                                       static_cast<std::uint32_t>(model.size()), nullptr, 0),
                  c.status);
        if (std::string(c.name) == "eleven blocks") {
            // The 96 bytes are there before the first node is counted, so the block count is
            // checked ahead of any layer.
            EXPECT_EQ(planner.nodeBytes, 96) << "no node was made";
        }
    }
    MemoryPlanner planner{nullptr, 0, 0};
    // A missing planner, model or graph is answered with a status instead of being followed.
    EXPECT_EQ(BuildEnhancerNetwork(nullptr, nullptr, good.data(), good.data(), 100, nullptr, 0), kStatusMissing);
    EXPECT_EQ(BuildEnhancerNetwork(nullptr, &planner, good.data(), nullptr, 100, nullptr, 0), kStatusMissing);
    EXPECT_EQ(RunGraph(nullptr, planner.cursor), kStatusMissing);
}

// An 8-bit 5x5 layer quantising its float input keeps its int32 sums exact up
// to 2631 input channels (2631 x 25 x 255 x 128 < 2^31); one more channel
// refuses the network while it is built.
TEST(Network, EightBitLayersWhoseSumsCouldOverflowRefuseTheBuild) {
    // The tested number is the in layer's output count, which is the input count of the block's
    // 5x5 convolution.
    const auto plan = [](std::int16_t channels) {
        return NetworkPlan{4, 2, 5, 1, 0, 1, 255, channels, {{5, 1, 5, 1, 1, 8, 8, 8, 8, 255}}, false, 255};
    };
    // The block's 5x5 convolution takes float frames to bytes, its point-wise one bytes to floats.
    const auto eightBitBlock = [](ModelDesign& d) {
        // The records lie in take order: 0 is the in layer, 1 the block's depth convolution, 2 its
        // point convolution.
        auto& depth = std::get<ConvRecord>(d.records[1]);
        depth.weightType = Int8;
        depth.outType = UInt8;
        depth.inScale = 0.02f;
        auto& point = std::get<ConvRecord>(d.records[2]);
        // The point convolution has to accept the bytes that the depth convolution now produces,
        // or the two layers would not fit together.
        point.inType = UInt8;
        point.weightType = Int8;
    };
    // The largest sums are 2,146,896,000 for 2631 channels and 2,147,712,000 for 2632, on either
    // side of the int32 limit of 2,147,483,647.
    for (const std::int16_t channels : {std::int16_t{2631}, std::int16_t{2632}}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const auto model = WriteNetwork(plan(channels), 11, eightBitBlock);
        MemoryPlanner planner{nullptr, 0, 0};
        EXPECT_EQ(BuildEnhancerNetwork(nullptr, &planner, model.data(), model.data(),
                                       static_cast<std::uint32_t>(model.size()), nullptr, 0),
                  channels == 2631 ? 0 : kStatusBadArgument);
    }
}

TEST(Network, WithoutOutputActivationTheFrameStillArrivesAtTheStartOfTheScratch) {
    // No blocks and no activations: the output convolution writes the second buffer.
    const auto model = WriteNetwork(kPlans[0], 9);
    Built built = Build(model, true);
    ASSERT_EQ(built.status, 0);
    ASSERT_NE(built.graph->output, nullptr);
    // The last convolution leaves its result in the second buffer, while the frame is read from
    // the start of the scratch below. RunGraph therefore has to bring it there.
    EXPECT_EQ(built.graph->output->data, &built.graph->bufferB);
    std::vector<std::int32_t> kinds;
    for (const LayerNode* node = built.graph->nodeList->head; node != nullptr; node = node->next) {
        kinds.push_back(node->kind);
    }
    // The exact list shows that neither an activation nor a skip tap was added for a plan that
    // asks for none.
    EXPECT_EQ(kinds, (std::vector<std::int32_t>{StateBuffer, Convolution, Convolution}));
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(built.planner.maxScratch));
    const std::int32_t count = kPlans[0].streams * kPlans[0].bands;
    std::mt19937 rng(41);
    const auto input = RandomFloats(rng, static_cast<std::size_t>(count));
    std::memcpy(scratch.data(), input.data(), count * 4u);
    ASSERT_EQ(RunGraph(built.graph, scratch.data()), 0);
    Reference ref("{\"op\":\"network\",\"level\":\"generic\"}");
    ref.Array("f32", {1, kPlans[0].streams, kPlans[0].bands}, input).Tail(model).Run();
    const auto expected = ref.Next<float>(static_cast<std::size_t>(count));
    std::vector<float> output(static_cast<std::size_t>(count));
    std::memcpy(output.data(), scratch.data(), count * 4u);
    EXPECT_TRUE(SameBits(output, expected));
}

// A generated model in plain form with the stream and band counts of its header.
struct PlainModel {
    std::vector<std::uint8_t> bytes;
    std::int32_t streams = 0;
    std::uint32_t bands = 0;
};
// A file that cannot be opened gives empty bytes and zero counts instead of an error, so callers
// must check the size before using the result.
PlainModel ReadPlainModel(const std::string& name) {
    std::ifstream file(std::string(KIV_MODEL_DIR) + "/" + name + ".plain.bin", std::ios::binary);
    PlainModel m;
    m.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // The counts are read only if the bytes go beyond 144; the tests assert the same bound.
    if (m.bytes.size() > 96 + 48) {
        std::memcpy(&m.bands, m.bytes.data() + 36, 4);
        m.streams = m.bytes[64];
    }
    return m;
}

// Every model the generator writes builds and runs at every level, to finite
// frames that a reset repeats. The constant-mask models give their mask's
// logarithm whatever the input; the models whose layers the reference follows
// in every level's order (dense and point-wise float convolutions) follow it
// frame by frame. The public interface's tests hold every model to it.
TEST(Network, EveryGeneratedModelBuildsAndRuns) {
    struct Model {
        const char* name;
        // Set where the output is compared with the reference frame by frame. For the others only
        // finite values, the constant output if there is one, and the repeat after a reset are
        // checked here.
        bool interpreted;
        float constantOutput;  // NaN: the output depends on the input
    };
    // NaN compares unequal even to itself, so the marker has to be tested with isnan.
    const float varies = std::nanf("");
    const Model models[] = {
        {"unity", false, 0.0f},           {"zero", false, -4.0f},           {"gate", true, varies},
        {"default", true, varies},        {"random-float-1", false, varies}, {"random-float-2", false, varies},
        {"random-float-3", false, varies}, {"random-8bit-1", false, varies},  {"random-8bit-2", false, varies},
        {"random-8bit-3", false, varies},
    };
    const std::int32_t frames = 5;
    std::mt19937 rng(47);
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        const PlainModel plain = ReadPlainModel(m.name);
        const std::vector<std::uint8_t>& model = plain.bytes;
        ASSERT_GT(model.size(), 96u + 48u);
        const std::uint32_t bands = plain.bands;
        const std::int32_t streams = plain.streams;
        const std::int32_t frameCount = streams * static_cast<std::int32_t>(bands);
        const auto input = RandomFloats(rng, static_cast<std::size_t>(frames) * frameCount, 2.0f);
        std::vector<std::vector<float>> expected;
        // The reference is asked once per model and its answers serve every level below.
        if (m.interpreted) {
            for (const char* level : {"generic", "avx2"}) {
                Reference ref(std::string("{\"op\":\"network\",\"level\":\"") + level + "\"}");
                ref.Array("f32", {frames, streams, static_cast<std::int32_t>(bands)}, input).Tail(model).Run();
                expected.push_back(ref.Next<float>(input.size()));
            }
        }
        const std::uint32_t savedMask = CpuFeatureMask();
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            SetCpuFeatureMask(level.features);
            Built built = Build(model, true);
            SetCpuFeatureMask(savedMask);
            ASSERT_EQ(built.status, 0);
            std::vector<std::uint8_t> scratch(static_cast<std::size_t>(built.planner.maxScratch));
            // The output frame is read from the scratch as well, so the buffer must hold at least
            // one full frame.
            ASSERT_GE(scratch.size(), frameCount * 4u);
            std::vector<float> output;
            for (std::int32_t t = 0; t < frames; ++t) {
                std::memcpy(scratch.data(), input.data() + t * frameCount, frameCount * 4u);
                ASSERT_EQ(RunGraph(built.graph, scratch.data()), 0);
                const auto* y = reinterpret_cast<const float*>(scratch.data());
                output.insert(output.end(), y, y + frameCount);
            }
            // A NaN or infinity is caught here, with a clearer message than a failed comparison
            // would give.
            for (const float v : output) ASSERT_TRUE(std::isfinite(v));
            if (!std::isnan(m.constantOutput)) {
                // Equality is exact: every stream, band and frame must hold the constant, though
                // the input is random.
                EXPECT_EQ(output, std::vector<float>(output.size(), m.constantOutput));
            }
            if (m.interpreted) ExpectReferenceFrames(level, output, expected);
            // The helper also releases the graph, so nothing may run it after this call.
            ExpectResetRepeatsAndRelease(built, scratch, input, output, frameCount);
        }
    }
}

// The random float models, 50 frames through the graph at every level,
// against the reference interpreter's generic order within 1e-5.
TEST(Network, RandomFloatModelsFollowTheReferenceForFiftyFrames) {
    const std::int32_t frames = 50;
    std::mt19937 rng(53);
    for (const char* name : {"random-float-1", "random-float-2", "random-float-3"}) {
        SCOPED_TRACE(name);
        const PlainModel plain = ReadPlainModel(name);
        const std::vector<std::uint8_t>& model = plain.bytes;
        ASSERT_GT(model.size(), 96u + 48u);
        const std::uint32_t bands = plain.bands;
        const std::int32_t streams = plain.streams;
        const std::int32_t frameCount = streams * static_cast<std::int32_t>(bands);
        const auto input = RandomFloats(rng, static_cast<std::size_t>(frames) * frameCount, 2.0f);
        // One set of generic answers serves all levels, because the tolerance leaves room for the
        // different rounding of other summation orders.
        Reference ref("{\"op\":\"network\",\"level\":\"generic\"}");
        ref.Array("f32", {frames, streams, static_cast<std::int32_t>(bands)}, input).Tail(model).Run();
        const std::vector<float> expected = ref.Next<float>(input.size());
        const std::uint32_t savedMask = CpuFeatureMask();
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(level.name);
            SetCpuFeatureMask(level.features);
            Built built = Build(model, true);
            SetCpuFeatureMask(savedMask);
            ASSERT_EQ(built.status, 0);
            std::vector<std::uint8_t> scratch(static_cast<std::size_t>(built.planner.maxScratch));
            ASSERT_GE(scratch.size(), frameCount * 4u);
            // The worst error is gathered over all 50 frames and judged once. The rings are not
            // reset in between, so drift that builds up in the state shows as well.
            float worst = 0.0f;
            for (std::int32_t t = 0; t < frames; ++t) {
                std::memcpy(scratch.data(), input.data() + t * frameCount, frameCount * 4u);
                ASSERT_EQ(RunGraph(built.graph, scratch.data()), 0);
                const auto* y = reinterpret_cast<const float*>(scratch.data());
                for (std::int32_t k = 0; k < frameCount; ++k) {
                    const float want = expected[static_cast<std::size_t>(t * frameCount + k)];
                    // The error is absolute near zero and relative for large values: at an
                    // expected 0 the limit allows 0.00001, at 9 it allows 0.0001.
                    worst = std::max(worst, std::fabs(y[k] - want) / (1.0f + std::fabs(want)));
                }
            }
            EXPECT_LE(worst, 1e-5f);
            EXPECT_EQ(ReleaseGraph(built.graph), 0);
        }
    }
}

}  // namespace
}  // namespace Kiv::Nn
