#include "MeasureDelay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "kiv/ox7u/Fft.h"

namespace ApoHost {

namespace {

// The input's frames go into the transforms in blocks of this many; its
// correlation with itself is looked at over one such window.
constexpr std::size_t kBlock = 16384;
// A peak this far above chance on its overlap (in standard deviations of the
// correlation of unrelated noise, 1/sqrt(frames)), and never below kFloor.
constexpr double kChance = 5.0, kFloor = 0.3;
// Another peak at this share of the best one makes the delay ambiguous;
// a peak's lobe ends where its sum falls below kLobe of it.
constexpr double kRival = 0.8, kLobe = 0.5;
// An input repeats where it correlates with itself this well again, a
// period shorter than kLongPeriod: a chain's changes to the sound may then
// move its peak by a period. Over longer periods the whole stream's sums
// favour the earliest peak, as the overlap shrinks with the lag.
constexpr double kRepeat = 0.98;
constexpr std::size_t kLongPeriod = 4096;

// The mono sum of each frame's channels.
std::vector<double> MonoSum(const std::vector<float>& samples, std::uint32_t channels) {
    std::vector<double> mono(samples.size() / channels);
    for (std::size_t i = 0; i < mono.size(); ++i)
        for (std::uint32_t c = 0; c < channels; ++c) mono[i] += samples[i * channels + c];
    return mono;
}

double At(const std::vector<double>& y, std::size_t n) { return n < y.size() ? y[n] : 0.0; }

// Sum of x[n] y[n + lag] over n in [from, to), y silent past its end.
double Sum(const std::vector<double>& x, const std::vector<double>& y, std::size_t from, std::size_t to,
           std::size_t lag) {
    double xy = 0.0;
    for (std::size_t n = from; n < to; ++n) xy += x[n] * At(y, n + lag);
    return xy;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;

AlignedFloats Floats(std::size_t count) {
    const std::size_t bytes = (count * sizeof(float) + 31) / 32 * 32;
    return AlignedFloats(static_cast<float*>(std::aligned_alloc(32, bytes)));
}

// The sums of x[n] y[n + lag] over n in [from, to), y silent past its end,
// for every lag from 0 to lags: a real FFT a side for each block of x.
std::vector<double> Sums(const std::vector<double>& x, const std::vector<double>& y, std::size_t from,
                         std::size_t to, std::size_t lags) {
    std::vector<double> sums(lags + 1, 0.0);
    const std::size_t span = std::min(kBlock, to - from) + lags;
    std::uint32_t order = KivOx7uFftMinOrder;
    while ((std::size_t{1} << order) < span) ++order;
    const std::size_t n = std::size_t{1} << order, half = n / 2;
    std::uint64_t planBytes = 0;
    KivOx7uFftGetPlanSize(order, &planBytes);
    AlignedFloats planMemory = Floats(static_cast<std::size_t>(planBytes + 3) / 4);
    auto* plan = reinterpret_cast<KivOx7uFftPlan*>(planMemory.get());
    KivOx7uFftInitPlan(order, plan);
    AlignedFloats a = Floats(n), b = Floats(n), fa = Floats(n), fb = Floats(n);
    for (std::size_t block = from; block < to; block += kBlock) {
        const std::size_t length = std::min(kBlock, to - block);
        std::fill(a.get(), a.get() + n, 0.0f);
        std::fill(b.get(), b.get() + n, 0.0f);
        for (std::size_t i = 0; i < length; ++i) a[i] = static_cast<float>(x[block + i]);
        for (std::size_t i = 0; i < length + lags; ++i) b[i] = static_cast<float>(At(y, block + i));
        KivOx7uFftForwardReal(plan, a.get(), fa.get());
        KivOx7uFftForwardReal(plan, b.get(), fb.get());
        // conj(X) Y in the packed split form: X[0] and X[N/2] are real.
        fb[0] *= fa[0];
        fb[half] *= fa[half];
        for (std::size_t k = 1; k < half; ++k) {
            const float xr = fa[k], xi = fa[half + k], yr = fb[k], yi = fb[half + k];
            fb[k] = xr * yr + xi * yi;
            fb[half + k] = xr * yi - xi * yr;
        }
        KivOx7uFftInverseReal(plan, fb.get(), a.get(), fa.get());
        for (std::size_t lag = 0; lag <= lags; ++lag) sums[lag] += a[lag];
    }
    return sums;
}

// Running sums of squares: energy[i] is the energy of v[0, i).
std::vector<double> Energy(const std::vector<double>& v) {
    std::vector<double> energy(v.size() + 1, 0.0);
    for (std::size_t i = 0; i < v.size(); ++i) energy[i + 1] = energy[i] + v[i] * v[i];
    return energy;
}

double Between(const std::vector<double>& energy, std::size_t from, std::size_t to) {
    const std::size_t last = energy.size() - 1;
    return energy[std::min(to, last)] - energy[std::min(from, last)];
}

// Where the sums stay above kLobe of the peak's, around it.
std::pair<std::size_t, std::size_t> Lobe(const std::vector<double>& s, std::size_t peak) {
    std::size_t low = peak, high = peak;
    while (low > 0 && s[low - 1] > kLobe * s[peak]) --low;
    while (high + 1 < s.size() && s[high + 1] > kLobe * s[peak]) ++high;
    return {low, high};
}

// The highest sum outside the peak's lobe; none when the lobe covers every lag.
std::optional<std::size_t> Rival(const std::vector<double>& s, std::size_t peak) {
    const auto [low, high] = Lobe(s, peak);
    std::optional<std::size_t> best;
    for (std::size_t lag = 0; lag < s.size(); ++lag)
        if ((lag < low || lag > high) && (!best || s[lag] > s[*best])) best = lag;
    return best;
}

// The first lag beyond the lobe at 0 where a signal's normalised
// correlation with itself comes back to kRepeat, at that return's own peak;
// none when it does not repeat.
std::optional<std::size_t> Period(const std::vector<double>& own) {
    std::size_t lag = 1;
    while (lag < own.size() && own[lag] > kLobe * own[0]) ++lag;
    while (lag < own.size() && own[lag] < kRepeat * own[0]) ++lag;
    if (lag >= own.size()) return std::nullopt;
    while (lag + 1 < own.size() && own[lag + 1] > own[lag]) ++lag;
    return lag;
}

}  // namespace

std::optional<MeasuredDelay> MeasureDelay(const std::vector<float>& input, std::uint32_t inChannels,
                                          const std::vector<float>& output, std::uint32_t outChannels,
                                          std::uint32_t maxLag) {
    const std::vector<double> x = MonoSum(input, inChannels), y = MonoSum(output, outChannels);
    const auto first = std::find_if(x.begin(), x.end(), [](double v) { return v != 0.0; });
    const auto start = static_cast<std::size_t>(first - x.begin());
    if (start >= x.size() || start >= y.size() ||
        std::all_of(y.begin() + static_cast<std::ptrdiff_t>(start), y.end(), [](double v) { return v == 0.0; }))
        return std::nullopt;
    // The whole input from its onset against the output at each lag, as
    // far as the output goes: the overlap shrinks with the lag.
    const std::size_t lags = std::min<std::size_t>(maxLag, y.size() - start - 1);
    std::vector<double> sums = Sums(x, y, start, x.size(), lags);
    // The transform's rounding: the exact sums around its peak.
    auto best = static_cast<std::size_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
    for (std::size_t lag = best > 2 ? best - 2 : 0, last = std::min(lags, best + 2); lag <= last; ++lag)
        sums[lag] = Sum(x, y, start, x.size(), lag);
    best = static_cast<std::size_t>(std::max_element(sums.begin(), sums.end()) - sums.begin());
    // Its normalised correlation, over the frames of the input the output overlaps there.
    const std::vector<double> ex = Energy(x), ey = Energy(y);
    const std::size_t overlap = std::min(x.size(), y.size() - best) - start;
    const double xx = Between(ex, start, start + overlap), yy = Between(ey, start + best, start + best + overlap);
    MeasuredDelay found{static_cast<std::uint32_t>(best), xx > 0.0 && yy > 0.0 ? sums[best] / std::sqrt(xx * yy) : 0.0,
                        std::max(kFloor, kChance / std::sqrt(static_cast<double>(overlap))), std::nullopt};
    // A rival peak nearly as high: an input that repeats (a tone) or a chain
    // with two paths. Only the first makes the delay ambiguous: the input
    // then correlates with itself nearly perfectly a short period later, or
    // is too short to tell; a lobe over every lag, or wider than any
    // period a delay is told over, is an input that hardly changes.
    const auto [low, high] = Lobe(sums, best);
    const auto rival = Rival(sums, best);
    if (lags > 0 && ((low == 0 && high == lags) || high - low > kLongPeriod)) {
        found.alsoAt = static_cast<std::uint32_t>(best == lags ? 0 : lags);
        return found;
    }
    if (!rival || sums[*rival] < kRival * sums[best]) return found;
    const std::size_t window = std::min(kBlock, (x.size() - start) / 2);
    const std::size_t ownLags = std::min(lags, x.size() - start - window);
    std::vector<double> own;
    if (window > 0 && ownLags > 0) {
        own = Sums(x, x, start, start + window, ownLags);
        const double zero = Between(ex, start, start + window);
        for (std::size_t lag = 0; lag <= ownLags; ++lag) {
            const double shifted = Between(ex, start + lag, start + lag + window);
            own[lag] = zero > 0.0 && shifted > 1e-6 * zero ? own[lag] / std::sqrt(zero * shifted) : 0.0;
        }
    }
    const auto period = own.empty() ? std::nullopt : Period(own);
    if (own.empty() || (period && *period < kLongPeriod)) found.alsoAt = static_cast<std::uint32_t>(*rival);
    return found;
}

}  // namespace ApoHost
