/*++
Module: pages.cpp (simulated platform, I/O manager)
    DMA adapters through the standard bus interface, and whole pages for
    device buffers that a driver maps at a system address and into a user
    process. The pages are pool pages (shared memory), so the user view is a
    second mapping of the same memory; they go back to the pool only when no
    user view of them remains.
--*/
#include "io_internal.h"

#include <wdmguid.h>

#include <cstring>
#include <map>
#include <optional>

namespace sim {
namespace io {

namespace {

constexpr ULONG kPagesTag = poolTag("MmPg");
constexpr ULONG kMdlTag = poolTag("Mdl ");

struct PageBlock {
    PVOID memory;
    bool released = false;  // MmFreePagesFromMdl ran while a view remained
};

// Page MDLs by MDL address; guarded by g_lock.
std::map<PMDL, PageBlock>& pageBlocks()
{
    static auto* blocks = new std::map<PMDL, PageBlock>();
    return *blocks;
}

}  // namespace

void pagesViewUnmapped(PMDL mdl)
{
    PVOID memory = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        auto it = pageBlocks().find(mdl);
        if (it == pageBlocks().end() || !it->second.released || mdlViewCount(mdl) != 0) {
            return;
        }
        memory = it->second.memory;
        pageBlocks().erase(it);
    }
    ExFreePoolWithTag(memory, kPagesTag);
}

}  // namespace io
}  // namespace sim

using namespace sim;
using namespace sim::io;

extern "C" {

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        bugCheck("IoGetDmaAdapter above PASSIVE_LEVEL");
        return nullptr;
    }
    if (PhysicalDeviceObject == nullptr || DeviceDescription == nullptr) {
        return nullptr;
    }
    BUS_INTERFACE_STANDARD bus;
    std::memset(&bus, 0, sizeof bus);
    NTSTATUS status = sendAndWait(
        PhysicalDeviceObject,
        [&](PIO_STACK_LOCATION stack) {
            stack->MajorFunction = IRP_MJ_PNP;
            stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
            stack->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
            stack->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
            stack->Parameters.QueryInterface.Version = 1;
            stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&bus);
            stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
        },
        STATUS_NOT_SUPPORTED, nullptr);
    if (!NT_SUCCESS(status) || bus.GetDmaAdapter == nullptr) {
        return nullptr;
    }
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = bus.GetDmaAdapter(bus.Context, DeviceDescription, &mapRegisters);
    if (NumberOfMapRegisters != nullptr) {
        *NumberOfMapRegisters = mapRegisters;
    }
    if (bus.InterfaceDereference != nullptr) {
        bus.InterfaceDereference(bus.Context);
    }
    return adapter;
}

PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress, PHYSICAL_ADDRESS SkipBytes,
                           SIZE_T TotalBytes)
{
    (void)LowAddress;
    (void)HighAddress;
    (void)SkipBytes;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        bugCheck("MmAllocatePagesForMdl above DISPATCH_LEVEL");
        return nullptr;
    }
    if (TotalBytes == 0 || TotalBytes > 0xFFFFF000u) {
        return nullptr;
    }
    std::optional<ScopedCurrentImage> charge;
    if (const void* image = callerImage(__builtin_return_address(0))) {
        charge.emplace(image);
    }
    SIZE_T bytes = (TotalBytes + PAGE_SIZE - 1) & ~SIZE_T(PAGE_SIZE - 1);
    PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kPagesTag);
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, bytes);
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MDL), kMdlTag));
    if (mdl == nullptr) {
        ExFreePoolWithTag(memory, kPagesTag);
        return nullptr;
    }
    std::memset(mdl, 0, sizeof(MDL));
    mdl->Size = (CSHORT)sizeof(MDL);
    mdl->StartVa = memory;
    mdl->ByteOffset = 0;
    mdl->ByteCount = (ULONG)TotalBytes;
    std::lock_guard<std::recursive_mutex> guard(g_lock);
    pageBlocks()[mdl] = PageBlock{memory, false};
    return mdl;
}

VOID MmFreePagesFromMdl(PMDL MemoryDescriptorList)
{
    PVOID memory = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(g_lock);
        auto it = pageBlocks().find(MemoryDescriptorList);
        if (it == pageBlocks().end() || it->second.released) {
            bugCheck("MmFreePagesFromMdl: the MDL does not describe pages of MmAllocatePagesForMdl");
            return;
        }
        if (mdlViewCount(MemoryDescriptorList) != 0) {
            it->second.released = true;  // the last unmap gives the pages back
        } else {
            memory = it->second.memory;
            pageBlocks().erase(it);
        }
    }
    if (memory != nullptr) {
        ExFreePoolWithTag(memory, kPagesTag);
    }
    MemoryDescriptorList->ByteCount = 0;
}

}  // extern "C"
