// Builds the enhancer network from the model's layer table: the in layers, the
// down path with its state layers, the optional attention block, the up path
// with its skip connections, and the out layers. [configuration thread]
#include <cstring>

#include "kiv/clear-dialogue/ModelContainer.h"
#include "kiv/nn-runtime/Graph.h"
#include "kiv/nn-runtime/Kernels.h"

namespace Kiv::Nn {
namespace {

constexpr std::uint32_t kConvRecordBytes = 48;
constexpr std::uint32_t kLinearRecordBytes = 48;
constexpr std::uint32_t kAttentionRecordBytes = 112;
constexpr std::uint32_t kBlockTableBytes = 64;
constexpr std::int32_t kMaxBlocks = 10;
constexpr std::uint8_t kNoActivation = 255;

std::int16_t I16(const std::uint8_t* p) {
    std::int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
std::int32_t I32(const std::uint8_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
std::int32_t Low(std::uint8_t b) { return b & 0xF; }
std::int32_t High(std::uint8_t b) { return b >> 4; }

// The model bytes the builder reads from: records come through the container's
// section reader, tensors are addressed by offset from the model base.
class ModelReader {
public:
    ModelReader(const std::uint8_t* header, const std::uint8_t* base, std::uint32_t size, ModelCipherContext* cipher,
                std::int32_t enciphered)
        : header_(header), base_(base), size_(size), cipher_(cipher), enciphered_(enciphered),
          cursor_{base, base + size} {}

    // The next record: inside the model when it is plain, else deciphered into
    // one of a few buffers (the last kBuffers records stay readable).
    const std::uint8_t* Take(std::uint32_t length) {
        std::uint8_t* buffer = buffers_[next_];
        const std::uint8_t* section =
            first_ ? TakeFirstModelSection(header_, buffer, kAttentionRecordBytes, cipher_, &cursor_, length,
                                           enciphered_)
                   : TakeModelSection(cipher_, buffer, kAttentionRecordBytes, &cursor_, length, enciphered_);
        if (section == nullptr) return nullptr;
        first_ = false;
        next_ = (next_ + 1) % kBuffers;
        return section;
    }

    // base + offset when bytes from there lie inside the model, else null. The
    // kernels read tensors with 32-bit loads: an offset off a 4-byte boundary
    // is refused with the rest.
    const void* Span(std::int32_t offset, std::uint64_t bytes) const {
        if (offset < 0 || offset % 4 != 0 || static_cast<std::uint64_t>(offset) + bytes > size_) return nullptr;
        return base_ + offset;
    }
    const std::uint8_t* Base() const { return base_; }

private:
    const std::uint8_t* header_;
    const std::uint8_t* base_;
    std::uint32_t size_;
    ModelCipherContext* cipher_;
    std::int32_t enciphered_;
    ModelCursor cursor_;
    bool first_ = true;
    static constexpr std::uint32_t kBuffers = 4;
    std::uint32_t next_ = 0;
    alignas(16) std::uint8_t buffers_[kBuffers][kAttentionRecordBytes];
};

class Builder {
public:
    Builder(MemoryPlanner* planner, ModelReader& model, std::uint32_t features)
        : planner_(planner), model_(model), features_(features) {}

    std::int32_t Build(GraphHeader** graphOut, const std::uint8_t* header);

private:
    void Swap() {
        TensorDesc* t = cur_;
        cur_ = oth_;
        oth_ = t;
    }
    std::int32_t SetUpConvolution(ConvParams* p, const TensorDesc* in, TensorDesc* out, const std::uint8_t* r,
                                  std::int32_t blockIndex, const char* name);
    std::int32_t Convolution(TensorDesc* in, TensorDesc* out, const std::uint8_t* r, std::int32_t blockIndex,
                             const char* name);
    std::int32_t State(TensorDesc* in, TensorDesc* out, TensorDesc* skip, const std::uint8_t* r,
                       std::int32_t blockIndex, const char* name, const void* initial, LayerNode** nodeOut);
    // The activation behind a layer whose output is cur; swaps when made.
    std::int32_t ActivationAfter(std::uint8_t code, std::int32_t blockIndex, const char* name, TensorDesc* out);
    std::int32_t InitialState(std::int32_t entry, const std::uint8_t* r, const TensorDesc& in, const void** initial);
    std::int32_t LinearLayer(const TensorDesc* in, const std::uint8_t* l, std::int32_t inLayout,
                             std::int32_t outLayout, const char* name);
    std::int32_t AttentionLayer(const std::uint8_t* f);

    MemoryPlanner* planner_;
    ModelReader& model_;
    std::uint32_t features_;
    GraphHeader* graph_ = nullptr;
    NodeList* list_ = nullptr;
    BufferSlot localSlots_[5] = {};
    BufferSlot* slotA_ = nullptr;
    BufferSlot* slotB_ = nullptr;
    BufferSlot* slotC_ = nullptr;
    BufferSlot* skipSlot_ = nullptr;
    BufferSlot* scratchSlot_ = nullptr;
    TensorDesc a_{}, b_{}, c_{};
    TensorDesc skips_[kMaxBlocks] = {};
    TensorDesc* cur_ = &a_;
    TensorDesc* oth_ = &b_;
    std::int32_t table_[16] = {};
    bool hasTable_ = false;
    std::int32_t blocks_ = 0;
};

std::int32_t Builder::SetUpConvolution(ConvParams* p, const TensorDesc* in, TensorDesc* out, const std::uint8_t* r,
                                       std::int32_t blockIndex, const char* name) {
    std::memset(p, 0, sizeof *p);
    p->kernelH = Low(r[4]);
    p->kernelW = High(r[4]);
    p->strideH = Low(r[5]);
    p->strideW = High(r[5]);
    p->padTop = Low(r[6]);
    p->padBottom = High(r[6]);
    p->padLeft = Low(r[7]);
    p->padRight = High(r[7]);
    p->inChannels = I16(r + 8);
    p->outChannels = I16(r + 10);
    p->groups = I16(r + 12);
    p->transposed = High(r[3]);
    out->scale = reinterpret_cast<const float*>(r + 36);
    out->zeroPoint = I32(r + 40);
    if (p->inChannels != in->dims[1] || Low(r[2]) != in->dataType) return kStatusBadArgument;
    if (p->outChannels < 1 || p->groups < 1 || p->inChannels % p->groups != 0) return kStatusBadArgument;
    out->dataType = Low(r[3]);
    out->dims[1] = p->outChannels;

    TensorDesc& w = p->weights;
    w.dims[0] = p->outChannels;
    w.dims[1] = p->inChannels;
    w.dims[2] = p->kernelH;
    w.dims[3] = p->kernelW;
    w.dataType = High(r[2]);
    w.storage = Fixed;
    const std::uint32_t e = ElementBytes(w.dataType);
    if (e == 0 || ElementBytes(out->dataType) == 0) return kStatusBadArgument;
    const std::uint64_t channels = static_cast<std::uint64_t>(p->outChannels);
    const std::uint64_t weightBytes =
        channels * static_cast<std::uint64_t>(p->inChannels / p->groups) * p->kernelH * p->kernelW * e;
    w.data = const_cast<void*>(model_.Span(I32(r + 16), weightBytes));
    w.scale = static_cast<const float*>(model_.Span(I32(r + 20), 4 * channels));
    TensorDesc& bias = p->bias;
    bias.dims[0] = 1;
    bias.dims[1] = p->outChannels;
    bias.dims[2] = 1;
    bias.dims[3] = 1;
    bias.dataType = Float32;
    bias.storage = Fixed;
    bias.data = const_cast<void*>(model_.Span(I32(r + 24), 4 * channels));
    if (w.data == nullptr || w.scale == nullptr || bias.data == nullptr) return kStatusBadArgument;
    p->name = name;
    p->blockIndex = blockIndex;
    p->scratch = scratchSlot_;
    return ConvolutionShape(p, in, out);
}

std::int32_t Builder::Convolution(TensorDesc* in, TensorDesc* out, const std::uint8_t* r, std::int32_t blockIndex,
                                  const char* name) {
    ConvParams p;
    if (const std::int32_t s = SetUpConvolution(&p, in, out, r, blockIndex, name); s != 0) return s;
    return LinkConvolution(list_, planner_, &p, features_);
}

std::int32_t Builder::InitialState(std::int32_t entry, const std::uint8_t* r, const TensorDesc& in,
                                   const void** initial) {
    *initial = nullptr;
    if (!hasTable_ || table_[entry] == 0) return 0;
    const std::uint64_t ring = static_cast<std::uint64_t>(Low(r[0]) > 0 ? Low(r[0]) - 1 : 0) * r[1] + 1;
    const std::uint64_t bytes = ring * static_cast<std::uint64_t>(in.dims[0]) * in.dims[1] * in.dims[2] *
                                ElementBytes(Low(r[2]));
    *initial = model_.Span(table_[entry], bytes);
    return *initial == nullptr ? kStatusBadArgument : 0;
}

std::int32_t Builder::State(TensorDesc* in, TensorDesc* out, TensorDesc* skip, const std::uint8_t* r,
                            std::int32_t blockIndex, const char* name, const void* initial, LayerNode** nodeOut) {
    StateParams p;
    std::memset(&p, 0, sizeof p);
    p.kernelLength = Low(r[0]);
    p.skipMode = High(r[0]);
    p.dilation = r[1];
    p.name = name;
    p.blockIndex = blockIndex;
    p.initialState = initial;
    out->dataType = Low(r[2]);
    out->scale = in->scale;
    out->zeroPoint = in->zeroPoint;
    if (const std::int32_t s = StateShape(&p, in, out, skip); s != 0) return s;
    return LinkState(list_, planner_, nodeOut, &p);
}

std::int32_t Builder::ActivationAfter(std::uint8_t code, std::int32_t blockIndex, const char* name, TensorDesc* out) {
    if (code == kNoActivation || cur_->dataType != Float32) return 0;
    ActivationParams p;
    std::memset(&p, 0, sizeof p);
    p.code = code;
    p.name = name;
    p.blockIndex = blockIndex;
    p.scratch = scratchSlot_;
    out->dataType = cur_->dataType;
    out->scale = cur_->scale;
    out->zeroPoint = cur_->zeroPoint;
    if (const std::int32_t s = ActivationShape(&p, cur_, out); s != 0) return s;
    if (const std::int32_t s = LinkActivation(list_, planner_, &p, features_); s != 0) return s;
    if (out == oth_) Swap();
    return 0;
}

std::int32_t Builder::LinearLayer(const TensorDesc* in, const std::uint8_t* l, std::int32_t inLayout,
                                  std::int32_t outLayout, const char* name) {
    LinearParams p;
    std::memset(&p, 0, sizeof p);
    p.inFeatures = I16(l + 4);
    p.outFeatures = I16(l + 6);
    p.inputLayout = inLayout;
    p.outputLayout = outLayout;
    p.name = name;
    p.scratch = scratchSlot_;
    if (p.inFeatures < 1 || p.outFeatures < 1) return kStatusBadArgument;
    c_.dataType = l[1];
    c_.scale = reinterpret_cast<const float*>(l + 28);
    c_.zeroPoint = I32(l + 32);
    TensorDesc& w = p.weights;
    w.dims[0] = p.outFeatures;
    w.dims[1] = p.inFeatures;
    w.dims[2] = w.dims[3] = 1;
    w.dataType = High(l[0]);
    w.storage = Fixed;
    const std::uint64_t count = static_cast<std::uint64_t>(p.outFeatures) * static_cast<std::uint64_t>(p.inFeatures);
    const std::uint32_t e = ElementBytes(w.dataType);
    if (e == 0 || ElementBytes(c_.dataType) == 0) return kStatusBadArgument;
    w.data = const_cast<void*>(model_.Span(I32(l + 8), count * e));
    if (w.data == nullptr) return kStatusBadArgument;
    if (w.dataType == Int8) {
        w.scale = static_cast<const float*>(model_.Span(I32(l + 12), 4ull * p.outFeatures));
        if (w.scale == nullptr) return kStatusBadArgument;
    }
    TensorDesc& bias = p.bias;
    bias.dims[0] = 1;
    bias.dims[1] = p.outFeatures;
    bias.dims[2] = bias.dims[3] = 1;
    bias.dataType = Float32;
    bias.storage = Fixed;
    if (I32(l + 16) != 0) {
        bias.data = const_cast<void*>(model_.Span(I32(l + 16), 4ull * p.outFeatures));
        if (bias.data == nullptr) return kStatusBadArgument;
    }
    if (const std::int32_t s = LinearShape(&p, in, &c_); s != 0) return s;
    return LinkLinear(list_, planner_, &p, features_);
}

std::int32_t Builder::AttentionLayer(const std::uint8_t* f) {
    // qkv_linear
    if (Low(f[1]) != 0) {
        const std::uint8_t* l = model_.Take(kLinearRecordBytes);
        if (l == nullptr) return kStatusMissing;
        if (I16(l + 4) != cur_->dims[1] || Low(l[0]) != cur_->dataType) return kStatusBadArgument;
        if (const std::int32_t s = LinearLayer(cur_, l, AxisOrder231, AxisOrder123, "qkv_linear"); s != 0) return s;
    }
    // attn
    AttentionParams p;
    std::memset(&p, 0, sizeof p);
    p.featureDim = I16(f + 4);
    p.windowFrames = I16(f + 6);
    p.name = "attn";
    p.scratch = scratchSlot_;
    const std::int32_t positions = I16(f + 2);
    if (p.featureDim < 1 || p.windowFrames < 1 || positions < 1) return kStatusBadArgument;
    const TensorDesc& in = c_;
    if (hasTable_) {
        const std::uint64_t history = static_cast<std::uint64_t>(positions) * p.windowFrames * p.featureDim *
                                      ElementBytes(in.dataType);
        p.initialKeys = model_.Span(table_[11], history);
        p.initialValues = model_.Span(table_[12], history);
        if (p.initialKeys == nullptr || p.initialValues == nullptr) return kStatusBadArgument;
    }
    // A quantised view: scale and zero point from the record pair at `at`.
    const auto quantised = [f](TensorDesc t, std::uint32_t at) {
        t.scale = reinterpret_cast<const float*>(f + at);
        t.zeroPoint = I32(f + at + 4);
        return t;
    };
    TensorDesc q = quantised(in, 20);
    q.dims[1] = in.dims[2];
    q.dims[2] = in.dims[1];
    q.dims[3] = in.dims[3] / 3;
    TensorDesc k = quantised(in, 28);
    k.dims[1] = in.dims[2];
    k.dims[2] = positions * p.windowFrames;
    k.dims[3] = p.featureDim;
    std::memcpy(&p.scores.multiplier, f + 44, 4);
    p.scores.name = p.name;
    p.scores.scratch = scratchSlot_;
    TensorDesc s = quantised(TensorDesc{}, 36);
    s.dataType = f[17];
    s.storage = Fixed;
    MatMulShape(&p.scores, &q, &k, &s);
    std::memcpy(&p.mix.multiplier, f + 76, 4);
    p.mix.name = p.name;
    p.mix.scratch = scratchSlot_;
    const TensorDesc v = quantised(k, 60);
    TensorDesc m = quantised(TensorDesc{}, 68);
    m.dataType = f[49];
    m.storage = Fixed;
    MatMulShape(&p.mix, &s, &v, &m);
    if (p.featureDim * 3 != in.dims[3] || Low(f[0]) != in.dataType) return kStatusBadArgument;
    oth_->dataType = m.dataType;
    oth_->scale = m.scale;
    oth_->zeroPoint = m.zeroPoint;
    if (const std::int32_t st = AttentionShape(&p, &in, oth_); st != 0) return st;
    if (const std::int32_t st = LinkAttention(list_, planner_, &p, features_); st != 0) return st;
    // proj_linear
    if (f[1] >= 16) {
        const std::uint8_t* l = model_.Take(kLinearRecordBytes);
        if (l == nullptr) return kStatusMissing;
        if (I16(l + 4) != oth_->dims[3] || Low(l[0]) != oth_->dataType) return kStatusBadArgument;
        if (const std::int32_t st = LinearLayer(oth_, l, AxisOrder123, AxisOrder321, "proj_linear"); st != 0) {
            return st;
        }
    }
    // add
    AddParams add;
    std::memset(&add, 0, sizeof add);
    add.name = "add";
    add.scratch = scratchSlot_;
    oth_->dataType = f[81];
    oth_->scale = reinterpret_cast<const float*>(f + 100);
    oth_->zeroPoint = I32(f + 104);
    if (const std::int32_t st = AddShape(&add, cur_, &c_, oth_); st != 0) return st;
    if (const std::int32_t st = LinkAdd(list_, planner_, &add, features_); st != 0) return st;
    Swap();
    return ActivationAfter(f[82], blocks_, "attn_act", oth_);
}

std::int32_t Builder::Build(GraphHeader** graphOut, const std::uint8_t* header) {
    planner_->nodeBytes += static_cast<std::int32_t>(sizeof(GraphHeader));
    if (planner_->cursor != nullptr) {
        graph_ = reinterpret_cast<GraphHeader*>(PlaceNode(planner_, sizeof(GraphHeader)));
        if (graphOut != nullptr) *graphOut = graph_;
    }
    blocks_ = I32(header + ModelHeaderField::BlockCount);
    if (blocks_ > kMaxBlocks || blocks_ < 0) return kStatusMissing;
    const bool hasAttention = header[ModelHeaderField::HasAttention] != 0;
    if (const std::int32_t s = CreateNodeList(graph_, planner_); s != 0) return s;
    list_ = graph_ != nullptr ? graph_->nodeList : nullptr;

    slotA_ = graph_ != nullptr ? &graph_->bufferA : &localSlots_[0];
    slotB_ = graph_ != nullptr ? &graph_->bufferB : &localSlots_[1];
    slotC_ = graph_ != nullptr ? &graph_->bufferC : &localSlots_[2];
    skipSlot_ = graph_ != nullptr ? &graph_->skipSlot : &localSlots_[3];
    scratchSlot_ = graph_ != nullptr ? &graph_->scratchSlot : &localSlots_[4];
    BindTensorToSlot(&a_, slotA_);
    BindTensorToSlot(&b_, slotB_);
    BindTensorToSlot(&c_, slotC_);
    ClearSlotSize(&a_);
    ClearSlotSize(&b_);
    ClearSlotSize(&c_);
    for (std::int32_t b = 0; b < blocks_; ++b) {
        BindTensorToSlot(&skips_[b], skipSlot_);
        ClearSlotSize(&skips_[b]);
    }
    scratchSlot_->size = 0;
    LayerNode* stateNodes[kMaxBlocks] = {};

    hasTable_ = header[ModelHeaderField::HasBlockOffsetTable] != 0;
    if (hasTable_) {
        const std::uint8_t* table = model_.Take(kBlockTableBytes);
        if (table == nullptr) return kStatusMissing;
        std::memcpy(table_, table, sizeof table_);
    }
    const std::uint8_t* r = model_.Take(kConvRecordBytes);
    if (r == nullptr) return kStatusMissing;

    // Network input.
    std::uint32_t bands = 0;
    std::memcpy(&bands, header + ModelHeaderField::BandCount, 4);
    if (bands < 1 || bands > 0x7FFF) return kStatusBadArgument;
    a_.dims[0] = 1;
    a_.dims[1] = I16(r + 8);
    a_.dims[2] = static_cast<std::int32_t>(bands);
    a_.dims[3] = 1;
    a_.dataType = Low(r[2]);
    a_.scale = reinterpret_cast<const float*>(r + 28);
    a_.zeroPoint = I32(r + 32);
    if (ElementBytes(a_.dataType) == 0 || a_.dims[1] < 1) return kStatusBadArgument;
    GrowSlot(&a_);

    const void* initial = nullptr;
    if (const std::int32_t s = InitialState(0, r, *cur_, &initial); s != 0) return s;
    b_.dataType = Low(r[2]);
    if (const std::int32_t s = State(cur_, oth_, nullptr, r, 0, "in_state", initial, nullptr); s != 0) return s;
    Swap();
    if (const std::int32_t s = Convolution(cur_, oth_, r, 0, "in_conv"); s != 0) return s;
    Swap();
    if (const std::int32_t s = ActivationAfter(r[14], 0, "in_act", oth_); s != 0) return s;

    for (std::int32_t b = 0; b < blocks_; ++b) {
        if ((r = model_.Take(kConvRecordBytes)) == nullptr) return kStatusMissing;
        if (const std::int32_t s = InitialState(1 + b, r, *cur_, &initial); s != 0) return s;
        if (const std::int32_t s = State(cur_, oth_, &skips_[b], r, b, "down_state", initial, &stateNodes[b]);
            s != 0) {
            return s;
        }
        Swap();
        if (const std::int32_t s = Convolution(cur_, oth_, r, b, "down_depth"); s != 0) return s;
        Swap();
        if (const std::int32_t s = ActivationAfter(r[14], b, "down_act1", oth_); s != 0) return s;
        if ((r = model_.Take(kConvRecordBytes)) == nullptr) return kStatusMissing;
        if (const std::int32_t s = Convolution(cur_, oth_, r, b, "down_point"); s != 0) return s;
        Swap();
        if (const std::int32_t s = ActivationAfter(r[14], b, "down_act2", oth_); s != 0) return s;
    }

    if (hasAttention) {
        const std::uint8_t* f = model_.Take(kAttentionRecordBytes);
        if (f == nullptr) return kStatusMissing;
        if (const std::int32_t s = AttentionLayer(f); s != 0) return s;
    }

    for (std::int32_t k = 0; k < blocks_; ++k) {
        const std::int32_t j = blocks_ - 1 - k;
        if ((r = model_.Take(kConvRecordBytes)) == nullptr) return kStatusMissing;
        if (const std::int32_t s = Convolution(cur_, oth_, r, k, "up_deconv"); s != 0) return s;
        Swap();
        if (const std::int32_t s = ActivationAfter(r[14], k, "up_act1", oth_); s != 0) return s;
        if (const std::int32_t s = LinkSkipTap(list_, planner_, stateNodes[j]); s != 0) return s;
        ConcatParams concat;
        std::memset(&concat, 0, sizeof concat);
        concat.axis = 1;
        concat.name = "up_concat";
        concat.blockIndex = k;
        if (const std::int32_t s = ConcatShape(&concat, cur_, &skips_[j], oth_); s != 0) return s;
        if (const std::int32_t s = LinkConcat(list_, planner_, &concat, features_); s != 0) return s;
        if ((r = model_.Take(kConvRecordBytes)) == nullptr) return kStatusMissing;
        if (const std::int32_t s = Convolution(oth_, cur_, r, k, "up_conv"); s != 0) return s;
        // The convolution wrote cur: an activation reads cur and writes oth.
        if (const std::int32_t s = ActivationAfter(r[14], k, "up_act2", oth_); s != 0) return s;
    }

    if ((r = model_.Take(kConvRecordBytes)) == nullptr) return kStatusMissing;
    if (const std::int32_t s = Convolution(cur_, oth_, r, 0, "out_conv"); s != 0) return s;
    const TensorDesc* output = nullptr;
    if (r[14] != kNoActivation && oth_->dataType == Float32) {
        Swap();
        if (const std::int32_t s = ActivationAfter(r[14], 0, "out_act", &a_); s != 0) return s;
        if (list_ != nullptr) output = &reinterpret_cast<ActivationNode*>(list_->tail)->params.output;
    } else {
        // The output stays where the convolution wrote it; a run moves it to bufferA.
        TensorDesc frame = *oth_;
        frame.data = slotA_;
        GrowSlot(&frame);
        if (list_ != nullptr) output = &reinterpret_cast<ConvNode*>(list_->tail)->params.output;
    }

    planner_->maxScratch += static_cast<std::int32_t>(Pad8(slotA_->size) + Pad8(slotB_->size) +
                                                      Pad8(slotC_->size) + Pad8(skipSlot_->size));
    if (graph_ != nullptr) {
        graph_->output = output;
        return ResetGraphState(graph_);
    }
    return 0;
}

}  // namespace

std::int32_t BuildEnhancerNetwork(GraphHeader** graphOut, MemoryPlanner* planner, const std::uint8_t* plainHeader,
                                  const std::uint8_t* modelBase, std::uint32_t modelSize, ModelCipherContext* cipher,
                                  std::int32_t enciphered) noexcept {
    if (planner == nullptr || modelBase == nullptr || plainHeader == nullptr) return kStatusMissing;
    const std::uint32_t features = ReadCpuFeatures();
    ModelReader model(plainHeader, modelBase, modelSize, cipher, enciphered);
    Builder builder(planner, model, features);
    return builder.Build(graphOut, plainHeader);
}

}  // namespace Kiv::Nn
