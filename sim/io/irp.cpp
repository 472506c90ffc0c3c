/*++
Module: irp.cpp (simulated platform, I/O manager)
    Request packets: allocation with real stack locations, the call down the
    stack, completion that walks the completion routines up the stack and
    stops at STATUS_MORE_PROCESSING_REQUIRED, the I/O manager's own completion
    (buffered copy-back, status block, event), cancellation, cancel-safe
    queues and remove locks.
--*/
#include "io_internal.h"

#include <sim/pool.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace sim {
namespace io {

namespace {

constexpr uint64_t kIrpMagic = 0x4B56495250495250ull;
constexpr ULONG kIrpTag = poolTag("Irp ");
constexpr ULONG kBufferTag = poolTag("IoBf");
constexpr ULONG kCompletionTag = poolTag("IoCr");

KSPIN_LOCK g_cancelLock = 0;

// Rounds the header up to a multiple of 16, so the IRP after it starts at a 16-byte offset in the
// block. For example, 40 bytes become 48.
size_t irpHeaderBytes() { return (sizeof(IrpPrivate) + 15) & ~size_t(15); }

// What IoSetCompletionRoutineEx attaches to a stack location. A packet keeps
// one record per location behind its stack, so a request resubmitted from its
// completion routine allocates nothing.
struct CompletionEx {
    // The driver's routine and context as given to IoSetCompletionRoutineEx. The trampoline calls
    // the routine with that context.
    PIO_COMPLETION_ROUTINE routine;
    PVOID context;
    // The device given by the attacher. It is referenced in IoSetCompletionRoutineEx and
    // dereferenced by the trampoline once the routine returns.
    PDEVICE_OBJECT device;
    // Where the attaching call returns to. Its image is looked up only for a
    // record that is left behind: the attacher's code stays loaded while its
    // routine is armed, and the lookup would cost more than the rest of the
    // call on every resubmission.
    const void* caller;
};

CompletionEx* completionRecords(PIRP irp)
{
    auto* stack = reinterpret_cast<char*>(irp + 1);
    // The block is laid out as header, IRP, StackCount stack locations, then StackCount records.
    // So the records start right after the last location, and record i belongs to location i.
    return reinterpret_cast<CompletionEx*>(stack + size_t(irp->StackCount) * sizeof(IO_STACK_LOCATION));
}

// A record whose routine never ran (the packet was freed, reused or given a
// second routine at the same location first): its context stays allocated,
// charged to whoever attached it, as a context of its own would.
void leaveRecord(const CompletionEx& record)
{
    // Charges the copy to the attacher's image when callerImage finds one for the saved return
    // address; otherwise the image current at the call pays.
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(record.caller)) {
        charge.emplace(image);
    }
    // The pool copy is never freed, so the allocation stays outstanding as the attacher's own
    // context would. When pool is short, nothing is kept.
    if (void* kept = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof record, kCompletionTag)) {
        std::memcpy(kept, &record, sizeof record);
    }
}

void leaveArmedRecords(PIRP irp)
{
    CompletionEx* records = completionRecords(irp);
    // Any record still holding a routine was armed but never ran. It is left behind and zeroed, so
    // the packet's next use starts with empty records.
    for (int i = 0; i < irp->StackCount; ++i) {
        if (records[i].routine != nullptr) {
            leaveRecord(records[i]);
            records[i] = CompletionEx{};
        }
    }
}

std::string hexText(const void* p)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// The I/O manager's part of completion, once the walk has reached the top.
void completeToTop(PIRP irp)
{
    IrpPrivate* priv = irpPrivate(irp);
    // A packet from IoAllocateIrp belongs to its allocator. Reaching the top means no routine
    // returned STATUS_MORE_PROCESSING_REQUIRED, so the walk ends here in a bug check.
    if (priv->kind == IrpKind::Driver) {
        bugCheck("IoCompleteRequest: packet " + hexText(irp) +
                 " from IoAllocateIrp completed to the top; its allocator must stop the completion with "
                 "STATUS_MORE_PROCESSING_REQUIRED and free it");
        return;
    }
    // Works on a copy of the status, so the clamp and the access-violation rewrite below reach the
    // issuer without touching irp->IoStatus.
    IO_STATUS_BLOCK status = irp->IoStatus;
    if ((irp->Flags & IRP_BUFFERED_IO) != 0) {
        // Copies back only for a buffered input request whose status is not error-class and that
        // reported bytes. Warnings and informational statuses still copy.
        if ((irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(status.Status) && status.Information != 0) {
            // If execution goes on after the bug check, the count is clamped. For example,
            // Information 200 with outputLength 128 copies 128 bytes.
            if (status.Information > priv->outputLength) {
                bugCheck("IoCompleteRequest: Information " + std::to_string(status.Information) +
                         " exceeds the output buffer length " + std::to_string(priv->outputLength));
                status.Information = priv->outputLength;
            }
            // A user request writes into the issuing process. A range that check rejects turns the
            // request into STATUS_ACCESS_VIOLATION with no bytes rather than writing.
            if (priv->kind == IrpKind::User &&
                !NT_SUCCESS(checkUserRange(priv->process, irp->UserBuffer, status.Information))) {
                status.Status = STATUS_ACCESS_VIOLATION;
                status.Information = 0;
            } else {
                std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, status.Information);
            }
        }
        // The system buffer is freed only when the packet owns it. The pointer is cleared either
        // way.
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
        }
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    // Reads Next before each free, so the whole chain goes, including the MDL a direct-method
    // control request attached.
    while (irp->MdlAddress != nullptr) {
        PMDL next = irp->MdlAddress->Next;
        IoFreeMdl(irp->MdlAddress);
        irp->MdlAddress = next;
    }
    // PendingReturned is read before retireUserIrp, because that call may free the packet. The
    // Win32 layer is told only after the packet is detached.
    if (priv->kind == IrpKind::User) {
        UserIo* request = priv->user;
        bool pendingReturned = irp->PendingReturned != FALSE;
        retireUserIrp(request, irp);
        finishUserRequest(request, status, pendingReturned);
        return;
    }
    // The status block is written before the event is set, so a waiter such as sendAndWait finds
    // it filled. The event pointer is read before IoFreeIrp because the packet's memory goes with
    // it.
    if (irp->UserIosb != nullptr) {
        *irp->UserIosb = status;
    }
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) {
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS completionExTrampoline(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    // The context is the record inside the packet. Copying it and clearing the slot before the
    // call lets the routine attach a new routine at the same location without leaveRecord treating
    // the old one as abandoned.
    auto* record = static_cast<CompletionEx*>(Context);
    CompletionEx copy = *record;
    *record = CompletionEx{};  // the routine may attach the next one to the same location
    NTSTATUS status = copy.routine(DeviceObject, Irp, copy.context);
    // Drops the reference taken when the record was armed, only after the routine has finished
    // with the device.
    ObfDereferenceObject(copy.device);
    return status;
}

// The routine a cancel-safe queue puts on its packets.
VOID csqCancelRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    (void)DeviceObject;
    // IoCancelIrp calls this while holding the cancel spin lock. The lock is released first, so
    // the queue's lock is taken without it.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    // Insertion stored either the caller's IO_CSQ_IRP_CONTEXT or the queue itself here. The Type
    // field read at the start of the record tells them apart.
    auto* slot = static_cast<ULONG*>(Irp->Tail.Overlay.DriverContext[3]);
    PIO_CSQ csq;
    PIO_CSQ_IRP_CONTEXT context = nullptr;
    if (*slot == IO_TYPE_CSQ_IRP_CONTEXT) {
        context = reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(slot);
        csq = context->Csq;
    } else {
        csq = reinterpret_cast<PIO_CSQ>(slot);
    }
    KIRQL irql;
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, Irp);
    // Clearing the context's packet makes a later IoCsqRemoveIrp with that context return null.
    if (context != nullptr) {
        context->Irp = nullptr;
    }
    Irp->Tail.Overlay.DriverContext[3] = nullptr;
    csq->CsqReleaseLock(csq, irql);
    // Completion of the cancelled packet is left to the queue's owner and runs after the queue
    // lock is released.
    csq->CsqCompleteCanceledIrp(csq, Irp);
}

// Takes a queued packet off the queue unless its cancellation is under way.
bool csqClaim(PIO_CSQ csq, PIRP irp)
{
    // Whoever clears the cancel routine first owns the packet. A null result means IoCancelIrp
    // took it first, so the packet stays queued until its cancel routine removes it.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
        return false;  // the cancel routine runs or will run and completes it
    }
    csq->CsqRemoveIrp(csq, irp);
    auto* slot = static_cast<ULONG*>(irp->Tail.Overlay.DriverContext[3]);
    // Clears the context's link so the context no longer names a packet that has left the queue.
    if (slot != nullptr && *slot == IO_TYPE_CSQ_IRP_CONTEXT) {
        reinterpret_cast<PIO_CSQ_IRP_CONTEXT>(slot)->Irp = nullptr;
    }
    irp->Tail.Overlay.DriverContext[3] = nullptr;
    return true;
}

}  // namespace

IrpPrivate* irpPrivate(PIRP irp)
{
    // The private header sits directly before the IRP. IoFreeIrp zeroes the magic, so a pointer
    // not from allocateIrp, or a freed packet whose header still reads zero, fails the check.
    auto* priv = reinterpret_cast<IrpPrivate*>(reinterpret_cast<char*>(irp) - irpHeaderBytes());
    if (priv->magic != kIrpMagic) {
        bugCheck("request packet " + hexText(irp) + " was not allocated by the I/O manager (or is freed)");
    }
    return priv;
}

PIRP allocateIrp(CCHAR stackSize, IrpKind kind)
{
    // A packet needs at least one location for its first target.
    if (stackSize < 1) {
        bugCheck("IoAllocateIrp: a request needs at least one stack location");
        return nullptr;
    }
    // One block holds everything. For example, stackSize 3 takes the header plus sizeof(IRP) plus
    // three times (one stack location and one CompletionEx).
    size_t bytes =
        irpHeaderBytes() + sizeof(IRP) + size_t(stackSize) * (sizeof(IO_STACK_LOCATION) + sizeof(CompletionEx));
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kIrpTag);
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, bytes);
    auto* priv = static_cast<IrpPrivate*>(memory);
    priv->magic = kIrpMagic;
    priv->kind = kind;
    // Records the allocating process. sendAndWait overwrites it for a reserved packet that is sent
    // from another process.
    priv->process = currentProcess();
    PIRP irp = reinterpret_cast<PIRP>(static_cast<char*>(memory) + irpHeaderBytes());
    irp->Type = 6;
    // Size counts the IRP and its locations only, not the records behind them.
    irp->Size = (USHORT)(sizeof(IRP) + size_t(stackSize) * sizeof(IO_STACK_LOCATION));
    irp->StackCount = stackSize;
    // IoReuseIrp places the current location one past the last, so the first next location is the
    // highest-indexed one.
    IoReuseIrp(irp, STATUS_SUCCESS);
    return irp;
}

PIRP reserveIrp(PDEVICE_OBJECT device)
{
    // Sizes the packet for the stack as it stands now, using the device at its top.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp;
    {
        // The packet is charged under a null current image rather than the caller's.
        ScopedCurrentImage charge(nullptr);
        irp = allocateIrp(top->StackSize, IrpKind::Threaded);
    }
    ObfDereferenceObject(top);
    return irp;
}

void freeReservedIrp(PIRP irp)
{
    if (irp != nullptr) {
        IoFreeIrp(irp);
    }
}

NTSTATUS sendAndWait(PDEVICE_OBJECT device, const std::function<void(PIO_STACK_LOCATION)>& fill, NTSTATUS initialStatus,
                     ULONG_PTR* information, PFILE_OBJECT file, KPROCESSOR_MODE mode, PIRP reserved)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
    // A reserved packet is used only while it has enough locations. If the stack grew since the
    // reservation, the reserved packet is freed and a fresh one is allocated.
    if (reserved != nullptr && reserved->StackCount >= top->StackSize) {
        irp = reserved;
        // The packet carries the process sending it, not the one that reserved it.
        irpPrivate(irp)->process = currentProcess();
    } else {
        freeReservedIrp(reserved);
        ScopedCurrentImage charge(nullptr);
        irp = allocateIrp(top->StackSize, IrpKind::Threaded);
    }
    // Only a fresh allocation can be null here; a reserved packet taken over was not.
    if (irp == nullptr) {
        ObfDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The event and status block live on this frame. completeToTop fills iosb and then sets done,
    // so both stay valid until the wait below ends.
    irp->UserEvent = &done;
    irp->UserIosb = &iosb;
    irp->RequestorMode = mode;
    irp->IoStatus.Status = initialStatus;
    // The file object goes into the packet's tail and into the location the top device reads. Both
    // are null for non-file requests.
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->FileObject = file;
    // fill sets the function codes and parameters of the top device's location.
    fill(next);
    NTSTATUS status = IofCallDriver(top, irp);
    // The value IofCallDriver returns only chooses how to wait. The result is always iosb.Status
    // from completion.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    } else {
        // A driver that returns without pending must have completed it.
        LARGE_INTEGER zero{};
        // A zero timeout only polls. If the event is still unset, the driver returned without
        // pending and without completing. After the bug check the call still waits for completion.
        if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT) {
            bugCheck("a driver returned status " + hexText(reinterpret_cast<void*>((uintptr_t)(ULONG)status)) +
                     " for a request it neither completed nor marked pending");
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
    }
    ObfDereferenceObject(top);
    if (information != nullptr) {
        *information = iosb.Information;
    }
    return iosb.Status;
}

}  // namespace io
// The common part of the two request builders: a threaded request for the
// device's stack, the caller's event and status block, and the major function
// in the first location the caller's target will see.
static PIRP newThreadedIrp(PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb, UCHAR major)
{
    // Sized by the device passed in, not by anything attached above it.
    PIRP irp = io::allocateIrp(device->StackSize, io::IrpKind::Threaded);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->RequestorMode = KernelMode;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    // Only the major function is set; each builder fills the rest of that location.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major;
    return irp;
}

}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    (void)ChargeQuota;
    // ChargeQuota is ignored. The packet is charged to the image of IoAllocateIrp's caller when
    // callerImage knows it.
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(__builtin_return_address(0))) {
        charge.emplace(image);
    }
    return allocateIrp(StackSize, IrpKind::Driver);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    // Armed Ex records are left behind first, because the resets below would otherwise lose their
    // routines without a trace.
    leaveArmedRecords(Irp);
    // StackCount and Size survive the reset; everything else in the IRP and its locations is
    // zeroed.
    CCHAR count = Irp->StackCount;
    USHORT size = Irp->Size;
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
    std::memset(reinterpret_cast<char*>(Irp), 0, sizeof(IRP));
    std::memset(stack, 0, size_t(count) * sizeof(IO_STACK_LOCATION));
    Irp->Type = 6;
    Irp->Size = size;
    Irp->StackCount = count;
    // CurrentLocation becomes StackCount+1 and the location pointer one past the last entry: the
    // unsent state that IofCallDriver steps down from.
    Irp->CurrentLocation = (CHAR)(count + 1);
    Irp->Tail.Overlay.CurrentStackLocation = stack + count;
    Irp->IoStatus.Status = Iostatus;
    InitializeListHead(&Irp->ThreadListEntry);
}

VOID IoFreeIrp(PIRP Irp)
{
    IrpPrivate* priv = irpPrivate(Irp);
    // A packet still holding a cancel routine could be reached by IoCancelIrp after its memory is
    // gone. Freeing it is a bug check, and the packet stays allocated.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        bugCheck("IoFreeIrp: packet " + hexText(Irp) + " still has a cancel routine (it is queued somewhere)");
        return;
    }
    leaveArmedRecords(Irp);
    // Zeroing the magic makes irpPrivate reject this pointer afterwards.
    priv->magic = 0;
    ExFreePoolWithTag(priv, kIrpTag);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Steps down one location. With StackCount 2, a fresh packet goes from 3 to 2 on the first
    // call and from 2 to 1 on the second; a third call reaches 0 and bug checks.
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0) {
        bugCheck("NO_MORE_IRP_STACK_LOCATIONS: packet " + hexText(Irp) + " sent with no stack location left");
        return STATUS_INVALID_PARAMETER;
    }
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    // The target recorded here is what IofCompleteRequest passes to the completion routine the
    // caller one level up set.
    stack->DeviceObject = DeviceObject;
    // A deleted device, or one that REMOVE has already reached, takes no
    // more requests: Driver Verifier stops the machine on such a call. Only
    // the Plug and Play manager may still reach a removed device that is
    // present (a second REMOVE once it is gone).
    DeviceRecord* record = deviceRecord(DeviceObject);
    // A refused request is still completed with STATUS_NO_SUCH_DEVICE, so completion routines and
    // the issuer see it end.
    if (record->deleted || (record->removed && stack->MajorFunction != IRP_MJ_PNP)) {
        bugCheck(std::string("IoCallDriver: request (major ") + std::to_string(stack->MajorFunction) + ", minor " +
                 std::to_string(stack->MinorFunction) + ") sent to device " + hexText(DeviceObject) +
                 (record->deleted ? ", which was deleted" : ", which REMOVE has already reached"));
        Irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
        Irp->IoStatus.Information = 0;
        IofCompleteRequest(Irp, IO_NO_INCREMENT);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // Marked before dispatch, so from now on only Plug and Play requests may reach this
        // device, including any sent while its own REMOVE is handled.
        record->removed = true;
    }
    // Dispatches straight from the driver object's table by major function.
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    return dispatch(DeviceObject, Irp);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    (void)PriorityBoost;
    (void)irpPrivate(Irp);
    // A location beyond StackCount+1, the value IoReuseIrp sets for an unsent packet, is taken as
    // a second completion.
    if (Irp->CurrentLocation > Irp->StackCount + 1) {
        bugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS: packet " + hexText(Irp) + " completed twice");
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        bugCheck("IoCompleteRequest: packet " + hexText(Irp) + " completed with STATUS_PENDING");
        return;
    }
    // A packet must stop being cancellable before it completes; otherwise IoCancelIrp could reach
    // it afterwards.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        bugCheck("IoCompleteRequest: packet " + hexText(Irp) + " completed with its cancel routine still set");
        return;
    }
    // Walk up: leave each location, run the routine its caller set there
    // when the outcome asks for it.
    for (PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp); Irp->CurrentLocation <= Irp->StackCount;
         stack++) {
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        // Takes the pending mark of the location being left, so the routine one level up sees
        // whether its callee returned pending.
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        NTSTATUS status = Irp->IoStatus.Status;
        // Success uses SL_INVOKE_ON_SUCCESS, and any non-success status uses SL_INVOKE_ON_ERROR. A
        // cancelled packet also honours SL_INVOKE_ON_CANCEL. For example, STATUS_CANCELLED with
        // Cancel set runs a routine that asked for error or for cancel.
        bool invoke = (NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                      (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                      (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // The location is emptied before the call, so a routine that reuses the packet or arms a
        // new routine starts from a clean slot.
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        if (invoke && routine != nullptr) {
            // Passes the device that set the routine, whose location is now current. Past the top
            // location there is none, so it passes null.
            PDEVICE_OBJECT device =
                Irp->CurrentLocation == Irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                return;  // the packet belongs to that driver again
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // With no routine to do it, the pending mark moves up one location, so each level
            // above still sees PendingReturned.
            IoMarkIrpPending(Irp);
        }
    }
    // Reached only when no routine stopped the walk.
    completeToTop(Irp);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    (void)irpPrivate(Irp);
    // The next location's index in the stack array; it selects the matching CompletionEx slot.
    const ptrdiff_t location = IoGetNextIrpStackLocation(Irp) - reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1);
    // A packet whose current location is index 0 has no next one, so the index is -1.
    if (location < 0 || location >= Irp->StackCount) {
        bugCheck("IoSetCompletionRoutineEx: packet " + hexText(Irp) + " has no next stack location");
        return STATUS_INVALID_PARAMETER;
    }
    // Fails like an allocation would under the pool's failure conditions for this tag, although
    // the armed record itself needs no pool.
    if (!poolWouldAllocate(NonPagedPoolNx, kCompletionTag)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    CompletionEx* record = &completionRecords(Irp)[location];
    // A second routine at one location before the first ran: the first record is left behind.
    if (record->routine != nullptr) {
        leaveRecord(*record);
    }
    *record = CompletionEx{CompletionRoutine, Context, DeviceObject, __builtin_return_address(0)};
    // Keeps the device alive until the trampoline runs the routine.
    ObfReferenceObject(DeviceObject);
    // The location holds the trampoline with the record as context; the driver's routine and
    // context stay in the record.
    IoSetCompletionRoutine(Irp, &completionExTrampoline, record, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

static void setupControlBuffers(PIRP irp, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = inLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = outLength;
    // Kept for completeToTop, which checks the copy-back length against it.
    irpPrivate(irp)->outputLength = outLength;
    // The low two bits select the transfer method. Only METHOD_NEITHER passes the input pointer as
    // Type3InputBuffer, and every method puts the output pointer in UserBuffer.
    switch (code & 3) {
    case METHOD_BUFFERED: irp->UserBuffer = out; break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: irp->UserBuffer = out; break;
    default:
        next->Parameters.DeviceIoControl.Type3InputBuffer = in;
        irp->UserBuffer = out;
        break;
    }
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(__builtin_return_address(0))) {
        charge.emplace(image);
    }
    PIRP irp = newThreadedIrp(DeviceObject, Event, IoStatusBlock,
                              InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
    if (irp == nullptr) {
        return nullptr;
    }
    setupControlBuffers(irp, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength);
    ULONG method = IoControlCode & 3;
    if (method != METHOD_NEITHER) {
        // METHOD_BUFFERED shares one buffer sized to the larger length. For example, 16 bytes in
        // and 64 out allocate 64, copy 16 and zero the rest. The direct methods buffer only the
        // input.
        ULONG bytes = method == METHOD_BUFFERED ? std::max(InputBufferLength, OutputBufferLength) : InputBufferLength;
        if (bytes != 0) {
            void* buffer = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kBufferTag);
            if (buffer == nullptr) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memset(buffer, 0, bytes);
            if (InputBuffer != nullptr && InputBufferLength != 0) {
                std::memcpy(buffer, InputBuffer, InputBufferLength);
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
            // The packet owns this buffer, so completeToTop frees it.
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            // Only a buffered request with an output buffer copies back at completion.
            if (method == METHOD_BUFFERED && OutputBuffer != nullptr && OutputBufferLength != 0) {
                irp->Flags |= IRP_INPUT_OPERATION;
            }
        }
        if (method != METHOD_BUFFERED && OutputBuffer != nullptr && OutputBufferLength != 0) {
            // Passing the packet links the MDL to it, and completeToTop frees the packet's MDL
            // chain.
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (mdl == nullptr) {
                // Freed here because IoFreeIrp does not free the system buffer.
                if (irp->AssociatedIrp.SystemBuffer != nullptr) {
                    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
                }
                IoFreeIrp(irp);
                return nullptr;
            }
        }
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    // Any other major function is a bug check and yields null.
    switch (MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
    case IRP_MJ_PNP:
    case IRP_MJ_POWER: break;
    default:
        bugCheck("IoBuildSynchronousFsdRequest: major function " + std::to_string(MajorFunction) + " not allowed");
        return nullptr;
    }
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(__builtin_return_address(0))) {
        charge.emplace(image);
    }
    PIRP irp = newThreadedIrp(DeviceObject, Event, IoStatusBlock, (UCHAR)MajorFunction);
    if (irp == nullptr) {
        return nullptr;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Read and write carry the caller's buffer, length and optional offset. The other functions
    // get only their major code.
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        irp->UserBuffer = Buffer;
        next->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr) {
            next->Parameters.Read.ByteOffset = *StartingOffset;
        }
    }
    return irp;
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) { KeAcquireSpinLock(&g_cancelLock, Irql); }
VOID IoReleaseCancelSpinLock(KIRQL Irql) { KeReleaseSpinLock(&g_cancelLock, Irql); }

BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Cancel is set before the routine is taken, so code that installs a routine later can see the
    // flag, as IoCsqInsertIrpEx checks.
    Irp->Cancel = TRUE;
    // The exchange gives the routine to exactly one taker. FALSE means the packet had no routine
    // set, so nothing is called.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The routine gets the IRQL here to hand back to IoReleaseCancelSpinLock.
    Irp->CancelIrql = irql;
    // The routine releases the cancel spin lock.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Remove locks. The count starts at 1 (the lock's own bias) so that it
// reaches 0 only after the release-and-wait has dropped the bias too.
// ---------------------------------------------------------------------------
VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes, ULONG HighWatermark,
                              ULONG RemlockSize)
{
    (void)AllocateTag;
    (void)MaxLockedMinutes;
    (void)HighWatermark;
    if (RemlockSize != sizeof(IO_REMOVE_LOCK)) {
        bugCheck("IoInitializeRemoveLock: lock size mismatch");
    }
    Lock->Removed = FALSE;
    // The count starts at the bias.
    Lock->IoCount = 1;
    KeInitializeEvent(&Lock->RemoveEvent, SynchronizationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR File, ULONG Line, ULONG RemlockSize)
{
    (void)Tag;
    (void)File;
    (void)Line;
    (void)RemlockSize;
    // Increments before checking Removed. Either the remover counts this holder, or this caller
    // sees Removed and backs out. Backing out can be the last drop that wakes the remover.
    InterlockedIncrement(&RemoveLock->IoCount);
    if (RemoveLock->Removed) {
        if (InterlockedDecrement(&RemoveLock->IoCount) == 0) {
            KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        }
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    (void)Tag;
    (void)RemlockSize;
    // Dropping below zero, or reaching zero while not removed (which would consume the bias), is
    // more releases than acquires.
    LONG left = InterlockedDecrement(&RemoveLock->IoCount);
    if (left < 0) {
        bugCheck("IoReleaseRemoveLock: released more often than acquired");
        return;
    }
    if (left == 0) {
        if (!RemoveLock->Removed) {
            bugCheck("IoReleaseRemoveLock: released more often than acquired");
            return;
        }
        KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    }
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    (void)Tag;
    (void)RemlockSize;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        bugCheck("IoReleaseRemoveLockAndWait above PASSIVE_LEVEL");
        return;
    }
    RemoveLock->Removed = TRUE;
    LONG left = InterlockedDecrement(&RemoveLock->IoCount);  // the caller's own acquisition
    // The count must have been at least 2, the bias plus the caller. For example, a bias-only
    // count goes from 1 to 0 here and is refused.
    if (left <= 0) {
        bugCheck("IoReleaseRemoveLockAndWait: the caller did not hold the lock");
        return;
    }
    // Dropping the bias leaves the outstanding holders. The wait ends when the last of their
    // releases reaches zero; with none left, there is no wait.
    if (InterlockedDecrement(&RemoveLock->IoCount) > 0) {  // the bias
        KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

// ---------------------------------------------------------------------------
// Cancel-safe queues.
// ---------------------------------------------------------------------------
NTSTATUS IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                         PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                         PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    Csq->Type = IO_TYPE_CSQ;
    // Both insert signatures share this slot, and Type tells IoCsqInsertIrpEx which one to call.
    Csq->CsqInsertIrp = reinterpret_cast<PVOID>(CsqInsertIrp);
    Csq->CsqRemoveIrp = CsqRemoveIrp;
    Csq->CsqPeekNextIrp = CsqPeekNextIrp;
    Csq->CsqAcquireLock = CsqAcquireLock;
    Csq->CsqReleaseLock = CsqReleaseLock;
    Csq->CsqCompleteCanceledIrp = CsqCompleteCanceledIrp;
    Csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                           PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                           PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp)
{
    IoCsqInitialize(Csq, nullptr, CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock, CsqCompleteCanceledIrp);
    Csq->CsqInsertIrp = reinterpret_cast<PVOID>(CsqInsertIrp);
    Csq->Type = IO_TYPE_CSQ_EX;
    return STATUS_SUCCESS;
}

NTSTATUS IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext)
{
    KIRQL irql;
    // The whole insertion runs under the queue's own lock.
    Csq->CsqAcquireLock(Csq, &irql);
    if (Context != nullptr) {
        Context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        Context->Irp = Irp;
        Context->Csq = Csq;
        // The link to the queue or context that csqCancelRoutine and csqClaim follow to find where
        // the packet sits.
        Irp->Tail.Overlay.DriverContext[3] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[3] = Csq;
    }
    // An Ex insert may refuse. The links are then undone and the status returned, and the packet
    // is neither marked pending nor cancellable.
    if (Csq->Type == IO_TYPE_CSQ_EX) {
        NTSTATUS status = reinterpret_cast<PIO_CSQ_INSERT_IRP_EX>(Csq->CsqInsertIrp)(Csq, Irp, InsertContext);
        if (!NT_SUCCESS(status)) {
            if (Context != nullptr) {
                Context->Irp = nullptr;
            }
            Irp->Tail.Overlay.DriverContext[3] = nullptr;
            Csq->CsqReleaseLock(Csq, irql);
            return status;
        }
    } else {
        reinterpret_cast<PIO_CSQ_INSERT_IRP>(Csq->CsqInsertIrp)(Csq, Irp);
    }
    IoMarkIrpPending(Irp);
    IoSetCancelRoutine(Irp, &csqCancelRoutine);
    // IoCancelIrp may have run before the routine was set and found none. If Cancel is set and the
    // routine is still ours to take back, this call completes the packet. A null swap means
    // IoCancelIrp took it in between and will complete it.
    if (Irp->Cancel && IoSetCancelRoutine(Irp, nullptr) != nullptr) {
        // Cancelled before the routine was in place: nobody else will
        // complete it, so do it here.
        Csq->CsqRemoveIrp(Csq, Irp);
        if (Context != nullptr) {
            Context->Irp = nullptr;
        }
        Irp->Tail.Overlay.DriverContext[3] = nullptr;
        Csq->CsqReleaseLock(Csq, irql);
        Csq->CsqCompleteCanceledIrp(Csq, Irp);
        // Returns success although the packet is already completed as cancelled.
        return STATUS_SUCCESS;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return STATUS_SUCCESS;
}

VOID IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context)
{
    (void)IoCsqInsertIrpEx(Csq, Irp, Context, nullptr);
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    // Starts from the head and skips packets whose cancellation is under way; those stay queued
    // for their cancel routine.
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    while (irp != nullptr && !csqClaim(Csq, irp)) {
        irp = Csq->CsqPeekNextIrp(Csq, irp, PeekContext);
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context)
{
    KIRQL irql;
    Csq->CsqAcquireLock(Csq, &irql);
    // The link is cleared whenever the packet leaves the queue, so null means it was already
    // removed or cancelled.
    PIRP irp = Context->Irp;
    if (irp != nullptr && !csqClaim(Csq, irp)) {
        irp = nullptr;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

}  // extern "C"
