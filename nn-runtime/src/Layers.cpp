// State layer, skip tap, activations, addition, concatenation, the plain
// convolution releases and the first-order filter. Executes run on the
// real-time thread: no allocation, no lock.
#include <cmath>
#include <cstring>

#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

// A dimension of zero or below makes the product 0, so loops and copies sized by this count do
// nothing for an empty or unset tensor.
std::uint64_t Elements(const TensorDesc& t) {
    std::uint64_t n = 1;
    for (const std::int32_t d : t.dims) n *= d > 0 ? static_cast<std::uint64_t>(d) : 0;
    return n;
}

// Ring cells are four bytes for Float32 and FixedQ28, and one byte for any other type. Sharing one
// width lets fixed-point input be stored as float in a ring of the same size.
std::uint32_t RingElementBytes(std::int32_t type) { return (type == Float32 || type == FixedQ28) ? 4 : 1; }

// The input's last dimension is left out, because a ring takes one new element per row and run.
// With input dims {1, 2, 3, n}, a ring length of 5 and Float32 this gives 5 * 6 * 4 = 120 bytes.
std::uint64_t RingBytes(const StateNode* s) {
    const TensorDesc& in = s->params.input;
    return static_cast<std::uint64_t>(s->ringLength) * static_cast<std::uint64_t>(in.dims[0]) * in.dims[1] *
           in.dims[2] * RingElementBytes(in.dataType);
}

// Shared creation path for nodes that are only a head plus a parameter block. The params pointer
// is untyped and copied with the size of Node's own params member, so the caller must pass the
// structure that belongs to Node.
template <typename Node>
std::int32_t CreateSimple(LayerNode** nodeOut, const void* params, MemoryPlanner* planner, std::uint32_t nodeBytes,
                          std::uint32_t scratchBytes, ExecuteFn execute, ReleaseFn release, CreateNodeFn create) {
    std::uint8_t* place = nullptr;
    // A null place with status 0 means there is no memory to fill yet: the request succeeds and
    // nodeBytes and scratchBytes have gone to the planner, but no node exists.
    if (const std::int32_t s = PlanNode(planner, nodeOut, nodeBytes, scratchBytes, &place); s != 0 || !place) return s;
    auto* node = reinterpret_cast<Node*>(place);
    node->head.create = create;
    node->head.execute = execute;
    node->head.release = release;
    std::memcpy(&node->params, params, sizeof node->params);
    return 0;
}

}  // namespace

// ---- state layer ------------------------------------------------------------------

std::int32_t CreateStateNode(LayerNode** nodeOut, const void* params, MemoryPlanner* planner) noexcept {
    if (planner == nullptr || params == nullptr) return kStatusMissing;
    const auto* p = static_cast<const StateParams*>(params);
    // Checked before the planner is touched, so a refused layer adds nothing to the memory plan.
    // The skip mode is also used below as the number of skip elements per row, which is why its
    // range matters for the size.
    if ((p->kernelLength != 3 && p->kernelLength != 5 && p->kernelLength != 7) || p->skipMode < 0 ||
        p->skipMode > 2 || p->dilation < 0) {
        return kStatusUnsupported;
    }
    // Room for the oldest tap, the current sample and everything between. Kernel length 3 with
    // dilation 2 gives (3 - 1) * 2 + 1 = 5 slots, enough to reach 4 steps back.
    const std::int32_t ringLength = (p->kernelLength - 1) * p->dilation + 1;
    const std::uint64_t rows = static_cast<std::uint64_t>(p->input.dims[0]) * p->input.dims[1] * p->input.dims[2];
    const std::uint32_t e = RingElementBytes(p->input.dataType);
    // Head, then skip elements, then ring, each padded on its own. For 6 rows, skip mode 2,
    // Float32 and 5 slots the two parts need 6 * 2 * 4 = 48 and 6 * 4 * 5 = 120 bytes before
    // padding.
    const std::uint64_t bytes = kStateRingOffset + Pad8(rows * p->skipMode * e) + Pad8(rows * e * ringLength);
    // The planner counts in signed 32-bit integers, so a larger node must be refused before the
    // cast on the next line.
    if (bytes > 0x7FFFFFFF) return kStatusBadArgument;
    planner->nodeBytes += static_cast<std::int32_t>(bytes);
    // Without a cursor the call only measures: the size has been added and nodeOut may still be
    // null. The placing call must get the same parameters, or the node would not fit the size that
    // was planned.
    if (planner->cursor == nullptr) return 0;
    if (nodeOut == nullptr) return kStatusMissing;
    auto* node = reinterpret_cast<StateNode*>(PlaceNode(planner, static_cast<std::uint32_t>(bytes)));
    node->head.kind = StateBuffer;
    node->head.create = CreateStateNode;
    node->head.execute = ExecuteState;
    // The ring lies inside the node's own block, so there is nothing separate to give back.
    node->head.release = NoRelease;
    node->head.resetState = ResetStateRing;
    node->head.getStateSize = GetStateRingSize;
    node->head.readState = ReadStateRing;
    node->params = *p;
    // The ring descriptor starts as a copy of the input's, keeping its type and row dimensions;
    // only the last dimension, the storage and the data address are replaced.
    node->ring = p->input;
    node->ring.dims[3] = ringLength;
    node->ring.storage = Fixed;
    node->ring.data = reinterpret_cast<std::uint8_t*>(node) + kStateRingOffset;
    node->dilation = p->dilation;
    node->ringLength = ringLength;
    node->skipMode = p->skipMode;
    *nodeOut = &node->head;
    // The reset needs the ring address, ring length and parameters, so it has to come after all
    // the assignments above. Its status becomes the result of the creation.
    return ResetStateRing(&node->head);
}

// Returns the layer to its starting history. Position 0 is the next slot to write and so also the
// oldest, which means that initialState must hold each row's samples oldest first. That is the
// order ReadStateRing produces, so a saved state can be fed back in.
std::int32_t ResetStateRing(LayerNode* node) noexcept {
    auto* s = reinterpret_cast<StateNode*>(node);
    if (s == nullptr || s->ring.data == nullptr) return kStatusMissing;
    s->writePosition = 0;
    const std::uint64_t bytes = RingBytes(s);
    if (s->params.initialState != nullptr) {
        // Copies a full ring, so the initial state must be RingBytes long. For FixedQ28 input with
        // Float32 output its values must be floats, since that is what ExecuteState keeps in the
        // ring.
        std::memcpy(s->ring.data, s->params.initialState, bytes);
    } else {
        std::memset(s->ring.data, 0, bytes);
    }
    return 0;
}

// Reports how many bytes ReadStateRing will write, so that the caller can size the destination
// first.
std::int32_t GetStateRingSize(LayerNode* node, std::uint32_t* bytes) noexcept {
    auto* s = reinterpret_cast<StateNode*>(node);
    if (s == nullptr || s->ring.data == nullptr || bytes == nullptr) return kStatusMissing;
    *bytes = static_cast<std::uint32_t>(RingBytes(s));
    return 0;
}

// Writes the ring unrolled in time instead of as it lies in memory, so the result does not depend
// on where the write position happens to stand. The ring itself is left unchanged.
std::int32_t ReadStateRing(LayerNode* node, void* destination) noexcept {
    auto* s = reinterpret_cast<StateNode*>(node);
    if (s == nullptr || s->ring.data == nullptr || destination == nullptr) return kStatusMissing;
    const std::uint32_t e = RingElementBytes(s->params.input.dataType);
    const std::int32_t l = s->ringLength;
    // RingBytes is rows * length * element size, so dividing by the last two gives back the row
    // count.
    const std::uint64_t rows = RingBytes(s) / (static_cast<std::uint64_t>(l) * e);
    const auto* ring = static_cast<const std::uint8_t*>(s->ring.data);
    auto* out = static_cast<std::uint8_t*>(destination);
    for (std::uint64_t r = 0; r < rows; ++r) {
        for (std::int32_t j = 0; j < l; ++j) {
            // Starts at the write position and wraps. With 5 slots and write position 2, the slots
            // are read in the order 2, 3, 4, 0, 1.
            std::memcpy(out + (r * l + j) * e, ring + (r * l + (j + s->writePosition) % l) * e, e);
        }
    }
    return 0;
}

// Builds one convolution window per row: kernelLength - 1 samples from the ring, spaced by the
// dilation, followed by the newest sample, which is also stored in the ring at the write position.
// The output must hold kernelLength elements for each row.
std::int32_t ExecuteState(LayerNode* node) noexcept {
    auto* s = reinterpret_cast<StateNode*>(node);
    const std::int32_t k = s->params.kernelLength;
    const std::int32_t l = s->ringLength;
    const std::int32_t p = s->writePosition;
    const std::int32_t d = s->dilation;
    const TensorDesc& in = s->params.input;
    const std::int64_t rows = static_cast<std::int64_t>(in.dims[0]) * in.dims[1] * in.dims[2];
    std::int32_t status = 0;
    if (in.dataType == Int8) {
        status = kStatusUnsupported;
    } else {
        const std::uint32_t e = RingElementBytes(in.dataType);
        // Fixed-point input for a float consumer is converted once, on entry. The ring then holds
        // floats, so older samples can be copied out later without converting them again.
        const bool toFloat = in.dataType == FixedQ28 && s->params.output.dataType == Float32;
        const auto* x = static_cast<const std::uint8_t*>(TensorData(&in));
        auto* y = static_cast<std::uint8_t*>(TensorData(&s->params.output));
        auto* ring = static_cast<std::uint8_t*>(s->ring.data);
        for (std::int64_t r = 0; r < rows; ++r) {
            std::uint8_t* row = ring + r * l * e;
            std::uint8_t* outRow = y + r * k * e;
            for (std::int32_t i = 0; i < k - 1; ++i) {
                // Output element i lies (k - 1 - i) * d steps in the past. With l = 5, p = 1, k =
                // 3 and d = 2, element 0 comes from slot (5 + 1 - 4) % 5 = 2 and element 1 from
                // slot (5 + 1 - 2) % 5 = 4. Adding l first keeps the sum from going negative.
                const std::int32_t slot = static_cast<std::int32_t>(
                    ((static_cast<std::int64_t>(l) + p - static_cast<std::int64_t>(k - 1 - i) * d) % l + l) % l);
                std::memcpy(outRow + i * e, row + slot * e, e);
            }
            if (toFloat) {
                std::int32_t q;
                std::memcpy(&q, x + r * 4, 4);
                // Q28 stores a value times 2^28 = 268435456, so 134217728 becomes 0.5.
                const float v = static_cast<float>(q) * (1.0f / 268435456.0f);
                std::memcpy(outRow + (k - 1) * 4, &v, 4);
                std::memcpy(row + p * 4, &v, 4);
            } else {
                std::memcpy(outRow + (k - 1) * e, x + r * e, e);
                // The ring takes the raw input bytes here, as no type change is needed between
                // input, history and output.
                std::memcpy(row + p * e, x + r * e, e);
            }
        }
    }
    // A skip tap advances a ring it reads; a ring without one advances here.
    if (s->skipMode == 0 || s->tapped == 0) s->writePosition = (p + 1) % l;
    return status;
}

// Ties a tap to an existing state node. Both nodes then share one ring and one write position, so
// the state node must stay in place for as long as the tap is used.
std::int32_t CreateSkipTap(LayerNode** nodeOut, LayerNode* stateNode, MemoryPlanner* planner) noexcept {
    if (planner == nullptr) return kStatusMissing;
    planner->nodeBytes += static_cast<std::int32_t>(kSkipTapNodeBytes);
    // The measuring call returns before stateNode is looked at, because the state node may not
    // have been placed yet at that point.
    if (planner->cursor == nullptr) return 0;
    if (nodeOut == nullptr || stateNode == nullptr) return kStatusMissing;
    auto* node = reinterpret_cast<SkipTapNode*>(PlaceNode(planner, kSkipTapNodeBytes));
    node->head.kind = SkipTap;
    node->head.execute = ExecuteSkipTap;
    node->head.release = NoRelease;
    node->state = reinterpret_cast<StateNode*>(stateNode);
    // From now on ExecuteState leaves the write position alone when its skip mode is not 0, and
    // this tap moves it instead.
    node->state->tapped = 1;
    *nodeOut = &node->head;
    return 0;
}

// Copies recent samples from the state node's ring to its skip output. It must run after
// ExecuteState in the same step: the write position then still points at the sample just stored,
// and advancing it here ends the step.
std::int32_t ExecuteSkipTap(LayerNode* node) noexcept {
    StateNode* s = reinterpret_cast<SkipTapNode*>(node)->state;
    const std::int32_t l = s->ringLength;
    const std::int32_t p = s->writePosition;
    // Slot of the sample one dilation back. With l = 5, p = 1 and d = 2 this is (1 + 5 - 2) % 5 =
    // 4.
    const std::int32_t q = ((p + l - s->dilation) % l + l) % l;
    const std::uint32_t e = RingElementBytes(s->params.input.dataType);
    const TensorDesc& in = s->params.input;
    const std::int64_t rows = static_cast<std::int64_t>(in.dims[0]) * in.dims[1] * in.dims[2];
    const auto* ring = static_cast<const std::uint8_t*>(s->ring.data);
    auto* skip = static_cast<std::uint8_t*>(TensorData(&s->params.skip));
    std::int32_t status = 0;
    // Mode 1 hands on the newest sample of each row; mode 2 hands on a pair per row, the sample
    // one dilation back first and the newest second.
    if (s->skipMode == 1) {
        for (std::int64_t r = 0; r < rows; ++r) std::memcpy(skip + r * e, ring + (r * l + p) * e, e);
    } else if (s->skipMode == 2) {
        for (std::int64_t r = 0; r < rows; ++r) {
            std::memcpy(skip + 2 * r * e, ring + (r * l + q) * e, e);
            std::memcpy(skip + (2 * r + 1) * e, ring + (r * l + p) * e, e);
        }
    } else {
        status = kStatusUnsupported;
    }
    // Moved once, after all rows, since every row uses the same position.
    s->writePosition = (p + 1) % l;
    return status;
}

// ---- releases ------------------------------------------------------------------------

std::int32_t NoRelease(LayerNode*) noexcept { return 0; }

// Drops the tensor addresses held in the parameters and frees no memory itself. A null node is
// accepted.
std::int32_t ReleaseConvolutionNode(LayerNode* node) noexcept {
    if (node != nullptr) ForgetTensorData(reinterpret_cast<ConvNode*>(node)->params);
    return 0;
}

// For nodes laid out as ConvWeightCopyNode only. The block is first treated as a plain ConvNode,
// which relies on both types keeping their parameters at the same offset; then the address of the
// weight copy is cleared too.
std::int32_t ReleaseConvolutionNodeWithWeightCopy(LayerNode* node) noexcept {
    if (node == nullptr) return 0;
    ReleaseConvolutionNode(node);
    reinterpret_cast<ConvWeightCopyNode*>(node)->weightCopy.data = nullptr;
    return 0;
}

// ---- activations ------------------------------------------------------------------------

namespace {

// Applies f to each element. The count comes from the input descriptor alone, so the output must
// have room for as many elements.
template <typename In, typename Out, typename F>
std::int32_t Map(LayerNode* node, F f) {
    const ActivationParams& p = reinterpret_cast<ActivationNode*>(node)->params;
    const auto* x = static_cast<const In*>(TensorData(&p.input));
    auto* y = static_cast<Out*>(TensorData(&p.output));
    const std::uint64_t n = Elements(p.input);
    for (std::uint64_t i = 0; i < n; ++i) y[i] = f(x[i]);
    return 0;
}

// A NaN comes out as 0, because fmax returns its other operand when one is NaN.
float Clamp6(float x) { return std::fmin(std::fmax(x, 0.0f), 6.0f); }
// For a strongly negative x the exponential overflows to infinity and the quotient becomes 0, so
// the result stays within 0 to 1. An x of 0 gives 0.5.
float Logistic(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

std::int32_t Relu6F32(LayerNode* node) noexcept { return Map<float, float>(node, Clamp6); }
std::int32_t SigmoidF32(LayerNode* node) noexcept { return Map<float, float>(node, Logistic); }
std::int32_t Relu6F32U8(LayerNode* node) noexcept {
    // Clamping comes before the division, so the largest code is 6 / kRelu6Step rounded; it has to
    // fit a byte for the cast to hold. Halves round away from zero.
    return Map<float, std::uint8_t>(node, [](float x) {
        return static_cast<std::uint8_t>(
            static_cast<std::int32_t>(std::round(static_cast<double>(Clamp6(x) / kRelu6Step))));
    });
}
std::int32_t SigmoidF32Q28(LayerNode* node) noexcept {
    // The product is taken in double, as a float would lose low bits of the 28. The cast
    // truncates. The largest result, 1.0, becomes 268435456 and fits a signed 32-bit integer.
    return Map<float, std::int32_t>(node, [](float x) {
        return static_cast<std::int32_t>(static_cast<double>(Logistic(x)) * 268435456.0);
    });
}
std::int32_t Relu6U8F32(LayerNode* node) noexcept {
    // Through a copy in the work area, so that input and output may share memory.
    const ActivationParams& p = reinterpret_cast<ActivationNode*>(node)->params;
    const std::uint64_t n = Elements(p.input);
    // The scratch descriptor must have its memory before the first run. Without the copy, writing
    // the float y[0] over shared memory would destroy input bytes 0 to 3 before elements 1 to 3
    // were read.
    auto* copy = static_cast<std::uint8_t*>(p.scratch->data);
    std::memcpy(copy, TensorData(&p.input), n);
    auto* y = static_cast<float*>(TensorData(&p.output));
    for (std::uint64_t i = 0; i < n; ++i) y[i] = Clamp6(static_cast<float>(copy[i]) * kRelu6Step);
    return 0;
}
std::int32_t Relu6U8(LayerNode* node) noexcept {
    const ActivationParams& p = reinterpret_cast<ActivationNode*>(node)->params;
    // The bytes pass through unchanged, so input and output must use the same scale. memmove
    // allows the two to overlap.
    std::memmove(TensorData(&p.output), TensorData(&p.input), Elements(p.input));
    return 0;
}

// Refuses a wrong element type before anything is planned, since the execute functions cast their
// data without checking the type again.
std::int32_t CreateActivation(LayerNode** nodeOut, const void* params, MemoryPlanner* planner, std::int32_t in,
                              std::int32_t out, std::uint32_t scratch, ExecuteFn execute, CreateNodeFn create) {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto* p = static_cast<const ActivationParams*>(params);
    if (p->input.dataType != in || p->output.dataType != out) return kStatusBadArgument;
    return CreateSimple<ActivationNode>(nodeOut, params, planner, kActivationNodeBytes, scratch, execute, NoRelease,
                                        create);
}

}  // namespace

// Each creator passes itself on as the create function, so that the node carries a pointer to the
// function that made it.
std::int32_t CreateRelu6F32(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateActivation(n, p, m, Float32, Float32, 0, Relu6F32, CreateRelu6F32);
}
std::int32_t CreateSigmoidF32(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateActivation(n, p, m, Float32, Float32, 0, SigmoidF32, CreateSigmoidF32);
}
std::int32_t CreateRelu6F32U8(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateActivation(n, p, m, Float32, UInt8, 0, Relu6F32U8, CreateRelu6F32U8);
}
std::int32_t CreateSigmoidF32Q28(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateActivation(n, p, m, Float32, FixedQ28, 0, SigmoidF32Q28, CreateSigmoidF32Q28);
}
std::int32_t CreateRelu6U8F32(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    // The null checks are needed here already, because the work area size is read from the input's
    // dimensions before CreateActivation runs its own.
    if (p == nullptr || m == nullptr) return kStatusMissing;
    const std::uint64_t scratch = Pad8(Elements(static_cast<const ActivationParams*>(p)->input)) + 8;
    return CreateActivation(n, p, m, UInt8, Float32, static_cast<std::uint32_t>(scratch), Relu6U8F32,
                            CreateRelu6U8F32);
}
std::int32_t CreateRelu6U8(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateActivation(n, p, m, UInt8, UInt8, 0, Relu6U8, CreateRelu6U8);
}

// ---- addition -------------------------------------------------------------------------------

namespace {

// All dimensions must match exactly; nothing is broadcast, so {1, 8, 4, 4} and {1, 8, 1, 1} count
// as different.
bool SameDims(const TensorDesc& a, const TensorDesc& b) { return std::memcmp(a.dims, b.dims, sizeof a.dims) == 0; }

std::int32_t AddF32(LayerNode* node) noexcept {
    const AddParams& p = reinterpret_cast<AddNode*>(node)->params;
    const auto* a = static_cast<const float*>(TensorData(&p.inputA));
    const auto* b = static_cast<const float*>(TensorData(&p.inputB));
    auto* y = static_cast<float*>(TensorData(&p.output));
    const std::uint64_t n = Elements(p.inputA);
    for (std::uint64_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
    return 0;
}

// Adds a signed correction to unsigned bytes, where one step of B is worth two steps of A.
std::int32_t AddU8S8(LayerNode* node) noexcept {
    const AddParams& p = reinterpret_cast<AddNode*>(node)->params;
    const auto* a = static_cast<const std::uint8_t*>(TensorData(&p.inputA));
    const auto* b = static_cast<const std::int8_t*>(TensorData(&p.inputB));
    auto* y = static_cast<std::uint8_t*>(TensorData(&p.output));
    const std::uint64_t n = Elements(p.inputA);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Saturates instead of wrapping. For example, 100 + 2 * -60 = -20 becomes 0, and 200 + 2 *
        // 40 = 280 becomes 255.
        const std::int32_t v = a[i] + 2 * b[i];
        y[i] = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return 0;
}

// One element count, taken from input A, drives both add loops, so the inputs must agree in shape
// here. The output's dimensions are not compared: the caller must provide room for A's element
// count.
std::int32_t CreateAdd(LayerNode** nodeOut, const void* params, MemoryPlanner* planner, std::int32_t a,
                       std::int32_t b, std::int32_t out, ExecuteFn execute, CreateNodeFn create) {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto* p = static_cast<const AddParams*>(params);
    if (p->inputA.dataType != a || p->inputB.dataType != b || p->output.dataType != out ||
        !SameDims(p->inputA, p->inputB)) {
        return kStatusBadArgument;
    }
    return CreateSimple<AddNode>(nodeOut, params, planner, kAddNodeBytes, 0, execute, NoRelease, create);
}

}  // namespace

std::int32_t CreateAddF32(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateAdd(n, p, m, Float32, Float32, Float32, AddF32, CreateAddF32);
}
std::int32_t CreateAddU8S8(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateAdd(n, p, m, UInt8, Int8, UInt8, AddU8S8, CreateAddU8S8);
}

// ---- concatenation -----------------------------------------------------------------------------

namespace {

std::int32_t ConcatChannels(LayerNode* node) noexcept {
    const ConcatParams& p = reinterpret_cast<ConcatNode*>(node)->params;
    const std::uint64_t e = ElementBytes(p.inputA.dataType);
    // Bytes in one channel. Channels lie one after another, so joining them takes just two block
    // copies. With 4 x 4 Float32 planes a channel is 64 bytes, and B starts at byte 128 when A has
    // 2 channels.
    const std::uint64_t plane = static_cast<std::uint64_t>(p.inputA.dims[2]) * p.inputA.dims[3] * e;
    auto* y = static_cast<std::uint8_t*>(TensorData(&p.output));
    const std::uint64_t aBytes = plane * p.inputA.dims[1];
    // memcpy requires that the output does not overlap either input.
    std::memcpy(y, TensorData(&p.inputA), aBytes);
    std::memcpy(y + aBytes, TensorData(&p.inputB), plane * p.inputB.dims[1]);
    return 0;
}

// Clears the three tensor addresses and frees nothing. Unlike the convolution releases it needs a
// node that is not null.
std::int32_t ReleaseConcatU8(LayerNode* node) noexcept {
    ConcatParams& p = reinterpret_cast<ConcatNode*>(node)->params;
    p.inputA.data = nullptr;
    p.inputB.data = nullptr;
    p.output.data = nullptr;
    return 0;
}

std::int32_t CreateConcat(LayerNode** nodeOut, const void* params, MemoryPlanner* planner, std::int32_t type,
                          ReleaseFn release, CreateNodeFn create) {
    if (params == nullptr || planner == nullptr) return kStatusMissing;
    const auto* p = static_cast<const ConcatParams*>(params);
    // ConcatChannels assumes the channel axis without looking at this field, so any other axis has
    // to be stopped here.
    if (p->axis != 1) return kStatusUnsupported;
    const TensorDesc& a = p->inputA;
    const TensorDesc& b = p->inputB;
    // Both variants join along channels only: the other axes must agree.
    if (a.dataType != type || b.dataType != type || p->output.dataType != type || b.dims[0] != a.dims[0] ||
        b.dims[2] != a.dims[2] || b.dims[3] != a.dims[3]) {
        return kStatusBadArgument;
    }
    return CreateSimple<ConcatNode>(nodeOut, params, planner, kConcatNodeBytes, 0, ConcatChannels, release, create);
}

}  // namespace

std::int32_t CreateConcatF32(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateConcat(n, p, m, Float32, NoRelease, CreateConcatF32);
}
std::int32_t CreateConcatU8(LayerNode** n, const void* p, MemoryPlanner* m) noexcept {
    return CreateConcat(n, p, m, UInt8, ReleaseConcatU8, CreateConcatU8);
}

// ---- first-order filter --------------------------------------------------------------------------

std::int32_t FirstOrderFilterInit(FirstOrderFilter* filter, const float* coefficients) noexcept {
    if (filter == nullptr) return kStatusMissing;
    // The structure must start on an 8-byte boundary; a misaligned one is refused before it is
    // written to.
    if (reinterpret_cast<std::uintptr_t>(filter) % 8 != 0) return kStatusMisaligned;
    // Only the address is kept, so the array must outlive its use by the filter. Null is accepted
    // here and is reported when samples are processed.
    filter->coefficients = coefficients;
    filter->previousInput = 0.0f;
    filter->previousOutput = 0.0f;
    return 0;
}

// Forgets the signal history but keeps the coefficients, so a new stream can start with the same
// response.
std::int32_t FirstOrderFilterClearState(FirstOrderFilter* filter) noexcept {
    if (filter == nullptr) return kStatusBadArgument;
    filter->previousInput = 0.0f;
    filter->previousOutput = 0.0f;
    return 0;
}

// Swaps the coefficients and keeps the history, so the signal continues across the change. The
// address is stored, not the values.
std::int32_t FirstOrderFilterSetCoefficients(FirstOrderFilter* filter, const float* coefficients) noexcept {
    if (filter == nullptr) return kStatusBadArgument;
    filter->coefficients = coefficients;
    return 0;
}

// Runs y[n] = b0 x[n] + b1 x[n-1] - a1 y[n-1] and carries the last input and output over, so a
// signal cut into blocks gives a continuous result. With a1 = -0.5, b0 = 0.5 and b1 = 0, the input
// 1, 1 from a cleared state gives 0.5, 0.75.
std::int32_t FirstOrderFilterProcess(FirstOrderFilter* filter, const float* input, float* output,
                                     std::int32_t count) noexcept {
    if (filter == nullptr || input == nullptr || output == nullptr) return kStatusBadArgument;
    float x1 = filter->previousInput;
    float y1 = filter->previousOutput;
    // A count of zero or less writes no output and does not need coefficients.
    if (count > 0) {
        if (filter->coefficients == nullptr) return kStatusBadArgument;
        // The array order is a1, b0, b1, with the feedback term first.
        const float a1 = filter->coefficients[0];
        const float b0 = filter->coefficients[1];
        const float b1 = filter->coefficients[2];
        for (std::int32_t n = 0; n < count; ++n) {
            // The input is read before the output is written, so both may be the same buffer.
            const float x = input[n];
            const float y = (b0 * x + b1 * x1) + (-a1) * y1;
            output[n] = y;
            x1 = x;
            y1 = y;
        }
    }
    // Sets a decayed tail to zero before it is carried into the next block, as feedback would
    // otherwise shrink it into denormal numbers, which are slow on many processors. The output
    // already written is not changed.
    if (static_cast<double>(y1) > -1e-15 && static_cast<double>(y1) < 1e-15) y1 = 0.0f;
    filter->previousInput = x1;
    filter->previousOutput = y1;
    return 0;
}

}  // namespace Kiv::Nn
