// Tensor and slot helpers, shape rules, node linking, the network builder and
// the frame run.
#include "kiv/nn-runtime/Graph.h"

#include <cstring>

#include "kiv/clear-dialogue/ModelContainer.h"
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {

std::uint32_t ElementBytes(std::int32_t dataType) noexcept {
    switch (dataType) {
        case Float32:
        case FixedQ28: return 4;
        case Int8:
        case UInt8: return 1;
        default: return 0;
    }
}

std::uint64_t TensorBytes(const TensorDesc& t) noexcept {
    std::uint64_t n = ElementBytes(t.dataType);
    for (const std::int32_t d : t.dims) n *= d > 0 ? static_cast<std::uint64_t>(d) : 0;
    return n;
}

std::uint64_t Pad8(std::uint64_t bytes) noexcept { return (bytes + 7) & ~std::uint64_t{7}; }

void* TensorData(const TensorDesc* t) noexcept {
    if (t == nullptr) return nullptr;
    if (t->storage == Fixed) return t->data;
    if (t->storage == Planned) return t->data == nullptr ? nullptr : static_cast<BufferSlot*>(t->data)->data;
    return nullptr;
}

std::int32_t BindTensorToSlot(TensorDesc* t, BufferSlot* slot) noexcept {
    if (t == nullptr || slot == nullptr) return kStatusMissing;
    t->storage = Planned;
    t->data = slot;
    return 0;
}

std::int32_t ClearSlotSize(TensorDesc* t) noexcept {
    if (t == nullptr || t->data == nullptr) return kStatusMissing;
    if (t->storage != Planned) return kStatusNotPlanned;
    static_cast<BufferSlot*>(t->data)->size = 0;
    return 0;
}

std::int32_t GrowSlot(TensorDesc* t) noexcept {
    if (t == nullptr) return kStatusMissing;
    if (ElementBytes(t->dataType) == 0) return kStatusBadArgument;
    if (t->storage == Planned && t->data != nullptr) {
        auto* slot = static_cast<BufferSlot*>(t->data);
        const std::uint64_t bytes = TensorBytes(*t);
        if (bytes > slot->size) slot->size = bytes;
    }
    return 0;
}

std::uint64_t SlotBytes(const TensorDesc* t) noexcept {
    if (t == nullptr || t->storage != Planned || t->data == nullptr) return 0;
    return static_cast<const BufferSlot*>(t->data)->size;
}

std::uint8_t* PlaceNode(MemoryPlanner* planner, std::uint32_t nodeBytes) noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(planner->cursor);
    auto* node = reinterpret_cast<std::uint8_t*>((address + 7) & ~std::uintptr_t{7});
    std::memset(node, 0, nodeBytes);
    planner->cursor = node + nodeBytes;
    return node;
}

std::int32_t PlanNode(MemoryPlanner* planner, LayerNode** nodeOut, std::uint32_t nodeBytes, std::uint32_t scratchBytes,
                      std::uint8_t** node) noexcept {
    *node = nullptr;
    planner->nodeBytes += static_cast<std::int32_t>(nodeBytes);
    if (static_cast<std::int32_t>(scratchBytes) > planner->maxScratch) {
        planner->maxScratch = static_cast<std::int32_t>(scratchBytes);
    }
    if (planner->cursor == nullptr) return 0;
    if (nodeOut == nullptr) return kStatusMissing;
    *node = PlaceNode(planner, nodeBytes);
    *nodeOut = reinterpret_cast<LayerNode*>(*node);
    return 0;
}

// ---- shape rules ------------------------------------------------------------------

namespace {

void SetDims(TensorDesc* t, std::int32_t n, std::int32_t c, std::int32_t h, std::int32_t w) {
    t->dims[0] = n;
    t->dims[1] = c;
    t->dims[2] = h;
    t->dims[3] = w;
}

bool SameDims(const TensorDesc& a, const TensorDesc& b) {
    return a.dims[0] == b.dims[0] && a.dims[1] == b.dims[1] && a.dims[2] == b.dims[2] && a.dims[3] == b.dims[3];
}

}  // namespace

std::int32_t StateShape(StateParams* p, const TensorDesc* in, TensorDesc* out, TensorDesc* skip) noexcept {
    if (p == nullptr || in == nullptr || out == nullptr) return kStatusMissing;
    SetDims(out, in->dims[0], in->dims[1], in->dims[2], p->kernelLength);
    p->input = *in;
    p->output = *out;
    if (skip != nullptr) {
        SetDims(skip, in->dims[0], in->dims[1], in->dims[2], p->skipMode);
        skip->dataType = in->dataType;
        p->skip = *skip;
        if (const std::int32_t s = GrowSlot(skip); s != 0) return s;
    }
    return GrowSlot(out);
}

std::int32_t ActivationShape(ActivationParams* p, const TensorDesc* in, TensorDesc* out) noexcept {
    if (p == nullptr || in == nullptr || out == nullptr) return kStatusMissing;
    std::memcpy(out->dims, in->dims, sizeof out->dims);
    p->input = *in;
    p->output = *out;
    return GrowSlot(out);
}

std::int32_t AddShape(AddParams* p, const TensorDesc* a, const TensorDesc* b, TensorDesc* out) noexcept {
    if (p == nullptr || a == nullptr || b == nullptr || out == nullptr) return kStatusMissing;
    if (!SameDims(*a, *b)) return kStatusBadArgument;
    std::memcpy(out->dims, a->dims, sizeof out->dims);
    p->inputA = *a;
    p->inputB = *b;
    p->output = *out;
    return GrowSlot(out);
}

std::int32_t ConcatShape(ConcatParams* p, const TensorDesc* a, const TensorDesc* b, TensorDesc* out) noexcept {
    if (p == nullptr || a == nullptr || b == nullptr || out == nullptr) return kStatusMissing;
    SetDims(out, a->dims[0], a->dims[1] + b->dims[1], a->dims[2], a->dims[3]);
    out->dataType = a->dataType;
    p->inputA = *a;
    p->inputB = *b;
    p->output = *out;
    return GrowSlot(out);
}

std::int32_t ConvolutionShape(ConvParams* p, const TensorDesc* in, TensorDesc* out) noexcept {
    if (p == nullptr || in == nullptr || out == nullptr) return kStatusMissing;
    if (p->inChannels != in->dims[1]) return kStatusBadArgument;
    const std::int32_t h = in->dims[2];
    const std::int32_t w = in->dims[3];
    std::int32_t oh = 0;
    std::int32_t ow = 0;
    if (p->transposed != 0) {
        oh = (h - 1) * p->strideH - p->padBottom - p->padTop + p->kernelH;
        ow = (w - 1) * p->strideW - p->padRight - p->padLeft + p->kernelW;
    } else {
        // A zero stride has no output shape.
        if (p->strideH < 1 || p->strideW < 1) return kStatusBadArgument;
        oh = (h + p->padBottom + p->padTop - p->kernelH) / p->strideH + 1;
        ow = (w + p->padRight + p->padLeft - p->kernelW) / p->strideW + 1;
        if (h + p->padBottom + p->padTop < p->kernelH || w + p->padRight + p->padLeft < p->kernelW) oh = 0;
    }
    if (oh < 1 || ow < 1 || p->kernelH < 1 || p->kernelW < 1) return kStatusBadArgument;
    p->input = *in;
    out->dims[2] = oh;
    out->dims[3] = ow;
    p->output = *out;
    return GrowSlot(out);
}

std::int32_t LinearShape(LinearParams* p, const TensorDesc* in, TensorDesc* out) noexcept {
    if (p == nullptr || in == nullptr || out == nullptr) return kStatusMissing;
    if (p->inputLayout == AxisOrder231 && p->outputLayout == AxisOrder123) {
        if (in->dims[1] != p->inFeatures) return kStatusBadArgument;
        SetDims(out, in->dims[0], in->dims[2], in->dims[3], p->outFeatures);
    } else if (p->inputLayout == AxisOrder123 && p->outputLayout == AxisOrder321) {
        if (in->dims[3] != p->inFeatures) return kStatusBadArgument;
        SetDims(out, in->dims[0], p->outFeatures, in->dims[2], in->dims[1]);
    } else if (p->inputLayout == AxisOrder123 && p->outputLayout == AxisOrder123) {
        if (in->dims[1] != p->inFeatures) return kStatusBadArgument;
        SetDims(out, in->dims[0], in->dims[1], in->dims[2], p->outFeatures);
    } else {
        return kStatusUnsupported;
    }
    p->input = *in;
    p->output = *out;
    return GrowSlot(out);
}

std::int32_t MatMulShape(MatMulParams* p, const TensorDesc* a, const TensorDesc* b, TensorDesc* out) noexcept {
    if (p == nullptr || a == nullptr || b == nullptr || out == nullptr) return kStatusMissing;
    if (a->dims[3] != b->dims[2] && a->dims[3] != b->dims[3]) return kStatusBadArgument;
    const std::int32_t w = b->dims[3] == a->dims[3] ? b->dims[2] : b->dims[3];
    SetDims(out, a->dims[0], a->dims[1], a->dims[2], w);
    p->inputA = *a;
    p->inputB = *b;
    p->output = *out;
    return GrowSlot(out);
}

std::int32_t AttentionShape(AttentionParams* p, const TensorDesc* in, TensorDesc* out) noexcept {
    if (p == nullptr || in == nullptr || out == nullptr) return kStatusMissing;
    if (in->dims[2] != 1 || p->featureDim * 3 != in->dims[3]) return kStatusBadArgument;
    SetDims(out, in->dims[0], 1, in->dims[1], in->dims[3] / 3);
    p->input = *in;
    p->output = *out;
    return GrowSlot(out);
}

// ---- linking --------------------------------------------------------------------------

std::int32_t CreateNodeList(GraphHeader* graph, MemoryPlanner* planner) noexcept {
    if (planner == nullptr) return kStatusMissing;
    planner->nodeBytes += static_cast<std::int32_t>(sizeof(NodeList));
    if (planner->cursor == nullptr) return 0;
    if (graph == nullptr) return kStatusMissing;
    graph->nodeList = reinterpret_cast<NodeList*>(PlaceNode(planner, sizeof(NodeList)));
    return 0;
}

namespace {

bool PassesAgree(const NodeList* list, const MemoryPlanner* planner) {
    return (list == nullptr) == (planner->cursor == nullptr);
}

void Append(NodeList* list, LayerNode* node, NodeKind kind) {
    node->kind = kind;
    node->next = nullptr;
    if (list->head == nullptr) {
        list->head = node;
    } else {
        list->tail->next = node;
    }
    list->tail = node;
}

std::int32_t CreateAndAppend(NodeList* list, MemoryPlanner* planner, CreateNodeFn create, const void* params,
                             NodeKind kind, LayerNode** nodeOut = nullptr) {
    LayerNode* node = nullptr;
    const std::int32_t status = create(list != nullptr ? &node : nullptr, params, planner);
    if (status < 0 || list == nullptr || node == nullptr) return status;
    Append(list, node, kind);
    if (nodeOut != nullptr) *nodeOut = node;
    return 0;
}

template <typename Params, typename Select>
std::int32_t LinkSelected(NodeList* list, MemoryPlanner* planner, const Params* params, NodeKind kind, Select select) {
    if (params == nullptr || planner == nullptr || !PassesAgree(list, planner)) return kStatusMissing;
    CreateNodeFn create = nullptr;
    if (const std::int32_t status = select(&create); status != 0) return status;
    return CreateAndAppend(list, planner, create, params, kind);
}

}  // namespace

std::int32_t LinkConvolution(NodeList* list, MemoryPlanner* planner, const ConvParams* params,
                             std::uint32_t features) noexcept {
    return LinkSelected(list, planner, params, Convolution,
                        [&](CreateNodeFn* c) { return SelectConvolutionKernel(params, features, c); });
}

std::int32_t LinkActivation(NodeList* list, MemoryPlanner* planner, const ActivationParams* params,
                            std::uint32_t features) noexcept {
    return LinkSelected(list, planner, params, Activation,
                        [&](CreateNodeFn* c) { return SelectActivationKernel(params, c); });
}

std::int32_t LinkConcat(NodeList* list, MemoryPlanner* planner, const ConcatParams* params,
                        std::uint32_t features) noexcept {
    return LinkSelected(list, planner, params, Concat, [&](CreateNodeFn* c) { return SelectConcatKernel(params, c); });
}

std::int32_t LinkLinear(NodeList* list, MemoryPlanner* planner, const LinearParams* params,
                        std::uint32_t features) noexcept {
    return LinkSelected(list, planner, params, Linear,
                        [&](CreateNodeFn* c) { return SelectLinearKernel(params, features, c); });
}

std::int32_t LinkAttention(NodeList* list, MemoryPlanner* planner, const AttentionParams* params,
                           std::uint32_t features) noexcept {
    return LinkSelected(list, planner, params, Attention,
                        [&](CreateNodeFn* c) { return SelectAttentionKernel(params, features, c); });
}

std::int32_t LinkAdd(NodeList* list, MemoryPlanner* planner, const AddParams* params, std::uint32_t features) noexcept {
    return LinkSelected(list, planner, params, Add, [&](CreateNodeFn* c) { return SelectAddKernel(params, c); });
}

std::int32_t LinkState(NodeList* list, MemoryPlanner* planner, LayerNode** nodeOut,
                       const StateParams* params) noexcept {
    if (params == nullptr || planner == nullptr || !PassesAgree(list, planner)) return kStatusMissing;
    return CreateAndAppend(list, planner, CreateStateNode, params, StateBuffer, nodeOut);
}

std::int32_t LinkSkipTap(NodeList* list, MemoryPlanner* planner, LayerNode* stateNode) noexcept {
    if (planner == nullptr || !PassesAgree(list, planner)) return kStatusMissing;
    LayerNode* node = nullptr;
    const std::int32_t status = CreateSkipTap(list != nullptr ? &node : nullptr, stateNode, planner);
    if (status < 0 || list == nullptr || node == nullptr) return status;
    Append(list, node, SkipTap);
    return 0;
}

// ---- run, reset, release ------------------------------------------------------------------

std::int32_t RunGraph(GraphHeader* graph, void* scratch) noexcept {
    if (graph == nullptr || scratch == nullptr) return kStatusMissing;
    auto* at = static_cast<std::uint8_t*>(scratch);
    BufferSlot* slots[] = {&graph->bufferA, &graph->bufferB, &graph->bufferC, &graph->skipSlot, &graph->scratchSlot};
    for (BufferSlot* slot : slots) {
        slot->data = at;
        at += Pad8(slot->size);
    }
    std::int32_t status = 0;
    for (LayerNode* node = graph->nodeList != nullptr ? graph->nodeList->head : nullptr; node != nullptr;
         node = node->next) {
        status = node->execute(node);
        if (status < 0) return status;
    }
    // The output frame goes where the caller reads it, whichever buffer the last layer wrote.
    if (graph->output != nullptr) {
        const void* written = TensorData(graph->output);
        if (written != nullptr && written != graph->bufferA.data) {
            std::memmove(graph->bufferA.data, written, TensorBytes(*graph->output));
        }
    }
    return status;
}

std::int32_t ResetGraphState(GraphHeader* graph) noexcept {
    if (graph == nullptr || graph->nodeList == nullptr) return kStatusMissing;
    std::int32_t status = 0;
    for (LayerNode* node = graph->nodeList->head; node != nullptr; node = node->next) {
        // Every ring is reset; the first failure is the one reported.
        if ((node->kind == StateBuffer || node->kind == Attention) && node->resetState != nullptr) {
            const std::int32_t s = node->resetState(node);
            if (status == 0) status = s;
        }
    }
    return status;
}

std::int32_t ReleaseGraph(GraphHeader* graph) noexcept {
    if (graph == nullptr || graph->nodeList == nullptr) return kStatusMissing;
    for (LayerNode* node = graph->nodeList->head; node != nullptr; node = node->next) {
        if (node->release != nullptr) node->release(node);
    }
    return 0;
}

}  // namespace Kiv::Nn
