// Repetitions with a "min" statistic, and a console reporter that keeps the
// fastest repetition of every benchmark for a summary table printed after the
// runs (the minimum is the figure least disturbed by other load on the
// machine).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace Kiv::Bench {

inline benchmark::internal::Benchmark* FastestOf(benchmark::internal::Benchmark* b, int repetitions) {
    return b->Repetitions(repetitions)->ComputeStatistics(
        "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

class FastestRepetitionReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min" && !run.error_occurred)
                m_times[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // Fastest repetition of "<name>/<args>" in the reporter's time unit; -1 when it did not run.
    double Fastest(const std::string& key) const {
        const auto it = m_times.find(key);
        return it == m_times.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace Kiv::Bench
