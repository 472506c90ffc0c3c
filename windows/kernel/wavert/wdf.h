/*++
Module: wdf.h (Windows build, WaveRT driver)
    The four kernel-mode framework calls the WaveRT driver makes, with the
    types they name. mingw-w64 ships neither the framework's headers nor its
    loader binding, and the driver uses nothing of the framework objects: it
    creates a framework driver in miniport mode (the port class library keeps
    the dispatch table) and a framework device over each audio device object
    only so that the objects exist. Here the calls are local stubs that report
    success and create nothing: no framework handle is ever handed out, and
    deleting one is never reached.
--*/
#pragma once

#include <wdm.h>

// The handles and the driver configuration, shared with the simulated platform.
#include "../../shared/WdfMiniport.h"

inline NTSTATUS WdfDriverCreate(PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES, PWDF_DRIVER_CONFIG,
                                WDFDRIVER* Driver)
{
    if (Driver != nullptr) *Driver = nullptr;
    return STATUS_SUCCESS;
}

inline WDFDRIVER WdfGetDriver(void)
{
    return nullptr;
}

inline NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER, PWDF_OBJECT_ATTRIBUTES, PDEVICE_OBJECT, PDEVICE_OBJECT,
                                        PDEVICE_OBJECT, WDFDEVICE* Device)
{
    *Device = nullptr;
    return STATUS_SUCCESS;
}

inline VOID WdfObjectDelete(WDFOBJECT) {}

inline VOID WdfDriverMiniportUnload(WDFDRIVER) {}
