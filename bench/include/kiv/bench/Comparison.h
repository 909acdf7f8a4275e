// Benchmarks as comparisons: every measured case is registered once for our
// code ("<case>/ours") and once for each named peer ("<case>/peer-<name>"),
// runs several repetitions, and is reported by its median. After the runs the
// ratio ours / peer of the medians is printed per case, for the time and for
// every counter named "*_us" (latencies). A counter "rt_share" of our run is
// printed as its own row: the share of real time the case takes.
// bench/run reads the same names from the JSON output of every benchmark.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace KivBench {

inline constexpr int kRepetitions = 9;

// Registers `function(state, args...)` as "<name>/ours" or "<name>/peer-<peer>".
template <class Function, class... Args>
benchmark::internal::Benchmark* Register(const std::string& name, const std::string& who, Function&& function,
                                         Args&&... args)
{
    const std::string full = name + "/" + (who == "ours" ? who : "peer-" + who);
    auto* b = benchmark::RegisterBenchmark(full.c_str(), std::forward<Function>(function), std::forward<Args>(args)...);
    b->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->UseRealTime();
    return b;
}

// Console output as usual, then the ratio table of the medians.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median" || run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            Median& m = m_medians[name];
            m.time = run.GetAdjustedRealTime();
            m.unit = benchmark::GetTimeUnitString(run.time_unit);
            for (const auto& [key, counter] : run.counters) m.counters[key] = counter.value;
            m_order.push_back(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const
    {
        std::printf("\nMedian of %d repetitions; ratio ours / peer (below 1: ours is faster)\n", kRepetitions);
        std::printf("%-40s %-18s %12s %12s %8s\n", "case", "peer", "ours", "peer", "ratio");
        for (const std::string& name : m_order) {
            const auto [test, who] = Split(name);
            const auto share = m_medians.at(name).counters.find("rt_share");
            if (who == "ours" && share != m_medians.at(name).counters.end()) {
                std::printf("%-40s %-18s %12s %12s %7.2g\n", (test + " share of real time").c_str(), "real time", "",
                            "", share->second);
            }
            if (who.rfind("peer-", 0) != 0) continue;
            const auto ours = m_medians.find(test + "/ours");
            if (ours == m_medians.end()) continue;
            const Median& peer = m_medians.at(name);
            const std::string peerName = who.substr(5);
            std::printf("%-40s %-18s %10.1f%-2s %10.1f%-2s %7.2fx\n", test.c_str(), peerName.c_str(),
                        ours->second.time, ours->second.unit, peer.time, peer.unit, ours->second.time / peer.time);
            for (const auto& [key, value] : ours->second.counters) {
                if (key.size() < 3 || key.compare(key.size() - 3, 3, "_us") != 0) continue;
                const auto other = peer.counters.find(key);
                if (other == peer.counters.end() || other->second <= 0) continue;
                std::printf("%-40s %-18s %12.4g %12.4g %7.2fx\n", (test + " " + key).c_str(), peerName.c_str(), value,
                            other->second, value / other->second);
            }
        }
    }

private:
    struct Median {
        double time = 0;
        const char* unit = "";
        std::map<std::string, double> counters;
    };

    // "<case>/<who>"; the case may hold slashes itself.
    static std::pair<std::string, std::string> Split(const std::string& name)
    {
        const auto slash = name.rfind('/');
        if (slash == std::string::npos) return {name, ""};
        return {name.substr(0, slash), name.substr(slash + 1)};
    }

    std::map<std::string, Median> m_medians;
    std::vector<std::string> m_order;
};

// The main of every comparison benchmark.
inline int Main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}

}  // namespace KivBench
