#include "MeasureDelay.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "kiv/ox7u/Fft.h"

namespace ApoHost {

namespace {

// The input's window, from its first sound.
constexpr std::size_t kWindow = 16384;
// A peak this far above chance on a window (in standard deviations of the
// correlation of unrelated noise, 1/sqrt(window)), and never below kFloor.
constexpr double kChance = 5.0, kFloor = 0.3;
// Another peak at this share of the best one makes the delay ambiguous;
// the peak's lobe ends where the correlation falls below kLobe of it.
constexpr double kRival = 0.8, kLobe = 0.5;
// An input repeats where it correlates with itself this well again (a
// chain's changes to the sound may then move its peak by a period); and a
// period far longer than any effect's look-ahead.
constexpr double kRepeat = 0.98;
constexpr std::size_t kLongPeriod = 4096;

// The mono sum of each frame's channels.
std::vector<double> MonoSum(const std::vector<float>& samples, std::uint32_t channels) {
    std::vector<double> mono(samples.size() / channels);
    for (std::size_t i = 0; i < mono.size(); ++i)
        for (std::uint32_t c = 0; c < channels; ++c) mono[i] += samples[i * channels + c];
    return mono;
}

// Normalised correlation of x[start, start + length) with y[start + lag, ...).
double Correlation(const std::vector<double>& x, const std::vector<double>& y, std::size_t start, std::size_t length,
                   std::size_t lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (std::size_t n = start; n < start + length; ++n) {
        xy += x[n] * y[n + lag];
        xx += x[n] * x[n];
        yy += y[n + lag] * y[n + lag];
    }
    return xx > 0.0 && yy > 0.0 ? xy / std::sqrt(xx * yy) : 0.0;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeDeleter>;

AlignedFloats Floats(std::size_t count) {
    const std::size_t bytes = (count * sizeof(float) + 31) / 32 * 32;
    return AlignedFloats(static_cast<float*>(std::aligned_alloc(32, bytes)));
}

// The normalised correlation of x[start, start + window) with y from
// start + lag, for every lag from 0 to lags, through one real FFT a side.
// Lags where y holds almost nothing of its energy are 0: a tiny norm would
// blow the transform's rounding up.
std::vector<double> Correlations(const std::vector<double>& x, const std::vector<double>& y, std::size_t start,
                                 std::size_t window, std::size_t lags) {
    const std::size_t span = window + lags;
    std::uint32_t order = KivOx7uFftMinOrder;
    while ((std::size_t{1} << order) < span) ++order;
    const std::size_t n = std::size_t{1} << order;
    std::uint64_t planBytes = 0;
    KivOx7uFftGetPlanSize(order, &planBytes);
    AlignedFloats planMemory = Floats(static_cast<std::size_t>(planBytes + 3) / 4);
    auto* plan = reinterpret_cast<KivOx7uFftPlan*>(planMemory.get());
    KivOx7uFftInitPlan(order, plan);
    AlignedFloats a = Floats(n), b = Floats(n), fa = Floats(n), fb = Floats(n);
    std::fill(a.get(), a.get() + n, 0.0f);
    std::fill(b.get(), b.get() + n, 0.0f);
    double xx = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
        a[i] = static_cast<float>(x[start + i]);
        xx += x[start + i] * x[start + i];
    }
    for (std::size_t i = 0; i < span; ++i) b[i] = static_cast<float>(y[start + i]);
    KivOx7uFftForwardReal(plan, a.get(), fa.get());
    KivOx7uFftForwardReal(plan, b.get(), fb.get());
    // conj(X) Y in the packed split form: X[0] and X[N/2] are real.
    const std::size_t half = n / 2;
    fb[0] *= fa[0];
    fb[half] *= fa[half];
    for (std::size_t k = 1; k < half; ++k) {
        const float xr = fa[k], xi = fa[half + k], yr = fb[k], yi = fb[half + k];
        fb[k] = xr * yr + xi * yi;
        fb[half + k] = xr * yi - xi * yr;
    }
    KivOx7uFftInverseReal(plan, fb.get(), a.get(), fa.get());
    // The energy of each lag's stretch of y, from running sums.
    std::vector<double> energy(span + 1, 0.0);
    for (std::size_t i = 0; i < span; ++i) energy[i + 1] = energy[i] + y[start + i] * y[start + i];
    std::vector<double> yy(lags + 1);
    double most = 0.0;
    for (std::size_t lag = 0; lag <= lags; ++lag) most = std::max(most, yy[lag] = energy[lag + window] - energy[lag]);
    std::vector<double> r(lags + 1, 0.0);
    for (std::size_t lag = 0; lag <= lags; ++lag)
        if (yy[lag] > 1e-6 * most && xx > 0.0) r[lag] = a[lag] / std::sqrt(xx * yy[lag]);
    return r;
}

// The highest value outside the lobe around `peak` (where r stays above
// kLobe of r[peak]), and its index; none when the lobe covers everything.
std::optional<std::size_t> Rival(const std::vector<double>& r, std::size_t peak) {
    std::size_t low = peak, high = peak;
    while (low > 0 && r[low - 1] > kLobe * r[peak]) --low;
    while (high + 1 < r.size() && r[high + 1] > kLobe * r[peak]) ++high;
    std::optional<std::size_t> best;
    for (std::size_t lag = 0; lag < r.size(); ++lag)
        if ((lag < low || lag > high) && (!best || r[lag] > r[*best])) best = lag;
    return best;
}

// The first lag beyond the lobe at 0 where a signal's correlation with
// itself comes back to kRepeat of its peak, at that return's own peak; none
// when it does not repeat.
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
    // The input from its onset, up to a window; where the output is no
    // longer than the input (no run-on yet), half of it, so that lags remain.
    const std::size_t left = x.size() - start, outLeft = y.size() - start;
    std::size_t window = std::min({kWindow, left, outLeft});
    if (outLeft < window + std::min<std::size_t>(maxLag, outLeft / 2)) window = std::max<std::size_t>(outLeft / 2, 1);
    const std::size_t lags = std::min<std::size_t>(maxLag, outLeft - window);
    const std::vector<double> r = Correlations(x, y, start, window, lags);
    std::size_t best = static_cast<std::size_t>(std::max_element(r.begin(), r.end()) - r.begin());
    // The transform's rounding: the exact correlation around its peak.
    MeasuredDelay found{0, -2.0, std::max(kFloor, kChance / std::sqrt(static_cast<double>(window))), std::nullopt};
    for (std::size_t lag = best > 2 ? best - 2 : 0; lag <= std::min(lags, best + 2); ++lag)
        if (const double exact = Correlation(x, y, start, window, lag); exact > found.correlation)
            found.frames = static_cast<std::uint32_t>(lag), found.correlation = exact;
    best = found.frames;
    // A rival peak nearly as high: an input that repeats (a tone) or a chain
    // with two paths. Only the first makes the delay ambiguous: the input
    // then correlates with itself nearly perfectly a period later, or is too
    // short to tell.
    // A lobe over every lag: an input that hardly changes over them.
    if (lags > 0 && std::all_of(r.begin(), r.end(), [&](double v) { return v > kLobe * r[best]; })) {
        found.alsoAt = static_cast<std::uint32_t>(best == lags ? 0 : lags);
        return found;
    }
    const auto rival = Rival(r, best);
    if (!rival || r[*rival] < kRival * found.correlation) return found;
    const std::size_t ownLags = std::min(lags, left - window);
    const std::vector<double> own = ownLags > 0 ? Correlations(x, x, start, window, ownLags) : std::vector<double>{};
    const auto period = own.empty() ? std::nullopt : Period(own);
    if (!own.empty() && !period) return found;
    found.alsoAt = static_cast<std::uint32_t>(*rival);
    if (!period || *period < kLongPeriod) return found;
    // An input that repeats only after far more than any effect looks ahead:
    // the delay is the earliest of the peaks a period apart that does not lie
    // before the output's first sound (nothing comes out before its input),
    // when that sound is less than half a period before it.
    const auto sound = std::find_if(y.begin() + static_cast<std::ptrdiff_t>(start), y.end(),
                                    [](double v) { return v != 0.0; });
    const auto onset = static_cast<std::size_t>(sound - y.begin()) - start;
    const std::size_t p = *period, slack = p / 8;
    std::size_t earliest = best;
    while (earliest >= onset + p - slack) {
        const std::size_t to = earliest + slack - p, from = to > 2 * slack ? to - 2 * slack : 0;
        const auto peak = static_cast<std::size_t>(std::max_element(r.begin() + static_cast<std::ptrdiff_t>(from),
                                                                    r.begin() + static_cast<std::ptrdiff_t>(to + 1)) -
                                                   r.begin());
        if (r[peak] < kRival * found.correlation || peak < onset) break;
        earliest = peak;
    }
    if (earliest < onset || earliest - onset >= p / 2) return found;
    MeasuredDelay earliestPeak{0, -2.0, found.needed, std::nullopt};
    for (std::size_t lag = earliest > 2 ? earliest - 2 : 0; lag <= std::min(lags, earliest + 2); ++lag)
        if (const double exact = Correlation(x, y, start, window, lag); exact > earliestPeak.correlation)
            earliestPeak.frames = static_cast<std::uint32_t>(lag), earliestPeak.correlation = exact;
    return earliestPeak;
    return found;
}

}  // namespace ApoHost
