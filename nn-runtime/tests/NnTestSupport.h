// Shared by the runtime's tests: the Python reference interpreter, random
// tensors, float comparison in units in the last place, and the levels this
// processor can run.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/nn-runtime/CpuFeatures.h"
#include "kiv/nn-runtime/Graph.h"
#include "kiv/testing/Python.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocation hooks (its allocator_interface.h is not
// shipped with g++).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                                         void (*onFree)(const volatile void*));
#endif

namespace Kiv::Nn::Testing {

// Allocations of this process while g_counting is on.
inline std::atomic<bool> g_counting{false};
inline std::atomic<std::size_t> g_allocations{0};
#if defined(__SANITIZE_ADDRESS__)
inline void OnMalloc(const volatile void*, std::size_t) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
inline void OnFree(const volatile void*) {}
inline const bool g_hooksInstalled = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
#else
inline const bool g_hooksInstalled = false;
#endif

// Requests to nn_reference.py, answered by one interpreter run: each a JSON
// line, then the listed arrays and the tail bytes. Replies are read in order.
class Reference {
public:
    Reference() = default;
    explicit Reference(const std::string& json) { Request(json); }

    Reference& Request(const std::string& json) {
        Close();
        json_ = json;
        open_ = true;
        return *this;
    }

    template <typename T>
    Reference& Array(const char* dtype, const std::vector<std::int32_t>& shape, const std::vector<T>& values) {
        std::ostringstream spec;
        spec << "{\"dtype\":\"" << dtype << "\",\"shape\":[";
        for (std::size_t i = 0; i < shape.size(); ++i) spec << (i ? "," : "") << shape[i];
        spec << "]}";
        specs_.push_back(spec.str());
        data_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
        return *this;
    }
    Reference& Tail(const std::vector<std::uint8_t>& bytes) {
        tail_.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return *this;
    }

    // Runs the interpreter over every request; the replies are read with Next.
    void Run() {
        Close();
        std::ifstream file(KIV_NN_REFERENCE);
        std::stringstream script;
        script << file.rdbuf();
        const auto result = Kiv::Testing::RunPython(script.str(), requests_);
        ASSERT_EQ(result.exitCode, 0);
        reply_ = result.output;
        at_ = 0;
    }

    template <typename T>
    std::vector<T> Next(std::size_t count) {
        std::vector<T> out(count);
        if (count == 0) return out;
        if (at_ + count * sizeof(T) > reply_.size()) {
            ADD_FAILURE() << "reference reply too short";
            return out;
        }
        std::memcpy(out.data(), reply_.data() + at_, count * sizeof(T));
        at_ += count * sizeof(T);
        return out;
    }

private:
    void Close() {
        if (!open_) return;
        std::string line = json_;
        line.pop_back();  // the closing brace
        line += ",\"tail_bytes\":" + std::to_string(tail_.size()) + ",\"arrays\":[";
        for (std::size_t i = 0; i < specs_.size(); ++i) line += (i ? "," : "") + specs_[i];
        requests_ += line + "]}\n" + data_ + tail_;
        specs_.clear();
        data_.clear();
        tail_.clear();
        open_ = false;
    }

    bool open_ = false;
    std::string json_;
    std::vector<std::string> specs_;
    std::string data_;
    std::string tail_;
    std::string requests_;
    std::string reply_;
    std::size_t at_ = 0;
};

inline std::vector<float> RandomFloats(std::mt19937& rng, std::size_t n, float range = 1.0f) {
    std::uniform_real_distribution<float> d(-range, range);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

template <typename T>
std::vector<T> RandomInts(std::mt19937& rng, std::size_t n, int low, int high) {
    std::uniform_int_distribution<int> d(low, high);
    std::vector<T> v(n);
    for (auto& x : v) x = static_cast<T>(d(rng));
    return v;
}

// Distance in units in the last place between two finite floats.
inline std::int64_t UlpDistance(float a, float b) {
    const auto key = [](float f) {
        std::int32_t i;
        std::memcpy(&i, &f, 4);
        return i < 0 ? std::int64_t{INT32_MIN} - i : std::int64_t{i};
    };
    const std::int64_t d = key(a) - key(b);
    return d < 0 ? -d : d;
}

inline bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

inline std::int64_t MaxUlp(const std::vector<float>& a, const std::vector<float>& b) {
    std::int64_t worst = a.size() == b.size() ? 0 : INT64_MAX;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, UlpDistance(a[i], b[i]));
    return worst;
}

// Builds one convolution node with create (both passes, which must agree),
// runs it once on x and releases it. acc receives the int32 accumulators read
// from the scratch at accOffset when that is not negative.
struct LayerRun {
    std::vector<std::uint8_t> y;
    std::vector<std::int32_t> acc;
};

inline LayerRun RunConvNode(ConvParams& params, BufferSlot& in, BufferSlot& out, BufferSlot& scratchSlot,
                            CreateNodeFn create, const void* x, std::size_t xBytes, std::size_t outCount,
                            std::int64_t accOffset) {
    LayerRun run;
    MemoryPlanner sizing{nullptr, 0, 0};
    EXPECT_EQ(create(nullptr, &params, &sizing), 0);
    std::vector<std::uint64_t> arena(static_cast<std::size_t>(sizing.nodeBytes) / 8 + 1);
    MemoryPlanner placing{reinterpret_cast<std::uint8_t*>(arena.data()), 0, 0};
    LayerNode* node = nullptr;
    EXPECT_EQ(create(&node, &params, &placing), 0);
    EXPECT_EQ(placing.nodeBytes, sizing.nodeBytes);
    EXPECT_EQ(placing.maxScratch, sizing.maxScratch);
    if (node == nullptr) return run;
    EXPECT_EQ(node->create, create);
    std::vector<std::uint8_t> input(static_cast<const std::uint8_t*>(x), static_cast<const std::uint8_t*>(x) + xBytes);
    run.y.assign(outCount * ElementBytes(params.output.dataType), 0xCD);
    std::vector<std::uint64_t> scratch(static_cast<std::size_t>(sizing.maxScratch) / 8 + 1, 0xABABABABABABABABull);
    in.data = input.data();
    out.data = run.y.data();
    scratchSlot.data = scratch.data();
    EXPECT_EQ(node->execute(node), 0);
    if (accOffset >= 0) {
        run.acc.resize(outCount);
        EXPECT_LE(static_cast<std::uint64_t>(accOffset) + outCount * 4, sizing.maxScratch);
        std::memcpy(run.acc.data(), reinterpret_cast<const std::uint8_t*>(scratch.data()) + accOffset, outCount * 4);
    }
    EXPECT_EQ(node->release(node), 0);
    return run;
}

// Feature words that force each level on this processor; a level the
// processor lacks is left out.
struct ForcedLevel {
    KernelLevel level;
    const char* name;  // as the reference interpreter calls it
    std::uint32_t features;
};

inline std::vector<ForcedLevel> RunnableLevels() {
    const std::uint32_t cpu = CpuFeaturesFromCpuid(ReadCpuid());
    std::vector<ForcedLevel> levels{{KernelLevel::Generic, "generic", 0}};
    if (cpu & CpuSse41) levels.push_back({KernelLevel::Sse41, "sse41", CpuSse41});
    if ((cpu & CpuAvx2) && (cpu & CpuFma) && (cpu & CpuSse41)) {
        levels.push_back({KernelLevel::Avx2, "avx2", CpuSse41 | CpuAvx2 | CpuFma});
    }
    return levels;
}

// The elements of type T that `bytes` holds.
template <typename T>
std::vector<T> As(const std::vector<std::uint8_t>& bytes) {
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

}  // namespace Kiv::Nn::Testing
