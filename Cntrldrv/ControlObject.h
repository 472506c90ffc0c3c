/*++
Module: ControlObject.h
    The control driver's per-device object: it owns the USB engine, the
    transfer area, the StatusBlock with its two user mappings, the ASIO ring
    memory, the five event slots, the period-callback table and the timing
    statistics. Control messages and direct calls reach the engine through
    the operations declared here.

    Ownership: every user mapping and the ring memory belong to the open
    (the identity the driver gave the file object at create, never reused)
    that made them and to the process they were made in. They are removed in
    that process, attaching to it when the clean-up runs elsewhere, and
    memory behind a user view is never freed while the view is in place.
--*/
#pragma once

#include <wdm.h>

#include "ControlProtocol.h"
#include "SharedRing.h"

struct UsbEngine;

// A pool tag from its four characters as they read in memory.
constexpr ULONG poolTagOf(const char (&text)[5])
{
    return ULONG((unsigned char)text[0]) | ULONG((unsigned char)text[1]) << 8 | ULONG((unsigned char)text[2]) << 16 |
           ULONG((unsigned char)text[3]) << 24;
}

// Pool tags of the control object and what it owns (the UsbEngine record
// carries the engine's own tag, ENGINE_POOL_TAG).
inline constexpr ULONG CONTROL_OBJECT_TAG = poolTagOf("Zel9");  // the ControlObject record
inline constexpr ULONG TRANSFER_AREA_TAG = poolTagOf("Zel8");   // transfer area and StatusBlock
inline constexpr ULONG RING_MEMORY_TAG = poolTagOf("Zel2");     // ASIO ring memory

inline constexpr ULONG TRANSFER_AREA_BYTES = 0xC0050;
inline constexpr ULONG TRANSFER_AREA_OFFERED = 0xA0000;  // what the engine's planner may use
inline constexpr ULONG TIMING_WINDOW = 1500;
inline constexpr ULONG PERIOD_DIRECTIONS = 2;
inline constexpr ULONG PERIOD_ENDPOINTS = 16;

enum MappingKind : ULONG {
    MAPPING_PANEL = 0,
    MAPPING_ASIO = 1,
    MAPPING_KINDS = 2,
};

// One user view of the StatusBlock. Empty when mdl is null.
struct UserMapping {
    PMDL mdl;
    PVOID userAddress;  // valid only in process
    ULONG64 handle;     // opaque value handed to the client
    ULONG64 owner;      // open identity of the handle that made the mapping
    PEPROCESS process;  // the process the view lives in (weak: identity only)
};

// The ASIO ring memory. Absent when kernelAddress is null.
struct RingMemory {
    PVOID kernelAddress;  // page-aligned, allocBytes long, "Zel2"
    ULONG bytes;          // what the client asked for
    SIZE_T allocBytes;    // bytes rounded up to whole pages
    PMDL mdl;
    PVOID userAddress;  // valid only in process
    ULONG64 key;        // clientKey given at allocation
    ULONG64 owner;      // open identity
    PEPROCESS process;
};

// callback(null, context, period)
typedef VOID (*PERIOD_CALLBACK)(PVOID reserved, PVOID context, ULONG period);

struct PeriodCallbackEntry {
    ULONG count;
    ULONG period;
    PERIOD_CALLBACK callback;
    PVOID context;
};

struct TimingStatistics {
    ULONG armed;
    LONGLONG lastMark;
    LONGLONG currentMark;
    LONGLONG frequency;
    LONGLONG lastInterval;  // microseconds
    ULONG maximum;
    ULONG minimum;
    LONGLONG total;
    ULONG count;
    ULONG window;
};

struct ControlObject {
    TimingStatistics timing;   // timingLock
    KSPIN_LOCK timingLock;     // two request threads can mark at once
    PUCHAR transferArea;       // TRANSFER_AREA_BYTES, "Zel8"
    StatusBlock* statusBlock;  // one whole page, "Zel8"
    SIZE_T statusBlockAllocBytes;
    UserMapping mappings[MAPPING_KINDS];
    RingMemory ringMemory;
    PeriodCallbackEntry periodCallbacks[PERIOD_DIRECTIONS][PERIOD_ENDPOINTS];  // engine playback lock
    PKEVENT eventSlots[EVENT_SLOT_COUNT];                                      // each holds one object reference
    KSPIN_LOCK eventSlotLock;   // replacing and signalling a slot never overlap
    KMUTEX mappingMutex;        // mappings and ring memory records
    ULONG64 lastMappingHandle;  // opaque handles are a running count
    volatile LONG resetFlag;
    volatile LONG deleting;
    PDEVICE_OBJECT device;                          // the function device
    UsbEngine* engine;                              // "PcNw", owned
    ULONG savedChannelMasks[CLIENT_SLOT_COUNT][2];  // channels put aside below D0 (Power.cpp)
};

// --- lifetime -------------------------------------------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) ControlObject* createControlObject(PDEVICE_OBJECT functionDevice,
                                                                      PDEVICE_OBJECT physicalDevice);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS reinitControlObject(ControlObject* object);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID shutdownControlObject(ControlObject* object);
// The last words with the device before a Plug and Play stop or a removal
// passes down: the streams are retired and, unless deviceGone (surprise
// removal), the configuration is undone. From then on until the next start
// no request reaches the device.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID closeControlObject(ControlObject* object, BOOLEAN deviceGone);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID deleteControlObject(ControlObject* object);

// --- event slots ----------------------------------------------------------------
// Takes over the caller's reference on event (null empties the slot) and
// releases the slot's previous one.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID setEventSlot(ControlObject* object, ULONG slot, PKEVENT event);
// Any IRQL up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID signalEventSlot(ControlObject* object, ULONG slot);

// --- client-slot operations -------------------------------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) ULONG enableAsioChannels(ControlObject* object, ULONG channelMask, ULONG enable);
_IRQL_requires_max_(PASSIVE_LEVEL) ULONG
    startStopAsioChannels(ControlObject* object, ULONG outputMask, ULONG inputMask, ULONG start);
_IRQL_requires_max_(DISPATCH_LEVEL) ULONG queryClientActive(ControlObject* object, ULONG slot, LONG directionSelector);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS forceSampleRate(ControlObject* object, ULONG rate);
_IRQL_requires_max_(PASSIVE_LEVEL) BOOLEAN changeBufferFrames(ControlObject* object, ULONG frames, ULONG refuseIfBusy);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID stopAllStreaming(ControlObject* object);

// --- user mappings and ring memory ---------------------------------------------------
// caller is the open identity of the requesting handle (openIdentity in
// Driver.h); 0 owns nothing.
// map 1: maps the StatusBlock into the calling process for this kind;
// map 0: removes the caller's mapping of this kind. Passive level, in the
// caller's process.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    mapStatusBlock(ControlObject* object, MappingKind kind, ULONG map, ULONG64 caller, ULONG64* userAddress,
                   ULONG64* mappingHandle);
// Clean-up of a handle, in whatever process it runs: a handle that held the
// ASIO ring memory or the ASIO mapping leaves the ASIO slot switched off (as
// ASIO_START_STOP's stop does) and the StatusBlock's asioActive at 0, so a
// client that died streaming locks no later one out; then its mappings and
// ring memory go.
_IRQL_requires_max_(PASSIVE_LEVEL) VOID removeHandleMappings(ControlObject* object, ULONG64 caller);

// ASIO_ALLOC_RING_MEMORY after its mapping-removal step. resultAddress is the
// client's 8-byte variable; every outcome that the client must see is
// written there.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    allocRingMemory(ControlObject* object, ULONG64 caller, ULONG bytes, ULONG64 key, ULONG64 resultAddress);
// ASIO_ATTACH_RING after its direction and channel check. Only the holder of
// the ring memory may register or (ringAddress 0) remove a ring; another
// handle's removal is refused with STATUS_SHARING_VIOLATION.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS
    attachRing(ControlObject* object, ULONG64 caller, ULONG direction, ULONG channel, ULONG64 ringAddress, ULONG64 key);

// --- engine-side hooks ----------------------------------------------------------
// Playback completion, playback lock held.
_IRQL_requires_(DISPATCH_LEVEL) VOID walkPeriodCallbacks(ControlObject* object, ULONG frames);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID timingMark(ControlObject* object);
