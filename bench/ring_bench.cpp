// Ring throughput for 1 KiB blocks written and read back, beside the two
// plain memcpys of the same bytes (the limit) and an established
// single-producer/single-consumer ring. Prints the median ratios of
// interleaved repetitions at the end (BenchRatios.h).
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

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

// The block copied in and the block copied out, both cache-line aligned for
// every candidate: a copy's speed depends on where its ends fall in a line,
// and heap vectors would give each candidate (and each run) another offset.
struct Blocks {
    LineAligned src{kBlock}, dst{kBlock};
    Blocks() { std::memset(src.data(), 1, kBlock); }
};

// One 1 KiB block in and out again, per candidate; the benchmarks and the
// interleaved rounds below run the same steps.
struct MemcpyCase {
    Blocks io;
    LineAligned mid{kRingBytes};
    size_t pos = 0;
    // The ring copies a run-time length; so must the limit, or the compiler
    // inlines a fixed-size copy that is not what the ring is measured against.
    size_t block = kBlock;
    MemcpyCase() { benchmark::DoNotOptimize(block); }
    void step()
    {
        std::memcpy(mid.data() + pos, io.src.data(), block);
        std::memcpy(io.dst.data(), mid.data() + pos, block);
        benchmark::DoNotOptimize(io.dst.data());
        benchmark::DoNotOptimize(mid.data());
        pos = (pos + kBlock) & (kRingBytes - 1);
    }
};

struct SharedRingCase {
    Blocks io;
    LineAligned data{kRingBytes};
    SharedRing r{};
    SharedRingCase() { ringInit(&r, 4, kRingBytes / 4, data.data(), 1, 4, 1); }
    void step()
    {
        ringWrite(&r, io.src.data(), kBlock / 4);
        ringRead(&r, io.dst.data(), kBlock / 4);
        benchmark::DoNotOptimize(io.dst.data());
    }
};

struct SharedRingOffsetCase {
    Blocks io;
    LineAligned mem{64 + kRingBytes};
    // The header ends where the first cache line does, so the data is aligned.
    SharedRingOffset* h = reinterpret_cast<SharedRingOffset*>(mem.data() + 64 - RING_OFFSET_HEADER_BYTES);
    SharedRingOffsetCase() { ringInitOffset(RING_OFFSET_HEADER_BYTES, h, 4, kRingBytes / 4); }
    void step()
    {
        ringWriteOffset(h, io.src.data(), kBlock / 4);
        ringReadOffset(h, io.dst.data(), kBlock / 4);
        benchmark::DoNotOptimize(io.dst.data());
    }
};

struct BoostSpscCase {
    Blocks io;
    boost::lockfree::spsc_queue<uint8_t, boost::lockfree::capacity<kRingBytes>> q;
    void step()
    {
        q.push(io.src.data(), kBlock);
        q.pop(io.dst.data(), kBlock);
        benchmark::DoNotOptimize(io.dst.data());
    }
};

template <class Case>
void runCase(benchmark::State& state)
{
    auto c = std::make_unique<Case>();
    for (auto _ : state) c->step();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_Memcpy(benchmark::State& state) { runCase<MemcpyCase>(state); }
void BM_SharedRing(benchmark::State& state) { runCase<SharedRingCase>(state); }
void BM_SharedRingOffset(benchmark::State& state) { runCase<SharedRingOffsetCase>(state); }
void BM_BoostSpsc(benchmark::State& state) { runCase<BoostSpscCase>(state); }

template <class Case>
benchratios::Chunk chunkOf(Case* c)
{
    return [c](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) c->step();
    };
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

    // The ratios: the four candidates in interleaved rounds of 2000 blocks.
    MemcpyCase memcpyCase;
    SharedRingCase ringCase;
    SharedRingOffsetCase offsetCase;
    auto boostCase = std::make_unique<BoostSpscCase>();
    auto t = benchratios::interleavedRounds(
        {chunkOf(&memcpyCase), chunkOf(&ringCase), chunkOf(&offsetCase), chunkOf(boostCase.get())}, 2000, 400);
    // Throughput relative to the limit: the limit's time over the candidate's.
    auto faster = [](double candidate, double baseline) { return baseline / candidate; };
    std::printf(
        "\nthroughput relative to memcpy, %zu interleaved rounds on one core "
        "(min / median / max; 1.0 = the limit):\n",
        t[0].size());
    const char* names[] = {"BM_SharedRing", "BM_SharedRingOffset", "BM_BoostSpsc"};
    for (int i = 0; i < 3; ++i) {
        auto s = benchratios::ratios(t[size_t(i) + 1], t[0], faster);
        std::printf("  %-22s %.2f / %.2f / %.2f\n", names[i], s.min, s.median, s.max);
    }
    auto peer = benchratios::ratios(t[1], t[3], faster);
    std::printf("  SharedRing vs boost spsc_queue: %.2f / %.2f / %.2fx\n", peer.min, peer.median, peer.max);
    benchmark::Shutdown();
    return 0;
}
