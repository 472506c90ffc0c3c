/*++
Module: StreamData.cpp
    The stream's data path: its ring with the control driver, the chunk
    parameters, the moves between the cyclic buffer and the ring, the period
    callback and the copy routines (32-bit frames unchanged; 16-bit samples in
    the upper half of the ring's 32-bit samples).

    Execution context: UpdatePosition, the copies and StreamPeriodCallback run
    at DISPATCH_LEVEL with the stream lock held; no allocation, no waiting, no
    link call. The control driver advances the other index of the ring from
    its transfer completion without the stream lock.
--*/
#include "WaveRtStream.h"

#include <atomic>
#include <cstring>

namespace {

// Without notifications the stream moves chunks of 10 ms of frames, plus an
// extra 1 ms chunk while the ring is below the watermark.
constexpr ULONG CHUNKS_PER_SECOND = 100;
constexpr ULONG EXTRA_CHUNKS_PER_SECOND = 1000;
// Capture moves half a render chunk, rounded up.
constexpr ULONG CAPTURE_CHUNK_DIVISOR = 2;
// A render move waits while the ring holds more frames than the fill limit:
// a quarter of a chunk with notifications, the byte count of three chunks
// without.
constexpr ULONG NOTIFIED_FILL_LIMIT_DIVISOR = 4;
constexpr ULONG TIMED_FILL_LIMIT_CHUNKS = 3;
// The watermark in frames: five buffers while that stays within 1024
// frames, else two buffers, and never above 2048.
constexpr ULONG WATERMARK_MAX_FRAMES = 2048;
constexpr ULONG WATERMARK_SMALL_LIMIT_FRAMES = 1024;
constexpr ULONG WATERMARK_SMALL_BUFFERS = 5;
constexpr ULONG WATERMARK_BUFFERS = 2;
// With a period set, the extra chunk is a tenth of the period.
constexpr ULONG PERIOD_EXTRA_DIVISOR = 10;

}  // namespace

// ---------------------------------------------------------------------------
// Ring registration.
// ---------------------------------------------------------------------------
NTSTATUS RegisterRing(WaveRtStream* stream)
{
    stream->ringFrames = WAVERT_RING_FRAMES;
    const ULONG elementBytes = stream->channels * 4;
    auto* data = static_cast<UCHAR*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(elementBytes) * WAVERT_RING_FRAMES, WAVERT_STREAM_DATA_TAG));
    if (data == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ringInit(&stream->ring, elementBytes, WAVERT_RING_FRAMES, data, stream->channels,
             stream->format->wBitsPerSample / 8u, 1);
    stream->ringData = data;

    LinkMessage m{};
    m.fifo.word0 = stream->capture ? 1u : 0u;
    m.fifo.word1 = stream->endpointIndex;
    m.fifo.word2 = stream->pin;
    m.fifo.word3 = stream->channels;
    m.fifo.ring = &stream->ring;
    m.fifo.ringChannels = stream->channels;
    stream->sendLink(LINK_REGISTER_FIFO, &m);

    KIRQL irql;
    KeAcquireSpinLock(&stream->lock, &irql);
    SetChunkParameters(stream);
    const ULONG chunkFrames = stream->format->nSamplesPerSec / CHUNKS_PER_SECOND;
    if (stream->notificationCount != 0) {
        stream->fillLimit = chunkFrames / NOTIFIED_FILL_LIMIT_DIVISOR;
    } else {
        stream->fillLimit = TIMED_FILL_LIMIT_CHUNKS * chunkFrames * stream->bytesPerFrame;
        stream->watermark = Watermark(stream->bufferFrames);
    }
    KeReleaseSpinLock(&stream->lock, irql);
    return STATUS_SUCCESS;
}

void UnregisterRing(WaveRtStream* stream)
{
    LinkMessage m{};
    m.fifo.word0 = stream->capture ? 1u : 0u;
    m.fifo.word1 = stream->endpointIndex;
    m.fifo.word2 = stream->pin;
    m.fifo.word3 = stream->channels;
    m.fifo.ring = nullptr;
    m.fifo.ringChannels = 0;
    stream->sendLink(LINK_REGISTER_FIFO, &m);

    KIRQL irql;
    KeAcquireSpinLock(&stream->lock, &irql);
    UCHAR* data = stream->ringData;
    stream->ringData = nullptr;
    KeReleaseSpinLock(&stream->lock, irql);
    if (data != nullptr) ExFreePoolWithTag(data, WAVERT_STREAM_DATA_TAG);
}

// ---------------------------------------------------------------------------
// Chunk parameters.
// ---------------------------------------------------------------------------
ULONG Watermark(ULONG frames)
{
    if (frames >= WATERMARK_MAX_FRAMES) return WATERMARK_MAX_FRAMES;
    if (WATERMARK_SMALL_BUFFERS * frames <= WATERMARK_SMALL_LIMIT_FRAMES) return WATERMARK_SMALL_BUFFERS * frames;
    return WATERMARK_BUFFERS * frames;
}

void SetChunkParameters(WaveRtStream* stream)
{
    const ULONG rate = stream->format->nSamplesPerSec;
    const ULONG bpf = stream->bytesPerFrame;
    const ULONG chunkFrames = rate / CHUNKS_PER_SECOND;
    stream->renderChunkFrames = chunkFrames;
    stream->renderChunkBytes = bpf * chunkFrames;
    stream->captureChunkFrames = chunkFrames / CAPTURE_CHUNK_DIVISOR + chunkFrames % CAPTURE_CHUNK_DIVISOR;
    stream->captureChunkBytes = stream->captureChunkFrames * bpf;
    stream->extraChunkBytes = (rate / EXTRA_CHUNKS_PER_SECOND) * bpf;
    stream->extraBytes = 0;
}

void SetPeriodChunkParameters(WaveRtStream* stream, ULONG periodFrames)
{
    const ULONG bpf = stream->bytesPerFrame;
    stream->renderChunkFrames = periodFrames;
    stream->renderChunkBytes = bpf * periodFrames;
    stream->captureChunkFrames = periodFrames;
    stream->captureChunkBytes = bpf * periodFrames;
    stream->extraChunkBytes = (periodFrames / PERIOD_EXTRA_DIVISOR) * bpf;
    stream->extraBytes = 0;
    stream->fillLimit = 0;
}

// ---------------------------------------------------------------------------
// Copy routines.
// ---------------------------------------------------------------------------
namespace {

// (offset + n) mod size for an offset below size, without a division in the
// usual case of n at most size.
ULONGLONG wrapAdd(ULONGLONG offset, ULONG n, ULONG size)
{
    ULONGLONG next = offset + n;
    if (next >= size) next = next - size < size ? next - size : next % size;
    return next;
}

// The buffer offset of a move, bytesMoved mod size. A stream's count stays
// below 4 GiB for hours, and a 32-bit division is the cheaper one.
ULONG bufferOffset(ULONGLONG bytesMoved, ULONG size)
{
    return (bytesMoved >> 32) == 0 ? ULONG(bytesMoved) % size : ULONG(bytesMoved % size);
}

// Whole frames in a byte count; a shift for the power-of-two frame sizes
// (stereo and four-channel 32-bit frames).
ULONG wholeFrames(ULONG bytes, ULONG bytesPerFrame)
{
    if (bytesPerFrame != 0 && (bytesPerFrame & (bytesPerFrame - 1)) == 0) {
        return bytes >> __builtin_ctz(bytesPerFrame);
    }
    return bytes / bytesPerFrame;
}

VOID frameCopyCapture(WaveRtStream* stream, SharedRing* ring, ULONG n)
{
    const ULONG size = stream->bufferBytes;
    const ULONG bpf = stream->bytesPerFrame;
    auto* buffer = static_cast<UCHAR*>(stream->buffer);
    ULONG offset = bufferOffset(stream->bytesMoved, size);
    for (int pass = 0; pass < 3 && n > 0; ++pass) {
        const ULONG part = n < size - offset ? n : size - offset;
        ringRead(ring, buffer + offset, wholeFrames(part, bpf));
        offset = ULONG(wrapAdd(offset, part, size));
        n -= part;
    }
}

VOID frameCopyRender(WaveRtStream* stream, SharedRing* ring, ULONG n)
{
    const ULONG size = stream->bufferBytes;
    const ULONG bpf = stream->bytesPerFrame;
    const auto* buffer = static_cast<const UCHAR*>(stream->buffer);
    ULONG offset = bufferOffset(stream->bytesMoved, size);
    for (int pass = 0; pass < 3 && n > 0; ++pass) {
        const ULONG part = n < size - offset ? n : size - offset;
        ringWrite(ring, buffer + offset, wholeFrames(part, bpf));
        offset = ULONG(wrapAdd(offset, part, size));
        n -= part;
    }
}

// Upper 16 bits of each ring sample into the buffer.
template <ULONG C>
void narrowFrames(UCHAR* to, const UCHAR* from, ULONG frames)
{
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG k = 0; k < C; ++k) {
            uint32_t sample;
            std::memcpy(&sample, from + 4 * k, 4);
            const uint16_t upper = uint16_t(sample >> 16);
            std::memcpy(to + 2 * k, &upper, 2);
        }
        to += 2 * C;
        from += 4 * C;
    }
}

// Each buffer sample into the upper half of a ring sample; the lower half 0.
template <ULONG C>
void widenFrames(UCHAR* to, const UCHAR* from, ULONG frames)
{
    for (ULONG f = 0; f < frames; ++f) {
        for (ULONG k = 0; k < C; ++k) {
            uint16_t value;
            std::memcpy(&value, from + 2 * k, 2);
            const uint32_t sample = uint32_t(value) << 16;
            std::memcpy(to + 4 * k, &sample, 4);
        }
        to += 4 * C;
        from += 2 * C;
    }
}

template <ULONG C>
VOID capture16(WaveRtStream* stream, SharedRing* ring, ULONG n)
{
    const ULONG size = stream->bufferBytes;
    const ULONG bpf = 2 * C;
    auto* buffer = static_cast<UCHAR*>(stream->buffer);
    ULONG offset = bufferOffset(stream->bytesMoved, size);
    while (n > 0) {
        const ULONG part = n < size - offset ? n : size - offset;
        const ULONG frames = part / bpf;
        void* first = nullptr;
        void* second = nullptr;
        uint32_t firstCount = 0;
        uint32_t secondCount = 0;
        const ULONG got = ringReadRegions(ring, frames, &first, &firstCount, &second, &secondCount);
        UCHAR* to = buffer + offset;
        narrowFrames<C>(to, static_cast<const UCHAR*>(first), firstCount);
        narrowFrames<C>(to + firstCount * bpf, static_cast<const UCHAR*>(second), secondCount);
        ringAdvanceRead(ring, got);
        if (got != frames) return;
        offset = ULONG(wrapAdd(offset, part, size));
        n -= part;
    }
}

template <ULONG C>
VOID render16(WaveRtStream* stream, SharedRing* ring, ULONG n)
{
    const ULONG size = stream->bufferBytes;
    const ULONG bpf = 2 * C;
    const auto* buffer = static_cast<const UCHAR*>(stream->buffer);
    ULONG offset = bufferOffset(stream->bytesMoved, size);
    while (n > 0) {
        const ULONG part = n < size - offset ? n : size - offset;
        const ULONG frames = part / bpf;
        void* first = nullptr;
        void* second = nullptr;
        uint32_t firstCount = 0;
        uint32_t secondCount = 0;
        const ULONG got = ringWriteRegions(ring, frames, &first, &firstCount, &second, &secondCount);
        const UCHAR* from = buffer + offset;
        widenFrames<C>(static_cast<UCHAR*>(first), from, firstCount);
        widenFrames<C>(static_cast<UCHAR*>(second), from + firstCount * bpf, secondCount);
        ringAdvanceWrite(ring, got);
        if (got != frames || got == 0) return;
        offset = ULONG(wrapAdd(offset, got * bpf, size));
        n -= got * bpf;
    }
}

// Render with notifications, from the period callback: the frames a first
// publication after RUN waits for (the control driver's buffer, one period
// and 2 ms).
ULONG stagingTarget(const WaveRtStream* stream)
{
    return stream->bufferFrames + stream->renderChunkFrames + stream->format->nSamplesPerSec / 500;
}

// The staging view: the ring's header with the write index at the staged end.
// The stream is the ring's only writer, so its write index is read plainly;
// the control driver's read index is loaded as the ring publishes it.
void refreshStagingRing(WaveRtStream* stream)
{
    SharedRing& view = stream->stagingRing;
    if (stream->stagedFrames == 0) {
        const SharedRing& ring = stream->ring;
        view.size = ring.size;
        view.writeIndex = ring.writeIndex;
        view.bigMask = ring.bigMask;
        view.smallMask = ring.smallMask;
        view.elementBytes = ring.elementBytes;
        view.data = ring.data;
        view.channels = ring.channels;
        view.bytesPerSample = ring.bytesPerSample;
        view.dataEnd = ring.dataEnd;
    }
    view.readIndex = std::atomic_ref<uint32_t>(stream->ring.readIndex).load(std::memory_order_acquire);
}

void advanceRender(WaveRtStream* stream, ULONG n)
{
    stream->writeOffset = stream->playOffset;
    stream->playOffset = wrapAdd(stream->playOffset, n, stream->bufferBytes);
    stream->bytesMoved += n;
}

// One period per callback whenever the ring has room; the first periods
// after RUN are published together.
BOOLEAN periodRenderMove(WaveRtStream* stream)
{
    SharedRing* target = &stream->ring;
    if (stream->staging) {
        refreshStagingRing(stream);
        target = &stream->stagingRing;
    }
    if (ringWritable(target) < stream->renderChunkFrames) return FALSE;
    stream->extraChunkBytes = 0;
    stream->extraBytes = 0;
    const ULONG n = stream->renderChunkBytes;
    stream->renderCopy(stream, target, n);
    advanceRender(stream, n);
    stream->periodClock = true;
    if (stream->staging) {
        stream->stagedFrames += stream->renderChunkFrames;
        if (stream->stagedFrames >= stagingTarget(stream) ||
            ringWritable(&stream->stagingRing) < stream->renderChunkFrames) {
            ringAdvanceWrite(&stream->ring, stream->stagedFrames);
            stream->staging = false;
            stream->stagedFrames = 0;
        }
    }
    return TRUE;
}

}  // namespace

bool ChooseCopyRoutines(ULONG bitsPerSample, ULONG channels, PWAVERT_COPY_ROUTINE* captureCopy,
                        PWAVERT_COPY_ROUTINE* renderCopy)
{
    if (bitsPerSample == 32 && channels != 0) {
        *captureCopy = frameCopyCapture;
        *renderCopy = frameCopyRender;
        return true;
    }
    if (bitsPerSample != 16) return false;
    switch (channels) {
    case 2:
        *captureCopy = capture16<2>;
        *renderCopy = render16<2>;
        return true;
    case 4:
        *captureCopy = capture16<4>;
        *renderCopy = render16<4>;
        return true;
    case 6:
        *captureCopy = capture16<6>;
        *renderCopy = render16<6>;
        return true;
    case 8:
        *captureCopy = capture16<8>;
        *renderCopy = render16<8>;
        return true;
    default: return false;
    }
}

// ---------------------------------------------------------------------------
// Moves.
// ---------------------------------------------------------------------------
BOOLEAN UpdatePosition(WaveRtStream* stream, WaveRtMoveCaller caller)
{
    if (stream->bufferBytes == 0 || stream->buffer == nullptr || stream->ringData == nullptr) return FALSE;
    SharedRing* ring = &stream->ring;

    if (stream->capture) {
        if (ringReadable(ring) < stream->captureChunkFrames) return FALSE;
        const ULONG n = stream->captureChunkBytes;
        stream->captureCopy(stream, ring, n);
        stream->playOffset = stream->writeOffset;
        stream->writeOffset = wrapAdd(stream->writeOffset, n, stream->bufferBytes);
        stream->bytesMoved += n;
        return TRUE;
    }

    const bool notifications = stream->notificationCount != 0;
    if (notifications && caller == WAVERT_MOVE_PERIOD) return periodRenderMove(stream);
    // Once the period callback is the clock, a query only reads: a period it
    // moved would carry no packet and no event.
    if (notifications && caller == WAVERT_MOVE_QUERY && stream->periodClock) return FALSE;

    if (ringWritable(ring) < stream->renderChunkFrames) return FALSE;
    const ULONG readable = ringReadable(ring);
    if (notifications) {
        stream->extraChunkBytes = 0;
        if (readable > stream->renderChunkFrames / NOTIFIED_FILL_LIMIT_DIVISOR) return FALSE;
    } else if (readable > stream->fillLimit) {
        return FALSE;
    }
    stream->extraBytes = readable < stream->watermark ? stream->extraChunkBytes : 0;
    const ULONG n = stream->renderChunkBytes + stream->extraBytes;
    stream->renderCopy(stream, ring, n);
    advanceRender(stream, n);
    return TRUE;
}

extern "C" VOID StreamPeriodCallback(PVOID, PVOID context, ULONG)
{
    auto* stream = static_cast<WaveRtStream*>(context);
    if (stream == nullptr) return;
    KIRQL irql;
    KeAcquireSpinLock(&stream->lock, &irql);
    if (stream->state == KSSTATE_RUN && UpdatePosition(stream, WAVERT_MOVE_PERIOD)) {
        stream->packetCount += 1;
        stream->packetCounterValue = ULONGLONG(KeQueryPerformanceCounter(nullptr).QuadPart);
        if (InterlockedExchange(&stream->writeSeen, 0) == 0) {
            StreamWriteEtwEvent(stream->miniport, WAVERT_ETW_GLITCH, stream->bytesMoved, stream->lastWriteOffset, 1, 0);
        }
        for (PLIST_ENTRY at = stream->notificationEvents.Flink; at != &stream->notificationEvents; at = at->Flink) {
            KeSetEvent(CONTAINING_RECORD(at, WaveRtNotificationEntry, link)->event, 0, FALSE);
        }
    }
    KeReleaseSpinLock(&stream->lock, irql);
}
