// The neural runtime's public operations: size an instance for a model,
// create it in caller memory or through the caller's allocator, run it once
// per frame, reset its streaming state and release it.
//
// Create deciphers, verifies and builds the network into the instance body;
// Run touches only the instance and the caller's scratch buffer and allocates
// nothing. One thread at a time per instance. [configuration thread: sizes,
// Create, Release; processing thread: Run, Reset]
#pragma once

#include <cstdint>

#include "kiv/clear-dialogue/EnhancerPrimitives.h"
#include "kiv/clear-dialogue/ModelContainer.h"

namespace Kiv::Nn {
struct GraphHeader;
}

// Public codes beyond the enhancer's shared ones.
namespace KivRuntimeStatus {
inline constexpr std::int32_t MemoryTooSmall = -400999;
inline constexpr std::int32_t NoModelClass = -401013;
inline constexpr std::int32_t ModelClass12 = -401014;
inline constexpr std::int32_t ModelClass13 = -401015;
}  // namespace KivRuntimeStatus

// Class statuses of the model operations.
namespace KivModelClassStatus {
inline constexpr std::int32_t Ok = 0;
inline constexpr std::int32_t NoArena = 1;
inline constexpr std::int32_t BadArgument = 2;
inline constexpr std::int32_t Rejected = 4;
inline constexpr std::int32_t GraphFailure = 5;
inline constexpr std::int32_t TooSmall = 6;
inline constexpr std::int32_t Unsupported = 9;
inline constexpr std::int32_t NoClass = 10;
}  // namespace KivModelClassStatus

inline constexpr std::uint32_t kEnhancerModelClass = 0x40000;
inline constexpr std::uint32_t kRuntimeHandleTag = 0x40000000;
inline constexpr std::uint32_t kRuntimeBodyTag = 0x40000001;
inline constexpr std::uint32_t kRuntimeInstanceHeaderBytes = 96;

// What load reports for the instance header.
struct ModelLoadInfo {
    std::uint8_t leadIn[16];
    std::int32_t inputBytes;
    std::int32_t outputBytes;
};

// The model state load places at the start of its arena (64 bytes).
struct ModelState {
    std::uint8_t* modelCopy;
    std::int32_t kind;
    Kiv::Nn::GraphHeader* graph;
    std::uint8_t reserved[40];
};
static_assert(sizeof(ModelState) == 64);

struct ModelClassOperations {
    std::int32_t (*size)(const std::uint8_t* model, std::uint32_t modelSize, std::int32_t blockLimit,
                         ModelDescriptor* descriptor, ModelSections* sections, std::uint32_t* instanceBytes,
                         std::uint32_t* scratchBytes) noexcept;
    std::int32_t (*load)(ModelState** stateOut, std::uint8_t* arena, const std::uint8_t* model,
                         std::uint32_t modelSize, ModelDescriptor* descriptor, ModelSections* sections,
                         ModelLoadInfo* info, std::int32_t blockLimit) noexcept;
    std::int32_t (*run)(ModelState* state, void* scratch) noexcept;
    std::int32_t (*reset)(ModelState* state) noexcept;
    std::int32_t (*release)(ModelState* state) noexcept;
};

// The operation set of a class word; null when the class has none.
const ModelClassOperations* FindModelClass(std::uint32_t classWord) noexcept;

// Class status -> public code (0, -10002, -10006, -400999, -10001, -401013..-401015, else -10012).
std::int32_t MapModelClassStatus(std::int32_t classStatus) noexcept;

// The start of the instance body; the model state, the model copy and the
// graph follow behind its 96 bytes.
struct NeuralRuntimeInstance {
    std::int32_t inputBytes;
    std::int32_t outputBytes;
    std::uint8_t leadIn[16];
    std::uint32_t classKindWord;
    const ModelClassOperations* operations;
    ModelState* modelState;
};
static_assert(sizeof(NeuralRuntimeInstance) <= kRuntimeInstanceHeaderBytes);

struct NeuralRuntimeHandle {
    NeuralRuntimeInstance* instance;
    std::uint8_t modelId[4];  // lead-in bytes 0..3 of the plain model
};
static_assert(sizeof(NeuralRuntimeHandle) == 16);

// modelKind is 0 or 2. The four sizes are 0 on failure; instanceBytes is what
// Create needs from a caller's block, scratchBytes what every Run needs.
std::int32_t NeuralRuntimeGetMemorySizes(const void* model, std::uint32_t modelSize, std::int32_t modelKind,
                                         std::uint32_t* instanceBytes, std::uint32_t* scratchBytes,
                                         std::uint32_t* inputBytes, std::uint32_t* outputBytes) noexcept;

// Takes the handle and the body from the allocator when one is given, else
// from memory (8-aligned, memorySize at least instanceBytes). The model is
// copied; the caller may drop it after the call. Nothing is left allocated on
// failure.
std::int32_t NeuralRuntimeCreate(NeuralRuntimeHandle** handle, void* memory, std::uint32_t memorySize,
                                 const RuntimeAllocator* allocator, const void* model, std::uint32_t modelSize,
                                 std::int32_t modelKind) noexcept;

// One frame: inputBytes from input, outputBytes to output; scratch holds
// scratchBytes. A failing layer leaves output unwritten and gives a negative
// code. [processing thread; no allocation, no lock]
std::int32_t NeuralRuntimeRun(NeuralRuntimeHandle* handle, const void* input, void* output, void* scratch) noexcept;

// Back to the model's initial streaming state.
std::int32_t NeuralRuntimeReset(NeuralRuntimeHandle* handle) noexcept;

// Releases the nodes, then frees body and handle through allocator (pass the
// one Create used; null for caller memory).
std::int32_t NeuralRuntimeRelease(NeuralRuntimeHandle* handle, const RuntimeAllocator* allocator) noexcept;
