/*++
Module: WdfMiniport.h
    The kernel-mode framework's handles and driver configuration as a
    port-class adapter driver in miniport mode names them, the framework
    calls such a driver makes and the binding to the framework, declared
    once for both header sets: the simulated platform's wdf.h (whose
    stand-in makes the calls and records them) and the Windows build's wdf.h
    (whose binding reaches the framework through its loader and function
    table). The including header has included wdm.h first.
--*/
#pragma once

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
#define WDF_NO_HANDLE            nullptr

typedef struct _WDF_OBJECT_ATTRIBUTES WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

// Callbacks the framework makes (the platform's calling convention; this
// driver passes none).
typedef NTSTATUS NTAPI EVT_WDF_DRIVER_DEVICE_ADD(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID NTAPI EVT_WDF_DRIVER_UNLOAD(WDFDRIVER Driver);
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

// ---------------------------------------------------------------------------
// The binding. A driver built on the framework reaches it only once its
// image is bound to the framework's library, and gives the binding back
// once its framework driver object is gone: on the platform the framework's
// driver-entry stub does this around DriverEntry; this driver, whose entry
// is its own, binds at the top of DriverEntry and unbinds when DriverEntry
// fails and at the end of its unload routine. Binding fails when no library
// of the framework version the driver was built for can serve it. The
// unbind names the driver object that was bound.
// ---------------------------------------------------------------------------
extern "C" {
NTSTATUS WdfMiniportBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
VOID WdfMiniportUnbind(PDRIVER_OBJECT DriverObject);
}

// ---------------------------------------------------------------------------
// The framework calls the driver makes, listed once in the order of a
// driver's life: bound and its framework driver created at load, a miniport
// device created at each start of its device and deleted at its stop, the
// framework driver unloaded and the binding given back at unload. The
// Windows binding calls each through the slot of the framework's function
// table given here (the two of the loader are imports of WDFLDR.SYS and
// have none); the simulated platform's stand-in records every call under
// its enumerator, so that a test on the machine holds the driver to this
// order. WdfGetDriver is not among them: the Windows binding answers it
// from the driver globals the loader handed out.
// ---------------------------------------------------------------------------
enum WDF_MINIPORT_CALL : ULONG {
    WdfCallVersionBind,
    WdfCallDriverCreate,
    WdfCallDeviceMiniportCreate,
    WdfCallObjectDelete,
    WdfCallDriverMiniportUnload,
    WdfCallVersionUnbind,
    WdfCallCount
};

inline constexpr ULONG WDF_NO_TABLE_SLOT = 0xFFFFFFFF;

struct WDF_MINIPORT_CALL_ENTRY {
    WDF_MINIPORT_CALL Call;
    const char* Name;
    ULONG TableSlot;  // index into the framework's function table (KMDF 1.15)
};

inline constexpr WDF_MINIPORT_CALL_ENTRY WdfMiniportCalls[WdfCallCount] = {
    {WdfCallVersionBind, "WdfVersionBind", WDF_NO_TABLE_SLOT},
    {WdfCallDriverCreate, "WdfDriverCreate", 116},
    {WdfCallDeviceMiniportCreate, "WdfDeviceMiniportCreate", 200},
    {WdfCallObjectDelete, "WdfObjectDelete", 208},
    {WdfCallDriverMiniportUnload, "WdfDriverMiniportUnload", 201},
    {WdfCallVersionUnbind, "WdfVersionUnbind", WDF_NO_TABLE_SLOT},
};

constexpr bool wdfMiniportCallsInOrder()
{
    for (ULONG i = 0; i < WdfCallCount; ++i) {
        if (WdfMiniportCalls[i].Call != WDF_MINIPORT_CALL(i)) return false;
    }
    return true;
}
static_assert(wdfMiniportCallsInOrder(), "one row per call, in the order of the enumeration");
