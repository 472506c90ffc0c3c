/*++
Module: UserAccess.cpp
    Probed, fault-safe copies between kernel memory and a client's addresses.
--*/
#include "UserAccess.h"

#include "ControlProtocol.h"

NTSTATUS copyFromUser(PVOID kernelDestination, ULONG64 userSource, SIZE_T bytes)
{
    const VOID* source = fromWireAddress<const VOID>(userSource);
    NTSTATUS status = ProbeForRead(source, bytes, 1);
    if (!NT_SUCCESS(status)) return status;
    return sim_copy_from_user(kernelDestination, source, bytes);
}

NTSTATUS copyToUser(ULONG64 userDestination, const VOID* kernelSource, SIZE_T bytes)
{
    VOID* destination = fromWireAddress<VOID>(userDestination);
    NTSTATUS status = ProbeForWrite(destination, bytes, 1);
    if (!NT_SUCCESS(status)) return status;
    return sim_copy_to_user(destination, kernelSource, bytes);
}

NTSTATUS writeUserU64(ULONG64 userDestination, ULONG64 value)
{
    return copyToUser(userDestination, &value, sizeof value);
}
