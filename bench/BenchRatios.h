// Ratios that hold on a busy machine: every benchmark runs several times,
// the repetitions of candidate and baseline interleaved in one process
// pinned to one core, and each ratio is the median of the per-repetition
// ratios (repetition i of the candidate over repetition i of its baseline),
// printed with its smallest and largest value.
//
// benchRun() adds its defaults in front of the command line, so any of them
// can still be overridden there (e.g. --benchmark_repetitions=3).
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchratios {

inline constexpr int kRepetitions = 9;

// The per-repetition values of one measure ("name" -> one value per
// repetition, in repetition order), collected from the runs and shown as
// the console's median line only.
class Collector : public benchmark::ConsoleReporter {
public:
    // Which number of a run is measured: a counter or, when empty, the
    // processor time per iteration (time the process was not running, which
    // a busy machine adds at random, is not counted).
    explicit Collector(std::string counter = {}) : m_counter(std::move(counter)) {}

    std::map<std::string, std::vector<double>> values;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        std::vector<Run> shown;
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration) {
                if (r.error_occurred) continue;
                const std::string name =
                    r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
                double v = r.GetAdjustedCPUTime();
                if (!m_counter.empty()) {
                    auto it = r.counters.find(m_counter);
                    if (it == r.counters.end()) continue;
                    v = it->second.value;
                }
                auto& list = values[name];
                const size_t at = r.repetition_index < 0 ? list.size() : size_t(r.repetition_index);
                if (list.size() <= at) list.resize(at + 1, 0.0);
                list[at] = v;
                if (r.repetitions <= 1) shown.push_back(r);
            } else if (r.aggregate_name == "median") {
                shown.push_back(r);
            }
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

private:
    std::string m_counter;
};

struct Spread {
    double min = 0, median = 0, max = 0;
    bool valid = false;
};

inline Spread spreadOf(std::vector<double> r)
{
    Spread s;
    r.erase(std::remove_if(r.begin(), r.end(), [](double x) { return !(x > 0); }), r.end());
    if (r.empty()) return s;
    std::sort(r.begin(), r.end());
    s.min = r.front();
    s.max = r.back();
    s.median = r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    s.valid = true;
    return s;
}

// ratio(a_i, b_i) over the repetitions both measures have.
inline Spread ratios(const std::vector<double>& a, const std::vector<double>& b,
                     const std::function<double(double, double)>& ratio)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] > 0 && b[i] > 0) r.push_back(ratio(a[i], b[i]));
    }
    return spreadOf(std::move(r));
}

// Chunks of a few hundred microseconds, interleaved: each round runs every
// step `iterations` times back to back, starting one step later than the
// round before, and keeps each chunk's processor time per iteration. A
// ratio of two chunks of one round compares runs a moment apart, on the
// same core, so it holds when the machine's load changes between rounds;
// its median over the rounds is the figure. The first rounds warm the
// caches and are not kept.
using Chunk = std::function<void(uint32_t iterations)>;

inline double threadCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

inline std::vector<std::vector<double>> interleavedRounds(const std::vector<Chunk>& steps, uint32_t iterations,
                                                          uint32_t rounds)
{
    const uint32_t warmup = rounds / 10 + 1;
    std::vector<std::vector<double>> perStep(steps.size());
    for (uint32_t round = 0; round < rounds + warmup; ++round) {
        for (size_t k = 0; k < steps.size(); ++k) {
            const size_t i = (k + round) % steps.size();
            const double t0 = threadCpuSeconds();
            steps[i](iterations);
            const double t = threadCpuSeconds() - t0;
            if (round >= warmup) perStep[i].push_back(t / iterations);
        }
    }
    return perStep;
}

// Pins the process to the core it runs on: the interleaved repetitions then
// share one core's caches and clock instead of whichever the scheduler picks.
// Returns the cores the process could run on before, for unpinning.
inline cpu_set_t pinToOneCore()
{
    cpu_set_t before;
    CPU_ZERO(&before);
    sched_getaffinity(0, sizeof before, &before);
    const int cpu = sched_getcpu();
    if (cpu < 0) return before;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) std::printf("pinned to core %d\n", cpu);
    return before;
}

// Initialises the library with the defaults above in front of the command
// line.
inline void benchInit(int argc, char** argv)
{
    static std::string repetitions = "--benchmark_repetitions=" + std::to_string(kRepetitions);
    static std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args;
    args.push_back(argv[0]);
    args.push_back(repetitions.data());
    args.push_back(interleave.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());
}

// Runs the benchmarks `spec` selects (empty: the command line's filter) into
// the collector, pinned to one core when asked and unpinned afterwards.
inline void runSelected(Collector* collector, bool pin, const std::string& spec = {})
{
    cpu_set_t before;
    if (pin) before = pinToOneCore();
    if (spec.empty())
        benchmark::RunSpecifiedBenchmarks(collector);
    else
        benchmark::RunSpecifiedBenchmarks(collector, spec);
    if (pin) sched_setaffinity(0, sizeof before, &before);
}

// Initialises the library and runs every benchmark into the collector.
inline void benchRun(int argc, char** argv, Collector* collector, bool pin = true)
{
    benchInit(argc, argv);
    runSelected(collector, pin);
}

}  // namespace benchratios
