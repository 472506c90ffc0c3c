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

typedef struct _WDF_OBJECT_ATTRIBUTES WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef enum _WDF_DRIVER_INIT_FLAGS {
    WdfDriverInitNonPnpDriver = 0x00000001,
    WdfDriverInitNoDispatchOverride = 0x00000002,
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
