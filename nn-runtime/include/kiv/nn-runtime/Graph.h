// The network graph: tensor descriptors, buffer slots, layer nodes, the
// memory planner, the layer parameter records and the builder that turns a
// model's layer table into a node list.
//
// Building runs twice over the same table: a sizing pass (planner cursor 0)
// that only counts node bytes and work-area bytes, and a placing pass that
// lays every node out in the caller's arena. Runs use only the arena and the
// caller's scratch buffer; nothing allocates. [one thread per graph]
#pragma once

#include <cstddef>
#include <cstdint>

#include "kiv/clear-dialogue/EnhancerPrimitives.h"

struct ModelCipherContext;

namespace Kiv::Nn {

// Status codes: those the runtime shares with the enhancer, and one of its own.
inline constexpr std::int32_t kStatusUnsupported = KivEnhancerStatus::Unsupported;
inline constexpr std::int32_t kStatusMisaligned = KivEnhancerStatus::Misaligned;
inline constexpr std::int32_t kStatusMissing = KivEnhancerStatus::MissingObject;
inline constexpr std::int32_t kStatusBadArgument = KivEnhancerStatus::BadArgument;
inline constexpr std::int32_t kStatusNotPlanned = -10019;  // a slot operation on a tensor that is not planned

enum TensorDataType : std::int32_t { Float32 = 0, Int8 = 1, UInt8 = 2, FixedQ28 = 3 };
enum TensorStorage : std::uint32_t { Planned = 0, Fixed = 1 };

struct BufferSlot {
    std::uint64_t size;
    void* data;
};

struct TensorDesc {
    std::int32_t dims[4];  // N, C, H, W (W fastest, the time axis)
    std::int32_t dataType;
    std::int32_t zeroPoint;
    const float* scale;
    std::uint32_t storage;
    // Planned: the BufferSlot; Fixed: the data itself.
    void* data;
};

enum NodeKind : std::int32_t {
    Convolution = 0,
    Activation = 1,
    Concat = 2,
    StateBuffer = 3,
    SkipTap = 4,
    Linear = 5,
    Attention = 6,
    Add = 7,
};

struct LayerNode;
struct MemoryPlanner;

// Builds (placing pass) or counts (sizing pass, cursor 0) one node.
using CreateNodeFn = std::int32_t (*)(LayerNode** nodeOut, const void* params, MemoryPlanner* planner);
using ExecuteFn = std::int32_t (*)(LayerNode* node);
using ReleaseFn = std::int32_t (*)(LayerNode* node);
using ResetStateFn = std::int32_t (*)(LayerNode* node);
using GetStateSizeFn = std::int32_t (*)(LayerNode* node, std::uint32_t* bytes);
using ReadStateFn = std::int32_t (*)(LayerNode* node, void* destination);

// Common head of every node (64 bytes); the layer's record and the variant's
// own fields follow it.
struct LayerNode {
    std::int32_t kind;
    CreateNodeFn create;
    ExecuteFn execute;
    ReleaseFn release;
    ResetStateFn resetState;
    GetStateSizeFn getStateSize;
    ReadStateFn readState;
    LayerNode* next;
};
static_assert(sizeof(LayerNode) == 64);

struct NodeList {
    LayerNode* head;
    LayerNode* tail;
};

struct MemoryPlanner {
    std::uint8_t* cursor;  // null in the sizing pass
    std::int32_t nodeBytes;
    std::int32_t maxScratch;
};

struct ConvParams {
    std::int32_t inChannels, outChannels, kernelH, kernelW, strideH, strideW;
    std::int32_t padTop, padBottom, padLeft, padRight, groups, transposed;
    const char* name;
    std::int32_t blockIndex;
    TensorDesc input, output, weights, bias;
    BufferSlot* scratch;
};

enum ActivationCode : std::int32_t { Relu6 = 0, Sigmoid = 1 };

struct ActivationParams {
    std::int32_t code;
    const char* name;
    std::int32_t blockIndex;
    TensorDesc input, output;
    BufferSlot* scratch;
};

struct AddParams {
    std::int32_t reserved;
    const char* name;
    std::int32_t blockIndex;
    TensorDesc inputA, inputB, output;
    BufferSlot* scratch;
};

struct ConcatParams {
    std::int32_t axis;
    const char* name;
    std::int32_t blockIndex;
    TensorDesc inputA, inputB, output;
};

struct StateParams {
    std::int32_t dilation, kernelLength, skipMode;
    TensorDesc input, output, skip;
    const char* name;
    std::int32_t blockIndex;
    const void* initialState;
};

struct LinearParams {
    std::int32_t inFeatures, outFeatures, inputLayout, outputLayout;
    const char* name;
    std::int32_t blockIndex;
    TensorDesc input, output, weights, bias;
    BufferSlot* scratch;
};

struct MatMulParams {
    float multiplier;
    const char* name;
    std::int32_t blockIndex;
    TensorDesc inputA, inputB, output;
    BufferSlot* scratch;
};

struct AttentionParams {
    std::int32_t featureDim, windowFrames, reserved;
    const char* name;
    std::int32_t blockIndex;
    TensorDesc input, output;
    MatMulParams scores, mix;
    BufferSlot* scratch;
    const void* initialKeys;
    const void* initialValues;
};

enum AxisOrder : std::int32_t { AxisOrder123 = 83, AxisOrder231 = 153, AxisOrder321 = 209 };

// Graph header (96 bytes of the arena).
struct GraphHeader {
    NodeList* nodeList;
    BufferSlot bufferA;  // network input and output, alternating activations
    BufferSlot bufferB;  // the other alternating activation buffer
    BufferSlot bufferC;  // side buffer of the attention block
    BufferSlot scratchSlot;
    BufferSlot skipSlot;
    // The tensor the last layer wrote; a run leaves it at the start of the scratch.
    const TensorDesc* output;
};
static_assert(sizeof(GraphHeader) == 96);

// Bytes of one element (4 for Float32 and FixedQ28, 1 for the 8-bit types), 0 for unknown codes.
std::uint32_t ElementBytes(std::int32_t dataType) noexcept;
std::uint64_t TensorBytes(const TensorDesc& tensor) noexcept;
std::uint64_t Pad8(std::uint64_t bytes) noexcept;

void* TensorData(const TensorDesc* tensor) noexcept;
std::int32_t BindTensorToSlot(TensorDesc* tensor, BufferSlot* slot) noexcept;
std::int32_t ClearSlotSize(TensorDesc* tensor) noexcept;
std::int32_t GrowSlot(TensorDesc* tensor) noexcept;
std::uint64_t SlotBytes(const TensorDesc* tensor) noexcept;

// Places a node of nodeBytes at the next multiple of 8 from the cursor and
// moves the cursor on by nodeBytes (counted from the unaligned cursor).
// Fills nothing but the head's functions are left to the caller; the node
// bytes are cleared.
std::uint8_t* PlaceNode(MemoryPlanner* planner, std::uint32_t nodeBytes) noexcept;
// The shared tail of every CreateNode: account nodeBytes and scratchBytes,
// and in the placing pass place the node. Returns 0 with *node null in the
// sizing pass; -10004 when placing without nodeOut.
std::int32_t PlanNode(MemoryPlanner* planner, LayerNode** nodeOut, std::uint32_t nodeBytes, std::uint32_t scratchBytes,
                      std::uint8_t** node) noexcept;
// PlanNode for a Node (its LayerNode head first), with nodeBytes or
// scratchBytes above 2^31 - 1 refused, and the head's create, execute and
// release set. *node is null in the sizing pass.
template <class Node>
std::int32_t PlanLayerNode(MemoryPlanner* planner, LayerNode** nodeOut, std::uint64_t nodeBytes,
                           std::uint64_t scratchBytes, CreateNodeFn create, ExecuteFn execute, ReleaseFn release,
                           Node** node) noexcept {
    *node = nullptr;
    if (nodeBytes > 0x7FFFFFFF || scratchBytes > 0x7FFFFFFF) return kStatusBadArgument;
    std::uint8_t* place = nullptr;
    const std::int32_t status = PlanNode(planner, nodeOut, static_cast<std::uint32_t>(nodeBytes),
                                         static_cast<std::uint32_t>(scratchBytes), &place);
    if (status != 0 || place == nullptr) return status;
    *node = reinterpret_cast<Node*>(place);
    (*node)->head.create = create;
    (*node)->head.execute = execute;
    (*node)->head.release = release;
    return 0;
}

// Shape rules: copy the descriptors into the record, write the output shape
// back and grow the output's slot.
std::int32_t StateShape(StateParams* params, const TensorDesc* input, TensorDesc* output, TensorDesc* skip) noexcept;
std::int32_t ActivationShape(ActivationParams* params, const TensorDesc* input, TensorDesc* output) noexcept;
std::int32_t AddShape(AddParams* params, const TensorDesc* inputA, const TensorDesc* inputB,
                      TensorDesc* output) noexcept;
std::int32_t ConcatShape(ConcatParams* params, const TensorDesc* inputA, const TensorDesc* inputB,
                         TensorDesc* output) noexcept;
// Refuses (-10006) a zero stride and an output extent below 1.
std::int32_t ConvolutionShape(ConvParams* params, const TensorDesc* input, TensorDesc* output) noexcept;
std::int32_t LinearShape(LinearParams* params, const TensorDesc* input, TensorDesc* output) noexcept;
std::int32_t MatMulShape(MatMulParams* params, const TensorDesc* inputA, const TensorDesc* inputB,
                         TensorDesc* output) noexcept;
std::int32_t AttentionShape(AttentionParams* params, const TensorDesc* input, TensorDesc* output) noexcept;

std::int32_t CreateNodeList(GraphHeader* graph, MemoryPlanner* planner) noexcept;
std::int32_t LinkConvolution(NodeList* list, MemoryPlanner* planner, const ConvParams* params,
                             std::uint32_t features) noexcept;
std::int32_t LinkActivation(NodeList* list, MemoryPlanner* planner, const ActivationParams* params,
                            std::uint32_t features) noexcept;
std::int32_t LinkConcat(NodeList* list, MemoryPlanner* planner, const ConcatParams* params,
                        std::uint32_t features) noexcept;
std::int32_t LinkLinear(NodeList* list, MemoryPlanner* planner, const LinearParams* params,
                        std::uint32_t features) noexcept;
std::int32_t LinkAttention(NodeList* list, MemoryPlanner* planner, const AttentionParams* params,
                           std::uint32_t features) noexcept;
std::int32_t LinkAdd(NodeList* list, MemoryPlanner* planner, const AddParams* params, std::uint32_t features) noexcept;
std::int32_t LinkState(NodeList* list, MemoryPlanner* planner, LayerNode** nodeOut, const StateParams* params) noexcept;
std::int32_t LinkSkipTap(NodeList* list, MemoryPlanner* planner, LayerNode* stateNode) noexcept;

// Builds the enhancer network from a plain 96-byte header and the model bytes
// at modelBase (modelSize of them). With enciphered set, each layer record is
// deciphered with the cipher context while it is taken. graphOut is null in the
// sizing pass. Every tensor a record names must lie inside the model.
// [configuration thread]
std::int32_t BuildEnhancerNetwork(GraphHeader** graphOut, MemoryPlanner* planner, const std::uint8_t* plainHeader,
                                  const std::uint8_t* modelBase, std::uint32_t modelSize,
                                  ModelCipherContext* cipher, std::int32_t enciphered) noexcept;

// One frame: the input frame at the start of scratch on entry, the output
// frame there on return. [real-time thread; no allocation, no lock]
std::int32_t RunGraph(GraphHeader* graph, void* scratch) noexcept;
std::int32_t ResetGraphState(GraphHeader* graph) noexcept;
std::int32_t ReleaseGraph(GraphHeader* graph) noexcept;

}  // namespace Kiv::Nn
