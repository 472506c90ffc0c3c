// Ring throughput for 1 KiB blocks written and read back, beside the two
// plain memcpys of the same bytes (the limit) and an established
// single-producer/single-consumer ring. Prints the median ratios of
// interleaved repetitions at the end (BenchRatios.h).
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchRatios.h"
#include "SharedRing.h"

namespace {

constexpr size_t kBlock = 1024;
constexpr uint32_t kRingBytes = 64 * 1024;

// The storage between the two copies is cache-line aligned for every
// candidate: ring data comes from pool or mapped ring memory, which is
// page-aligned, and the queue from the package aligns its own storage.
struct LineAligned {
    uint8_t* p;
    explicit LineAligned(size_t n) : p(static_cast<uint8_t*>(std::aligned_alloc(64, (n + 63) & ~size_t(63))))
    {
        std::memset(p, 0, n);
    }
    ~LineAligned() { std::free(p); }
    uint8_t* data() { return p; }
};

void BM_Memcpy(benchmark::State& state)
{
    std::vector<uint8_t> src(kBlock, 1), dst(kBlock);
    LineAligned mid(kRingBytes);
    size_t pos = 0;
    // The ring copies a run-time length; so must the limit, or the compiler
    // inlines a fixed-size copy that is not what the ring is measured against.
    size_t block = kBlock;
    benchmark::DoNotOptimize(block);
    for (auto _ : state) {
        std::memcpy(mid.data() + pos, src.data(), block);
        std::memcpy(dst.data(), mid.data() + pos, block);
        benchmark::DoNotOptimize(dst.data());
        benchmark::DoNotOptimize(mid.data());
        pos = (pos + kBlock) & (kRingBytes - 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_SharedRing(benchmark::State& state)
{
    std::vector<uint8_t> src(kBlock, 1), dst(kBlock);
    LineAligned data(kRingBytes);
    SharedRing r;
    ringInit(&r, 4, kRingBytes / 4, data.data(), 1, 4, 1);
    for (auto _ : state) {
        ringWrite(&r, src.data(), kBlock / 4);
        ringRead(&r, dst.data(), kBlock / 4);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_SharedRingOffset(benchmark::State& state)
{
    std::vector<uint8_t> src(kBlock, 1), dst(kBlock);
    LineAligned mem(64 + kRingBytes);
    // The header ends where the first cache line does, so the data is aligned.
    auto* h = reinterpret_cast<SharedRingOffset*>(mem.data() + 64 - RING_OFFSET_HEADER_BYTES);
    ringInitOffset(RING_OFFSET_HEADER_BYTES, h, 4, kRingBytes / 4);
    for (auto _ : state) {
        ringWriteOffset(h, src.data(), kBlock / 4);
        ringReadOffset(h, dst.data(), kBlock / 4);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_BoostSpsc(benchmark::State& state)
{
    std::vector<uint8_t> src(kBlock, 1), dst(kBlock);
    boost::lockfree::spsc_queue<uint8_t, boost::lockfree::capacity<kRingBytes>> q;
    for (auto _ : state) {
        q.push(src.data(), kBlock);
        q.pop(dst.data(), kBlock);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_SharedRing);
BENCHMARK(BM_SharedRingOffset);
BENCHMARK(BM_BoostSpsc);

}  // namespace

int main(int argc, char** argv)
{
    benchratios::Collector collector;
    benchratios::benchRun(argc, argv, &collector);
    auto& v = collector.values;
    // Throughput relative to the limit: the limit's time over the candidate's.
    auto faster = [](double candidate, double baseline) { return baseline / candidate; };
    std::printf("\nthroughput relative to memcpy, median of %zu interleaved repetitions "
                "(min / median / max; 1.0 = the limit):\n",
                v["BM_Memcpy"].size());
    for (const char* n : {"BM_SharedRing", "BM_SharedRingOffset", "BM_BoostSpsc"}) {
        auto s = benchratios::ratios(v[n], v["BM_Memcpy"], faster);
        if (s.valid) std::printf("  %-22s %.2f / %.2f / %.2f\n", n, s.min, s.median, s.max);
    }
    auto peer = benchratios::ratios(v["BM_SharedRing"], v["BM_BoostSpsc"], faster);
    if (peer.valid)
        std::printf("  SharedRing vs boost spsc_queue: %.2f / %.2f / %.2fx\n", peer.min, peer.median,
                    peer.max);
    benchmark::Shutdown();
    return 0;
}
