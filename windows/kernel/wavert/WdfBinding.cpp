/*++
Module: WdfBinding.cpp (Windows build, WaveRT driver)
    The WaveRT driver's binding to the kernel-mode framework, made as the
    platform's driver-entry stub makes it. A bind record names the framework
    library and the version the driver is built for; the framework loader
    (WdfVersionBind, imported from WDFLDR.SYS) loads that library or a newer
    one of the same major version, stores the address of the library's
    function table where the record says and hands back the driver's
    globals. Every framework call then goes through its slot of that table
    (WdfMiniportCalls) with the globals as first argument, in the platform's
    calling convention (NTAPI: stdcall on x86). WdfVersionUnbind gives the
    binding back; the loader takes the registry path again there, so the
    binding keeps its own copy of it.

    The records are this driver's own declarations of the documented
    layouts of framework version 1.15; they hold for both word sizes.

    Execution context: PASSIVE_LEVEL (DriverEntry and the unload routine;
    the calls at the levels their callers run at).
--*/
#include <wdf.h>

#include "WdmRtDriver.h"

// A slot of the framework's function table. Each is called through the
// prototype of its call; this type only stores it.
typedef VOID (*WDFFUNC)(VOID);

struct WDF_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
};

struct WDF_BIND_INFO {
    ULONG Size;
    PWCHAR Component;           // the framework library: "KmdfLibrary"
    WDF_VERSION Version;        // the version the driver is built for
    ULONG FuncCount;            // slots of that version's function table
    const WDFFUNC** FuncTable;  // where the loader stores the table's address
    PVOID Module;               // the loader's own; null on the first bind
};

struct WDF_DRIVER_GLOBALS {
    WDFDRIVER Driver;  // the framework driver, once WdfDriverCreate made it
    ULONG DriverFlags;
    ULONG DriverTag;
    CHAR DriverName[32];
    BOOLEAN DisplaceDriverUnload;  // FALSE in miniport mode: the unload routine stays the driver's
};
typedef WDF_DRIVER_GLOBALS* PWDF_DRIVER_GLOBALS;

// The framework checks the record sizes the driver hands it against its own.
static_assert(sizeof(WDF_BIND_INFO) == (sizeof(void*) == 8 ? 48 : 32), "bind record of the platform");
static_assert(sizeof(WDF_DRIVER_GLOBALS) == (sizeof(void*) == 8 ? 56 : 48), "driver globals of the platform");
static_assert(sizeof(WDF_DRIVER_CONFIG) == (sizeof(void*) == 8 ? 32 : 20), "driver configuration of version 1.15");

extern "C" {
NTSTATUS NTAPI WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath, WDF_BIND_INFO* BindInfo,
                              PWDF_DRIVER_GLOBALS* DriverGlobals);
NTSTATUS NTAPI WdfVersionUnbind(PUNICODE_STRING RegistryPath, WDF_BIND_INFO* BindInfo,
                                PWDF_DRIVER_GLOBALS DriverGlobals);
}

namespace {

// Version 1.15, the framework of the first Windows 10 release (the oldest
// this driver runs on); its function table has 444 slots.
constexpr WDF_VERSION WDF_BUILT_FOR = {1, 15, 0};
constexpr ULONG WDF_FUNCTION_COUNT = 444;

constexpr bool callSlotsInTable()
{
    for (const WDF_MINIPORT_CALL_ENTRY& entry : WdfMiniportCalls) {
        if (entry.TableSlot != WDF_NO_TABLE_SLOT && entry.TableSlot >= WDF_FUNCTION_COUNT) return false;
    }
    return true;
}
static_assert(callSlotsInTable(), "every call's slot lies in the table of the version the driver binds to");

WCHAR g_component[] = L"KmdfLibrary";
const WDFFUNC* g_functions;     // the library's function table, from the loader
PWDF_DRIVER_GLOBALS g_globals;  // this driver's globals, from the loader
UNICODE_STRING g_registryPath;  // the copy the unbind hands back
WDF_BIND_INFO g_bindInfo = {sizeof(WDF_BIND_INFO), g_component,  WDF_BUILT_FOR,
                            WDF_FUNCTION_COUNT,    &g_functions, nullptr};

template <class Function>
Function slot(WDF_MINIPORT_CALL call)
{
    return reinterpret_cast<Function>(g_functions[WdfMiniportCalls[call].TableSlot]);
}

void forgetBinding()
{
    g_functions = nullptr;
    g_globals = nullptr;
    WdmRtFree(g_registryPath.Buffer, WDMRT_TAG_FRAMEWORK);
    RtlZeroMemory(&g_registryPath, sizeof g_registryPath);
}

}  // namespace

extern "C" NTSTATUS WdfMiniportBind(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    // DriverEntry's registry path does not outlive it.
    const USHORT bytes = RegistryPath->Length;
    g_registryPath.Buffer = static_cast<PWCH>(WdmRtAllocate(PagedPool, bytes + sizeof(WCHAR), WDMRT_TAG_FRAMEWORK));
    if (g_registryPath.Buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(g_registryPath.Buffer, RegistryPath->Buffer, bytes);
    g_registryPath.Length = bytes;
    g_registryPath.MaximumLength = USHORT(bytes + sizeof(WCHAR));

    NTSTATUS status = WdfVersionBind(DriverObject, &g_registryPath, &g_bindInfo, &g_globals);
    if (!NT_SUCCESS(status)) forgetBinding();
    return status;
}

extern "C" VOID WdfMiniportUnbind(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);  // the loader knows the driver by its globals
    (void)WdfVersionUnbind(&g_registryPath, &g_bindInfo, g_globals);
    forgetBinding();
}

extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                                    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                                    WDFDRIVER* Driver)
{
    typedef NTSTATUS(NTAPI * Call)(PWDF_DRIVER_GLOBALS, PDRIVER_OBJECT, PCUNICODE_STRING, PWDF_OBJECT_ATTRIBUTES,
                                   PWDF_DRIVER_CONFIG, WDFDRIVER*);
    return slot<Call>(WdfCallDriverCreate)(g_globals, DriverObject, RegistryPath, DriverAttributes, DriverConfig,
                                           Driver);
}

extern "C" WDFDRIVER WdfGetDriver(void) { return g_globals->Driver; }

extern "C" NTSTATUS WdfDeviceMiniportCreate(WDFDRIVER Driver, PWDF_OBJECT_ATTRIBUTES Attributes,
                                            PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT AttachedDeviceObject,
                                            PDEVICE_OBJECT Pdo, WDFDEVICE* Device)
{
    typedef NTSTATUS(NTAPI * Call)(PWDF_DRIVER_GLOBALS, WDFDRIVER, PWDF_OBJECT_ATTRIBUTES, PDEVICE_OBJECT,
                                   PDEVICE_OBJECT, PDEVICE_OBJECT, WDFDEVICE*);
    return slot<Call>(WdfCallDeviceMiniportCreate)(g_globals, Driver, Attributes, DeviceObject, AttachedDeviceObject,
                                                   Pdo, Device);
}

extern "C" VOID WdfObjectDelete(WDFOBJECT Object)
{
    typedef VOID(NTAPI * Call)(PWDF_DRIVER_GLOBALS, WDFOBJECT);
    slot<Call>(WdfCallObjectDelete)(g_globals, Object);
}

extern "C" VOID WdfDriverMiniportUnload(WDFDRIVER Driver)
{
    typedef VOID(NTAPI * Call)(PWDF_DRIVER_GLOBALS, WDFDRIVER);
    slot<Call>(WdfCallDriverMiniportUnload)(g_globals, Driver);
}
