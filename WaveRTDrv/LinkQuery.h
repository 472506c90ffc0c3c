/*++
Module: LinkQuery.h
    The audio driver's query of the control driver's link interface: a
    synchronous Plug and Play request to the driver's own device, which the
    stack passes down to the control driver's child device, which answers.
    Called at PASSIVE_LEVEL.
--*/
#pragma once

#include <wdm.h>

#include "ControlProtocol.h"
#include "LinkDispatch.h"

// Fills *link with the control driver's answer; its status, or
// STATUS_INSUFFICIENT_RESOURCES when no request could be built.
inline NTSTATUS queryControlLink(PDEVICE_OBJECT device, ControlLinkInterface* link)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, device, nullptr, 0, nullptr, &done, &ioStatus);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->RequestorMode = KernelMode;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_DEVINTERFACE_CONTROL;
    next->Parameters.QueryInterface.Size = (USHORT)sizeof(ControlLinkInterface);
    next->Parameters.QueryInterface.Version = CONTROL_LINK_VERSION;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(link);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}
