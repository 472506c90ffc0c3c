/*++
Module: wdf.h (Windows build, WaveRT driver)
    The kernel-mode framework calls the WaveRT driver makes, with the types
    they name. mingw-w64 ships neither the framework's headers nor its
    loader binding, so WdfBinding.cpp binds the image to the framework's
    library through the framework loader (WDFLDR.SYS), as the platform's
    driver-entry stub does, and each call below goes through its slot of the
    library's function table. The driver uses nothing of the framework
    objects: it creates a framework driver in miniport mode (the port class
    library keeps the dispatch table) and a framework device over each
    audio device object only so that the objects exist.
--*/
#pragma once

#include <wdm.h>

// The handles, the driver configuration, the binding and the table of the
// calls, shared with the simulated platform.
#include "../../shared/WdfMiniport.h"

extern "C" {

// In miniport mode (WdfDriverInitNoDispatchOverride) the framework leaves
// the driver object's dispatch table and unload routine alone.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
// The framework driver of this image (from the binding's driver globals);
// NULL before WdfDriverCreate succeeded.
WDFDRIVER WdfGetDriver(void);
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device);
VOID WdfObjectDelete(WDFOBJECT Object);
VOID WdfDriverMiniportUnload(WDFDRIVER Driver);

}  // extern "C"
