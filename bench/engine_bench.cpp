// Per-period cost of the capture and playback completions' data work at
// 192000 Hz: received packets unpacked where they arrived into a block, the block
// delivered to the clients' input rings; the clients' output rings mixed into
// a block and packed into a transfer buffer. Reported in ns per frame beside a
// plain copy of the same bytes, for 32, 256 and 2048 frames per period.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <sim/machine.h>

#include "AudioDevice.h"

#include "BenchRatios.h"
#include "Mixer.h"
#include "SettingsRecord.h"
#include "SharedRing.h"
#include "SimHost.h"
#include "TransferMath.h"

namespace {

constexpr uint32_t kRate = 192000;
constexpr uint32_t kRingFrames = 32768;

// One stereo pointer-addressed ring per channel pair, as the audio driver
// registers them, plus the engine-side buffers of one period.
struct Fixture {
    explicit Fixture(uint32_t frames) : frames(frames)
    {
        settingsDefaults(&settings);
        std::memset(&tables, 0, sizeof(tables));
        std::memset(&status, 0, sizeof(status));
        status.metersOn = 1;
        for (uint32_t d = 0; d < 2; ++d) {
            for (uint32_t pair = 0; pair < 3; ++pair) {
                auto& ring = rings[d][pair];
                data[d][pair].assign(size_t(kRingFrames) * 2, 0x12345600);
                ringInit(&ring, 8, kRingFrames, data[d][pair].data(), 2, 4, 0);
                for (uint32_t i = 0; i < 2; ++i) registerFifoRing(&tables, 0, d, pair * 2 + i, &ring);
            }
            tables.channelMask[0][d] = 0x3F;
        }
        blockData.assign(size_t(frames) * 4 * 8, 0);
        ringInit(&playbackBlocks, frames * 16, 8, blockData.data(), 4, 4, 1);
        block.assign(size_t(frames) * 4, 0x01020300);
        wire.assign(size_t(frames) * 12 + 1024 * 8, 0x5A);
    }

    // Keeps the client rings half full so every pass moves a whole period.
    void refill()
    {
        for (uint32_t pair = 0; pair < 3; ++pair) {
            rings[0][pair].writeIndex = (rings[0][pair].readIndex + kRingFrames / 2) & rings[0][pair].bigMask;
            rings[1][pair].readIndex = rings[1][pair].writeIndex;
        }
        playbackBlocks.readIndex = playbackBlocks.writeIndex;
    }

    uint32_t frames;
    SettingsRecord settings{};
    MixerTables tables{};
    StatusBlock status{};
    SharedRing rings[2][3]{};
    std::vector<uint32_t> data[2][3];
    SharedRing playbackBlocks{};
    std::vector<uint32_t> blockData;
    std::vector<uint32_t> block;
    std::vector<uint8_t> wire;
};

void capturePeriod(benchmark::State& state)
{
    Fixture f(static_cast<uint32_t>(state.range(0)));
    MixContext cx{&f.settings, &f.status, f.frames, true};
    // Packets of one period as the device sends them at 192 kHz.
    const uint32_t perPacket = kRate / 8000;
    const uint32_t packets = (f.frames + perPacket - 1) / perPacket;
    std::vector<uint8_t> transfer(size_t(packets) * 1024, 0x33);
    std::vector<uint32_t> lengths(packets, perPacket * 12);
    for (auto _ : state) {
        f.refill();
        CapturePackets received{transfer.data(), lengths.data(), packets, 1024, 12, 0, 0};
        unpackCaptureFrames(&received, f.block.data(), f.frames);
        deliverCaptureBlock(&f.tables, &cx, reinterpret_cast<const int32_t*>(f.block.data()));
        benchmark::DoNotOptimize(f.block.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * f.frames,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void playbackPeriod(benchmark::State& state)
{
    Fixture f(static_cast<uint32_t>(state.range(0)));
    MixContext cx{&f.settings, &f.status, f.frames, true};
    for (auto _ : state) {
        f.refill();
        mixPlaybackBlock(&f.tables, &cx, &f.playbackBlocks);
        void* first;
        void* second;
        uint32_t firstCount, secondCount;
        ringReadRegions(&f.playbackBlocks, 1, &first, &firstCount, &second, &secondCount);
        packSamples24(static_cast<const uint32_t*>(first), f.wire.data(), f.frames * 4);
        ringAdvanceRead(&f.playbackBlocks, 1);
        benchmark::DoNotOptimize(f.wire.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * f.frames,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The limit: the bytes one period moves through both paths, copied plainly
// (wire to block, block to six client channels and back).
void plainCopy(benchmark::State& state)
{
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> wire(size_t(frames) * 12, 0x33);
    std::vector<uint32_t> block(size_t(frames) * 4);
    std::vector<uint32_t> clients(size_t(frames) * 6);
    for (auto _ : state) {
        std::memcpy(block.data(), wire.data(), wire.size());
        std::memcpy(clients.data(), block.data(), block.size() * 4);
        std::memcpy(block.data(), clients.data(), block.size() * 4);
        std::memcpy(wire.data(), block.data(), wire.size());
        benchmark::DoNotOptimize(wire.data());
        benchmark::DoNotOptimize(clients.data());
    }
    state.counters["ns_per_frame"] = benchmark::Counter(double(state.iterations()) * frames,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

double processCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The whole machine in real-time mode with the engine streaming all three
// streams at 48 kHz with 256-frame periods (the settings' defaults), for the
// number of wall seconds given as the argument: processor time of the
// process (bus thread, clock pacing, completions, mixing) per second of
// streamed audio.
void realtimeStreamingCpu(benchmark::State& state)
{
    const auto seconds = std::chrono::seconds(state.range(0));
    double cpuPerSecond = 0;
    for (auto _ : state) {
        sim::resetMachine();
        kolvivu::SimHost host(ENGINE_TEST_DRIVER);
        host.sharedDevice()->setRecordOutput(false);
        sim::setClockMode(sim::ClockMode::RealTime);
        if (!host.plug()) {
            state.SkipWithError("device did not start");
            return;
        }
        const uint64_t startFrame = sim::currentMicroframe();
        const double cpu0 = processCpuSeconds();
        std::this_thread::sleep_for(seconds);
        const double cpu = processCpuSeconds() - cpu0;
        const double streamed = double(sim::currentMicroframe() - startFrame) / 8000.0;
        host.unplug();
        sim::settle();
        sim::setClockMode(sim::ClockMode::Stepped);
        cpuPerSecond = streamed > 0 ? cpu / streamed : 0;
    }
    state.counters["cpu_s_per_audio_s"] = cpuPerSecond;
}

BENCHMARK(capturePeriod)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(playbackPeriod)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(plainCopy)->Arg(32)->Arg(256)->Arg(2048);
BENCHMARK(realtimeStreamingCpu)->ArgName("seconds")->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

// The period passes' ratios to the plain copy: each pass alone and the
// whole period (capture + playback). The period cases run pinned to one
// core; the real-time case runs after them, unpinned, since its machine
// threads would otherwise share that core. A filter on the command line
// runs what it selects in one go, pinned unless it selects the real-time case.
int main(int argc, char** argv)
{
    std::string filter;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--benchmark_filter=", 0) == 0) filter = a.substr(std::strlen("--benchmark_filter="));
    }
    // The packing code the driver picks when it loads on this processor.
    std::printf("24-bit packing: %s\n", selectSamplePacking(true) ? "byte shuffles" : "SSE2");
    benchratios::Collector collector("ns_per_frame");
    benchratios::benchInit(argc, argv);
    if (filter.empty()) {
        benchratios::runSelected(&collector, true, "Period|plainCopy");
        benchratios::runSelected(&collector, false, "realtime");
    } else {
        benchratios::runSelected(&collector, filter.find("realtime") == std::string::npos);
    }
    auto& v = collector.values;
    std::printf(
        "\nper-period work beside the plain copy, median of the interleaved repetitions "
        "(ratio min / median / max; 1.0 = the limit):\n");
    for (const char* frames : {"32", "256", "2048"}) {
        const auto& capture = v[std::string("capturePeriod/") + frames];
        const auto& playback = v[std::string("playbackPeriod/") + frames];
        const auto& plain = v[std::string("plainCopy/") + frames];
        std::vector<double> period;
        for (size_t i = 0; i < capture.size() && i < playback.size(); ++i) period.push_back(capture[i] + playback[i]);
        auto over = [](double candidate, double baseline) { return candidate / baseline; };
        auto c = benchratios::ratios(capture, plain, over);
        auto p = benchratios::ratios(playback, plain, over);
        auto t = benchratios::ratios(period, plain, over);
        if (c.valid && p.valid && t.valid)
            std::printf(
                "  %4s frames: capture %.2f / %.2f / %.2f  playback %.2f / %.2f / %.2f  "
                "period %.2f / %.2f / %.2f\n",
                frames, c.min, c.median, c.max, p.min, p.median, p.max, t.min, t.median, t.max);
    }
    benchmark::Shutdown();
    return 0;
}
