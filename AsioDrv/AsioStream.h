/*++
Module: AsioStream.h
    The ASIO driver's buffers and streaming, as plain C++: the host's double
    buffers and the channel rings in the ring memory, start and stop, the
    streaming loop over the notification requests, the buffer switches and
    the sample position. The COM object forwards its buffer and streaming
    calls here; everything it reaches of the device goes through AsioDevice,
    which the driver maps onto the control client library and a completion
    port, and the tests onto memory.

    Threads: the host's calls arrive under the driver lock (held by the COM
    object); the streaming thread runs streamingLoop and never takes that
    lock. The thread reads the buffer tables only while started is 1 or
    while it runs a switch; createBuffers and disposeBuffers change them only
    while no thread exists, and start and stop wait until the thread is
    outside the switch loop before they return.
--*/
#pragma once

#include <asio.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "AsioClient.h"
#include "SharedRing.h"

namespace kolvivu::asio {

using client::NotifyBlock;

inline constexpr uint32_t kRingDataOffset = 40;
inline constexpr uint32_t kRingElements = 8192;
inline constexpr uint32_t kRingSlotBytes = kRingDataOffset + kRingElements * 4;  // 32808
inline constexpr int32_t kMaxChannelsPerDirection = 64;
inline constexpr int32_t kNotifyBlocksPerCreate = 100;
inline constexpr int32_t kNotifyTableEntries = 110;
inline constexpr int32_t kMinBufferFrames = 32;
inline constexpr int32_t kMaxBufferFrames = 2048;
inline constexpr int32_t kChannelsPerDevice = 6;
inline constexpr uint32_t kDirectionOutput = 0;
inline constexpr uint32_t kDirectionInput = 1;
static_assert(kRingSlotBytes == 32808, "one channel ring slot");

// What the streaming core reaches of the device and the platform.
class AsioDevice {
public:
    virtual ~AsioDevice() = default;

    virtual uint32_t getHardwareBufferFrames() = 0;
    virtual BOOL setHardwareBufferFrames(uint32_t frames) = 0;
    virtual uint32_t getCurrentSampleRate() = 0;
    // bytesPerDevice of ring memory on every device, 0 frees it all.
    virtual BOOL allocRingMemory(uint32_t bytesPerDevice) = 0;
    // Device d's ring memory from the last allocation, null when none.
    virtual uint8_t* ringMemoryBase(int32_t device) = 0;
    // 0 success, 1 refused.
    virtual uint32_t attachChannelRing(uint32_t direction, int32_t channel, SharedRingOffset* ring,
                                       uint32_t attach) = 0;
    virtual void startStopChannels(uint32_t start, int32_t inputCount, const int32_t* inputChannels,
                                   int32_t outputCount, const int32_t* outputChannels) = 0;
    // Ends the hardware session once the buffers are released.
    virtual void closeHardware() = 0;

    // StatusBlock words.
    virtual int32_t getDriverBufferFrames() = 0;
    virtual uint32_t getFramesReady() = 0;
    virtual uint32_t consumeFramesReady(uint32_t n) = 0;
    virtual void setFramesReady(uint32_t value) = 0;
    virtual void markAsioBusy() = 0;

    // Notifications: one completion port bound to the clock device's handle.
    virtual bool openPort() = 0;
    virtual void closePort() = 0;
    // ERROR_IO_PENDING or 0 when the request was taken (its completion will
    // reach the port), anything else when it was refused.
    virtual DWORD submit(NotifyBlock* block) = 0;
    // Cancels one request of this process on the clock device, or every one
    // with a null block.
    virtual void cancel(NotifyBlock* block) = 0;
    // Waits without limit for the next completion; false when the wait
    // itself failed. succeeded tells a completed from a failed request.
    virtual bool waitCompletion(NotifyBlock** block, bool* succeeded) = 0;

    // The streaming thread: started with entry(arg); waitThread waits up to
    // ms milliseconds for it to end and tells whether it has.
    virtual bool startThread(void (*entry)(void*), void* arg) = 0;
    virtual bool waitThread(uint32_t ms) = 0;
    virtual void closeThread() = 0;

    virtual uint32_t timeMs() = 0;
    virtual void debugPrint(const char* text) = 0;
};

// The driver's error text: starts as the driver name, failure texts are
// appended without separator and never past its capacity.
class ErrorText {
public:
    static constexpr size_t kCapacity = 130;
    static constexpr size_t kHostBytes = 124;
    ErrorText();
    void append(const char* text);
    // At most kHostBytes - 1 characters and a terminator.
    void copyTo(char* host) const;
    const char* text() const { return text_; }

private:
    char text_[kCapacity];
};

class AsioStream {
public:
    // driverBufferFrames is the DLL-wide buffer size the driver works with.
    AsioStream(AsioDevice& device, std::atomic<int32_t>& driverBufferFrames, ErrorText& errorText);
    ~AsioStream();
    AsioStream(const AsioStream&) = delete;
    AsioStream& operator=(const AsioStream&) = delete;

    // Channels offered per direction (6 x devices), set by the driver object.
    void setChannelCounts(int32_t inputs, int32_t outputs);
    void channelCounts(int32_t* inputs, int32_t* outputs) const
    {
        *inputs = inputChannels_;
        *outputs = outputChannels_;
    }
    void setSampleRate(double rate) { sampleRate_.store(rate); }
    double sampleRate() const { return sampleRate_.load(); }
    // Flags for the next bufferSwitchTimeInfo (rate or clock source changed).
    void addTimeFlags(uint32_t flags);
    const ASIOCallbacks* callbacks() const { return callbacks_; }

    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks);
    // The buffer part of disposeBuffers: ASE_InvalidMode without buffers.
    ASIOError disposeBuffers();
    ASIOError start();
    ASIOError stop();
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) const;

    bool buffersCreated() const { return buffersCreated_.load(); }
    bool started() const { return started_.load() != 0; }
    int32_t maxPerWake() const { return maxPerWake_; }
    int32_t bufferSize() const { return bufferSize_; }
    int32_t halfBytes() const { return halfBytes_; }
    int32_t notifyBlockCount() const { return notifyBlockCount_; }
    bool streamingMachinery() const { return threadRunning_; }

    // Ends the streaming machinery (also used by the destructor of the
    // driver object): requests cancelled and taken back, thread ended,
    // port closed, blocks freed.
    void finish();

    // One notification's switches; run by the streaming thread.
    void processBufferSwitch();

    // Test hook: runs between the finishing check and the resubmission.
    void (*testHookBeforeResubmit)(void* context) = nullptr;
    void* testHookContext = nullptr;

    static int32_t computeMaxPerWake(double sampleRate, int32_t bufferFrames);

private:
    static void threadEntry(void* self);
    void streamingLoop();
    bool onStreamingThread() const;
    void waitOutsideSwitchLoop() const;
    void stopChannels();
    void releaseChannels();
    void freeBlocks();
    ASIOError failCreate(ASIOError result);

    AsioDevice& device_;
    std::atomic<int32_t>& driverBufferFrames_;
    ErrorText& errorText_;

    std::atomic<bool> buffersCreated_{false};
    std::atomic<int32_t> started_{0};
    std::atomic<int32_t> inSwitchLoop_{0};
    std::atomic<bool> finishing_{false};
    std::atomic<std::thread::id> streamThreadId_{};
    bool threadRunning_ = false;
    bool portOpen_ = false;
    int32_t outstanding_ = 0;  // requests taken and not yet back; the streaming thread's

    int32_t maxPerWake_ = 0;
    int32_t halfBytes_ = 0;
    NotifyBlock* notifyBlocks_[kNotifyTableEntries] = {};
    int32_t notifyBlockCount_ = 0;
    ASIOCallbacks* callbacks_ = nullptr;
    ASIOTime asioTime_{};                        // the streaming thread's
    std::atomic<uint32_t> pendingTimeFlags_{0};  // change flags for the next switch
    std::atomic<uint64_t> systemTimeNs_{0};
    std::atomic<double> samplePosition_{0};
    std::atomic<double> sampleRate_{48000};
    int32_t inputChannels_ = 0;
    int32_t outputChannels_ = 0;
    int32_t* inputBuffers_[kMaxChannelsPerDirection] = {};
    int32_t* outputBuffers_[kMaxChannelsPerDirection] = {};
    int32_t inputCount_ = 0;
    int32_t outputCount_ = 0;
    int32_t inputChannelNumbers_[kMaxChannelsPerDirection] = {};
    int32_t outputChannelNumbers_[kMaxChannelsPerDirection] = {};
    int32_t bufferSize_ = 0;
    int32_t halfIndex_ = 0;
    bool timeInfoMode_ = false;
    SharedRingOffset* inputRings_[kMaxChannelsPerDirection] = {};
    SharedRingOffset* outputRings_[kMaxChannelsPerDirection] = {};
    bool ringMemoryHeld_ = false;
};

}  // namespace kolvivu::asio
