// The delay of a stream's output behind its input, where the two correlate best.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace ApoHost {

// Where a stream's output correlates best with its input: the frames it lies
// behind (0 to maxLag), where the sum of input times output over the whole
// input from its first sound peaks, and the normalised correlation there, on
// the sums of each side's channels. `needed` is the correlation a peak needs
// on the frames the output overlaps to stand out of chance; `alsoAt` is
// another delay, outside the peak's lobe, where they correlate nearly as
// well while the input repeats itself after a short period (a tone).
struct MeasuredDelay {
    std::uint32_t frames;
    double correlation;
    double needed;
    std::optional<std::uint32_t> alsoAt;
    // [any thread] A delay that can be taken as the stream's.
    bool Found() const { return !alsoAt && correlation >= needed; }
};

// [any thread] Every lag from 0 to maxLag short of the output's end is
// looked at (the output silent past it); none when the input or the output
// is silent. Allocates.
std::optional<MeasuredDelay> MeasureDelay(const std::vector<float>& input, std::uint32_t inChannels,
                                          const std::vector<float>& output, std::uint32_t outChannels,
                                          std::uint32_t maxLag);

}  // namespace ApoHost
