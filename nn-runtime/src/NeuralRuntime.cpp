// The runtime's public operations, the model-class registry and the enhancer
// network's model class. Run and Reset allocate nothing and take no lock.
#include "kiv/nn-runtime/NeuralRuntime.h"

#include <cstring>

#include "kiv/nn-runtime/Graph.h"

namespace {

using Kiv::Nn::Pad8;
namespace Cls = KivModelClassStatus;

constexpr std::int32_t kBlockLimit = 128;
constexpr std::uint32_t kKindWord0 = 0x185F0000;
constexpr std::uint32_t kKindWord2 = 0x185F0010;
constexpr std::uint32_t kKindOrderBits = 0x60010;
constexpr std::uint32_t kClassCount = 9;
constexpr std::uint32_t kOrderKind2[kClassCount] = {0x10000,  0x40000,  0x20000,   0x20000000, 0x80000,
                                                    0x100000, 0x400000, 0x8000000, 0x10000000};
constexpr std::uint32_t kOrderKind0[kClassCount] = {0x10000,  0x20000,  0x40000,   0x20000000, 0x80000,
                                                    0x100000, 0x400000, 0x8000000, 0x10000000};

// Lead-in checks of both class operations: kind 2, version 4, longer than the header.
std::int32_t IdentifyEnhancerModel(const std::uint8_t* model, std::uint32_t modelSize, std::int32_t* enciphered) {
    if (modelSize <= kModelLeadInBytes) return Cls::Rejected;
    std::int32_t kind = 0, version = 0, layout = 0;
    if (const std::int32_t s = IdentifyModelHeader(model, modelSize, &kind, &version, &layout, enciphered); s != 0) {
        return s;
    }
    if (kind != 2 || version != 4 || modelSize <= kModelHeaderBytes) return Cls::Rejected;
    return Cls::Ok;
}

std::int32_t EnhancerSize(const std::uint8_t* model, std::uint32_t modelSize, std::int32_t blockLimit,
                          ModelDescriptor* descriptor, ModelSections* sections, std::uint32_t* instanceBytes,
                          std::uint32_t* scratchBytes) noexcept {
    if (model == nullptr) return Cls::Rejected;
    if ((blockLimit != 64 && blockLimit != 128) || descriptor == nullptr || sections == nullptr ||
        instanceBytes == nullptr || scratchBytes == nullptr) {
        return Cls::BadArgument;
    }
    std::int32_t enciphered = 0;
    if (const std::int32_t s = IdentifyEnhancerModel(model, modelSize, &enciphered); s != 0) return s;
    std::uint8_t header[kModelHeaderBytes];
    std::memcpy(header, model, sizeof header);
    ModelCipherContext cipher;
    if (enciphered != 0) {
        ModelCipherInit(&cipher, BuiltInModelKey());
        ModelCipherDecrypt(&cipher, header, sizeof header);
    }
    if (const std::int32_t s = ReadModelHeader(descriptor, nullptr, model, modelSize, enciphered, header,
                                               sizeof header);
        s != 0) {
        return s;
    }
    Kiv::Nn::MemoryPlanner planner{nullptr, 0, 0};
    const std::int32_t built = Kiv::Nn::BuildEnhancerNetwork(nullptr, &planner, header, model, modelSize,
                                                             enciphered != 0 ? &cipher : nullptr, enciphered);
    if (const std::int32_t s = MapRuntimeStatusToLoaderStatus(built); s != 0) return s;
    const std::uint64_t bytes = 8 + Pad8(modelSize) + static_cast<std::uint64_t>(planner.nodeBytes) + 64;
    if (bytes > 0x7FFFFFFF) return Cls::TooSmall;
    *instanceBytes = static_cast<std::uint32_t>(bytes);
    *scratchBytes = static_cast<std::uint32_t>(planner.maxScratch);
    return Cls::Ok;
}

std::int32_t EnhancerLoad(ModelState** stateOut, std::uint8_t* arena, const std::uint8_t* model,
                          std::uint32_t modelSize, ModelDescriptor* descriptor, ModelSections* sections,
                          ModelLoadInfo* info, std::int32_t blockLimit) noexcept {
    if (arena == nullptr) return Cls::NoArena;
    if (model == nullptr) return Cls::Rejected;
    if ((blockLimit != 64 && blockLimit != 128) || descriptor == nullptr || sections == nullptr || info == nullptr ||
        stateOut == nullptr) {
        return Cls::BadArgument;
    }
    auto* state = reinterpret_cast<ModelState*>(Pad8(reinterpret_cast<std::uintptr_t>(arena)));
    std::memset(state, 0, sizeof *state);
    std::uint8_t* copy = reinterpret_cast<std::uint8_t*>(state + 1);
    std::memcpy(copy, model, modelSize);
    std::memset(copy + modelSize, 0, Pad8(modelSize) - modelSize);
    state->modelCopy = copy;

    std::int32_t enciphered = 0;
    if (const std::int32_t s = IdentifyEnhancerModel(copy, modelSize, &enciphered); s != 0) return s;
    if (enciphered != 0) {
        ModelCipherContext cipher;
        if (const std::int32_t s = ModelCipherDecryptAndVerify(&cipher, copy, modelSize, BuiltInModelKey()); s != 0) {
            return s;
        }
    }
    if (const std::int32_t s = ReadModelHeader(descriptor, sections, copy, modelSize, 0, copy, modelSize); s != 0) {
        return s;
    }
    Kiv::Nn::MemoryPlanner planner{copy + Pad8(modelSize), 0, 0};
    Kiv::Nn::GraphHeader* graph = nullptr;
    const std::int32_t built = Kiv::Nn::BuildEnhancerNetwork(&graph, &planner, copy, copy, modelSize, nullptr, 0);
    if (const std::int32_t s = MapRuntimeStatusToLoaderStatus(built); s != 0) return s;

    std::memcpy(info->leadIn, copy, sizeof info->leadIn);
    const std::int64_t frame = static_cast<std::int64_t>(descriptor->bandCount) * descriptor->streamCount * 4;
    if (frame < 1 || frame > 0x7FFFFFFF) return Cls::Rejected;
    info->inputBytes = static_cast<std::int32_t>(frame);
    info->outputBytes = static_cast<std::int32_t>(frame);
    state->kind = 2;
    state->graph = graph;
    *stateOut = state;
    return Cls::Ok;
}

std::int32_t EnhancerRun(ModelState* state, void* scratch) noexcept {
    if (state == nullptr || scratch == nullptr) return Cls::BadArgument;
    return MapRuntimeStatusToLoaderStatus(Kiv::Nn::RunGraph(state->graph, scratch));
}

std::int32_t EnhancerReset(ModelState* state) noexcept {
    if (state == nullptr) return Cls::BadArgument;
    return MapRuntimeStatusToLoaderStatus(Kiv::Nn::ResetGraphState(state->graph));
}

std::int32_t EnhancerRelease(ModelState* state) noexcept {
    if (state == nullptr) return Cls::BadArgument;
    const std::int32_t s = state->graph != nullptr ? Kiv::Nn::ReleaseGraph(state->graph) : 0;
    state->graph = nullptr;
    state->modelCopy = nullptr;
    return MapRuntimeStatusToLoaderStatus(s);
}

constexpr ModelClassOperations kEnhancerClass{EnhancerSize, EnhancerLoad, EnhancerRun, EnhancerReset,
                                              EnhancerRelease};

struct RegistryEntry {
    std::uint32_t classWord;
    const ModelClassOperations* operations;
};
constexpr RegistryEntry kRegistry[] = {{kEnhancerModelClass, &kEnhancerClass}};

bool Usable(const ModelClassOperations* ops) {
    return ops != nullptr && ops->size != nullptr && ops->load != nullptr && ops->run != nullptr &&
           ops->reset != nullptr && ops->release != nullptr;
}

const std::uint32_t* ClassOrder(std::uint32_t kindWord) {
    return (kindWord & kKindOrderBits) == kKindOrderBits ? kOrderKind2 : kOrderKind0;
}

struct RawSizes {
    std::uint32_t instance, scratch, input, output;
};

// The size search: the first class whose size succeeds. When none does, the
// status of the first class that could try (a class without operations only
// says 10), so that a refused model keeps its reason.
std::int32_t SizeSearch(std::uint32_t kindWord, const std::uint8_t* model, std::uint32_t modelSize,
                        RawSizes* sizes) {
    std::int32_t status = Cls::NoClass;
    bool tried = false;
    for (std::uint32_t i = 0; i < kClassCount; ++i) {
        const ModelClassOperations* ops = FindModelClass(ClassOrder(kindWord)[i]);
        if (ops == nullptr || modelSize == 0) continue;
        ModelDescriptor descriptor{};
        ModelSections sections{};
        std::uint32_t instance = 0, scratch = 0;
        const std::int32_t s = ops->size(model, modelSize, kBlockLimit, &descriptor, &sections, &instance, &scratch);
        if (s == Cls::Ok) {
            const std::uint64_t io = static_cast<std::uint64_t>(descriptor.bandCount) * descriptor.streamCount * 4;
            const std::uint64_t body = Pad8(instance) + kRuntimeInstanceHeaderBytes;
            if (io < 1 || io > 0x7FFFFFFF || body + 16 > 0x7FFFFFF0ull || io + scratch > 0xFFFFFFF0ull) {
                return Cls::Rejected;
            }
            sizes->instance = static_cast<std::uint32_t>(body);
            sizes->scratch = static_cast<std::uint32_t>(io + scratch);
            sizes->input = static_cast<std::uint32_t>(io);
            sizes->output = static_cast<std::uint32_t>(io);
            return Cls::Ok;
        }
        if (!tried) status = s;
        tried = true;
    }
    return status;
}

std::uint32_t KindWord(std::int32_t modelKind) { return modelKind == 2 ? kKindWord2 : kKindWord0; }

// Builds the instance in a body of bodyBytes (at least the raw instance size).
std::int32_t BuildInstance(NeuralRuntimeInstance* instance, std::uint32_t bodyBytes, std::uint32_t needed,
                           std::uint32_t kindWord, const std::uint8_t* model, std::uint32_t modelSize) {
    if (bodyBytes < needed) return Cls::TooSmall;
    std::memset(instance, 0, kRuntimeInstanceHeaderBytes);
    instance->classKindWord = kindWord;
    std::int32_t status = Cls::NoClass;
    bool tried = false;
    for (std::uint32_t i = 0; i < kClassCount; ++i) {
        const std::uint32_t classWord = ClassOrder(kindWord)[i];
        const ModelClassOperations* ops = FindModelClass(classWord);
        if (ops == nullptr || modelSize == 0) continue;
        instance->classKindWord = classWord | (kindWord & 0xFFFF);
        ModelDescriptor descriptor{};
        ModelSections sections{};
        std::uint32_t bytes = 0, scratch = 0;
        std::int32_t s = ops->size(model, modelSize, kBlockLimit, &descriptor, &sections, &bytes, &scratch);
        ModelState* state = nullptr;
        ModelLoadInfo info{};
        if (s == Cls::Ok) {
            s = ops->load(&state, reinterpret_cast<std::uint8_t*>(instance) + kRuntimeInstanceHeaderBytes, model,
                          modelSize, &descriptor, &sections, &info, kBlockLimit);
        }
        if (s == Cls::Ok) {
            instance->operations = ops;
            instance->modelState = state;
            instance->inputBytes = info.inputBytes;
            instance->outputBytes = info.outputBytes;
            std::memcpy(instance->leadIn, info.leadIn, sizeof instance->leadIn);
            return Cls::Ok;
        }
        if (!tried) status = s;
        tried = true;
    }
    return status;
}

void NoFree(void*, void*) {}

}  // namespace

const ModelClassOperations* FindModelClass(std::uint32_t classWord) noexcept {
    for (const RegistryEntry& entry : kRegistry) {
        if (entry.classWord == classWord && Usable(entry.operations)) return entry.operations;
    }
    return nullptr;
}

std::int32_t MapModelClassStatus(std::int32_t classStatus) noexcept {
    switch (classStatus) {
        case 0: return 0;
        case 1: return KivEnhancerStatus::NoArena;
        case 2:
        case 4: return KivEnhancerStatus::BadArgument;
        case 6: return KivRuntimeStatus::MemoryTooSmall;
        case 9: return KivEnhancerStatus::Unsupported;
        case 10: return KivRuntimeStatus::NoModelClass;
        case 12: return KivRuntimeStatus::ModelClass12;
        case 13: return KivRuntimeStatus::ModelClass13;
        default: return KivEnhancerStatus::OtherFailure;
    }
}

std::int32_t NeuralRuntimeGetMemorySizes(const void* model, std::uint32_t modelSize, std::int32_t modelKind,
                                         std::uint32_t* instanceBytes, std::uint32_t* scratchBytes,
                                         std::uint32_t* inputBytes, std::uint32_t* outputBytes) noexcept {
    if (model == nullptr || instanceBytes == nullptr || scratchBytes == nullptr || inputBytes == nullptr ||
        outputBytes == nullptr) {
        return KivEnhancerStatus::BadArgument;
    }
    *instanceBytes = *scratchBytes = *inputBytes = *outputBytes = 0;
    if (modelKind != 0 && modelKind != 2) return KivEnhancerStatus::BadArgument;
    RawSizes raw{};
    const std::int32_t s = SizeSearch(KindWord(modelKind), static_cast<const std::uint8_t*>(model), modelSize, &raw);
    if (s != 0) return MapModelClassStatus(s);
    *instanceBytes = static_cast<std::uint32_t>(Pad8(raw.instance) + sizeof(NeuralRuntimeHandle));
    *scratchBytes = static_cast<std::uint32_t>(Pad8(raw.scratch));
    *inputBytes = static_cast<std::uint32_t>(Pad8(raw.input));
    *outputBytes = static_cast<std::uint32_t>(Pad8(raw.output));
    return 0;
}

std::int32_t NeuralRuntimeCreate(NeuralRuntimeHandle** handleOut, void* memory, std::uint32_t memorySize,
                                 const RuntimeAllocator* allocator, const void* model, std::uint32_t modelSize,
                                 std::int32_t modelKind) noexcept {
    if (handleOut == nullptr || model == nullptr || (memory == nullptr && allocator == nullptr) ||
        (modelKind != 0 && modelKind != 2)) {
        return KivEnhancerStatus::BadArgument;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(model);
    const std::uint32_t kindWord = KindWord(modelKind);
    RawSizes raw{};
    if (const std::int32_t s = SizeSearch(kindWord, bytes, modelSize, &raw); s != 0) return MapModelClassStatus(s);
    const std::uint64_t total = Pad8(raw.instance) + sizeof(NeuralRuntimeHandle);
    if (memorySize < total) return KivEnhancerStatus::BadArgument;

    MemoryArena arena{};
    RuntimeAllocator own{};
    if (allocator == nullptr) {
        if (reinterpret_cast<std::uintptr_t>(memory) % 8 != 0) return KivEnhancerStatus::Misaligned;
        arena = {static_cast<std::uint8_t*>(memory), static_cast<std::int32_t>(total)};
        own = ArenaAllocator(&arena);
        allocator = &own;
    }
    const auto misaligned = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 8 != 0; };
    void* handleBlock = allocator->alloc(sizeof(NeuralRuntimeHandle), 8, kRuntimeHandleTag, allocator->context);
    if (handleBlock == nullptr) return KivEnhancerStatus::MissingObject;
    if (misaligned(handleBlock)) {
        allocator->free(handleBlock, allocator->context);
        return KivEnhancerStatus::Misaligned;
    }
    auto* handle = static_cast<NeuralRuntimeHandle*>(handleBlock);
    std::memset(handle, 0, sizeof *handle);

    // Nothing stays behind on failure: the nodes made are released and both blocks go back.
    void* body = nullptr;
    NeuralRuntimeInstance* built = nullptr;
    const auto fail = [&](std::int32_t code) {
        if (built != nullptr) built->operations->release(built->modelState);
        if (body != nullptr) allocator->free(body, allocator->context);
        allocator->free(handle, allocator->context);
        return code;
    };
    if (const std::int32_t s = SizeSearch(kindWord, bytes, modelSize, &raw); s != 0) {
        return fail(MapModelClassStatus(s));
    }
    body = allocator->alloc(raw.instance, 8, kRuntimeBodyTag, allocator->context);
    if (body != nullptr && misaligned(body)) return fail(KivEnhancerStatus::Misaligned);
    if (body == nullptr) return fail(KivEnhancerStatus::MissingObject);
    auto* instance = static_cast<NeuralRuntimeInstance*>(body);
    std::memset(instance, 0, kRuntimeInstanceHeaderBytes);
    if (const std::int32_t s = BuildInstance(instance, raw.instance, raw.instance, kindWord, bytes, modelSize);
        s != 0) {
        return fail(MapModelClassStatus(s));
    }
    built = instance;
    if (const std::int32_t s = instance->operations->reset(instance->modelState); s != 0) {
        return fail(MapModelClassStatus(s));
    }
    handle->instance = instance;
    std::memcpy(handle->modelId, instance->leadIn, sizeof handle->modelId);
    *handleOut = handle;
    return 0;
}

std::int32_t NeuralRuntimeRun(NeuralRuntimeHandle* handle, const void* input, void* output, void* scratch) noexcept {
    if (handle == nullptr || input == nullptr || output == nullptr || scratch == nullptr) {
        return KivEnhancerStatus::BadArgument;
    }
    NeuralRuntimeInstance* instance = handle->instance;
    if (instance == nullptr) return MapModelClassStatus(Cls::BadArgument);
    if (instance->operations == nullptr) return MapModelClassStatus(Cls::NoClass);
    std::memcpy(scratch, input, static_cast<std::size_t>(instance->inputBytes));
    // Failures come back as negative public codes, so that a test for < 0 sees them.
    if (const std::int32_t s = instance->operations->run(instance->modelState, scratch); s != 0) {
        return MapModelClassStatus(s);
    }
    std::memcpy(output, scratch, static_cast<std::size_t>(instance->outputBytes));
    return 0;
}

std::int32_t NeuralRuntimeReset(NeuralRuntimeHandle* handle) noexcept {
    if (handle == nullptr) return KivEnhancerStatus::BadArgument;
    NeuralRuntimeInstance* instance = handle->instance;
    if (instance == nullptr) return MapModelClassStatus(Cls::BadArgument);
    if (instance->operations == nullptr) return 0;
    return MapModelClassStatus(instance->operations->reset(instance->modelState));
}

std::int32_t NeuralRuntimeRelease(NeuralRuntimeHandle* handle, const RuntimeAllocator* allocator) noexcept {
    if (handle == nullptr) return KivEnhancerStatus::BadArgument;
    RuntimeReleaseFn release = allocator != nullptr && allocator->free != nullptr ? allocator->free : NoFree;
    void* context = allocator != nullptr ? allocator->context : nullptr;
    NeuralRuntimeInstance* instance = handle->instance;
    if (instance != nullptr) {
        if (instance->operations == nullptr) return KivRuntimeStatus::NoModelClass;
        if (const std::int32_t s = instance->operations->release(instance->modelState); s != 0) {
            return MapModelClassStatus(s);
        }
        instance->modelState = nullptr;
        release(instance, context);
        handle->instance = nullptr;
    }
    release(handle, context);
    return 0;
}
