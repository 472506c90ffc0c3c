// The ASIO driver's buffers and streaming over real channel rings. The
// device lives in memory: a StatusBlock, ring memory per device, attached
// rings it fills and drains as the control driver's capture completion
// would, and a completion queue standing in for the port. The streaming
// thread is a real thread.
#include "AsioStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kolvivu::asio;
using kolvivu::client::NotifyBlock;

namespace {

// Stands in for the whole device side of AsioStream: the tests set the public fields to shape the
// answers or force refusals, drive capture periods by hand, and read the records afterwards. Two
// mutexes split the state. mutex_ guards the request and completion queues and the thread flags,
// and changed_ wakes anyone waiting on them. recordMutex_ guards only startStops.
class FakeDevice : public AsioDevice {
public:
    // ringMemory_ gets one empty buffer per device, so ringMemoryBase answers null for every
    // device until allocRingMemory fills them.
    explicit FakeDevice(int devices = 1) : devices_(devices), ringMemory_(devices) {}
    ~FakeDevice() override
    {
        // Joins a streaming thread that was started but never closed through closeThread, so a
        // failed test cannot leave a joinable std::thread behind.
        if (thread_.joinable()) thread_.join();
    }

    // --- device state the tests set and read ---------------------------------
    std::atomic<uint32_t> hardwareFrames{256};
    // Returned by getCurrentSampleRate. The streaming test sets it together with
    // stream.setSampleRate so both sides agree.
    uint32_t rate = 48000;
    bool refuseRingMemory = false;
    // A negative value never refuses. A value of N refuses every attach request made while N or
    // more rings are already attached.
    int refuseAttachAfter = -1;         // refuse the attachment after this many
    std::atomic<int> refuseSubmits{0};  // the next n submissions are refused
    std::atomic<bool> refuseAllSubmits{false};
    bool refusePort = false;
    bool refuseThread = false;
    // Mirrors the StatusBlock's buffer size as getDriverBufferFrames reports it. Tests write a
    // different value to mimic a change made behind the driver, or -1 to mimic an unmapped block.
    std::atomic<int32_t> statusBufferFrames{256};  // StatusBlock.bufferFrames; -1 unmapped
    std::atomic<uint32_t> framesReady{0};
    std::atomic<uint32_t> nowMs{1000};

    // Every frame count passed to setHardwareBufferFrames, in order, including the refused ones.
    std::vector<uint32_t> sizeRequests;
    int closeHardwareCalls = 0;
    // One call of startStopChannels: the start flag (0 for a stop) and the channel lists as
    // passed.
    struct StartStop {
        uint32_t start;
        std::vector<int32_t> inputs, outputs;
    };
    std::vector<StartStop> startStops;
    // The currently attached rings, keyed by direction and channel. period walks this map, so
    // erasing an entry hides that channel from the device without the stream knowing.
    std::map<std::pair<uint32_t, int32_t>, SharedRingOffset*> attached;
    // Tests whether device 0's memory is held; allocRingMemory always sizes every device alike.
    bool ringMemoryHeld() const { return !ringMemory_[0].empty(); }

    // --- the control driver's side ---------------------------------------------
    // One capture period: frames into every input ring (a ramp per channel),
    // frames out of every output ring, the counter raised and one pending
    // request completed.
    void period(uint32_t frames)
    {
        // A single scratch block serves both directions: it holds the ramp before a write, and
        // what was read before it is recorded.
        std::vector<int32_t> block(frames);
        // std::map iterates in key order, so within one period the input rings are handled in
        // channel order, separately from the output rings.
        for (auto& [key, ring] : attached) {
            if (key.first == kDirectionInput) {
                // Each input channel keeps its own ramp counter, which continues across periods,
                // so consecutive periods produce one unbroken sequence per channel.
                uint32_t& next = inputRamp_[key.second];
                // Each sample is its running frame index shifted left by 8 with the channel number
                // in the low byte. For example, frame 5 of channel 3 is (5 << 8) | 3 = 1283, so a
                // lost, repeated or misrouted frame shows up as a wrong value.
                for (uint32_t f = 0; f < frames; ++f) block[f] = static_cast<int32_t>((next++ << 8) | key.second);
                ringWriteOffset(ring, block.data(), frames);
            } else {
                // The read may return fewer frames than asked when the output ring holds less.
                // Only the frames actually read are recorded.
                uint32_t got = ringReadOffset(ring, block.data(), frames);
                auto& out = outputRecord[key.second];
                out.insert(out.end(), block.begin(), block.begin() + got);
            }
        }
        // The counter is raised only after the rings are filled and drained, so a thread that
        // reads it sees rings that already match.
        std::atomic_ref<uint32_t>(statusFramesReady()).fetch_add(frames);
        // Completes at most one pending request per period, as one capture completion would.
        completeOne(true);
    }
    // Everything drained from each output channel's ring, in order, keyed by channel.
    std::map<int32_t, std::vector<int32_t>> outputRecord;

    // Moves the oldest pending request into the completion queue with the given result. It does
    // nothing when no request is pending.
    void completeOne(bool succeeded)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) return;
        // Completions leave pending_ in submission order.
        queue_.push_back({pending_.front(), succeeded});
        pending_.pop_front();
        changed_.notify_all();
    }
    // Makes waitCompletion return false once the completion queue is empty, which ends the
    // streaming thread's wait loop.
    void failPort()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        portFailed_ = true;
        changed_.notify_all();
    }
    // Until the streaming thread has taken every completion and waits again.
    void settle()
    {
        // The wait is bounded at 10 seconds, so a hang shows up as a failed expectation instead of
        // a stuck test.
        std::unique_lock<std::mutex> lock(mutex_);
        // Settled means every queued completion has been taken and the streaming thread is back
        // inside waitCompletion, or has ended. Only then are the effects of the last completion
        // visible.
        changed_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return queue_.empty() && (waiting_ || !threadAlive_); });
    }
    // Counts requests submitted and neither completed nor cancelled. Every teardown expects this
    // to be 0.
    size_t pendingCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_.size();
    }
    // Counts only cancel(nullptr) calls, which cancel everything at once.
    int cancelAllCalls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelAllCalls_;
    }
    // Blocks until the given number of cancel-all calls has happened, or 10 seconds pass. It
    // returns whether the count was reached.
    bool waitForCancelAll(int atLeast)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return cancelAllCalls_ >= atLeast; });
    }

    // --- AsioDevice -------------------------------------------------------------
    uint32_t getHardwareBufferFrames() override { return hardwareFrames; }
    // Records the request, then acts as the control driver would: it refuses below 32 frames and
    // clamps above 2048. Both the hardware size and the StatusBlock size take the applied value.
    BOOL setHardwareBufferFrames(uint32_t frames) override
    {
        sizeRequests.push_back(frames);
        // Refused requests still leave their entry in sizeRequests, so tests can tell "refused"
        // from "never asked".
        if (frames < 32) return FALSE;               // the control driver refuses these
        uint32_t applied = std::min(frames, 2048u);  // and clamps the engine
        hardwareFrames = applied;
        statusBufferFrames = static_cast<int32_t>(applied);
        return TRUE;
    }
    uint32_t getCurrentSampleRate() override { return rate; }
    // Drops any earlier memory first, so a failed or zero-sized call always leaves every device
    // without memory.
    BOOL allocRingMemory(uint32_t bytesPerDevice) override
    {
        for (auto& memory : ringMemory_) memory.clear();
        // A size of 0 only releases memory, and it succeeds even while refuseRingMemory is set.
        if (bytesPerDevice == 0) return TRUE;
        if (refuseRingMemory) return FALSE;
        // The fill is a nonzero byte pattern, not zeros.
        for (auto& memory : ringMemory_) memory.assign(bytesPerDevice, 0xA5);
        return TRUE;
    }
    uint8_t* ringMemoryBase(int32_t device) override
    {
        // Answers null for a device number out of range or a device without memory.
        if (device < 0 || device >= devices_ || ringMemory_[device].empty()) return nullptr;
        return ringMemory_[device].data();
    }
    // A nonzero return is a refusal. Detaching always succeeds and forgets the ring.
    uint32_t attachChannelRing(uint32_t direction, int32_t channel, SharedRingOffset* ring, uint32_t attach) override
    {
        if (!attach) {
            attached.erase({direction, channel});
            return 0;
        }
        // Counting the rings already attached makes the refusal land on the (N+1)th attach. With N
        // = 2 and three channels, the third attach fails.
        if (refuseAttachAfter >= 0 && static_cast<int>(attached.size()) >= refuseAttachAfter) return 1;
        // The control driver takes only rings inside the channel's device's memory.
        auto& memory = ringMemory_[channel / kChannelsPerDevice];
        // The whole slot, kRingSlotBytes long, must fall inside the memory of the device that owns
        // the channel. Division by kChannelsPerDevice picks that device.
        auto* at = reinterpret_cast<uint8_t*>(ring);
        EXPECT_TRUE(at >= memory.data() && at + kRingSlotBytes <= memory.data() + memory.size());
        attached[{direction, channel}] = ring;
        return 0;
    }
    // Copies the channel lists, because the caller's arrays need not outlive the call.
    void startStopChannels(uint32_t start, int32_t inputCount, const int32_t* inputChannels, int32_t outputCount,
                           const int32_t* outputChannels) override
    {
        std::lock_guard<std::mutex> lock(recordMutex_);
        startStops.push_back({start, std::vector<int32_t>(inputChannels, inputChannels + inputCount),
                              std::vector<int32_t>(outputChannels, outputChannels + outputCount)});
    }
    void closeHardware() override { ++closeHardwareCalls; }
    // Reads the atomic, so a test thread can change the value while the streaming thread reads it.
    int32_t getDriverBufferFrames() override { return statusBufferFrames; }
    // The frames-ready word is a plain uint32_t reached through std::atomic_ref, like a word in
    // shared memory that both sides touch atomically.
    uint32_t getFramesReady() override { return std::atomic_ref<uint32_t>(statusFramesReady()).load(); }
    // Takes up to n frames and saturates at 0. It returns the frames actually taken. For example,
    // with 200 ready, asking for 256 leaves 0 and returns 200.
    uint32_t consumeFramesReady(uint32_t n) override
    {
        std::atomic_ref<uint32_t> ready(statusFramesReady());
        uint32_t now = ready.load();
        // compare_exchange_weak reloads now on failure, so the loop retries with a fresh value
        // until no other writer slipped in between.
        while (!ready.compare_exchange_weak(now, now > n ? now - n : 0)) {
        }
        return std::min(now, n);
    }
    // Overwrites the counter outright. The backlog tests use it to stage a given number of frames.
    void setFramesReady(uint32_t value) override { std::atomic_ref<uint32_t>(statusFramesReady()).store(value); }
    // Counts calls so tests can observe them.
    void markAsioBusy() override { ++busyMarks; }
    std::atomic<int> busyMarks{0};

    // refusePort makes the stream's port setup fail.
    bool openPort() override { return !refusePort; }
    void closePort() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Closing the port while requests are still pending is counted as a test failure.
        EXPECT_TRUE(pending_.empty()) << "port closed with requests pending";
        // Clears leftover completions and the failure flag, so a later port starts empty.
        queue_.clear();
        portFailed_ = false;
    }
    // ERROR_IO_PENDING means the request is accepted and will complete later. Any other value is a
    // refusal and keeps no record of the block.
    DWORD submit(NotifyBlock* block) override
    {
        // refuseAllSubmits refuses every call. refuseSubmits refuses only the next n calls and
        // counts down.
        if (refuseAllSubmits) return ERROR_GEN_FAILURE;
        if (refuseSubmits > 0) {
            --refuseSubmits;
            return ERROR_GEN_FAILURE;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(block);
        return ERROR_IO_PENDING;
    }
    // A null block cancels every pending request. Otherwise only that block's requests are
    // cancelled.
    void cancel(NotifyBlock* block) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only cancel-all is counted, for waitForCancelAll and cancelAllCalls.
        if (block == nullptr) ++cancelAllCalls_;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (block == nullptr || *it == block) {
                // Cancelled requests do not vanish: they complete as failed, as a cancelled
                // overlapped request does, so the streaming thread still takes each one back.
                queue_.push_back({*it, false});
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        changed_.notify_all();
    }
    // Stands in for the port's blocking dequeue.
    bool waitCompletion(NotifyBlock** block, bool* succeeded) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // waiting_ is raised before sleeping and announced through changed_, so settle can see the
        // thread parked.
        waiting_ = true;
        changed_.notify_all();
        // Wakes for a completion or for a failed port. Completions already queued are drained
        // before a port failure is reported.
        changed_.wait(lock, [&] { return !queue_.empty() || portFailed_; });
        waiting_ = false;
        // Returns false only when the port failed with nothing left in the queue.
        if (queue_.empty()) return false;
        *block = queue_.front().first;
        *succeeded = queue_.front().second;
        queue_.pop_front();
        return true;
    }
    // threadAlive_ is set before the thread exists. A settle or waitThread that runs at once
    // therefore never mistakes a thread that has not started yet for one that has ended.
    bool startThread(void (*entry)(void*), void* arg) override
    {
        if (refuseThread) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threadAlive_ = true;
        }
        // The wrapper clears threadAlive_ under the lock after entry returns, and notifies, which
        // lets waitThread and settle observe the end.
        thread_ = std::thread([this, entry, arg] {
            entry(arg);
            std::lock_guard<std::mutex> lock(mutex_);
            threadAlive_ = false;
            changed_.notify_all();
        });
        return true;
    }
    // Returns true if the thread ends within ms milliseconds, and false on timeout.
    bool waitThread(uint32_t ms) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Waits with the predicate, so an end that happened before the call is seen at once.
        return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !threadAlive_; });
    }
    // Joins unconditionally, so it must follow a successful startThread and come only once.
    void closeThread() override { thread_.join(); }
    // The stream's clock in milliseconds. The streaming test advances it by one per period.
    uint32_t timeMs() override { return nowMs; }
    void debugPrint(const char*) override {}

private:
    // Gives every frames-ready accessor the same word.
    uint32_t& statusFramesReady() { return framesReadyWord_; }
    // The alignment keeps the word suitable for std::atomic_ref<uint32_t>.
    alignas(4) uint32_t framesReadyWord_ = 0;
    int devices_;
    // One byte vector per device; an empty vector means that device holds no memory.
    std::vector<std::vector<uint8_t>> ringMemory_;
    // The next ramp index per input channel. It starts at 0 on first use.
    std::map<int32_t, uint32_t> inputRamp_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Requests accepted by submit and not yet completed or cancelled, oldest first.
    std::deque<NotifyBlock*> pending_;
    // Completed requests with their success flag, waiting for waitCompletion.
    std::deque<std::pair<NotifyBlock*, bool>> queue_;
    // True only while the streaming thread sleeps inside waitCompletion.
    bool waiting_ = false;
    // Set by startThread and cleared when the thread body returns.
    bool threadAlive_ = false;
    bool portFailed_ = false;
    int cancelAllCalls_ = 0;
    std::thread thread_;
    std::mutex recordMutex_;
};

// The host: callbacks without context reach the one host of the test.
struct Host {
    // What hostMessage answers to kAsioSupportsTimeInfo. Nonzero lets the stream use
    // bufferSwitchTimeInfo, as the streaming test's check of the direct flag shows.
    int32_t timeInfoAnswer = 0;
    struct Switch {
        int32_t half;
        ASIOBool direct;
        uint64_t position;
        uint64_t timeNs;
        uint32_t flags;
    };
    // Filled by the streaming thread only. Tests read it after settle or after disposal.
    std::vector<Switch> switches;
    std::atomic<int> switchCount{0};
    // Set by the storm test right after stop returns. Any switch that arrives while it is set
    // counts in switchesAfterStop.
    std::atomic<bool> stopReturned{false};
    std::atomic<int> switchesAfterStop{0};
    // The stream and buffer list of the running test. onSwitch reads them, so create sets them
    // before createBuffers.
    AsioStream* stream = nullptr;
    ASIOBufferInfo* infos = nullptr;
    int32_t numChannels = 0;
    int32_t bufferSize = 0;
    uint32_t outputRamp = 0;
    std::map<int32_t, std::vector<int32_t>> inputRecord;
    bool record = true;

    // Runs on the streaming thread for both callback styles. time is null for plain bufferSwitch.
    void onSwitch(int32_t half, ASIOBool direct, const ASIOTime* time)
    {
        // The flag is checked before anything else, so even a switch the host does not record
        // counts as late.
        if (stopReturned) ++switchesAfterStop;
        ++switchCount;
        if (!record) return;
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        // The position and stamp are queried inside the callback, so they describe the half being
        // switched.
        stream->getSamplePosition(&position, &stamp);
        // The 64-bit position and stamp are rebuilt from their hi and lo words. Flags come from
        // the ASIOTime when there is one.
        switches.push_back({half, direct, (uint64_t(position.hi) << 32) | position.lo,
                            (uint64_t(stamp.hi) << 32) | stamp.lo, time ? time->timeInfo.flags : 0});
        // Outputs get a running ramp (one per switch, every output the same),
        // inputs are appended to the record.
        for (int32_t i = 0; i < numChannels; ++i) {
            // buffers[half] is the half handed over at this switch.
            auto* half0 = static_cast<int32_t*>(infos[i].buffers[half]);
            if (infos[i].isInput) {
                // Input halves are appended whole, so inputRecord[c][f] is the f-th frame the host
                // received on channel c.
                auto& rec = inputRecord[infos[i].channelNum];
                rec.insert(rec.end(), half0, half0 + bufferSize);
            } else {
                for (int32_t f = 0; f < bufferSize; ++f)
                    half0[f] = static_cast<int32_t>(((outputRamp + f) << 8) | infos[i].channelNum);
            }
        }
        // The ramp advances one buffer per switch, so across switches each output channel receives
        // one unbroken sequence, tagged in its low byte.
        outputRamp += bufferSize;
    }
};
// The ASIO callbacks carry no context, so they reach the host through this global. The fixture
// sets it and clears it.
Host* g_host = nullptr;

// Plain bufferSwitch has no time information, so null is passed on.
void hostBufferSwitch(int32_t index, ASIOBool direct) { g_host->onSwitch(index, direct, nullptr); }
void hostRateChanged(ASIOSampleRate) {}
int32_t hostMessage(int32_t selector, int32_t, void*, double*)
{
    // Every other selector is answered with 0.
    return selector == kAsioSupportsTimeInfo ? g_host->timeInfoAnswer : 0;
}
ASIOTime* hostBufferSwitchTimeInfo(ASIOTime* time, int32_t index, ASIOBool direct)
{
    g_host->onSwitch(index, direct, time);
    // Returning null gives the stream no time back.
    return nullptr;
}
// Built in the member order of ASIOCallbacks.
ASIOCallbacks g_callbacks = {hostBufferSwitch, hostRateChanged, hostMessage, hostBufferSwitchTimeInfo};

// Fixture wiring a FakeDevice, the shared buffer-size atomic and an ErrorText into one AsioStream.
// It also makes the test's Host the target of the callbacks.
class AsioStreamTest : public ::testing::Test {
protected:
    // Members initialize in declaration order, so device, driverBufferFrames and errorText already
    // exist when stream is built from them.
    explicit AsioStreamTest(int devices = 1) : device(devices), stream(device, driverBufferFrames, errorText)
    {
        // Six inputs and six outputs per device. This is why "input 6 with one device" and a
        // numChannels of 13 are out of range below.
        stream.setChannelCounts(6 * devices, 6 * devices);
        host.stream = &stream;
        g_host = &host;
    }
    // Tears the buffers down before the members go, so the streaming thread has finished before
    // the stream and the device are destroyed.
    ~AsioStreamTest() override
    {
        // Some tests have already disposed, and the return value is ignored here.
        stream.disposeBuffers();
        g_host = nullptr;
    }

    // Inputs then outputs, as a host lists them.
    ASIOError create(std::vector<int32_t> inputs, std::vector<int32_t> outputs, int32_t size)
    {
        // The ASIOBufferInfo vector must outlive the stream's use of it. The stream writes the
        // buffer pointers into it, and onSwitch reads them back.
        infos.clear();
        for (int32_t c : inputs) infos.push_back({ASIOTrue, c, {nullptr, nullptr}});
        for (int32_t c : outputs) infos.push_back({ASIOFalse, c, {nullptr, nullptr}});
        host.infos = infos.data();
        host.numChannels = static_cast<int32_t>(infos.size());
        host.bufferSize = size;
        // Returns the stream's answer unchanged, so failures can be asserted.
        return stream.createBuffers(infos.data(), host.numChannels, size, &g_callbacks);
    }
    // Each period is settled before the next, so a test sees a deterministic number of switches.
    // For example, 12 periods of 48 frames make 576 frames, which is 2 switches at 256.
    void periods(int count, uint32_t frames)
    {
        for (int i = 0; i < count; ++i) {
            device.period(frames);
            device.settle();
        }
    }

    // Declared first so it is destroyed last, after the stream.
    FakeDevice device;
    // Shared with the stream. Tests read it to see the size the stream settled on.
    std::atomic<int32_t> driverBufferFrames{256};
    ErrorText errorText;
    // Declared after its three dependencies, which the constructor's initializers need.
    AsioStream stream;
    Host host;
    std::vector<ASIOBufferInfo> infos;
};

// ---------------------------------------------------------------------------
TEST(AsioStreamMath, MaxPerWakeCoversOneMillisecondPlusOne)
{
    // The expected values are one millisecond of frames in whole buffers, rounded up, plus one. At
    // 48000 Hz and 32 frames that is ceil(48/32) + 1 = 3. At 192000 Hz and 32 frames it is 6 + 1 =
    // 7. At 44100 Hz and 48 frames it is ceil(44.1/48) + 1 = 2.
    struct Case {
        double rate;
        int32_t frames;
        int32_t expected;
    } cases[] = {{48000, 32, 3}, {48000, 256, 2}, {44100, 32, 3}, {192000, 32, 7}, {192000, 2048, 2}, {44100, 48, 2}};
    // The streamed message names the failing case.
    for (const Case& c : cases)
        EXPECT_EQ(AsioStream::computeMaxPerWake(c.rate, c.frames), c.expected) << c.rate << " Hz, " << c.frames;
}

TEST(AsioStreamMath, ErrorTextKeepsItsCapacityAndTheHostGetsAtMost124Bytes)
{
    ErrorText text;
    // Twenty appends overrun any capacity, so the length checks below show truncation, not a short
    // text.
    for (int i = 0; i < 20; ++i) text.append("Open ASIO failed: Could not open HW driver: no hardware!?\n");
    // Truncation keeps the text terminated, so exactly kCapacity - 1 characters remain.
    EXPECT_EQ(std::strlen(text.text()), ErrorText::kCapacity - 1);
    // The fixed prefix stays in front of the appended message.
    EXPECT_EQ(std::strncmp(text.text(), "KOLVIVU ASIO DRIVEROpen ASIO failed", 35), 0);
    char host[200];
    std::memset(host, 'x', sizeof(host));
    // copyTo writes into a buffer prefilled with 'x'.
    text.copyTo(host);
    // 123 characters plus the terminator is 124 bytes, and the byte just past them is still 'x'.
    EXPECT_EQ(std::strlen(host), 123u);
    EXPECT_EQ(host[124], 'x');
}

// ---------------------------------------------------------------------------
// Hostile createBuffers: each refusal leaves nothing behind and sends no
// request; the instance then still creates and streams.
// ---------------------------------------------------------------------------
TEST_F(AsioStreamTest, HostileCreateBuffersIsRefusedWithoutChangingAnything)
{
    // Each case gives the arguments to createBuffers and the expected result. sizeRequest names
    // the one size the hardware should see; 0xFFFFFFFF stands for a request of 0, because 0
    // already means "no request".
    struct Case {
        const char* name;
        std::vector<ASIOBufferInfo> infos;
        // -2 passes the list's own length, so other values can lie about the count.
        int32_t numChannels;  // -2: the list's own count
        int32_t size;
        bool nullInfos;
        bool nullCallbacks;
        ASIOError expected;
        uint32_t sizeRequest;  // 0: none sent
    };
    // Helpers build one input or one output entry with empty buffer pointers.
    auto in = [](int32_t c) { return ASIOBufferInfo{ASIOTrue, c, {nullptr, nullptr}}; };
    auto out = [](int32_t c) { return ASIOBufferInfo{ASIOFalse, c, {nullptr, nullptr}}; };
    // Sizes 96, 4096, INT_MIN and -256 are refused with ASE_InvalidMode before any size request.
    // Sizes 0 and 16 pass that check, but the fake refuses anything below 32, so they end in
    // ASE_NoMemory with the SetSysLatency text.
    const std::vector<Case> cases = {
        {"size 96", {in(0)}, -2, 96, false, false, ASE_InvalidMode, 0},
        {"size 4096", {in(0)}, -2, 4096, false, false, ASE_InvalidMode, 0},
        {"size INT_MIN", {in(0)}, -2, INT_MIN, false, false, ASE_InvalidMode, 0},
        {"size -256", {in(0)}, -2, -256, false, false, ASE_InvalidMode, 0},
        {"size 0 reaches the hardware", {in(0)}, -2, 0, false, false, ASE_NoMemory, 0xFFFFFFFF},
        {"size 16 reaches the hardware", {in(0)}, -2, 16, false, false, ASE_NoMemory, 16},
        {"no channels", {}, 0, 256, false, false, ASE_NoMemory, 0},
        {"numChannels -1", {in(0)}, -1, 256, false, false, ASE_InvalidParameter, 0},
        {"numChannels inputs+outputs+1", {in(0)}, 13, 256, false, false, ASE_InvalidParameter, 0},
        {"numChannels 130913", {in(0)}, 130913, 256, false, false, ASE_InvalidParameter, 0},
        {"channel -1", {in(-1)}, -2, 256, false, false, ASE_InvalidParameter, 0},
        {"input 6 with one device", {in(0), in(6)}, -2, 256, false, false, ASE_InvalidParameter, 0},
        {"output repeated", {out(1), in(1), out(1)}, -2, 256, false, false, ASE_InvalidParameter, 0},
        {"seven inputs",
         {in(0), in(1), in(2), in(3), in(4), in(5), in(0)},
         -2,
         256,
         false,
         false,
         ASE_InvalidParameter,
         0},
        {"null array", {}, 2, 256, true, false, ASE_InvalidParameter, 0},
        {"null callbacks", {in(0)}, -2, 256, false, true, ASE_InvalidParameter, 0},
    };
    // All cases run on the one stream. After each refusal the stream must still be usable, which
    // the creation at the end checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.sizeRequests.clear();
        device.hardwareFrames = 256;
        // The error text is reset per case, so each case checks only its own message.
        errorText = ErrorText();
        std::vector<ASIOBufferInfo> list = c.infos;
        // -2 turns into the actual list length.
        int32_t count = c.numChannels == -2 ? static_cast<int32_t>(list.size()) : c.numChannels;
        ASIOError result = stream.createBuffers(c.nullInfos ? nullptr : list.data(), count, c.size,
                                                c.nullCallbacks ? nullptr : &g_callbacks);
        EXPECT_EQ(result, c.expected);
        // Only the bufferSize refusal and the hardware refusal leave a message after the prefix.
        // Every other refusal leaves the prefix alone.
        const char* text = c.expected == ASE_InvalidMode
                               ? "ASIO Open Fails: createBuffers fail... bufferSize not allowed"
                           : c.sizeRequest != 0 ? "ASIO Open Fails: createBuffers fail... SetSysLatency"
                                                : "";
        EXPECT_STREQ(errorText.text(), (std::string("KOLVIVU ASIO DRIVER") + text).c_str());
        // No request at all, or exactly one carrying the expected size.
        if (c.sizeRequest == 0) {
            EXPECT_TRUE(device.sizeRequests.empty());
        } else {
            ASSERT_EQ(device.sizeRequests.size(), 1u);
            // The 0xFFFFFFFF marker is turned back into the size 0 actually requested.
            EXPECT_EQ(device.sizeRequests[0], c.sizeRequest == 0xFFFFFFFF ? 0u : c.sizeRequest);
        }
        EXPECT_FALSE(stream.buffersCreated());
        EXPECT_FALSE(device.ringMemoryHeld());
        EXPECT_TRUE(device.attached.empty());
        EXPECT_EQ(device.pendingCount(), 0u);
        // Without buffers, start answers ASE_NotPresent.
        EXPECT_EQ(stream.start(), ASE_NotPresent);
    }

    // After every refusal, a valid creation still works on the same instance.
    ASSERT_EQ(create({0, 1}, {0, 1}, 256), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // 12 periods of 48 frames make 576 frames, which is two whole buffers of 256.
    periods(12, 48);
    // Two buffers mean two switches.
    EXPECT_EQ(host.switchCount, 2);
}

TEST_F(AsioStreamTest, SecondCreateBuffersIsRefusedAndTheFirstStreamsOn)
{
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    // Kept to prove below that the refused second call changed none of the first call's buffers.
    void* half0 = infos[0].buffers[0];
    std::vector<ASIOBufferInfo> second = {{ASIOTrue, 1, {nullptr, nullptr}}};
    // A second creation while buffers exist is refused with ASE_InvalidMode.
    EXPECT_EQ(stream.createBuffers(second.data(), 1, 128, &g_callbacks), ASE_InvalidMode);
    EXPECT_TRUE(device.sizeRequests.empty());
    // The first creation leaves 100 requests pending and 100 blocks counted. The refused second
    // call neither adds nor cancels any.
    EXPECT_EQ(device.pendingCount(), 100u);
    EXPECT_EQ(stream.notifyBlockCount(), 100);
    EXPECT_EQ(device.attached.size(), 2u);
    ASSERT_EQ(stream.start(), ASE_OK);
    periods(6, 48);
    // 6 × 48 = 288 frames hold one buffer of 256.
    EXPECT_EQ(host.switchCount, 1);
    // The first host buffer pointer is unchanged.
    EXPECT_EQ(infos[0].buffers[0], half0);
}

// start and disposeBuffers ahead of creation are refused, and disposal is accepted only once per
// creation.
TEST_F(AsioStreamTest, DisposeTwiceAndStartBeforeCreate)
{
    EXPECT_EQ(stream.start(), ASE_NotPresent);
    EXPECT_EQ(stream.disposeBuffers(), ASE_InvalidMode);
    ASSERT_EQ(create({0}, {}, 256), ASE_OK);
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
    // A successful disposal closes the hardware once.
    EXPECT_EQ(device.closeHardwareCalls, 1);
    EXPECT_EQ(stream.disposeBuffers(), ASE_InvalidMode);
    // The refused second disposal does not close the hardware again.
    EXPECT_EQ(device.closeHardwareCalls, 1);
}

// ---------------------------------------------------------------------------
// The created size rules the layout and the switch.
// ---------------------------------------------------------------------------
TEST_F(AsioStreamTest, SecondHalfLiesBufferSizeIntoTheHostBufferAfterASmallerRequest)
{
    // init saw 256 frames; the host asks for 64.
    ASSERT_EQ(create({0}, {0}, 64), ASE_OK);
    // One request for the new size, since the hardware stood at 256.
    ASSERT_EQ(device.sizeRequests, std::vector<uint32_t>{64});
    // The half is 64 frames of 4 bytes each, that is 256 bytes, the created size and not the size
    // seen at init.
    EXPECT_EQ(stream.halfBytes(), 256);
    for (const ASIOBufferInfo& info : infos) {
        // The second half starts one half after the first.
        EXPECT_EQ(static_cast<uint8_t*>(info.buffers[1]) - static_cast<uint8_t*>(info.buffers[0]), 256);
        // Writing both halves end to end touches exactly 2 × 64 × 4 bytes, so any overrun of the
        // host buffer shows up under ASan.
        std::memset(info.buffers[0], 0x11, 2 * 64 * 4);  // both halves are the host's (ASan checks the end)
    }
    // The shared atomic takes the created size.
    EXPECT_EQ(driverBufferFrames.load(), 64);
    ASSERT_EQ(stream.start(), ASE_OK);
    periods(4, 48);
    // 4 × 48 = 192 frames hold three buffers of 64.
    EXPECT_EQ(host.switchCount, 3);
}

// When the hardware already stands at the requested size, no size request is sent, and streaming
// still follows the created size.
TEST_F(AsioStreamTest, RecreatingAtTheHardwareSizeSwitchesAfterAnOutsideSizeChange)
{
    // The panel set the hardware to 64 after init read 256.
    device.hardwareFrames = 64;
    device.statusBufferFrames = 64;
    ASSERT_EQ(create({0}, {0}, 64), ASE_OK);
    // The hardware already reports 64, so nothing is requested.
    EXPECT_TRUE(device.sizeRequests.empty());
    EXPECT_EQ(driverBufferFrames.load(), 64);
    ASSERT_EQ(stream.start(), ASE_OK);
    periods(4, 48);
    EXPECT_EQ(host.switchCount, 3);
    EXPECT_TRUE(stream.started());
}

// A StatusBlock size that no longer matches the created size stops the stream, and no switch
// happens after the change.
TEST_F(AsioStreamTest, ASizeChangeBehindTheDriverStopsAtTheNextNotification)
{
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // 288 frames give one switch at 256 before the change.
    periods(6, 48);
    EXPECT_EQ(host.switchCount, 1);
    // From now on the stream sees 128 against its created 256.
    device.statusBufferFrames = 128;  // the panel changed it
    periods(6, 48);
    // The mismatch ends streaming at the next notification.
    EXPECT_FALSE(stream.started());
    EXPECT_EQ(host.switchCount, 1);
    // The stop reached the device: the last start/stop call has start 0.
    EXPECT_EQ(device.startStops.back().start, 0u);
}

// A StatusBlock size of -1 stops streaming before any switch.
TEST_F(AsioStreamTest, UnmappedStatusBlockStopsTheDriver)
{
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // -1 marks the block as unmapped.
    device.statusBufferFrames = -1;
    periods(1, 48);
    EXPECT_FALSE(stream.started());
    // 48 frames would not make a switch at 256 anyway. What matters is that the stream stopped.
    EXPECT_EQ(host.switchCount, 0);
}

// ---------------------------------------------------------------------------
// Frames-ready arithmetic.
// ---------------------------------------------------------------------------
TEST_F(AsioStreamTest, OneNotificationRunsAtMostMaxPerWakeSwitches)
{
    // A single output channel, so the switch count alone measures the work done per notification.
    ASSERT_EQ(create({}, {0}, 256), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // At 48000 Hz and 256 frames, one millisecond is ceil(48/256) + 1 = 2 buffers.
    EXPECT_EQ(stream.maxPerWake(), 2);
    // Five buffers ready, but one completion allows only two switches.
    device.setFramesReady(5 * 256);
    device.completeOne(true);
    device.settle();
    EXPECT_EQ(host.switchCount, 2);
    // 1280 - 2 × 256 = 768 frames stay ready for later notifications.
    EXPECT_EQ(device.getFramesReady(), 768u);

    // Fewer frames than one buffer: no switch, nothing consumed.
    device.setFramesReady(200);
    // 200 frames are less than one buffer, so the notification neither switches nor consumes
    // anything.
    device.completeOne(true);
    device.settle();
    EXPECT_EQ(host.switchCount, 2);
    // The partial buffer is kept.
    EXPECT_EQ(device.getFramesReady(), 200u);
}

TEST_F(AsioStreamTest, AFarBacklogIsResetToOneWake)
{
    // At 32 frames the ceiling is ceil(48/32) + 1 = 3 per wake.
    ASSERT_EQ(create({}, {0}, 32), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // The three-per-wake ceiling used by the backlog checks below.
    EXPECT_EQ(stream.maxPerWake(), 3);
    // 321 buffers lie beyond the limit of ten times the buffer length (320), so after its three
    // switches the stream drops the whole backlog.
    device.setFramesReady(32 * 321);  // more than ten times the buffer length in whole buffers
    device.completeOne(true);
    device.settle();
    // Three switches still run before the drop.
    EXPECT_EQ(host.switchCount, 3);
    // Nothing is left ready after the drop.
    EXPECT_EQ(device.getFramesReady(), 0u);

    // Exactly 320 buffers are not beyond the limit, so only three are taken and 317 stay.
    device.setFramesReady(32 * 320);  // not beyond it: only maxPerWake is taken
    device.completeOne(true);
    device.settle();
    EXPECT_EQ(host.switchCount, 6);
    // 320 - 3 = 317 buffers remain, 10144 frames.
    EXPECT_EQ(device.getFramesReady(), 32u * 317);
}

// ---------------------------------------------------------------------------
// Streaming: halves, positions, time stamps and the samples both ways.
// ---------------------------------------------------------------------------
struct StreamCase {
    // One parameter set: buffer size, sample rate, and the host's answer to the time-info query.
    int32_t size;
    uint32_t rate;
    int32_t timeInfo;
};

// Gives the fixture a StreamCase parameter.
class AsioStreamingTest : public AsioStreamTest, public ::testing::WithParamInterface<StreamCase> {};

// Streams 300 simulated milliseconds and checks each switch's half, position, stamp order and
// flags, and that samples arrive bit-exact in both directions.
TEST_P(AsioStreamingTest, BitExactBothWaysWithAlternatingHalvesAndRisingPositions)
{
    const StreamCase c = GetParam();
    device.rate = c.rate;
    // The rate is set on both the device and the stream.
    stream.setSampleRate(c.rate);
    host.timeInfoAnswer = c.timeInfo;
    ASSERT_EQ(create({0, 3}, {1, 4}, c.size), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // The flag is added after start. Only the first switch is expected to carry it.
    stream.addTimeFlags(kSampleRateChanged);

    // Whole frames per millisecond. All the rates used divide evenly, so 44100 Hz gives exactly
    // 44.
    const uint32_t perMs = c.rate / 1000;
    const int ms = 300;
    for (int i = 0; i < ms; ++i) {
        device.nowMs += 1;
        device.period(perMs);
        device.settle();
    }
    // For example, 2048 frames at 44100 Hz: 44 × 300 = 13200 frames, which make 6 whole switches.
    const uint64_t total = uint64_t(perMs) * ms;
    // One period per settle leaves no frames held back by the per-wake ceiling, so every whole
    // buffer has switched.
    ASSERT_EQ(uint64_t(host.switchCount), total / c.size);
    for (size_t s = 0; s < host.switches.size(); ++s) {
        const Host::Switch& sw = host.switches[s];
        // Halves alternate, starting at 0.
        ASSERT_EQ(sw.half, int32_t(s % 2));
        // The position reported inside switch s counts the frames through the end of that switch's
        // buffer: size × (s + 1).
        ASSERT_EQ(sw.position, uint64_t(c.size) * (s + 1));
        if (s > 0) {
            // Stamps never go backwards. The clock moves in whole milliseconds, so equal stamps
            // are allowed.
            ASSERT_GE(sw.timeNs, host.switches[s - 1].timeNs);
        }
        if (c.timeInfo) {
            ASSERT_EQ(sw.direct, ASIOFalse);
            // Only the first switch carries kSampleRateChanged on top of the other expected flags.
            // The flag is delivered once.
            ASSERT_EQ(sw.flags, s == 0 ? 7u | kSampleRateChanged : 7u);
        } else {
            ASSERT_EQ(sw.direct, ASIOTrue);
        }
    }
    // Inputs: the device's ramp, unchanged and without a gap.
    for (int32_t channel : {0, 3}) {
        // Each input channel must show the device ramp from frame 0 with no gap, repeat or foreign
        // channel byte.
        const auto& rec = host.inputRecord[channel];
        ASSERT_EQ(rec.size(), host.switches.size() * c.size);
        // The low byte names the channel, so a misrouted frame fails here too.
        for (size_t f = 0; f < rec.size(); ++f) ASSERT_EQ(rec[f], int32_t((uint32_t(f) << 8) | channel)) << f;
    }
    // Outputs: what the host wrote at the switch before reaches the device.
    for (int32_t channel : {1, 4}) {
        const auto& rec = device.outputRecord[channel];
        // A lower bound only. The device may still be up to one period plus one buffer behind the
        // host's last switch.
        ASSERT_GE(rec.size() + perMs + c.size, (host.switches.size() - 1) * c.size);
        // A switch sends the half the host filled at the switch before the
        // last one: two silent halves, then the host's ramp.
        for (size_t f = 0; f < rec.size(); ++f) {
            // Two halves pass before the host's first output reaches the ring, and they arrive as
            // silence.
            const size_t lead = 2 * size_t(c.size);
            // After those two halves, the host's output ramp arrives unchanged, tagged with the
            // channel in its low byte.
            int32_t expected = f < lead ? 0 : int32_t((uint32_t(f - lead) << 8) | channel);
            ASSERT_EQ(rec[f], expected) << f;
        }
    }
}

// Covers both callback styles, the smallest and largest sizes, and rates from 44100 to 192000 Hz.
INSTANTIATE_TEST_SUITE_P(Sizes, AsioStreamingTest,
                         ::testing::Values(StreamCase{32, 48000, 0}, StreamCase{256, 48000, 1},
                                           StreamCase{2048, 44100, 1}, StreamCase{32, 192000, 0},
                                           StreamCase{64, 96000, 1}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             // Builds names such as "256frames_48000Hz_timeInfo" from the
                             // parameters.
                             return std::to_string(info.param.size) + "frames_" + std::to_string(info.param.rate) +
                                    "Hz_" + (info.param.timeInfo ? "timeInfo" : "bufferSwitch");
                         });

TEST_F(AsioStreamTest, ShortInputRingKeepsThePreviousHalfWhileTheOtherChannelIsFilled)
{
    ASSERT_EQ(create({0, 1}, {}, 64), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // Kept so the ring can be put back after the test hides it.
    SharedRingOffset* ring1 = device.attached[{kDirectionInput, 1}];
    device.period(64);
    device.settle();
    ASSERT_EQ(host.switchCount, 1);
    // Channel 0's first buffer ends at ramp value 63.
    EXPECT_EQ(host.inputRecord[0][63], int32_t((63u << 8) | 0));
    // Channel 1 starts its ramp at 0 too.
    EXPECT_EQ(host.inputRecord[1][0], int32_t((0u << 8) | 1));

    // Now only channel 0 gets frames: channel 1's second half keeps its content.
    auto* half1 = static_cast<int32_t*>(infos[1].buffers[1]);
    // Marks the next half of channel 1, so the test can see whether anything overwrites it.
    std::fill(half1, half1 + 64, 99);
    // Removing the entry makes the next period skip channel 1, so its ring stays empty while
    // channel 0 fills.
    device.attached.erase({kDirectionInput, 1});
    device.period(64);
    device.settle();
    ASSERT_EQ(host.switchCount, 2);
    EXPECT_EQ(host.inputRecord[0][64], int32_t((64u << 8) | 0));
    // The marked half arrived unchanged: a short ring leaves the previous content in place instead
    // of zeroing it.
    EXPECT_EQ(host.inputRecord[1][64], 99);
    // Restored so the device's map again holds the ring the stream attached.
    device.attached[{kDirectionInput, 1}] = ring1;
}

// ---------------------------------------------------------------------------
// Failures of the device side.
// ---------------------------------------------------------------------------
TEST_F(AsioStreamTest, RingMemoryHeldElsewhereChangesNotTheHardwareSize)
{
    // The ring memory refusal comes before any size request, so the hardware keeps 256.
    device.refuseRingMemory = true;
    EXPECT_EQ(create({0}, {0}, 128), ASE_NoMemory);
    EXPECT_TRUE(device.sizeRequests.empty());
    EXPECT_EQ(device.hardwareFrames.load(), 256u);
}

TEST_F(AsioStreamTest, RefusedAttachmentReleasesEverything)
{
    // The third attachment fails: input 0 and input 1 get through, and output 0 is refused.
    device.refuseAttachAfter = 2;
    // A refused attachment answers ASE_NotPresent.
    EXPECT_EQ(create({0, 1}, {0}, 256), ASE_NotPresent);
    EXPECT_TRUE(device.attached.empty());
    EXPECT_FALSE(device.ringMemoryHeld());
    // The hardware is closed once while the stream releases everything.
    EXPECT_EQ(device.closeHardwareCalls, 1);
    EXPECT_FALSE(stream.buffersCreated());
    EXPECT_EQ(device.pendingCount(), 0u);
}

TEST_F(AsioStreamTest, RefusedSubmissionsAreNotWaitedFor)
{
    // Thirty of the 100 submissions at creation fail. Only the 70 accepted ones are pending and
    // counted as the stream's blocks.
    device.refuseSubmits = 30;
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    // 100 - 30 = 70 requests stay pending.
    EXPECT_EQ(device.pendingCount(), 70u);
    EXPECT_EQ(stream.notifyBlockCount(), 70);
    ASSERT_EQ(stream.start(), ASE_OK);
    periods(6, 48);
    // With 70 requests the stream still switches normally.
    EXPECT_EQ(host.switchCount, 1);
    // Every resubmission now refused: the thread counts them as back.
    device.refuseAllSubmits = true;
    // With every resubmission refused, the requests dwindle as completions arrive.
    periods(10, 48);
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
    // Disposal still ends with no request left pending.
    EXPECT_EQ(device.pendingCount(), 0u);
}

TEST_F(AsioStreamTest, NoRequestTakenOrNoPortOrNoThreadAnswersNotPresent)
{
    // Each pass refuses a different step: 0 refuses every submission, 1 the port, 2 the thread.
    // Each must release everything.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        // Exactly one refusal is active per pass; the other two flags are cleared.
        device.refuseAllSubmits = which == 0;
        device.refusePort = which == 1;
        device.refuseThread = which == 2;
        // Each refusal makes creation answer ASE_NotPresent.
        EXPECT_EQ(create({0}, {0}, 256), ASE_NotPresent);
        EXPECT_FALSE(stream.buffersCreated());
        EXPECT_EQ(device.pendingCount(), 0u);
        EXPECT_EQ(stream.notifyBlockCount(), 0);
        EXPECT_FALSE(device.ringMemoryHeld());
        EXPECT_TRUE(device.attached.empty());
    }
}

TEST_F(AsioStreamTest, AFailedRequestEndsTheSwitchesUntilTheBuffersAreMadeAgain)
{
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // A single failed completion ends the switches. The periods after it produce none.
    device.completeOne(false);
    device.settle();
    periods(12, 48);
    // 12 periods of 48 frames would normally give two switches.
    EXPECT_EQ(host.switchCount, 0);
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
    EXPECT_EQ(device.pendingCount(), 0u);
}

TEST_F(AsioStreamTest, DisposeWithRequestsPendedTakesEveryOneBack)
{
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // Ten periods complete and resubmit ten requests, so all 100 are still out.
    periods(10, 48);
    // Every completed request was resubmitted.
    EXPECT_EQ(device.pendingCount(), 100u);
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
    EXPECT_EQ(device.pendingCount(), 0u);
    EXPECT_EQ(stream.notifyBlockCount(), 0);
    // Nothing of the streaming setup remains after disposal.
    EXPECT_FALSE(stream.streamingMachinery());
    EXPECT_TRUE(device.attached.empty());
    EXPECT_FALSE(device.ringMemoryHeld());
}

// The finish's cancel lands between the thread's finishing check and its
// resubmission: the resubmitted request is cancelled all the same.
TEST_F(AsioStreamTest, FinishRacingAResubmissionEnds)
{
    // No start is needed. A completion alone makes the thread reach its resubmission.
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    // Makes the streaming thread wait once, inside the window between its finishing check and its
    // resubmission.
    struct Gate {
        FakeDevice* device;
        std::atomic<bool> entered{false};
        std::atomic<bool> armed{true};
    } gate{&device};
    // The hook receives this context.
    stream.testHookContext = &gate;
    // Runs on the streaming thread just before a resubmission.
    stream.testHookBeforeResubmit = [](void* context) {
        auto* g = static_cast<Gate*>(context);
        // Only the first call waits. Every later resubmission passes straight through.
        if (!g->armed.exchange(false)) return;
        g->entered = true;
        // Holds the thread until disposal has cancelled everything, so the resubmission that
        // follows lands after the cancel.
        g->device->waitForCancelAll(1);  // the finish has marked and cancelled
    };
    // Triggers the resubmission that the hook catches.
    device.completeOne(true);
    while (!gate.entered) std::this_thread::yield();
    // Disposal marks the finish and cancels while the thread is held in the hook. The late
    // resubmission must be taken back anyway.
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
    // No request is left pending after the race.
    EXPECT_EQ(device.pendingCount(), 0u);
}

TEST_F(AsioStreamTest, APortThatFailsEndsTheThread)
{
    // No start is needed here either.
    ASSERT_EQ(create({0}, {0}, 256), ASE_OK);
    // Every request comes back as a failed completion before the port fails, so closePort finds
    // none pending.
    device.cancel(nullptr);  // every request back first, so no block is left pending
    // waitCompletion returns false once the queue is drained.
    device.failPort();
    // Waits until the thread has taken every completion and ended.
    device.settle();
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
}

// ---------------------------------------------------------------------------
// Threads: start and stop storms while the device runs on its own thread.
// ---------------------------------------------------------------------------
TEST_F(AsioStreamTest, NoSwitchAfterStopReturnsInAStartStopStorm)
{
    // Nothing is recorded, because switches and the storm loop run on different threads.
    host.record = false;
    ASSERT_EQ(create({0, 1}, {0, 1}, 32), ASE_OK);
    std::atomic<bool> run{true};
    // Runs the device on its own thread, 48 frames about every 50 µs, racing every start and stop
    // below.
    std::thread clock([&] {
        while (run) {
            device.period(48);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    // The switch count at the last return from stop. Nothing may add to it afterwards.
    int startedSwitches = 0;
    for (int i = 0; i < 200; ++i) {
        // Cleared before start, so only switches after a stop has returned count as late.
        host.stopReturned = false;
        ASSERT_EQ(stream.start(), ASE_OK);
        // Every 20th pass waits for at least one switch, so the storm does produce switches.
        int before = host.switchCount;
        while (host.switchCount == before && i % 20 == 0) std::this_thread::yield();
        // Switches still in flight must end before stop returns.
        ASSERT_EQ(stream.stop(), ASE_OK);
        // Set after stop has returned. Any switch from now until the next start counts as late.
        host.stopReturned = true;
        // Recorded after stop, so a late switch would make the final count larger than this.
        startedSwitches = host.switchCount;
        std::this_thread::yield();
    }
    // Gives a late switch time to show up before the checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run = false;
    clock.join();
    // No switch arrived after stop had returned.
    EXPECT_EQ(host.switchesAfterStop, 0);
    // The count did not change after the last stop.
    EXPECT_EQ(host.switchCount, startedSwitches);
    EXPECT_GT(host.switchCount, 0);
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
    EXPECT_EQ(device.pendingCount(), 0u);
}

// Two devices: each channel's ring lies in its own device's ring memory.
class AsioStreamTwoDevices : public AsioStreamTest {
protected:
    // Two devices mean 12 inputs and 12 outputs, and ring memory for each device.
    AsioStreamTwoDevices() : AsioStreamTest(2) {}
};

TEST_F(AsioStreamTwoDevices, ChannelsOfBothDevicesStreamFromTheirOwnRingMemory)
{
    // Inputs 0 and 7 and output 11. Channels 7 and 11 lie in the second device's range.
    ASSERT_EQ(create({0, 7}, {11}, 256), ASE_OK);
    ASSERT_EQ(stream.start(), ASE_OK);
    // Start passes the input channels in creation order.
    ASSERT_EQ(device.startStops.back().inputs, (std::vector<int32_t>{0, 7}));
    periods(12, 48);
    ASSERT_EQ(host.switchCount, 2);
    // Channel 7's two buffers, 512 frames, arrive as its own ramp, read from the second device's
    // memory.
    for (size_t f = 0; f < 512; ++f) ASSERT_EQ(host.inputRecord[7][f], int32_t((uint32_t(f) << 8) | 7));
    EXPECT_EQ(stream.disposeBuffers(), ASE_OK);
}

}  // namespace
