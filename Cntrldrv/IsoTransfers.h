/*++
Module: IsoTransfers.h
    The feedback, capture and playback streams: their records and transfer
    contexts, creation and submission, the three completion routines, the
    24-bit packing between the transfer buffers and the block rings, and the
    retirement of a stream.

    Model: each stream keeps a fixed set of transfers in flight; a completion
    processes its transfer under the stream's engine spin lock and resubmits
    it at once, or retires it (counts it down) when the engine is stopping or
    the transfer failed. The record is freed only after its retired event
    was set by the last retiring transfer: by retireStream, or, for a stream
    whose transfers the USB stack did not give back within retireStream's
    bound, by reapAbandonedStreams once they have come back.
--*/
#pragma once

#include "UsbEngine.h"

enum : ULONG {
    STREAM_KIND_PLAYBACK = 0,
    STREAM_KIND_CAPTURE = 1,  // also the feedback stream
};

struct TransferContext;

struct StreamRecord {
    UsbEngine* engine;
    ULONG kind;
    BOOLEAN feedback;        // the feedback stream (kind 1)
    volatile LONG inFlight;  // atomic only
    KEVENT retired;          // notification event: in flight reached 0
    PDEVICE_OBJECT functionDevice;
    PUSBD_PIPE_INFORMATION pipe;
    ULONG transferCount;                               // transfers this record was created with
    ULONG submitted;                                   // transfers ever counted in (passive level only)
    TransferContext* transfers[ENGINE_MAX_TRANSFERS];  // owned
    BOOLEAN ownsIrps;                                  // abandoned: the request packets left the engine with it
    StreamRecord* nextAbandoned;                       // UsbEngine.abandonedStreams list
};

struct TransferContext {
    ULONG index;
    PIRP irp;       // weak: the engine's request packet
    PURB urb;       // owned
    PUCHAR buffer;  // weak: transfer area or feedback word
    ULONG length;
    ULONG framesNow;
    ULONG framesNext;
    uint32_t packetOffsets[MAX_PLAYBACK_PACKETS];
    ULONG packets;
    StreamRecord* stream;
};

_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS createStreams(UsbEngine* engine);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    createFeedbackTransfer(UsbEngine* engine, StreamRecord* stream, ULONG index);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS
    createDataStream(UsbEngine* engine, ULONG kind, StreamRecord* stream, PUSBD_PIPE_INFORMATION pipe);
_IRQL_requires_max_(DISPATCH_LEVEL) void fillDataUrb(UsbEngine* engine, ULONG kind, TransferContext* context);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS NTAPI onFeedbackComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS NTAPI onCaptureComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS NTAPI onPlaybackComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
_IRQL_requires_max_(DISPATCH_LEVEL) void unpackCapture(UsbEngine* engine, TransferContext* context);
_IRQL_requires_max_(DISPATCH_LEVEL) void packPlayback(UsbEngine* engine, TransferContext* context);
// Cancels the stream's transfers and waits for them, 40 steps of 100 ms at
// most. Success frees the record. STATUS_TIMEOUT: transfers are still out;
// the record, its contexts, URBs and request packets stay allocated on the
// engine's abandoned list (the engine allocates new packets for later
// streams).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS retireStream(UsbEngine* engine, StreamRecord* stream);
// Frees the abandoned streams whose transfers have all come back; returns
// how many are still waiting for theirs.
_IRQL_requires_max_(PASSIVE_LEVEL) ULONG reapAbandonedStreams(UsbEngine* engine);
// Stream records still waiting for transfers in this driver image (reported
// at unload).
_IRQL_requires_max_(DISPATCH_LEVEL) LONG abandonedStreamCount();
// Frees the engine's request packets (engine deletion, no stream left).
_IRQL_requires_max_(PASSIVE_LEVEL) void freeEngineIrps(UsbEngine* engine);
