/*++
Module: ChildDevice.cpp
    Plug and Play requests of the child device: the ones it answers itself
    (state changes, target relation, identifiers, the link and bus
    interfaces) and the ones it sends on to its parent's stack, where the
    USB device's own answer is the child's answer too. Also the link
    interface's reference counting and the driver's DMA adapter record.

    Execution context: child Plug and Play requests arrive at PASSIVE_LEVEL;
    a request sent to the parent may complete on any thread, and its
    completion routine completes the child's request there. The link
    reference count is changed with interlocked operations from any
    context.
--*/
#include "ChildDevice.h"

// This file holds the driver's one instance of the bus-interface GUID.
#include <initguid.h>
#include <wdmguid.h>

#include <ntstrsafe.h>

#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------

// The IDs are plain ASCII; formatted narrow, then widened.
int formatChildId(BUS_QUERY_ID_TYPE type, ULONG index, char* text, size_t bytes)
{
    // Formats the narrow ID for the child's index, returning its length, -1 for an ID type without
    // an ID or a failed format, or the full buffer size when the text was cut short, which
    // buildChildId then refuses as too long. The index is printed with at least two digits in the
    // device and hardware IDs and at least four in the instance ID, so index 3 gives the instance
    // ID "0003".
    const unsigned number = static_cast<unsigned>(index);
    NTSTATUS status;
    switch (type) {
    case BusQueryDeviceID: status = RtlStringCbPrintfA(text, bytes, "%s\\%s_%02u", "ZEL", "KOLVIVU", number); break;
    case BusQueryHardwareIDs: status = RtlStringCbPrintfA(text, bytes, "%s%02u", "ZEL\\KOLVIVU_", number); break;
    case BusQueryInstanceID: status = RtlStringCbPrintfA(text, bytes, "%04u", number); break;
    default: return -1;
    }
    // A truncated result returns the buffer size itself, so the caller's length >= sizeof check
    // catches it and never widens a cut-off ID.
    if (status == STATUS_BUFFER_OVERFLOW) return static_cast<int>(bytes);  // truncated: too long
    if (!NT_SUCCESS(status)) return -1;
    return static_cast<int>(std::strlen(text));
}

// Answers IRP_MN_QUERY_ID from buildChildId; on success the multi-string's pointer goes back in
// Information and the Plug and Play manager owns it from then on.
NTSTATUS PdoQueryId(ChildRecord* child, PIRP irp)
{
    PWCHAR id = nullptr;
    NTSTATUS status = buildChildId(IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType, child->index, &id);
    // An ID type the child has none of is completed as not supported with Information zeroed.
    if (status == STATUS_NOT_SUPPORTED) return completeRequestInfo(irp, status, 0);
    if (!NT_SUCCESS(status)) return completeRequest(irp, status);
    return completeRequestInfo(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(id));
}

// ---------------------------------------------------------------------------
// Requests sent on to the parent's stack
// ---------------------------------------------------------------------------

// Minors whose "not supported" from the parent becomes "unsuccessful" on the
// child.
enum ForwardMapping : ULONG_PTR {
    // KEEP_NOT_SUPPORTED leaves the child's own status in place when the parent answers
    // STATUS_NOT_SUPPORTED; the other value turns that answer into STATUS_UNSUCCESSFUL.
    KEEP_NOT_SUPPORTED = 0,
    NOT_SUPPORTED_IS_UNSUCCESSFUL = 1,
};

// Runs when the parent's stack completes the copy made by sendToParent. It releases the reference
// on the top device, carries the status and Information over to the child's request, frees the
// copy and completes the child's request on whatever thread this runs on.
NTSTATUS NTAPI onParentCompletion(PDEVICE_OBJECT, PIRP forwarded, PVOID context)
{
    // Our own first stack location holds the parent's top device and the
    // child's request.
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(forwarded);
    auto* top = static_cast<PDEVICE_OBJECT>(own->DeviceObject);
    auto* childIrp = static_cast<PIRP>(own->Parameters.Others.Argument1);
    // Drops the reference IoGetAttachedDeviceReference took in sendToParent; it is needed only
    // until the copy has come back.
    ObDereferenceObject(top);

    const NTSTATUS status = forwarded->IoStatus.Status;
    // STATUS_NOT_SUPPORTED means no driver below answered, so the child's request keeps the status
    // it arrived with unless the minor is mapped to unsuccessful.
    if (status == STATUS_NOT_SUPPORTED) {
        if (reinterpret_cast<ULONG_PTR>(context) == NOT_SUPPORTED_IS_UNSUCCESSFUL) {
            childIrp->IoStatus.Status = STATUS_UNSUCCESSFUL;
        }
    } else {
        childIrp->IoStatus.Status = status;
    }
    // Information is copied in every case, including a not-supported answer, where it is whatever
    // the lower drivers left in it.
    childIrp->IoStatus.Information = forwarded->IoStatus.Information;

    IoFreeIrp(forwarded);
    IoCompleteRequest(childIrp, IO_NO_INCREMENT);
    // The copy has just been freed, so the I/O manager must not touch it again; this status stops
    // its completion processing here.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a copy of the child's request to the top of the parent's stack and returns pending;
// onParentCompletion finishes the child's request. If no copy can be allocated, the child's
// request is completed at once with its current status and the parent is never asked.
NTSTATUS sendToParent(ChildRecord* child, PIRP irp, ForwardMapping mapping)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(child->parent);
    // One location more than the stack needs: the first is kept for this driver's bookkeeping, and
    // the rest serve the drivers of the parent's stack.
    PIRP forwarded = IoAllocateIrp(static_cast<CCHAR>(top->StackSize + 1), FALSE);
    if (forwarded == nullptr) {
        ObDereferenceObject(top);
        return completeRequest(irp, irp->IoStatus.Status);
    }

    // The extra first location is ours: it remembers where the request went
    // and whose request it carries.
    IoSetNextIrpStackLocation(forwarded);
    PIO_STACK_LOCATION own = IoGetCurrentIrpStackLocation(forwarded);
    own->DeviceObject = top;
    own->Parameters.Others.Argument1 = irp;

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(forwarded);
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(irp);
    next->MajorFunction = current->MajorFunction;
    next->MinorFunction = current->MinorFunction;
    next->Flags = current->Flags;
    next->Control = 0;
    next->Parameters = current->Parameters;

    // Plug and Play requests must start out as not supported, so that a stack where nobody answers
    // hands that status back to onParentCompletion.
    forwarded->IoStatus.Status = STATUS_NOT_SUPPORTED;
    forwarded->IoStatus.Information = 0;
    // The completion routine is called on success, error and cancel alike, because each of these
    // outcomes must complete the child's request and free the copy.
    IoSetCompletionRoutine(forwarded, onParentCompletion, reinterpret_cast<PVOID>(mapping), TRUE, TRUE, TRUE);
    // The child's request is marked pending before it is sent on, since the completion routine may
    // complete it before IoCallDriver returns.
    IoMarkIrpPending(irp);
    IoCallDriver(top, forwarded);
    return STATUS_PENDING;
}

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

VOID NTAPI busInterfaceReference(PVOID) {}
VOID NTAPI busInterfaceDereference(PVOID) {}

// Answers the control link interface and the standard bus interface itself and sends every other
// interface query on to the parent's stack.
NTSTATUS PdoQueryInterface(ChildRecord* child, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const GUID* type = stack->Parameters.QueryInterface.InterfaceType;
    const USHORT size = stack->Parameters.QueryInterface.Size;
    PINTERFACE target = stack->Parameters.QueryInterface.Interface;

    if (type != nullptr && *type == GUID_DEVINTERFACE_CONTROL) {
        // A version-0 query for the link interface is completed with its status unchanged, and no
        // interface is filled in.
        if (stack->Parameters.QueryInterface.Version == 0) return completeRequest(irp, irp->IoStatus.Status);
        if (size < sizeof(ControlLinkInterface) || target == nullptr) {
            return completeRequest(irp, STATUS_INVALID_PARAMETER);
        }
        DeviceRecord* parent = deviceRecord(child->parent);
        auto* link = reinterpret_cast<ControlLinkInterface*>(target);
        link->Size = sizeof(ControlLinkInterface);
        link->Version = CONTROL_LINK_VERSION;
        // The context is the parent's DeviceRecord, so each reference taken through this interface
        // counts on the function device's linkReferences.
        link->Context = parent;
        link->InterfaceReference = ControlLinkInterfaceReference;
        link->InterfaceDereference = ControlLinkInterfaceDereference;
        link->MessageDisPatch = MessageDisPatch;
        link->dispatchContext = parent->control;
        link->pdoIndex = child->index;
        link->startSampleRate = parent->startSampleRate;
        link->constantOne = 1;
        // The caller's reference, released through InterfaceDereference.
        ControlLinkInterfaceReference(parent);
        return completeRequestInfo(irp, STATUS_SUCCESS, 0);
    }

    if (type != nullptr && *type == GUID_BUS_INTERFACE_STANDARD) {
        if (size < sizeof(BUS_INTERFACE_STANDARD) || target == nullptr) {
            return completeRequest(irp, STATUS_INVALID_PARAMETER);
        }
        auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(target);
        bus->Size = sizeof(BUS_INTERFACE_STANDARD);
        bus->Version = 1;
        // The bus interface's context is the child device object, and its reference routines do
        // nothing, so handing it out costs no reference.
        bus->Context = child->self;
        bus->InterfaceReference = busInterfaceReference;
        bus->InterfaceDereference = busInterfaceDereference;
        bus->TranslateBusAddress = nullptr;
        bus->GetDmaAdapter = childGetDmaAdapter;
        bus->SetBusData = nullptr;
        bus->GetBusData = nullptr;
        return completeRequestInfo(irp, STATUS_SUCCESS, 0);
    }

    return sendToParent(child, irp, KEEP_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------
// Relations
// ---------------------------------------------------------------------------

NTSTATUS PdoQueryTargetRelation(ChildRecord* child, PIRP irp)
{
    // The new list is allocated before the old one is freed, so a failed allocation leaves the
    // request's earlier Information as it was.
    auto* relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), RELATIONS_TAG));
    if (relations == nullptr) return completeRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    auto* existing = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    if (existing != nullptr) ExFreePool(existing);  // another driver's allocation
    // The relations list carries its own reference on the child device, which the receiver of the
    // list releases.
    ObReferenceObject(child->self);
    relations->Count = 1;
    relations->Objects[0] = child->self;
    return completeRequestInfo(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// ---------------------------------------------------------------------------
// DMA adapter
// ---------------------------------------------------------------------------

VOID NTAPI dmaPutAdapter(PDMA_ADAPTER) {}

// Gives out nonpaged memory in place of a DMA common buffer, and the logical address reported is
// always 0. The record keeps only the latest buffer, and a zero length returns null with the
// record cleared.
PVOID NTAPI dmaAllocateCommonBuffer(PDMA_ADAPTER, ULONG length, PPHYSICAL_ADDRESS logicalAddress, BOOLEAN)
{
    FakeDmaAdapter.commonBuffer = nullptr;
    if (logicalAddress != nullptr) logicalAddress->QuadPart = 0;
    if (length == 0) return nullptr;
    FakeDmaAdapter.commonBuffer = ExAllocatePoolWithTag(NonPagedPoolNx, length, COMMON_BUFFER_TAG);
    return FakeDmaAdapter.commonBuffer;
}

VOID NTAPI dmaFreeCommonBuffer(PDMA_ADAPTER, ULONG, PHYSICAL_ADDRESS, PVOID virtualAddress, BOOLEAN)
{
    if (virtualAddress == nullptr) return;
    ExFreePoolWithTag(virtualAddress, COMMON_BUFFER_TAG);
    // The record is cleared only when it still names this block, so freeing an older buffer leaves
    // a newer record untouched.
    if (FakeDmaAdapter.commonBuffer == virtualAddress) FakeDmaAdapter.commonBuffer = nullptr;
}

// Allocates MAP_REGISTER_BYTES per map register and passes that block to the execution routine as
// the map-register base. For example, 3 registers give 12288 bytes. The routine's return value is
// ignored, and success is returned whenever the block was allocated.
NTSTATUS NTAPI dmaAllocateAdapterChannel(PDMA_ADAPTER, PDEVICE_OBJECT device, ULONG mapRegisters,
                                         PDRIVER_CONTROL executionRoutine, PVOID context)
{
    FakeDmaAdapter.mapRegisterBuffer = nullptr;
    if (mapRegisters == 0) return STATUS_UNSUCCESSFUL;
    // The multiplication is done in SIZE_T, so a large register count is not cut to 32 bits before
    // the allocation.
    PVOID base = ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(mapRegisters) * MAP_REGISTER_BYTES, MAP_REGISTER_TAG);
    if (base == nullptr) return STATUS_UNSUCCESSFUL;
    FakeDmaAdapter.mapRegisterBuffer = base;
    if (executionRoutine != nullptr) {
        (void)executionRoutine(device, device != nullptr ? device->CurrentIrp : nullptr, base, context);
    }
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI dmaFlushAdapterBuffers(PDMA_ADAPTER, PMDL, PVOID, PVOID, ULONG, BOOLEAN) { return TRUE; }

// Frees whatever block the record still names and clears the record first, so a second call finds
// nothing left to free.
VOID NTAPI dmaFreeAdapterChannel(PDMA_ADAPTER)
{
    PVOID base = FakeDmaAdapter.mapRegisterBuffer;
    FakeDmaAdapter.mapRegisterBuffer = nullptr;
    if (base != nullptr) ExFreePoolWithTag(base, MAP_REGISTER_TAG);
}

VOID NTAPI dmaFreeMapRegisters(PDMA_ADAPTER, PVOID mapRegisterBase, ULONG)
{
    if (mapRegisterBase == nullptr) return;
    // A later FreeAdapterChannel must not release the same block again.
    if (FakeDmaAdapter.mapRegisterBuffer == mapRegisterBase) FakeDmaAdapter.mapRegisterBuffer = nullptr;
    ExFreePoolWithTag(mapRegisterBase, MAP_REGISTER_TAG);
}

// No transfer is ever mapped, and the address returned is always 0.
PHYSICAL_ADDRESS NTAPI dmaMapTransfer(PDMA_ADAPTER, PMDL, PVOID, PVOID, PULONG, BOOLEAN)
{
    PHYSICAL_ADDRESS none;
    none.QuadPart = 0;
    return none;
}

ULONG NTAPI dmaGetDmaAlignment(PDMA_ADAPTER) { return 0; }
ULONG NTAPI dmaReadDmaCounter(PDMA_ADAPTER) { return 0; }
NTSTATUS NTAPI dmaGetScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                       BOOLEAN)
{
    return 0;
}
VOID NTAPI dmaPutScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, BOOLEAN) {}
NTSTATUS NTAPI dmaCalculateScatterGatherList(PDMA_ADAPTER, PMDL, PVOID, ULONG, PULONG, PULONG) { return 0; }
NTSTATUS NTAPI dmaBuildScatterGatherList(PDMA_ADAPTER, PDEVICE_OBJECT, PMDL, PVOID, ULONG, PDRIVER_LIST_CONTROL, PVOID,
                                         BOOLEAN, PVOID, ULONG)
{
    return 0;
}
NTSTATUS NTAPI dmaBuildMdlFromScatterGatherList(PDMA_ADAPTER, PSCATTER_GATHER_LIST, PMDL, PMDL*) { return 0; }

// Filled at compile time; the routines of later adapter versions stay null.
constexpr DMA_OPERATIONS dmaOperationsTable()
{
    DMA_OPERATIONS ops{};
    ops.Size = sizeof(DMA_OPERATIONS);
    ops.PutDmaAdapter = dmaPutAdapter;
    ops.AllocateCommonBuffer = dmaAllocateCommonBuffer;
    ops.FreeCommonBuffer = dmaFreeCommonBuffer;
    ops.AllocateAdapterChannel = dmaAllocateAdapterChannel;
    ops.FlushAdapterBuffers = dmaFlushAdapterBuffers;
    ops.FreeAdapterChannel = dmaFreeAdapterChannel;
    ops.FreeMapRegisters = dmaFreeMapRegisters;
    ops.MapTransfer = dmaMapTransfer;
    ops.GetDmaAlignment = dmaGetDmaAlignment;
    ops.ReadDmaCounter = dmaReadDmaCounter;
    ops.GetScatterGatherList = dmaGetScatterGatherList;
    ops.PutScatterGatherList = dmaPutScatterGatherList;
    ops.CalculateScatterGatherList = dmaCalculateScatterGatherList;
    ops.BuildScatterGatherList = dmaBuildScatterGatherList;
    ops.BuildMdlFromScatterGatherList = dmaBuildMdlFromScatterGatherList;
    return ops;
}

// constinit forces the table to be built at compile time, so it exists before any code of the
// driver runs.
constinit DMA_OPERATIONS g_dmaOperations = dmaOperationsTable();

}  // namespace

// Version 1 and the size of DMA_ADAPTER in the header, pointing at the operations table; both
// buffer fields start null.
FakeDmaAdapterRecord FakeDmaAdapter = {{1, sizeof(DMA_ADAPTER), &g_dmaOperations}, nullptr, nullptr};

// Every caller gets the same static record, whatever the context or device description.
PDMA_ADAPTER NTAPI childGetDmaAdapter(PVOID, PDEVICE_DESCRIPTION, PULONG) { return &FakeDmaAdapter.header; }

// ---------------------------------------------------------------------------
// Identifiers, link references
// ---------------------------------------------------------------------------

NTSTATUS buildChildId(BUS_QUERY_ID_TYPE type, ULONG index, PWCHAR* result)
{
    // The ID is built in paged pool and this must run at PASSIVE_LEVEL.
    PAGED_CODE();
    *result = nullptr;
    char text[32];
    const int length = formatChildId(type, index, text, sizeof text);
    if (length < 0) return STATUS_NOT_SUPPORTED;
    if (static_cast<size_t>(length) >= sizeof text) return STATUS_INVALID_PARAMETER;

    // Two closing NULs: the ID's own and the one that ends a multi-string.
    const SIZE_T bytes = (SIZE_T(length) + 2) * sizeof(WCHAR);
    auto* id = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, CHILD_ID_TAG));
    if (id == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(id, 0, bytes);
    for (int i = 0; i < length; ++i) id[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    *result = id;
    return STATUS_SUCCESS;
}

// Takes one off the count without letting it go below zero. If the count is 1 and two releases
// race, the first exchange stores 0. The other's exchange fails and returns 0, so its loop ends
// without a second decrement.
VOID releaseLinkReference(volatile LONG* count)
{
    LONG seen = *count;
    while (seen > 0) {
        const LONG before = InterlockedCompareExchange(count, seen - 1, seen);
        if (before == seen) return;
        // The exchange failed because another thread changed the count, so the loop retries from
        // the value it found.
        seen = before;
    }
}

VOID NTAPI ControlLinkInterfaceReference(PVOID context)
{
    InterlockedIncrement(&static_cast<DeviceRecord*>(context)->linkReferences);
}

VOID NTAPI ControlLinkInterfaceDereference(PVOID context)
{
    releaseLinkReference(&static_cast<DeviceRecord*>(context)->linkReferences);
}

// ---------------------------------------------------------------------------
// IRP_MJ_PNP on the child
// ---------------------------------------------------------------------------

NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    PAGED_CODE();
    auto* child = static_cast<ChildRecord*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);

    // The state changes and resource queries in this first group succeed here without any action,
    // because the child has no hardware state of its own.
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
    case 0x0E:
    case IRP_MN_SURPRISE_REMOVAL: return completeRequest(irp, STATUS_SUCCESS);

    case IRP_MN_REMOVE_DEVICE:
        // The reference of an audio driver that is going away; it may have
        // released it itself already. The device stays until the parent's
        // removal, so a later start of the audio driver finds it.
        releaseLinkReference(&deviceRecord(child->parent)->linkReferences);
        return completeRequest(irp, STATUS_SUCCESS);

    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            return PdoQueryTargetRelation(child, irp);
        }
        // Relations other than the target relation keep whatever status and list the request
        // already carries.
        return completeRequest(irp, irp->IoStatus.Status);

    case IRP_MN_QUERY_INTERFACE: return PdoQueryInterface(child, irp);

    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
    // The USB device's own answer to these requests also serves as the child's answer.
    case IRP_MN_DEVICE_USAGE_NOTIFICATION: return sendToParent(child, irp, KEEP_NOT_SUPPORTED);

    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG:
    case IRP_MN_EJECT:
    case IRP_MN_SET_LOCK:
    case IRP_MN_QUERY_BUS_INFORMATION:
    case IRP_MN_QUERY_LEGACY_BUS_INFORMATION: return sendToParent(child, irp, NOT_SUPPORTED_IS_UNSUCCESSFUL);

    case IRP_MN_QUERY_ID: return PdoQueryId(child, irp);

    case IRP_MN_QUERY_DEVICE_TEXT:
    // The device text query and any minor not listed keep the status the request arrived with.
    default: return completeRequest(irp, irp->IoStatus.Status);
    }
}
