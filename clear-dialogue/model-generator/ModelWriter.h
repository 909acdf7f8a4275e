// Lays a network description out as a model container: header, layer table
// in the builder's take order, window, band weights, band table, tensors and
// the digest; optionally enciphered as a whole.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kiv/clear-dialogue/ModelCipher.h"

namespace ModelGen {

enum DataType : std::uint8_t { Float32 = 0, Int8 = 1, UInt8 = 2, FixedQ28 = 3 };
inline constexpr std::uint8_t kNoActivation = 255;
inline constexpr std::uint8_t kRelu6 = 0;
inline constexpr std::uint8_t kSigmoid = 1;

// Deterministic source of values (splitmix64), the same on every platform.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next();
    std::int32_t Between(std::int32_t low, std::int32_t high);  // inclusive
    float Uniform(float low, float high);

private:
    std::uint64_t state_;
};

// How a layer's weights and bias are filled.
struct Fill {
    enum Kind { RandomValues, Explicit } kind = RandomValues;
    std::vector<float> weights;  // Explicit: float weights in stored order
    std::vector<float> bias;     // Explicit: one per output channel
};

struct ConvRecord {
    // State layer in front (used on the "in_state" and "down_state" records).
    std::uint8_t kernelLength = 0, skipMode = 0, dilation = 0;
    std::uint8_t inType = Float32, weightType = Float32, outType = Float32, transposed = 0;
    std::uint8_t kernelH = 1, kernelW = 1, strideH = 1, strideW = 1;
    std::uint8_t padTop = 0, padBottom = 0, padLeft = 0, padRight = 0;
    std::int16_t inChannels = 0, outChannels = 0, groups = 1;
    std::uint8_t activation = kNoActivation;
    float inScale = 1.0f, outScale = 1.0f;
    std::int32_t inZero = 0, outZero = 0;
    Fill fill;
    // Initial ring of the state layer in front: bytes of random data (0: none).
    std::uint32_t initialStateBytes = 0;
    std::uint8_t initialStateType = Float32;
    std::int32_t stateSlot = -1;  // block-offset table entry, -1 none
};

struct LinearRecord {
    std::uint8_t inType = Float32, weightType = Float32, outType = Float32;
    std::int16_t inFeatures = 0, outFeatures = 0;
    bool hasBias = true;
    float outScale = 1.0f;
    std::int32_t outZero = 0;
};

struct AttentionRecord {
    std::uint8_t inType = Float32;
    std::int16_t positions = 0, featureDim = 0, windowFrames = 0;
    std::uint8_t scoreType = Float32, mixType = Float32, addType = Float32;
    std::uint8_t activation = kNoActivation;
    float queryScale = 1, keyScale = 1, scoreScale = 1, valueScale = 1, mixScale = 1, addScale = 1;
    std::int32_t queryZero = 0, keyZero = 0, scoreZero = 0, valueZero = 0, mixZero = 0, addZero = 0;
    float scoreMultiplier = 1.0f, mixMultiplier = 1.0f;
};

using LayerRecord = std::variant<ConvRecord, LinearRecord, AttentionRecord>;

struct Band {
    std::uint32_t startBin;
    std::uint32_t binCount;
};

struct ModelDesign {
    std::uint8_t format = 0;
    std::uint32_t fftSize = 2048;
    std::uint32_t hopSize = 1024;
    float windowGain = 1.0f;
    std::uint32_t historyFrames = 2;
    std::int8_t streamCount = 4;
    std::uint8_t threeChannels = 0;
    float featureScale = 1.0f, featureOffset = 0.0f, maskScale = 1.0f, maskOffset = 0.0f;
    std::vector<Band> bands;
    std::vector<float> bandWeights;  // one per covered bin, band after band
    std::vector<float> window;       // fftSize values
    std::int32_t blocks = 0;
    bool hasAttention = false;
    bool hasBlockOffsetTable = false;
    std::vector<LayerRecord> records;  // in the builder's take order
};

// The plain container: length a multiple of 16, digest in the last 16 bytes.
// paddedSize 0: as short as the layout allows; else exactly that many bytes.
std::vector<std::uint8_t> WriteModel(const ModelDesign& design, std::uint64_t seed, std::uint32_t paddedSize);

// AES-128-CBC over the whole container.
std::vector<std::uint8_t> EncipherModel(const std::vector<std::uint8_t>& plain, const ModelKey& key);

}  // namespace ModelGen
