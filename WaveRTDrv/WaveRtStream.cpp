/*++
Module: WaveRtStream.cpp
    WaveRtStream: its four views, Init, the state machine, the buffer and
    notification-event management, the packet operations and destruction.
    The moves between the buffer and the ring are in StreamData.cpp.
--*/
#include "WaveRtStream.h"

#include <cstring>

namespace {

// Counter ticks are turned into 100-ns units, the unit the run start time is kept in.
constexpr ULONGLONG HUNDRED_NS_PER_SECOND = 10000000;

// Counter value t at frequency f in 100-ns units without a 64-bit overflow.
ULONGLONG counterToHundredNs(ULONGLONG t, ULONGLONG f)
{
    // A zero frequency would divide by zero, so it yields 0.
    if (f == 0) return 0;
    const ULONGLONG high = t >> 32;
    const ULONGLONG low = t & 0xFFFFFFFFull;
    const ULONGLONG q = high * HUNDRED_NS_PER_SECOND / f;
    const ULONGLONG r = high * HUNDRED_NS_PER_SECOND % f;
    // t is split as high·2^32 + low, and high·10^7 is divided first, so no intermediate product
    // exceeds 64 bits while f stays below 2^32. Example: f = 10,000,000 and t = 2^32 + 5 give high
    // 1, low 5, q 1, r 0, so the result is 2^32 + 5·10^7/10^7 = 2^32 + 5.
    return (q << 32) + ((r << 32) + low * HUNDRED_NS_PER_SECOND) / f;
}

// Holds the stream spin lock for one scope and gives back the saved IRQL on exit. Every early
// return inside a locked block therefore releases the lock.
class StreamLock {
public:
    explicit StreamLock(KSPIN_LOCK* lock) : m_lock(lock) { KeAcquireSpinLock(m_lock, &m_irql); }
    ~StreamLock() { KeReleaseSpinLock(m_lock, m_irql); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;

private:
    KSPIN_LOCK* m_lock;
    KIRQL m_irql = PASSIVE_LEVEL;
};

}  // namespace

// ---------------------------------------------------------------------------
// Allocation and the non-delegating IUnknown.
// ---------------------------------------------------------------------------
void* WaveRtStream::operator new(size_t size, POOL_TYPE type, ULONG tag) noexcept
{
    void* p = ExAllocatePoolWithTag(type, size, tag);
    // The block is zeroed, so every field that neither the constructor nor Init sets starts at 0:
    // ringData, buffer, registered, callbackRegistered, the staging fields, and state, which is
    // KSSTATE_STOP. The destructor's checks rely on this when Init fails partway.
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

// Ordinary delete always uses the stream tag. The tagged form below is the matching placement
// delete, which the language calls only when a constructor exits by exception after the tagged
// new.
void WaveRtStream::operator delete(void* p) { ExFreePoolWithTag(p, WAVERT_STREAM_TAG); }

void WaveRtStream::operator delete(void* p, POOL_TYPE, ULONG tag) { ExFreePoolWithTag(p, tag); }

WaveRtStream::WaveRtStream(PUNKNOWN outer) : CUnknown(outer)
{
    // Both are set up before Init can fail, because the destructor empties this list and several
    // of its steps take this lock.
    InitializeListHead(&notificationEvents);
    KeInitializeSpinLock(&lock);
}

NTSTATUS WaveRtStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (object == nullptr) return STATUS_INVALID_PARAMETER;
    // IUnknown and both stream interfaces are answered through the notification interface. The
    // input-stream interface is offered only to a capture stream.
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *object = PVOID(PUNKNOWN(static_cast<IMiniportWaveRTStreamNotification*>(this)));
    } else if (IsEqualGUID(iid, IID_IMiniportWaveRTStream) || IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
        *object = PVOID(static_cast<IMiniportWaveRTStreamNotification*>(this));
    } else if (IsEqualGUID(iid, IID_IMiniportWaveRTInputStream) && capture) {
        *object = PVOID(static_cast<IMiniportWaveRTInputStream*>(this));
    } else if (IsEqualGUID(iid, IID_IMiniportWaveRTOutputStream)) {
        *object = PVOID(static_cast<IMiniportWaveRTOutputStream*>(this));
    } else if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
        *object = PVOID(static_cast<IDrmAudioStream*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The reference is taken through the returned pointer, so the caller owns one reference
    // whichever interface was matched.
    PUNKNOWN(*object)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The link.
// ---------------------------------------------------------------------------
void WaveRtStream::sendLink(ULONG code, LinkMessage* message)
{
    // Without both a dispatch routine and a context, the message is left untouched. Callers that
    // read m.words.word0 from their zeroed message then see 0.
    if (messageDisPatch != nullptr && linkContext != nullptr) messageDisPatch(linkContext, code, message);
}

// LINK_STOP_CHANNELS, only while the device extension still holds the link.
void WaveRtStream::stopChannels()
{
    PLINK_MESSAGE_DISPATCH dispatch = nullptr;
    PVOID context = nullptr;
    // This checks whether the device extension holds a link now, not the copy made at Init. The
    // message itself still goes through the copied link.
    if (miniport != nullptr) StreamDeviceLink(miniport, &dispatch, &context);
    if (dispatch == nullptr || context == nullptr) return;
    LinkMessage m{};
    m.words = {capture ? 1u : 0u, endpointIndex, pin, channels};
    sendLink(LINK_STOP_CHANNELS, &m);
}

void WaveRtStream::withdrawPeriodCallback()
{
    // A period of 0 frames for this direction and endpoint asks the control driver to drop the
    // callback.
    LinkMessage m{};
    m.period.word0 = capture ? 1u : 0u;
    m.period.word1 = 0;
    m.period.word2 = endpointIndex;
    sendLink(LINK_REGISTER_PERIOD_CALLBACK, &m);
    // The flags are cleared only after the link call, which is made without the stream lock.
    StreamLock held(&lock);
    callbackRegistered = false;
    periodClock = false;
}

// ---------------------------------------------------------------------------
// Creation and destruction.
// ---------------------------------------------------------------------------
NTSTATUS WaveRtStream::Init(WaveRtMiniport* owner, PPORTWAVERTSTREAM port, ULONG pinId, ULONG endpoint, bool isCapture,
                            PKSDATAFORMAT dataFormat, const GUID*)
{
    // Every counter is reset first, so a failed Init leaves a stream that the destructor can take
    // apart.
    lastReadPacket = WAVERT_NO_PACKET;
    playOffset = writeOffset = bytesMoved = packetCount = 0;
    contentId = 0;
    notificationIntervalMs = bufferBytes = notificationCount = 0;
    portStream = port;

    if (dataFormat == nullptr || !IsEqualGUID(dataFormat->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG at = 0;
    if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)) {
        at = sizeof(KSDATAFORMAT);
    } else if (IsEqualGUID(dataFormat->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND)) {
        // A DSOUND specifier places 8 more bytes between the header and the WAVEFORMATEX.
        at = sizeof(KSDATAFORMAT) + 8;
    } else {
        return STATUS_UNSUCCESSFUL;
    }
    // The format must hold the WAVEFORMATEX and the extra bytes it claims.
    if (dataFormat->FormatSize < at + sizeof(WAVEFORMATEX)) return STATUS_UNSUCCESSFUL;
    const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(dataFormat) + at);
    const ULONG waveBytes = ULONG(sizeof(WAVEFORMATEX)) + wave->cbSize;
    // The subtraction cannot wrap, because the check above guarantees FormatSize ≥ at + 18. A
    // cbSize of 22 needs 40 bytes past the offset.
    if (dataFormat->FormatSize - at < waveBytes) return STATUS_UNSUCCESSFUL;

    if (owner == nullptr) return STATUS_INVALID_PARAMETER;
    // The reference is taken before the pointer is stored, so the destructor's Release always
    // balances it. A failure before this line leaves miniport null, and nothing is released.
    StreamMiniportAddRef(owner);
    miniport = owner;
    pin = pinId;
    capture = isCapture;
    endpointIndex = endpoint;

    avgBytesPerSec = wave->nAvgBytesPerSec;
    channels = wave->nChannels;
    // Example: 2 channels of 32-bit samples give 8 bytes per frame. A sample size below 8 bits
    // gives 0, which the next check rejects.
    bytesPerFrame = channels * (wave->wBitsPerSample / 8u);
    // Every later division by the block align, the average rate and the
    // frame size stands on these, and every container needs its copy routine.
    if (wave->nBlockAlign == 0 || avgBytesPerSec == 0 || bytesPerFrame == 0 || wave->nSamplesPerSec == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only 32-bit samples (any channel count) and 16-bit samples with 2, 4, 6 or 8 channels have
    // copy routines.
    if (!ChooseCopyRoutines(wave->wBitsPerSample, channels, &captureCopy, &renderCopy)) return STATUS_NOT_SUPPORTED;

    // The whole WAVEFORMATEX is copied, extra bytes included, so the stream does not depend on the
    // caller's format buffer after Init.
    format = static_cast<PWAVEFORMATEX>(ExAllocatePoolWithTag(NonPagedPoolNx, waveBytes, WAVERT_STREAM_DATA_TAG));
    if (format == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(format, wave, waveBytes);

    // Example at 48000 Hz and 8 bytes per frame: render chunk 480 frames (3840 bytes), capture
    // chunk 240 frames, extra chunk 48 frames (384 bytes).
    SetChunkParameters(this);

    // The device extension's link is copied here and used by every later sendLink of this stream.
    StreamDeviceLink(miniport, &messageDisPatch, &linkContext);
    LinkMessage m{};
    sendLink(LINK_GET_BUFFER_FRAMES, &m);
    bufferFrames = m.words.word0;
    // Without a link bufferFrames stays 0, and Watermark(0) is 0, so no extra chunk is ever added.
    watermark = Watermark(bufferFrames);

    NTSTATUS status = StreamMiniportAddStream(miniport, pin, this);
    // The flag limits RemoveStream in the destructor to a stream that the miniport accepted.
    if (NT_SUCCESS(status)) registered = true;
    return status;
}

WaveRtStream::~WaveRtStream()
{
    // Nothing the control driver can reach is given back before it has let
    // go of the callback and the ring and every queued completion has run.
    if (callbackRegistered) withdrawPeriodCallback();
    // The ring memory is freed inside UnregisterRing only after the control driver has been told
    // to drop the ring. The DPC flush then waits for any completion already queued.
    if (ringData != nullptr) UnregisterRing(this);
    KeFlushQueuedDpcs();

    if (registered) {
        // The stream leaves the miniport's table before the reference that keeps the miniport
        // alive is released.
        StreamMiniportRemoveStream(miniport, pin, this);
        registered = false;
    }
    if (miniport != nullptr) {
        StreamMiniportRelease(miniport);
        miniport = nullptr;
    }
    // The entries left on the list belong only to this stream, and no callback can reach the list
    // any more.
    while (!IsListEmpty(&notificationEvents)) {
        PLIST_ENTRY entry = RemoveHeadList(&notificationEvents);
        ExFreePoolWithTag(CONTAINING_RECORD(entry, WaveRtNotificationEntry, link), WAVERT_STREAM_DATA_TAG);
    }
    if (format != nullptr) {
        ExFreePoolWithTag(format, WAVERT_STREAM_DATA_TAG);
        format = nullptr;
    }
}

// ---------------------------------------------------------------------------
// IMiniportWaveRTStream
// ---------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS) WaveRtStream::SetFormat(PKSDATAFORMAT) { return STATUS_NOT_SUPPORTED; }

STDMETHODIMP_(NTSTATUS) WaveRtStream::SetState(KSSTATE newState)
{
    // The previous state decides whether a PAUSE must stop the channels and make a final move.
    const KSSTATE previous = state;
    switch (newState) {
    case KSSTATE_STOP: {
        {
            StreamLock held(&lock);
            lastReadPacket = WAVERT_NO_PACKET;
            packetCount = 0;
            // STOP rewinds every position and the packet numbering, so the next RUN starts again
            // at offset 0 and packet 0.
            playOffset = writeOffset = bytesMoved = 0;
            lastWriteOffset = 0;
            staging = false;
            stagedFrames = 0;
        }
        // Called after the lock is released, because no link call is made under the stream lock.
        stopChannels();
        break;
    }
    case KSSTATE_PAUSE: {
        if (previous == KSSTATE_RUN) {
            stopChannels();
            // With notifications the period callback runs from the control driver's DPCs, so the
            // flush waits for a callback already queued.
            if (notificationIntervalMs != 0) KeFlushQueuedDpcs();
        }
        // The control driver is off the ring now. The flush, the final move
        // and the new state are one step for the period callback, which
        // moves only while it reads RUN under the same lock.
        StreamLock held(&lock);
        ringFlush(&ring);
        staging = false;
        stagedFrames = 0;
        // Only a RUN→PAUSE step makes the final move; a PAUSE reached from STOP or ACQUIRE just
        // flushes the ring.
        if (previous == KSSTATE_RUN) UpdatePosition(this, WAVERT_MOVE_FINAL);
        state = KSSTATE_PAUSE;
        return STATUS_SUCCESS;
    }
    case KSSTATE_RUN: {
        LinkMessage m{};
        // The buffer size is read before the lock is taken, because a link call must not be made
        // while it is held.
        sendLink(LINK_GET_BUFFER_FRAMES, &m);
        const ULONG frames = m.words.word0;
        PLINK_MESSAGE_DISPATCH dispatch = nullptr;
        PVOID context = nullptr;
        // RUN_CHANNELS is sent only when the miniport's copy of the link is present, then through
        // the stream's own copy.
        if (miniport != nullptr) StreamMiniportLink(miniport, &dispatch, &context);
        if (dispatch != nullptr && context != nullptr) {
            LinkMessage run{};
            run.words = {capture ? 1u : 0u, endpointIndex, pin, channels};
            sendLink(LINK_RUN_CHANNELS, &run);
        }
        LARGE_INTEGER frequency{};
        const LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
        StreamLock held(&lock);
        bufferFrames = frames;
        counterFrequency = ULONGLONG(frequency.QuadPart);
        // The start time is kept in 100-ns units, computed from the counter value just read.
        runStartTime = counterToHundredNs(ULONGLONG(now.QuadPart), counterFrequency);
        // Only a render stream with notifications stages its first periods. periodRenderMove then
        // publishes them together once stagingTarget frames are written or the ring runs short of
        // room.
        staging = notificationCount != 0 && !capture;
        stagedFrames = 0;
        state = KSSTATE_RUN;
        return STATUS_SUCCESS;
    }
    // Other states, such as ACQUIRE, only record the new state.
    default: break;
    }
    StreamLock held(&lock);
    state = newState;
    return STATUS_SUCCESS;
}

void WaveRtStream::GetPositions(ULONGLONG* bytes, ULONGLONG* counter)
{
    // The counter is read before the lock and the move, so the byte count returned is never older
    // than the time stamp.
    const LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
    StreamLock held(&lock);
    // A query moves data only in RUN. With notifications it stops moving once the period callback
    // has become the clock.
    if (state == KSSTATE_RUN) UpdatePosition(this, WAVERT_MOVE_QUERY);
    if (bytes != nullptr) *bytes = bytesMoved;
    if (counter != nullptr) *counter = ULONGLONG(now.QuadPart);
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::GetPosition(PKSAUDIO_POSITION position)
{
    LinkMessage m{};
    sendLink(LINK_GET_BUFFER_FRAMES, &m);
    StreamLock held(&lock);
    bufferFrames = m.words.word0;
    // The buffer size and watermark follow the control driver at every position query.
    watermark = Watermark(bufferFrames);
    if (state == KSSTATE_RUN) UpdatePosition(this, WAVERT_MOVE_QUERY);
    if (position != nullptr) {
        position->PlayOffset = playOffset;
        position->WriteOffset = writeOffset;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* audioBufferMdl, ULONG* actualSize,
                                                          ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType)
{
    LinkMessage m{};
    sendLink(LINK_GET_BUFFER_FRAMES, &m);
    bufferFrames = m.words.word0;

    const ULONG blockAlign = format->nBlockAlign;
    // A request shorter than one block would round down to 0 bytes.
    if (requestedSize == 0 || requestedSize < blockAlign) return STATUS_UNSUCCESSFUL;
    notificationCount = 0;
    // The size is rounded down to whole blocks: with a block of 8, 10002 becomes 10000.
    // notificationCount is cleared first, because RegisterRing picks the timed fill limit and
    // watermark from it.
    bufferBytes = requestedSize - requestedSize % blockAlign;

    NTSTATUS status = RegisterRing(this);
    if (!NT_SUCCESS(status)) {
        bufferBytes = 0;
        return status;
    }
    PHYSICAL_ADDRESS high{};
    // The pages must lie below 4 GiB.
    high.QuadPart = 0xFFFFFFFF;
    PMDL mdl = portStream->AllocatePagesForMdl(high, bufferBytes);
    if (mdl == nullptr) {
        UnregisterRing(this);
        bufferBytes = 0;
        return STATUS_UNSUCCESSFUL;
    }
    PVOID mapped = portStream->MapAllocatedPages(mdl, MmCached);
    if (mapped == nullptr) {
        portStream->FreePagesFromMdl(mdl);
        UnregisterRing(this);
        bufferBytes = 0;
        return STATUS_UNSUCCESSFUL;
    }
    {
        // The buffer is published under the lock last. Until then UpdatePosition sees a null
        // buffer and moves nothing.
        StreamLock held(&lock);
        buffer = mapped;
    }
    *audioBufferMdl = mdl;
    *actualSize = bufferBytes;
    *offsetFromFirstPage = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::AllocateBufferWithNotification(ULONG count, ULONG requestedSize,
                                                                     PMDL* audioBufferMdl, ULONG* actualSize,
                                                                     ULONG* offsetFromFirstPage,
                                                                     MEMORY_CACHING_TYPE* cacheType)
{
    const ULONG blockAlign = format->nBlockAlign;
    if (requestedSize == 0 || requestedSize < blockAlign) return STATUS_UNSUCCESSFUL;
    // The count must divide the requested size. Example: 7680 bytes in 2 packets.
    if (count == 0 || requestedSize % count != 0) return STATUS_INVALID_PARAMETER;
    const ULONG size = requestedSize - requestedSize % blockAlign;

    PHYSICAL_ADDRESS high{};
    high.QuadPart = 0xFFFFFFFF;
    PMDL mdl = portStream->AllocatePagesForMdl(high, size);
    if (mdl == nullptr) return STATUS_UNSUCCESSFUL;
    PVOID mapped = portStream->MapAllocatedPages(mdl, MmCached);
    if (mapped == nullptr) {
        portStream->FreePagesFromMdl(mdl);
        return STATUS_UNSUCCESSFUL;
    }
    // These are set before RegisterRing, which chooses the notified fill limit from
    // notificationCount.
    notificationCount = count;
    bufferBytes = size;
    // Example: 7680 bytes at 384000 bytes per second in 2 packets gives 7680·1000/384000/2 = 10
    // ms.
    notificationIntervalMs = ULONG(ULONGLONG(size) * 1000 / avgBytesPerSec / count);

    NTSTATUS status = RegisterRing(this);
    if (!NT_SUCCESS(status)) {
        // Each failure path undoes only what was set up before it, in reverse order.
        portStream->UnmapAllocatedPages(mapped, mdl);
        portStream->FreePagesFromMdl(mdl);
        notificationCount = 0;
        bufferBytes = 0;
        notificationIntervalMs = 0;
        return status;
    }
    {
        StreamLock held(&lock);
        buffer = mapped;
    }
    *audioBufferMdl = mdl;
    *actualSize = size;
    *offsetFromFirstPage = 0;
    *cacheType = MmCached;
    return STATUS_SUCCESS;
}

void WaveRtStream::releaseBuffer(PMDL mdl)
{
    // The control driver is taken off the ring before the buffer is detached, so no transfer can
    // touch pages that are about to be freed.
    UnregisterRing(this);
    PVOID mapped = nullptr;
    {
        StreamLock held(&lock);
        if (mdl != nullptr) {
            mapped = buffer;
            buffer = nullptr;
        }
        // A zero size makes UpdatePosition return at once, so no move runs against the released
        // buffer.
        bufferBytes = 0;
        notificationCount = 0;
    }
    if (mdl != nullptr) {
        // Unmapping and freeing happen outside the lock.
        if (mapped != nullptr) portStream->UnmapAllocatedPages(mapped, mdl);
        portStream->FreePagesFromMdl(mdl);
    }
}

STDMETHODIMP_(VOID) WaveRtStream::FreeAudioBuffer(PMDL mdl, ULONG) { releaseBuffer(mdl); }

STDMETHODIMP_(VOID) WaveRtStream::FreeBufferWithNotification(PMDL mdl, ULONG) { releaseBuffer(mdl); }

STDMETHODIMP_(VOID) WaveRtStream::GetHWLatency(PKSRTAUDIO_HWLATENCY latency)
{
    if (latency == nullptr) return;
    // Both delays are 10000 units of 100 ns, that is 1 ms, and capture reports neither a FIFO nor
    // a chipset delay.
    latency->CodecDelay = 10000;
    if (capture) {
        latency->FifoSize = 0;
        latency->ChipsetDelay = 0;
        return;
    }
    // The FIFO is 10 ms of frames: 48000/100·8 = 3840 bytes. It is four times that (15360) when
    // notification packets are 100 ms or longer.
    ULONG fifo = (format->nSamplesPerSec / 100) * bytesPerFrame;
    if (notificationCount != 0 && notificationIntervalMs >= 100) fifo *= 4;
    latency->FifoSize = fifo;
    latency->ChipsetDelay = 10000;
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER) { return STATUS_NOT_SUPPORTED; }

STDMETHODIMP_(NTSTATUS) WaveRtStream::GetClockRegister(PKSRTAUDIO_HWREGISTER) { return STATUS_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------------------
// Notification events.
// ---------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS) WaveRtStream::RegisterNotificationEvent(PKEVENT event)
{
    const ULONG count = notificationCount;
    // Events are accepted only on a buffer made by AllocateBufferWithNotification.
    if (count == 0) return STATUS_INSUFFICIENT_RESOURCES;
    // The entry first: a failed registration leaves no callback behind.
    auto* entry = static_cast<WaveRtNotificationEntry*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(WaveRtNotificationEntry), WAVERT_STREAM_DATA_TAG));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    entry->event = event;

    // Example: 7680 bytes, 2 packets and 8 bytes per frame give 480 frames per period.
    const ULONG periodFrames = (bufferBytes / count) / bytesPerFrame;
    {
        StreamLock held(&lock);
        // From here every move is one period, and the fill limit is 0.
        SetPeriodChunkParameters(this, periodFrames);
    }
    LARGE_INTEGER frequency{};
    KeQueryPerformanceCounter(&frequency);
    counterFrequency = ULONGLONG(frequency.QuadPart);

    LinkMessage m{};
    m.period.word0 = capture ? 1u : 0u;
    m.period.word1 = periodFrames;
    m.period.word2 = endpointIndex;
    m.period.reserved = nullptr;
    m.period.periodCallback = StreamPeriodCallback;
    m.period.periodContext = this;
    // The callback is registered again with each event added, always with this period and this
    // stream as context.
    sendLink(LINK_REGISTER_PERIOD_CALLBACK, &m);

    StreamLock held(&lock);
    callbackRegistered = true;
    for (PLIST_ENTRY at = notificationEvents.Flink; at != &notificationEvents; at = at->Flink) {
        // A duplicate event frees only the new entry. The callback registered above stays in
        // place.
        if (CONTAINING_RECORD(at, WaveRtNotificationEntry, link)->event == event) {
            ExFreePoolWithTag(entry, WAVERT_STREAM_DATA_TAG);
            return STATUS_UNSUCCESSFUL;
        }
    }
    InsertTailList(&notificationEvents, &entry->link);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::UnregisterNotificationEvent(PKEVENT event)
{
    // The callback is withdrawn first, whether or not the event is found, so no period callback
    // runs after any unregistration.
    withdrawPeriodCallback();
    WaveRtNotificationEntry* found = nullptr;
    {
        StreamLock held(&lock);
        for (PLIST_ENTRY at = notificationEvents.Flink; at != &notificationEvents; at = at->Flink) {
            auto* entry = CONTAINING_RECORD(at, WaveRtNotificationEntry, link);
            if (entry->event == event) {
                RemoveEntryList(at);
                found = entry;
                break;
            }
        }
    }
    if (found == nullptr) return STATUS_NOT_FOUND;
    ExFreePoolWithTag(found, WAVERT_STREAM_DATA_TAG);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Packets.
// ---------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS) WaveRtStream::GetReadPacket(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounterValue,
                                                    BOOL* moreData)
{
    if (notificationCount == 0) return STATUS_NOT_SUPPORTED;
    if (flags != nullptr) *flags = 0;
    StreamLock held(&lock);
    // STOP and ACQUIRE have no packets to read.
    if (state < KSSTATE_PAUSE) return STATUS_INVALID_DEVICE_STATE;
    const ULONG n = ULONG(packetCount) - 1;
    // The newest packet is packetCount − 1, and each packet is handed out once. Asking again
    // before the next period gives DEVICE_NOT_READY.
    if (n == lastReadPacket) return STATUS_DEVICE_NOT_READY;
    if (packetNumber != nullptr) *packetNumber = n;
    if (performanceCounterValue != nullptr) *performanceCounterValue = packetCounterValue;
    if (moreData != nullptr) *moreData = FALSE;
    lastReadPacket = n;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::SetWritePacket(ULONG packetNumber, DWORD flags, ULONG)
{
    const ULONG count = notificationCount;
    if (count == 0) return STATUS_NOT_SUPPORTED;
    ULONG expected;
    {
        StreamLock held(&lock);
        // While running, the writer must supply the packet after the last one moved. With
        // packetCount 5 in RUN, packet 6 is expected; 5 is late and 7 is an overrun.
        expected = ULONG(packetCount) + (state == KSSTATE_RUN ? 1u : 0u);
    }
    // The signed difference keeps the comparison right across the wrap of the 32-bit packet
    // number.
    const LONG ahead = LONG(packetNumber - expected);
    if (ahead < 0) return STATUS_DATA_LATE_ERROR;
    if (ahead > 0) return STATUS_DATA_OVERRUN;
    // Example: 7680 bytes in 2 packets; packet 6 lands at 3840·(6 mod 2) = 0.
    const ULONG offset = (bufferBytes / count) * (packetNumber % count);
    if ((flags & WAVERT_PACKET_EOS) != 0) return STATUS_INVALID_PARAMETER;

    StreamLock held(&lock);
    if (offset > bufferBytes) return STATUS_INVALID_DEVICE_REQUEST;
    StreamWriteEtwEvent(miniport, WAVERT_ETW_BUFFER_WRITE_POSITION, bytesMoved, lastWriteOffset, offset, 0);
    // With notifications, writing at the same offset as the last packet is logged as a glitch of
    // kind 3.
    if (notificationIntervalMs != 0 && offset == lastWriteOffset) {
        StreamWriteEtwEvent(miniport, WAVERT_ETW_GLITCH, bytesMoved, lastWriteOffset, 3, offset);
    }
    lastWriteOffset = offset;
    // The period callback clears this flag and logs a glitch when it finds the flag already clear,
    // that is, a period with no write.
    InterlockedExchange(&writeSeen, 1);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::GetOutputStreamPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position)
{
    if (notificationCount == 0) return STATUS_NOT_SUPPORTED;
    ULONGLONG bytes = 0;
    ULONGLONG counter = 0;
    GetPositions(&bytes, &counter);
    if (position != nullptr) {
        // Bytes become frames through the average rate: 3840 bytes·48000/384000 = 480.
        position->u64PositionInBlocks = bytes * format->nSamplesPerSec / avgBytesPerSec;
        position->u64QPCPosition = counter;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) WaveRtStream::GetPacketCount(ULONG* count)
{
    if (notificationCount == 0) return STATUS_NOT_SUPPORTED;
    StreamLock held(&lock);
    // The same query rule as GetPositions applies, so the count can advance here only before the
    // period callback has become the clock.
    if (state == KSSTATE_RUN) UpdatePosition(this, WAVERT_MOVE_QUERY);
    if (count != nullptr) *count = ULONG(packetCount);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// IDrmAudioStream
// ---------------------------------------------------------------------------
STDMETHODIMP_(NTSTATUS) WaveRtStream::SetContentId(ULONG id, PCDRMRIGHTS)
{
    const ULONG previous = contentId;
    contentId = id;
    NTSTATUS status = StreamMiniportUpdateDrmRights(miniport);
    // The previous id is restored when the miniport's update fails, so the stream keeps the id
    // last accepted.
    if (!NT_SUCCESS(status)) contentId = previous;
    return status;
}
