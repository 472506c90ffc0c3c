/*++
Module: bus_driver.cpp
    A small bus driver for the port-class contract tests: its function device
    enumerates one child whose physical device answers the standard bus
    interface with a DMA adapter record of its own (counted, freed by
    PutDmaAdapter). Its function device also takes creates, so relative
    creates can be seen: each logs "B create" with the file name bytes in hex
    and whether a related file object came with it.
--*/
#include <wdm.h>
#include <sim/pnp.h>
#include <sim/pool.h>
#include <wdmguid.h>

#include <cstdio>
#include <cstring>

#include "test_ks.h"

extern "C" {
// Counters the test harness reads through the exported symbol; every update below is an atomic add
// or subtract, so they stay consistent when adapters or interface references change on different
// threads.
__attribute__((visibility("default"))) SimKsBusCounters g_simKsBus = {};
}

namespace {

constexpr ULONG kTag = sim::poolTag("TsBu");
constexpr ULONG kDmaTag = sim::poolTag("TsDm");

// One layout serves both device kinds: isChild selects the child handlers, lower and link are used
// only by the function device, and child holds its single enumerated physical device.
struct Extension {
    ULONG isChild;
    PDEVICE_OBJECT lower;
    PDEVICE_OBJECT child;
    UNICODE_STRING link;
};

Extension* ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// Returns the status it stored, so dispatch routines can complete and return in one statement.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here, so the IRP comes back to
// forwardAndWait's caller, which must complete it again.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS forwardAndWait(Extension* e, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, &signalDone, &done, TRUE, TRUE, TRUE);
    // The wait happens only when the lower driver pends; otherwise the completion routine has
    // already run and IoStatus is final.
    if (IoCallDriver(e->lower, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return irp->IoStatus.Status;
}

// Skipping the stack location means this driver neither sees nor changes the lower driver's
// result.
NTSTATUS passDown(Extension* e, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(e->lower, irp);
}

// ---- the child's DMA adapter record ----
VOID putDmaAdapter(PDMA_ADAPTER adapter)
{
    __atomic_fetch_sub(&g_simKsBus.adaptersLive, 1, __ATOMIC_SEQ_CST);
    // DmaOperations is read from the adapter, so the adapter block has to be freed after it.
    ExFreePoolWithTag(adapter->DmaOperations, kDmaTag);
    ExFreePoolWithTag(adapter, kDmaTag);
}

PDMA_ADAPTER getDmaAdapter(PVOID, PDEVICE_DESCRIPTION description, PULONG mapRegisters)
{
    // A null description yields no adapter, and neither counter moves.
    if (description == nullptr) {
        return nullptr;
    }
    auto* ops = static_cast<PDMA_OPERATIONS>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DMA_OPERATIONS), kDmaTag));
    auto* adapter = static_cast<PDMA_ADAPTER>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(DMA_ADAPTER), kDmaTag));
    // If only one allocation succeeded it is freed, so a failed call leaves nothing allocated and
    // no counter changed.
    if (ops == nullptr || adapter == nullptr) {
        if (ops != nullptr) ExFreePoolWithTag(ops, kDmaTag);
        if (adapter != nullptr) ExFreePoolWithTag(adapter, kDmaTag);
        return nullptr;
    }
    // The map-register count written after this is MaximumLength / PAGE_SIZE + 1; for example
    // 10000 bytes with 4096-byte pages gives 2 + 1 = 3.
    std::memset(ops, 0, sizeof *ops);
    ops->Size = sizeof *ops;
    ops->PutDmaAdapter = &putDmaAdapter;
    adapter->Version = 1;
    adapter->Size = sizeof *adapter;
    adapter->DmaOperations = ops;
    *mapRegisters = description->MaximumLength / PAGE_SIZE + 1;
    __atomic_fetch_add(&g_simKsBus.adaptersLive, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&g_simKsBus.adaptersMade, 1, __ATOMIC_SEQ_CST);
    return adapter;
}

VOID interfaceReference(PVOID) { __atomic_fetch_add(&g_simKsBus.interfaceRefs, 1, __ATOMIC_SEQ_CST); }
VOID interfaceDereference(PVOID) { __atomic_fetch_sub(&g_simKsBus.interfaceRefs, 1, __ATOMIC_SEQ_CST); }

NTSTATUS childPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // The child reports this fixed identity through the shared PDO helper; it only answers the
    // standard bus interface query itself and hands every other minor code to completePdoPnp.
    static const sim::pnp::PdoIdentity identity{SIMKS_ADAPTER_ID, "01", {SIMKS_ADAPTER_ID}, {}, true, true};
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE &&
        IsEqualGUID(*stack->Parameters.QueryInterface.InterfaceType, GUID_BUS_INTERFACE_STANDARD)) {
        if (g_simKsBus.refuseBusInterface != 0 ||
            stack->Parameters.QueryInterface.Size < sizeof(BUS_INTERFACE_STANDARD)) {
            // A refused or undersized query is completed with the status already in the IRP and no
            // interface filled in.
            return complete(irp, irp->IoStatus.Status, 0);
        }
        auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(stack->Parameters.QueryInterface.Interface);
        std::memset(bus, 0, sizeof *bus);
        bus->Size = sizeof *bus;
        bus->Version = 1;
        bus->Context = device;
        bus->InterfaceReference = &interfaceReference;
        bus->InterfaceDereference = &interfaceDereference;
        bus->GetDmaAdapter = &getDmaAdapter;
        // The interface is handed out already referenced once, matching the count the caller later
        // drops through InterfaceDereference.
        interfaceReference(device);
        return complete(irp, STATUS_SUCCESS, 0);
    }
    return sim::pnp::completePdoPnp(device, irp, identity);
}

NTSTATUS fdoPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* e = ext(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The lower stack must start first; the interface and child are set up only when it
        // succeeded.
        status = forwardAndWait(e, irp);
        if (NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&e->link, TRUE);
            // The null check keeps a second start from creating another child.
            if (e->child == nullptr &&
                NT_SUCCESS(IoCreateDevice(device->DriverObject, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                          FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &e->child))) {
                // Zeroing then setting isChild makes dispatchPnp, dispatchPower and dispatchFile
                // route this device to the child paths.
                RtlZeroMemory(ext(e->child), sizeof(Extension));
                ext(e->child)->isChild = 1;
                e->child->Flags |= DO_POWER_PAGABLE;
                e->child->Flags &= ~DO_DEVICE_INITIALIZING;
            }
        }
        return complete(irp, status, 0);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Bus relations are replaced with a one-entry list naming the child; with no child, or for
        // other relation types, the IRP passes down untouched.
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations && e->child != nullptr) {
            auto* fresh =
                static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
            fresh->Count = 1;
            fresh->Objects[0] = e->child;
            // The extra reference belongs to whoever receives the relations list.
            ObReferenceObject(e->child);
            irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(fresh);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return passDown(e, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&e->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return passDown(e, irp);
    case IRP_MN_REMOVE_DEVICE:
        // Order matters: the interface is disabled and the link freed, the IRP goes down while
        // lower is still attached, and only then are child and self deleted.
        IoSetDeviceInterfaceState(&e->link, FALSE);
        RtlFreeUnicodeString(&e->link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        status = passDown(e, irp);
        if (e->child != nullptr) {
            IoDeleteDevice(e->child);
        }
        IoDetachDevice(e->lower);
        IoDeleteDevice(device);
        return status;
    default:
        // The remaining minor codes up to cancel-stop (query remove, cancel remove, stop, query
        // stop, cancel stop) are marked successful before passing down; higher codes keep whatever
        // status they arrived with.
        if (stack->MinorFunction <= IRP_MN_CANCEL_STOP_DEVICE) {
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        return passDown(e, irp);
    }
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // isChild decides which PnP handler runs.
    return ext(device)->isChild ? childPnp(device, irp) : fdoPnp(device, irp);
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    if (ext(device)->isChild) {
        return sim::pnp::completePdoPower(device, irp);
    }
    // The function device lets the next power IRP start before forwarding this one unchanged.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext(device)->lower, irp);
}

NTSTATUS dispatchFile(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // The child takes no creates, cleanups or closes.
    if (ext(device)->isChild) {
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    PFILE_OBJECT file = stack->FileObject;
    const char* what = stack->MajorFunction == IRP_MJ_CREATE    ? "create"
                       : stack->MajorFunction == IRP_MJ_CLEANUP ? "cleanup"
                                                                : "close";
    // Room for up to 64 name bytes as two hex digits each plus the terminator; each snprintf
    // writes two digits and a zero that the next iteration overwrites.
    char hex[2 * 64 + 1] = {};
    // Length counts bytes, not characters, so a two-character wide name is 4 bytes, for example
    // "61006200".
    ULONG bytes = file->FileName.Length < 64 ? file->FileName.Length : 64;
    for (ULONG i = 0; i < bytes; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02X", reinterpret_cast<const UCHAR*>(file->FileName.Buffer)[i]);
    }
    DbgPrint("B %s related=%d name=%s\n", what, file->RelatedFileObject != nullptr ? 1 : 0, hex);
    // A create whose name starts with 0xFF is refused, to show the failed path.
    if (stack->MajorFunction == IRP_MJ_CREATE && bytes != 0 &&
        reinterpret_cast<const UCHAR*>(file->FileName.Buffer)[0] == 0xFF) {
        return complete(irp, STATUS_ACCESS_DENIED, 0);
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    // The function device is unnamed; it is reached through the interface registered below.
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* e = ext(device);
    RtlZeroMemory(e, sizeof(Extension));
    status = IoRegisterDeviceInterface(pdo, &GUID_SIMKS_BUS, nullptr, &e->link);
    if (NT_SUCCESS(status)) {
        e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    }
    // An attach that returns null is reported as STATUS_NO_SUCH_DEVICE, and the zeroed or
    // registered link is released before the device is deleted.
    if (!NT_SUCCESS(status) || e->lower == nullptr) {
        RtlFreeUnicodeString(&e->link);
        IoDeleteDevice(device);
        return NT_SUCCESS(status) ? STATUS_NO_SUCH_DEVICE : status;
    }
    device->Flags |= DO_POWER_PAGABLE;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing to do here, since devices are deleted in the remove-device handler.
VOID driverUnload(PDRIVER_OBJECT) {}

}  // namespace

// Create, cleanup and close share dispatchFile, which tells them apart by major function.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverUnload = &driverUnload;
    driver->DriverExtension->AddDevice = &addDevice;
    driver->MajorFunction[IRP_MJ_PNP] = &dispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = &dispatchPower;
    driver->MajorFunction[IRP_MJ_CREATE] = &dispatchFile;
    driver->MajorFunction[IRP_MJ_CLEANUP] = &dispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = &dispatchFile;
    return STATUS_SUCCESS;
}
