// The Plug and Play and power handling the two test drivers share: a root
// device with one interface, enabled after the start went down and came
// back, disabled at surprise removal and removal.
#pragma once

#include <wdm.h>

namespace testdrv {

struct Extension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    ULONG index;  // the order in which the device was added
};

inline Extension* ext(PDEVICE_OBJECT device) { return static_cast<Extension*>(device->DeviceExtension); }

// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from finishing the IRP, so
// dispatchPnp still owns it after the lower driver completes and must complete it itself.
inline NTSTATUS signalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

inline NTSTATUS dispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    Extension* e = ext(device);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_START_DEVICE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, &signalDone, &done, TRUE, TRUE, TRUE);
        // The wait happens only on STATUS_PENDING; any other return means the completion routine
        // has already run and set irp->IoStatus.
        if (IoCallDriver(e->lower, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        NTSTATUS status = irp->IoStatus.Status;
        // The interface is enabled only after the lower stack has started the device successfully;
        // a failed start is completed with its own status.
        if (NT_SUCCESS(status)) IoSetDeviceInterfaceState(&e->link, TRUE);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    if (minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE) {
        // The interface is disabled before the request goes down, so no new opens can find it
        // while the device goes away.
        IoSetDeviceInterfaceState(&e->link, FALSE);
    }
    // Minors 0 through IRP_MN_CANCEL_STOP_DEVICE (start, query and cancel of remove and stop,
    // remove, stop), plus surprise removal, are marked successful before being passed on; other
    // minors keep the status they arrived with.
    if (minor <= IRP_MN_CANCEL_STOP_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        irp->IoStatus.Status = STATUS_SUCCESS;
    }
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(e->lower, irp);
    // Cleanup follows the pass-down: the link string is freed, then the device is detached, then
    // deleted, and the extension is not touched after that.
    if (minor == IRP_MN_REMOVE_DEVICE) {
        RtlFreeUnicodeString(&e->link);
        IoDetachDevice(e->lower);
        IoDeleteDevice(device);
    }
    return status;
}

inline NTSTATUS dispatchPower(PDEVICE_OBJECT device, PIRP irp)
{
    // The next power IRP is released before this one is passed down unchanged.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext(device)->lower, irp);
}

inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    // Information is reported only on success, so a failed request always returns 0 bytes.
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Creates the function device over the PDO and registers its interface.
inline NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, const GUID* interfaceClass, ULONG index)
{
    PDEVICE_OBJECT device = nullptr;
    // The device has no name and can be opened only through its registered interface.
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Extension* e = ext(device);
    e->index = index;
    status = IoRegisterDeviceInterface(pdo, interfaceClass, nullptr, &e->link);
    // If registration fails, the device is deleted before it is attached, leaving nothing on the
    // stack.
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    e->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Clearing DO_DEVICE_INITIALIZING lets requests reach the device once AddDevice returns.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace testdrv
