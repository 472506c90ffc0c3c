/*++
Module: Dispatch.cpp
    IRP_MJ_DEVICE_CONTROL of the function device: the remove lock, the length,
    code and device-state gates, the three command groups, the cancel-safe
    queue of pended ASIO_WAIT_PERIOD / ASIO_WAIT_RELEASE requests and the
    clean-up of a client handle.

    Every user address inside a message is used only through UserAccess.h, in
    the caller's context; a fault fails the request and changes nothing more.
    A failed request returns no data.
--*/
#include <cstring>

#include "CommandRules.h"
#include "ControlObject.h"
#include "Driver.h"
#include "SettingsRecord.h"
#include "StreamControl.h"
#include "UsbEngine.h"
#include "UserAccess.h"

namespace {

// ---------------------------------------------------------------------------
// Cancel-safe queue of IOCTL_CONTROL_NOTIFY requests, oldest first.
// ---------------------------------------------------------------------------

DeviceRecord* recordOfQueue(PIO_CSQ csq) { return CONTAINING_RECORD(csq, DeviceRecord, notifyQueue); }

// Appends at the tail, so the oldest request sits nearest the head; IoCsqInsertIrp calls this with
// notifyLock held. One list serves every handle of the device record.
VOID NTAPI CsqInsertIrp(PIO_CSQ csq, PIRP irp)
{
    InsertTailList(&recordOfQueue(csq)->notifyList, &irp->Tail.Overlay.ListEntry);
}

// Only unlinks the IRP's own list entry in Tail.Overlay; nothing is freed or allocated.
VOID NTAPI CsqRemoveIrp(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }

// Starts after the given IRP, or at the head when it is null. A null peek context returns the
// first entry; otherwise it returns the first whose file object matches. For example, with queue A
// (file 1) then B (file 2), a peek for file 2 skips A and returns B. This is how one handle's
// requests are taken without touching the others.
PIRP NTAPI CsqPeekNextIrp(PIO_CSQ csq, PIRP irp, PVOID peekContext)
{
    DeviceRecord* record = recordOfQueue(csq);
    PLIST_ENTRY head = &record->notifyList;
    PLIST_ENTRY entry = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink;
    for (; entry != head; entry = entry->Flink) {
        PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (!peekContext || IoGetCurrentIrpStackLocation(candidate)->FileObject == peekContext) return candidate;
    }
    return nullptr;
}

// Every queue callback runs under this spin lock at raised IRQL, so none of them may touch
// pageable memory.
VOID NTAPI CsqAcquireLock(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&recordOfQueue(csq)->notifyLock, irql); }

VOID NTAPI CsqReleaseLock(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&recordOfQueue(csq)->notifyLock, irql); }

// The queue calls this after it has already unlinked a cancelled IRP. It completes the IRP with no
// data.
VOID NTAPI CsqCompleteCanceledIrp(PIO_CSQ, PIRP irp)
{
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// With METHOD_BUFFERED the same system buffer holds the request and receives the reply.
// DispatchDeviceControl checks that both lengths are 136 before any caller reaches this.
ControlMessage* messageOf(PIRP irp) { return static_cast<ControlMessage*>(irp->AssociatedIrp.SystemBuffer); }

// ---------------------------------------------------------------------------
// Event references
// ---------------------------------------------------------------------------

// References a client's event for signalling and puts it into the slot. On
// failure the slot is emptied as well, so a stale event is never signalled
// for a client that meant to replace it.
NTSTATUS referenceEventIntoSlot(ControlObject* object, ULONG slot, ULONG64 handle)
{
    // A zero handle empties the slot and succeeds; this is how a client withdraws its event.
    if (handle == 0) {
        setEventSlot(object, slot, nullptr);
        return STATUS_SUCCESS;
    }
    PVOID event = nullptr;
    // Checks the user-mode handle for the event type with EVENT_MODIFY_STATE. On success, the
    // reference taken here goes into the slot through setEventSlot.
    NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                                EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr);
    setEventSlot(object, slot, NT_SUCCESS(status) ? static_cast<PKEVENT>(event) : nullptr);
    return status;
}

// ---------------------------------------------------------------------------
// Command groups
// ---------------------------------------------------------------------------

NTSTATUS dispatchDeviceMessage(ControlMessage* m)
{
    // Answers fixed values and leaves device state alone; each answer overwrites its field in the
    // caller's buffer.
    switch (m->command) {
    // Both numbers give the same answer words, whatever request words the client sent.
    case DEVICE_IDENTIFY:
    case DEVICE_IDENTIFY_ALT:
        m->flag = IDENTIFY_ANSWER_0;
        m->identify1 = IDENTIFY_ANSWER_1;
        return STATUS_SUCCESS;
    case DEVICE_GET_CHANNEL_COUNTS:
        m->inputCount = DEVICE_CHANNELS;
        m->outputCount = DEVICE_CHANNELS;
        return STATUS_SUCCESS;
    case DEVICE_QUERY_11: m->answer11 = 0; return STATUS_SUCCESS;
    case DEVICE_QUERY_14: m->answer14 = 1; return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}

// caller is the handle's openIdentity value. Mappings and ring memory are tied to it, so
// cleanupHandle can remove them later.
NTSTATUS dispatchAsioMessage(ControlObject* object, ControlMessage* m, ULONG64 caller)
{
    switch (m->command) {
    case ASIO_SET_EVENT:
        // Selector 1 picks slot 1; any other value, including 0, picks slot 2.
        return referenceEventIntoSlot(object, m->eventSelector == 1 ? EVENT_SLOT_ASIO_1 : EVENT_SLOT_ASIO_2,
                                      m->asioEvent);
    case ASIO_SET_SAMPLE_RATE: return forceSampleRate(object, m->sampleRate);
    // The outcome travels in the result word, while the request itself reports success.
    case ASIO_ENABLE_CHANNELS: m->result = enableAsioChannels(object, m->channelMask, m->enable); return STATUS_SUCCESS;
    case ASIO_ALLOC_RING_MEMORY:
        // With a zero flag and both the address and handle fields nonzero, mapStatusBlock is first
        // called with flag 0, the same call ASIO_MAP_STATUS_BLOCK makes for a zero flag. Its
        // status and outputs are discarded, and the allocation goes ahead either way.
        if (m->flag == 0 && m->statusBlockAddress != 0 && m->mappingHandle != 0) {
            ULONG64 address = 0, handle = 0;
            mapStatusBlock(object, MAPPING_ASIO, 0, caller, &address, &handle);
        }
        return allocRingMemory(object, caller, m->ringMemoryBytes, m->clientKey, m->resultAddress);
    case ASIO_START_STOP:
        m->result = startStopAsioChannels(object, m->outputMask, m->inputMask, m->enable);
        return STATUS_SUCCESS;
    case ASIO_RESET_POSITION:
        // Without an engine, the reset does nothing and still succeeds.
        if (object->engine) resetPosition(object->engine, m->enable != 0);
        return STATUS_SUCCESS;
    case ASIO_QUERY_BUSY: m->result = object->engine ? queryAsioActive(object->engine) : 0; return STATUS_SUCCESS;
    case ASIO_MAP_STATUS_BLOCK: {
        ULONG64 address = 0, handle = 0;
        NTSTATUS status = mapStatusBlock(object, MAPPING_ASIO, m->flag, caller, &address, &handle);
        // Only a nonzero flag writes the address and handle back; with flag 0 these fields keep
        // what the client sent.
        if (NT_SUCCESS(status) && m->flag) {
            m->statusBlockAddress = address;
            m->mappingHandle = handle;
        }
        return status;
    }
    case ASIO_ATTACH_RING:
        // Direction must be 0 or 1 and the channel must be 0 to 5. For example, channel 6 is
        // refused before attachRing is reached.
        if (m->direction > 1 || m->channel >= CLIENT_CHANNELS) return STATUS_INVALID_PARAMETER;
        return attachRing(object, caller, m->direction, m->channel, m->ringAddress, m->clientKey);
    default: return STATUS_INVALID_PARAMETER;
    }
}

// Captures the client's record and applies it.
NTSTATUS applyClientSettings(ControlObject* object, ULONG64 address, BOOLEAN storeAgain)
{
    // The record is copied onto the kernel stack first, so the client cannot change it while it is
    // applied. A fault returns the copy status and applies nothing.
    SettingsRecord captured;
    NTSTATUS status = copyFromUser(&captured, address, sizeof captured);
    if (!NT_SUCCESS(status)) return status;
    // Without an engine the record is read but dropped, and the call still succeeds.
    if (!object->engine) return STATUS_SUCCESS;
    applyClientRecord(object->engine, &captured, storeAgain);
    return STATUS_SUCCESS;
}

NTSTATUS dispatchPanelMessage(ControlObject* object, ControlMessage* m, ULONG64 caller)
{
    switch (m->command) {
    case PANEL_GET_SETTINGS: {
        // Copied under the engine's mutex, so a concurrent apply cannot tear
        // it; the client's memory is touched only after the mutex is released.
        SettingsRecord live{};
        if (object->engine) copyLiveSettings(object->engine, &live);
        return copyToUser(m->settingsAddress, &live, sizeof live);
    }
    case PANEL_SET_SETTINGS: return applyClientSettings(object, m->settingsAddress, FALSE);
    case PANEL_STORE_SETTINGS: return applyClientSettings(object, m->settingsAddress, TRUE);
    case PANEL_MAP_STATUS_BLOCK: {
        ULONG64 address = 0, handle = 0;
        NTSTATUS status = mapStatusBlock(object, MAPPING_PANEL, m->flag, caller, &address, &handle);
        if (NT_SUCCESS(status) && m->flag) {
            m->statusBlockAddress = address;
            m->mappingHandle = handle;
        }
        return status;
    }
    case PANEL_SET_BUFFER_FRAMES:
        // changeBufferFrames answers with a bool; false becomes STATUS_INVALID_PARAMETER.
        return changeBufferFrames(object, m->bufferFrames, m->refuseIfBusy) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case PANEL_GET_BUFFER_FRAMES:
        // Without an engine, the answer is the default of 256 frames.
        m->bufferFrames = object->engine ? getBufferFrames(object->engine) : BUFFER_FRAMES_DEFAULT;
        return STATUS_SUCCESS;
    case PANEL_SET_RATE_EVENT: return referenceEventIntoSlot(object, EVENT_SLOT_RATE, m->panelEvent);
    case PANEL_QUERY_CLIENT_ACTIVE:
        m->activeResult = queryClientActive(object, m->clientSlot, m->directionSelector);
        return STATUS_SUCCESS;
    case PANEL_SET_REMOVAL_EVENT: return referenceEventIntoSlot(object, EVENT_SLOT_REMOVAL, m->panelEvent);
    case PANEL_STOP_STREAMING: stopAllStreaming(object); return STATUS_SUCCESS;
    default: return STATUS_INVALID_PARAMETER;
    }
}

// commandKind decides first: Refused and NoEffect return here, so the group switch below sees only
// Handled commands. Any group other than 1 or 2 goes to the panel handler.
NTSTATUS dispatchControlMessage(ControlObject* object, ControlMessage* m, ULONG64 caller)
{
    if (!object) return STATUS_INVALID_PARAMETER;
    switch (commandKind(m->group, m->command)) {
    case CommandKind::Refused: return STATUS_INVALID_PARAMETER;
    case CommandKind::NoEffect: return STATUS_SUCCESS;
    case CommandKind::Handled: break;
    }
    switch (m->group) {
    case CONTROL_GROUP_DEVICE: return dispatchDeviceMessage(m);
    case CONTROL_GROUP_ASIO: return dispatchAsioMessage(object, m, caller);
    default: return dispatchPanelMessage(object, m, caller);
    }
}

// Not-started and started devices admit every message; after surprise removal only the listed
// commands pass; any other state refuses all.
bool stateAdmits(LONG state, const ControlMessage* m)
{
    switch (state) {
    case PNP_NOT_STARTED:
    case PNP_STARTED: return true;
    case PNP_SURPRISE_REMOVED: return allowedAfterSurpriseRemoval(m->group, m->command);
    default: return false;
    }
}

// IOCTL_CONTROL_NOTIFY. Returns STATUS_PENDING when the request was queued.
NTSTATUS handleNotify(DeviceRecord* record, PIRP irp)
{
    ControlMessage* m = messageOf(irp);
    switch (m->command) {
    // Queued without completion. The request leaves the queue through a later release,
    // takeOldestNotification, cancellation or cleanupHandle.
    case ASIO_WAIT_PERIOD: IoCsqInsertIrp(&record->notifyQueue, irp, nullptr); return STATUS_PENDING;
    case ASIO_WAIT_RELEASE: {
        // The oldest request is taken before this one is queued, so a release never completes
        // itself. The taken request's own buffer gets missedPeriods incremented and a
        // performance-counter timestamp before it completes with the full 136 bytes. The release
        // request stays queued.
        PIRP taken = IoCsqRemoveNextIrp(&record->notifyQueue, nullptr);
        IoCsqInsertIrp(&record->notifyQueue, irp, nullptr);
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "OZA_WDMIO_ASIO_INVERTED_IO_COMPLETE %X\n",
                   static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(taken)));
        if (taken) {
            ControlMessage* t = messageOf(taken);
            t->missedPeriods += 1;
            t->timestamp = static_cast<ULONG64>(KeQueryPerformanceCounter(nullptr).QuadPart);
            completeRequestInfo(taken, STATUS_SUCCESS, CONTROL_MESSAGE_BYTES);
        }
        return STATUS_PENDING;
    }
    // Other notify commands complete at once with the message unchanged; DispatchDeviceControl
    // returns all 136 bytes.
    default: return STATUS_SUCCESS;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch routine
// ---------------------------------------------------------------------------

_IRQL_requires_max_(PASSIVE_LEVEL) extern "C" NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    // Child devices are refused before any remove lock is taken.
    if (isChildDevice(device)) return completeRequestInfo(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    DeviceRecord* record = deviceRecord(device);
    // The remove lock is held for the whole dispatch. If it cannot be acquired, the IRP completes
    // with that failure status.
    NTSTATUS status = IoAcquireRemoveLock(&record->removeLock, irp);
    if (!NT_SUCCESS(status)) return completeRequestInfo(irp, status, 0);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG_PTR information = 0;
    // Both buffer lengths must be exactly 136 bytes, and a system buffer must be present.
    if (code != IOCTL_CONTROL_MESSAGE && code != IOCTL_CONTROL_NOTIFY) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (stack->Parameters.DeviceIoControl.InputBufferLength != CONTROL_MESSAGE_BYTES ||
               stack->Parameters.DeviceIoControl.OutputBufferLength != CONTROL_MESSAGE_BYTES ||
               !irp->AssociatedIrp.SystemBuffer) {
        status = STATUS_INVALID_PARAMETER;
    } else if (code == IOCTL_CONTROL_NOTIFY) {
        status = handleNotify(record, irp);
        // The queue now owns the IRP and completes it elsewhere, so only the remove lock is
        // released here.
        if (status == STATUS_PENDING) {
            IoReleaseRemoveLock(&record->removeLock, irp);
            return STATUS_PENDING;
        }
        information = CONTROL_MESSAGE_BYTES;
    } else {
        ControlMessage* m = messageOf(irp);
        // The state is read once, so the admission check and the not-started check see the same
        // value.
        const LONG state = record->pnpState;
        if (!stateAdmits(state, m)) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (state == PNP_NOT_STARTED && record->control &&
                   commandKind(m->group, m->command) == CommandKind::Handled &&
                   needsStartedDevice(m->group, m->command, m->enable)) {
            // Stopped: the device has no configuration until the next start.
            status = STATUS_DEVICE_NOT_READY;
        } else {
            // A handle whose clean-up has already run gets STATUS_INVALID_HANDLE without any
            // dispatch.
            status = handleCleanedUp(stack->FileObject)
                         ? STATUS_INVALID_HANDLE
                         : dispatchControlMessage(record->control, m, openIdentity(stack->FileObject));
            // The handle's clean-up ran meanwhile and may have missed what this
            // request mapped or allocated: it goes now, with the handle.
            if (record->control && handleCleanedUp(stack->FileObject)) {
                removeHandleMappings(record->control, openIdentity(stack->FileObject));
                status = STATUS_INVALID_HANDLE;
            }
            // A successful reply hands back the whole 136-byte message.
            information = NT_SUCCESS(status) ? CONTROL_MESSAGE_BYTES : 0;
        }
    }
    IoReleaseRemoveLock(&record->removeLock, irp);
    return completeRequestInfo(irp, status, information);
}

// ---------------------------------------------------------------------------
// Queue, capture completion and clean-up
// ---------------------------------------------------------------------------

VOID initNotificationQueue(DeviceRecord* record)
{
    // Must run before the first notify request can be queued.
    InitializeListHead(&record->notifyList);
    KeInitializeSpinLock(&record->notifyLock);
    IoCsqInitialize(&record->notifyQueue, CsqInsertIrp, CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock,
                    CsqCompleteCanceledIrp);
}

VOID cancelQueuedNotifications(DeviceRecord* record, PFILE_OBJECT caller)
{
    // Passing the file object as peek context removes only that handle's requests, one at a time,
    // until none are left.
    while (PIRP irp = IoCsqRemoveNextIrp(&record->notifyQueue, caller)) {
        completeRequestInfo(irp, STATUS_CANCELLED, 0);
    }
}

// Takes the oldest request of any handle, or null when the queue is empty.
PIRP takeOldestNotification(DeviceRecord* record) { return IoCsqRemoveNextIrp(&record->notifyQueue, nullptr); }

VOID cleanupHandle(DeviceRecord* record, PFILE_OBJECT caller)
{
    // Marked before the mappings go: a request that maps after this sees it.
    markHandleCleanedUp(caller);
    cancelQueuedNotifications(record, caller);
    // Without a control object there are no mappings to remove.
    if (record->control) removeHandleMappings(record->control, openIdentity(caller));
}
