/*++
Module: ControlObject.cpp
    Creation, re-initialisation, shutdown and deletion of the control object;
    its event slots, user mappings, ASIO ring memory and ring registration,
    the ASIO slot's channel operations, the period-callback walk and the
    timing statistics.

    Memory that a user process sees (the StatusBlock and the ring memory) is
    allocated page-aligned in whole pages and zeroed, since a user view always
    covers whole pages: nothing else of the kernel's may share them.
--*/
#include <ntifs.h>

#include "ControlObject.h"

#include <cstring>

#include "CommandRules.h"
#include "Driver.h"
#include "StreamControl.h"
#include "UserAccess.h"
#include "UsbEngine.h"

namespace {

SIZE_T wholePages(SIZE_T bytes) { return (bytes + PAGE_SIZE - 1) & ~(SIZE_T(PAGE_SIZE) - 1); }

VOID acquireMappingMutex(ControlObject* object)
{
    KeWaitForSingleObject(&object->mappingMutex, Executive, KernelMode, FALSE, nullptr);
}
VOID releaseMappingMutex(ControlObject* object) { KeReleaseMutex(&object->mappingMutex, FALSE); }

// Removes a user view in the process it lives in. A clean-up may run in
// another process (the last handle was a duplicate or an inherited one):
// the thread then attaches to the view's process for the unmapping.
BOOLEAN unmapInOwner(PEPROCESS process, PVOID userAddress, PMDL mdl)
{
    if (process == PsGetCurrentProcess()) {
        MmUnmapLockedPages(userAddress, mdl);
    } else {
        KAPC_STATE attached;
        KeStackAttachProcess(reinterpret_cast<PKPROCESS>(process), &attached);
        MmUnmapLockedPages(userAddress, mdl);
        KeUnstackDetachProcess(&attached);
    }
    IoFreeMdl(mdl);
    return TRUE;
}

// Mapping mutex held.
VOID removeMapping(ControlObject* object, MappingKind kind)
{
    UserMapping& m = object->mappings[kind];
    if (!m.mdl) return;
    if (unmapInOwner(m.process, m.userAddress, m.mdl)) std::memset(&m, 0, sizeof m);
}

// Ring registrations change under the engine lock of their direction, the
// lock the completions hold while they use the rings.
VOID attachAsioRingLocked(UsbEngine* engine, ULONG direction, ULONG channel, const RingView* view)
{
    PKSPIN_LOCK lock = direction == 0 ? &engine->playbackLock : &engine->captureLock;
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    attachAsioRing(&engine->mixer, direction, channel, view);
    KeReleaseSpinLock(lock, irql);
}

VOID detachAllAsioRingsLocked(UsbEngine* engine)
{
    KIRQL irql;
    KeAcquireSpinLock(&engine->captureLock, &irql);
    KeAcquireSpinLockAtDpcLevel(&engine->playbackLock);
    detachAllAsioRings(&engine->mixer);
    KeReleaseSpinLockFromDpcLevel(&engine->playbackLock);
    KeReleaseSpinLock(&engine->captureLock, irql);
}

// Mapping mutex held. The engine stops using every ASIO ring before the user
// view goes, and the memory goes only when the view has gone.
VOID releaseRingMemoryLocked(ControlObject* object)
{
    RingMemory& r = object->ringMemory;
    if (!r.kernelAddress) return;
    if (object->engine) detachAllAsioRingsLocked(object->engine);
    if (r.mdl) {
        if (!unmapInOwner(r.process, r.userAddress, r.mdl)) return;
        r.mdl = nullptr;
        r.userAddress = nullptr;
    }
    ExFreePoolWithTag(r.kernelAddress, RING_MEMORY_TAG);
    std::memset(&r, 0, sizeof r);
}

BOOLEAN statusBlockMapped(const ControlObject* object)
{
    return object->mappings[MAPPING_PANEL].mdl || object->mappings[MAPPING_ASIO].mdl;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------

ControlObject* createControlObject(PDEVICE_OBJECT functionDevice, PDEVICE_OBJECT physicalDevice)
{
    PAGED_CODE();
    auto* object =
        static_cast<ControlObject*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ControlObject), CONTROL_OBJECT_TAG));
    if (!object) return nullptr;
    std::memset(object, 0, sizeof *object);

    LARGE_INTEGER frequency;
    object->timing.lastMark = KeQueryPerformanceCounter(&frequency).QuadPart;
    object->timing.frequency = frequency.QuadPart;
    object->timing.maximum = 0x80000000u;  // -2147483648 as the unsigned comparisons see it
    object->timing.minimum = 0x7FFFFFFFu;
    object->timing.window = TIMING_WINDOW;
    object->resetFlag = 1;
    object->device = functionDevice;
    KeInitializeSpinLock(&object->eventSlotLock);
    KeInitializeSpinLock(&object->timingLock);
    KeInitializeMutex(&object->mappingMutex, 0);

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    object->engine = static_cast<UsbEngine*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(UsbEngine), ENGINE_POOL_TAG));
    if (object->engine) {
        std::memset(static_cast<void*>(object->engine), 0, sizeof(UsbEngine));
        createUsbEngine(object->engine, functionDevice, physicalDevice, object);
    }
    object->transferArea =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, TRANSFER_AREA_BYTES, TRANSFER_AREA_TAG));
    object->statusBlockAllocBytes = wholePages(sizeof(StatusBlock));
    object->statusBlock = static_cast<StatusBlock*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, object->statusBlockAllocBytes, TRANSFER_AREA_TAG));
    if (object->engine && object->transferArea && object->statusBlock) {
        std::memset(object->transferArea, 0, TRANSFER_AREA_BYTES);
        std::memset(object->statusBlock, 0, object->statusBlockAllocBytes);
        status = initUsbDevice(object->engine, object->transferArea, TRANSFER_AREA_OFFERED, object->statusBlock, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "createControlObject %X\n", status);
        deleteControlObject(object);
        return nullptr;
    }
    return object;
}

NTSTATUS reinitControlObject(ControlObject* object)
{
    if (!object || !object->engine) return STATUS_INVALID_DEVICE_STATE;
    return initUsbDevice(object->engine, object->transferArea, TRANSFER_AREA_OFFERED, object->statusBlock, TRUE);
}

VOID shutdownControlObject(ControlObject* object)
{
    if (!object) return;
    if (object->engine) {
        markEngineStopping(object->engine);
        saveLiveSettings(object->engine);
    }
    for (ULONG i = 0; i < REMOVAL_EVENT_SIGNALS; ++i) signalEventSlot(object, EVENT_SLOT_REMOVAL);
    for (ULONG slot = 0; slot < EVENT_SLOT_COUNT; ++slot) setEventSlot(object, slot, nullptr);
}

VOID closeControlObject(ControlObject* object, BOOLEAN deviceGone)
{
    if (!object || !object->engine || !object->statusBlock) return;
    closeUsbDevice(object->engine, deviceGone);
}

VOID deleteControlObject(ControlObject* object)
{
    if (!object) return;
    if (InterlockedExchange(&object->deleting, 1) != 0) return;

    if (object->engine && object->statusBlock) resetPosition(object->engine, FALSE);

    // Every handle has been cleaned up before removal, so nothing should be
    // left here; what is left can only go in its own process.
    acquireMappingMutex(object);
    removeMapping(object, MAPPING_PANEL);
    removeMapping(object, MAPPING_ASIO);
    releaseRingMemoryLocked(object);
    releaseMappingMutex(object);

    BOOLEAN transfersLeft = FALSE;
    if (object->engine) {
        if (object->statusBlock) transfersLeft = !deleteUsbEngine(object->engine);
        // Transfers the USB stack never gave back still point into the engine
        // and the transfer area: both stay allocated for them (a leak, which
        // the driver reports at unload, instead of a write into freed memory).
        if (!transfersLeft) ExFreePoolWithTag(object->engine, ENGINE_POOL_TAG);
        object->engine = nullptr;
    }
    if (object->transferArea && !transfersLeft) ExFreePoolWithTag(object->transferArea, TRANSFER_AREA_TAG);
    if (object->statusBlock && !statusBlockMapped(object)) {
        ExFreePoolWithTag(object->statusBlock, TRANSFER_AREA_TAG);
    }
    for (ULONG slot = 0; slot < EVENT_SLOT_COUNT; ++slot) setEventSlot(object, slot, nullptr);
    if (!statusBlockMapped(object) && !object->ringMemory.kernelAddress) {
        ExFreePoolWithTag(object, CONTROL_OBJECT_TAG);
    }
    // Otherwise the record stays with the memory a foreign view still covers.
}

// ---------------------------------------------------------------------------
// Event slots
// ---------------------------------------------------------------------------

VOID setEventSlot(ControlObject* object, ULONG slot, PKEVENT event)
{
    if (slot >= EVENT_SLOT_COUNT) {
        if (event) ObDereferenceObject(event);
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&object->eventSlotLock, &irql);
    PKEVENT previous = object->eventSlots[slot];
    object->eventSlots[slot] = event;
    KeReleaseSpinLock(&object->eventSlotLock, irql);
    // No signaller can hold the old pointer any more: signalling happens under the lock.
    if (previous) ObDereferenceObject(previous);
}

VOID signalEventSlot(ControlObject* object, ULONG slot)
{
    if (!object || slot >= EVENT_SLOT_COUNT) return;
    KIRQL irql;
    KeAcquireSpinLock(&object->eventSlotLock, &irql);
    if (object->eventSlots[slot]) KeSetEvent(object->eventSlots[slot], IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&object->eventSlotLock, irql);
}

// ---------------------------------------------------------------------------
// Client-slot operations
// ---------------------------------------------------------------------------

ULONG enableAsioChannels(ControlObject* object, ULONG channelMask, ULONG enable)
{
    if (!object->engine) return 0;
    ULONG result = 0;
    for (ULONG i = 0; i < CLIENT_CHANNELS; ++i) {
        if (channelMask & (1u << i)) result = setChannelEnabled(object->engine, CLIENT_SLOT_ASIO, 0, i, enable != 0);
        if (channelMask & (1u << (ASIO_INPUT_MASK_SHIFT + i))) {
            result = setChannelEnabled(object->engine, CLIENT_SLOT_ASIO, 1, i, enable != 0);
        }
    }
    return result;
}

ULONG startStopAsioChannels(ControlObject* object, ULONG outputMask, ULONG inputMask, ULONG start)
{
    UsbEngine* engine = object->engine;
    if (!engine) return 0;
    ULONG result = 0;
    BOOLEAN started = FALSE;
    {
        // The channel changes and the masks they end in are one step: a stop,
        // a power-down or another start cannot come in between.
        EngineMutexGuard guard(engine);
        for (ULONG i = 0; i < CLIENT_CHANNELS; ++i) {
            if (outputMask & (1u << i)) result = setChannelEnabled(engine, CLIENT_SLOT_ASIO, 0, i, start != 0);
            if (inputMask & (1u << i)) result = setChannelEnabled(engine, CLIENT_SLOT_ASIO, 1, i, start != 0);
        }
        // Streams that did not start carry no channels: the slot stays off.
        if (start && loadShared(engine->running, std::memory_order_acquire)) {
            setAsioChannelMasks(engine, outputMask, inputMask);
            started = TRUE;
        }
    }
    if (started) {
        timingMark(object);
        signalEventSlot(object, EVENT_SLOT_ASIO_1);
        timingMark(object);
        signalEventSlot(object, EVENT_SLOT_ASIO_2);
    }
    return result;
}

ULONG queryClientActive(ControlObject* object, ULONG slot, LONG directionSelector)
{
    UsbEngine* engine = object->engine;
    if (!engine) return 0;
    auto anyOf = [engine](ULONG s, ULONG direction) {
        for (ULONG c = 0; c < DEVICE_CHANNELS; ++c) {
            if (isChannelEnabled(engine, s, direction, c)) return true;
        }
        return false;
    };
    if (slot >= CLIENT_SLOT_COUNT) {
        for (ULONG s = 0; s < CLIENT_SLOT_COUNT; ++s) {
            if (anyOf(s, 0) || anyOf(s, 1)) return s + 1;
        }
        return 0;
    }
    if (directionSelector < 0) return (anyOf(slot, 0) || anyOf(slot, 1)) ? 1 : 0;
    return anyOf(slot, directionSelector == 0 ? 0 : 1) ? 1 : 0;
}

NTSTATUS forceSampleRate(ControlObject* object, ULONG rate)
{
    if (!object->engine) return STATUS_SUCCESS;
    setWireFormat(object->engine, 1);
    setWireFormat(object->engine, 0);
    return setEngineSampleRate(object->engine, rate, TRUE);
}

BOOLEAN changeBufferFrames(ControlObject* object, ULONG frames, ULONG refuseIfBusy)
{
    if (!object->engine) return FALSE;
    if (refuseIfBusy == 1 && queryClientActive(object, CLIENT_SLOT_COUNT, -1) != 0) return FALSE;
    if (frames < BUFFER_FRAMES_MIN) return FALSE;
    setBufferFrames(object->engine, frames);
    return TRUE;
}

VOID stopAllStreaming(ControlObject* object)
{
    if (object->engine) stopStreams(object->engine);
}

// ---------------------------------------------------------------------------
// StatusBlock mappings
// ---------------------------------------------------------------------------

NTSTATUS mapStatusBlock(ControlObject* object, MappingKind kind, ULONG map, ULONG64 caller, ULONG64* userAddress,
                        ULONG64* mappingHandle)
{
    if (!object->statusBlock) return STATUS_INVALID_DEVICE_STATE;
    acquireMappingMutex(object);
    UserMapping& m = object->mappings[kind];
    NTSTATUS status = STATUS_SUCCESS;
    if (!map) {
        if (m.mdl && caller != 0 && m.owner == caller) removeMapping(object, kind);
        releaseMappingMutex(object);
        return STATUS_SUCCESS;
    }
    if (m.mdl && (caller == 0 || m.owner != caller)) {
        releaseMappingMutex(object);
        return STATUS_SHARING_VIOLATION;
    }
    if (m.mdl) {
        removeMapping(object, kind);
        if (m.mdl) {  // the old view lives in another process: keep it, refuse the new one
            releaseMappingMutex(object);
            return STATUS_SHARING_VIOLATION;
        }
    }
    PMDL mdl;
    PVOID user;
    status = mapIntoCaller(object->statusBlock, object->statusBlockAllocBytes, NormalPagePriority, &mdl, &user);
    if (NT_SUCCESS(status)) {
        m.mdl = mdl;
        m.userAddress = user;
        m.handle = ++object->lastMappingHandle;
        m.owner = caller;
        m.process = PsGetCurrentProcess();
        *userAddress = toWireAddress(user);
        *mappingHandle = m.handle;
    } else {
        if (kind == MAPPING_ASIO) {
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "failed MmMapLockedPagesSpecifyCache %X\n", status);
        }
        *userAddress = 0;
        *mappingHandle = 0;
    }
    releaseMappingMutex(object);
    return STATUS_SUCCESS;
}

VOID removeHandleMappings(ControlObject* object, ULONG64 caller)
{
    if (caller == 0) return;
    acquireMappingMutex(object);
    const BOOLEAN heldAsio = (object->ringMemory.kernelAddress && object->ringMemory.owner == caller) ||
                             (object->mappings[MAPPING_ASIO].mdl && object->mappings[MAPPING_ASIO].owner == caller);
    releaseMappingMutex(object);
    if (heldAsio) {
        startStopAsioChannels(object, CLIENT_CHANNEL_MASK, CLIENT_CHANNEL_MASK, 0);
        if (object->statusBlock) storeShared(object->statusBlock->asioActive, 0u);
    }
    acquireMappingMutex(object);
    for (ULONG kind = 0; kind < MAPPING_KINDS; ++kind) {
        if (object->mappings[kind].mdl && object->mappings[kind].owner == caller) {
            removeMapping(object, static_cast<MappingKind>(kind));
        }
    }
    if (object->ringMemory.kernelAddress && object->ringMemory.owner == caller) releaseRingMemoryLocked(object);
    releaseMappingMutex(object);
}

// ---------------------------------------------------------------------------
// ASIO ring memory and ring registration
// ---------------------------------------------------------------------------

NTSTATUS allocRingMemory(ControlObject* object, ULONG64 caller, ULONG bytes, ULONG64 key, ULONG64 resultAddress)
{
    if (caller == 0) return STATUS_INVALID_DEVICE_REQUEST;
    acquireMappingMutex(object);
    RingMemory& r = object->ringMemory;
    NTSTATUS status = STATUS_SUCCESS;
    if (r.kernelAddress && r.owner != caller) {
        status = STATUS_SHARING_VIOLATION;
        goto done;
    }
    if (bytes == 0) {
        releaseRingMemoryLocked(object);
        goto done;
    }
    if (key == 0 || bytes > RING_MEMORY_LIMIT) {
        status = STATUS_INVALID_PARAMETER;
        goto done;
    }
    // The result variable is written on every path from here on; a client
    // that gave a bad address gets the fault before anything changes.
    status = writeUserU64(resultAddress, 0);
    if (!NT_SUCCESS(status)) goto done;

    if (r.kernelAddress) {
        if (object->engine && queryAsioActive(object->engine) != 0) {
            status = STATUS_UNSUCCESSFUL;
            goto done;
        }
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "ELSE ASIO DEALLOCATE Clear %X\n",
                   static_cast<ULONG>(r.key));
        releaseRingMemoryLocked(object);
        if (r.kernelAddress) {  // its view lives in another process
            status = STATUS_SHARING_VIOLATION;
            goto done;
        }
    }
    {
        const SIZE_T allocBytes = wholePages(bytes);
        PVOID kernel = ExAllocatePoolWithTag(NonPagedPoolNx, allocBytes, RING_MEMORY_TAG);
        if (!kernel) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto done;
        }
        std::memset(kernel, 0, allocBytes);
        PMDL mdl;
        PVOID user;
        status = mapIntoCaller(kernel, allocBytes, LowPagePriority | MdlMappingNoExecute, &mdl, &user);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(kernel, RING_MEMORY_TAG);
            status = STATUS_INSUFFICIENT_RESOURCES;
            goto done;
        }
        status = writeUserU64(resultAddress, toWireAddress(user));
        if (!NT_SUCCESS(status)) {  // the client unmapped its variable meanwhile: give it all back
            MmUnmapLockedPages(user, mdl);
            IoFreeMdl(mdl);
            ExFreePoolWithTag(kernel, RING_MEMORY_TAG);
            goto done;
        }
        r.kernelAddress = kernel;
        r.bytes = bytes;
        r.allocBytes = allocBytes;
        r.mdl = mdl;
        r.userAddress = user;
        r.key = key;
        r.owner = caller;
        r.process = PsGetCurrentProcess();
    }
done:
    releaseMappingMutex(object);
    return status;
}

NTSTATUS attachRing(ControlObject* object, ULONG64 caller, ULONG direction, ULONG channel, ULONG64 ringAddress,
                    ULONG64 key)
{
    if (!object->engine) return STATUS_INVALID_PARAMETER;
    acquireMappingMutex(object);
    const RingMemory& r = object->ringMemory;
    if (ringAddress == 0) {
        // Without ring memory no ring is registered: nothing to remove.
        NTSTATUS status = STATUS_SUCCESS;
        if (r.kernelAddress && (caller == 0 || r.owner != caller)) {
            status = STATUS_SHARING_VIOLATION;
        } else {
            attachAsioRingLocked(object->engine, direction, channel, nullptr);
        }
        releaseMappingMutex(object);
        return status;
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    uint64_t offset;
    if (r.kernelAddress && caller != 0 && r.owner == caller && r.key == key &&
        locateRingHeader(toWireAddress(r.userAddress), r.bytes, ringAddress, &offset)) {
        auto* header = reinterpret_cast<SharedRingOffset*>(static_cast<PUCHAR>(r.kernelAddress) + offset);
        // One read of the header; the client may change it at any moment after.
        SharedRingOffset snapshot;
        std::memcpy(&snapshot, const_cast<const SharedRingOffset*>(header), sizeof snapshot);
        if (validateRingHeader(snapshot, offset, r.bytes)) {
            RingView view = ringMakeView(header, snapshot.size, snapshot.elementBytes, snapshot.dataOffset);
            attachAsioRingLocked(object->engine, direction, channel, &view);
            status = STATUS_SUCCESS;
        }
    }
    releaseMappingMutex(object);
    return status;
}

// ---------------------------------------------------------------------------
// Engine-side hooks and diagnostics
// ---------------------------------------------------------------------------

VOID walkPeriodCallbacks(ControlObject* object, ULONG frames)
{
    // Only direction 0, endpoints 0 and 1 are served; the rest are stored.
    for (ULONG endpoint = 0; endpoint < 2; ++endpoint) {
        PeriodCallbackEntry& e = object->periodCallbacks[0][endpoint];
        e.count += frames;
        if (e.count >= e.period) {
            if (e.context && e.callback) e.callback(nullptr, e.context, e.period);
            e.count -= e.period;
        }
    }
}

VOID timingMark(ControlObject* object)
{
    KIRQL irql;
    KeAcquireSpinLock(&object->timingLock, &irql);
    TimingStatistics& t = object->timing;
    t.armed = 0;
    LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
    t.currentMark = now.QuadPart;
    if (t.frequency > 0) t.lastInterval = (t.currentMark - t.lastMark) * 1000000 / t.frequency;
    const ULONG interval = static_cast<ULONG>(t.lastInterval);
    if (interval < t.minimum) t.minimum = interval;
    if (interval > t.maximum) t.maximum = interval;
    t.total += t.lastInterval;
    if (++t.count >= t.window) {
        t.maximum = 0;
        t.minimum = 0xFFFFFFFFu;
        t.total = 0;
        t.count = 0;
    }
    t.lastMark = KeQueryPerformanceCounter(nullptr).QuadPart;
    t.armed = 1;
    t.window = TIMING_WINDOW;
    KeReleaseSpinLock(&object->timingLock, irql);
}
