/*++
Module: parent_driver.cpp
    A small function driver for the I/O contract tests: forwards start and
    waits, enumerates one child device of its own, holds requests in a
    cancel-safe queue, maps a page into the caller's process, and vetoes a
    query-remove or fails its start when its driver key says so; once
    surprise-removed it refuses every I/O control. Every step is logged with
    DbgPrint ("P ..."), which the tests read back.
--*/
#include <wdm.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <sim/process.h>

#include <cstring>

#include "test_io.h"

namespace {

// Pool tag for the page buffer, the bus-relations array and the remove lock.
constexpr ULONG kTag = sim::poolTag("TstP");

// One extension type serves both the function device and the child it creates. isChild picks the
// dispatch paths; in the child every other field stays zero.
struct Extension {
    ULONG isChild;
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT child;
    // Held by every PnP and I/O control request on the function device, so removal can wait for
    // requests in flight.
    IO_REMOVE_LOCK removeLock;
    UNICODE_STRING link;
    // csq, queue and queueLock together form the cancel-safe queue of pended I/O controls;
    // queueLock guards the list.
    IO_CSQ csq;
    LIST_ENTRY queue;
    KSPIN_LOCK queueLock;
    PVOID buffer;  // one page of nonpaged pool
    PMDL mdl;
    // A non-null userAddress means a mapping exists. mapProcess and mapOwner record who made it,
    // so cleanup unmaps only for that handle in that process.
    PVOID userAddress;
    PEPROCESS mapProcess;
    PFILE_OBJECT mapOwner;
    KEVENT gate;   // held maps go on once it is set
    BOOLEAN gone;  // surprise-removed: I/O controls fail
};

Extension* ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS signalDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    (void)irp;
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Copies the stack location and sets the completion routine for success, error and cancel. It
// waits only when the lower driver pends, then returns the final status. The IRP is left
// uncompleted for the caller.
NTSTATUS forwardAndWait(Extension* e, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &signalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(e->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

// Hands the IRP down with no completion routine; the caller must not touch irp afterwards.
NTSTATUS passDown(Extension* e, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->lower, irp);
}

// Cancel-safe queue over the extension's list.
Extension* queueOwner(PIO_CSQ csq) { return CONTAINING_RECORD(csq, Extension, csq); }
VOID csqInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&queueOwner(csq)->queue, &irp->Tail.Overlay.ListEntry); }
VOID csqRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
// Scans from just after irp, or from the head when irp is null, and returns the first entry whose
// file object matches context, or any entry when context is null. Example: queue A(f1), B(f2),
// C(f1); a scan from the head for f2 returns B, and a scan after B for f2 returns null.
PIRP csqPeek(PIO_CSQ csq, PIRP irp, PVOID context)
{
    Extension* e = queueOwner(csq);
    PLIST_ENTRY entry = irp != nullptr ? irp->Tail.Overlay.ListEntry.Flink : e->queue.Flink;
    for (; entry != &e->queue; entry = entry->Flink) {
        PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (context == nullptr || IoGetCurrentIrpStackLocation(candidate)->FileObject == context) {
            return candidate;
        }
    }
    return nullptr;
}
VOID csqAcquire(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&queueOwner(csq)->queueLock, irql); }
VOID csqRelease(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&queueOwner(csq)->queueLock, irql); }
// Receives an IRP the queue has already unlinked after its cancellation, so only completion is
// left.
VOID csqCancelled(PIO_CSQ, PIRP irp)
{
    DbgPrint("P cancelled %p\n", irp);
    complete(irp, STATUS_CANCELLED, 0);
}

// Whether the driver key's DWORD value of this name is set.
bool driverKeyFlag(Extension* e, const WCHAR* valueName)
{
    HANDLE key = nullptr;
    if (!NT_SUCCESS(IoOpenDeviceRegistryKey(e->pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key))) {
        return false;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    UCHAR buffer[64];
    ULONG length = 0;
    NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length);
    ZwClose(key);
    return NT_SUCCESS(status) && reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data[0] != 0;
}

// No-op when nothing is mapped. The page itself stays allocated for later maps and writes and is
// freed only at remove.
void unmapView(Extension* e)
{
    if (e->userAddress == nullptr) {
        return;
    }
    MmUnmapLockedPages(e->userAddress, e->mdl);
    IoFreeMdl(e->mdl);
    e->mdl = nullptr;
    e->userAddress = nullptr;
    e->mapOwner = nullptr;
}

NTSTATUS childPnp(PDEVICE_OBJECT device, PIRP irp)
{
    static const sim::pnp::PdoIdentity identity{SIMTEST_CHILD_ID, "01", {SIMTEST_CHILD_ID}, {}, true, true};
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    // Logs each minor code the child receives before the shared PDO handling.
    DbgPrint("P child pnp %x\n", minor);
    // The child stays until its parent goes, as a bus driver's child does.
    return sim::pnp::completePdoPnp(device, irp, identity);
}

NTSTATUS fdoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* e = ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    // Fails once removal has begun waiting; the request is then completed with that status and
    // goes no further.
    NTSTATUS status = IoAcquireRemoveLock(&e->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        return complete(irp, status, 0);
    }
    DbgPrint("P pnp %x\n", minor);
    switch (minor) {
    case IRP_MN_START_DEVICE:
        // The lower drivers start first; a set FailStart flag turns their success into failure
        // afterwards.
        status = forwardAndWait(e, irp);
        if (NT_SUCCESS(status) && driverKeyFlag(e, u"FailStart")) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&e->link, TRUE);
            // The child is created only on the first successful start; later starts reuse it. A
            // device reported as a PDO needs a name, hence FILE_AUTOGENERATED_DEVICE_NAME.
            if (e->child == nullptr &&
                NT_SUCCESS(IoCreateDevice(device->DriverObject, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                          FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &e->child))) {
                // After zeroing, isChild is the only nonzero field, which routes the child's
                // requests to the child paths.
                RtlZeroMemory(ext(e->child), sizeof(Extension));
                ext(e->child)->isChild = 1;
                e->child->Flags &= ~DO_DEVICE_INITIALIZING;
            }
        }
        complete(irp, status, 0);
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // For bus relations only, builds a new array holding the lower drivers' list plus the
        // child. Example: old has Count 2, fresh gets room for 3, copies both, puts the child at
        // index 2 and sets Count 3. The child gains a reference for the array. Other relation
        // types pass through unchanged.
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && e->child != nullptr) {
            auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
            ULONG count = old != nullptr ? old->Count : 0;
            auto* fresh = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS) + count * sizeof(PDEVICE_OBJECT), kTag));
            for (ULONG i = 0; i < count; ++i) {
                fresh->Objects[i] = old->Objects[i];
            }
            if (old != nullptr) {
                ExFreePool(old);
            }
            fresh->Objects[count] = e->child;
            fresh->Count = count + 1;
            ObReferenceObject(e->child);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(fresh);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        status = passDown(e, irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A veto completes the query here, so lower drivers never see it.
        if (driverKeyFlag(e, u"VetoRemove")) {
            status = complete(irp, STATUS_UNSUCCESSFUL, 0);
            break;
        }
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = passDown(e, irp);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        // After this, dispatchDeviceControl fails every I/O control with STATUS_DELETE_PENDING,
        // and the interface is disabled.
        e->gone = TRUE;
        IoSetDeviceInterfaceState(&e->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = passDown(e, irp);
        break;
    // Remove order: free the link, cancel every held IRP, then drop this IRP's remove-lock hold
    // and wait for the others. Only then does it pass down, free the page and child, detach and
    // delete. It returns directly because the lock was already released, and e is gone with the
    // device.
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&e->link, FALSE);
        RtlFreeUnicodeString(&e->link);
        for (PIRP held; (held = IoCsqRemoveNextIrp(&e->csq, nullptr)) != nullptr;) {
            complete(held, STATUS_CANCELLED, 0);
        }
        IoReleaseRemoveLockAndWait(&e->removeLock, irp);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = passDown(e, irp);
        if (e->buffer != nullptr) {
            ExFreePoolWithTag(e->buffer, kTag);
        }
        if (e->child != nullptr) {
            IoDeleteDevice(e->child);
        }
        IoDetachDevice(e->lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        // Same rule as the child driver: minor codes up to IRP_MN_CANCEL_STOP_DEVICE are marked
        // successful, others keep their status.
        irp->IoStatus.Status = minor <= IRP_MN_CANCEL_STOP_DEVICE ? STATUS_SUCCESS : irp->IoStatus.Status;
        status = passDown(e, irp);
        break;
    }
    // Every branch except remove ends here, holding the lock acquired at the top.
    IoReleaseRemoveLock(&e->removeLock, irp);
    return status;
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    return ext(device)->isChild ? childPnp(device, irp) : fdoPnp(device, irp);
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* e = ext(device);
    // The child has no lower device, so its power IRPs are completed through the shared PDO
    // helper.
    if (e->isChild) {
        return sim::pnp::completePdoPower(device, irp);
    }
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(e->lower, irp);
}

NTSTATUS dispatchCreateClose(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("P %s process=%p\n", stack->MajorFunction == IRP_MJ_CREATE ? "create" : "close", PsGetCurrentProcess());
    (void)device;
    return complete(irp, STATUS_SUCCESS, 0);
}

// On the function device, cancels only the requests this file object queued. It unmaps only when
// this handle in this process made the mapping. The child has no queue or mapping.
NTSTATUS dispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* e = ext(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    DbgPrint("P cleanup process=%p\n", PsGetCurrentProcess());
    if (!e->isChild) {
        for (PIRP held; (held = IoCsqRemoveNextIrp(&e->csq, file)) != nullptr;) {
            complete(held, STATUS_CANCELLED, 0);
        }
        if (e->mapOwner == file && e->mapProcess == PsGetCurrentProcess()) {
            unmapView(e);
        }
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS deviceControl(Extension* e, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SIMTEST_ECHO: {
        if (inLength < sizeof(EchoRequest)) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        auto* request = static_cast<EchoRequest*>(buffer);
        // The echo completes with the status the caller supplied and its byte count capped at the
        // output length. Example: bytes 100 with outLength 16 gives Information 16.
        ULONG bytes = request->bytes < outLength ? request->bytes : outLength;
        return complete(irp, request->status, bytes);
    }
    // IoCsqInsertIrp marks the IRP pending. It stays queued until a release, cleanup, cancel or
    // remove, while the remove lock is released by dispatchDeviceControl.
    case IOCTL_SIMTEST_PEND: IoCsqInsertIrp(&e->csq, irp, nullptr); return STATUS_PENDING;
    // Takes the oldest held IRP (tail insert, head scan) and writes into its output the first
    // ULONG of this request's input, or 0 if shorter than 4. It completes both, or fails with
    // STATUS_NOT_FOUND when nothing is held.
    case IOCTL_SIMTEST_RELEASE: {
        PIRP held = IoCsqRemoveNextIrp(&e->csq, nullptr);
        if (held == nullptr) {
            return complete(irp, STATUS_NOT_FOUND, 0);
        }
        ULONG value = inLength >= 4 ? *static_cast<ULONG*>(buffer) : 0;
        if (IoGetCurrentIrpStackLocation(held)->Parameters.DeviceIoControl.OutputBufferLength >= 4) {
            *static_cast<ULONG*>(held->AssociatedIrp.SystemBuffer) = value;
            complete(held, STATUS_SUCCESS, 4);
        } else {
            complete(held, STATUS_SUCCESS, 0);
        }
        return complete(irp, STATUS_SUCCESS, 0);
    }
    // gate is a notification event that is never reset here, so after one open every later gated
    // map proceeds at once.
    case IOCTL_SIMTEST_OPEN_GATE: KeSetEvent(&e->gate, IO_NO_INCREMENT, FALSE); return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_SIMTEST_MAP_GATED:
        DbgPrint("P gated map waits\n");
        // The gated map blocks before any check, then runs exactly as an ordinary map.
        KeWaitForSingleObject(&e->gate, Executive, KernelMode, FALSE, nullptr);
        [[fallthrough]];
    case IOCTL_SIMTEST_MAP: {
        // Eight bytes are needed to return the 64-bit user address.
        if (outLength < 8) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        // Only one mapping at a time; a second map fails until unmap or the owner's cleanup.
        if (e->userAddress != nullptr) {
            return complete(irp, STATUS_SHARING_VIOLATION, 0);
        }
        // The page is allocated and zeroed once, on the first map, so values stored by a write
        // persist across unmap and remap.
        if (e->buffer == nullptr) {
            e->buffer = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTag);
            RtlZeroMemory(e->buffer, PAGE_SIZE);
        }
        e->mdl = IoAllocateMdl(e->buffer, PAGE_SIZE, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(e->mdl);
        // Maps the page into the process current at this point, recorded below as mapProcess.
        e->userAddress = MmMapLockedPagesSpecifyCache(e->mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        if (e->userAddress == nullptr) {
            IoFreeMdl(e->mdl);
            e->mdl = nullptr;
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        e->mapProcess = PsGetCurrentProcess();
        e->mapOwner = stack->FileObject;
        *static_cast<ULONG64*>(buffer) = reinterpret_cast<ULONG64>(e->userAddress);
        return complete(irp, STATUS_SUCCESS, 8);
    }
    case IOCTL_SIMTEST_UNMAP: unmapView(e); return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_SIMTEST_WRITE:
        // A write needs a page, so it fails until some map has allocated one. The store is
        // volatile so it really reaches the page a user mapping may be reading.
        if (inLength < 4 || e->buffer == nullptr) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        *static_cast<volatile ULONG*>(e->buffer) = *static_cast<ULONG*>(buffer);
        return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_SIMTEST_PROBE: {
        if (inLength < sizeof(ProbeRequest)) {
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        }
        auto* probe = static_cast<ProbeRequest*>(buffer);
        UCHAR copy[64];
        // The copy is capped at the 64-byte local buffer: a probe length of 200 copies 64 bytes.
        // The copy's status becomes the request's status, with no data returned.
        ULONG length = probe->length < sizeof copy ? probe->length : sizeof copy;
        PVOID address = reinterpret_cast<PVOID>(probe->address);
        // The probe and the copy a driver makes under __try/__except.
        NTSTATUS status = sim_copy_from_user(copy, address, length);
        return complete(irp, status, 0);
    }
    default: return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS dispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* e = ext(device);
    // The child accepts no I/O controls.
    if (e->isChild) {
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    NTSTATUS status = IoAcquireRemoveLock(&e->removeLock, irp);
    if (!NT_SUCCESS(status)) {
        return complete(irp, status, 0);
    }
    // deviceControl completes or queues the IRP on every path, so the lock is released here even
    // for a pended request.
    status = e->gone ? complete(irp, STATUS_DELETE_PENDING, 0) : deviceControl(e, irp);
    IoReleaseRemoveLock(&e->removeLock, irp);
    return status;
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* e = ext(device);
    // Zeroing leaves child, buffer, mdl, userAddress and gone null or false, which the handlers
    // test.
    RtlZeroMemory(e, sizeof(Extension));
    e->self = device;
    e->pdo = pdo;
    IoInitializeRemoveLock(&e->removeLock, kTag, 0, 0);
    InitializeListHead(&e->queue);
    KeInitializeSpinLock(&e->queueLock);
    KeInitializeEvent(&e->gate, NotificationEvent, FALSE);
    IoCsqInitialize(&e->csq, &csqInsert, &csqRemove, &csqPeek, &csqAcquire, &csqRelease, &csqCancelled);
    // The parent interface has no reference string.
    status = IoRegisterDeviceInterface(pdo, &GUID_SIMTEST_PARENT, nullptr, &e->link);
    if (NT_SUCCESS(status)) {
        e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    }
    // Covers failure to register the interface or to attach. The device is deleted, and a failed
    // attach is reported as STATUS_NO_SUCH_DEVICE.
    if (!NT_SUCCESS(status) || e->lower == nullptr) {
        RtlFreeUnicodeString(&e->link);
        IoDeleteDevice(device);
        return NT_SUCCESS(status) ? STATUS_NO_SUCH_DEVICE : status;
    }
    // Power-pageable means this device receives power IRPs at PASSIVE_LEVEL.
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("P add\n");
    return STATUS_SUCCESS;
}

VOID driverUnload(PDRIVER_OBJECT) { DbgPrint("P unload\n"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = &driverUnload;
    driver->DriverExtension->AddDevice = &addDevice;
    driver->MajorFunction[IRP_MJ_PNP] = &dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = &dispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = &dispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = &dispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &dispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = &dispatchDeviceControl;
    return STATUS_SUCCESS;
}
