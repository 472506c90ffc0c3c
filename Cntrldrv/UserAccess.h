/*++
Module: UserAccess.h
    Kernel access to addresses that a client put into a ControlMessage. Each
    helper probes the range and copies under exception protection in the
    caller's context, and returns the fault's status instead of touching
    memory the caller does not own.
--*/
#pragma once

#include <wdm.h>

NTSTATUS copyFromUser(PVOID kernelDestination, ULONG64 userSource, SIZE_T bytes);
NTSTATUS copyToUser(ULONG64 userDestination, const VOID* kernelSource, SIZE_T bytes);
NTSTATUS writeUserU64(ULONG64 userDestination, ULONG64 value);
