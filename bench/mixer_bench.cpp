// Capture delivery and the playback mix at 32, 256 and 2048 frames, with
// every channel of both clients enabled (audio-driver stereo rings, ASIO mono
// rings), routes and links active and both virtual pairs on; beside each, a
// plain pass that reads and writes the same sample bytes with strided copies
// (the limit). Prints ns per frame and the median ratio to the plain pass
// over interleaved repetitions (BenchRatios.h).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatios.h"
#include "Mixer.h"

namespace {

constexpr uint32_t kRingFrames = 8192;

class HeapPool : public MixerPool {
public:
    void* allocateNonPaged(size_t bytes) override { return ::operator new(bytes); }
    void freeNonPaged(void* memory) override { ::operator delete(memory); }
};

// Everything a pass touches: three stereo rings and six mono rings per
// direction, the routed buffers and a playback block ring.
struct Rig {
    uint32_t n;
    HeapPool pool;
    std::unique_ptr<MixerTables> tables = std::make_unique<MixerTables>();
    SettingsRecord settings{};
    StatusBlock status{};
    MixContext cx{};
    std::vector<int32_t> waveData[2][3];
    SharedRing wave[2][3]{};
    std::vector<uint8_t> asioMemory[2][6];
    SharedRingOffset* asio[2][6]{};
    std::vector<int32_t> capture;
    std::vector<int32_t> blockData;
    SharedRing blocks{};

    explicit Rig(uint32_t frames) : n(frames)
    {
        settingsDefaults(&settings);
        allocRoutedBuffers(tables.get(), &pool);
        cx = MixContext{&settings, &status, n, true};
        status.metersOn = 1;
        for (uint32_t d = 0; d < 2; ++d) {
            for (uint32_t p = 0; p < 3; ++p) {
                waveData[d][p].assign(size_t(kRingFrames) * 2, 0x1000 << p);
                ringInit(&wave[d][p], 8, kRingFrames, waveData[d][p].data(), 2, 4, 0);
                registerFifoRing(tables.get(), CLIENT_SLOT_WAVERT, d, 2 * p, &wave[d][p]);
                registerFifoRing(tables.get(), CLIENT_SLOT_WAVERT, d, 2 * p + 1, &wave[d][p]);
            }
            for (uint32_t c = 0; c < 6; ++c) {
                asioMemory[d][c].assign(RING_OFFSET_HEADER_BYTES + size_t(kRingFrames) * 4, 0);
                asio[d][c] = reinterpret_cast<SharedRingOffset*>(asioMemory[d][c].data());
                ringInitOffset(RING_OFFSET_HEADER_BYTES, asio[d][c], 4, kRingFrames);
                RingView v = ringMakeView(asio[d][c], kRingFrames, 4, RING_OFFSET_HEADER_BYTES);
                attachAsioRing(tables.get(), d, c, &v);
            }
            tables->channelMask[CLIENT_SLOT_WAVERT][d] = 0x3F;
            tables->channelMask[CLIENT_SLOT_ASIO][d] = 0x3F;
        }
        // Outputs 5/6 of each client feed the other's inputs 5/6, device
        // inputs 1/2 are added there too, and both virtual pairs are on.
        for (uint32_t c = 4; c < 6; ++c) {
            settings.routing[CLIENT_SLOT_WAVERT][c] = RoutingEntry{1, 1, CLIENT_SLOT_ASIO, 0, c, 0, 0};
            settings.routing[CLIENT_SLOT_ASIO][c] = RoutingEntry{1, 1, CLIENT_SLOT_WAVERT, 0, c, 0, 0};
            settings.routing[CLIENT_SLOT_3][c - 4] = RoutingEntry{1, 0, CLIENT_SLOT_ASIO, 0, c, 0, 0};
        }
        settings.mixVirtual12 = 1;
        settings.mixVirtual34 = 1;
        capture.assign(size_t(n) * 4, 0x100);
        blockData.assign(size_t(n) * 4 * 4, 0);
        ringInit(&blocks, n * 16, 4, blockData.data(), 4, 4, 1);
    }
    ~Rig() { freeRoutedBuffers(tables.get(), &pool); }

    // The clients' side of one period, by index only: fresh output data to
    // mix, room in the input rings.
    void clientsStep()
    {
        for (uint32_t p = 0; p < 3; ++p) {
            ringAdvanceWrite(&wave[MIX_OUTPUT][p], n);
            ringAdvanceRead(&wave[MIX_INPUT][p], ringReadable(&wave[MIX_INPUT][p]));
        }
        for (uint32_t c = 0; c < 6; ++c) {
            ringAdvanceWrite(asio[MIX_OUTPUT][c], n);
            ringAdvanceRead(asio[MIX_INPUT][c], ringReadable(asio[MIX_INPUT][c]));
        }
        ringAdvanceRead(&blocks, ringReadable(&blocks));
    }
};

void setFrames(benchmark::State& state, uint32_t n)
{
    // Inverted rate of frames: seconds per frame, which the console shows
    // with its own prefix (ns); the summary below scales it to nanoseconds.
    state.counters["time_per_frame"] =
        benchmark::Counter(double(state.iterations()) * n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Deliver(benchmark::State& state)
{
    Rig rig(uint32_t(state.range(0)));
    for (auto _ : state) {
        rig.clientsStep();
        deliverCaptureBlock(rig.tables.get(), &rig.cx, rig.capture.data());
        benchmark::ClobberMemory();
    }
    setFrames(state, rig.n);
}

void BM_Mix(benchmark::State& state)
{
    Rig rig(uint32_t(state.range(0)));
    for (auto _ : state) {
        rig.clientsStep();
        mixPlaybackBlock(rig.tables.get(), &rig.cx, &rig.blocks);
        benchmark::ClobberMemory();
    }
    setFrames(state, rig.n);
}

// The limit of delivery: the block's channels copied into every client input
// (3 stereo rings, 6 mono rings), at the same strides, and device inputs 1/2
// into the routed buffers their routes feed.
void BM_PlainDeliver(benchmark::State& state)
{
    Rig rig(uint32_t(state.range(0)));
    const uint32_t n = rig.n;
    std::vector<int32_t> routed(size_t(n) * 2);
    for (auto _ : state) {
        rig.clientsStep();
        const int32_t* block = rig.capture.data();
        for (uint32_t c = 0; c < 6; ++c) {
            int32_t* w = rig.waveData[MIX_INPUT][c / 2].data() + (c % 2);
            int32_t* a = reinterpret_cast<int32_t*>(rig.asioMemory[MIX_INPUT][c].data() + RING_OFFSET_HEADER_BYTES);
            for (uint32_t i = 0; i < n; ++i) {
                w[size_t(i) * 2] = block[size_t(i) * 4 + (c % 4)];
                a[i] = block[size_t(i) * 4 + (c % 4)];
            }
        }
        for (uint32_t j = 0; j < 2; ++j)
            for (uint32_t i = 0; i < n; ++i) routed[size_t(j) * n + i] = block[size_t(i) * 4 + j];
        benchmark::ClobberMemory();
    }
    setFrames(state, n);
}

// The limit of the mix: every move the pass makes, as a strided copy. Each
// client output into its block column; outputs 3 to 6 of both clients a
// second time into columns 1/2 (the two virtual pairs); outputs 5/6 of both
// clients into a routed buffer each.
void BM_PlainMix(benchmark::State& state)
{
    Rig rig(uint32_t(state.range(0)));
    const uint32_t n = rig.n;
    std::vector<int32_t> routed(size_t(n) * 4);
    for (auto _ : state) {
        rig.clientsStep();
        int32_t* block = rig.blockData.data();
        for (uint32_t c = 0; c < 6; ++c) {
            const int32_t* w = rig.waveData[MIX_OUTPUT][c / 2].data() + (c % 2);
            const int32_t* a =
                reinterpret_cast<const int32_t*>(rig.asioMemory[MIX_OUTPUT][c].data() + RING_OFFSET_HEADER_BYTES);
            for (uint32_t i = 0; i < n; ++i) {
                block[size_t(i) * 4 + (c % 4)] = w[size_t(i) * 2];
                block[size_t(i) * 4 + ((c + 1) % 4)] = a[i];
            }
            if (c >= 2) {
                for (uint32_t i = 0; i < n; ++i) {
                    block[size_t(i) * 4 + (c % 2)] = w[size_t(i) * 2];
                    block[size_t(i) * 4 + ((c + 1) % 2)] = a[i];
                }
            }
            if (c >= 4) {
                int32_t* rw = routed.data() + size_t(c - 4) * 2 * n;
                for (uint32_t i = 0; i < n; ++i) {
                    rw[i] = w[size_t(i) * 2];
                    rw[n + i] = a[i];
                }
            }
        }
        benchmark::ClobberMemory();
    }
    setFrames(state, n);
}

BENCHMARK(BM_Deliver)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_PlainDeliver)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_Mix)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(BM_PlainMix)->Arg(32)->Arg(256)->Arg(2048);

}  // namespace

int main(int argc, char** argv)
{
    benchratios::Collector collector("time_per_frame");
    benchratios::benchRun(argc, argv, &collector);
    auto& v = collector.values;
    auto over = [](double candidate, double baseline) { return candidate / baseline; };
    std::printf(
        "\nns per frame, pass beside its plain copy, median of the interleaved repetitions "
        "(ratio min / median / max; 1.0 = the limit):\n");
    for (const char* frames : {"32", "256", "2048"}) {
        for (auto [pass, plain] : {std::pair{"BM_Deliver", "BM_PlainDeliver"}, std::pair{"BM_Mix", "BM_PlainMix"}}) {
            const auto& a = v[std::string(pass) + "/" + frames];
            const auto& b = v[std::string(plain) + "/" + frames];
            auto nsA = benchratios::spreadOf(a);
            auto nsB = benchratios::spreadOf(b);
            auto r = benchratios::ratios(a, b, over);
            if (r.valid)
                std::printf("  %-11s %5s frames: %7.2f ns vs %7.2f ns  ratio %.2f / %.2f / %.2f\n", pass, frames,
                            nsA.median * 1e9, nsB.median * 1e9, r.min, r.median, r.max);
        }
    }
    benchmark::Shutdown();
    return 0;
}
