/*++
Module: wdf.h (simulated platform)
    The part of the kernel-mode driver framework that a port-class adapter
    driver uses: the binding of the driver's image to the framework, a
    framework driver object in miniport mode (the port class library keeps
    the dispatch table) and framework miniport devices over device objects
    the driver did not create with the framework. Every call is recorded
    (sim/wdf.h), so tests hold a driver to the order of WdfMiniportCalls.
--*/
#pragma once

#include <wdm.h>

// The handles, the driver configuration, the binding and the table of the
// calls, shared with the Windows build. The stand-in's binding: a driver
// object binds once, gets its framework driver only while bound
// (WdfDriverCreate for an unbound one is a bug check, as a call through the
// unfilled function table would be), unbinds only once its framework driver
// is gone, and its image is not unloaded while bound; a test can make a
// bind fail.
#include "../../windows/shared/WdfMiniport.h"

// Object attributes: no framework feature here reads them beyond their size.
struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PVOID EvtCleanupCallback;
    PVOID EvtDestroyCallback;
    ULONG ExecutionLevel;
    ULONG SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    const void* ContextTypeInfo;
};

extern "C" {

// Miniport mode only: DriverInitFlags must carry WdfDriverInitNoDispatchOverride,
// and then the driver object's dispatch table and unload routine are left as
// they are (a configuration without it: STATUS_NOT_SUPPORTED). One framework
// driver per driver object (a second: STATUS_INVALID_DEVICE_STATE). The
// record comes from nonpaged pool with the configured tag.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver);
// The framework driver of the calling driver image; NULL when it made none.
WDFDRIVER WdfGetDriver(void);
// A framework device over a device object the driver created itself; from
// pool with the driver's tag. Deleted with WdfObjectDelete.
NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes, PDEVICE_OBJECT DeviceObject,
                                 PDEVICE_OBJECT AttachedDeviceObject, PDEVICE_OBJECT Pdo, WDFDEVICE* Device);
// Deletes a framework miniport device. The driver object goes only with
// WdfDriverMiniportUnload; anything else is a bug check.
VOID WdfObjectDelete(WDFOBJECT Object);
// Deletes the framework driver. A miniport device still alive is a bug check
// (the driver leaked it).
VOID WdfDriverMiniportUnload(WDFDRIVER Driver);

}  // extern "C"
