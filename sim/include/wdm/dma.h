/*++
Module: wdm/dma.h (simulated platform)
    The bus driver's side of DMA as a driver sees it: the adapter record and
    its operations table, and the standard bus interface through which a
    driver above a bus device asks for an adapter. Only what the drivers of
    this machine hand out or call is declared; the operations table keeps its
    full width so that callers that test for the later routines find them
    absent.
--*/
#pragma once

#include <ntdef.h>

#include <wdm/io.h>

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef enum _IO_ALLOCATION_ACTION {
    KeepObject = 1,
    DeallocateObject = 2,
    DeallocateObjectKeepRegisters = 3,
} IO_ALLOCATION_ACTION;

typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID MapRegisterBase,
                                            PVOID Context);
typedef DRIVER_CONTROL* PDRIVER_CONTROL;

// What a caller describes of its DMA needs; no driver here reads it.
typedef struct _DEVICE_DESCRIPTION DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

typedef struct _DMA_OPERATIONS DMA_OPERATIONS, *PDMA_OPERATIONS;

typedef struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
} DMA_ADAPTER, *PDMA_ADAPTER;
static_assert(sizeof(DMA_ADAPTER) == 16, "DMA_ADAPTER header is 16 bytes");

typedef VOID PUT_DMA_ADAPTER(PDMA_ADAPTER DmaAdapter);
typedef PVOID ALLOCATE_COMMON_BUFFER(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                     BOOLEAN CacheEnabled);
typedef VOID FREE_COMMON_BUFFER(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                PVOID VirtualAddress, BOOLEAN CacheEnabled);
typedef NTSTATUS ALLOCATE_ADAPTER_CHANNEL(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject,
                                          ULONG NumberOfMapRegisters, PDRIVER_CONTROL ExecutionRoutine, PVOID Context);
typedef BOOLEAN FLUSH_ADAPTER_BUFFERS(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                      ULONG Length, BOOLEAN WriteToDevice);
typedef VOID FREE_ADAPTER_CHANNEL(PDMA_ADAPTER DmaAdapter);
typedef VOID FREE_MAP_REGISTERS(PDMA_ADAPTER DmaAdapter, PVOID MapRegisterBase, ULONG NumberOfMapRegisters);
typedef PHYSICAL_ADDRESS MAP_TRANSFER(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID MapRegisterBase, PVOID CurrentVa,
                                      PULONG Length, BOOLEAN WriteToDevice);
typedef ULONG GET_DMA_ALIGNMENT(PDMA_ADAPTER DmaAdapter);
typedef ULONG READ_DMA_COUNTER(PDMA_ADAPTER DmaAdapter);
// The scatter/gather list no driver here builds or reads (opaque), and the
// routine that receives one.
typedef struct _SCATTER_GATHER_LIST SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;
typedef VOID DRIVER_LIST_CONTROL(PDEVICE_OBJECT DeviceObject, PIRP Irp, PSCATTER_GATHER_LIST ScatterGather,
                                 PVOID Context);
typedef DRIVER_LIST_CONTROL* PDRIVER_LIST_CONTROL;
typedef NTSTATUS GET_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                         PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                         PVOID Context, BOOLEAN WriteToDevice);
typedef VOID PUT_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                     BOOLEAN WriteToDevice);
typedef NTSTATUS CALCULATE_SCATTER_GATHER_LIST_SIZE(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID CurrentVa, ULONG Length,
                                                    PULONG ScatterGatherListSize, PULONG NumberOfMapRegisters);
typedef NTSTATUS BUILD_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl,
                                           PVOID CurrentVa, ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine,
                                           PVOID Context, BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer,
                                           ULONG ScatterGatherLength);
typedef NTSTATUS BUILD_MDL_FROM_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                                    PMDL OriginalMdl, PMDL* TargetMdl);

// Routines of later adapter versions, after the fifteen above.
inline constexpr ULONG DMA_LATER_ROUTINES = 19;

struct _DMA_OPERATIONS {
    ULONG Size;
    PUT_DMA_ADAPTER* PutDmaAdapter;
    ALLOCATE_COMMON_BUFFER* AllocateCommonBuffer;
    FREE_COMMON_BUFFER* FreeCommonBuffer;
    ALLOCATE_ADAPTER_CHANNEL* AllocateAdapterChannel;
    FLUSH_ADAPTER_BUFFERS* FlushAdapterBuffers;
    FREE_ADAPTER_CHANNEL* FreeAdapterChannel;
    FREE_MAP_REGISTERS* FreeMapRegisters;
    MAP_TRANSFER* MapTransfer;
    GET_DMA_ALIGNMENT* GetDmaAlignment;
    READ_DMA_COUNTER* ReadDmaCounter;
    GET_SCATTER_GATHER_LIST* GetScatterGatherList;
    PUT_SCATTER_GATHER_LIST* PutScatterGatherList;
    CALCULATE_SCATTER_GATHER_LIST_SIZE* CalculateScatterGatherList;
    BUILD_SCATTER_GATHER_LIST* BuildScatterGatherList;
    BUILD_MDL_FROM_SCATTER_GATHER_LIST* BuildMdlFromScatterGatherList;
    PVOID LaterRoutines[DMA_LATER_ROUTINES];  // GetDmaAdapterInfo .. GetDmaDomain
};
static_assert(sizeof(DMA_OPERATIONS) == 280, "DMA_OPERATIONS is the size word and 34 routines");

// ---------------------------------------------------------------------------
// Standard bus interface (IRP_MN_QUERY_INTERFACE, GUID_BUS_INTERFACE_STANDARD).
// ---------------------------------------------------------------------------
typedef BOOLEAN TRANSLATE_BUS_ADDRESS(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length, PULONG AddressSpace,
                                      PPHYSICAL_ADDRESS TranslatedAddress);
typedef PDMA_ADAPTER GET_DMA_ADAPTER(PVOID Context, PDEVICE_DESCRIPTION DeviceDescriptor, PULONG NumberOfMapRegisters);
typedef ULONG GET_SET_DEVICE_DATA(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);

typedef struct _BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    TRANSLATE_BUS_ADDRESS* TranslateBusAddress;
    GET_DMA_ADAPTER* GetDmaAdapter;
    GET_SET_DEVICE_DATA* SetBusData;
    GET_SET_DEVICE_DATA* GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64, "the standard bus interface is 64 bytes");

// ---------------------------------------------------------------------------
// What a driver describes of its DMA needs (IoGetDmaAdapter, and a WaveRT
// miniport's GetDeviceDescription). Version 3 layout: 64 bytes.
// ---------------------------------------------------------------------------
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
} INTERFACE_TYPE;

typedef enum _DMA_WIDTH {
    Width8Bits = 0,
    Width16Bits = 1,
    Width32Bits = 2,
    Width64Bits = 3,
    MaximumDmaWidth = 4
} DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3, TypeF = 4, MaximumDmaSpeed = 5 } DMA_SPEED;

#define DEVICE_DESCRIPTION_VERSION  0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2
#define DEVICE_DESCRIPTION_VERSION3 3

struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
    ULONG DmaAddressWidth;
    ULONG DmaControllerInstance;
    ULONG DmaRequestLine;
    PHYSICAL_ADDRESS DeviceAddress;
};
static_assert(sizeof(DEVICE_DESCRIPTION) == 64, "DEVICE_DESCRIPTION (version 3) is 64 bytes");

extern "C" {

// Asks the device's stack for the standard bus interface (a query-interface
// request sent to the top of the physical device's stack and passed down to
// the bus driver), takes the adapter from its GetDmaAdapter routine and
// dereferences the interface again. PASSIVE_LEVEL. NULL when no driver of the
// stack answers or the bus gives no adapter. Release the adapter with its
// PutDmaAdapter.
PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters);

// ---------------------------------------------------------------------------
// Pages for device buffers (cyclic audio buffers): whole zeroed pages behind
// an MDL, mapped at a system address with MmMapLockedPagesSpecifyCache
// (KernelMode) and into a process with UserMode. The MDL describes the pages
// until MmFreePagesFromMdl; the caller then frees the MDL itself
// (ExFreePool). Pages freed while a user view still maps them stay until the
// last view is unmapped. A NULL result: no memory.
// ---------------------------------------------------------------------------
PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, PHYSICAL_ADDRESS SkipBytes,
                           SIZE_T TotalBytes);
VOID MmFreePagesFromMdl(PMDL MemoryDescriptorList);

}  // extern "C"
