// Benchmarks as comparisons: every measured case is registered once for our
// code ("<case>/ours") and once for each named peer ("<case>/peer-<name>"),
// or as a cost of ours alone ("<case>/cost"). Each runs several repetitions,
// interleaved in random order with those of every other registered run, so
// that a burst of load on the machine falls on both sides of a ratio. A case
// is reported by the median of its repetitions, in thread CPU time beside
// wall time, with the quartiles as its spread. The ratio ours / peer is the
// ratio of the CPU-time medians; its spread runs from the lower quartile of
// ours over the upper of the peer to the upper over the lower.
//
// Counters: "audio_s" (seconds of audio one iteration processes) turns a
// time into a share of real time; counters named "*_us" (latencies, e.g. a
// 99th percentile) are printed beside the time and ratioed like it;
// "*_share" counters are printed as shares of real time.
// bench/run reads the same names from the JSON output of every benchmark.
//
// AddGoal names a figure the run should stay below (a run's share of real
// time, or one of its "*_share" counters); Main prints every goal after the
// table, met or NOT MET, as bench/run prints its goals.
//
// RegisterPair registers ours and a peer whose outputs are compared before
// the timing: the peer's run first runs both bodies on a CheckLoop (the same
// input, fresh objects, a fixed number of untimed iterations), compares what
// each body handed to Record and labels itself with the result: "agrees ..."
// or "DIFFERS ...".
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace KivBench {

inline constexpr int kRepetitions = 9;

inline double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

// Registers `function(state, args...)` as "<name>/ours", "<name>/cost" or
// "<name>/peer-<peer>".
template <class Function, class... Args>
benchmark::internal::Benchmark* Register(const std::string& name, const std::string& who, Function&& function,
                                         Args&&... args)
{
    const std::string full = name + "/" + (who == "ours" || who == "cost" ? who : "peer-" + who);
    auto* b = benchmark::RegisterBenchmark(full.c_str(), std::forward<Function>(function), std::forward<Args>(args)...);
    b->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
    b->ComputeStatistics("q1", [](const std::vector<double>& v) { return Quantile(v, 0.25); });
    b->ComputeStatistics("q3", [](const std::vector<double>& v) { return Quantile(v, 0.75); });
    return b;
}

// Seconds of audio one iteration processes, for the share of real time.
template <class State>
void SetAudioPerIteration(State& state, double seconds) {
    state.counters["audio_s"] = benchmark::Counter(seconds);
}

// Watches every output block at a few nanoseconds a block: the largest
// magnitude's bit pattern, at or above an infinity's when any value was an
// infinity or a NaN.
class FiniteWatch {
public:
    void Add(const float* data, std::size_t count)
    {
        std::uint32_t worst = m_worst;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, data + i, 4);
            worst = std::max(worst, bits & 0x7fffffffu);
        }
        m_worst = worst;
    }
    // False (and the run marked failed) when a block held a NaN or an infinity.
    template <class State>
    bool Check(State& state) const
    {
        if (m_worst < 0x7f800000u) return true;
        state.SkipWithError("the output is not finite");
        return false;
    }

private:
    std::uint32_t m_worst = 0;
};

template <class State>
bool CheckFinite(State& state, const float* data, std::size_t count) {
    FiniteWatch watch;
    watch.Add(data, count);
    return watch.Check(state);
}

// Seconds of CPU time the calling thread has used.
inline double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Stands in for benchmark::State in a benchmark's body written for either
// (`auto& state`): runs it a fixed number of iterations, untimed, and keeps
// what it hands to Record.
class CheckLoop {
public:
    explicit CheckLoop(benchmark::IterationCount iterations) : m_iterations(iterations) {}
    struct __attribute__((unused)) Value {};
    class Iterator {
    public:
        explicit Iterator(benchmark::IterationCount left) : m_left(left) {}
        bool operator!=(const Iterator&) const { return m_left != 0; }
        void operator++() { --m_left; }
        Value operator*() const { return {}; }

    private:
        benchmark::IterationCount m_left;
    };
    Iterator begin() const { return Iterator(m_iterations); }
    Iterator end() const { return Iterator(0); }
    benchmark::IterationCount iterations() const { return m_iterations; }
    void PauseTiming() {}
    void ResumeTiming() {}
    void SetItemsProcessed(std::int64_t) {}
    void SetLabel(const std::string& label) { m_label = label; }
    void SkipWithError(const char* error) { m_error = error; }
    benchmark::UserCounters counters;

    template <class T>
    void Keep(const T* data, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) m_kept.push_back(static_cast<double>(data[i]));
    }
    const std::vector<double>& Kept() const { return m_kept; }
    const std::string& Label() const { return m_label; }
    const std::string& Error() const { return m_error; }

private:
    benchmark::IterationCount m_iterations;
    std::vector<double> m_kept;
    std::string m_label, m_error;
};

// What a body's iteration produced, kept on a CheckLoop (nothing in a timed run).
template <class T>
void Record(benchmark::State&, const T*, std::size_t) {}
template <class T>
void Record(CheckLoop& loop, const T* data, std::size_t count) {
    loop.Keep(data, count);
}

// How two bodies' outputs are compared over `iterations` iterations: for
// float outputs, the difference's power relative to ours' in dB against
// `tolerance` (a limit in dB: rounding stays far below it, other work
// does not); for integer outputs (`relative` false), the largest absolute
// difference against `tolerance`.
struct Check {
    double tolerance;
    bool relative = true;
    benchmark::IterationCount iterations = 32;
};

inline std::string Agreement(const std::vector<double>& ours, const std::vector<double>& peer, const Check& check) {
    char text[256];
    if (ours.size() != peer.size() || ours.empty()) {
        std::snprintf(text, sizeof(text), "DIFFERS: %zu values against ours' %zu", peer.size(), ours.size());
        return text;
    }
    double peak = 0.0, worst = 0.0, power = 0.0, error = 0.0;
    std::size_t off = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        peak = std::max(peak, std::fabs(ours[i]));
        const double d = std::fabs(ours[i] - peer[i]);
        worst = std::max(worst, d);
        off += d > 0.0 ? 1 : 0;
        power += ours[i] * ours[i];
        error += d * d;
    }
    const double level = 10.0 * std::log10(std::max(error, 1e-300) / std::max(power, 1e-300));
    const double measure = check.relative ? level : worst;
    const bool agrees = measure <= check.tolerance;
    if (error == 0.0) {
        std::snprintf(text, sizeof(text), "agrees: identical, %zu values", ours.size());
    } else if (check.relative) {
        std::snprintf(text, sizeof(text),
                      "%s: the difference %.0f dB re ours (limit %.0f dB), at most %.2g of ours' peak, %zu values",
                      agrees ? "agrees" : "DIFFERS", level, check.tolerance, peak > 0.0 ? worst / peak : worst,
                      ours.size());
    } else {
        std::snprintf(text, sizeof(text), "%s: largest difference %.4g (tolerance %.4g), %zu of %zu values differ",
                      agrees ? "agrees" : "DIFFERS", measure, check.tolerance, off, ours.size());
    }
    return text;
}

// Registers `peer(state, args...)` as "<name>/peer-<peer>", compared with
// `ours(state, args...)`: both bodies are generic in their state (written
// for `auto& state`). The peer's first run compares the two on CheckLoops
// before it times; every run of it is labelled with the result (after the
// label the body set on its CheckLoop, if any).
template <class Ours, class Peer, class... Args>
void RegisterPeer(const std::string& name, const std::string& peer, const Check& check, Ours ours, Peer peerBody,
                  Args... args)
{
    const std::string key = name + "/" + peer;
    Register(name, peer, [=](benchmark::State& state) {
        static std::map<std::string, std::string> labels;
        auto at = labels.find(key);
        if (at == labels.end()) {
            CheckLoop a(check.iterations), b(check.iterations);
            ours(a, args...);
            peerBody(b, args...);
            std::string label = b.Label().empty() ? "" : b.Label() + "; ";
            if (!a.Error().empty() || !b.Error().empty()) {
                label += "NOT CHECKED: " + (a.Error().empty() ? b.Error() : a.Error());
            } else {
                label += Agreement(a.Kept(), b.Kept(), check);
            }
            at = labels.emplace(key, label).first;
        }
        peerBody(state, args...);
        state.SetLabel(at->second);
    });
}

// "<name>/ours" and one peer compared with it (RegisterPeer).
template <class Ours, class Peer, class... Args>
void RegisterPair(const std::string& name, const std::string& peer, const Check& check, Ours ours, Peer peerBody,
                  Args... args)
{
    Register(name, "ours", [=](benchmark::State& state) { ours(state, args...); });
    RegisterPeer(name, peer, check, ours, peerBody, args...);
}

// A music-like test signal, made once before the timing from a fixed seed:
// per channel a few partials of its own pitch with slow swells and note
// changes, over pink-ish noise, peaking near -6 dBFS; every channel differs.
// Blocks are taken in turn from the whole, so each iteration sees new input.
class Signal {
public:
    Signal(std::size_t channels, double rate, double seconds = 4.0, std::uint32_t seed = 0x5eed)
        : m_channels(channels), m_frames(static_cast<std::size_t>(rate * seconds)), m_data(channels * m_frames)
    {
        for (std::size_t c = 0; c < channels; ++c) {
            std::mt19937 rng(seed + static_cast<std::uint32_t>(c) * 7919u);
            std::normal_distribution<double> noise(0.0, 1.0);
            const double base[] = {110.0, 146.83, 196.0, 261.63, 329.63};
            double pink[3] = {0, 0, 0};
            double phase = 0.0;
            double pitch = base[c % 5];
            for (std::size_t f = 0; f < m_frames; ++f) {
                if (f % static_cast<std::size_t>(rate / 4) == 0) pitch = base[rng() % 5] * (1.0 + static_cast<double>(c) * 0.013);
                const double t = static_cast<double>(f) / rate;
                phase += 2.0 * M_PI * pitch / rate;
                double tone = 0.0;
                for (int k = 1; k <= 6; ++k) tone += std::sin(k * phase + c) / (k * k);
                const double swell = 0.6 + 0.4 * std::sin(2.0 * M_PI * (0.3 + 0.1 * c) * t);
                const double white = noise(rng);
                pink[0] = 0.997 * pink[0] + 0.03 * white;
                pink[1] = 0.985 * pink[1] + 0.08 * white;
                pink[2] = 0.95 * pink[2] + 0.15 * white;
                const double value = 0.3 * swell * tone + 0.05 * (pink[0] + pink[1] + pink[2] + 0.2 * white);
                m_data[c * m_frames + f] = static_cast<float>(std::clamp(value, -0.99, 0.99));
            }
        }
    }
    std::size_t Frames() const { return m_frames; }
    const float* Channel(std::size_t c) const { return m_data.data() + c * m_frames; }
    // The next `frames` of every channel into separate channel buffers.
    void Next(float* const* channels, std::size_t frames)
    {
        Advance(frames);
        for (std::size_t c = 0; c < m_channels; ++c) std::memcpy(channels[c], Channel(c) + m_at, frames * sizeof(float));
    }
    // The next `frames` of every channel interleaved.
    void NextInterleaved(float* out, std::size_t frames)
    {
        Advance(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            for (std::size_t c = 0; c < m_channels; ++c) out[f * m_channels + c] = Channel(c)[m_at + f];
        }
    }

private:
    void Advance(std::size_t frames)
    {
        m_at = m_next;
        if (m_at + frames > m_frames) m_at = 0;
        m_next = m_at + frames;
    }
    std::size_t m_channels, m_frames;
    std::vector<float> m_data;
    std::size_t m_at = 0, m_next = 0;
};

// A goal: the median of `run` ("<case>/<who>") below `limit`, a fraction of
// real time; `key` is "share" for the run's thread CPU time over the audio it
// processed, else the name of one of its "*_share" counters.
struct Goal {
    std::string text;
    std::string run;
    std::string key;
    double limit;
};

inline std::vector<Goal>& Goals()
{
    static std::vector<Goal> goals;
    return goals;
}

// Adds a goal that Main checks and prints after the table.
inline void AddGoal(Goal goal) { Goals().push_back(std::move(goal)); }

// Console output as usual, then the table of medians and ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            m_ran.insert(run.run_name.function_name);
            if (run.run_type != Run::RT_Aggregate || run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (m_stats.find(name) == m_stats.end()) m_order.push_back(name);
            Stats& s = m_stats[name][run.aggregate_name];
            s.cpu = run.GetAdjustedCPUTime();
            s.wall = run.GetAdjustedRealTime();
            s.unit = benchmark::GetTimeUnitString(run.time_unit);
            for (const auto& [key, counter] : run.counters) s.counters[key] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const
    {
        std::printf("\nMedian of %d interleaved repetitions, thread CPU time (quartile spread); wall time beside;\n"
                    "ratio ours / peer of the CPU medians (below 1: ours is faster) with its spread\n",
                    kRepetitions);
        std::printf("%-46s %-16s %-20s %-20s %-18s %s\n", "case", "peer", "ours cpu", "peer cpu", "ratio", "wall");
        for (const std::string& name : m_order) {
            const auto [test, who] = Split(name);
            if (!Complete(m_stats.at(name))) continue;
            const auto& ours = m_stats.at(name);
            if (who == "ours" || who == "cost") PrintShares(test, ours);
            if (who.rfind("peer-", 0) != 0) continue;
            const auto o = m_stats.find(test + "/ours");
            if (o == m_stats.end() || !Complete(o->second)) continue;
            const auto& a = o->second;
            const auto& b = ours;
            std::printf("%-46s %-16s %-20s %-20s %-18s %.2f\n", test.c_str(), who.substr(5).c_str(),
                        Cell(a, [](const Stats& s) { return s.cpu; }).c_str(),
                        Cell(b, [](const Stats& s) { return s.cpu; }).c_str(),
                        RatioCell(a, b, [](const Stats& s) { return s.cpu; }).c_str(),
                        a.at("median").wall / b.at("median").wall);
            for (const auto& [key, value] : a.at("median").counters) {
                if (key.size() < 3 || key.compare(key.size() - 3, 3, "_us") != 0) continue;
                if (b.at("median").counters.count(key) == 0) continue;
                const auto get = [key = key](const Stats& s) { return s.counters.at(key); };
                std::printf("%-46s %-16s %-20s %-20s %s\n", (test + " " + key).c_str(), who.substr(5).c_str(),
                            Cell(a, get, "us").c_str(), Cell(b, get, "us").c_str(), RatioCell(a, b, get).c_str());
            }
        }
    }

    // Every goal of a run that ran, met or NOT MET with its value; a goal
    // whose run gave no result is not met.
    void PrintGoals() const
    {
        bool any = false;
        for (const Goal& goal : Goals()) {
            if (m_ran.count(goal.run) == 0) continue;
            if (!any) std::printf("\ngoals\n");
            any = true;
            double value = 0.0;
            const bool measured = Fraction(goal, &value);
            const bool met = measured && value < goal.limit;
            char shown[32] = "no result";
            if (measured) std::snprintf(shown, sizeof(shown), "%.3g%%", 100.0 * value);
            std::printf("  %s %s (%s)\n", met ? "met    " : "NOT MET", goal.text.c_str(), shown);
        }
    }

private:
    struct Stats {
        double cpu = 0, wall = 0;
        const char* unit = "";
        std::map<std::string, double> counters;
    };
    using Aggregates = std::map<std::string, Stats>;

    static bool Complete(const Aggregates& a) { return a.count("median") && a.count("q1") && a.count("q3"); }

    template <class Get>
    static std::string Cell(const Aggregates& a, Get get, const char* unit = nullptr)
    {
        char text[64];
        const double m = get(a.at("median"));
        const double spread = m != 0 ? 100.0 * (get(a.at("q3")) - get(a.at("q1"))) / (2.0 * m) : 0.0;
        if (unit != nullptr) {
            std::snprintf(text, sizeof(text), "%.4g%s ±%.0f%%", m, unit, spread);
        } else {
            double seconds = m * Scale(a.at("median").unit);
            const char* shown = "s";
            for (const char* u : {"ms", "us", "ns"}) {
                if (seconds >= 1.0) break;
                seconds *= 1000.0;
                shown = u;
            }
            std::snprintf(text, sizeof(text), "%.3g%s ±%.0f%%", seconds, shown, spread);
        }
        return text;
    }
    template <class Get>
    static std::string RatioCell(const Aggregates& a, const Aggregates& b, Get get)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%.2f (%.2f-%.2f)", get(a.at("median")) / get(b.at("median")),
                      get(a.at("q1")) / get(b.at("q3")), get(a.at("q3")) / get(b.at("q1")));
        return text;
    }
    static void PrintShares(const std::string& test, const Aggregates& a)
    {
        const Stats& m = a.at("median");
        const auto audio = m.counters.find("audio_s");
        if (audio != m.counters.end() && audio->second > 0) {
            const double seconds = m.cpu * Scale(m.unit);
            std::printf("%-46s %-16s %-20s %-20s %.3g%%\n", (test + " share of real time").c_str(), "real time",
                        Cell(a, [](const Stats& s) { return s.cpu; }).c_str(), "", 100.0 * seconds / audio->second);
        }
        for (const auto& [key, value] : m.counters) {
            if (key.size() < 6 || key.compare(key.size() - 6, 6, "_share") != 0) continue;
            std::printf("%-46s %-16s %-20s %-20s %.3g%%\n", (test + " " + key).c_str(), "real time", "", "",
                        100.0 * value);
        }
    }
    // The goal's figure from its run's median, false when the run gave none.
    bool Fraction(const Goal& goal, double* value) const
    {
        const auto run = m_stats.find(goal.run);
        if (run == m_stats.end() || !Complete(run->second)) return false;
        const Stats& m = run->second.at("median");
        if (goal.key == "share") {
            const auto audio = m.counters.find("audio_s");
            if (audio == m.counters.end() || !(audio->second > 0)) return false;
            *value = m.cpu * Scale(m.unit) / audio->second;
            return true;
        }
        const auto counter = m.counters.find(goal.key);
        if (counter == m.counters.end()) return false;
        *value = counter->second;
        return true;
    }
    static double Scale(const std::string& unit)
    {
        if (unit == "ns") return 1e-9;
        if (unit == "us") return 1e-6;
        if (unit == "ms") return 1e-3;
        return 1.0;
    }

    // "<case>/<who>"; the case may hold slashes itself.
    static std::pair<std::string, std::string> Split(const std::string& name)
    {
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) return {name, ""};
        return {name.substr(0, slash), name.substr(slash + 1)};
    }

    std::map<std::string, Aggregates> m_stats;
    std::vector<std::string> m_order;
    std::set<std::string> m_ran;  // every run reported, failed ones too
};

// The main of every comparison benchmark: repetitions interleaved unless the
// command line says otherwise.
inline int Main(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    bool interleaving = false;
    for (int i = 1; i < argc; ++i) interleaving |= std::strstr(argv[i], "benchmark_enable_random_interleaving") != nullptr;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!interleaving) args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    reporter.PrintGoals();
    benchmark::Shutdown();
    return 0;
}

}  // namespace KivBench
