// The runtime's public operations on the generated models: sizes, the codes
// of every refusal, caller memory against an allocator, frames against the
// reference interpreter, frames whatever the scratch held, reset, release and
// allocation while frames run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NnTestSupport.h"
#include "kiv/nn-runtime/Kernels.h"
#include "kiv/nn-runtime/NeuralRuntime.h"

namespace Kiv::Nn {
namespace {

using namespace Testing;
using Bytes = std::vector<std::uint8_t>;

// Reads the whole file as raw bytes; the flag only picks the suffix, so "gate" becomes gate.bin or
// gate.plain.bin. A file that cannot be opened gives an empty vector rather than an error, so it
// shows up later, in a size or status check of the caller.
Bytes ReadModel(const std::string& name, bool enciphered) {
    std::ifstream file(std::string(KIV_MODEL_DIR) + "/" + name + (enciphered ? ".bin" : ".plain.bin"),
                       std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// One frame is streams rows of bands floats. The runtime takes it as a flat buffer of floats()
// values, while the reference interpreter gets the shape spelled out as frames, streams, bands.
struct FrameShape {
    std::int32_t streams, bands;
    std::int32_t floats() const { return streams * bands; }
};

// Takes the band count from the 32-bit field at byte 36 and the stream count from the single byte
// at 64. It needs the plain model: tests that run the enciphered file still read the plain one for
// the shape. The length is not checked, so at least 65 bytes must be there.
FrameShape ShapeOf(const Bytes& plain) {
    std::int32_t bands = 0;
    std::memcpy(&bands, plain.data() + 36, 4);
    return {plain[64], bands};
}

// An allocator record over malloc that keeps every request, counts the blocks
// it holds, and can refuse or misalign the n-th request.
class TestAllocator {
public:
    // What the runtime asked for, in order of the calls, so that a test can check the sizes,
    // alignments and tags of the handle and body requests by index.
    struct Request {
        std::uint32_t size, alignment, tag;
    };

    // The record carries this object's address as the context of both callbacks, so the object
    // must stay where it is while the runtime can still call it. A copy's record would go on
    // filling the original.
    TestAllocator() : record_{Allocate, Free, this} {}
    // Returns whatever is still held, so a failed test does not leak as well. The destructor
    // reports nothing: a test that cares must look at outstanding() before this runs.
    ~TestAllocator() {
        for (auto& [p, block] : blocks_) std::free(block);
    }
    const RuntimeAllocator* record() const { return &record_; }
    std::size_t outstanding() const { return blocks_.size(); }
    const std::vector<Request>& requests() const { return requests_; }
    // Counts pointers given to Free that were not held at that moment: ones this allocator did not
    // hand out, and a second free of the same block.
    std::size_t foreignFrees() const { return foreign_; }
    // Requests are numbered from 1, so the default 0 matches no request and switches the refusal
    // off. The same holds for MisalignRequest.
    void RefuseRequest(std::size_t n) { refuse_ = n; }
    void MisalignRequest(std::size_t n) { misalign_ = n; }

private:
    // The callbacks are static because the record holds plain function pointers; the context
    // brings them back to the object.
    static void* Allocate(std::uint32_t size, std::uint32_t alignment, std::uint32_t tag, void* context) {
        auto* self = static_cast<TestAllocator*>(context);
        self->requests_.push_back({size, alignment, tag});
        // Counted after the push, so the first request is 1. A refused request is recorded too and
        // uses up its number.
        const std::size_t n = self->requests_.size();
        if (n == self->refuse_) return nullptr;
        // The 16 spare bytes cover the shift below. For a request of 16 bytes, 32 are taken: the
        // result spans bytes 8 to 24, or 12 to 28 when misaligned, and both end inside the block.
        auto* block = static_cast<std::uint8_t*>(std::malloc(size + 16));
        // Exactly 8-aligned unless asked otherwise: 8 more than a 16-byte boundary, or 4.
        std::uint8_t* p = block + 8 + (n == self->misalign_ ? 4 : 0);
        // Keyed by the shifted address the runtime sees, with malloc's own address as the value,
        // since std::free accepts nothing but the latter.
        self->blocks_[p] = block;
        return p;
    }
    static void Free(void* pointer, void* context) {
        auto* self = static_cast<TestAllocator*>(context);
        const auto it = self->blocks_.find(pointer);
        // An unknown pointer is counted and left alone. Passing it to std::free could bring the
        // test process down before the count is checked.
        if (it == self->blocks_.end()) {
            ++self->foreign_;
            return;
        }
        std::free(it->second);
        self->blocks_.erase(it);
    }

    RuntimeAllocator record_;
    std::vector<Request> requests_;
    std::map<void*, void*> blocks_;
    std::size_t foreign_ = 0, refuse_ = 0, misalign_ = 0;
};

// What one GetMemorySizes call gave: its status and the four byte counts. The counts mean
// something only when status is 0.
struct Sizes {
    std::int32_t status = 0;
    std::uint32_t instance = 0, scratch = 0, input = 0, output = 0;
};

// Kind 2 is the default since most tests create their instances with it. Callers check status
// themselves; nothing is asserted here.
Sizes SizesOf(const Bytes& model, std::int32_t kind = 2) {
    Sizes s;
    s.status = NeuralRuntimeGetMemorySizes(model.data(), static_cast<std::uint32_t>(model.size()), kind, &s.instance,
                                           &s.scratch, &s.input, &s.output);
    return s;
}

// A caller block of the instance size, 8-aligned and not 16-aligned.
struct Block {
    // The two extra words pay for the rounding of bytes / 8 and for the shift in at(). For 100
    // bytes there are 14 words, 112 bytes, of which at least 104 remain after a shift of 8. The
    // fill pattern lets a test prove that a block was not written.
    explicit Block(std::uint32_t bytes) : words(bytes / 8 + 2, 0x5A5A5A5A5A5A5A5Aull) {}
    // The vector's storage is at least 8-aligned, so its start is either 0 or 8 modulo 16; adding
    // 8 in the first case leaves it at 8 in both. The result is thus the weakest alignment the
    // runtime has to accept. An offset of 4 gives an address that is 4 modulo 8.
    std::uint8_t* at(std::size_t offset = 0) {
        auto* base = reinterpret_cast<std::uint8_t*>(words.data());
        if (reinterpret_cast<std::uintptr_t>(base) % 16 == 0) base += 8;
        return base + offset;
    }
    // Held as 64-bit words, not bytes, for the 8-byte alignment at() builds on. It must not be
    // resized while an instance lives in it.
    std::vector<std::uint64_t> words;
};

// Frames through the public run; the output buffer has guard bytes behind outputBytes.
std::vector<float> RunFrames(NeuralRuntimeHandle* h, const Sizes& sizes, const std::vector<float>& input,
                             std::int32_t frameFloats, std::int32_t frames, bool countAllocations) {
    // Grows by one frame per successful run. A failing run ends the loop early, so callers compare
    // the length with the input's to notice missing frames.
    std::vector<float> out;
    std::vector<std::uint8_t> scratch(sizes.scratch);
    std::vector<std::uint8_t> y(sizes.output + 16, 0xEE);
    // The guard check starts at the end of the frame itself, not at sizes.output. If the reported
    // size is larger than the frame, the bytes between must stay untouched as well.
    const std::size_t outputBytes = frameFloats * 4u;
    // Cleared once before the loop, so the count checked at the end covers all the frames
    // together.
    g_allocations = 0;
    for (std::int32_t t = 0; t < frames; ++t) {
        // The input frame exactly as long as the model reads: a longer copy is an overflow under ASan.
        std::vector<float> frame(input.begin() + t * frameFloats, input.begin() + (t + 1) * frameFloats);
        // Counting is on for the run alone. The frame copy above and the growth of out below
        // allocate too and would otherwise be charged to the runtime.
        g_counting = countAllocations;
        const std::int32_t status = NeuralRuntimeRun(h, frame.data(), y.data(), scratch.data());
        g_counting = false;
        EXPECT_EQ(status, 0);
        if (status != 0) return out;
        const auto* v = reinterpret_cast<const float*>(y.data());
        out.insert(out.end(), v, v + frameFloats);
        // The pattern is written once before the first frame and not renewed, so a stray write in
        // an early frame is still seen, and the check stops at the first bad byte.
        for (std::size_t i = outputBytes; i < y.size(); ++i) {
            if (y[i] != 0xEE) {
                ADD_FAILURE() << "written past the frame";
                return out;
            }
        }
    }
    if (countAllocations) {
        EXPECT_EQ(g_allocations.load(), 0u) << "a run allocated";
    }
    return out;
}

// Reference frames for a model at a level.
std::vector<float> ReferenceFrames(const Bytes& plain, const std::vector<float>& input, std::int32_t frames,
                                   const char* level) {
    // Starts an interpreter for this one request, with the plain model as the tail bytes. The
    // network gives as many floats as it takes, hence a reply of input.size() values.
    const FrameShape shape = ShapeOf(plain);
    Reference ref(std::string("{\"op\":\"network\",\"level\":\"") + level + "\"}");
    ref.Array("f32", {frames, shape.streams, shape.bands}, input).Tail(plain).Run();
    return ref.Next<float>(input.size());
}

// Judges the network by its first layer record: the high four bits of the record's byte 2 are
// compared with Int8. The record starts at byte 96, or 64 bytes later when byte 80 is not zero, so
// the byte tested is 98 or 162. Needs the plain model.
bool EightBit(const Bytes& plain) { return (plain[96 + (plain[80] != 0 ? 64 : 0) + 2] >> 4) == Int8; }

// An instance in caller memory, built at the level of a feature word.
class LevelInstance {
public:
    // The feature mask is process-wide, so it is changed just around Create and then put back.
    // Runs happen later under the restored mask, which works because the level is settled while
    // the instance is built. Two of these must not be constructed at once on different threads.
    LevelInstance(const Bytes& model, std::uint32_t features) : sizes_(SizesOf(model)), block_(sizes_.instance) {
        const std::uint32_t savedMask = CpuFeatureMask();
        SetCpuFeatureMask(features);
        status_ = NeuralRuntimeCreate(&handle_, block_.at(), sizes_.instance, nullptr, model.data(),
                                      static_cast<std::uint32_t>(model.size()), 2);
        SetCpuFeatureMask(savedMask);
    }
    // An instance that was not created has nothing to release. The release runs in the
    // destructor's body, while block_, which holds the instance, still exists.
    ~LevelInstance() {
        if (status_ == 0) {
            EXPECT_EQ(NeuralRuntimeRelease(handle_, nullptr), 0);
        }
    }
    std::int32_t status() const { return status_; }
    NeuralRuntimeHandle* handle() const { return handle_; }
    const Sizes& sizes() const { return sizes_; }

private:
    // Declared before block_ on purpose: members are initialised in order of declaration, and
    // block_ takes its length from sizes_.instance.
    Sizes sizes_;
    Block block_;
    NeuralRuntimeHandle* handle_ = nullptr;
    std::int32_t status_ = 0;
};

// Frames of an instance built at the generic level.
std::vector<float> GenericFrames(const Bytes& plain, const std::vector<float>& input, std::int32_t frames) {
    // A feature word of 0 leaves the generic level as the one choice, whatever the processor has.
    // A failed creation gives an empty vector, which no comparison with real frames can match.
    LevelInstance instance(plain, 0);
    EXPECT_EQ(instance.status(), 0);
    if (instance.status() != 0) return {};
    return RunFrames(instance.handle(), instance.sizes(), input, ShapeOf(plain).floats(), frames, false);
}

// Works out the expected sizes from the graph builder's sizing pass and the frame shape, and
// compares them with what the public call reports.
TEST(RuntimeInterface, SizesFollowTheGraphAndTheFrame) {
    for (const char* name : {"default", "random-8bit-1", "random-float-2"}) {
        SCOPED_TRACE(name);
        const Bytes plain = ReadModel(name, false);
        const Bytes enciphered = ReadModel(name, true);
        ASSERT_GT(plain.size(), 96u);
        // With no base address the planner adds up sizes and places nothing, so this pass yields
        // nodeBytes and maxScratch without an instance.
        MemoryPlanner planner{nullptr, 0, 0};
        ASSERT_EQ(BuildEnhancerNetwork(nullptr, &planner, plain.data(), plain.data(),
                                       static_cast<std::uint32_t>(plain.size()), nullptr, 0),
                  0);
        const FrameShape shape = ShapeOf(plain);
        const std::uint64_t io = shape.floats() * 4ull;
        // The instance keeps its own copy of the model beside the nodes, so the body grows with
        // both plain.size() and nodeBytes. The terms 8, 64 and 96 do not depend on the model.
        const std::uint64_t body = Pad8(8 + Pad8(plain.size()) + planner.nodeBytes + 64) + 96;
        // Both files must report the sizes derived from the plain one, so a caller can swap one
        // for the other without changing its buffers.
        for (const auto* model : {&plain, &enciphered}) {
            for (const std::int32_t kind : {0, 2}) {
                const Sizes s = SizesOf(*model, kind);
                ASSERT_EQ(s.status, 0);
                // The extra 16 bytes are the handle in front of the body. With an allocator the
                // two parts are requested separately, as 16 and instance - 16 bytes.
                EXPECT_EQ(s.instance, Pad8(body) + 16);
                // The scratch has room for a frame of io bytes on top of the planner's maxScratch,
                // so it cannot be sized from the layers alone.
                EXPECT_EQ(s.scratch, Pad8(io + planner.maxScratch));
                EXPECT_EQ(s.input, Pad8(io));
                EXPECT_EQ(s.output, Pad8(io));
            }
        }
    }
}

// Every refusal of GetMemorySizes and Create, by the model and by the memory given.
TEST(RuntimeInterface, EveryRefusalGivesItsCode) {
    // The edits below poke fixed byte offsets of this model, so another model cannot be put in its
    // place without working the offsets out again.
    const Bytes good = ReadModel("gate", false);
    const Bytes goodEnciphered = ReadModel("gate", true);
    const Sizes sizes = SizesOf(good);
    ASSERT_EQ(sizes.status, 0);

    // One edit of a good model and the status each call must give. The two statuses are separate
    // because a broken digest passes the size query with 0 and is refused by Create with -10006.
    // The edits capture nothing, so they convert to plain function pointers.
    struct ModelCase {
        const char* name;
        bool enciphered;
        void (*edit)(Bytes&);
        std::int32_t kind;
        std::int32_t sizesStatus, createStatus;
    };
    // The gate model has no block table: the in layer's record is at byte 96.
    const ModelCase models[] = {
        {"kind 0", false, [](Bytes&) {}, 0, 0, 0},
        {"kind 1", false, [](Bytes&) {}, 1, -10006, -10006},
        {"kind 3", false, [](Bytes&) {}, 3, -10006, -10006},
        {"size 0", false, [](Bytes& m) { m.clear(); }, 2, -401013, -401013},
        {"lead-in unknown", false, [](Bytes& m) { m[7] = 1; }, 2, -10006, -10006},
        {"version 5", false, [](Bytes& m) { m[2] = 5; }, 2, -10006, -10006},
        {"only the header", false, [](Bytes& m) { m.resize(96); }, 2, -10006, -10006},
        {"digest broken", true, [](Bytes& m) { m[m.size() - 3] ^= 1; }, 2, 0, -10006},
        {"state kernel length 4", false, [](Bytes& m) { m[96] = static_cast<std::uint8_t>((m[96] & 0xF0) | 4); }, 2,
         -10001, -10001},
        {"eleven blocks", false, [](Bytes& m) { m[68] = 11; }, 2, -400999, -400999},
        {"zero stride", false, [](Bytes& m) { m[96 + 5] = 0x10; }, 2, -10006, -10006},
        {"weights off a 4-byte boundary", false,
         [](Bytes& m) {
             // Lowers the 32-bit offset at byte 112 by 2, so an offset that was a multiple of 4,
             // say 400, becomes 398 and is 2 modulo 4.
             std::int32_t offset = 0;
             std::memcpy(&offset, m.data() + 96 + 16, 4);
             offset -= 2;
             std::memcpy(m.data() + 96 + 16, &offset, 4);
         },
         2, -10006, -10006},
    };
    for (const ModelCase& c : models) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so one edit cannot leak into the next.
        Bytes model = c.enciphered ? goodEnciphered : good;
        c.edit(model);
        Sizes s;
        // Preset to a value that is not 0, so the check below can tell outputs that were cleared
        // from outputs that were not written: left alone, the four would add up to 308.
        s.instance = s.scratch = s.input = s.output = 77;
        s.status = NeuralRuntimeGetMemorySizes(model.data(), static_cast<std::uint32_t>(model.size()), c.kind,
                                               &s.instance, &s.scratch, &s.input, &s.output);
        EXPECT_EQ(s.status, c.sizesStatus);
        if (s.status != 0) {
            EXPECT_EQ(s.instance + s.scratch + s.input + s.output, 0u) << "sizes left after a failure";
        }
        TestAllocator allocator;
        NeuralRuntimeHandle* handle = nullptr;
        // The size offered is that of the unedited model and 4096 bytes more, so a refusal here
        // comes from the model and not from a lack of memory.
        EXPECT_EQ(NeuralRuntimeCreate(&handle, nullptr, sizes.instance + 4096, allocator.record(), model.data(),
                                      static_cast<std::uint32_t>(model.size()), c.kind),
                  c.createStatus);
        if (c.createStatus == 0) {
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(NeuralRuntimeRelease(handle, allocator.record()), 0);
        } else {
            EXPECT_EQ(handle, nullptr);
        }
        // Holds for refusals too: whatever Create took before it found the fault must have gone
        // back.
        EXPECT_EQ(allocator.outstanding(), 0u);
    }

    enum BlockKind { NoBlock, Aligned, Misaligned };
    // One way of offering memory to Create with a good model. shortBy lowers the size passed in
    // even when an allocator is given, because that size is checked in both cases.
    struct MemoryCase {
        const char* name;
        BlockKind block;
        std::uint32_t shortBy;
        bool allocator;
        std::size_t refuse, misalign;  // the allocator's n-th request (1 handle, 2 body)
        std::int32_t status;
    };
    // With an allocator the block is ignored: a misaligned one is then accepted, while the same
    // block without an allocator gives -10003. The refusals of request 2 matter most, since the
    // handle is already held at that point and has to be returned.
    const MemoryCase memories[] = {
        {"block of exactly the instance size", Aligned, 0, false, 0, 0, 0},
        {"block 8 bytes short", Aligned, 8, false, 0, 0, -10006},
        {"block at 4 modulo 8", Misaligned, 0, false, 0, 0, -10003},
        {"neither block nor allocator", NoBlock, 0, false, 0, 0, -10006},
        {"allocator", NoBlock, 0, true, 0, 0, 0},
        {"allocator and block", Aligned, 0, true, 0, 0, 0},
        {"allocator and a misaligned block", Misaligned, 0, true, 0, 0, 0},
        {"allocator with a size 8 bytes short", NoBlock, 8, true, 0, 0, -10006},
        {"allocator refuses the handle", NoBlock, 0, true, 1, 0, -10004},
        {"allocator refuses the body", NoBlock, 0, true, 2, 0, -10004},
        {"allocator misaligns the handle", NoBlock, 0, true, 0, 1, -10003},
        {"allocator misaligns the body", NoBlock, 0, true, 0, 2, -10003},
    };
    for (const MemoryCase& c : memories) {
        SCOPED_TRACE(c.name);
        TestAllocator allocator;
        allocator.RefuseRequest(c.refuse);
        allocator.MisalignRequest(c.misalign);
        const bool withAllocator = c.allocator;
        // The 8 extra bytes keep the whole instance size available behind the misaligned address,
        // which starts 4 bytes further in.
        Block block(sizes.instance + 8);
        void* memory = c.block == NoBlock ? nullptr : block.at(c.block == Misaligned ? 4 : 0);
        const std::uint32_t size = sizes.instance - c.shortBy;
        NeuralRuntimeHandle* handle = nullptr;
        const std::int32_t status =
            NeuralRuntimeCreate(&handle, memory, size, withAllocator ? allocator.record() : nullptr, good.data(),
                                static_cast<std::uint32_t>(good.size()), 2);
        EXPECT_EQ(status, c.status);
        if (status == 0) {
            ASSERT_NE(handle, nullptr);
            if (withAllocator) {
                // Every byte from the allocator, none from the block: two requests, 8-aligned, tagged.
                ASSERT_EQ(allocator.requests().size(), 2u);
                EXPECT_EQ(allocator.requests()[0].size, 16u);
                EXPECT_EQ(allocator.requests()[0].tag, 0x40000000u);
                // Together with the 16 bytes of the handle this is exactly the reported instance
                // size, so that size is enough for either kind of memory.
                EXPECT_EQ(allocator.requests()[1].size, sizes.instance - 16);
                EXPECT_EQ(allocator.requests()[1].tag, 0x40000001u);
                for (const auto& r : allocator.requests()) EXPECT_EQ(r.alignment, 8u);
                // The fill pattern is whole, so neither the handle nor the body was put in the
                // block although it was offered.
                for (const std::uint64_t w : block.words) ASSERT_EQ(w, 0x5A5A5A5A5A5A5A5Aull);
            } else {
                // In a caller's block the layout is fixed: the handle at the start and the
                // instance 16 bytes behind it.
                EXPECT_EQ(reinterpret_cast<std::uint8_t*>(handle), block.at());
                EXPECT_EQ(reinterpret_cast<std::uint8_t*>(handle->instance), block.at(16));
            }
            // The handle carries the first four bytes of the model as its id.
            EXPECT_EQ(std::memcmp(handle->modelId, good.data(), 4), 0);
            // Release gets the same allocator as Create, or none if there was none, since the
            // handle's memory must go back where it came from.
            EXPECT_EQ(NeuralRuntimeRelease(handle, withAllocator ? allocator.record() : nullptr), 0);
        } else {
            EXPECT_EQ(handle, nullptr);
        }
        // Also covers the misaligned requests: a pointer Create refuses to use still belongs to
        // the allocator and has to be freed.
        EXPECT_EQ(allocator.outstanding(), 0u);
        EXPECT_EQ(allocator.foreignFrees(), 0u);
    }

    // Null arguments of every operation.
    std::uint32_t out[4] = {};
    // A plausible length of 100 goes with the null pointer, so the pointer is what is refused, not
    // the size.
    EXPECT_EQ(NeuralRuntimeGetMemorySizes(nullptr, 100, 2, &out[0], &out[1], &out[2], &out[3]), -10006);
    EXPECT_EQ(NeuralRuntimeGetMemorySizes(good.data(), 100, 2, &out[0], nullptr, &out[2], &out[3]), -10006);
    TestAllocator allocator;
    NeuralRuntimeHandle* handle = nullptr;
    EXPECT_EQ(NeuralRuntimeCreate(nullptr, nullptr, sizes.instance, allocator.record(), good.data(),
                                  static_cast<std::uint32_t>(good.size()), 2),
              -10006);
    EXPECT_EQ(NeuralRuntimeCreate(&handle, nullptr, sizes.instance, allocator.record(), nullptr, 100, 2), -10006);
    // The Run cases need a real instance, so that the one null argument of each call is the only
    // thing wrong with it.
    ASSERT_EQ(NeuralRuntimeCreate(&handle, nullptr, sizes.instance, allocator.record(), good.data(),
                                  static_cast<std::uint32_t>(good.size()), 2),
              0);
    std::vector<float> x(sizes.input / 4), y(sizes.output / 4);
    std::vector<std::uint8_t> scratch(sizes.scratch);
    EXPECT_EQ(NeuralRuntimeRun(nullptr, x.data(), y.data(), scratch.data()), -10006);
    EXPECT_EQ(NeuralRuntimeRun(handle, nullptr, y.data(), scratch.data()), -10006);
    EXPECT_EQ(NeuralRuntimeRun(handle, x.data(), nullptr, scratch.data()), -10006);
    EXPECT_EQ(NeuralRuntimeRun(handle, x.data(), y.data(), nullptr), -10006);
    EXPECT_EQ(NeuralRuntimeReset(nullptr), -10006);
    EXPECT_EQ(NeuralRuntimeRelease(nullptr, allocator.record()), -10006);
    // The refused calls above must have left the instance whole: it still releases normally and
    // gives back both of its blocks.
    EXPECT_EQ(NeuralRuntimeRelease(handle, allocator.record()), 0);
    EXPECT_EQ(allocator.outstanding(), 0u);
}

// The instance bytes GetMemorySizes reports are all the instance touches: a
// caller block of exactly that size, and allocator blocks of exactly the
// requested sizes, each at the end of its own heap block (an overflow under
// ASan) with guard bytes behind it (an overflow in any build), through
// Create, frames, Reset and Release.
TEST(RuntimeInterface, TheInstanceStaysInsideTheMemoryItReports) {
    constexpr std::size_t kGuard = 256;
    constexpr std::uint8_t kPattern = 0xC3;
    // A heap block of n usable bytes followed by kGuard patterned ones. The usable part is left
    // uninitialised, so nothing here hides a read of memory the runtime has not written.
    struct Guarded {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t size;
        explicit Guarded(std::size_t n) : bytes(new std::uint8_t[n + kGuard]), size(n) {
            std::memset(bytes.get() + n, kPattern, kGuard);
        }
        // Reads the guard bytes in place, so it must be called before the block is freed.
        bool Intact() const {
            for (std::size_t i = 0; i < kGuard; ++i) {
                if (bytes[size + i] != kPattern) return false;
            }
            return true;
        }
    };
    // Gives each request a Guarded block of exactly the size asked for. The alignment argument is
    // ignored, since memory from new already meets the 8 bytes the runtime asks for. The record
    // points back at this object, so it must not be moved.
    struct ExactAllocator {
        std::map<void*, std::unique_ptr<Guarded>> blocks;
        std::size_t overrun = 0;
        RuntimeAllocator record{Allocate, Free, this};
        static void* Allocate(std::uint32_t size, std::uint32_t, std::uint32_t, void* context) {
            auto* self = static_cast<ExactAllocator*>(context);
            auto block = std::make_unique<Guarded>(size);
            void* p = block->bytes.get();
            self->blocks[p] = std::move(block);
            return p;
        }
        // The guard is checked here because erasing the entry destroys the bytes. A damaged block
        // is counted in overrun, which the test reads after Release.
        static void Free(void* pointer, void* context) {
            auto* self = static_cast<ExactAllocator*>(context);
            const auto it = self->blocks.find(pointer);
            if (it == self->blocks.end()) return;
            if (!it->second->Intact()) ++self->overrun;
            self->blocks.erase(it);
        }
    };
    std::mt19937 rng(71);
    for (const char* name : {"gate", "default", "random-float-2", "random-8bit-3"}) {
        SCOPED_TRACE(name);
        const Bytes model = ReadModel(name, true);
        const FrameShape shape = ShapeOf(ReadModel(name, false));
        const Sizes sizes = SizesOf(model);
        ASSERT_EQ(sizes.status, 0);
        // Four frames: the first pass uses them all and the pass after Reset repeats the first
        // two.
        const auto input = RandomFloats(rng, 4u * shape.floats(), 2.0f);

        Guarded block(sizes.instance);
        NeuralRuntimeHandle* inBlock = nullptr;
        ASSERT_EQ(NeuralRuntimeCreate(&inBlock, block.bytes.get(), sizes.instance, nullptr, model.data(),
                                      static_cast<std::uint32_t>(model.size()), 2),
                  0);
        ExactAllocator allocator;
        NeuralRuntimeHandle* allocated = nullptr;
        ASSERT_EQ(NeuralRuntimeCreate(&allocated, nullptr, sizes.instance, &allocator.record, model.data(),
                                      static_cast<std::uint32_t>(model.size()), 2),
                  0);
        for (NeuralRuntimeHandle* h : {inBlock, allocated}) {
            // The frames returned are dropped. What counts here is where the instance writes, and
            // RunFrames itself checks the status and the bytes behind the output.
            RunFrames(h, sizes, input, shape.floats(), 4, false);
            EXPECT_EQ(NeuralRuntimeReset(h), 0);
            RunFrames(h, sizes, input, shape.floats(), 2, false);
        }
        // Released before the guard is looked at, so writes made by Release count as well.
        EXPECT_EQ(NeuralRuntimeRelease(inBlock, nullptr), 0);
        EXPECT_TRUE(block.Intact()) << "written past the caller's block";
        // Checked while the blocks are still held, as Release erases them from the map. Free then
        // looks once more, which covers writes made during the release.
        for (const auto& [p, b] : allocator.blocks) EXPECT_TRUE(b->Intact()) << "written past an allocator block";
        EXPECT_EQ(NeuralRuntimeRelease(allocated, &allocator.record), 0);
        EXPECT_EQ(allocator.overrun, 0u);
        EXPECT_TRUE(allocator.blocks.empty());
    }
}

// Every generated model, enciphered, created in caller memory and through an
// allocator: the same frames, which the reference interpreter gives too; a
// rerun after Reset repeats them; no run allocates; release returns every block.
TEST(RuntimeInterface, CallerMemoryAndAllocatorGiveTheSameFramesAsTheReference) {
    const char* names[] = {"unity",          "zero",           "gate",          "default",
                           "random-float-1", "random-float-2", "random-float-3", "random-8bit-1",
                           "random-8bit-2",  "random-8bit-3"};
    // The levels are listed from generic upwards, so the last one is the highest this processor
    // runs. The instances below are built without touching the mask and are compared with the
    // reference at that level.
    const char* level = RunnableLevels().back().name;
    const std::int32_t frames = 6;
    std::mt19937 rng(53);
    // Kept until the loop is over, because the reference replies arrive together from one
    // interpreter run at the end.
    struct Result {
        std::vector<float> host, generic;
        bool eightBit;
    };
    std::vector<Result> results;
    Reference ref;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const Bytes plain = ReadModel(name, false);
        Bytes model = ReadModel(name, true);
        const FrameShape shape = ShapeOf(plain);
        const auto input = RandomFloats(rng, static_cast<std::size_t>(frames) * shape.floats(), 2.0f);
        const Sizes sizes = SizesOf(model);
        ASSERT_EQ(sizes.status, 0);

        Block block(sizes.instance);
        NeuralRuntimeHandle* inBlock = nullptr;
        ASSERT_EQ(NeuralRuntimeCreate(&inBlock, block.at(), sizes.instance, nullptr, model.data(),
                                      static_cast<std::uint32_t>(model.size()), 2),
                  0);
        TestAllocator allocator;
        NeuralRuntimeHandle* allocated = nullptr;
        ASSERT_EQ(NeuralRuntimeCreate(&allocated, nullptr, sizes.instance, allocator.record(), model.data(),
                                      static_cast<std::uint32_t>(model.size()), 2),
                  0);
        // Compared with the plain file although the instance was made from the enciphered one.
        EXPECT_EQ(std::memcmp(inBlock->modelId, plain.data(), 4), 0);
        // The instances hold their own plain copies.
        std::fill(model.begin(), model.end(), 0);

        // Allocations are counted for this instance alone, and only in builds where the hooks are
        // in place.
        const auto a = RunFrames(inBlock, sizes, input, shape.floats(), frames, g_hooksInstalled);
        const auto b = RunFrames(allocated, sizes, input, shape.floats(), frames, false);
        ASSERT_EQ(a.size(), input.size());
        EXPECT_TRUE(SameBits(a, b));
        for (const float v : a) ASSERT_TRUE(std::isfinite(v));

        ASSERT_EQ(NeuralRuntimeReset(inBlock), 0);
        // State carried from frame to frame would change the result if Reset left some of it
        // behind.
        EXPECT_TRUE(SameBits(RunFrames(inBlock, sizes, input, shape.floats(), frames, false), a));

        ASSERT_EQ(NeuralRuntimeRelease(inBlock, nullptr), 0);
        ASSERT_EQ(NeuralRuntimeRelease(allocated, allocator.record()), 0);
        EXPECT_EQ(allocator.outstanding(), 0u);
        EXPECT_EQ(allocator.foreignFrees(), 0u);

        // Built from plain because model has been zeroed by now.
        results.push_back({a, GenericFrames(plain, input, frames), EightBit(plain)});
        // Two requests per model, generic first; the replies below must be read in that order.
        // Where the processor has no higher level both ask for "generic", and two replies still
        // come back.
        for (const char* l : {"generic", level}) {
            ref.Request(std::string("{\"op\":\"network\",\"level\":\"") + l + "\"}");
            ref.Array("f32", {frames, shape.streams, shape.bands}, input).Tail(plain);
        }
    }
    // The generic level bit for bit; the host's level bit for bit on an 8-bit
    // network (integer sums, the level's rounding), within 1e-4 of the generic
    // order on a float one (its window layers' vector orders are the kernels' own).
    ref.Run();
    // The index ties names and results together: a model either adds one result or ends the test.
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const Result& r = results[i];
        const auto generic = ref.Next<float>(r.host.size());
        // Read even for a float network, which does not use it: the replies are one stream, and
        // skipping this one would shift those of the models after it.
        const auto atLevel = ref.Next<float>(r.host.size());
        EXPECT_TRUE(SameBits(r.generic, generic)) << "generic level, max ulp " << MaxUlp(r.generic, generic);
        if (r.eightBit) {
            EXPECT_TRUE(SameBits(r.host, atLevel)) << "max ulp " << MaxUlp(r.host, atLevel);
            continue;
        }
        for (std::size_t k = 0; k < r.host.size(); ++k) {
            // The allowance grows with the value: 1e-4 at 0 and 5e-4 at -4.
            ASSERT_NEAR(r.host[k], generic[k], 1e-4f * (1.0f + std::fabs(generic[k]))) << k;
        }
    }
    // Placed last so that the comparisons have run in each build. Without the hooks the test is
    // then reported as skipped, not as a full pass.
    if (!g_hooksInstalled) GTEST_SKIP() << "allocation counting needs the sanitizer's allocator hooks";
}

// The constant-mask models: a log mask of exactly 0 (mask 1) and -4 (mask
// 1e-4) whatever the input, frame after frame.
TEST(RuntimeInterface, UnityAndZeroModelsHoldTheirMaskOverAHundredFrames) {
    // Enough frames for a slow drift in the carried state to show, which a handful of frames might
    // not.
    const std::int32_t frames = 100;
    std::mt19937 rng(59);
    for (const auto& [name, logMask] : {std::pair{"unity", 0.0f}, std::pair{"zero", -4.0f}}) {
        SCOPED_TRACE(name);
        const Bytes model = ReadModel(name, true);
        const FrameShape shape = ShapeOf(ReadModel(name, false));
        // Passing the current mask back keeps the level the process would pick by itself.
        LevelInstance instance(model, CpuFeatureMask());
        ASSERT_EQ(instance.status(), 0);
        const auto input = RandomFloats(rng, static_cast<std::size_t>(frames) * shape.floats(), 4.0f);
        const auto out = RunFrames(instance.handle(), instance.sizes(), input, shape.floats(), frames, false);
        ASSERT_EQ(out.size(), input.size());
        for (const float v : out) {
            // Exact on purpose: the mask must not depend on the input even in its last bit. The
            // power of ten below goes through pow and is allowed float rounding: 10 to the -4 is
            // 1e-4.
            ASSERT_EQ(v, logMask);
            ASSERT_FLOAT_EQ(std::pow(10.0f, v), logMask == 0.0f ? 1.0f : 1e-4f);
        }
    }
}

// The random 8-bit model with attention: the same bytes at every level, the
// reference interpreter's, and again after a reset.
TEST(RuntimeInterface, EightBitModelWithAttentionGivesTheSameBytesAtEveryLevel) {
    const Bytes model = ReadModel("random-8bit-1", true);
    const Bytes plain = ReadModel("random-8bit-1", false);
    // Guards the test's purpose: a regenerated model without attention would pass the rest and
    // prove less.
    ASSERT_NE(plain[66], 0) << "the model has no attention block";
    const FrameShape shape = ShapeOf(plain);
    const std::int32_t frames = 30;
    std::mt19937 rng(61);
    const auto input = RandomFloats(rng, static_cast<std::size_t>(frames) * shape.floats(), 2.0f);
    std::vector<float> first;
    for (const ForcedLevel& level : RunnableLevels()) {
        SCOPED_TRACE(level.name);
        LevelInstance instance(model, level.features);
        ASSERT_EQ(instance.status(), 0);
        NeuralRuntimeHandle* h = instance.handle();
        const auto out = RunFrames(h, instance.sizes(), input, shape.floats(), frames, false);
        ASSERT_EQ(out.size(), input.size());
        // The generic level is listed first, so its frames become the ones the higher levels are
        // held to.
        if (first.empty()) first = out;
        EXPECT_TRUE(SameBits(out, first));
        // The reference is asked at the same level too, so an error shared by all the kernels
        // would still be caught.
        const auto expected = ReferenceFrames(plain, input, frames, level.name);
        EXPECT_TRUE(SameBits(out, expected)) << "max ulp " << MaxUlp(out, expected);
        // The same instance then repeats the 30 frames, so Reset has to clear the rings and
        // whatever else a run carries over.
        ASSERT_EQ(NeuralRuntimeReset(h), 0);
        EXPECT_TRUE(SameBits(RunFrames(h, instance.sizes(), input, shape.floats(), frames, false), out));
    }
}

// A run reads only scratch bytes it wrote: every generated model at every
// level gives the same bits frame after frame whether the scratch is zeros,
// all ones (NaN floats, 255 bytes) or fresh random bytes before each run.
TEST(RuntimeInterface, TheScratchContentsBeforeARunNeverReachItsFrames) {
    const char* names[] = {"unity",          "zero",           "gate",          "default",
                           "random-float-1", "random-float-2", "random-float-3", "random-8bit-1",
                           "random-8bit-2",  "random-8bit-3"};
    const std::int32_t frames = 3;
    std::mt19937 rng(67);
    for (const char* name : names) {
        const Bytes model = ReadModel(name, true);
        const FrameShape shape = ShapeOf(ReadModel(name, false));
        const auto input = RandomFloats(rng, static_cast<std::size_t>(frames) * shape.floats(), 2.0f);
        for (const ForcedLevel& level : RunnableLevels()) {
            SCOPED_TRACE(::testing::Message() << name << ", " << level.name);
            std::vector<float> first;
            // The value -1 stands for random bytes; the other two are written as they are.
            for (const int fill : {0x00, 0xFF, -1}) {
                // A new instance for each fill, so all three start from the same state and differ
                // in the scratch alone.
                LevelInstance instance(model, level.features);
                ASSERT_EQ(instance.status(), 0);
                std::vector<std::uint8_t> scratch(instance.sizes().scratch);
                std::vector<float> out(static_cast<std::size_t>(shape.floats()));
                std::vector<float> all;
                for (std::int32_t t = 0; t < frames; ++t) {
                    // Refilled before each run, because the run before has left its own values
                    // there. RunFrames keeps one scratch across its frames, which is why it is not
                    // used here.
                    for (auto& b : scratch) b = static_cast<std::uint8_t>(fill >= 0 ? fill : rng());
                    ASSERT_EQ(NeuralRuntimeRun(instance.handle(), input.data() + t * shape.floats(), out.data(),
                                               scratch.data()),
                              0);
                    all.insert(all.end(), out.begin(), out.end());
                }
                if (first.empty()) first = all;
                // Compared as bits, so a NaN that came through from the scratch cannot slip past
                // the way it might in a float comparison.
                EXPECT_TRUE(SameBits(all, first)) << "scratch filled with " << fill << ", max ulp " << MaxUlp(all, first);
            }
        }
    }
}

// Lays the common node head and the linear parameters over a node of the graph, so a test can
// alter them after creation. Valid only for a node whose kind is Linear, and it must keep the
// layout the kernels use.
struct LinearNodeView {
    LayerNode head;
    LinearParams params;
};

// Walks the graph's node list from its head and gives the first node of that kind, or null if
// there is none. The instance must be live: after Release its modelState is null and the walk
// would start from nothing.
LayerNode* FirstNode(NeuralRuntimeHandle* h, std::int32_t kind) {
    for (LayerNode* n = h->instance->modelState->graph->nodeList->head; n != nullptr; n = n->next) {
        if (n->kind == kind) return n;
    }
    return nullptr;
}

// A layer that fails: Run gives a negative code and leaves the output frame
// as it was; Reset reports the first ring it cannot reset; Release without an
// allocator releases the nodes and frees nothing.
TEST(RuntimeInterface, FailuresAreNegativeAndLeaveTheOutputUnwritten) {
    const Bytes model = ReadModel("random-float-1", false);
    ASSERT_NE(model[66], 0) << "the model has no attention block";
    const Sizes sizes = SizesOf(model);
    Block block(sizes.instance);
    NeuralRuntimeHandle* h = nullptr;
    ASSERT_EQ(NeuralRuntimeCreate(&h, block.at(), sizes.instance, nullptr, model.data(),
                                  static_cast<std::uint32_t>(model.size()), 2),
              0);
    auto* linear = reinterpret_cast<LinearNodeView*>(FirstNode(h, Linear));
    ASSERT_NE(linear, nullptr);
    // The output is preset to 7, so an untouched frame can be told from one that was written.
    std::vector<float> x(sizes.input / 4, 0.5f), y(sizes.output / 4, 7.0f);
    std::vector<std::uint8_t> scratch(sizes.scratch);
    const std::int32_t layout = linear->params.inputLayout;
    // Changed after Create, which would otherwise have had its own chance to refuse the pair, so
    // the failure arises while a frame runs.
    linear->params.inputLayout = AxisOrder123;  // with the output code: a pair no kernel executes
    EXPECT_EQ(NeuralRuntimeRun(h, x.data(), y.data(), scratch.data()), -10001);
    EXPECT_EQ(y, std::vector<float>(y.size(), 7.0f));
    linear->params.inputLayout = layout;
    // The same input now succeeds and changes y, which shows that the failure came from the layout
    // and that the comparison above could have failed.
    EXPECT_EQ(NeuralRuntimeRun(h, x.data(), y.data(), scratch.data()), 0);
    EXPECT_NE(y, std::vector<float>(y.size(), 7.0f));

    // The input ring comes first; the rings after it reset fine.
    auto* state = reinterpret_cast<StateNode*>(FirstNode(h, StateBuffer));
    // The ring broken below must be that of the first node in the list, or the code Reset reports
    // would not be the one under test.
    ASSERT_EQ(&state->head, h->instance->modelState->graph->nodeList->head);
    void* ring = state->ring.data;
    state->ring.data = nullptr;
    EXPECT_EQ(NeuralRuntimeReset(h), -400999);
    // Put back before Reset and Release, which both work on the node again.
    state->ring.data = ring;
    EXPECT_EQ(NeuralRuntimeReset(h), 0);

    // Fetched before the release so that the checks below do not go through the released handle.
    NeuralRuntimeInstance* instance = h->instance;
    EXPECT_EQ(NeuralRuntimeRelease(h, nullptr), 0);
    // The block still holds the released nodes: their links are cleared.
    EXPECT_EQ(instance->modelState, nullptr);
    EXPECT_EQ(linear->params.input.data, nullptr);
    EXPECT_EQ(linear->params.weights.data, nullptr);
}

}  // namespace
}  // namespace Kiv::Nn
