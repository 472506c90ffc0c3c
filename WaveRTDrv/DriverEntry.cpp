/*++
Module: DriverEntry.cpp
    Entry and binding of the WaveRT audio driver: DriverEntry, AddDevice,
    StartDevice with the link interface query, the hooks in front of the
    port class library's dispatch, the private interface and its handles,
    and DriverUnload.

    The hooks and DispatchPnp's clean-up never overlap on the adapter: word
    5 of the extension is read and changed only under g_adapterWordLock, a
    hook takes its own reference on the adapter there, and the adapter walks
    and empties its subdevice cache under its own lock.
--*/
#include "WdmRtDriver.h"

#include <wdf.h>

#include <cstring>

#include "Adapter.h"
#include "Endpoints.h"
#include "LinkQuery.h"

// The routines the driver object and the library call (the control
// driver's image has routines of the same names; these stay in this image).
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS NTAPI
    AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS NTAPI
    StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(DISPATCH_LEVEL) NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
_IRQL_requires_max_(PASSIVE_LEVEL) VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject);

namespace {

// The symbolic link of the private interface (one device per driver).
UNICODE_STRING g_privateInterfaceLink;
// The library's unload routine, called by ours.
PDRIVER_UNLOAD g_savedPortUnload;
// Word 5 of the extension: read with a reference taken, or cleared, only here.
KSPIN_LOCK g_adapterWordLock;
// FsContext of a handle of the private interface: the port class library
// never sees such a file object, so every request on it ends here.
const ULONG g_privateHandleMark = 0x76697250;

const WCHAR g_privateFileName[] = WDMRT_TEXT("\\") WDMRT_PRIVATE_REFERENCE_STRING;

bool isPrivateHandle(PFILE_OBJECT file) { return file != nullptr && file->FsContext == &g_privateHandleMark; }

PVOID* adapterWord(PDEVICE_OBJECT device)
{
    return reinterpret_cast<PVOID*>(&wdmRtExtension(device)->portClassReserved[WDMRT_ADAPTER_WORD]);
}

// The device's adapter with a reference of the caller's own; null when the
// device has none (not started, stopped or removed).
PADAPTERCOMMON referenceAdapter(PDEVICE_OBJECT device)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_adapterWordLock, &irql);
    auto* adapter = static_cast<PADAPTERCOMMON>(*adapterWord(device));
    if (adapter != nullptr) adapter->AddRef();
    KeReleaseSpinLock(&g_adapterWordLock, irql);
    return adapter;
}

// Takes the extension's reference out of word 5 (null when none).
PADAPTERCOMMON takeAdapter(PDEVICE_OBJECT device)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_adapterWordLock, &irql);
    auto* adapter = static_cast<PADAPTERCOMMON>(*adapterWord(device));
    *adapterWord(device) = nullptr;
    KeReleaseSpinLock(&g_adapterWordLock, irql);
    return adapter;
}

void storeAdapter(PDEVICE_OBJECT device, PADAPTERCOMMON adapter)
{
    KIRQL irql;
    KeAcquireSpinLock(&g_adapterWordLock, &irql);
    *adapterWord(device) = adapter;
    KeReleaseSpinLock(&g_adapterWordLock, irql);
}

void raiseFormatChangeEvents(PDEVICE_OBJECT device)
{
    PADAPTERCOMMON adapter = referenceAdapter(device);
    if (adapter != nullptr) {
        adapter->FormatChangeEvents();
        adapter->Release();
    }
}

NTSTATUS completeRequest(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Gives back the link reference of this start, once.
void releaseLink(PDEVICE_OBJECT device)
{
    ControlLinkInterface& link = wdmRtExtension(device)->link;
    if (link.InterfaceDereference != nullptr) link.InterfaceDereference(link.Context);
    RtlZeroMemory(&link, sizeof link);
}

// Requests other than creation on a handle of the private interface.
NTSTATUS completePrivateHandleRequest(PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP: return completeRequest(irp, STATUS_SUCCESS);
    default: return completeRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS NTAPI dispatchFileRequest(PDEVICE_OBJECT device, PIRP irp)
{
    if (isPrivateHandle(IoGetCurrentIrpStackLocation(irp)->FileObject)) return completePrivateHandleRequest(irp);
    return PcDispatchIrp(device, irp);
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry.
// ---------------------------------------------------------------------------
_IRQL_requires_max_(PASSIVE_LEVEL) extern "C" WDMRT_EXPORT NTSTATUS
    DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
               "[%s][WaveRT Built version - %s %s]----------------------------------\n", "KOLV IVU", __DATE__,
               __TIME__);
    KeInitializeSpinLock(&g_adapterWordLock);

    // Bound to the framework before its first call; the binding is given
    // back once the framework driver is gone (here on failure, else at unload).
    NTSTATUS status = WdfMiniportBind(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) return status;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.EvtDriverUnload = nullptr;
    config.DriverInitFlags |= WdfDriverInitNoDispatchOverride;
    config.DriverPoolTag = WDMRT_TAG_FRAMEWORK;
    status = WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
    if (NT_SUCCESS(status)) status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        if (WDFDRIVER framework = WdfGetDriver()) WdfDriverMiniportUnload(framework);
        WdfMiniportUnbind(DriverObject);
        return status;
    }

    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    // Requests on handles of the private interface, which the library never saw created.
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = dispatchFileRequest;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = dispatchFileRequest;

    g_savedPortUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    PAGED_CODE();
    // A failure leaves the link name empty; enabling it then fails the start.
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, WDMRT_PRIVATE_REFERENCE_STRING);
    if (g_privateInterfaceLink.Buffer != nullptr) RtlFreeUnicodeString(&g_privateInterfaceLink);
    RtlZeroMemory(&g_privateInterfaceLink, sizeof g_privateInterfaceLink);
    (void)IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_DEVINTERFACE_WAVERT_PRIVATE, &reference,
                                    &g_privateInterfaceLink);
    return PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartDevice, 12,
                              (ULONG)sizeof(WaveRtDeviceExtension));
}

NTSTATUS NTAPI StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ResourceList);
    WaveRtDeviceExtension* extension = wdmRtExtension(DeviceObject);

    // Without the link the endpoints still appear; no format matches then.
    if (!NT_SUCCESS(queryControlLink(DeviceObject, &extension->link))) {
        RtlZeroMemory(&extension->link, sizeof extension->link);
    }

    PUNKNOWN created = nullptr;
    PADAPTERCOMMON adapter = nullptr;
    NTSTATUS status = NewAdapterCommon(&created, IID_IAdapterCommon, nullptr, NonPagedPoolNx);
    if (NT_SUCCESS(status)) {
        status = created->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
        created->Release();
    }
    if (NT_SUCCESS(status)) {
        // Published only once set up: an announcement on a private handle may
        // look the adapter up at any time and walk its subdevice cache. The
        // extension's reference, also after a failure.
        status = adapter->Init(DeviceObject);
        storeAdapter(DeviceObject, adapter);
    }
    if (NT_SUCCESS(status)) status = PcRegisterAdapterPowerManagement(static_cast<PUNKNOWN>(adapter), DeviceObject);
    // Microphones first, without the start request; then the speakers with it.
    if (NT_SUCCESS(status)) status = InstallEndpoints(nullptr, static_cast<PUNKNOWN>(adapter), ENDPOINT_DEVICE_CAPTURE);
    if (NT_SUCCESS(status)) status = InstallEndpoints(Irp, static_cast<PUNKNOWN>(adapter), ENDPOINT_DEVICE_RENDER);
    if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&g_privateInterfaceLink, TRUE);
    return status;
}

// ---------------------------------------------------------------------------
// Hooks.
// ---------------------------------------------------------------------------
NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    if (file != nullptr && isPrivateHandle(file->RelatedFileObject)) {
        // Nothing is created relative to a private handle.
        return completeRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    UNICODE_STRING privateName;
    RtlInitUnicodeString(&privateName, g_privateFileName);
    if (file != nullptr && file->RelatedFileObject == nullptr &&
        RtlEqualUnicodeString(&file->FileName, &privateName, TRUE)) {
        file->FsContext = const_cast<ULONG*>(&g_privateHandleMark);
        return completeRequest(Irp, STATUS_SUCCESS);
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_CONTROL_NOTIFY) {
        if (isPrivateHandle(stack->FileObject)) return completeRequest(Irp, STATUS_INVALID_DEVICE_REQUEST);
        return PcDispatchIrp(DeviceObject, Irp);
    }
    if (stack->Parameters.DeviceIoControl.InputBufferLength != WDMRT_ANNOUNCEMENT_BYTES) {
        return completeRequest(Irp, STATUS_INVALID_PARAMETER);
    }
    // Buffered: the input is the system buffer.
    ULONG group = 0;
    ULONG command = 0;
    const auto* input = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    if (input != nullptr) {
        std::memcpy(&group, input + 0, sizeof group);
        std::memcpy(&command, input + 8, sizeof command);
    }
    if (group == CONTROL_GROUP_DEVICE && (command == DEVICE_RATE_CHANGE_BEGIN || command == DEVICE_RATE_CHANGE_END)) {
        raiseFormatChangeEvents(DeviceObject);
    }
    completeRequest(Irp, STATUS_SUCCESS);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    raiseFormatChangeEvents(DeviceObject);
    return dispatchFileRequest(DeviceObject, Irp);
}

NTSTATUS NTAPI DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    switch (IoGetCurrentIrpStackLocation(Irp)->MinorFunction) {
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE: {
        PADAPTERCOMMON adapter = takeAdapter(DeviceObject);
        if (adapter != nullptr) {
            adapter->Cleanup();
            adapter->Release();
        }
        releaseLink(DeviceObject);
        break;
    }
    default: break;
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

VOID NTAPI DriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "KOLV IVU WDM MME [DriverUnload] >>>>>> \n");
    if (g_privateInterfaceLink.Buffer != nullptr) {
        (void)IoSetDeviceInterfaceState(&g_privateInterfaceLink, FALSE);
        RtlFreeUnicodeString(&g_privateInterfaceLink);
    }
    RtlZeroMemory(&g_privateInterfaceLink, sizeof g_privateInterfaceLink);
    if (DriverObject != nullptr) {
        if (g_savedPortUnload != nullptr) g_savedPortUnload(DriverObject);
        if (WDFDRIVER framework = WdfGetDriver()) WdfDriverMiniportUnload(framework);
        WdfMiniportUnbind(DriverObject);
    }
}
