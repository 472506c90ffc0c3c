/*++
Module: ChildDevice.h
    The child device that the control driver creates at start for the audio
    driver: its Plug and Play requests, its identifiers, the link interface it
    hands out (with the function device's reference count) and the standard
    bus interface whose DMA adapter is the driver's own record, so that the
    audio port driver finds an adapter without DMA hardware.

    The child's record (ChildRecord) and its creation and deletion live with
    the function device (Driver.h / Driver.cpp); everything the child answers
    lives here.
--*/
#pragma once

#include <wdm.h>

#include "Driver.h"
#include "LinkDispatch.h"

inline constexpr ULONG COMMON_BUFFER_TAG = poolTagOf("Ze11");  // AllocateCommonBuffer
inline constexpr ULONG MAP_REGISTER_TAG = poolTagOf("Ze22");   // AllocateAdapterChannel
inline constexpr ULONG MAP_REGISTER_BYTES = 4096;

// IRP_MJ_PNP on the child device.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS PdoDispatchPnp(PDEVICE_OBJECT device, PIRP irp);

// The answer to an ID query of the given type, as a zero-filled paged-pool
// multi-string ("Zel6"): every ID ends in two NUL characters. The caller
// (the Plug and Play manager) releases it. STATUS_NOT_SUPPORTED for an ID
// type the child has none of.
_IRQL_requires_max_(PASSIVE_LEVEL) NTSTATUS buildChildId(BUS_QUERY_ID_TYPE type, ULONG index, PWCHAR* result);

// The link interface's reference routines; context is the function device's
// DeviceRecord. Both drivers release the reference on their way down (the
// audio driver through InterfaceDereference, the child's own removal), so
// a release never takes the count below zero.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID NTAPI ControlLinkInterfaceReference(PVOID context);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID NTAPI ControlLinkInterfaceDereference(PVOID context);
// Subtracts one unless the count is already 0; atomic against concurrent
// references and releases.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID releaseLinkReference(volatile LONG* count);

// ---------------------------------------------------------------------------
// The driver's DMA adapter: one static record shared by every caller. The
// common buffer and the map-register buffer are kept apart, so that freeing
// one never releases the other, and each is cleared when it is freed.
// ---------------------------------------------------------------------------
struct FakeDmaAdapterRecord {
    DMA_ADAPTER header;       // Version 1, Size 16, the operations table
    PVOID commonBuffer;       // last AllocateCommonBuffer result still allocated ("Ze11")
    PVOID mapRegisterBuffer;  // last AllocateAdapterChannel buffer still allocated ("Ze22")
};

extern FakeDmaAdapterRecord FakeDmaAdapter;

// GetDmaAdapter of the bus interface.
_IRQL_requires_max_(PASSIVE_LEVEL) PDMA_ADAPTER NTAPI
    childGetDmaAdapter(PVOID context, PDEVICE_DESCRIPTION description, PULONG numberOfMapRegisters);
