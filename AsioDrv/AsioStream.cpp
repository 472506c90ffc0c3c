/*++
Module: AsioStream.cpp
    Buffer creation and release, start and stop, the streaming loop and the
    buffer switches of the ASIO driver.

    The streaming thread allocates nothing and takes no lock; it reads the
    buffer tables, which change only while it does not exist. A host buffer
    holds both halves (2 x bufferSize samples); the second half starts
    halfBytes in, and only createBuffers writes bufferSize and halfBytes, so
    the switch always copies the created size into buffers of that size.
--*/
#include "AsioStream.h"

#include <cstring>
#include <new>

namespace kolvivu::asio {

namespace {

constexpr uint32_t kValidTimeFlags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
constexpr uint32_t kChangeFlags = kSampleRateChanged | kClockSourceChanged;
constexpr int32_t kInputRetries = 16;

bool requestTaken(DWORD answer) { return answer == ERROR_IO_PENDING || answer == 0; }

// Sizes the host may ask for without a request: a power of two (or 0, which
// the hardware then refuses) from 0 to 2048. Tested without overflow.
bool bufferSizeAllowed(int32_t size)
{
    if (size < 0 || size > kMaxBufferFrames) return false;
    return (size & (size - 1)) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
ErrorText::ErrorText()
{
    std::memset(text_, 0, sizeof(text_));
    std::strcpy(text_, "KOLVIVU ASIO DRIVER");
}

void ErrorText::append(const char* text)
{
    size_t used = std::strlen(text_);
    size_t room = kCapacity - 1 - used;
    size_t n = std::strlen(text);
    if (n > room) n = room;
    std::memcpy(text_ + used, text, n);
    text_[used + n] = '\0';
}

void ErrorText::copyTo(char* host) const
{
    size_t n = std::strlen(text_);
    if (n > kHostBytes - 1) n = kHostBytes - 1;
    std::memcpy(host, text_, n);
    host[n] = '\0';
}

// ---------------------------------------------------------------------------
AsioStream::AsioStream(AsioDevice& device, std::atomic<int32_t>& driverBufferFrames, ErrorText& errorText)
    : device_(device), driverBufferFrames_(driverBufferFrames), errorText_(errorText)
{
    bufferSize_ = driverBufferFrames_.load();
}

AsioStream::~AsioStream()
{
    if (buffersCreated_.load()) disposeBuffers();
    finish();
}

void AsioStream::setChannelCounts(int32_t inputs, int32_t outputs)
{
    inputChannels_ = inputs < kMaxChannelsPerDirection ? inputs : kMaxChannelsPerDirection;
    outputChannels_ = outputs < kMaxChannelsPerDirection ? outputs : kMaxChannelsPerDirection;
}

void AsioStream::addTimeFlags(uint32_t flags) { pendingTimeFlags_.fetch_or(flags); }

int32_t AsioStream::computeMaxPerWake(double sampleRate, int32_t bufferFrames)
{
    if (bufferFrames <= 0) return 2;
    int32_t k = 1;
    while (static_cast<double>(k) * bufferFrames < sampleRate / 1000.0) ++k;
    return k + 1;
}

// ---------------------------------------------------------------------------
// createBuffers: everything the host can get wrong is checked before the
// first request, so a refusal changes nothing; the ring memory is taken
// before the buffer-size request, so a host refused for want of it (another
// process holds it) does not change the size under the one that streams.
// ---------------------------------------------------------------------------
ASIOError AsioStream::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                                    ASIOCallbacks* callbacks)
{
    if (buffersCreated_.load()) return ASE_InvalidMode;  // dispose first; nothing changes

    if (!bufferSizeAllowed(bufferSize)) {
        errorText_.append("ASIO Open Fails: createBuffers fail... bufferSize not allowed");
        return ASE_InvalidMode;
    }
    if (numChannels < 0 || numChannels > inputChannels_ + outputChannels_) return ASE_InvalidParameter;
    if (numChannels > 0 && bufferInfos == nullptr) return ASE_InvalidParameter;
    if (callbacks == nullptr) return ASE_InvalidParameter;

    // Channel numbers, counts per direction and repeats.
    {
        bool seenIn[kMaxChannelsPerDirection] = {};
        bool seenOut[kMaxChannelsPerDirection] = {};
        for (int32_t i = 0; i < numChannels; ++i) {
            const ASIOBufferInfo& info = bufferInfos[i];
            int32_t limit = info.isInput ? inputChannels_ : outputChannels_;
            bool* seen = info.isInput ? seenIn : seenOut;
            if (info.channelNum < 0 || info.channelNum >= limit) return ASE_InvalidParameter;
            if (seen[info.channelNum]) return ASE_InvalidParameter;
            seen[info.channelNum] = true;
        }
    }
    if (numChannels == 0) return ASE_NoMemory;  // a ring-memory request of size 0 frees; no base comes back

    // Ring memory first.
    uint64_t ringBytes = static_cast<uint64_t>(numChannels) * kRingSlotBytes;
    if (ringBytes > UINT32_MAX || !device_.allocRingMemory(static_cast<uint32_t>(ringBytes))) return ASE_NoMemory;
    ringMemoryHeld_ = true;
    int32_t deviceCount = (inputChannels_ > outputChannels_ ? inputChannels_ : outputChannels_) / kChannelsPerDevice;
    if (deviceCount < 1) deviceCount = 1;
    for (int32_t d = 0; d < deviceCount; ++d) {
        uint8_t* base = device_.ringMemoryBase(d);
        if (base == nullptr) return failCreate(ASE_NoMemory);
        std::memset(base, 0, static_cast<size_t>(ringBytes));
    }

    // The hardware size.
    if (static_cast<int64_t>(device_.getHardwareBufferFrames()) != bufferSize) {
        if (!device_.setHardwareBufferFrames(static_cast<uint32_t>(bufferSize))) {
            device_.allocRingMemory(0);
            ringMemoryHeld_ = false;
            errorText_.append("ASIO Open Fails: createBuffers fail... SetSysLatency");
            return ASE_NoMemory;
        }
        sampleRate_.store(static_cast<double>(device_.getCurrentSampleRate()));
    }
    driverBufferFrames_.store(bufferSize);
    bufferSize_ = bufferSize;
    halfBytes_ = bufferSize * 4;
    inputCount_ = outputCount_ = 0;
    for (int32_t i = 0; i < kMaxChannelsPerDirection; ++i) inputChannelNumbers_[i] = outputChannelNumbers_[i] = -1;

    // Host buffers and rings, one ring slot per entry.
    for (int32_t i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        bool input = info.isInput != ASIOFalse;
        int32_t channel = info.channelNum;
        int32_t& count = input ? inputCount_ : outputCount_;
        int32_t* buffer = new (std::nothrow) int32_t[2 * static_cast<size_t>(bufferSize)]();
        if (buffer == nullptr) return failCreate(ASE_NoMemory);
        (input ? inputBuffers_ : outputBuffers_)[count] = buffer;
        (input ? inputChannelNumbers_ : outputChannelNumbers_)[count] = channel;
        ++count;
        auto* ring = reinterpret_cast<SharedRingOffset*>(device_.ringMemoryBase(channel / kChannelsPerDevice) +
                                                         static_cast<size_t>(i) * kRingSlotBytes);
        if (ringInitOffset(kRingDataOffset, ring, 4, kRingElements) != 0 ||
            device_.attachChannelRing(input ? kDirectionInput : kDirectionOutput, channel, ring, 1) != 0) {
            return failCreate(ASE_NotPresent);
        }
        (input ? inputRings_ : outputRings_)[count - 1] = ring;
        info.buffers[0] = buffer;
        info.buffers[1] = reinterpret_cast<uint8_t*>(buffer) + halfBytes_;
    }

    // Callbacks and the time record.
    callbacks_ = callbacks;
    std::memset(&asioTime_, 0, sizeof(asioTime_));
    asioTime_.timeInfo.sampleRate = sampleRate_.load();
    asioTime_.timeCode.speed = 1.0;
    timeInfoMode_ = false;
    if (callbacks->asioMessage != nullptr && callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1 &&
        callbacks->bufferSwitchTimeInfo != nullptr) {
        timeInfoMode_ = true;
        asioTime_.timeInfo.speed = 1.0;
        asioTime_.timeInfo.flags = kValidTimeFlags;
    }
    buffersCreated_.store(true);

    // The notification machinery: port, pended requests, thread. A request
    // counts only when it was taken; with none pending no switch would ever
    // come, so the host is told.
    finishing_.store(false);
    outstanding_ = 0;
    if (!device_.openPort()) return failCreate(ASE_NotPresent);
    portOpen_ = true;
    for (int32_t k = 0; k < kNotifyBlocksPerCreate && notifyBlockCount_ < kNotifyTableEntries; ++k) {
        auto* block = new (std::nothrow) NotifyBlock{};
        if (block == nullptr) break;
        if (requestTaken(device_.submit(block))) {
            notifyBlocks_[notifyBlockCount_++] = block;
            ++outstanding_;
        } else {
            delete block;
        }
    }
    if (outstanding_ == 0) {
        finish();
        return failCreate(ASE_NotPresent);
    }
    if (!device_.startThread(&AsioStream::threadEntry, this)) {
        // Take every request back on this thread before the blocks go.
        finishing_.store(true);
        device_.cancel(nullptr);
        NotifyBlock* block = nullptr;
        bool succeeded = false;
        while (outstanding_ > 0 && device_.waitCompletion(&block, &succeeded)) --outstanding_;
        finish();
        return failCreate(ASE_NotPresent);
    }
    threadRunning_ = true;
    return ASE_OK;
}

// Releases what createBuffers made; the hardware session ends with the
// ring memory, as disposeBuffers ends it.
ASIOError AsioStream::failCreate(ASIOError result)
{
    releaseChannels();
    callbacks_ = nullptr;
    buffersCreated_.store(false);
    return result;
}

void AsioStream::releaseChannels()
{
    for (int32_t i = 0; i < kMaxChannelsPerDirection; ++i) {
        if (inputRings_[i] != nullptr) device_.attachChannelRing(kDirectionInput, inputChannelNumbers_[i], nullptr, 0);
        if (outputRings_[i] != nullptr)
            device_.attachChannelRing(kDirectionOutput, outputChannelNumbers_[i], nullptr, 0);
        delete[] inputBuffers_[i];
        delete[] outputBuffers_[i];
        inputBuffers_[i] = outputBuffers_[i] = nullptr;
        inputRings_[i] = outputRings_[i] = nullptr;
    }
    inputCount_ = outputCount_ = 0;
    if (ringMemoryHeld_) {
        device_.allocRingMemory(0);
        ringMemoryHeld_ = false;
        device_.closeHardware();
    }
}

ASIOError AsioStream::disposeBuffers()
{
    if (!buffersCreated_.load()) {
        callbacks_ = nullptr;
        return ASE_InvalidMode;
    }
    if (started_.load() != 0) stop();
    finish();
    releaseChannels();
    buffersCreated_.store(false);
    callbacks_ = nullptr;
    return ASE_OK;
}

// The finish: the mark first, so that a request the thread resubmits after
// the cancel below sees it and is cancelled by the thread itself; cancelled
// again while waiting, for one that slipped between. Blocks are freed only
// once the thread has taken every completion.
void AsioStream::finish()
{
    if (threadRunning_ || portOpen_) {
        finishing_.store(true);
        device_.cancel(nullptr);
        if (threadRunning_) {
            while (!device_.waitThread(10)) device_.cancel(nullptr);
            device_.closeThread();
            threadRunning_ = false;
        }
        if (portOpen_) {
            device_.closePort();
            portOpen_ = false;
        }
    }
    freeBlocks();
}

void AsioStream::freeBlocks()
{
    for (int32_t i = 0; i < notifyBlockCount_; ++i) {
        delete notifyBlocks_[i];
        notifyBlocks_[i] = nullptr;
    }
    notifyBlockCount_ = 0;
}

// ---------------------------------------------------------------------------
bool AsioStream::onStreamingThread() const { return streamThreadId_.load() == std::this_thread::get_id(); }

// The streaming thread marks its switch loop before it reads started, and
// start and stop clear started before they wait here, so once this returns
// no switch runs until started is set again.
void AsioStream::waitOutsideSwitchLoop() const
{
    if (onStreamingThread()) return;
    while (inSwitchLoop_.load() != 0) std::this_thread::yield();
}

ASIOError AsioStream::start()
{
    device_.setFramesReady(0);
    device_.debugPrint("start ...\n");
    if (callbacks_ == nullptr) return ASE_NotPresent;
    started_.store(0);
    waitOutsideSwitchLoop();
    samplePosition_.store(0);
    halfIndex_ = 0;
    systemTimeNs_.store(0);
    maxPerWake_ = computeMaxPerWake(sampleRate_.load(), bufferSize_);
    started_.store(1);
    device_.startStopChannels(1, inputCount_, inputChannelNumbers_, outputCount_, outputChannelNumbers_);
    return ASE_OK;
}

void AsioStream::stopChannels()
{
    device_.startStopChannels(0, inputCount_, inputChannelNumbers_, outputCount_, outputChannelNumbers_);
}

ASIOError AsioStream::stop()
{
    device_.debugPrint("stop ...\n");
    device_.setFramesReady(0);
    started_.store(0);
    waitOutsideSwitchLoop();
    stopChannels();
    return ASE_OK;
}

ASIOError AsioStream::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) const
{
    uint64_t ns = systemTimeNs_.load();
    tStamp->hi = static_cast<uint32_t>(ns >> 32);
    tStamp->lo = static_cast<uint32_t>(ns);
    double position = samplePosition_.load();
    constexpr double kWord = 4294967296.0;
    if (position >= kWord) {
        double hi = static_cast<double>(static_cast<uint64_t>(position / kWord));
        sPos->hi = static_cast<uint32_t>(hi);
        sPos->lo = static_cast<uint32_t>(position - hi * kWord);
    } else {
        sPos->hi = 0;
        sPos->lo = static_cast<uint32_t>(position);
    }
    return ASE_OK;
}

// ---------------------------------------------------------------------------
void AsioStream::threadEntry(void* self) { static_cast<AsioStream*>(self)->streamingLoop(); }

void AsioStream::streamingLoop()
{
    streamThreadId_.store(std::this_thread::get_id());
    bool requestFailed = false;
    while (outstanding_ > 0) {
        NotifyBlock* block = nullptr;
        bool succeeded = false;
        if (!device_.waitCompletion(&block, &succeeded)) break;  // the port itself failed
        if (finishing_.load() || !succeeded || requestFailed) {
            if (!succeeded) requestFailed = true;
            --outstanding_;
            continue;
        }
        if (testHookBeforeResubmit != nullptr) testHookBeforeResubmit(testHookContext);
        std::memset(block, 0, sizeof(*block));
        if (!requestTaken(device_.submit(block))) {
            --outstanding_;  // refused: it stays in the table until the finish frees it
        } else if (finishing_.load()) {
            device_.cancel(block);  // the finish may have cancelled before this request existed
            continue;
        }

        inSwitchLoop_.store(1);
        if (started_.load() != 0) {
            int32_t frames = driverBufferFrames_.load();
            if (device_.getDriverBufferFrames() != frames || frames != bufferSize_) {
                // The size changed behind the driver: stop until the host
                // creates its buffers again.
                inSwitchLoop_.store(0);
                stop();
                continue;
            }
            device_.markAsioBusy();
            processBufferSwitch();
        }
        inSwitchLoop_.store(0);
    }
    streamThreadId_.store(std::thread::id());
}

void AsioStream::processBufferSwitch()
{
    systemTimeNs_.store(static_cast<uint64_t>(device_.timeMs()) * 1000000ull);
    if (started_.load() == 0 || callbacks_ == nullptr) return;

    const int32_t frames = bufferSize_;
    int64_t n = frames > 0 ? static_cast<int64_t>(device_.getFramesReady()) / frames : 0;
    if (n > maxPerWake_) {
        if (n > 10LL * frames) {
            device_.setFramesReady(static_cast<uint32_t>(maxPerWake_ * frames));
            device_.debugPrint("Reset ...\n");
        }
        n = maxPerWake_;
    }
    device_.consumeFramesReady(static_cast<uint32_t>(n * frames));

    for (int64_t s = 0; s < n; ++s) {
        if (started_.load() == 0) break;  // stop returns only once this loop has been left
        const size_t half = halfIndex_ != 0 ? static_cast<size_t>(frames) : 0;
        for (int32_t i = 0; i < outputCount_; ++i) {
            if (outputRings_[i] != nullptr && outputBuffers_[i] != nullptr)
                ringWriteOffset(outputRings_[i], outputBuffers_[i] + half, static_cast<uint32_t>(frames));
        }
        for (int32_t i = 0; i < inputCount_; ++i) {
            if (inputRings_[i] == nullptr || inputBuffers_[i] == nullptr) continue;
            for (int32_t attempt = 0; attempt <= kInputRetries; ++attempt) {
                if (ringReadableOffset(inputRings_[i]) >= frames &&
                    ringReadOffset(inputRings_[i], inputBuffers_[i] + half, static_cast<uint32_t>(frames)) ==
                        static_cast<uint32_t>(frames)) {
                    break;
                }
            }
        }
        samplePosition_.store(samplePosition_.load() + bufferSize_);
        if (timeInfoMode_) {
            AsioTimeInfo& info = asioTime_.timeInfo;
            getSamplePosition(&info.samplePosition, &info.systemTime);
            info.sampleRate = sampleRate_.load();
            info.flags = kValidTimeFlags | (pendingTimeFlags_.exchange(0) & kChangeFlags);
            callbacks_->bufferSwitchTimeInfo(&asioTime_, halfIndex_, ASIOFalse);
            info.flags &= ~kChangeFlags;
        } else if (callbacks_->bufferSwitch != nullptr) {
            callbacks_->bufferSwitch(halfIndex_, ASIOTrue);
        }
        halfIndex_ = 1 - halfIndex_;
    }
}

}  // namespace kolvivu::asio
