/*++
Module: IsoTransfers.cpp
    Creation, completion and retirement of the feedback, capture and playback
    streams, and the packing between transfer buffers and block rings.

    Completion routines run at DISPATCH_LEVEL on the bus thread. Each handles
    its transfer the same way: early exits (stopping, cancel, device gone) go
    to retirement, a success is processed under the stream's spin lock, and
    the transfer is resubmitted at once. Nothing is allocated here: request
    packets, URBs and contexts are reused for every submission.
--*/
#include "IsoTransfers.h"

#include <atomic>
#include <cstring>

#include "ControlObject.h"
#include "Driver.h"
#include "StreamControl.h"

namespace {

// Streams given up on by every engine of this image, for the unload report.
volatile LONG g_abandonedStreams = 0;

inline ULONG isoUrbBytes(ULONG packets)
{
    // One descriptor more than the transfer uses, as the stack's size macro counts.
    return static_cast<ULONG>(GET_ISO_URB_SIZE(packets + 1));
}

// Counts a transfer out. The last one out clears its stream's alive flag and
// sets the retired event; after KeSetEvent the record may be freed at any
// moment, so nothing of it is touched afterwards.
void retireTransfer(StreamRecord* stream)
{
    UsbEngine* engine = stream->engine;
    ULONG kind = stream->kind;
    if (InterlockedDecrement(&stream->inFlight) == 0) {
        if (kind == STREAM_KIND_PLAYBACK) {
            InterlockedExchange(&engine->playbackAlive, 0);
        } else {
            InterlockedExchange(&engine->captureAlive, 0);
        }
        KeSetEvent(&stream->retired, IO_NO_INCREMENT, FALSE);
    }
}

// Passes one transfer to the USB stack. A transfer whose completion routine
// cannot be attached is never submitted and is retired here, so the stream's
// count still reaches zero.
NTSTATUS submitTransfer(TransferContext* context, PIO_COMPLETION_ROUTINE routine)
{
    StreamRecord* stream = context->stream;
    UsbEngine* engine = stream->engine;
    PIRP irp = context->irp;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = context->urb;

    NTSTATUS status = IoSetCompletionRoutineEx(stream->functionDevice, irp, routine, context, TRUE, TRUE, TRUE);
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "transfer %u not submitted: completion routine %X\n",
                   context->index, status);
        retireTransfer(stream);
        return status;
    }
    IoCallDriver(engine->physicalDevice, irp);
    return STATUS_SUCCESS;
}

void buildIsoUrb(PURB urb, USBD_PIPE_HANDLE pipe, ULONG flags, PUCHAR buffer, ULONG bytes, ULONG packets,
                 const uint32_t* offsets)
{
    ULONG size = isoUrbBytes(packets);
    std::memset(urb, 0, size);
    urb->UrbIsochronousTransfer.Hdr.Length = static_cast<USHORT>(size);
    urb->UrbIsochronousTransfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.PipeHandle = pipe;
    urb->UrbIsochronousTransfer.TransferFlags = flags;
    urb->UrbIsochronousTransfer.TransferBufferLength = bytes;
    urb->UrbIsochronousTransfer.TransferBuffer = buffer;
    urb->UrbIsochronousTransfer.TransferBufferMDL = nullptr;
    urb->UrbIsochronousTransfer.NumberOfPackets = packets;
    urb->UrbIsochronousTransfer.StartFrame = 0;
    for (ULONG i = 0; i < packets; ++i) {
        urb->UrbIsochronousTransfer.IsoPacket[i].Offset = offsets[i];
    }
}

void fillFeedbackUrb(TransferContext* context)
{
    // A stale value must never be read as a fresh one.
    *reinterpret_cast<ULONG*>(context->buffer) = 0;
    const uint32_t offsets[1] = {0};
    buildIsoUrb(context->urb, context->stream->pipe->PipeHandle,
                USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, context->buffer, context->length, 1,
                offsets);
}

// The request packet of (kind, index): allocated on first use, reinitialised
// for every later stream.
PIRP engineIrp(UsbEngine* engine, PIRP* slot)
{
    if (*slot == nullptr) {
        *slot = IoAllocateIrp(static_cast<CCHAR>(engine->physicalDevice->StackSize + 1), FALSE);
    } else {
        IoReuseIrp(*slot, STATUS_SUCCESS);
    }
    return *slot;
}

void freeEngineIrp(PIRP* slot)
{
    if (*slot != nullptr) {
        IoFreeIrp(*slot);
        *slot = nullptr;
    }
}

StreamRecord* allocStreamRecord(UsbEngine* engine, ULONG kind, BOOLEAN feedback, PUSBD_PIPE_INFORMATION pipe)
{
    auto* stream =
        static_cast<StreamRecord*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StreamRecord), ENGINE_POOL_TAG));
    if (stream == nullptr) return nullptr;
    std::memset(stream, 0, sizeof(*stream));
    stream->engine = engine;
    stream->kind = kind;
    stream->feedback = feedback;
    stream->functionDevice = engine->functionDevice;
    stream->pipe = pipe;
    KeInitializeEvent(&stream->retired, NotificationEvent, FALSE);
    return stream;
}

// Frees a record none of whose transfers is in flight (creation failures,
// retirement): each transfer buffer is zeroed for its length, and the
// request packets go too when the record took them along.
void freeStreamRecord(StreamRecord* stream)
{
    for (ULONG i = 0; i < ENGINE_MAX_TRANSFERS; ++i) {
        TransferContext* context = stream->transfers[i];
        if (context == nullptr) continue;
        if (context->length != 0 && context->buffer != nullptr) std::memset(context->buffer, 0, context->length);
        if (context->urb != nullptr) ExFreePoolWithTag(context->urb, ENGINE_POOL_TAG);
        if (stream->ownsIrps && context->irp != nullptr) IoFreeIrp(context->irp);
        ExFreePoolWithTag(context, ENGINE_POOL_TAG);
        stream->transfers[i] = nullptr;
    }
    ExFreePoolWithTag(stream, ENGINE_POOL_TAG);
}

// The engine's request packet slot that holds irp, or null.
PIRP* engineSlotOf(UsbEngine* engine, PIRP irp)
{
    for (ULONG i = 0; i < ENGINE_MAX_TRANSFERS; ++i) {
        if (engine->playbackIrps[i] == irp) return &engine->playbackIrps[i];
        if (engine->captureIrps[i] == irp) return &engine->captureIrps[i];
        if (engine->feedbackIrps[i] == irp) return &engine->feedbackIrps[i];
    }
    return nullptr;
}

// Puts a stream whose transfers are still out aside: its request packets
// leave the engine's slots with it, so no later stream reuses a packet the
// USB stack still holds.
void abandonStream(UsbEngine* engine, StreamRecord* stream)
{
    for (ULONG i = 0; i < ENGINE_MAX_TRANSFERS; ++i) {
        TransferContext* context = stream->transfers[i];
        if (context == nullptr || context->irp == nullptr) continue;
        if (PIRP* slot = engineSlotOf(engine, context->irp)) *slot = nullptr;
    }
    stream->ownsIrps = TRUE;
    stream->nextAbandoned = engine->abandonedStreams;
    engine->abandonedStreams = stream;
    InterlockedIncrement(&g_abandonedStreams);
}

enum class Verdict { Retire, Process };

bool anyPacketStatus(PURB urb, USBD_STATUS a, USBD_STATUS b = 0, USBD_STATUS c = 0)
{
    ULONG n = urb->UrbIsochronousTransfer.NumberOfPackets;
    for (ULONG i = 0; i < n; ++i) {
        USBD_STATUS s = urb->UrbIsochronousTransfer.IsoPacket[i].Status;
        if (s == a || (b != 0 && s == b) || (c != 0 && s == c)) return true;
    }
    return false;
}

// The decision shared by the three completion routines.
Verdict judgeCompletion(UsbEngine* engine, PIRP irp, PURB urb, bool playback)
{
    NTSTATUS status = irp->IoStatus.Status;
    bool error = status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED;
    if (!error) {
        if (loadShared(engine->stopping, std::memory_order_acquire)) return Verdict::Retire;
        if (irp->Cancel || !NT_SUCCESS(status)) error = true;
    }
    if (!error) return Verdict::Process;

    if (loadShared(engine->stopping, std::memory_order_acquire) || irp->Cancel) return Verdict::Retire;
    USBD_STATUS urbStatus = urb->UrbHeader.Status;
    bool resubmittable =
        urbStatus == USBD_STATUS_CANCELED || (playback && urbStatus == USBD_STATUS_ISOCH_REQUEST_FAILED);
    if (resubmittable && anyPacketStatus(urb, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW)) {
        // Packets the controller never reached: the transfer was merely late.
        IoReuseIrp(irp, STATUS_SUCCESS);
        return Verdict::Process;
    }
    return Verdict::Retire;
}

void mixOneBlock(UsbEngine* engine)
{
    MixContext cx = engineMixContext(engine);
    mixPlaybackBlock(&engine->mixer, &cx, &engine->playbackBlocks);
}

// The USB frame in which a transfer's last packet went (one packet per
// microframe).
ULONG lastFrameOf(PURB urb)
{
    const ULONG packets = urb->UrbIsochronousTransfer.NumberOfPackets;
    return urb->UrbIsochronousTransfer.StartFrame + (packets == 0 ? 0 : (packets - 1) / 8);
}

ULONG clientSlotActive(const UsbEngine* engine, ULONG slot)
{
    return (loadShared(engine->mixer.channelMask[slot][0]) | loadShared(engine->mixer.channelMask[slot][1])) &
           CLIENT_CHANNEL_MASK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

// Waits of 100 ms for a stream's transfers to come back before it is given up.
inline constexpr ULONG RETIRE_WAIT_STEPS = 40;

NTSTATUS createStreams(UsbEngine* engine)
{
    if (engine->playbackStream || engine->captureStream || engine->feedbackStream) {
        engine->running = 1;
        return STATUS_INVALID_PARAMETER;
    }
    InterlockedExchange(&engine->stopping, 0);
    engine->running = 0;
    engine->mixRequest = 0;
    engine->captureBlockReady = 0;
    engine->captureFill = 0;
    engine->playbackRead = 0;
    engine->asioFenceFrame = 0;
    engine->mixer.asioFenced = false;
    if (engine->status != nullptr) {
        engine->status->asioActive = 0;
        std::memset(engine->status->peak, 0, sizeof(engine->status->peak));
    }
    if (engine->pipeCount == 0) {
        stopStreams(engine);
        return STATUS_INVALID_PARAMETER;
    }
    EnginePipes pipes = findStreamPipes(engine);
    NTSTATUS status = STATUS_SUCCESS;

    if (pipes.feedback != nullptr) {
        StreamRecord* stream = allocStreamRecord(engine, STREAM_KIND_CAPTURE, TRUE, pipes.feedback);
        if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        status = resetPipe(engine, pipes.feedback->PipeHandle);
        if (!NT_SUCCESS(status)) {
            freeStreamRecord(stream);
            return status;
        }
        stream->transferCount = FEEDBACK_TRANSFERS;
        for (ULONG i = 0; i < FEEDBACK_TRANSFERS; ++i) {
            status = createFeedbackTransfer(engine, stream, i);
        }
        if (stream->submitted == 0 || loadShared(stream->inFlight, std::memory_order_acquire) == 0) {
            if (stream->submitted != 0) {
                // Every transfer already retired: its event is set, nothing in flight.
                KeWaitForSingleObject(&stream->retired, Executive, KernelMode, FALSE, nullptr);
            }
            freeStreamRecord(stream);
            return status;
        }
        engine->feedbackStream = stream;
    }

    if (pipes.capture != nullptr) {
        // Unlike the feedback pipe's, a failed reset here does not stop the
        // start: the stream is created either way, and its transfers show
        // whether the pipe carries data.
        (void)resetPipe(engine, pipes.capture->PipeHandle);
        StreamRecord* stream = allocStreamRecord(engine, STREAM_KIND_CAPTURE, FALSE, pipes.capture);
        if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        InterlockedExchange(&engine->captureAlive, 1);
        status = createDataStream(engine, STREAM_KIND_CAPTURE, stream, pipes.capture);
        if (stream->submitted == 0 || loadShared(stream->inFlight, std::memory_order_acquire) == 0) {
            if (stream->submitted != 0) {
                KeWaitForSingleObject(&stream->retired, Executive, KernelMode, FALSE, nullptr);
            }
            InterlockedExchange(&engine->captureAlive, 0);
            freeStreamRecord(stream);
            return status;
        }
        engine->captureStream = stream;
    }

    if (pipes.playback != nullptr) {
        // As for the capture pipe, a failed reset does not stop the start.
        (void)resetPipe(engine, pipes.playback->PipeHandle);
        StreamRecord* stream = allocStreamRecord(engine, STREAM_KIND_PLAYBACK, FALSE, pipes.playback);
        if (stream == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        InterlockedExchange(&engine->playbackAlive, 1);
        status = createDataStream(engine, STREAM_KIND_PLAYBACK, stream, pipes.playback);
        engine->playbackStream = stream;
        engine->running = 1;
    } else if (engine->captureStream != nullptr) {
        engine->running = 1;
    } else {
        stopStreams(engine);
        return STATUS_INVALID_PARAMETER;
    }
    return status;
}

NTSTATUS createFeedbackTransfer(UsbEngine* engine, StreamRecord* stream, ULONG index)
{
    if (engine->feedbackValues == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* context =
        static_cast<TransferContext*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TransferContext), ENGINE_POOL_TAG));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(context, 0, sizeof(*context));
    PIRP irp = engineIrp(engine, &engine->feedbackIrps[index]);
    if (irp == nullptr) {
        ExFreePoolWithTag(context, ENGINE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, isoUrbBytes(1), ENGINE_POOL_TAG));
    if (context->urb == nullptr) {
        freeEngineIrp(&engine->feedbackIrps[index]);
        ExFreePoolWithTag(context, ENGINE_POOL_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->index = index;
    context->irp = irp;
    context->buffer = reinterpret_cast<PUCHAR>(&engine->feedbackValues[index]);
    context->length = 4;
    context->packets = 1;
    context->stream = stream;
    fillFeedbackUrb(context);
    stream->transfers[index] = context;
    InterlockedIncrement(&stream->inFlight);
    ++stream->submitted;
    return submitTransfer(context, onFeedbackComplete);
}

NTSTATUS createDataStream(UsbEngine* engine, ULONG kind, StreamRecord* stream, PUSBD_PIPE_INFORMATION pipe)
{
    NTSTATUS status = resetPipe(engine, pipe->PipeHandle);
    if (!NT_SUCCESS(status)) return status;
    stream->engine = engine;
    stream->pipe = pipe;
    stream->functionDevice = engine->functionDevice;
    stream->kind = kind;
    KeClearEvent(&stream->retired);

    bool capture = kind == STREAM_KIND_CAPTURE;
    ULONG n = capture ? CAPTURE_TRANSFERS : engine->bufferCount;
    if (n > ENGINE_MAX_TRANSFERS) n = ENGINE_MAX_TRANSFERS;
    stream->transferCount = n;
    if (n == 0) return status;

    for (ULONG i = 0; i < n; ++i) {
        auto* context = static_cast<TransferContext*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TransferContext), ENGINE_POOL_TAG));
        if (context == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        std::memset(context, 0, sizeof(*context));
        ULONG packets = capture ? engine->capturePackets : engine->packetsPerTransfer;
        PIRP* slot = capture ? &engine->captureIrps[i] : &engine->playbackIrps[i];
        PIRP irp = engineIrp(engine, slot);
        PURB urb =
            irp == nullptr
                ? nullptr
                : static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPoolNx, isoUrbBytes(packets), ENGINE_POOL_TAG));
        if (urb == nullptr) {
            freeEngineIrp(slot);
            ExFreePoolWithTag(context, ENGINE_POOL_TAG);
            status = STATUS_INSUFFICIENT_RESOURCES;
            continue;
        }
        context->index = i;
        context->irp = irp;
        context->urb = urb;
        context->packets = packets;
        context->buffer = capture ? engine->captureBuffers[i] : engine->playbackBuffers[i];
        context->stream = stream;
        if (capture) {
            fillDataUrb(engine, kind, context);
        } else {
            // Transfers already submitted advance the same plan from their completions.
            KIRQL irql;
            KeAcquireSpinLock(&engine->playbackLock, &irql);
            fillDataUrb(engine, kind, context);
            KeReleaseSpinLock(&engine->playbackLock, irql);
            // Nothing is packed into a first submission: it goes out silent.
            std::memset(context->buffer, 0, context->length);
        }
        stream->transfers[i] = context;
        InterlockedIncrement(&stream->inFlight);
        ++stream->submitted;
        status = submitTransfer(context, capture ? onCaptureComplete : onPlaybackComplete);
    }
    return status;
}

void fillDataUrb(UsbEngine* engine, ULONG kind, TransferContext* context)
{
    USBD_PIPE_HANDLE pipe = context->stream->pipe->PipeHandle;
    if (kind == STREAM_KIND_CAPTURE) {
        uint32_t offsets[CAPTURE_PACKETS];
        for (ULONG i = 0; i < CAPTURE_PACKETS; ++i) offsets[i] = i * engine->capturePacketStride;
        buildIsoUrb(context->urb, pipe,
                    USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP, context->buffer,
                    engine->captureTransferBytes, CAPTURE_PACKETS, offsets);
        return;
    }

    // Playback: this transfer carries what the previous step planned; the
    // plan then runs one transfer ahead for the next submission.
    ULONG packets = engine->packetsPerTransfer;
    ULONG framesNow = engine->planTotal;
    ULONG bytes = framesNow * engine->frameBytesOut;
    packetOffsets(packets, engine->planCounts, context->packetOffsets, engine->frameBytesOut);

    ULONG base = loadShared(engine->samplesPerMicroframe);
    ULONG remainder = loadShared(engine->remainder);
    ULONG total = 0;
    for (ULONG i = 0; i < packets; ++i) {
        ULONG count = base + nextMicroframeSamples(remainder, &engine->accumulator);
        engine->planCounts[i] = count;
        total += count;
    }
    engine->planTotal = total;
    context->framesNow = framesNow;
    context->framesNext = total;
    context->length = bytes;

    // The buffer is not cleared here: a completion's packPlayback writes
    // every one of its bytes, silence where no block is left, and a first
    // submission is cleared by its creator.
    buildIsoUrb(context->urb, pipe, USBD_TRANSFER_DIRECTION_OUT | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP,
                context->buffer, bytes, packets, context->packetOffsets);
}

// ---------------------------------------------------------------------------
// Completions
// ---------------------------------------------------------------------------

NTSTATUS NTAPI onFeedbackComplete(PDEVICE_OBJECT, PIRP irp, PVOID contextPointer)
{
    auto* context = static_cast<TransferContext*>(contextPointer);
    StreamRecord* stream = context->stream;
    UsbEngine* engine = stream->engine;

    if (judgeCompletion(engine, irp, context->urb, false) == Verdict::Retire) {
        retireTransfer(stream);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KeAcquireSpinLockAtDpcLevel(&engine->feedbackLock);
    ULONG feedback = *reinterpret_cast<ULONG*>(context->buffer);
    if (feedback != engine->lastFeedback) {
        ULONG measured = feedbackToRateHz(feedback);
        // A damaged value would size packets past the endpoint and the
        // transfer buffers: keep the last good value instead.
        if (feedbackRateAcceptable(measured, loadShared(engine->sampleRate))) {
            std::atomic_ref<ULONG>(engine->samplesPerMicroframe)
                .store(measured / MICROFRAMES_PER_SECOND, std::memory_order_relaxed);
            std::atomic_ref<ULONG>(engine->remainder)
                .store(measured % MICROFRAMES_PER_SECOND, std::memory_order_relaxed);
            engine->lastFeedback = feedback;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&engine->feedbackLock);

    fillFeedbackUrb(context);
    submitTransfer(context, onFeedbackComplete);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI onCaptureComplete(PDEVICE_OBJECT, PIRP irp, PVOID contextPointer)
{
    auto* context = static_cast<TransferContext*>(contextPointer);
    StreamRecord* stream = context->stream;
    UsbEngine* engine = stream->engine;
    PURB urb = context->urb;

    if (judgeCompletion(engine, irp, urb, false) == Verdict::Retire ||
        (urb->UrbIsochronousTransfer.ErrorCount != 0 &&
         anyPacketStatus(urb, USBD_STATUS_DEV_NOT_RESPONDING, USBD_STATUS_XACT_ERROR, USBD_STATUS_DEVICE_GONE))) {
        retireTransfer(stream);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KeAcquireSpinLockAtDpcLevel(&engine->captureLock);
    unpackCapture(engine, context);

    ULONG blocks = 0;
    if (engine->captureBlockReady) {
        engine->captureBlockReady = 0;
        while (ringReadable(&engine->captureBlocks) != 0) {
            void* first;
            void* second;
            uint32_t firstCount, secondCount;
            ringReadRegions(&engine->captureBlocks, 1, &first, &firstCount, &second, &secondCount);
            {
                // The routed buffer a device-input route starts is also the one
                // the playback side fills: the mixer wants both locks.
                KeAcquireSpinLockAtDpcLevel(&engine->playbackLock);
                MixContext cx = engineMixContext(engine);
                deliverCaptureBlock(&engine->mixer, &cx, static_cast<const int32_t*>(first));
                KeReleaseSpinLockFromDpcLevel(&engine->playbackLock);
            }
            ringAdvanceRead(&engine->captureBlocks, 1);
            ++blocks;
        }
    }

    if (clientSlotActive(engine, CLIENT_SLOT_ASIO) != 0) {
        // One pended wait per capture transfer, also when no block was delivered.
        PIRP wait = engine->functionDevice->DeviceExtension != nullptr
                        ? takeOldestNotification(deviceRecord(engine->functionDevice))
                        : nullptr;
        if (wait != nullptr) {
            {
                // What the host writes in answer to this notification is not
                // taken by a playback pass of this same frame: whether it got
                // there in time would be a race with the host's thread.
                KeAcquireSpinLockAtDpcLevel(&engine->playbackLock);
                fenceAsioOutputs(&engine->mixer);
                engine->asioFenceFrame = lastFrameOf(urb) + 1;
                KeReleaseSpinLockFromDpcLevel(&engine->playbackLock);
            }
            if (engine->status != nullptr) {
                InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&engine->status->framesReady),
                                       static_cast<LONG>(blocks * engine->bufferFrames));
            }
            auto* message = static_cast<ControlMessage*>(wait->AssociatedIrp.SystemBuffer);
            message->missedPeriods = engine->missedNotifications;
            message->timestamp = static_cast<uint64_t>(KeQueryPerformanceCounter(nullptr).QuadPart);
            engine->missedNotifications = 0;
            wait->IoStatus.Status = STATUS_SUCCESS;
            wait->IoStatus.Information = CONTROL_MESSAGE_BYTES;
            IoCompleteRequest(wait, IO_NO_INCREMENT);
        } else {
            ++engine->missedNotifications;
        }
    }
    context->framesNow = 0;
    KeReleaseSpinLockFromDpcLevel(&engine->captureLock);

    fillDataUrb(engine, STREAM_KIND_CAPTURE, context);
    submitTransfer(context, onCaptureComplete);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS NTAPI onPlaybackComplete(PDEVICE_OBJECT, PIRP irp, PVOID contextPointer)
{
    auto* context = static_cast<TransferContext*>(contextPointer);
    StreamRecord* stream = context->stream;
    UsbEngine* engine = stream->engine;

    if (judgeCompletion(engine, irp, context->urb, true) == Verdict::Retire) {
        retireTransfer(stream);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KeAcquireSpinLockAtDpcLevel(&engine->playbackLock);
    engine->mixer.asioFenced = engine->asioFenceFrame == lastFrameOf(context->urb) + 1;
    fillDataUrb(engine, STREAM_KIND_PLAYBACK, context);
    if (engine->mixRequest) {
        LONG frames = static_cast<LONG>(engine->bufferFrames);
        if (context->framesNow < engine->bufferFrames) {
            mixOneBlock(engine);
        } else {
            engine->playbackBalance += static_cast<LONG>(context->framesNow);
            while (engine->playbackBalance > 0) {
                engine->playbackBalance -= frames;
                mixOneBlock(engine);
            }
        }
        engine->mixRequest = 0;
    }
    packPlayback(engine, context);
    if (engine->controlObject != nullptr) walkPeriodCallbacks(engine->controlObject, context->framesNext);
    submitTransfer(context, onPlaybackComplete);
    KeReleaseSpinLockFromDpcLevel(&engine->playbackLock);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// Packing
// ---------------------------------------------------------------------------

void unpackCapture(UsbEngine* engine, TransferContext* context)
{
    PURB urb = context->urb;
    PUCHAR buffer = context->buffer;
    const bool whole = urb->UrbIsochronousTransfer.NumberOfPackets == CAPTURE_PACKETS;
    uint32_t lengths[CAPTURE_PACKETS] = {};
    CapturePackets received{
        buffer, lengths, whole ? CAPTURE_PACKETS : 0, engine->capturePacketStride, engine->frameBytesIn, 0, 0};
    for (ULONG i = 0; i < received.packets; ++i) lengths[i] = urb->UrbIsochronousTransfer.IsoPacket[i].Length;
    ULONG frames = capturePacketFrames(&received);
    context->framesNow = frames;

    // The packets are unpacked where they arrived, straight into the blocks.
    ULONG frameSamples = engine->deviceChannelsIn;
    while (frames != 0) {
        void* first;
        void* second;
        uint32_t firstCount, secondCount;
        if (ringWriteRegions(&engine->captureBlocks, 1, &first, &firstCount, &second, &secondCount) == 0) {
            break;  // ring full: the rest of this transfer is dropped
        }
        ULONG room = engine->bufferFrames - engine->captureFill;
        ULONG n = frames < room ? frames : room;
        auto* block = static_cast<uint32_t*>(first);
        unpackCaptureFrames(&received, block + engine->captureFill * frameSamples, n);
        frames -= n;
        engine->captureFill += n;
        if (engine->captureFill >= engine->bufferFrames) {
            engine->captureFill = 0;
            ringAdvanceWrite(&engine->captureBlocks, 1);
            engine->captureBlockReady = 1;
        }
    }
    // The bytes taken are cleared where they arrived.
    for (ULONG i = 0; i < received.packets; ++i)
        std::memset(buffer + static_cast<size_t>(i) * received.stride, 0, capturePacketBytes(&received, i));
}

void packPlayback(UsbEngine* engine, TransferContext* context)
{
    ULONG frames = context->framesNow;
    PUCHAR out = context->buffer;
    ULONG frameSamples = engine->deviceChannelsOut;
    void* first;
    void* second;
    uint32_t firstCount, secondCount;

    // An empty block ring is the one point where the frame balance is known
    // exactly: nothing mixed is left to play. A completion that found its mix
    // request cleared at passive level took frames the balance never counted;
    // starting it again from 0 here keeps that from turning into a one-frame
    // hole in a later transfer.
    if (ringReadable(&engine->playbackBlocks) == 0) {
        std::memset(out, 0, static_cast<size_t>(frames) * engine->frameBytesOut);
        engine->playbackRead = 0;
        engine->playbackBalance = 0;
        engine->mixRequest = 1;
        return;
    }
    ringReadRegions(&engine->playbackBlocks, 1, &first, &firstCount, &second, &secondCount);
    auto* block = static_cast<const uint32_t*>(first);
    while (frames != 0 && block != nullptr) {
        ULONG room = engine->bufferFrames - engine->playbackRead;
        ULONG n = frames < room ? frames : room;
        packSamples24(block + engine->playbackRead * frameSamples, out, n * frameSamples);
        out += n * engine->frameBytesOut;
        frames -= n;
        engine->playbackRead += n;
        if (engine->playbackRead >= engine->bufferFrames) {
            engine->playbackRead = 0;
            ringAdvanceRead(&engine->playbackBlocks, 1);
            block = nullptr;
            if (ringReadable(&engine->playbackBlocks) != 0) {
                ringReadRegions(&engine->playbackBlocks, 1, &first, &firstCount, &second, &secondCount);
                block = static_cast<const uint32_t*>(first);
            } else {
                engine->playbackBalance = 0;
            }
        }
    }
    // The blocks ran out: the rest of the transfer is silent.
    if (frames != 0) std::memset(out, 0, static_cast<size_t>(frames) * engine->frameBytesOut);
    if (engine->playbackRead + context->framesNext >= engine->bufferFrames) {
        engine->mixRequest = 1;
    }
}

// ---------------------------------------------------------------------------
// Retirement
// ---------------------------------------------------------------------------

NTSTATUS retireStream(UsbEngine* engine, StreamRecord* stream)
{
    InterlockedExchange(&engine->stopping, 1);
    if (stream == nullptr) return STATUS_INVALID_PARAMETER;
    ULONG n = stream->transferCount;

    auto cancelAll = [&] {
        for (ULONG i = 0; i < n; ++i) {
            InterlockedExchange(&engine->stopping, 1);
            if (stream->transfers[i] != nullptr) IoCancelIrp(stream->transfers[i]->irp);
        }
    };
    cancelAll();

    if (stream->submitted != 0) {
        LARGE_INTEGER delay;
        delay.QuadPart = -10LL * 1000 * 10;  // 10 ms, relative, in 100 ns units
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        LARGE_INTEGER step;
        step.QuadPart = -100LL * 1000 * 10;  // 100 ms
        ULONG waits = 0;
        while (KeWaitForSingleObject(&stream->retired, Executive, KernelMode, FALSE, &step) == STATUS_TIMEOUT) {
            if (++waits == RETIRE_WAIT_STEPS) {
                // A transfer still in flight owns its context, URB, request
                // packet and this record: none of them may be freed. Stop,
                // removal and power-down carry on without them.
                DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                           "stream %u: %d transfers not back after %u waits; record kept\n", stream->kind,
                           loadShared(stream->inFlight, std::memory_order_acquire), waits);
                abandonStream(engine, stream);
                return STATUS_TIMEOUT;
            }
            // Cancel again in case a resubmission raced the first cancel.
            cancelAll();
        }
        KeClearEvent(&stream->retired);
    }
    freeStreamRecord(stream);
    return STATUS_SUCCESS;
}

ULONG reapAbandonedStreams(UsbEngine* engine)
{
    ULONG left = 0;
    StreamRecord** link = &engine->abandonedStreams;
    while (StreamRecord* stream = *link) {
        // The event, not the count: the last transfer out touches the record
        // until it has set the event.
        if (KeReadStateEvent(&stream->retired) == 0) {
            ++left;
            link = &stream->nextAbandoned;
            continue;
        }
        *link = stream->nextAbandoned;
        freeStreamRecord(stream);
        InterlockedDecrement(&g_abandonedStreams);
    }
    return left;
}

LONG abandonedStreamCount() { return loadShared(g_abandonedStreams, std::memory_order_acquire); }

void freeEngineIrps(UsbEngine* engine)
{
    for (ULONG i = 0; i < ENGINE_MAX_TRANSFERS; ++i) {
        freeEngineIrp(&engine->playbackIrps[i]);
        freeEngineIrp(&engine->captureIrps[i]);
        freeEngineIrp(&engine->feedbackIrps[i]);
    }
}
