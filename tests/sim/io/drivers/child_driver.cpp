/*++
Module: child_driver.cpp
    A small function driver for the test parent's child device: an interface
    with a reference string, start forwarded and waited for, the Plug and
    Play requests it sees logged with DbgPrint ("C ...").
--*/
#include <wdm.h>

#include "test_io.h"

namespace {

// Per-device state in the device extension. lower is the device returned by the attach and
// receives every forwarded request. link is the interface symbolic-link name that
// IoRegisterDeviceInterface fills in; the remove path frees it.
struct Extension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
};

Extension* ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// Signals the thread waiting in dispatchPnp. It returns STATUS_MORE_PROCESSING_REQUIRED so the I/O
// manager stops completing the IRP and dispatchPnp can finish it after the wait.
NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* e = ext(device);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    DbgPrint("C pnp %x\n", minor);
    // Start runs on the way up: the lower drivers must finish starting before the interface is
    // enabled. So the IRP is copied down with a completion routine rather than skipped.
    if (minor == IRP_MN_START_DEVICE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        // If setting the completion routine fails, the IRP is never sent down and is completed
        // below with that failure status.
        NTSTATUS status = IoSetCompletionRoutineEx(device, irp, &signalDone, &done, TRUE, TRUE, TRUE);
        if (NT_SUCCESS(status)) {
            // A synchronous return means the completion routine has already run, so the wait is
            // needed only for STATUS_PENDING.
            if (IoCallDriver(e->lower, irp) == STATUS_PENDING) {
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            }
            status = irp->IoStatus.Status;
        }
        if (NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&e->link, TRUE);
        }
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        IoSetDeviceInterfaceState(&e->link, FALSE);
    }
    // Minor codes up to IRP_MN_CANCEL_STOP_DEVICE (start, the remove and stop queries, removes and
    // their cancellations) and surprise removal are marked successful before passing down. Any
    // other request keeps the status already in the IRP.
    if (minor <= IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(e->lower, irp);
    // Once the remove IRP has gone down, the link is freed and the device is detached and deleted.
    // e lives in the device's memory and must not be used after IoDeleteDevice.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        RtlFreeUnicodeString(&e->link);
        IoDetachDevice(e->lower);
        IoDeleteDevice(device);
    }
    return status;
}

NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    // Power IRPs pass down untouched; PoStartNextPowerIrp comes before the stack location is
    // skipped.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext(device)->lower, irp);
}

// Create, cleanup and close all succeed with no data; only the log line differs. A create logs the
// file name, which carries the reference string when opened through the interface.
NTSTATUS dispatchFile(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_CREATE) {
        DbgPrint("C create %wZ\n", &stack->FileObject->FileName);
    } else {
        DbgPrint("C %s process=%p\n", stack->MajorFunction == IRP_MJ_CLEANUP ? "cleanup" : "close",
                 PsGetCurrentProcess());
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Extension* e = ext(device);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, u"ChildRef");
    // The reference string is appended to the interface link name.
    IoRegisterDeviceInterface(pdo, &GUID_SIMTEST_CHILD, &reference, &e->link);
    e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Until this flag is cleared the I/O manager sends no requests to the device.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("C add\n");
    return STATUS_SUCCESS;
}

VOID driverUnload(PDRIVER_OBJECT) { DbgPrint("C unload\n"); }

}  // namespace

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
