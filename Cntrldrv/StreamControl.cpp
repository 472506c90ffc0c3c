/*++
Module: StreamControl.cpp
    The transfer plan and the control of the three streams around rate,
    buffer-size, buffer-count and channel changes.

    Every entry point takes UsbEngine.controlMutex (re-acquirable: the clock
    request calls the buffer-size change, which restarts the streams, which
    send the clock request again). Ring and flag changes that the completions
    see take the engine spin lock of their side.
--*/
#include "StreamControl.h"

#include <atomic>
#include <cstring>

#include "IsoTransfers.h"

namespace {

// The meters live in the StatusBlock, so an engine without one has nothing to clear.
void clearPeaks(UsbEngine* engine)
{
    if (engine->status != nullptr) clearMeters(engine->status);
}

// Both locks, in the order the engine always takes them.
class BothLocks {
public:
    // The capture lock is taken first and raises to dispatch level, saving the caller's IRQL; the
    // playback lock is then taken at the level already reached. Any code that takes both locks
    // must use this order.
    explicit BothLocks(UsbEngine* e) : e_(e)
    {
        KeAcquireSpinLock(&e_->captureLock, &irql_);
        KeAcquireSpinLockAtDpcLevel(&e_->playbackLock);
    }
    // The locks are released in reverse order, and the saved IRQL is restored only when the
    // capture lock is released.
    ~BothLocks()
    {
        KeReleaseSpinLockFromDpcLevel(&e_->playbackLock);
        KeReleaseSpinLock(&e_->captureLock, irql_);
    }

private:
    UsbEngine* e_;
    KIRQL irql_;
};

// Zeroes the routed buffers and resets the capture fill and playback read
// positions; only while a playback stream exists. A block partly packed is
// dropped with its read position: it would otherwise be played again from
// its start.
void clearRoutedLocked(UsbEngine* engine)
{
    // The positions are reset only when clearRoutedBuffers succeeds. Its second argument tells it
    // whether a playback stream exists.
    if (NT_SUCCESS(clearRoutedBuffers(&engine->mixer, engine->playbackStream != nullptr))) {
        engine->captureFill = 0;
        // The advance runs only when a block is partly read and the ring still holds it, so an
        // empty ring is never advanced.
        if (engine->playbackRead != 0 && ringReadable(&engine->playbackBlocks) != 0)
            ringAdvanceRead(&engine->playbackBlocks, 1);
        engine->playbackRead = 0;
    }
}

// The completions own these flags under their locks.
void clearBlockFlags(UsbEngine* engine)
{
    // Both flags are cleared under both locks, so neither completion side sees one flag cleared
    // and the other still set.
    BothLocks locks(engine);
    engine->mixRequest = 0;
    engine->captureBlockReady = 0;
}

NTSTATUS allocBlockRing(SharedRing* ring, PUCHAR* data, ULONG depth, ULONG elementBytes)
{
    // Any earlier buffer is freed first, so a replan at a new depth or block size replaces it. If
    // ringInit fails, the new buffer stays in *data and is freed by the next call.
    if (*data != nullptr) ExFreePoolWithTag(*data, ENGINE_POOL_TAG);
    // The ring is zeroed before the allocation, so a failed allocation leaves it without a data
    // pointer. The size depth × elementBytes is computed in SIZE_T.
    std::memset(ring, 0, sizeof(*ring));
    *data = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, static_cast<SIZE_T>(depth) * elementBytes, ENGINE_POOL_TAG));
    if (*data == nullptr) return STATUS_NO_MEMORY;
    // Any nonzero result from ringInit is reported as STATUS_NO_MEMORY, like a failed allocation.
    if (ringInit(ring, elementBytes, depth, *data, DEVICE_CHANNELS, 4, 1) != 0) return STATUS_NO_MEMORY;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS planTransfers(UsbEngine* engine)
{
    EngineMutexGuard guard(engine);
    engine->missedNotifications = 0;
    engine->playbackBalance = 0;
    if (engine->status != nullptr) engine->status->asioActive = 0;
    // startStreams selects these alternates, but only when no stream object exists.
    engine->firstStreamingAlternate = STREAMING_ALTERNATE_SETTING;
    engine->secondStreamingAlternate = STREAMING_ALTERNATE_SETTING;

    ULONG frames = engine->bufferFrames;
    ULONG rate = engine->sampleRate;
    // For example, at 48000 Hz, msFloor and msCeil are both 48. With 64 frames (64 < 96) the plan
    // is 8 packets and depth 4. With 32 frames (below 48) it is 8 packets and depth 8. With 128
    // frames it is 16 packets and depth 8.
    TransferGeometry geometry = planGeometry(rate, frames);
    engine->packetsPerTransfer = geometry.packetsPerTransfer;
    engine->frameBytesOut = DEVICE_CHANNELS * engine->bytesPerSampleOut;
    engine->frameBytesIn = DEVICE_CHANNELS * engine->bytesPerSampleIn;

    // Both rings get the same depth and block size, one block per buffer of frames.
    ULONG blockBytes = frames * BLOCK_FRAME_BYTES;
    NTSTATUS status =
        allocBlockRing(&engine->captureBlocks, &engine->captureBlockData, geometry.blockDepth, blockBytes);
    if (NT_SUCCESS(status)) {
        status = allocBlockRing(&engine->playbackBlocks, &engine->playbackBlockData, geometry.blockDepth, blockBytes);
    }
    // If only the playback ring fails, the capture ring stays allocated until the next plan.
    if (!NT_SUCCESS(status)) return STATUS_NO_MEMORY;

    engine->capturePackets = CAPTURE_PACKETS;
    engine->capturePacketStride = CAPTURE_PACKET_STRIDE;
    engine->captureTransferBytes = CAPTURE_TRANSFER_BYTES;

    engine->lastFeedback = 0;
    engine->accumulator = 0;
    // These are stored as single atomic words because other threads read them while the plan is
    // rebuilt.
    std::atomic_ref<ULONG>(engine->samplesPerMicroframe)
        .store(rate / MICROFRAMES_PER_SECOND, std::memory_order_relaxed);
    std::atomic_ref<ULONG>(engine->remainder).store(rate % MICROFRAMES_PER_SECOND, std::memory_order_relaxed);
    engine->planTotal = 0;
    // Each packet's count is the whole samples per microframe plus whatever nextMicroframeSamples
    // adds from the remainder. The accumulator is zeroed first, so every plan starts at the same
    // phase. planTotal is the sum of the counts.
    for (ULONG i = 0; i < engine->packetsPerTransfer; ++i) {
        engine->planCounts[i] =
            rate / MICROFRAMES_PER_SECOND + nextMicroframeSamples(rate % MICROFRAMES_PER_SECOND, &engine->accumulator);
        engine->planTotal += engine->planCounts[i];
    }
    clearPeaks(engine);
    return STATUS_SUCCESS;
}

void startStreams(UsbEngine* engine)
{
    EngineMutexGuard guard(engine);
    // A running engine is always stopped first, so this call restarts a running engine from a
    // fresh plan.
    if (engine->running) stopStreams(engine);
    // A closed device gets no streams, and the engine stays stopped.
    if (loadShared(engine->deviceClosed, std::memory_order_acquire)) return;
    if (!NT_SUCCESS(planTransfers(engine))) return;
    if (!engine->playbackStream && !engine->captureStream && !engine->feedbackStream) {
        selectInterface(engine, engine->firstStreamingInterface, engine->firstStreamingAlternate);
        selectInterface(engine, engine->secondStreamingInterface, engine->secondStreamingAlternate);
    }
    // The clock request goes out before the streams are created, at the rate stored in the engine.
    sendClockRate(engine, engine->sampleRate);
    createStreams(engine);
}

void stopStreams(UsbEngine* engine)
{
    EngineMutexGuard guard(engine);
    // The routed buffers are cleared under both locks, and only while a playback stream exists.
    if (engine->playbackStream != nullptr) {
        BothLocks locks(engine);
        clearRoutedLocked(engine);
        engine->captureFill = 0;
        engine->playbackRead = 0;
    }
    if (engine->status != nullptr) engine->status->asioActive = 0;

    // The mark is the engine's own: two devices stop independently.
    if (!engine->stopInProgress) {
        engine->stopInProgress = 1;
        engine->running = 0;
        // Each stream is retired and its pointer nulled, in the order playback, capture, feedback.
        retireStream(engine, engine->playbackStream);
        engine->playbackStream = nullptr;
        retireStream(engine, engine->captureStream);
        engine->captureStream = nullptr;
        retireStream(engine, engine->feedbackStream);
        engine->feedbackStream = nullptr;
        clearPeaks(engine);
        engine->running = 0;
        engine->stopInProgress = 0;
    }
    if (!engine->playbackStream && !engine->captureStream && !engine->feedbackStream) {
        // Alternate setting 0 takes the interfaces off the bus bandwidth. The second interface is
        // reset only if the first reset succeeds.
        if (NT_SUCCESS(selectInterface(engine, engine->firstStreamingInterface, 0))) {
            selectInterface(engine, engine->secondStreamingInterface, 0);
        }
    }
    // This flag is raised, with a full barrier, after every stream is retired; nothing in this
    // file lowers it again.
    InterlockedExchange(&engine->stopping, 1);
}

void stopEngineStreams(UsbEngine* engine) { stopStreams(engine); }

NTSTATUS setEngineSampleRate(UsbEngine* engine, ULONG rate, BOOLEAN forced)
{
    // A rate outside the table would size transfers beyond their buffers.
    if (!isTableSampleRate(rate)) return STATUS_INVALID_PARAMETER;
    EngineMutexGuard guard(engine);
    ULONG enabled = countEnabledChannels(engine);
    if (!forced && rate == engine->sampleRate) return STATUS_SUCCESS;
    // With no channel enabled and no force, only the device clock is told. The engine, the
    // StatusBlock and the settings keep the old rate.
    if (enabled == 0 && !forced) {
        if (rate != engine->sampleRate) sendClockRate(engine, rate);
        return STATUS_SUCCESS;
    }
    // The order is stop, clock, publish, start. startStreams then sends the clock request again at
    // the stored rate, so a forced call at the same rate still reaches the device.
    stopStreams(engine);
    if (rate != engine->sampleRate) sendClockRate(engine, rate);
    storeShared(engine->sampleRate, rate);
    if (engine->status != nullptr) engine->status->sampleRate = rate;
    engine->settings.sampleRate = rate;
    startStreams(engine);
    return STATUS_SUCCESS;
}

void setBufferFrames(UsbEngine* engine, ULONG frames)
{
    EngineMutexGuard guard(engine);
    // The masks are saved before the stop and written back after the restart, so every client
    // keeps its channels across the change.
    ULONG masks[CLIENT_SLOT_COUNT][MIX_DIRECTIONS];
    for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
        for (ULONG d = 0; d < MIX_DIRECTIONS; ++d) masks[s][d] = loadShared(engine->mixer.channelMask[s][d]);
    }
    bool wasRunning = engine->running != 0;
    if (wasRunning) stopStreams(engine);

    // Out-of-range values are clamped, for example a request below BUFFER_FRAMES_MIN becomes
    // BUFFER_FRAMES_MIN.
    if (frames <= BUFFER_FRAMES_MIN) frames = BUFFER_FRAMES_MIN;
    if (frames >= BUFFER_FRAMES_MAX) frames = BUFFER_FRAMES_MAX;
    engine->bufferFrames = frames;
    if (engine->status != nullptr) engine->status->bufferFrames = frames;
    engine->settings.bufferFrames = frames;

    // The plan is rebuilt even when the engine is stopped, so the next start finds the new sizes.
    // The settings are saved only once settingsBuilt is set.
    planTransfers(engine);
    if (engine->settingsBuilt) engineSaveRegistry(engine, &engine->settings);

    if (wasRunning) {
        startStreams(engine);
        // Each client FIFO of a channel that the saved mask had enabled is emptied under the lock
        // of its direction.
        for (ULONG slot = 0; slot < 2; ++slot) {
            for (ULONG direction = 0; direction < MIX_DIRECTIONS; ++direction) {
                KIRQL irql;
                PKSPIN_LOCK lock = direction == MIX_OUTPUT ? &engine->playbackLock : &engine->captureLock;
                KeAcquireSpinLock(lock, &irql);
                for (ULONG c = 0; c < CLIENT_CHANNELS; ++c) {
                    SharedRing* ring = engine->mixer.fifoRings[slot][direction][c];
                    if ((masks[slot][direction] & (1u << c)) && ring != nullptr) emptyClientOutput(ring, direction);
                }
                KeReleaseSpinLock(lock, irql);
            }
        }
        // The saved masks are written back whole, overwriting whatever the restart left in them.
        for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
            for (ULONG d = 0; d < MIX_DIRECTIONS; ++d)
                storeShared(engine->mixer.channelMask[s][d], uint32_t(masks[s][d]));
        }
    }
}

// The count is stored without checking it, and the streams are restarted even if the engine was
// stopped, because startStreams is called unconditionally.
void setBufferCount(UsbEngine* engine, ULONG count)
{
    EngineMutexGuard guard(engine);
    stopStreams(engine);
    engine->bufferCount = count;
    if (engine->status != nullptr) engine->status->bufferCount = count;
    engine->settings.bufferCount = count;
    startStreams(engine);
}

ULONG setChannelEnabled(UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel, BOOLEAN enable)
{
    if (engine->status == nullptr) return 0;
    if (slot >= CLIENT_SLOT_COUNT || direction >= MIX_DIRECTIONS || channel >= CLIENT_CHANNELS) return 0;
    EngineMutexGuard guard(engine);
    // For example, channel 3 gives bit 0x8.
    ULONG bit = 1u << channel;
    std::atomic_ref<uint32_t> mask(engine->mixer.channelMask[slot][direction]);
    const bool wasOn = (mask.load() & bit) != 0;

    if (enable) {
        // A stream whose transfers have (nearly) all retired after device
        // errors is dead; the streams are rebuilt for the new client.
        if (engine->playbackStream != nullptr &&
            loadShared(engine->playbackStream->inFlight, std::memory_order_acquire) < 2) {
            InterlockedExchange(&engine->playbackAlive, 0);
        } else if (engine->captureStream != nullptr &&
                   loadShared(engine->captureStream->inFlight, std::memory_order_acquire) < 2) {
            InterlockedExchange(&engine->captureAlive, 0);
        }
        // If either side is dead, the engine is stopped, which clears running, so the start below
        // rebuilds the streams.
        if (!loadShared(engine->playbackAlive, std::memory_order_acquire) ||
            !loadShared(engine->captureAlive, std::memory_order_acquire))
            stopStreams(engine);
        // wasAny is sampled before this bit is set, so only the first channel enabled starts the
        // engine.
        ULONG wasAny = anyChannelEnabled(engine);
        // The ASIO slot's bits are not set here; setAsioChannelMasks writes them.
        if (slot != CLIENT_SLOT_ASIO) mask.fetch_or(bit);
        if (!wasAny) {
            if (!engine->running) startStreams(engine);
            clearBlockFlags(engine);
            // If the start left the engine stopped, the bit is taken back, so the channel is not
            // shown enabled without streams.
            if (!engine->running) mask.fetch_and(~bit);
        }
    } else {
        mask.fetch_and(~bit);
        // When the last channel goes off, the routed buffers and both block flags are cleared
        // under both locks.
        if (!anyChannelEnabled(engine)) {
            BothLocks locks(engine);
            if (engine->playbackStream != nullptr) clearRoutedLocked(engine);
            engine->mixRequest = 0;
            engine->captureBlockReady = 0;
        }
        clearPeaks(engine);
    }
    {
        BothLocks locks(engine);
        // The routed positions are reset on every call. holdOutputStart runs only for an output
        // channel whose bit really changed, with true when the channel has just been turned on.
        resetRoutedPositions(&engine->mixer, slot, direction, channel);
        if (direction == MIX_OUTPUT && wasOn != ((mask.load() & bit) != 0))
            holdOutputStart(&engine->mixer, slot, channel, !wasOn);
    }
    return 0;
}

ULONG anyChannelEnabled(const UsbEngine* engine)
{
    for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
        for (ULONG d = 0; d < MIX_DIRECTIONS; ++d) {
            // Only bits inside CLIENT_CHANNEL_MASK count.
            if (loadShared(engine->mixer.channelMask[s][d]) & CLIENT_CHANNEL_MASK) return 1;
        }
    }
    return 0;
}

ULONG isChannelEnabled(const UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel)
{
    if (slot >= CLIENT_SLOT_COUNT || direction >= MIX_DIRECTIONS || channel >= CLIENT_CHANNELS) return 0;
    // The result is the bit itself, not 1; for example, channel 3 gives 8.
    return loadShared(engine->mixer.channelMask[slot][direction]) & (1u << channel);
}

ULONG countEnabledChannels(const UsbEngine* engine)
{
    ULONG n = 0;
    for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
        for (ULONG d = 0; d < MIX_DIRECTIONS; ++d) {
            n += static_cast<ULONG>(
                __builtin_popcount(loadShared(engine->mixer.channelMask[s][d]) & CLIENT_CHANNEL_MASK));
        }
    }
    return n;
}

ULONG engineSampleRate(const UsbEngine* engine)
{
    return engine->status != nullptr ? loadShared(engine->sampleRate) : 0;
}

ULONG getBufferFrames(const UsbEngine* engine)
{
    // Without a StatusBlock the default is reported, not the stored value.
    return engine->status != nullptr ? engine->bufferFrames : BUFFER_FRAMES_DEFAULT;
}

ULONG queryAsioActive(const UsbEngine* engine)
{
    if (engine->status == nullptr) return 0;
    // asioActive is reported only while the ASIO slot has a channel enabled in either direction.
    if (((loadShared(engine->mixer.channelMask[CLIENT_SLOT_ASIO][0]) |
          loadShared(engine->mixer.channelMask[CLIENT_SLOT_ASIO][1])) &
         CLIENT_CHANNEL_MASK) == 0) {
        return 0;
    }
    return engine->status->asioActive;
}

void resetPosition(UsbEngine* engine, BOOLEAN restart)
{
    EngineMutexGuard guard(engine);
    // The block flags are cleared before the optional restart.
    clearBlockFlags(engine);
    if (restart) startStreams(engine);
}

void setWireFormat(UsbEngine* engine, ULONG selector)
{
    EngineMutexGuard guard(engine);
    // Selector 3 sets both widths, 1 only the input width, and 0 only the output width; any other
    // value changes nothing. The widths take effect at the next planTransfers, which computes the
    // frame sizes.
    if (selector == 3) {
        engine->bytesPerSampleOut = WIRE_BYTES_PER_SAMPLE;
        engine->bytesPerSampleIn = WIRE_BYTES_PER_SAMPLE;
    } else if (selector == 1) {
        engine->bytesPerSampleIn = WIRE_BYTES_PER_SAMPLE;
    } else if (selector == 0) {
        engine->bytesPerSampleOut = WIRE_BYTES_PER_SAMPLE;
    }
}

// This setter stores the value without taking the mutex.
void setFormatSetting(UsbEngine* engine, ULONG setting) { engine->formatSetting = setting; }

void setAsioChannelMasks(UsbEngine* engine, ULONG outputMask, ULONG inputMask)
{
    EngineMutexGuard guard(engine);
    // The masks are limited to CLIENT_CHANNEL_MASK and stored whole as single atomic words.
    storeShared(engine->mixer.channelMask[CLIENT_SLOT_ASIO][MIX_OUTPUT], uint32_t(outputMask & CLIENT_CHANNEL_MASK));
    storeShared(engine->mixer.channelMask[CLIENT_SLOT_ASIO][MIX_INPUT], uint32_t(inputMask & CLIENT_CHANNEL_MASK));
}

NTSTATUS registerFifoRing(UsbEngine* engine, ULONG slot, ULONG direction, ULONG channel, SharedRing* ring)
{
    if (direction >= MIX_DIRECTIONS) return STATUS_INVALID_PARAMETER;
    // Output registrations take playbackLock and input registrations take captureLock. Only the
    // direction is checked here; the mixer checks the slot and the channel.
    PKSPIN_LOCK lock = direction == MIX_OUTPUT ? &engine->playbackLock : &engine->captureLock;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    NTSTATUS status = registerFifoRing(&engine->mixer, slot, direction, channel, ring);
    KeReleaseSpinLock(lock, irql);
    return status;
}

NTSTATUS attachAsioRing(UsbEngine* engine, ULONG direction, ULONG channel, const RingView* view)
{
    if (direction >= MIX_DIRECTIONS) return STATUS_INVALID_PARAMETER;
    PKSPIN_LOCK lock = direction == MIX_OUTPUT ? &engine->playbackLock : &engine->captureLock;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    NTSTATUS status = attachAsioRing(&engine->mixer, direction, channel, view);
    KeReleaseSpinLock(lock, irql);
    return status;
}

void detachAllAsioRings(UsbEngine* engine)
{
    // Both locks are held because the detach touches the rings of both directions.
    BothLocks locks(engine);
    detachAllAsioRings(&engine->mixer);
}

void setRateRefused(UsbEngine* engine)
{
    // An engine without a StatusBlock records nothing.
    if (engine->status != nullptr) setRateRefused(engine->status);
}
