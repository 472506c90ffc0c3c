/*++
Module: wdf.h (simulated platform)
    The part of the kernel-mode driver framework that a port-class adapter
    driver uses: a framework driver object in miniport mode (the port class
    library keeps the dispatch table) and framework miniport devices over
    device objects the driver did not create with the framework.
--*/
#pragma once

#include <wdm.h>

// Handles: every object handle converts to WDFOBJECT, as in C++ on the platform.
struct WDFOBJECT__ {
    int unused;
};
struct WDFDRIVER__ : WDFOBJECT__ {};
struct WDFDEVICE__ : WDFOBJECT__ {};
typedef WDFOBJECT__* WDFOBJECT;
typedef WDFDRIVER__* WDFDRIVER;
typedef WDFDEVICE__* WDFDEVICE;
typedef struct WDFDEVICE_INIT* PWDFDEVICE_INIT;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr

// Object attributes: no framework feature here reads them beyond their size.
typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PVOID EvtCleanupCallback;
    PVOID EvtDestroyCallback;
    ULONG ExecutionLevel;
    ULONG SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    const void* ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef enum _WDF_DRIVER_INIT_FLAGS {
    WdfDriverInitNonPnpDriver = 0x00000001,
    WdfDriverInitNoDispatchOverride = 0x00000002,
    WdfVerifyOn = 0x00000004,
    WdfVerboseOn = 0x00000008,
    WdfDriverInitCompanion = 0x00000010,
} WDF_DRIVER_INIT_FLAGS;

typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd)
{
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

extern "C" {

// Miniport mode only: DriverInitFlags must carry WdfDriverInitNoDispatchOverride,
// and then the driver object's dispatch table and unload routine are left as
// they are (a configuration without it: STATUS_NOT_SUPPORTED). One framework
// driver per driver object (a second: STATUS_INVALID_DEVICE_STATE). The
// record comes from nonpaged pool with the configured tag.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver);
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

} // extern "C"
