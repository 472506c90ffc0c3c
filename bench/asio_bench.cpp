// The ASIO driver's work per buffer switch (6 inputs and 6 outputs, the
// host's callback an empty function) beside a plain copy of the same bytes
// (output halves into ring-sized buffers, input buffers into halves),
// measured in the same run, repetition by repetition in turn; each reports
// the median nanoseconds per switch and the ratio.
//
// The device lives in memory. The control driver's part of each period
// (the input rings' write index and the output rings' read index moved on
// by one buffer, no bytes copied) is timed on its own and taken off the
// driver's figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "AsioStream.h"

using namespace kolvivu::asio;
using kolvivu::client::NotifyBlock;

namespace {

constexpr int kChannels = 6;  // per direction

// An in-memory device: it keeps the rings the stream attaches, hands out one block of ring memory,
// and leaves every submitted notify block pending until it is cancelled, so the stream's waiting
// thread sleeps until stop cancels its blocks.
class BenchDevice : public AsioDevice {
public:
    ~BenchDevice() override
    {
        // Joins the stream's thread if closeThread() was never called, so the device never
        // outlives a running thread.
        if (thread_.joinable()) thread_.join();
    }
    // Keyed by (direction, channel); upkeep walks this map to move each ring's indices.
    std::map<std::pair<uint32_t, int32_t>, SharedRingOffset*> rings;
    // Set to one buffer before each switch; consumeFramesReady() subtracts from it and returns
    // what remains.
    uint32_t framesReady = 0;

    uint32_t getHardwareBufferFrames() override { return frames_; }
    BOOL setHardwareBufferFrames(uint32_t frames) override
    {
        frames_ = frames;
        return TRUE;
    }
    uint32_t getCurrentSampleRate() override { return 48000; }
    BOOL allocRingMemory(uint32_t bytes) override
    {
        memory_.assign(bytes, 0);
        return TRUE;
    }
    uint8_t* ringMemoryBase(int32_t device) override
    {
        // Only device 0 has memory, and only once allocRingMemory() has run.
        return device == 0 && !memory_.empty() ? memory_.data() : nullptr;
    }
    uint32_t attachChannelRing(uint32_t direction, int32_t channel, SharedRingOffset* ring, uint32_t attach) override
    {
        if (attach) {
            // Attaching the same direction and channel again replaces the earlier ring.
            rings[{direction, channel}] = ring;
        } else {
            rings.erase({direction, channel});
        }
        return 0;
    }
    void startStopChannels(uint32_t, int32_t, const int32_t*, int32_t, const int32_t*) override {}
    void closeHardware() override {}
    int32_t getDriverBufferFrames() override { return int32_t(frames_); }
    uint32_t getFramesReady() override { return framesReady; }
    uint32_t consumeFramesReady(uint32_t n) override { return framesReady -= n; }
    void setFramesReady(uint32_t value) override { framesReady = value; }
    void markAsioBusy() override {}
    bool openPort() override { return true; }
    void closePort() override {}
    DWORD submit(NotifyBlock* block) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(block);
        // Nothing completes on its own: the block stays pending until cancel() moves it to the
        // completed queue.
        return ERROR_IO_PENDING;
    }
    void cancel(NotifyBlock* block) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            // A null block cancels every pending one.
            if (block == nullptr || *it == block) {
                done_.push_back(*it);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        changed_.notify_all();
    }
    bool waitCompletion(NotifyBlock** block, bool* succeeded) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !done_.empty(); });
        *block = done_.front();
        *succeeded = false;
        done_.pop_front();
        return true;
    }
    bool startThread(void (*entry)(void*), void* arg) override
    {
        alive_ = true;
        // After the entry returns, alive_ is cleared under the lock and waiters are woken, which
        // is what waitThread() watches for.
        thread_ = std::thread([this, entry, arg] {
            entry(arg);
            std::lock_guard<std::mutex> lock(mutex_);
            alive_ = false;
            changed_.notify_all();
        });
        return true;
    }
    bool waitThread(uint32_t ms) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // True once the thread has finished, false if the wait times out first.
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !alive_; });
    }
    void closeThread() override { thread_.join(); }
    // Always 1000: time never advances as seen through this device.
    uint32_t timeMs() override { return 1000; }
    void debugPrint(const char*) override {}

private:
    uint32_t frames_ = 256;
    std::vector<uint8_t> memory_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<NotifyBlock*> pending_, done_;
    std::thread thread_;
    bool alive_ = false;
};

void emptySwitch(int32_t, ASIOBool) {}
int32_t noMessages(int32_t, int32_t, void*, double*) { return 0; }
// The host's buffer switch does nothing and every message is answered with 0, so the driver's own
// work is what gets timed.
ASIOCallbacks g_callbacks = {emptySwitch, nullptr, noMessages, nullptr};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // The upper middle value for an even count; each list here has 101 values, so index 50 is the
    // true median.
    return v[v.size() / 2];
}

// Mean wall-clock nanoseconds per call of f over `calls` back-to-back calls.
template <typename F>
double nsPerCall(int calls, F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

void BM_AsioSwitchBesidePlainCopy(benchmark::State& state)
{
    const auto frames = static_cast<int32_t>(state.range(0));
    BenchDevice device;
    std::atomic<int32_t> driverFrames{frames};
    ErrorText errorText;
    AsioStream stream(device, driverFrames, errorText);
    stream.setChannelCounts(kChannels, kChannels);
    std::vector<ASIOBufferInfo> infos;
    // Six inputs first, then six outputs, channels 0 to 5 in each direction.
    for (int c = 0; c < kChannels; ++c) infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
    for (int c = 0; c < kChannels; ++c) infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
    if (stream.createBuffers(infos.data(), int32_t(infos.size()), frames, &g_callbacks) != ASE_OK ||
        stream.start() != ASE_OK) {
        state.SkipWithError("createBuffers or start failed");
        return;
    }
    // The control driver's part of one period, without copying.
    auto upkeep = [&] {
        for (auto& [key, ring] : device.rings) {
            if (key.first == kDirectionInput) {
                ringAdvanceWrite(ring, uint32_t(frames));
            } else {
                ringAdvanceRead(ring, uint32_t(frames));
            }
        }
    };
    auto switchOnce = [&] {
        // A full buffer ready each time, so every processBufferSwitch() moves a whole period.
        device.framesReady = uint32_t(frames);
        upkeep();
        stream.processBufferSwitch();
    };
    // The plain copy: the same bytes each way.
    const size_t bytes = size_t(frames) * 4;
    // Twelve channels of each: the first six are the outputs' copies (half into ring-sized
    // buffer), the last six the inputs' (ring-sized buffer into half); at 256 frames that is 1024
    // bytes per channel, 12 KiB per copyOnce().
    std::vector<std::vector<int32_t>> halves(2 * kChannels, std::vector<int32_t>(size_t(frames)));
    std::vector<std::vector<int32_t>> ringSized(2 * kChannels, std::vector<int32_t>(kRingElements));
    auto copyOnce = [&] {
        for (int c = 0; c < kChannels; ++c) std::memcpy(ringSized[c].data(), halves[c].data(), bytes);
        for (int c = kChannels; c < 2 * kChannels; ++c) std::memcpy(halves[c].data(), ringSized[c].data(), bytes);
        // Stops the compiler from dropping the copies, whose results are never read.
        benchmark::ClobberMemory();
    };
    upkeep();  // inputs one buffer ahead, as after the first period
    // About 65536 frames per sample: 2048 calls at 32 frames, 256 at 256, 32 at 2048; the floor of
    // 16 only matters above 4096 frames.
    const int calls = std::max(16, 65536 / frames);
    std::vector<double> driver, control, copy;
    // Each of the 101 iterations takes one sample of each measure in turn, so all three see the
    // same machine load.
    for (auto _ : state) {
        driver.push_back(nsPerCall(calls, switchOnce));
        // Both index moves on every ring keep the rings where they are:
        // twice the control driver's part.
        control.push_back(nsPerCall(calls,
                                    [&] {
                                        // The same store switchOnce() makes, so it is taken off
                                        // along with the index moves.
                                        device.framesReady = uint32_t(frames);
                                        for (auto& entry : device.rings) {
                                            ringAdvanceWrite(entry.second, uint32_t(frames));
                                            ringAdvanceRead(entry.second, uint32_t(frames));
                                        }
                                    }) /
                          2);
        copy.push_back(nsPerCall(calls, copyOnce));
    }
    // The difference of the two medians, not the median of per-sample differences.
    const double driverNs = median(driver) - median(control);
    const double copyNs = median(copy);
    state.counters["driver_ns"] = driverNs;
    state.counters["copy_ns"] = copyNs;
    // 1.0 means a buffer switch costs as much as copying its bytes plainly.
    state.counters["ratio"] = driverNs / copyNs;
    stream.stop();
    stream.disposeBuffers();
}

// A fixed 101 iterations gives each median 101 samples.
BENCHMARK(BM_AsioSwitchBesidePlainCopy)->Arg(32)->Arg(256)->Arg(2048)->Iterations(101)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
